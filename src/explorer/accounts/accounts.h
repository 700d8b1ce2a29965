// The account pages' fragments that the verification page shows inside the site layout.
#pragma once

#include <chrono>
#include <string>

namespace brv {

// The verification mail announces this validity; the link is refused past it, and a mail not
// sent by then is dropped.
inline constexpr std::chrono::hours VerifyLinkLifetime{24};

// The failed verification card: red cross, "Lien invalide", `msg` (escaped here) and a link to
// the registration page.
std::string verifyErrorHTML(const std::string& msg);
// The confirmed account card: green check, "Email confirmé !", a welcome naming `pseudo`
// (escaped here) and an invitation to log in to that account.
std::string verifySuccessHTML(const std::string& pseudo);

}  // namespace brv
