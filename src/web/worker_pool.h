// Threads that run request handlers away from the network threads. Handlers may block (the
// store, scrypt), so the pool grows whenever every worker is busy and shrinks when they idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace brv {

class WorkerPool {
 public:
  // Keeps `min_threads` alive; grows up to `max_threads`; extra threads end after `idle`.
  WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle);
  ~WorkerPool();  // lets the queued tasks finish on the workers, which then end on their own

  void Submit(std::function<void()> task);
  size_t threadCount() const;

  struct State;  // shared with the worker threads, which may outlive the pool object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brv
