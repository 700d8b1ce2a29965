/*
 * Grows, replaces and checks the chain. A new block goes through Append and a longer chain from
 * outside through ReplaceBy; both finish their checks before they touch Blocks, TotalSupply or
 * memo, so a refusal leaves the chain as it was. Behind them stands HashMemo, which holds digests
 * of blocks whose hash was found right and lets ChainLinksValid skip scrypt for those. HashMemo
 * has its own lock; the Blockchain methods take none, so callers must keep writers apart from
 * readers.
 */
#include "blockchain/chain.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <unordered_map>

#include "common/hex.h"
#include "common/output.h"
#include "common/parallel.h"
#include "common/timefmt.h"
#include "crypto/scrypt.h"
#include "crypto/sha256.h"

namespace brv {

std::map<int64_t, std::string>& Checkpoints() {
  static std::map<int64_t, std::string> table;
  return table;
}

HashMemo::Digest32 HashMemo::Digest(const Block& b) {
  // Each field is preceded by its length, so that no two different blocks give the same input.
  const std::string text = HashInput(b);
  // Fields "ab" and "c" would read 2:ab1:c, while "a" and "bc" would read 1:a2:bc; without the
  // lengths both would be abc.
  std::string input;
  input.reserve(text.size() + b.PreviousHash.size() + b.Hash.size() + 24);
  for (const std::string* field : {&text, &b.PreviousHash, &b.Hash}) {
    input += std::to_string(field->size());
    input += ':';
    input += *field;
  }
  return Sha256(input);
}

bool HashMemo::KnownDigest(const Digest32& digest) const {
  std::lock_guard<std::mutex> lock(mu_);
  return verified_.count(digest) > 0;
}

void HashMemo::RememberDigest(const Digest32& digest) {
  const std::string hex = HexEncode(digest);
  std::lock_guard<std::mutex> lock(mu_);
  // A digest already present adds no line, so the lines and the set hold the same digests.
  if (!verified_.insert(digest).second) return;
  open_lines_ += hex;
  open_lines_ += '\n';
  constexpr size_t kPiece = 64 << 10;
  // A digest takes 65 bytes with its newline, so a piece is sealed at the 1009th (65585 bytes,
  // past 65536). HexLines hands out pointers to sealed pieces, so they must stay unchanged.
  if (open_lines_.size() >= kPiece) {
    sealed_lines_.push_back(std::make_shared<const std::string>(std::move(open_lines_)));
    open_lines_ = std::string();
  }
}

void HashMemo::Reserve(size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  verified_.reserve(count);
}

size_t HashMemo::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verified_.size();
}

// Sealed pieces are shared by pointer and only the open one is copied, so the lock is held for
// less than one piece of text. The last piece may be empty.
std::vector<std::shared_ptr<const std::string>> HashMemo::HexLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto pieces = sealed_lines_;
  pieces.push_back(std::make_shared<const std::string>(open_lines_));
  return pieces;
}

bool HashMemo::Known(const Block& b) const { return KnownDigest(Digest(b)); }

void HashMemo::Remember(const Block& b) { RememberDigest(Digest(b)); }

bool ChainLinksValid(std::span<const BlockPtr> blocks, HashMemo& memo,
                     const CheckProgress& progress, const HashMemo* also_known) {
  // Links first: they cost nothing and a broken one makes every hash moot.
  std::vector<const Block*> to_hash;
  // The first block is only an anchor: its own hash is not checked, and a span of zero or one
  // block is valid.
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i]->PreviousHash != blocks[i - 1]->Hash) return false;
    if (!memo.Known(*blocks[i]) && (also_known == nullptr || !also_known->Known(*blocks[i]))) {
      to_hash.push_back(blocks[i].get());
    }
  }
  const size_t total = to_hash.size();
  if (total == 0) return true;
  if (progress) progress(0, total);

  // Threads follow the amount of work (a short chain is checked on this thread alone). Blocks
  // are handed out in runs of up to the kernel's lanes, short enough that every thread gets
  // some; once a block is found wrong no further run is started.
  const size_t lanes = ScryptLanes();
  const size_t threads = ThreadsFor(total, lanes);
  // An even split, rounded up and capped at the lanes: 10 blocks on 4 threads with 8 lanes give
  // (10 + 3) / 4 = 3, so the runs are 3, 3, 3 and 1.
  const size_t run = std::clamp<size_t>((total + threads - 1) / threads, 1, lanes);
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  RunOnThreads(static_cast<unsigned>(threads), [&](unsigned worker) {
    ScryptScratch scratch;
    std::vector<std::string> passwords(run);
    std::vector<ScryptInput> inputs(run);
    std::vector<ScryptDigest> digests(run);
    while (!failed.load()) {
      // Each worker claims a run of its own; next may pass total, which is how workers learn to
      // stop.
      const size_t first = next.fetch_add(run);
      if (first >= total) break;
      const size_t count = std::min(run, total - first);
      for (size_t i = 0; i < count; ++i) {
        passwords[i] = HashInput(*to_hash[first + i]);
        inputs[i] = {passwords[i], to_hash[first + i]->PreviousHash};
      }
      ScryptBatch(std::span(inputs).first(count), std::span(digests).first(count), scratch);
      for (size_t i = 0; i < count; ++i) {
        if (HexEncode(digests[i]) != to_hash[first + i]->Hash) {
          failed.store(true);
        } else {
          // Remembered even when another block fails, so a later check need not hash this one
          // again.
          memo.Remember(*to_hash[first + i]);
        }
      }
      const size_t now = done.fetch_add(count) + count;
      if (worker == 0 && progress && !failed.load()) progress(now, total);
    }
  });
  if (failed.load()) return false;
  if (progress) progress(total, total);
  return true;
}

