// The web wallet's send and dashboard through the explorer's whole handler (guards, router,
// session, store, chain walk, page or pool file), without the network, on chains of 20 and 5,000
// blocks. The blocks are built in memory: nothing here checks their hashes.
//
//   build/bench/wallet_bench --benchmark_filter=Wallet
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "blockchain/chain.h"
#include "db/store.h"
#include "explorer/explorer.h"
#include "mempool/mempool.h"

namespace brv {
namespace {

std::string minerAddress(int64_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "BRV%032llx", static_cast<long long>(i % 7));
  return buf;
}

// A scratch working directory (the pool file lands there) with an embedded store holding one
// account that mined every seventh block, and its session cookie.
struct WalletWorld {
  explicit WalletWorld(int64_t blocks) : bc(NewBlockchain()) {
    char tmpl[] = "/tmp/brv-wallet-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto store = OpenSqliteStore(dir + "/brimvale.db");
    if (!store.ok()) std::abort();
    SetStore(*store);
    User u;
    u.Email = "bench@wallet.test";
    u.Pseudo = "bench";
    u.Address = minerAddress(3);
    u.Verified = true;
    if (!GetStore()->CreateUser(u).ok()) std::abort();
    cookie = "brv_session=" + CreateSession(u.ID).Token;
    for (int64_t i = 1; i < blocks; ++i) {
      auto b = std::make_shared<Block>();
      b->Index = i;
      b->Timestamp = 1742000000 + i * 60;
      b->PreviousHash = bc.Blocks.back()->Hash;
      b->Hash = std::string(63, '0') + std::to_string(i % 10);
      b->Reward = 11;
      b->MinerAddress = minerAddress(i);
      bc.Blocks.push_back(b);
      bc.TotalSupply += 11;
    }
    explorer = std::make_unique<Explorer>(bc, mp, "0");
    handler = explorer->buildHandler();
  }
  ~WalletWorld() {
    SetStore(nullptr);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }

  Request request(const std::string& method, const std::string& path) const {
    Request r;
    r.method = method;
    r.path = r.rawPath = r.target = path;
    r.remoteIP = "10.0.0.1";
    r.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
    return r;
  }

  std::string dir;
  std::filesystem::path old;
  Blockchain bc;
  Mempool mp;
  std::unique_ptr<Explorer> explorer;
  Handler handler;
  std::string cookie;
};

void BM_WalletDashboard(benchmark::State& state) {
  WalletWorld world(state.range(0));
  const Request r = world.request("GET", "/wallet/dashboard");
  for (auto _ : state) {
    Response w;
    world.handler(w, r);
    if (w.status != 200) state.SkipWithError("dashboard did not answer 200");
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_WalletDashboard)->Arg(20)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Sends go to the address exempt from the one-pending rule, each from a new client address so
// the limiter stays out: every one is accepted and rewrites the pool file, which grows by one.
void BM_WalletSend(benchmark::State& state) {
  WalletWorld world(state.range(0));
  Request r = world.request("POST", "/api/wallet/send");
  r.body = std::string("{\"to\":\"") + ExemptRecipient + "\",\"amount\":1}";
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    r.remoteIP = "10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    Response w;
    world.handler(w, r);
    if (w.status != 200) state.SkipWithError(("send answered " + w.body).c_str());
  }
  state.counters["pool"] = static_cast<double>(world.mp.Size());
}
BENCHMARK(BM_WalletSend)->Arg(20)->Arg(5000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brv

BENCHMARK_MAIN();
