/*
 * Turns a recipient, a subject and a two-form body into one finished mail, then delivers it to the
 * configured relay or, when no host is set, saves it as a file in a local folder. SendVerification
 * builds the link and both bodies and passes them to Send, which reads the settings afresh on each
 * call; SendWith then composes the message and picks the route. The default base URL is the state
 * kept between calls: both the link and the fallback sender address derive from it unless BASE_URL
 * is set.
 */
#include "email/email.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/env.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/output.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "email/mime.h"
#include "email/smtp.h"

namespace brv {
namespace {

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Splits "host", "host:port" or "[v6]:port"; a bare IPv6 address keeps all its colons.
void SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:2525" gives host "::1"
  // and port "2525". When no colon follows the bracket, `port` keeps the value the caller put
  // there. Without a closing bracket the text falls through to the plain rule below.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string::npos) {
      host = text.substr(1, close - 1);
      if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
      return;
    }
  }
  size_t colon = text.rfind(':');
  // The first and last colon must be the same one for it to mark a port: "relay:2525" is split,
  // while "::1" has two and is taken whole as the host.
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return;
  }
  host = text;
}

// Without a relay the message lands in ./outbox/, readable by its owner only, so that the
// verification link can be followed on a single machine.
Status WriteToOutbox(const SmtpSettings& s, const std::string& to, const std::string& message) {
  // From the second message on the folder normally exists already, so EEXIST counts as success.
  if (::mkdir(s.Outbox.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("dossier " + s.Outbox + ": " + std::strerror(errno));
  }
  // EEXIST is also the answer when the name belongs to a plain file, so the type is checked before
  // a path is built under it.
  struct stat st;
  if (::stat(s.Outbox.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("dossier " + s.Outbox + ": n'est pas un dossier");
  }
  // mkdir leaves the mode of an existing folder alone; one that was made as 0755, for example, is
  // narrowed here.
  if ((st.st_mode & 0777) != 0700) ::chmod(s.Outbox.c_str(), 0700);

  // Six random bytes add 12 hexadecimal digits to the name, which keeps messages with the same
  // time stamp apart.
  std::array<uint8_t, 6> rnd{};
  RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
  const std::string path = s.Outbox + "/" + UtcStamp(NowUnix()) + "-" + HexEncode(rnd) + ".eml";
  if (Status written = WriteFileAtomic(path, message, 0600); !written.ok()) return written;
  PrintLine("[Email] SMTP_HOST non défini, message pour " + to + " enregistré dans " + path);
  return Status::Ok();
}

// The string is built on first use, so it is ready whenever the setter or a reader first asks for
// it. Returning a reference lets SetDefaultBaseURL change the very string BaseURL reads; no lock
// guards it.
std::string& defaultBase() {
  static std::string base = DefaultBaseURL;
  return base;
}

std::string BaseURL() { return GetEnv("BASE_URL", defaultBase()); }

}  // namespace

SmtpSettings ReadSmtpSettings() {
  SmtpSettings s;
  s.Email = GetEnv("SMTP_EMAIL");
  // Only the space character is dropped: "abcd efgh" becomes "abcdefgh".
  for (char c : GetEnv("SMTP_PASSWORD")) {
    if (c != ' ') s.Password += c;
  }
  // Without an account the sender still needs an address that readers and relays accept.
  const std::string address = s.Email.empty() ? "no-reply@" + MailDomainOf(BaseURL()) : s.Email;
  // With the built-in base URL and no account this gives "Brimvale <no-reply@localhost>". The
  // address serves the From header alone: Email stays empty, and the envelope sender is taken from
  // Email.
  s.From = GetEnv("SMTP_FROM", "Brimvale <" + address + ">");
  s.Port = GetEnv("SMTP_PORT", DefaultSmtpPort);
  // Runs after Port is filled, because SplitHostPort overwrites the port only when the host text
  // carries one: with SMTP_PORT at 587, "relay:2465" ends up at 2465 and "relay" stays at 587.
  SplitHostPort(GetEnv("SMTP_HOST"), s.Host, s.Port);
  s.CaFile = GetEnv("SMTP_CA_FILE");
  return s;
}

std::string ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const MailBody& body,
                           const std::string& boundary) {
  // `to` enters the header as given, so it must hold no line break. Both routes of SendWith refuse
  // such an address before the message is saved or its content sent.
  std::string out = "From: " + EncodeAddressHeader(from) + "\r\nTo: " + to +
                    "\r\nSubject: " + EncodeHeaderText(subject) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"" +
                    boundary + "\"\r\n\r\n";
  // In multipart/alternative the later part is the preferred one, so HTML follows the text.
  // MimePart ends its result with CR LF, which puts each following "--" at the start of a line,
  // where a boundary has to stand.
  out += "--" + boundary + "\r\n" + MimePart("text/plain; charset=UTF-8", body.Text);
  out += "--" + boundary + "\r\n" + MimePart("text/html; charset=UTF-8", body.Html);
  out += "--" + boundary + "--\r\n";
  return out;
}

