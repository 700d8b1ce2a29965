// Chain file writes taken out of the chain's lock: the writer copies the chain under its lock
// (the blocks are shared, never changed once appended) and writes the copy afterwards, so readers
// never wait on the file. Writes happen one at a time, in the order the copies were taken; a
// copy older than the last one written is dropped, so the newest chain always wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "blockchain/chain.h"
#include "common/status.h"

namespace brv {

class ChainSaveQueue {
 public:
  // Under the chain's write lock, right after the change: the copy to write and its turn.
  struct Ticket {
    Blockchain snapshot;
    uint64_t turn = 0;
  };
  Ticket Take(const Blockchain& bc);

  // Outside the chain's lock: saves the copy unless a newer one was already written.
  Status Save(const Ticket& ticket);

 private:
  std::atomic<uint64_t> nextTurn_{0};
  std::mutex saveMu_;
  uint64_t lastSaved_ = 0;
};

}  // namespace brv
