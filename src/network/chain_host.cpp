/*
 * Nets the transactions of a chain change against each other and keeps the pending pool in step
 * with the saved chain. LocalChainHost::Write runs the caller's function under the lock and passes
 * a reported change to SaveWithPool, which gets its two lists from LinesOf and saves through the
 * callback. Read takes the same mutex, so readers wait out a whole write, file save included.
 */
#include "network/chain_host.h"

#include <unordered_map>

namespace brv {

ChangeLines LinesOf(const ChainChange& change) {
  std::unordered_map<std::string, int64_t> in_added, in_dropped;
  for (const auto& b : change.added) {
    for (const auto& line : b->Transactions) ++in_added[line];
  }
  for (const auto& b : change.dropped) {
    for (const auto& line : b->Transactions) ++in_dropped[line];
  }
  ChangeLines out;
  auto both = in_dropped;
  for (const auto& b : change.added) {
    for (const auto& line : b->Transactions) {
      // Occurrences cancel one for one: a line twice in added and once in dropped uses up its
      // single count first, so one copy ends up in `carried`.
      if (auto it = both.find(line); it != both.end() && it->second > 0) {
        --it->second;  // carried before and after: no change for the pool
      } else {
        out.carried.push_back(line);
      }
    }
  }
  for (const auto& b : change.dropped) {
    for (const auto& line : b->Transactions) {
      if (auto it = in_added.find(line); it != in_added.end() && it->second > 0) {
        --it->second;
      } else {
        out.returned.emplace_back(line, b->Timestamp);
      }
    }
  }
  return out;
}

Status SaveWithPool(Mempool& pool, const ChainChange& change, const std::function<Status()>& save) {
  const ChangeLines lines = LinesOf(change);
  pool.Restore(lines.returned);
  const std::vector<TransactionPtr> carried = pool.CarriedBy(lines.carried);
  const std::string tip = change.added.empty() ? std::string() : change.added.back()->Hash;
  pool.MarkMined(tip, carried);
  Status saved = save();
  if (saved.ok()) pool.ClearMined(tip);
  return saved;
}

void LocalChainHost::Read(const std::function<void(const Blockchain&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(bc_);
}

Status LocalChainHost::Write(const std::function<std::optional<ChainChange>(Blockchain&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // The mutex is not recursive: `fn` must not call Read or Write on this host.
  const std::optional<ChainChange> change = fn(bc_);
  if (!change) return Status::Ok();
  // Every change is saved at once, under the lock: chain file writes never overlap.
  return SaveWithPool(pool_, *change, [&] { return bc_.Save(); });
}

}  // namespace brv
