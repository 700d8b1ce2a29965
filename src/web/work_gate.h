// Bounds how many costly checks (a scrypt proof of work: 32 MiB and ~0.1 s each) run at once.
// A few run, a few more wait their turn, and the rest are turned away at once, so a flood of
// submissions costs a fixed amount of memory and leaves threads free for other clients.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brv {

class WorkGate {
 public:
  WorkGate(size_t slots, size_t maxWaiting);

  // Holds one slot for its lifetime; `admitted()` is false when the gate was full.
  class Pass {
   public:
    explicit Pass(WorkGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool admitted() const { return admitted_; }

   private:
    WorkGate& gate_;
    bool admitted_;
  };

  // Slots sized to the machine's cores, with four waiting places per slot.
  static size_t DefaultSlots();

 private:
  bool enter();
  void leave();

  std::mutex mu_;
  std::condition_variable cv_;
  size_t slots_, maxWaiting_;
  size_t running_ = 0, waiting_ = 0;
};

}  // namespace brv
