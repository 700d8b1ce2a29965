// The chain file at scale: its text written and read back, the atomic replace with its fsyncs,
// and the whole Save and warm Load (memo vouching for every block) on chains of 10,000 and
// 100,000 blocks. The blocks are built in memory with made-up hashes; the memo vouches for them,
// so Load hashes nothing and what is timed is the file work alone.
//
//   build/bench/chain_file_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "blockchain/chain.h"
#include "blockchain/verify_memo.h"
#include "common/files.h"
#include "common/json.h"

namespace brv {
namespace {

std::string hex64(int64_t i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(i * 2654435761u));
  return buf;
}

// A chain like one mined by users: a reward-only block every other time, else a few transfers.
Blockchain makeChain(int64_t n) {
  Blockchain bc = NewBlockchain();
  for (int64_t i = 1; i < n; ++i) {
    auto b = std::make_shared<Block>();
    b->Index = i;
    b->Timestamp = 1742000000 + i * 180;
    if (i % 2 == 0) {
      for (int t = 0; t < 3; ++t) {
        b->Transactions.push_back("BRV" + hex64(i + t).substr(0, 32) + "->BRV" +
                                  hex64(i * 7 + t).substr(0, 32) + ":" + std::to_string(i % 97) +
                                  "BRV:fee1:treasury0");
      }
    } else {
      b->Transactions = {"wasm-browser-mine"};
    }
    b->PreviousHash = bc.Blocks.back()->Hash;
    b->Hash = hex64(i);
    b->Nonce = i * 13;
    b->Difficulty = 3;
    b->Reward = CalculateReward(i);
    b->MinerAddress = "BRV" + hex64(i % 50).substr(0, 32);
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(b);
    bc.memo->Remember(*b);
  }
  return bc;
}

// One scratch directory as working directory for the whole run, and one chain per length.
struct World {
  World() {
    char tmpl[] = "/tmp/brv-chainfile-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~World() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  const Blockchain& chain(int64_t n) {
    auto it = chains.find(n);
    if (it == chains.end()) it = chains.emplace(n, makeChain(n)).first;
    return it->second;
  }
  std::string dir;
  std::filesystem::path old;
  std::map<int64_t, Blockchain> chains;
};

World& world() {
  static World w;
  return w;
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void Encode(benchmark::State& state) {
  const Blockchain& bc = world().chain(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ChainFileText(bc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  setBytes(state, bytes);
}

// The same text through the JSON tree, block by block (the form the hand-written one must give).
void EncodeTree(benchmark::State& state) {
  const Blockchain& bc = world().chain(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    for (const auto& b : bc.Blocks) text += DumpIndented(BlockToJson(*b));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  setBytes(state, bytes);
}

// The general reader alone (JSON tree, then fields), which the direct one falls back on.
void DecodeTree(benchmark::State& state) {
  const std::string text = ChainFileText(world().chain(state.range(0)));
  for (auto _ : state) {
    auto bc = ParseChainFileGeneral(text);
    if (!bc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(bc);
  }
  setBytes(state, text.size());
}

void Decode(benchmark::State& state) {
  const std::string text = ChainFileText(world().chain(state.range(0)));
  for (auto _ : state) {
    auto bc = ParseChainFile(text);
    if (!bc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(bc);
  }
  setBytes(state, text.size());
}

// The atomic replace of the file's text alone: write, fsync, rename, fsync of the directory.
void WriteFsync(benchmark::State& state) {
  const std::string text = ChainFileText(world().chain(state.range(0)));
  for (auto _ : state) {
    if (!WriteFileAtomic(ChainFile, text, 0644).ok()) state.SkipWithError("write failed");
  }
  setBytes(state, text.size());
}

void MemoSave(benchmark::State& state) {
  const Blockchain& bc = world().chain(state.range(0));
  for (auto _ : state) {
    if (!SaveVerifyMemo(*bc.memo).ok()) state.SkipWithError("memo failed");
  }
}

// What a new block costs on disk: the chain file and the memo, each replaced atomically.
void Save(benchmark::State& state) {
  const Blockchain& bc = world().chain(state.range(0));
  for (auto _ : state) {
    if (!bc.Save().ok()) state.SkipWithError("save failed");
  }
}

// A start on a chain whose every block the memo vouches for: read, decode, links, memo.
void LoadWarm(benchmark::State& state) {
  const Blockchain& bc = world().chain(state.range(0));
  if (!bc.Save().ok()) return state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = Load();
    if (!loaded.ok() || loaded->Blocks.size() != bc.Blocks.size()) {
      return state.SkipWithError("load failed");
    }
  }
}

#define CHAIN_SIZES Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(Encode)->CHAIN_SIZES;
BENCHMARK(EncodeTree)->CHAIN_SIZES;
BENCHMARK(Decode)->CHAIN_SIZES;
BENCHMARK(DecodeTree)->CHAIN_SIZES;
BENCHMARK(WriteFsync)->CHAIN_SIZES;
BENCHMARK(MemoSave)->CHAIN_SIZES;
BENCHMARK(Save)->CHAIN_SIZES;
BENCHMARK(LoadWarm)->CHAIN_SIZES;

}  // namespace
}  // namespace brv

// Save and Load print their console line at every call: those go to /dev/null, the report to
// the original standard output.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int report_fd = ::dup(1);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&report);
  console.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
