/*
 * Reduces each client to a key, opens a time window for it or adds to the current one, and
 * compares the count with the limit. Requests and a background thread share the map of windows
 * under one mutex. The thread sweeps out ended windows, so idle keys do not pile up.
 */
#include "web/ratelimit.h"

#include <arpa/inet.h>

#include <cstring>

namespace brv {

std::string limiterKey(const std::string& key) {
  in6_addr a;
  if (key.find(':') == std::string::npos || inet_pton(AF_INET6, key.c_str(), &a) != 1) return key;
  // Clears the low 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return key;
  return std::string(text) + "/64";
}

RateLimiter::RateLimiter(int64_t limit, Clock::duration period, Clock::duration cleanup_every)
    : max(limit), window(period) {
  cleaner_ = std::jthread([this, cleanup_every](std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // Wakes only when the period is over or the limiter is going away.
      wake_.wait_for(lock, stop, cleanup_every, [] { return false; });
      if (stop.stop_requested()) break;
      auto now = Clock::now();
      std::erase_if(buckets, [&](const auto& kv) { return kv.second.resetAt < now; });
    }
  });
}

RateLimiter::~RateLimiter() {
  // The stop request itself ends the timed wait, so the join need not last a cleanup period.
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

bool RateLimiter::Allow(const std::string& key) { return allowAt(key, Clock::now()); }

bool RateLimiter::allowAt(const std::string& client, Clock::time_point now) {
  const std::string key = limiterKey(client);
  std::lock_guard lock(mu);
  auto it = buckets.find(key);
  // At exactly resetAt the old window still counts; the sweeps keep the same boundary.
  if (it == buckets.end() || now > it->second.resetAt) {
    buckets[key] = rateBucket{1, now + window};
    return true;
  }
  it->second.count++;
  return it->second.count <= max;
}

void RateLimiter::cleanup(Clock::time_point now) {
  std::lock_guard lock(mu);
  std::erase_if(buckets, [&](const auto& kv) { return kv.second.resetAt < now; });
}

size_t RateLimiter::bucketCount() const {
  std::lock_guard lock(mu);
  return buckets.size();
}

}  // namespace brv
