/*
 * Takes an outside block through rules, hash and append as separate steps.
 */
#include "blockchain/outside_block.h"

namespace brv {

Verdict OutsideBlock::Check(const Blockchain& bc) {
  // ReplaceBy swaps the chain's memo, so NeedsProof keeps this one alive.
  known_ = bc.memo;
  return CheckOutsideBlock(bc.Blocks, *block_);
}

bool OutsideBlock::NeedsProof() const { return known_ == nullptr || !known_->Known(*block_); }

Status OutsideBlock::Prove() { return CheckHash(*block_, &proven_); }

Verdict OutsideBlock::Append(Blockchain& bc) {
  return bc.Append(block_, Origin::Outside, &proven_);
}

}  // namespace brv
