// The chain's acceptance rules: the only place that decides whether a block may join the chain
// or a candidate chain may replace it. Each rule is a pure function returning a Status whose
// message says why (French, without any console prefix); the callers print their own lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "blockchain/block.h"
#include "common/status.h"

namespace brv {

struct Blockchain;
class HashMemo;

// Largest block taken from outside (a peer or a browser), in its compact JSON form. The command
// line's blocks (50 transaction lines) are a few kilobytes.
constexpr size_t MaxBlockBytes = size_t{1} << 20;
// A block from outside is stamped after the median time of the last MedianTimeSpan blocks and
// at most MaxFutureBlockTime seconds past the receiver's clock.
constexpr size_t MedianTimeSpan = 11;
constexpr int64_t MaxFutureBlockTime = 2 * 60 * 60;

// Which rule refused; callers map it to their own answer.
enum class Rule {
  None,
  Size,        // encoded block over MaxBlockBytes
  Checkpoint,  // hash differs from the checkpoint at its index
  Index,       // index is not the previous block's plus one
  Link,        // previous hash is not the previous block's hash
  Timestamp,   // stamped at or before the median time past, or too far in the future
  Difficulty,  // below the floor or below the scheduled difficulty
  Work,        // hash lacks the leading zeros of its difficulty
  Reward,      // reward differs from the schedule
  Hash,        // the recomputed hash differs
  NotLonger,   // candidate not strictly longer
  Genesis,     // candidate starts from another first block
  Reorg,       // candidate discards too many local blocks
};

struct Verdict {
  Rule rule = Rule::None;
  Status status;
  // The block at fault, for a candidate refused at one block (-1 otherwise).
  int64_t at = -1;
  bool ok() const { return status.ok(); }
};

// ---- rules on one block ----
Status CheckSize(const Block& b);
// The refusal CheckSize gives, for a block refused before it is even read.
Error BlockTooBig();
Status CheckCheckpoint(const Block& b);
Status CheckIndex(const Block& prev, const Block& b);
Status CheckLink(const Block& prev, const Block& b);
// Difficulty at least MinDifficulty and at least `scheduled`; more proven work is allowed.
Status CheckDifficulty(const Block& b, int64_t scheduled);
// The hash begins with the block's own difficulty in "0" digits.
Status CheckWork(const Block& b);
Status CheckReward(const Block& b);
// The costly rule: the scrypt hash recomputed. Blocks in `memo` are not hashed again; a block
// found right is remembered there when `remember` is set.
Status CheckHash(const Block& b, HashMemo* memo = nullptr, bool remember = true);

// The median of the timestamps of the last MedianTimeSpan blocks of `before` (of all of them
// when fewer; the later of the two middle ones for an even count).
int64_t MedianTimePast(std::span<const BlockPtr> before);
// The block's timestamp is above MedianTimePast(before) and at most MaxFutureBlockTime past
// `now`. Only blocks from outside are held to it: the chain file and the miner are not.
Status CheckTime(std::span<const BlockPtr> before, const Block& b, int64_t now);

// The difficulty the retarget rule gives to the block that follows `before` (a chain from its
// first block): the previous block's difficulty, retargeted over the last ten blocks when the
// height is a multiple of ten; never below MinDifficulty.
int64_t ScheduledDifficulty(std::span<const BlockPtr> before);

// Every rule but the hash for a block from outside that is to follow `before`, in this order:
// size, checkpoint, index, link, time (against `now`, the receiver's clock: by default the
// current time), difficulty floor and schedule, leading zeros, reward.
Verdict CheckOutsideBlock(std::span<const BlockPtr> before, const Block& b);
Verdict CheckOutsideBlock(std::span<const BlockPtr> before, const Block& b, int64_t now);

// Whether `incoming` may replace `bc`, hashes aside: strictly longer, same first block,
// checkpoints, reorganisation depth, then every block past the part identical to the local chain
// under the outside-block rules (size, index, time, difficulty floor and schedule computed over
// the candidate's own history, leading zeros, reward). Local blocks are not re-checked;
// `fresh_from` receives the position of the first block that differs from ours. `now`: the
// receiver's clock, the current time when negative.
Verdict CheckCandidateRules(const Blockchain& bc, const std::vector<BlockPtr>& incoming,
                            size_t* fresh_from = nullptr, int64_t now = -1);
// Whether each block of `blocks` after the first links to its predecessor and carries its own
// hash. Blocks in `known` or `proven` are not hashed again; those hashed right go to `proven`.
// Takes no lock of the chain's: callers hash a candidate while others use the chain.
bool ProveLinks(std::span<const BlockPtr> blocks, const HashMemo& known, HashMemo& proven);
// The whole candidate rule: CheckCandidateRules, then the links and hashes of the blocks past the
// part identical to ours (refused as "intégrité invalide"). Blocks hashed right go to `proven`,
// not to the chain's memo: only an adopted chain is remembered.
Verdict CheckCandidate(const Blockchain& bc, const std::vector<BlockPtr>& incoming,
                       HashMemo& proven);

// The two candidate refusals that have console lines of their own, as Status messages.
Status CheckpointsHold(const std::vector<BlockPtr>& blocks);
Status ReorgAllowed(int64_t current_len, int64_t common_ancestor_index);

}  // namespace brv
