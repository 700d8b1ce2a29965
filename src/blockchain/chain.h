// The chain: retargeting, balances, integrity, candidate chains and the chain file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <span>

#include "blockchain/block.h"
#include "blockchain/rules.h"
#include "common/status.h"

namespace brv {

constexpr int64_t TargetBlockTime = 180;
constexpr int64_t DifficultyInterval = 10;
constexpr int64_t MinDifficulty = 1;
constexpr int64_t MaxDifficulty = 32;
constexpr int64_t MaxReorgDepth = 100;
constexpr int64_t MaxSupply = 99000000;

inline constexpr const char* ChainFile = "brimvale_chain.json";
// Held by the one process of a directory that may write the chain and pool files.
inline constexpr const char* WriterLockFile = "brimvale.lock";

// Block index -> the hash that block must have. Empty: nothing in this program adds entries.
std::map<int64_t, std::string>& Checkpoints();

// Progress of a long check: blocks checked so far, out of a total.
using CheckProgress = std::function<void(size_t done, size_t total)>;

// Remembers blocks whose hash was recomputed and found right, so that a block checked once is
// not hashed again while its fields are unchanged. Safe to use from several threads.
class HashMemo {
 public:
  // What the memo keeps of a block: the SHA-256 of the text scrypt hashes, its salt and the
  // stored hash. Any change to those fields changes it.
  using Digest32 = std::array<uint8_t, 32>;
  static Digest32 Digest(const Block& b);

  bool Known(const Block& b) const;
  void Remember(const Block& b);
  bool KnownDigest(const Digest32& digest) const;
  void RememberDigest(const Digest32& digest);
  void Reserve(size_t count);

  size_t Count() const;
  // Every digest remembered, in hex, one per line in the order they came: the memo file's
  // body, kept as it grows so that a save after one new block neither digests the whole chain
  // again nor copies its lines. The pieces are never changed once handed out.
  std::vector<std::shared_ptr<const std::string>> HexLines() const;

 private:
  // SHA-256 output is uniform: its first bytes are as good a hash as any.
  struct FirstBytes {
    size_t operator()(const Digest32& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  mutable std::mutex mu_;
  std::unordered_set<Digest32, FirstBytes> verified_;
  std::vector<std::shared_ptr<const std::string>> sealed_lines_;
  std::string open_lines_;
};

// Whether every block after the first carries its own hash and the hash of its predecessor.
// Blocks found in `memo` are not hashed again; blocks hashed here and found right are added to
// it. Hashes on as many threads as the work is worth (ThreadsFor) and starts no new hash once
// one block is found wrong; `progress` is called on the calling thread.
// Blocks in `also_known`, when given, are not hashed either.
bool ChainLinksValid(std::span<const BlockPtr> blocks, HashMemo& memo,
                     const CheckProgress& progress = {}, const HashMemo* also_known = nullptr);

// The retarget rule: `difficulty` scaled by the wanted over the measured time of a window whose
// first and last blocks have these timestamps, within 4 of the old value and within
// [MinDifficulty, MaxDifficulty].
int64_t Retarget(int64_t difficulty, int64_t last_time, int64_t first_time);

// What caches over a chain key on: its length and its last block, the object and its hash.
// Blocks are never changed in place once appended, so while a stamp matches, the chain is the one
// it was taken of; any append or replacement changes it.
struct ChainStamp {
  size_t length = 0;
  const Block* last = nullptr;
  std::string lastHash;

  static ChainStamp Of(std::span<const BlockPtr> blocks);
  bool operator==(const ChainStamp&) const = default;
  // Whether `blocks` is the chain this stamp was taken of, perhaps grown since.
  bool StartsOf(std::span<const BlockPtr> blocks) const;
};

// Where a block comes from: mined here (it only has to extend the tip), or from outside (a peer,
// a browser: every rule of blockchain/rules.h applies).
enum class Origin { Local, Outside };

struct Blockchain {
  std::vector<BlockPtr> Blocks;
  int64_t Difficulty = InitialDiff;
  int64_t TotalSupply = 0;

  const BlockPtr& GetLastBlock() const { return Blocks.back(); }
  // Retargets when due, mines the next block on this thread, appends it. Does not save.
  BlockPtr AddBlock(std::vector<std::string> transactions, const std::string& miner_address,
                    const std::function<void(uint64_t)>& on_progress = {});
  int64_t AdjustDifficulty() const;
  int64_t GetBalance(const std::string& address) const;
  bool IsValid(const CheckProgress& progress = {}) const;
  // The one way a block joins the chain: the rules of its origin (the hash is not recomputed
  // when this chain's memo or `proven` knows the block), then appended, its reward added to
  // TotalSupply. Refused: nothing changes. Does not save.
  Verdict Append(BlockPtr b, Origin origin, const HashMemo* proven = nullptr);
  // The one way the chain is replaced: CheckCandidate (blocks in `proven` are not hashed again),
  // then the incoming blocks, TotalSupply the sum of their rewards; Difficulty is kept. Does
  // not save.
  Verdict ReplaceBy(std::vector<BlockPtr>& incoming, const HashMemo* proven = nullptr);
  int64_t FindCommonAncestor(const std::vector<BlockPtr>& incoming) const;
  void Print() const;
  Status Save() const;

  // Blocks already proven to hash right; shared with candidate checks.
  std::shared_ptr<HashMemo> memo = std::make_shared<HashMemo>();
};

Blockchain NewBlockchain();
bool ValidateCheckpoints(const std::vector<BlockPtr>& blocks);
bool CanReorg(int64_t current_len, int64_t incoming_len, int64_t common_ancestor_index);

// The chain file's text, and the chain read back from such a text.
std::string ChainFileText(const Blockchain& bc);
Result<Blockchain> ParseChainFile(const std::string& text);
// The same through the general JSON reader alone, which ParseChainFile falls back on for any text
// not in the form ChainFileText writes (for tests: both must agree).
Result<Blockchain> ParseChainFileGeneral(const std::string& text);

// Reads the chain file (or starts from the genesis block when there is none) and checks it.
Result<Blockchain> Load(const CheckProgress& progress = {});

}  // namespace brv
