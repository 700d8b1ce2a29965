// The node's accepted connections, counted so that no peer can hold what an honest one needs:
// slots in all and per address, chain replies under way per address, and the slot a newcomer
// takes when every one is in use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brv {

// Connections at once, in all and from one address (as RateKey groups them).
constexpr size_t MaxConnections = 32;
constexpr size_t MaxConnectionsPerAddress = 8;
// Chain replies ("BLOCKS") being written at once to one address: each may be tens of megabytes.
constexpr size_t MaxRepliesPerAddress = 2;

class PeerSlots {
 public:
  // A slot for a new connection `fd` from address `key`, or 0 when refused (its address holds
  // all it may). When every slot is taken, one is reclaimed: the connection idle longest, else
  // the chain reply read most slowly; its descriptor is shut down (its thread then ends).
  // Connections busy with a message of their own are never reclaimed.
  uint64_t Admit(int fd, const std::string& key);
  // The connection ended (a reclaimed slot is already gone).
  void Leave(uint64_t id);
  // Busy: a message of the connection is being handled.
  void SetBusy(uint64_t id, bool busy);
  // A chain reply begins on this slot; false when its address already has
  // MaxRepliesPerAddress under way (the reply is not to be written). Slot 0 (an outgoing
  // connection) always may.
  bool BeginReply(uint64_t id);
  // `bytes` more of the reply were written.
  void Wrote(uint64_t id, size_t bytes);
  void EndReply(uint64_t id);

  size_t Count() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    int fd;
    std::string key;
    Clock::time_point idleSince;
    bool busy = false;
    bool replying = false;
    Clock::time_point replySince{};
    uint64_t written = 0;
  };
  // The slot to reclaim for a newcomer, or end(); the lock is held.
  std::unordered_map<uint64_t, Slot>::iterator victim();
  void drop(std::unordered_map<uint64_t, Slot>::iterator it);

  mutable std::mutex mu_;  // never held with another lock
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Slot> slots_;
  std::unordered_map<std::string, size_t> perAddress_;
  std::unordered_map<std::string, size_t> repliesPerAddress_;
};

}  // namespace brv
