#include "miner/miner.h"

#include <chrono>
#include <cstdio>

#include "common/output.h"
#include "common/progress.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace brv {

Miner NewMiner(const std::string& address, Blockchain& bc, Mempool& mp) {
  return Miner{address, &bc, &mp, false};
}

BlockPtr Miner::MineBlock() {
  std::vector<TransactionPtr> included;
  BlockPtr block = MineBlockKeepingPool(included);
  Pool->Clear(included);
  return block;
}

BlockPtr Miner::MineBlockKeepingPool(std::vector<TransactionPtr>& pending) {
  pending = Pool->GetPending(MaxTransactionsPerBlock);
  std::vector<std::string> lines;
  for (const auto& tx : pending) lines.push_back(tx->ToString());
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
