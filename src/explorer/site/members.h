// Who the site's visitors and miners are: the visitor behind a session cookie, and the owner of
// each miner address. The pages name miners by pseudo, several times per page, so the
// answers are remembered until a user is written through the store.
#pragma once

#include <optional>
#include <string>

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

}  // namespace brv
