// SMTP delivery over implicit TLS (the client side of RFC 5321 with SASL PLAIN).
#pragma once

#include <string>

#include "common/status.h"
#include "email/email.h"

namespace brv {

inline constexpr char AddressLineBreakError[] =
    "l'adresse contient un retour à la ligne (CR ou LF)";

// Sends `message` (headers and body) to `to` through settings.Host:settings.Port. Errors as
// documented for Send.
Status DeliverSmtp(const SmtpSettings& settings, const std::string& to, const std::string& message);

}  // namespace brv
