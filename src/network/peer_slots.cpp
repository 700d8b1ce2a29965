/*
 * Keeps the table of live connections and decides who gets in. Admit hands out an id, which the
 * connection then passes to SetBusy around its messages, to BeginReply, Wrote and EndReply around
 * a chain reply, and to Leave at its end. Those calls keep the idle times and byte counts by which
 * victim picks a slot to reclaim. The two counters per address must change together with the
 * slots, so all of it sits under one mutex.
 */
#include "network/peer_slots.h"

#include <sys/socket.h>

namespace brv {

uint64_t PeerSlots::Admit(int fd, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested before any reclaiming, so that an address already at its limit cannot push out another
  // connection.
  if (auto it = perAddress_.find(key); it != perAddress_.end() && it->second >= MaxConnectionsPerAddress) {
    return 0;
  }
  if (slots_.size() >= MaxConnections) {
    auto it = victim();
    // Each slot is busy and none is writing a chain reply: the newcomer is refused.
    if (it == slots_.end()) return 0;
    ::shutdown(it->second.fd, SHUT_RDWR);  // its thread sees the end and closes it
    drop(it);
  }
  ++perAddress_[key];
  // Ids start at 1, leaving 0 for refusals, and are not reused as descriptors are: a late call
  // from a reclaimed connection finds nothing, not the newcomer's slot.
  const uint64_t id = nextId_++;
  slots_.emplace(id, Slot{fd, key, Clock::now()});
  return id;
}

std::unordered_map<uint64_t, PeerSlots::Slot>::iterator PeerSlots::victim() {
  // Idle connections cost a slot and give nothing: the one idle longest goes first.
  auto oldest = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (!it->second.busy &&
        (oldest == slots_.end() || it->second.idleSince < oldest->second.idleSince)) {
      oldest = it;
    }
  }
  if (oldest != slots_.end()) return oldest;
  // Then the reply read most slowly: a peer that reads a chain at a trickle holds a slot for
  // hours, and has the same chain from any other peer.
  const Clock::time_point now = Clock::now();
  auto slowest = slots_.end();
  double slowest_rate = 0;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (!it->second.replying) continue;
    // The added millisecond keeps the divisor above zero. 1,000,000 bytes in 10 s make about
    // 99,990 a second, 5,000,000 in 100 s about 50,000: the second is the slower, though it wrote
    // more.
    const double secs =
        std::chrono::duration<double>(now - it->second.replySince).count() + 0.001;
    const double rate = static_cast<double>(it->second.written) / secs;
    if (slowest == slots_.end() || rate < slowest_rate) {
      slowest = it;
      slowest_rate = rate;
    }
  }
  return slowest;
}

// The lock is held by the caller. `key` refers into the slot, so the slot itself is erased last;
// counters that reach zero are erased to keep the maps from growing with past addresses.
void PeerSlots::drop(std::unordered_map<uint64_t, Slot>::iterator it) {
  const std::string& key = it->second.key;
  if (it->second.replying && --repliesPerAddress_[key] == 0) repliesPerAddress_.erase(key);
  if (--perAddress_[key] == 0) perAddress_.erase(key);
  slots_.erase(it);
}

void PeerSlots::Leave(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) drop(it);
}

void PeerSlots::SetBusy(uint64_t id, bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  it->second.busy = busy;
  // Also set when work begins, but read only while the slot is not busy, so it counts from the end
  // of the last message.
  it->second.idleSince = Clock::now();
}

bool PeerSlots::BeginReply(uint64_t id) {
  if (id == 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;  // reclaimed meanwhile
  size_t& under_way = repliesPerAddress_[it->second.key];
  if (under_way >= MaxRepliesPerAddress) return false;
  ++under_way;
  it->second.replying = true;
  it->second.replySince = Clock::now();
  it->second.written = 0;
  return true;
}

void PeerSlots::Wrote(uint64_t id, size_t bytes) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.written += bytes;
}

void PeerSlots::EndReply(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(id);
  // A reclaimed slot had its reply counted off by drop, and a second EndReply finds the flag down;
  // either would otherwise take the counter below zero.
  if (it == slots_.end() || !it->second.replying) return;
  it->second.replying = false;
  if (--repliesPerAddress_[it->second.key] == 0) repliesPerAddress_.erase(it->second.key);
}

size_t PeerSlots::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size();
}

}  // namespace brv
