// A block from outside (a peer, a browser) on its way into a chain that other threads read
// meanwhile. Its hash, the costly rule, is computed with none of the chain's locks held, so the
// other rules run twice: before the hash against the tip of then, under the caller's shared
// lock, and before the append against the tip of now, under its exclusive lock.
//
//   OutsideBlock ob(block);
//   shared lock:    Verdict v = ob.Check(bc);          refused: stop
//   no lock:        if (ob.NeedsProof()) ob.Prove();   wrong hash: stop
//   exclusive lock: v = ob.Append(bc);                 refused: stop
#pragma once

#include <memory>

#include "blockchain/chain.h"
#include "blockchain/rules.h"

namespace brv {

class OutsideBlock {
 public:
  explicit OutsideBlock(BlockPtr block) : block_(std::move(block)) {}

  // Every rule but the hash, against the tip of `bc`.
  Verdict Check(const Blockchain& bc);
  // Whether the hash is still to compute: the chain seen by Check had not proven it already.
  bool NeedsProof() const;
  // The hash recomputed. How many run at once is the caller's to bound.
  Status Prove();
  // Every rule again against the tip of `bc`, then the append; a hash Prove found right is not
  // computed again.
  Verdict Append(Blockchain& bc);

  const BlockPtr& block() const { return block_; }

 private:
  BlockPtr block_;
  std::shared_ptr<const HashMemo> known_;
  HashMemo proven_;
};

}  // namespace brv
