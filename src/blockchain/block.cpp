/*
 * Builds, mines and serialises blocks. A block's fields are joined into one text, hashed with
 * scrypt, and the nonce is raised until the hex digest starts with enough zeros. NewBlock fills
 * the fields, computes the first hash and hands over to Mine, which spreads the search over
 * threads yet settles on the lowest winning nonce. The JSON functions write blocks in a fixed key
 * order and read them back, keeping a null transaction list distinct from an empty one.
 */
#include "blockchain/block.h"

#include <atomic>
#include <mutex>

#include "common/hex.h"
#include "common/parallel.h"
#include "common/timefmt.h"
#include "crypto/scrypt.h"

namespace brv {

// The exact bytes matter: any change of order, number format or separator changes the hash of
// existing blocks. Index 1, timestamp 1742000060 and transactions "a" and "b" start the text as
// "11742000060a;b", followed by the previous hash, nonce and miner address.
std::string HashInput(const Block& b) {
  std::string s = std::to_string(b.Index);
  s += std::to_string(b.Timestamp);
  for (size_t i = 0; i < b.Transactions.size(); ++i) {
    if (i > 0) s += ';';
    s += b.Transactions[i];
  }
  s += b.PreviousHash;
  s += std::to_string(b.Nonce);
  s += b.MinerAddress;
  return s;
}

// Difficulty counts leading '0' hex digits: at 2, "00ab" passes and "0abc" fails. A difficulty
// beyond the hash's length is refused before the loop could read past its end.
bool MeetsDifficulty(const std::string& hash, int64_t difficulty) {
  if (difficulty <= 0) return true;
  if (static_cast<uint64_t>(difficulty) > hash.size()) return false;
  for (int64_t i = 0; i < difficulty; ++i) {
    if (hash[static_cast<size_t>(i)] != '0') return false;
  }
  return true;
}

// Mine builds the same pair of inputs for its batches; the two must stay in step, or a mined Hash
// would differ from the one computed here.
std::string Block::CalculateHash() const {
  return HexEncode(Scrypt(HashInput(*this), PreviousHash));
}

void Block::Mine(const std::function<void(uint64_t)>& on_progress) {
  // Hash must already belong to the current Nonce, since the search begins at the nonce after it.
  // Difficulty 0 or less also returns here, so it is at least 1 below.
  if (MeetsDifficulty(Hash, Difficulty)) return;
  // Nonces are handed out in increasing order, a batch of the kernel's lanes at a time; a batch
  // is skipped only when it starts above a nonce already known to win, so every nonce below the
  // final winner has been tried: the result is the one the one-by-one search finds.
  const uint64_t batch = ScryptLanes();
  const uint64_t start = static_cast<uint64_t>(Nonce);
  std::atomic<uint64_t> next{1};  // offset from the entry nonce of the next batch to hand out
  std::atomic<uint64_t> best{UINT64_MAX};
  std::atomic<uint64_t> tried{0};
  std::mutex mu;
  std::string best_hash;
  const Block& self = *this;

  // About 16^Difficulty hashes are needed: a search at difficulty 1 or less stays on this thread.
  const uint64_t expected = Difficulty >= 16 ? UINT64_MAX : uint64_t(1) << (4 * Difficulty);
  RunOnThreads(ThreadsFor(expected, batch), [&](unsigned worker) {
    // Each worker changes the nonce on its own copy; the block itself is written only after the
    // search.
    Block probe = self;
    ScryptScratch scratch;
    std::vector<std::string> passwords(batch);
    std::vector<ScryptInput> inputs(batch);
    std::vector<ScryptDigest> digests(batch);
    for (;;) {
      const uint64_t first = next.fetch_add(batch);
      // With batches of 4 starting at 1, 5 and 9 and a win at 6, the batch at 9 is skipped, but
      // the one at 1 still finishes and may replace 6 with 3.
      if (first >= best.load()) break;
      for (uint64_t i = 0; i < batch; ++i) {
        probe.Nonce = static_cast<int64_t>(start + first + i);  // wraps like the counter would
        passwords[i] = HashInput(probe);
        inputs[i] = {passwords[i], probe.PreviousHash};
      }
      ScryptBatch(inputs, digests, scratch);
      tried.fetch_add(batch);
      for (uint64_t i = 0; i < batch; ++i) {
        std::string hex = HexEncode(digests[i]);
        if (!MeetsDifficulty(hex, Difficulty)) continue;
        std::lock_guard<std::mutex> lock(mu);
        // Tested under the lock, so best and best_hash change together and a slower worker with a
        // higher nonce cannot overwrite a lower one.
        if (first + i < best.load()) {
          best.store(first + i);
          best_hash = std::move(hex);
        }
        // Later nonces in this batch are higher, so none could improve on this one.
        break;
      }
      // Progress is told on the caller's thread only, as the one-by-one search did.
      if (worker == 0 && on_progress) on_progress(tried.load());
    }
  });
  // best is an offset, so the entry nonce is added back: entry 0 and offset 6 give nonce 6.
  Nonce = static_cast<int64_t>(start + best.load());
  Hash = best_hash;
  if (on_progress) on_progress(tried.load());
}

Block NewBlock(int64_t index, std::vector<std::string> transactions,
               const std::string& previous_hash, const std::string& miner_address,
               int64_t difficulty, const std::function<void(uint64_t)>& on_progress) {
  Block b;
  b.Index = index;
  b.Timestamp = NowUnix();
  b.Transactions = std::move(transactions);
  b.PreviousHash = previous_hash;
  b.Nonce = 0;
  b.Difficulty = difficulty;
  b.Reward = CalculateReward(index);
  b.MinerAddress = miner_address;
  // Has to follow all the fields that HashInput reads and precede Mine, which takes this as the
  // result for nonce 0.
  b.Hash = b.CalculateHash();
  b.Mine(on_progress);
  return b;
}

int64_t CalculateReward(int64_t block_index) {
  int64_t halvings = block_index / HalvingBlocks;
  int64_t reward = InitialReward;
  // Integer halving rounds down: 11 would go to 5, 2, 1, then 0. Stopping at 0 keeps the loop
  // short for very large indexes.
  for (int64_t i = 0; i < halvings && reward > 0; ++i) reward /= 2;
  return reward;
}

Block GenesisBlock() {
  Block b;
  b.Index = 0;
  b.Timestamp = 1742000000;
  b.Transactions = {"Brimvale Genesis Block - BRV - 2026"};
  b.PreviousHash = std::string(64, '0');
  // Hash is a set text rather than the result of CalculateHash. The first block after genesis
  // carries it as PreviousHash, so editing it would break that link.
  b.Hash = std::string(48, '0') + "brimvalegenesis00";
  b.Nonce = 0;
  b.Difficulty = InitialDiff;
  b.Reward = InitialReward;
  b.MinerAddress = "genesis";
  return b;
}

ordered_json BlockToJson(const Block& b) {
  ordered_json j;
  j["Index"] = b.Index;
  j["Timestamp"] = b.Timestamp;
  // The flag counts only while the list is empty; a block with transactions is written as a list
  // regardless.
  if (b.TransactionsNull && b.Transactions.empty()) {
    j["Transactions"] = nullptr;
  } else {
    j["Transactions"] = b.Transactions;
  }
  j["PreviousHash"] = b.PreviousHash;
  j["Hash"] = b.Hash;
  j["Nonce"] = b.Nonce;
  j["Difficulty"] = b.Difficulty;
  j["Reward"] = b.Reward;
  j["MinerAddress"] = b.MinerAddress;
  return j;
}

// Writes the text directly, without building a JSON tree. Keys, their order and the null rule
// match BlockToJson, so a field added to one belongs in the other.
void AppendBlockJson(std::string& out, const Block& b) {
  out += "{\"Index\":";
  AppendJsonInt(out, b.Index);
  out += ",\"Timestamp\":";
  AppendJsonInt(out, b.Timestamp);
  out += ",\"Transactions\":";
  if (b.TransactionsNull && b.Transactions.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < b.Transactions.size(); ++i) {
      if (i) out += ',';
      AppendJsonString(out, b.Transactions[i]);
    }
    out += ']';
  }
  out += ",\"PreviousHash\":";
  AppendJsonString(out, b.PreviousHash);
  out += ",\"Hash\":";
  AppendJsonString(out, b.Hash);
  out += ",\"Nonce\":";
  AppendJsonInt(out, b.Nonce);
  out += ",\"Difficulty\":";
  AppendJsonInt(out, b.Difficulty);
  out += ",\"Reward\":";
  AppendJsonInt(out, b.Reward);
  out += ",\"MinerAddress\":";
  AppendJsonString(out, b.MinerAddress);
  out += '}';
}

Result<Block> BlockFromJson(const json& j) {
  if (!j.is_object()) return Error("bloc invalide (objet JSON attendu)");
  Block b;
  bool present = false;
  // The decoders all run, in the order listed, before the loop starts; the first failure in that
  // order is the one returned, and the partly filled block is dropped.
  for (Status s : {DecodeInt64(j, "Index", b.Index), DecodeInt64(j, "Timestamp", b.Timestamp),
                   DecodeStringList(j, "Transactions", b.Transactions, present),
                   DecodeString(j, "PreviousHash", b.PreviousHash),
                   DecodeString(j, "Hash", b.Hash), DecodeInt64(j, "Nonce", b.Nonce),
                   DecodeInt64(j, "Difficulty", b.Difficulty),
                   DecodeInt64(j, "Reward", b.Reward),
                   DecodeString(j, "MinerAddress", b.MinerAddress)}) {
    if (!s.ok()) return s.error();
  }
  // Remembers that no list was present, so writing the block again gives null rather than [].
  b.TransactionsNull = !present;
  return b;
}

}  // namespace brv
