// Who the site's visitors and miners are: the visitor behind a session cookie (and where the
// login sends a visitor back to), and the owner of each miner address. The pages name miners by pseudo, several times per page, so the
// answers are remembered until a user is written through the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "web/http.h"

namespace brv {

struct Member {
  std::string Pseudo;
  AvatarConfig Avatar;
};

// The owner of `address`, or nothing when no user owns it or the store fails (a failure is not
// remembered). Users written by another process sharing the database show within 30 seconds.
std::optional<Member> MemberOf(Store& store, const std::string& address);

// The visitor's account when the session cookie names one; any failure means no one.
std::optional<User> VisitorAccount(const Request& r);

// The pseudo of the account that owns `address`; "" when none or when the store fails.
std::string PseudoOf(const std::string& address);

// Where a login may lead back to: `next` when it is a path of this site (one "/" followed by
// neither "/" nor "\\", no "\\" or control character anywhere, which browsers would read as "//"
// and another host), and not the login, registration, logout or verification itself nor an API
// path; otherwise nothing.
std::optional<std::string> ReturnPath(std::string_view next);

// The login page's address for a visitor sent there from `pathAndQuery` (already percent-encoded
// as in a request line): "/wallet?next=" and that target encoded as one query value.
std::string LoginHref(std::string_view pathAndQuery);

}  // namespace brv
