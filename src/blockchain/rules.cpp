/*
 * Decides whether a block or a whole candidate chain may be accepted, with one small check per
 * rule whose Status is paired with its Rule in a Verdict. CheckOutsideBlock judges a single block
 * against the chain before it and leaves the hash to its caller. CheckCandidateRules judges the
 * new blocks of a longer chain and leaves out links and hashes, which ProveLinks covers. The first
 * failing rule ends the check, and the costly scrypt hash comes last. The chain's blocks are only
 * read here.
 */
#include "blockchain/rules.h"

#include <algorithm>

#include "blockchain/chain.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace brv {
namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// The compact JSON size of a block, or more than MaxBlockBytes once it is known to be over.
size_t EncodedSize(const Block& b) {
  // Raw lengths are summed first, so a huge block is refused without building its JSON text.
  size_t raw = b.PreviousHash.size() + b.Hash.size() + b.MinerAddress.size();
  for (const auto& tx : b.Transactions) {
    raw += tx.size() + 3;  // quotes and comma
    if (raw > MaxBlockBytes) return raw;  // escaping only makes it longer
  }
  if (raw > MaxBlockBytes) return raw;
  return DumpCompact(BlockToJson(b)).size();
}

}  // namespace

Error BlockTooBig() { return Error("bloc de plus de " + std::to_string(MaxBlockBytes) + " octets"); }

Status CheckSize(const Block& b) {
  if (EncodedSize(b) <= MaxBlockBytes) return Status::Ok();
  return BlockTooBig();
}

Status CheckCheckpoint(const Block& b) {
  const auto& table = Checkpoints();
  auto it = table.find(b.Index);
  if (it == table.end() || it->second == b.Hash) return Status::Ok();
  return Error("Checkpoint violé au bloc #" + Num(b.Index) + " : attendu " +
               Utf8Prefix(it->second, 16) + ", reçu " + Utf8Prefix(b.Hash, 16));
}

Status CheckIndex(const Block& prev, const Block& b) {
  int64_t expected = 0;
  // A predecessor at INT64_MAX can have no successor, so every index is refused there.
  if (__builtin_add_overflow(prev.Index, 1, &expected) || b.Index != expected) {
    return Error("index " + Num(b.Index) + ", attendu " + Num(expected));
  }
  return Status::Ok();
}

Status CheckLink(const Block& prev, const Block& b) {
  if (b.PreviousHash == prev.Hash) return Status::Ok();
  return Error("hash précédent différent de celui du bloc #" + Num(prev.Index));
}

Status CheckDifficulty(const Block& b, int64_t scheduled) {
  if (b.Difficulty < MinDifficulty) {
    return Error("difficulté " + Num(b.Difficulty) + " sous le minimum " + Num(MinDifficulty));
  }
  // Only a lower value is refused: a block may declare more than scheduled, and CheckWork then
  // holds it to what it declared.
  if (b.Difficulty < scheduled) {
    return Error("difficulté " + Num(b.Difficulty) + " sous la difficulté prévue " +
                 Num(scheduled));
  }
  return Status::Ok();
}

// Looks at the stored hash alone and runs no scrypt; CheckHash is what ties that hash to the
// block's fields.
Status CheckWork(const Block& b) {
  if (MeetsDifficulty(b.Hash, b.Difficulty)) return Status::Ok();
  return Error("hash sans les " + Num(b.Difficulty) + " zéros de sa difficulté");
}

Status CheckReward(const Block& b) {
  const int64_t reward = CalculateReward(b.Index);
  if (b.Reward == reward) return Status::Ok();
  return Error("récompense " + Num(b.Reward) + " BRV, attendu " + Num(reward) + " BRV");
}

// With remember false a known block is still skipped, but a fresh success is left for the caller
// to record.
Status CheckHash(const Block& b, HashMemo* memo, bool remember) {
  if (memo != nullptr && memo->Known(b)) return Status::Ok();
  if (b.CalculateHash() != b.Hash) return Error("hash invalide");
  if (memo != nullptr && remember) memo->Remember(b);
  return Status::Ok();
}

int64_t MedianTimePast(std::span<const BlockPtr> before) {
  const auto last = before.last(std::min(before.size(), MedianTimeSpan));
  std::vector<int64_t> stamps;
  stamps.reserve(last.size());
  for (const auto& b : last) stamps.push_back(b->Timestamp);
  if (stamps.empty()) return INT64_MIN;
  // An even count takes the upper middle: 10, 20, 30, 40 gives position 4 / 2 = 2, so 30. A full
  // sort is not needed to place that one element.
  auto middle = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() / 2);
  std::nth_element(stamps.begin(), middle, stamps.end());
  return *middle;
}

Status CheckTime(std::span<const BlockPtr> before, const Block& b, int64_t now) {
  const int64_t median = MedianTimePast(before);
  // A timestamp equal to the median is refused, while one equal to latest below is accepted.
  if (b.Timestamp <= median) {
    return Error("horodatage " + Num(b.Timestamp) + " pas après la médiane " + Num(median) +
                 " des " + Num(static_cast<int64_t>(MedianTimeSpan)) + " derniers blocs");
  }
  int64_t latest = 0;
  if (__builtin_add_overflow(now, MaxFutureBlockTime, &latest)) latest = INT64_MAX;
  if (b.Timestamp > latest) {
    return Error("horodatage " + Num(b.Timestamp) + " plus de 2 h après l'heure locale " +
                 Num(now));
  }
  return Status::Ok();
}

