#include "blockchain/chain.h"

#include <unordered_map>

#include "common/output.h"
#include "common/timefmt.h"

namespace brv {

std::map<int64_t, std::string>& Checkpoints() {
  static std::map<int64_t, std::string> table;
  return table;
}

std::string HashMemo::Key(const Block& b) {
  std::string key = HashInput(b);
  key += '\0';
  key += b.PreviousHash;  // the salt
  key += '\0';
  key += b.Hash;
  return key;
}

bool HashMemo::Known(const Block& b) const {
  std::string key = Key(b);
  std::lock_guard<std::mutex> lock(mu_);
  return verified_.count(key) > 0;
}

void HashMemo::Remember(const Block& b) {
  std::string key = Key(b);
  std::lock_guard<std::mutex> lock(mu_);
  verified_.insert(std::move(key));
}

bool ChainLinksValid(const std::vector<BlockPtr>& blocks, HashMemo& memo,
                     const CheckProgress& progress) {
  // Links first: they cost nothing and a broken one makes every hash moot.
  std::vector<const Block*> to_hash;
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i]->PreviousHash != blocks[i - 1]->Hash) return false;
    if (!memo.Known(*blocks[i])) to_hash.push_back(blocks[i].get());
  }
  const size_t total = to_hash.size();
  for (size_t i = 0; i < total; ++i) {
    if (progress) progress(i, total);
    if (to_hash[i]->CalculateHash() != to_hash[i]->Hash) return false;
    memo.Remember(*to_hash[i]);
  }
  if (progress && total > 0) progress(total, total);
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
  if (Blocks.size() % DifficultyInterval == 0) Difficulty = AdjustDifficulty();
  const BlockPtr last = GetLastBlock();
  auto block = std::make_shared<Block>(NewBlock(WrappingAdd(last->Index, 1), std::move(transactions),
                                                last->Hash, miner_address, Difficulty,
                                                on_progress));
  memo->Remember(*block);
  TotalSupply = WrappingAdd(TotalSupply, block->Reward);
  Blocks.push_back(block);
  return block;
}

int64_t Blockchain::AdjustDifficulty() const {
  const int64_t n = static_cast<int64_t>(Blocks.size());
  if (n < DifficultyInterval) return Difficulty;
  int64_t elapsed = Blocks[n - 1]->Timestamp - Blocks[n - DifficultyInterval]->Timestamp;
  if (elapsed <= 0) elapsed = 1;
  // The product is taken first, as the rule says; the chain file may hold any difficulty, so
  // saturate instead of overflowing.
  constexpr int64_t kWindow = TargetBlockTime * DifficultyInterval;
  int64_t new_diff;
  if (__builtin_mul_overflow(Difficulty, kWindow, &new_diff)) {
    new_diff = Difficulty > 0 ? INT64_MAX : INT64_MIN;
  } else {
    new_diff /= elapsed;
  }
  if (Difficulty <= INT64_MAX - 4 && new_diff > Difficulty + 4) new_diff = Difficulty + 4;
  if (Difficulty >= INT64_MIN + 4 && new_diff < Difficulty - 4) new_diff = Difficulty - 4;
  if (new_diff < MinDifficulty) new_diff = MinDifficulty;
  if (new_diff > MaxDifficulty) new_diff = MaxDifficulty;
  return new_diff;
}

int64_t Blockchain::GetBalance(const std::string& address) const {
  int64_t balance = 0;
  for (const auto& b : Blocks) {
    if (b->MinerAddress == address) balance = WrappingAdd(balance, b->Reward);
  }
  return balance;
}

bool Blockchain::IsValid(const CheckProgress& progress) const {
  return ChainLinksValid(Blocks, *memo, progress);
}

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
  const auto& table = Checkpoints();
  if (table.empty()) return true;
  for (const auto& b : blocks) {
    auto it = table.find(b->Index);
    if (it != table.end() && it->second != b->Hash) {
      PrintLine("[Sécurité] Checkpoint violé au bloc #" + std::to_string(b->Index) +
                " : attendu " + it->second.substr(0, 16) + ", reçu " + b->Hash.substr(0, 16));
      return false;
    }
  }
  return true;
}

bool CanReorg(int64_t current_len, int64_t /*incoming_len*/, int64_t common_ancestor_index) {
  const int64_t depth = current_len - common_ancestor_index - 1;
  if (depth <= MaxReorgDepth) return true;
  PrintLine("[Sécurité] Réorg refusée : profondeur " + std::to_string(depth) + " > max " +
            std::to_string(MaxReorgDepth));
  return false;
}

bool Blockchain::IsValidCandidate(const std::vector<BlockPtr>& incoming) const {
  if (Blocks.size() >= incoming.size()) return false;
  if (!ValidateCheckpoints(incoming)) return false;
  const int64_t ancestor = FindCommonAncestor(incoming);
  if (!CanReorg(static_cast<int64_t>(Blocks.size()), static_cast<int64_t>(incoming.size()),
                ancestor)) {
    return false;
  }
  return ChainLinksValid(incoming, *memo);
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

}  // namespace brv
