// Who owns each miner address: the pages name miners by pseudo, several times per page, so the
// answers are remembered until a user is written through the store.
#pragma once

#include <optional>
#include <string>

#include "db/store.h"

namespace brv {

struct Member {
  std::string Pseudo;
  AvatarConfig Avatar;
};

// The owner of `address`, or nothing when no user owns it or the store fails (a failure is not
// remembered). Users written by another process sharing the database show within 30 seconds.
std::optional<Member> MemberOf(Store& store, const std::string& address);

}  // namespace brv
