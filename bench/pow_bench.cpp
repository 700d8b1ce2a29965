// Mining and chain checking on one and two threads (BRV_THREADS), and the memory they hold.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "blockchain/block.h"
#include "blockchain/chain.h"
#include "crypto/scrypt.h"

namespace {

void SetThreads(int64_t n) { setenv("BRV_THREADS", std::to_string(n).c_str(), 1); }

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

brv::Block Candidate(int64_t index) {
  brv::Block b;
  b.Index = index;
  b.Timestamp = 1742003600;
  b.Transactions = {"BRVaaaa->BRVbbbb:5BRV:fee1:treasury0"};
  b.PreviousHash = "0003f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddee";
  b.MinerAddress = "BRV0123456789abcdef0123456789abcdef";
  b.Difficulty = 3;
  b.Nonce = 0;
  b.Hash = "f";  // not a winner: the search starts at nonce 1
  return b;
}

// The same block each time, so every thread count searches up to the same winning nonce (about
// 900 hashes at the chain's starting difficulty: long enough that the last round, where a
// thread may still be trying nonces past the winner, weighs as little as in real mining).
void Mine(benchmark::State& state) {
  SetThreads(state.range(0));
  uint64_t tried = 0;
  int64_t nonce = 0;
  for (auto _ : state) {
    brv::Block b = Candidate(65);
    b.Mine([&](uint64_t t) { tried = t; });
    nonce = b.Nonce;
  }
  state.counters["winning_nonce"] = double(nonce);
  state.counters["hashes_tried"] = double(tried);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

std::vector<brv::BlockPtr> Chain(int n) {
  std::vector<brv::BlockPtr> blocks{std::make_shared<brv::Block>(brv::GenesisBlock())};
  for (int i = 0; i < n; ++i) {
    const brv::BlockPtr& last = blocks.back();
    blocks.push_back(std::make_shared<brv::Block>(
        brv::NewBlock(last->Index + 1, {"tx" + std::to_string(i)}, last->Hash, "BRVminer", 0)));
  }
  return blocks;
}

// A fresh memo each time: every block after the first is hashed.
void Validate(benchmark::State& state) {
  static const std::vector<brv::BlockPtr> blocks = Chain(96);
  SetThreads(state.range(0));
  for (auto _ : state) {
    brv::HashMemo memo;
    if (!brv::ChainLinksValid(blocks, memo)) state.SkipWithError("chain invalid");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * (blocks.size() - 1)));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// Many blocks in a row at difficulty 1: the memory held must not grow from block to block.
void MineRun(benchmark::State& state) {
  SetThreads(state.range(0));
  double first_peak = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i, ++blocks) {
      brv::Block b = Candidate(100 + blocks);
      b.Difficulty = 1;
      b.Mine();
      if (blocks == 0) first_peak = PeakRssMiB();
    }
  }
  state.counters["blocks"] = double(blocks);
  state.counters["peak_rss_MiB_after_first"] = first_peak;
  state.counters["peak_rss_MiB_at_end"] = PeakRssMiB();
  state.counters["bound_MiB"] = double(brv::ScryptLanes() * state.range(0) * 32);
}

// First, so that its peak memory is its own.
BENCHMARK(MineRun)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// CPU time is the whole process's: with it, work added by the threads shows apart from the
// machine's other load.
BENCHMARK(Mine)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(Validate)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