// "a\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty message becomes just ".\r\n". DeliverSmtp
// relies on the last three bytes being the terminator, since it cuts them off and sends them
// separately.
std::string DotStuff(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // The LF of a CR LF pair is skipped here; counted on its own it would add an empty line.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // The closing dot is recognised only at the start of a line, so an unfinished last line is ended
  // first.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

void SetDefaultBaseURL(const std::string& base) { defaultBase() = base; }

// The token is inserted as it is, so it must already consist of characters that are valid in a
// query value.
std::string VerificationLink(const std::string& token) {
  return BaseURL() + "/verify?token=" + token;
}

std::string VerificationHTML(const std::string& pseudo, const std::string& link) {
  // Escaped before insertion, so that markup characters in a pseudo show as text. The link is
  // needed twice, as the href value and as visible text.
  const std::string p = HtmlEscape(pseudo), l = HtmlEscape(link);
  // A raw literal ends at the first closing parenthesis followed by a double quote, so that pair
  // must not appear in the HTML itself. The LF line ends in here become CR LF in MimePart.
  return R"(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Brimvale — Confirmez votre adresse email</title>
</head>
<body style="margin:0;padding:0;background:#030a04;color:#cffadb;font-family:Inter,sans-serif;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" style="background:#030a04;padding:32px 16px;">
<tr><td align="center">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" style="max-width:520px;background:#071009;border:1px solid #006628;border-radius:12px;overflow:hidden;">
<tr><td style="background:#003314;padding:28px 24px;text-align:center;">
<div style="font-size:44px;line-height:1;color:#00e85a;text-shadow:0 0 18px #00e85a,0 0 6px #00e85a;">◈</div>
<div style="margin-top:10px;font-size:22px;font-weight:700;color:#cffadb;">Brimvale</div>
</td></tr>
<tr><td style="padding:28px 24px;">
<p style="margin:0 0 16px;font-size:18px;font-weight:700;color:#cffadb;">Bonjour @)" +
         p + R"( 👋</p>
<p style="margin:0 0 24px;font-size:15px;line-height:1.6;color:#7ab98a;">Bienvenue sur Brimvale ! Pour activer votre compte et accéder à votre wallet BRV, confirmez votre adresse email en cliquant sur le bouton ci-dessous.</p>
<p style="margin:0 0 24px;font-size:14px;line-height:1.6;color:#ffd93d;">Ce lien confirme le compte <strong>@)" +
         p + R"(</strong>. Si ce pseudo n'est pas le vôtre, n'ouvrez pas ce lien : quelqu'un d'autre a inscrit votre adresse email.</p>
<p style="margin:0 0 24px;text-align:center;"><a href=")" +
         l +
         R"(" style="display:inline-block;background:#00e85a;color:#000000;font-weight:700;text-decoration:none;padding:14px 28px;border-radius:7px;">Confirmer mon adresse email</a></p>
<p style="margin:0 0 16px;font-size:13px;line-height:1.5;color:#2d6b3f;">Si le bouton ne fonctionne pas, copiez ce lien dans votre navigateur :<br><span style="color:#00b847;word-break:break-all;">)" +
         l + R"(</span></p>
<p style="margin:0;font-size:12px;line-height:1.5;color:#2d6b3f;">Ce lien est valable 24 heures. Si vous n'avez pas créé de compte Brimvale, ignorez cet email.</p>
</td></tr>
<tr><td style="background:#030a04;border-top:1px solid #0d2e15;padding:16px 24px;text-align:center;font-size:12px;color:#2d6b3f;">Brimvale (BRV) — Proof of Work — Résistance du temps</td></tr>
</table>
</td></tr>
</table>
</body>
</html>
)";
}

// Nothing is escaped, because a plain text reader would show the entities literally. The wording
// repeats that of VerificationHTML, so a change to one belongs in the other.
std::string VerificationText(const std::string& pseudo, const std::string& link) {
  return "Bonjour @" + pseudo + " 👋\n\n"
         "Bienvenue sur Brimvale ! Pour activer votre compte et accéder à votre wallet BRV, "
         "confirmez votre adresse email en ouvrant ce lien dans votre navigateur :\n\n" +
         link + "\n\nCe lien confirme le compte @" + pseudo +
         ". Si ce pseudo n'est pas le vôtre, n'ouvrez pas ce lien : quelqu'un d'autre a inscrit "
         "votre adresse email.\n\n"
         "Ce lien est valable 24 heures. Si vous n'avez pas créé de compte Brimvale, ignorez cet "
         "email.\n\n-- \nBrimvale (BRV) — Proof of Work — Résistance du temps\n";
}

Status SendWith(const SmtpSettings& settings, const std::string& to, const std::string& subject,
                const MailBody& body) {
  const std::string message = ComposeMessage(settings.From, to, subject, body, NewBoundary());
  if (!settings.Host.empty()) return DeliverSmtp(settings, to, message);
  // Same refusal as at RCPT TO: a line break would forge headers of the saved message.
  if (HasLineBreak(to)) return Error::Wrap("erreur RCPT TO", Error(AddressLineBreakError));
  return WriteToOutbox(settings, to, message);
}

Status Send(const std::string& to, const std::string& subject, const MailBody& body) {
  return SendWith(ReadSmtpSettings(), to, subject, body);
}

Status SendVerification(const std::string& to, const std::string& pseudo,
                        const std::string& token) {
  const std::string link = VerificationLink(token);
  return Send(to, VerificationSubject,
              MailBody{VerificationHTML(pseudo, link), VerificationText(pseudo, link)});
}

}  // namespace brv