Blockchain NewBlockchain() {
  Blockchain bc;
  bc.Blocks.push_back(std::make_shared<Block>(GenesisBlock()));
  bc.Difficulty = InitialDiff;
  bc.TotalSupply = InitialReward;
  return bc;
}

BlockPtr Blockchain::AddBlock(std::vector<std::string> transactions,
                              const std::string& miner_address,
                              const std::function<void(uint64_t)>& on_progress) {
  // Retargeting comes before mining because the new block carries the result: with 10 blocks
  // present, the eleventh is mined at the adjusted value.
  if (Blocks.size() % DifficultyInterval == 0) Difficulty = AdjustDifficulty();
  const BlockPtr last = GetLastBlock();
  auto block = std::make_shared<Block>(NewBlock(WrappingAdd(last->Index, 1), std::move(transactions),
                                                last->Hash, miner_address, Difficulty,
                                                on_progress));
  memo->Remember(*block);  // mined here: its hash is right
  (void)Append(block, Origin::Local);  // it follows the tip it was mined on
  return block;
}

Verdict Blockchain::Append(BlockPtr b, Origin origin, const HashMemo* proven) {
  if (Blocks.empty()) return {Rule::Index, Error("chaîne vide"), b->Index};
  Verdict v;
  if (origin == Origin::Outside) {
    v = CheckOutsideBlock(Blocks, *b);
    // The cheap rules have passed by now, so scrypt runs only for a block that neither proven nor
    // the chain's memo knows.
    if (v.ok() && !(proven != nullptr && proven->Known(*b))) {
      v = {Rule::Hash, CheckHash(*b, memo.get(), false), b->Index};
    }
  } else {
    v = {Rule::Index, CheckIndex(*GetLastBlock(), *b), b->Index};
    if (v.ok()) v = {Rule::Link, CheckLink(*GetLastBlock(), *b), b->Index};
  }
  if (!v.ok()) return v;
  memo->Remember(*b);
  // The reward is read before the move below empties b.
  TotalSupply = WrappingAdd(TotalSupply, b->Reward);
  Blocks.push_back(std::move(b));
  return {};
}

Verdict Blockchain::ReplaceBy(std::vector<BlockPtr>& incoming, const HashMemo* proven) {
  size_t same = 1;
  Verdict v = CheckCandidateRules(*this, incoming, &same);
  if (!v.ok()) return v;
  // Starts at the last shared block, so that the link of the first new block is checked too. The
  // incoming chain is longer than ours, hence at least one new block follows.
  const std::span<const BlockPtr> fresh = std::span<const BlockPtr>(incoming).subspan(same - 1);
  // Blocks the caller proved (hashing outside its lock) count as hashed; anything else is
  // hashed here.
  HashMemo hashed;
  if (proven != nullptr) {
    for (const auto& b : fresh.subspan(1)) {
      if (proven->Known(*b)) hashed.Remember(*b);
    }
  }
  if (!ChainLinksValid(fresh, hashed, {}, memo.get())) {
    return {Rule::Hash, Error("intégrité invalide")};
  }
  // Only the adopted chain's blocks stay remembered: a refused or abandoned chain leaves nothing.
  auto kept = std::make_shared<HashMemo>();
  int64_t supply = 0;
  for (size_t i = 0; i < incoming.size(); ++i) {
    const Block& b = *incoming[i];
    // The first block is left out because no check here hashes it.
    if (i > 0 && (memo->Known(b) || hashed.Known(b))) kept->Remember(b);
    supply = WrappingAdd(supply, b.Reward);
  }
  // Nothing can be refused from here on; incoming is moved from on success and untouched on
  // refusal.
  Blocks = std::move(incoming);
  TotalSupply = supply;
  memo = std::move(kept);
  return {};
}

