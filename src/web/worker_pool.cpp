/*
 * Runs queued tasks in order of arrival on detached threads, added on demand up to a maximum and
 * ended after idling. Submit and the workers meet in State, under its one mutex. Each worker holds
 * a shared_ptr to State, so it outlives the pool until the last worker ends.
 */
#include "web/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brv {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t min_threads, max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;
};

namespace {

void workerLoop(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (s->queue.empty()) {
      s->idle++;
      bool got = s->cv.wait_for(lock, s->idle_timeout,
                                [&] { return !s->queue.empty() || s->stopping; });
      s->idle--;
      // A timeout ends the thread only above the minimum: with min_threads 2 and three threads
      // idle, one leaves and two stay.
      if (!got && s->threads > s->min_threads) break;
      if (s->queue.empty()) {
        // Checked only once the queue is empty, so tasks queued before the destructor still run,
        // possibly after it has returned.
        if (s->stopping) break;
        continue;
      }
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured connections are released outside the lock
    lock.lock();
  }
  s->threads--;
}

}  // namespace

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->min_threads = min_threads;
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
  state_->idle_timeout = idle;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // Every queued task beyond the idle workers would wait behind a busy one: add a thread.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    // Counted here under the lock, before the thread runs, so the next Submit already sees it and
    // max_threads holds.
    state_->threads++;
    std::thread(workerLoop, state_).detach();
  }
  state_->cv.notify_one();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace brv
