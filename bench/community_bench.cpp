// Latency of /api/leaderboard and /api/profile/<pseudo> through the handlers, on a short and a
// long chain, with 100 registered miners in the embedded store. The long chain's blocks carry
// made-up hashes: the handlers never look at them. The answers should cost the same on both.
//
// Environment: BRV_BENCH_LONG (default 20000 blocks).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/store.h"
#include "explorer/explorer.h"

namespace brv {
namespace {

constexpr int Miners = 100;

std::string MinerAddress(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "BRV%032x", 0xbe000000u + static_cast<unsigned>(i));
  return buf;
}

std::shared_ptr<Store> Accounts() {
  static std::shared_ptr<Store> store = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("brv_community_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = OpenSqliteStore((dir / "bench.db").string());
    if (!opened.ok()) std::abort();
    for (int i = 0; i < Miners; ++i) {
      User u;
      u.Email = "m" + std::to_string(i) + "@bench.test";
      u.Pseudo = "m" + std::to_string(i);
      u.Address = MinerAddress(i);
      u.Verified = true;
      if (!opened.value()->CreateUser(u).ok()) std::abort();
    }
    return opened.value();
  }();
  return store;
}

struct Site {
  Blockchain bc;
  Mempool mp;
  std::unique_ptr<Explorer> ex;

  explicit Site(size_t blocks) {
    bc.Blocks.push_back(std::make_shared<Block>(GenesisBlock()));
    for (size_t i = 1; i < blocks; ++i) {
      auto b = std::make_shared<Block>();
      b->Index = static_cast<int64_t>(i);
      b->Timestamp = 1742000000 + static_cast<int64_t>(i) * 180;
      b->Hash = std::to_string(i);
      b->Reward = 11;
      // Every other block goes to an unregistered address, the rest round the miners.
      b->MinerAddress = i % 2 ? MinerAddress(static_cast<int>(i / 2 % Miners))
                              : "BRVnobody" + std::to_string(i % 300);
      bc.Blocks.push_back(std::move(b));
    }
    ex = NewExplorer(bc, mp, "0");
    SetStore(Accounts());
  }
};

size_t LongChain() {
  const char* v = std::getenv("BRV_BENCH_LONG");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : 20000;
}

Site& SiteOf(size_t blocks) {
  static Site shortSite(20);
  static Site longSite(LongChain());
  return blocks == 20 ? shortSite : longSite;
}

void BM_Leaderboard(benchmark::State& state) {
  Site& site = SiteOf(static_cast<size_t>(state.range(0)));
  Request r;
  r.method = "GET";
  r.path = "/api/leaderboard";
  for (auto _ : state) {
    Response w;
    site.ex->leaderboard.apiLeaderboard(w, r);
    if (w.status != 200) state.SkipWithError("leaderboard failed");
    benchmark::DoNotOptimize(w.body);
  }
}

void BM_Profile(benchmark::State& state) {
  Site& site = SiteOf(static_cast<size_t>(state.range(0)));
  Request r;
  r.method = "GET";
  r.path = r.rawPath = "/api/profile/m7";
  for (auto _ : state) {
    Response w;
    site.ex->leaderboard.apiProfile(w, r);
    if (w.status != 200) state.SkipWithError("profile failed");
    benchmark::DoNotOptimize(w.body);
  }
}

BENCHMARK(BM_Leaderboard)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Profile)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brv

BENCHMARK_MAIN();
