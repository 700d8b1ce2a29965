// The challenges a registration signs to prove that it holds the private key of its address.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace brv {

inline constexpr std::chrono::minutes ChallengeLifetime{10};

// Challenges handed out and not yet used: each one serves a single registration within
// ChallengeLifetime. The table is bounded: past `capacity`, the oldest are forgotten.
class ChallengeTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChallengeTable(size_t capacity = 20000) : capacity_(capacity) {}

  // A new challenge, 64 lower-case hex digits of secure randomness; empty if the random
  // source failed.
  std::string Issue(Clock::time_point now = Clock::now());
  // Forgets `challenge` and says whether it had been issued here less than ChallengeLifetime
  // before `now`: a second presentation of one challenge is always refused.
  bool Take(const std::string& challenge, Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  void dropOld(Clock::time_point now);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> issued_;
  // Issue order, for dropping the expired and the oldest; entries of taken challenges stay
  // until they reach the front.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

}  // namespace brv
