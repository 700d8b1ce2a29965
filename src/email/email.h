// The account verification mail and its delivery: SMTP over implicit TLS, or, on a machine with no
// relay configured, a local outbox folder.
#pragma once

#include <chrono>
#include <string>

#include "common/status.h"

namespace brv {

inline constexpr char VerificationSubject[] = "Brimvale — Confirmez votre adresse email";
inline constexpr char DefaultBaseURL[] = "http://localhost:8080";
inline constexpr char DefaultSmtpPort[] = "465";
inline constexpr char OutboxDir[] = "outbox";

// Delivery settings, read from the environment at every Send.
struct SmtpSettings {
  std::string Email;     // SMTP_EMAIL: login, envelope sender
  std::string Password;  // SMTP_PASSWORD with every blank removed
  std::string From;      // SMTP_FROM, or "Brimvale <" + Email + ">"
  std::string Host;      // SMTP_HOST without its port; empty: write to the outbox instead
  std::string Port = DefaultSmtpPort;  // SMTP_HOST's ":port", else SMTP_PORT, else 465
  std::string CaFile;  // SMTP_CA_FILE: trust these PEM certificates instead of the system's
  std::chrono::milliseconds ConnectTimeout{10'000};       // TCP connection and TLS handshake
  std::chrono::milliseconds ConversationTimeout{60'000};  // the whole exchange after that
  std::string Outbox = OutboxDir;
};

SmtpSettings ReadSmtpSettings();

// The message of one mail, byte for byte: From, To, Subject, MIME-Version and Content-Type
// header lines ended by CR LF, an empty line, then the body unchanged.
std::string ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const std::string& body);

// The data as it goes out after DATA: every line end (CR LF, lone LF or lone CR) as CR LF, a dot
// doubled at the start of a line, and the closing "." line.
std::string DotStuff(const std::string& message);

// BASE_URL (or the default base) + "/verify?token=" + token, the base used unchanged.
std::string VerificationLink(const std::string& token);
// The base used when BASE_URL is unset (DefaultBaseURL until changed): the explorer names its
// own port here before it serves, so links lead back to it. Not safe while links are built.
void SetDefaultBaseURL(const std::string& base);
// The HTML page of the verification mail around the (escaped) pseudo and the link.
std::string VerificationHTML(const std::string& pseudo, const std::string& link);

// Delivers one HTML message with the environment's settings. Errors name the failed step:
// "erreur connexion SMTP: ...", "erreur client SMTP: ...", "erreur auth SMTP: ...",
// "erreur MAIL FROM: ...", "erreur RCPT TO: ...", "erreur DATA: ...", "erreur écriture: ...",
// or the relay's own refusal of the finished message without prefix.
Status Send(const std::string& to, const std::string& subject, const std::string& body);
Status SendWith(const SmtpSettings& settings, const std::string& to, const std::string& subject,
                const std::string& body);

// Builds the verification link and mail for `pseudo` and sends it to `to`.
Status SendVerification(const std::string& to, const std::string& pseudo, const std::string& token);

}  // namespace brv
