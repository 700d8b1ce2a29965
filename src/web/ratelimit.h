// Fixed-window request counters per client key, for the endpoints open to guessing and abuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace brv {

// The key a client is counted under: an IPv6 address stands for its whole /64, which one
// subscriber usually holds entirely; any other key is used as it is.
std::string limiterKey(const std::string& key);

struct rateBucket {
  int64_t count = 0;  // requests seen in this window, refused ones included
  std::chrono::steady_clock::time_point resetAt;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the cleanup task at once: every `cleanup_every` it drops the buckets whose window
  // has ended. The task stops when the limiter is destroyed.
  RateLimiter(int64_t max, Clock::duration window,
              Clock::duration cleanup_every = std::chrono::minutes(5));
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one request under `key`; true when it may proceed. The window starts with the first
  // request after the previous one ended and refused requests never move it.
  bool Allow(const std::string& key);
  bool allowAt(const std::string& key, Clock::time_point now);
  // Removes the buckets whose window ended strictly before `now`.
  void cleanup(Clock::time_point now);
  size_t bucketCount() const;

 private:
  mutable std::mutex mu;
  std::map<std::string, rateBucket> buckets;
  int64_t max;
  Clock::duration window;

  std::condition_variable_any wake_;
  std::jthread cleaner_;  // last: stopped and joined before the fields it uses go away
};

}  // namespace brv