// Works from the tip's own declared Difficulty and retargets when n is a multiple of 10: n = 20
// measures positions 10 to 19, while n = 21 keeps the tip's value.
int64_t ScheduledDifficulty(std::span<const BlockPtr> before) {
  const size_t n = before.size();
  if (n == 0) return InitialDiff;
  int64_t d = before[n - 1]->Difficulty;
  if (n % DifficultyInterval == 0) {
    d = Retarget(d, before[n - 1]->Timestamp, before[n - DifficultyInterval]->Timestamp);
  }
  return std::max(d, MinDifficulty);
}

Verdict CheckOutsideBlock(std::span<const BlockPtr> before, const Block& b) {
  return CheckOutsideBlock(before, b, NowUnix());
}

Verdict CheckOutsideBlock(std::span<const BlockPtr> before, const Block& b, int64_t now) {
  if (before.empty()) return {Rule::Index, Error("chaîne vide"), b.Index};
  const Block& prev = *before.back();
  if (Status s = CheckSize(b); !s.ok()) return {Rule::Size, s, b.Index};
  if (Status s = CheckCheckpoint(b); !s.ok()) return {Rule::Checkpoint, s, b.Index};
  if (Status s = CheckIndex(prev, b); !s.ok()) return {Rule::Index, s, b.Index};
  if (Status s = CheckLink(prev, b); !s.ok()) return {Rule::Link, s, b.Index};
  if (Status s = CheckTime(before, b, now); !s.ok()) return {Rule::Timestamp, s, b.Index};
  if (Status s = CheckDifficulty(b, ScheduledDifficulty(before)); !s.ok()) {
    return {Rule::Difficulty, s, b.Index};
  }
  if (Status s = CheckWork(b); !s.ok()) return {Rule::Work, s, b.Index};
  if (Status s = CheckReward(b); !s.ok()) return {Rule::Reward, s, b.Index};
  return {};
}

Status CheckpointsHold(const std::vector<BlockPtr>& blocks) {
  if (Checkpoints().empty()) return Status::Ok();
  for (const auto& b : blocks) {
    if (Status s = CheckCheckpoint(*b); !s.ok()) return s;
  }
  return Status::Ok();
}

// Depth counts our blocks after the ancestor: 150 blocks with ancestor 49 give 149 - 49 = 100,
// allowed; ancestor 48 gives 101, refused.
Status ReorgAllowed(int64_t current_len, int64_t common_ancestor_index) {
  int64_t depth = 0;
  if (__builtin_sub_overflow(current_len - 1, common_ancestor_index, &depth)) depth = INT64_MAX;
  if (depth <= MaxReorgDepth) return Status::Ok();
  return Error("Réorg refusée : profondeur " + Num(depth) + " > max " + Num(MaxReorgDepth));
}

Verdict CheckCandidateRules(const Blockchain& bc, const std::vector<BlockPtr>& incoming,
                            size_t* fresh_from, int64_t now) {
  // The clock is read once, so every block is judged against the same time.
  if (now < 0) now = NowUnix();
  const auto& local = bc.Blocks;
  // Equal length is refused too, so our chain stays on a tie; the indexing below relies on
  // incoming being longer.
  if (local.empty() || local.size() >= incoming.size()) {
    return {Rule::NotLonger, Error("chaîne pas plus longue que la nôtre")};
  }
  if (!(*incoming[0] == *local[0])) return {Rule::Genesis, Error("genesis différent du nôtre")};
  if (Status s = CheckpointsHold(incoming); !s.ok()) return {Rule::Checkpoint, s};
  const int64_t ancestor = bc.FindCommonAncestor(incoming);
  if (Status s = ReorgAllowed(static_cast<int64_t>(local.size()), ancestor); !s.ok()) {
    return {Rule::Reorg, s};
  }
  // The blocks identical to ours are ours: already valid, nothing to redo.
  size_t same = 1;
  while (same < local.size() && *incoming[same] == *local[same]) ++same;
  // Set as soon as the shared blocks are counted, even if a rule below then fails.
  if (fresh_from != nullptr) *fresh_from = same;
  const std::span<const BlockPtr> all(incoming);
  for (size_t i = same; i < incoming.size(); ++i) {
    const Block& prev = *incoming[i - 1];
    const Block& b = *incoming[i];
    // A broken link is reported with the hashes, as the chain's integrity.
    Verdict v{Rule::Size, CheckSize(b), b.Index};
    if (v.ok()) v = {Rule::Index, CheckIndex(prev, b), b.Index};
    // The earlier blocks are taken from the candidate itself, since the two chains may differ from
    // position same on.
    if (v.ok()) v = {Rule::Timestamp, CheckTime(all.first(i), b, now), b.Index};
    if (v.ok()) v = {Rule::Difficulty, CheckDifficulty(b, ScheduledDifficulty(all.first(i))), b.Index};
    if (v.ok()) v = {Rule::Work, CheckWork(b), b.Index};
    if (v.ok()) v = {Rule::Reward, CheckReward(b), b.Index};
    if (!v.ok()) return v;
  }
  return {};
}

// known is only read and new results go to proven, so a chain refused later leaves nothing in
// known.
bool ProveLinks(std::span<const BlockPtr> blocks, const HashMemo& known, HashMemo& proven) {
  return ChainLinksValid(blocks, proven, {}, &known);
}

Verdict CheckCandidate(const Blockchain& bc, const std::vector<BlockPtr>& incoming,
                       HashMemo& proven) {
  size_t same = 1;
  Verdict v = CheckCandidateRules(bc, incoming, &same);
  if (!v.ok()) return v;
  // Begins one block early so that the first new block's link to the shared part is checked. On
  // success the caller can pass proven to ReplaceBy, which then skips those hashes.
  if (!ProveLinks(std::span<const BlockPtr>(incoming).subspan(same - 1), *bc.memo, proven)) {
    return {Rule::Hash, Error("intégrité invalide")};
  }
  return {};
}

}  // namespace brv
