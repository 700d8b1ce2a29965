/*
 * Keeps single-use random challenges in a map for lookup and a deque for age; issuing prunes both,
 * while taking erases from the map alone.
 */
#include "explorer/accounts/challenges.h"

#include <array>
#include <cstdint>

#include "common/hex.h"
#include "crypto/random.h"

namespace brv {

std::string ChallengeTable::Issue(Clock::time_point now) {
  std::array<uint8_t, 32> random{};
  if (!SecureRandom(random.data(), random.size())) return "";
  std::string challenge = HexEncode(random);
  std::lock_guard lock(mu_);
  dropOld(now);
  issued_[challenge] = now;
  order_.emplace_back(challenge, now);
  return challenge;
}

bool ChallengeTable::Take(const std::string& challenge, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = issued_.find(challenge);
  if (it == issued_.end()) return false;
  const bool fresh = now - it->second < ChallengeLifetime;
  issued_.erase(it);
  return fresh;
}

size_t ChallengeTable::size() const {
  std::lock_guard lock(mu_);
  return issued_.size();
}

// Needs mu_ already held, as Issue does; std::mutex must not be locked twice by one thread.
void ChallengeTable::dropOld(Clock::time_point now) {
  // Entries of taken challenges count towards capacity_ too: at 20000 of 20000 the front goes,
  // leaving 19999 and room for the one Issue adds.
  while (!order_.empty() &&
         (order_.size() >= capacity_ || now - order_.front().second >= ChallengeLifetime)) {
    auto it = issued_.find(order_.front().first);
    if (it != issued_.end() && it->second == order_.front().second) issued_.erase(it);
    order_.pop_front();
  }
}

}  // namespace brv
