/*
 * Picks thread counts and runs indexed calls in parallel. RunOnThreads keeps the first exception
 * aside until every thread has been joined.
 */
#include "common/parallel.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/env.h"

namespace brv {

unsigned WorkerThreads() {
  const std::string text = GetEnv("BRV_THREADS");
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "8x"; empty text fails in from_chars and falls
  // through to the core count.
  if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= 1024) return n;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

unsigned ThreadsFor(uint64_t items, uint64_t batch) {
  // 100 items in batches of 16 give 100 / 32 = 3 threads, before the cap.
  const uint64_t worth = items / (2 * (batch > 0 ? batch : 1));
  return static_cast<unsigned>(std::clamp<uint64_t>(worth, 1, WorkerThreads()));
}

void RunOnThreads(unsigned n, const std::function<void(unsigned)>& fn) {
  std::exception_ptr first;
  std::mutex mu;
  // An exception leaving a std::thread's function would end the process, so it is caught on its
  // own thread.
  auto guarded = [&](unsigned i) {
    try {
      fn(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  unsigned started = 1;
  try {
    threads.reserve(n > 0 ? n - 1 : 0);
    for (; started < n; ++started) threads.emplace_back(guarded, started);
  } catch (const std::system_error&) {
    // Out of threads: the calls that got none run here, after the first.
  }
  if (n > 0) guarded(0);
  for (unsigned i = started; i < n; ++i) guarded(i);
  // Joined before the rethrow: the threads use this frame's locals, and destroying a joinable
  // thread ends the process.
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace brv
