// Blocks, their proof of work and the reward schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace brv {

constexpr int64_t InitialReward = 11;
constexpr int64_t HalvingBlocks = 840000;
constexpr int64_t InitialDiff = 3;

struct Block {
  int64_t Index = 0;
  int64_t Timestamp = 0;
  std::vector<std::string> Transactions;
  std::string PreviousHash;
  std::string Hash;
  int64_t Nonce = 0;
  int64_t Difficulty = 0;
  int64_t Reward = 0;
  std::string MinerAddress;
  // Written as JSON null instead of [] (a list that was never set); not part of the hash.
  bool TransactionsNull = false;

  bool operator==(const Block&) const = default;

  // The scrypt proof-of-work hash of the block's fields, as 64 lower-case hex digits.
  std::string CalculateHash() const;
  // Raises Nonce to the smallest value from the current one on whose hash begins with
  // Difficulty "0" digits, and sets Hash; Hash must hold the hash of the current Nonce on entry.
  // Hashes on as many threads as the difficulty is worth (ThreadsFor). `on_progress`, when set,
  // hears on the calling thread the number of hashes tried so far (a few past the winner, as
  // whole batches are tried).
  void Mine(const std::function<void(uint64_t)>& on_progress = {});
};

using BlockPtr = std::shared_ptr<Block>;

// The text scrypt hashes: index, timestamp, ";"-joined transactions, previous hash, nonce,
// miner address, with no separators.
std::string HashInput(const Block& b);
// Whether `hash` begins with `difficulty` "0" digits (always true for difficulty 0 or less).
bool MeetsDifficulty(const std::string& hash, int64_t difficulty);

// A new block with the current time, mined at `difficulty`.
Block NewBlock(int64_t index, std::vector<std::string> transactions,
               const std::string& previous_hash, const std::string& miner_address,
               int64_t difficulty, const std::function<void(uint64_t)>& on_progress = {});
int64_t CalculateReward(int64_t block_index);
// Two's-complement addition: figures read from a hostile file must not overflow into undefined
// behaviour.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
Block GenesisBlock();

ordered_json BlockToJson(const Block& b);
// Appends DumpCompact(BlockToJson(b)) without building the value.
void AppendBlockJson(std::string& out, const Block& b);
Result<Block> BlockFromJson(const json& j);

}  // namespace brv
