// The home page's HTML built from ten blocks, without the store or the network.
#include <benchmark/benchmark.h>

#include <memory>

#include "explorer/chain/chain_pages.h"
#include "explorer/site/layout.h"

namespace brv {
namespace {

// Times the full page, layout included, over rows built once before the loop. They run from index
// 10 down to 1, so the front row is the highest block.
void BM_HomePage(benchmark::State& state) {
  std::vector<HomeRow> rows;
  for (int i = 10; i > 0; --i) {
    auto b = std::make_shared<Block>();
    b->Index = i;
    b->Timestamp = 1772719629 + i * 60;
    b->Hash = std::string(64, 'a');
    // The digit is i % 10: block 10 gets 32 zeros, block 7 gets 32 sevens.
    b->MinerAddress = "BRV" + std::string(32, '0' + static_cast<char>(i % 10));
    b->Reward = 11;
    rows.push_back({b, "mineur" + std::to_string(i)});
  }
  User user;
  user.Pseudo = "visiteur";
  for (auto _ : state) {
    std::string html = page("Explorer", homeContent(*rows.front().block, 11, 121, rows), "explorer",
                            state.range(0) ? &user : nullptr);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_HomePage)->Arg(0)->Arg(1);

}  // namespace
}  // namespace brv

BENCHMARK_MAIN();
