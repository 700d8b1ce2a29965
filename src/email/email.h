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
  std::string From;  // SMTP_FROM, or "Brimvale <" + Email + ">", or without Email
                     // "Brimvale <no-reply@" + the mail domain of the base URL + ">"
  std::string Host;      // SMTP_HOST without its port; empty: write to the outbox instead
  std::string Port = DefaultSmtpPort;  // SMTP_HOST's ":port", else SMTP_PORT, else 465
  std::string CaFile;  // SMTP_CA_FILE: trust these PEM certificates instead of the system's
  std::chrono::milliseconds ConnectTimeout{10'000};       // TCP connection and TLS handshake
  std::chrono::milliseconds ConversationTimeout{60'000};  // the whole exchange after that
  std::string Outbox = OutboxDir;
};

SmtpSettings ReadSmtpSettings();

// The two forms of one mail's content; readers show the richest one they can.
struct MailBody {
  std::string Html;
  std::string Text;
};

// The message of one mail: From (a name outside ASCII encoded), To, Subject (encoded when it is
// not plain ASCII), MIME-Version and a multipart/alternative Content-Type with `boundary`, then
// the text part and the HTML part. Line ends are CR LF.
std::string ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const MailBody& body,
                           const std::string& boundary);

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
// The same mail as plain text, for readers that show no HTML.
std::string VerificationText(const std::string& pseudo, const std::string& link);

// Delivers one message with the environment's settings. Errors name the failed step:
// "erreur connexion SMTP: ...", "erreur client SMTP: ...", "erreur auth SMTP: ...",
// "erreur MAIL FROM: ...", "erreur RCPT TO: ...", "erreur DATA: ...", "erreur écriture: ...",
// or the relay's own refusal of the finished message without prefix.
Status Send(const std::string& to, const std::string& subject, const MailBody& body);
Status SendWith(const SmtpSettings& settings, const std::string& to, const std::string& subject,
                const MailBody& body);

// Builds the verification link and mail for `pseudo` and sends it to `to`.
Status SendVerification(const std::string& to, const std::string& pseudo, const std::string& token);

}  // namespace brv
