// What the node needs of whoever holds the chain: the `node` command over a chain of its own,
// the explorer over the chain its pages read. The node checks candidates and hashes blocks
// outside Write; under it, only the cheap rules run again against the chain as it is by then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/chain.h"
#include "common/status.h"
#include "mempool/mempool.h"

namespace brv {

// What a write did to the chain: the blocks it now holds that it did not, and the blocks a
// replacement took out.
struct ChainChange {
  std::vector<BlockPtr> added;
  std::vector<BlockPtr> dropped;
};

class ChainHost {
 public:
  virtual ~ChainHost() = default;
  // Calls `fn` with the chain while nothing can change it (other readers may run meanwhile).
  virtual void Read(const std::function<void(const Blockchain&)>& fn) = 0;
  // Calls `fn` with the chain alone. When `fn` reports a change, the chain is saved, and the
  // host's pending pool follows it (SaveWithPool), before Write returns the save's result;
  // without one nothing is saved and the result is OK.
  virtual Status Write(const std::function<std::optional<ChainChange>(Blockchain&)>& fn) = 0;
};

// The transfer lines of a change: those the added blocks carry and the dropped ones did not
// (`carried`), and those of the dropped blocks the added ones do not carry, each with its
// block's time (`returned`). Each line counts as often as it occurs.
struct ChangeLines {
  std::vector<std::string> carried;
  std::vector<std::pair<std::string, int64_t>> returned;
};
ChangeLines LinesOf(const ChainChange& change);

// Saves the chain (`save`) with the pool following the change: transfers of dropped blocks
// come back first (so that a crash leaves them in a file), then the transfers the added blocks
// carry leave it once the chain is saved (MarkMined / ClearMined: a crash between the two
// saves is completed at the next start). Returns the chain save's result.
Status SaveWithPool(Mempool& pool, const ChainChange& change, const std::function<Status()>& save);

// A chain held by the node alone (the `node` command): one lock, the chain file written under
// it after every change, the pool of the same directory following.
class LocalChainHost final : public ChainHost {
 public:
  LocalChainHost(Blockchain& bc, Mempool& pool) : bc_(bc), pool_(pool) {}
  void Read(const std::function<void(const Blockchain&)>& fn) override;
  Status Write(const std::function<std::optional<ChainChange>(Blockchain&)>& fn) override;

 private:
  Blockchain& bc_;
  Mempool& pool_;
  std::mutex mu_;
};

}  // namespace brv
