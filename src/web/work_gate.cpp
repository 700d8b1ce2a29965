/*
 * A Pass takes its slot on construction and returns it on destruction if admitted, with both
 * counters guarded by one mutex.
 */
#include "web/work_gate.h"

#include <algorithm>
#include <thread>

namespace brv {

WorkGate::WorkGate(size_t slots, size_t maxWaiting)
    : slots_(std::max<size_t>(1, slots)), maxWaiting_(maxWaiting) {}

size_t WorkGate::DefaultSlots() { return std::max(1u, std::thread::hardware_concurrency()); }

bool WorkGate::enter() {
  std::unique_lock lock(mu_);
  if (running_ < slots_) {
    running_++;
    return true;
  }
  if (waiting_ >= maxWaiting_) return false;
  waiting_++;
  // Waiting releases the mutex, so a newcomer can take the freed slot first; the predicate sends
  // the woken thread back to wait.
  cv_.wait(lock, [&] { return running_ < slots_; });
  waiting_--;
  running_++;
  return true;
}

void WorkGate::leave() {
  {
    std::lock_guard lock(mu_);
    running_--;
  }
  cv_.notify_one();
}

WorkGate::Pass::Pass(WorkGate& gate) : gate_(gate), admitted_(gate.enter()) {}

WorkGate::Pass::~Pass() {
  if (admitted_) gate_.leave();
}

}  // namespace brv
