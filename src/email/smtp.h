// SMTP delivery over implicit TLS (the client side of RFC 5321 with SASL PLAIN).
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "email/email.h"

namespace brv {

inline constexpr char AddressLineBreakError[] =
    "l'adresse contient un retour à la ligne (CR ou LF)";

// A server's reply, read line by line: one code, and lines "250-..." until "250 ...".
struct SmtpReply {
  int code = 0;
  std::string text;  // the lines' texts joined with "\n"
  std::vector<std::string> lines;

  // Adds one line (without its line break): true once the reply is complete; an error for a
  // line that is not "ddd", "ddd text" or "ddd-text", a code that changes, or too many lines.
  Result<bool> AddLine(const std::string& line);
};

// Sends `message` (headers and body) to `to` through settings.Host:settings.Port. Errors as
// documented for Send.
Status DeliverSmtp(const SmtpSettings& settings, const std::string& to, const std::string& message);

}  // namespace brv
