// The account pages' fragments that the verification page shows inside the site layout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// Where a login may lead back to: `next` when it is a path of this site (one "/" followed by
// neither "/" nor "\\", no "\\" or control character anywhere, which browsers would read as "//"
// and another host), and not the login, registration, logout or verification itself nor an API
// path; otherwise nothing.
std::optional<std::string> ReturnPath(std::string_view next);

// The login page's address for a visitor sent there from `pathAndQuery` (already percent-encoded
// as in a request line): "/wallet?next=" and that target encoded as one query value.
std::string LoginHref(std::string_view pathAndQuery);

}  // namespace brv
