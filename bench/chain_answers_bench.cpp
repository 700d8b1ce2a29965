// The answers that grow with the chain, built in memory from a chain of 20,000 blocks: the block
// list as JSON (one value per block, or written directly) and a busy miner's address page.
#include <benchmark/benchmark.h>

#include <memory>

#include "explorer/chain/chain_pages.h"

namespace brv {
namespace {

// Times three ways of turning blocks into text, with the input made before the timed loop so that
// only the rendering counts. Chain gives blocks fixed 64-character hash strings, so PreviousHash
// does not match the Hash of the block before: these blocks serve for output, not for validation.
// Miners alternate by index parity, which the address page benchmark uses to pick out one miner's
// blocks.
std::vector<BlockPtr> Chain(int64_t n) {
  std::vector<BlockPtr> out;
  for (int64_t i = 0; i < n; ++i) {
    auto b = std::make_shared<Block>();
    b->Index = i;
    b->Timestamp = 1742000000 + i * 3600;
    b->Transactions = {"BRVaaaa->BRVbbbb:" + std::to_string(i) + "BRV:fee1:treasury0"};
    b->PreviousHash = std::string(64, 'a');
    b->Hash = std::string(64, 'b');
    b->Difficulty = 1;
    b->Reward = 11;
    b->MinerAddress = i % 2 ? "BRVminerA" : "BRVminerB";
    out.push_back(b);
  }
  return out;
}

void BM_BlocksJsonValues(benchmark::State& state) {
  const auto blocks = Chain(state.range(0));
  for (auto _ : state) {
    std::string body = "[";
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i) body += ',';
      body += DumpCompact(BlockToJson(*blocks[i]));
    }
    body += "]\n";
    // The string is otherwise unused, so this keeps the optimiser from dropping the work that
    // built it.
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BlocksJsonValues)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_BlocksJsonDirect(benchmark::State& state) {
  const auto blocks = Chain(state.range(0));
  for (auto _ : state) {
    std::string body = BlocksJSON(blocks);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BlocksJsonDirect)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_AddressPage(benchmark::State& state) {
  const auto blocks = Chain(20000);
  std::vector<BlockPtr> mined;
  for (const auto& b : blocks) {
    // BRVminerA has the odd indexes, so 10,000 of the 20,000 blocks are kept, as many as the
    // larger benchmark argument.
    if (b->MinerAddress == "BRVminerA") mined.push_back(b);
  }
  for (auto _ : state) {
    std::string html = addressContent("BRVminerA", "", 110000,
                                      SelectMinedPage(mined, std::nullopt,
                                                      static_cast<size_t>(state.range(0))));
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_AddressPage)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brv

BENCHMARK_MAIN();