// Computes difficulty * 1800 / elapsed, then limits the step and the range. From 3, a window of
// 900 s gives 5400 / 900 = 6; one of 100 s gives 54, cut to 3 + 4 = 7; one of 3600 s gives 1 by
// integer division.
int64_t Retarget(int64_t difficulty, int64_t last_time, int64_t first_time) {
  // Timestamps and difficulties may come from a hostile file or peer: saturate, never overflow.
  int64_t elapsed;
  if (__builtin_sub_overflow(last_time, first_time, &elapsed)) {
    elapsed = last_time > first_time ? INT64_MAX : 1;
  }
  // Timestamps may stand still or run backwards; 1 avoids a division by zero and a negative
  // divisor.
  if (elapsed <= 0) elapsed = 1;
  // The product is taken first, as the rule says.
  constexpr int64_t kWindow = TargetBlockTime * DifficultyInterval;
  int64_t new_diff;
  if (__builtin_mul_overflow(difficulty, kWindow, &new_diff)) {
    new_diff = difficulty > 0 ? INT64_MAX : INT64_MIN;
  } else {
    new_diff /= elapsed;
  }
  // Each guard skips the step limit where its own sum would overflow; the range limits after it
  // still apply.
  if (difficulty <= INT64_MAX - 4 && new_diff > difficulty + 4) new_diff = difficulty + 4;
  if (difficulty >= INT64_MIN + 4 && new_diff < difficulty - 4) new_diff = difficulty - 4;
  if (new_diff < MinDifficulty) new_diff = MinDifficulty;
  if (new_diff > MaxDifficulty) new_diff = MaxDifficulty;
  return new_diff;
}

// With 20 blocks it compares the timestamps at positions 10 and 19, the ends of the latest ten. A
// chain shorter than ten keeps its Difficulty.
int64_t Blockchain::AdjustDifficulty() const {
  const size_t n = Blocks.size();
  if (n < static_cast<size_t>(DifficultyInterval)) return Difficulty;
  return Retarget(Difficulty, Blocks[n - 1]->Timestamp, Blocks[n - DifficultyInterval]->Timestamp);
}

int64_t Blockchain::GetBalance(const std::string& address) const {
  int64_t balance = 0;
  for (const auto& b : Blocks) {
    if (b->MinerAddress == address) balance = WrappingAdd(balance, b->Reward);
  }
  return balance;
}

// Although const, it adds blocks found right to the shared memo, so a second call does not hash
// them again.
bool Blockchain::IsValid(const CheckProgress& progress) const {
  return ChainLinksValid(Blocks, *memo, progress);
}

// Walks incoming from its tip, so the first match is the latest shared block. The result is our
// block's stored Index, or 0 when nothing matches.
int64_t Blockchain::FindCommonAncestor(const std::vector<BlockPtr>& incoming) const {
  std::unordered_map<std::string, int64_t> index_of;
  index_of.reserve(Blocks.size());
  for (const auto& b : Blocks) index_of[b->Hash] = b->Index;
  for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) {
    auto found = index_of.find((*it)->Hash);
    if (found != index_of.end()) return found->second;
  }
  return 0;
}

bool ValidateCheckpoints(const std::vector<BlockPtr>& blocks) {
  Status s = CheckpointsHold(blocks);
  if (!s.ok()) PrintLine("[Sécurité] " + s.message());
  return s.ok();
}

bool CanReorg(int64_t current_len, int64_t /*incoming_len*/, int64_t common_ancestor_index) {
  Status s = ReorgAllowed(current_len, common_ancestor_index);
  if (!s.ok()) PrintLine("[Sécurité] " + s.message());
  return s.ok();
}

void Blockchain::Print() const {
  for (const auto& b : Blocks) {
    PrintLine("Bloc #" + std::to_string(b->Index) + " | Difficulté: " +
              std::to_string(b->Difficulty) + " | Récompense: " + std::to_string(b->Reward) +
              " BRV | Mineur: " + b->MinerAddress);
    PrintLine("  Hash     : " + b->Hash);
    PrintLine("  Précédent: " + b->PreviousHash);
    PrintLine("  Temps    : " + FormatLocalTime(b->Timestamp));
    for (const auto& tx : b->Transactions) PrintLine("  TX       : " + tx);
    PrintLine("");
  }
  PrintLine("Supply total en circulation : " + std::to_string(TotalSupply) + " BRV / " +
            std::to_string(MaxSupply) + " BRV max");
  PrintLine(std::string("Blockchain valide : ") + (IsValid() ? "true" : "false"));
}

ChainStamp ChainStamp::Of(std::span<const BlockPtr> blocks) {
  if (blocks.empty()) return {};
  return {blocks.size(), blocks.back().get(), blocks.back()->Hash};
}

// The pointer alone could match a new block at a reused address, hence the hash as well. The stamp
// of an empty chain matches nothing here.
bool ChainStamp::StartsOf(std::span<const BlockPtr> blocks) const {
  return length > 0 && length <= blocks.size() && blocks[length - 1].get() == last &&
         blocks[length - 1]->Hash == lastHash;
}

}  // namespace brv
