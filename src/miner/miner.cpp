/*
 * Assembles a block from the pool and has the chain mine it. Pending transactions are taken in
 * pool order within a count limit and a byte limit, then passed as text lines to AddBlock, which
 * reports its progress through a callback. The transactions taken are handed back to the caller:
 * MineBlock clears them from the pool at once, while MineBlockKeepingPool leaves that to its
 * caller.
 */
#include "miner/miner.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "blockchain/rules.h"
#include "common/json.h"
#include "common/output.h"
#include "common/progress.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace brv {

// Only pointers are kept, so the chain and the pool must outlive the miner.
Miner NewMiner(const std::string& address, Blockchain& bc, Mempool& mp) {
  return Miner{address, &bc, &mp, false};
}

BlockPtr Miner::MineBlock() {
  std::vector<TransactionPtr> included;
  BlockPtr block = MineBlockKeepingPool(included);
  Pool->Clear(included);
  return block;
}

namespace {

// The compact size of the block after `last` paid to `miner_address`, before its transactions.
size_t EmptyBlockBytes(const Block& last, const std::string& miner_address) {
  // The block's compact form without transactions, its numbers at their widest.
  Block probe;
  // INT64_MIN takes 20 characters with its sign, the longest an int64_t can print, so the real
  // numbers cannot exceed this estimate.
  probe.Index = probe.Timestamp = probe.Nonce = probe.Difficulty = probe.Reward = INT64_MIN;
  probe.PreviousHash = last.Hash;
  probe.Hash = std::string(64, '0');
  probe.MinerAddress = miner_address;
  return DumpCompact(BlockToJson(probe)).size();
}

}  // namespace

std::vector<TransactionPtr> PickForBlock(const std::vector<TransactionPtr>& pending,
                                         const Block& last, const std::string& miner_address) {
  size_t size = EmptyBlockBytes(last, miner_address);
  std::vector<TransactionPtr> picked;
  for (const auto& tx : pending) {
    if (picked.size() == MaxTransactionsPerBlock) break;
    // Measured as JSON, with quotes and escapes, plus a comma after the first: 100 plain
    // characters cost 102 bytes, then 103.
    const size_t line = DumpCompact(ordered_json(tx->ToString())).size() + (picked.empty() ? 0 : 1);
    // Skips rather than stops, since a shorter transaction further on may still fit.
    if (size + line > MaxBlockBytes) continue;
    size += line;
    picked.push_back(tx);
  }
  return picked;
}

BlockPtr Miner::MineBlockKeepingPool(std::vector<TransactionPtr>& pending) {
  pending = PickForBlock(Pool->GetPending(SIZE_MAX), *Chain->GetLastBlock(), Address);
  std::vector<std::string> lines;
  for (const auto& tx : pending) lines.push_back(tx->ToString());
  // The placeholder goes only into the block's lines; the list returned to the caller stays empty.
  if (lines.empty()) lines.push_back("bloc vide");

  const std::string who = shortAddr(Address, 12);
  PrintLine("[Mineur " + who + "] Minage du bloc #" +
            std::to_string(WrappingAdd(Chain->GetLastBlock()->Index, 1)) + "...");
  const auto start = std::chrono::steady_clock::now();

  Progress progress;
  auto show = [&](uint64_t tried) {
    if (!progress.enabled()) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char rate[64];
    // The test avoids a division by zero when no time has been measured yet.
    std::snprintf(rate, sizeof rate, "%.1f", secs > 0 ? static_cast<double>(tried) / secs : 0.0);
    progress.Show("Minage : " + std::to_string(tried) + " hashs essayés (" + rate + " H/s)");
  };
  BlockPtr block = Chain->AddBlock(std::move(lines), Address, show);
  progress.Clear();

  const auto elapsed = std::chrono::steady_clock::now() - start;
  PrintLine("[Mineur " + who + "] Bloc #" + std::to_string(block->Index) + " trouvé en " +
            FormatDuration(elapsed) + " | Nonce: " + std::to_string(block->Nonce) +
            " | Récompense: " + std::to_string(block->Reward) + " BRV");
  return block;
}

}  // namespace brv
