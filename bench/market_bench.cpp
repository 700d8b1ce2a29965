// Market data costs: applying a full exchange stream message (2,000 tickers, 30 tracked), the
// part of it done under the cache's write lock, the sorted copy /api/tickers serves, and the
// memory the chart cache holds when full.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "market/market.h"

namespace brv {
namespace {

std::string streamMessage(int items) {
  std::string msg = "[";
  msg += R"({"e":"24hrTicker","s":"EURUSDT","c":"1.0850","P":"0.1","h":"1.09","l":"1.08","q":"1e7"})";
  const auto& symbols = cryptoSymbols();
  for (int i = 0; i < items - 1; ++i) {
    // Realistic keys: the stream carries ~20 fields per ticker, of which six are read.
    std::string sym = i < static_cast<int>(symbols.size())
                          ? symbols[static_cast<size_t>(i)] + "USDT"
                          : "X" + std::to_string(i) + (i % 3 ? "BTC" : "USDT");
    msg += R"(,{"e":"24hrTicker","E":1700000000000,"s":")" + sym +
           R"(","p":"12.5","P":"1.25","w":"1001.1","x":"999.0","c":"1012.34","Q":"0.5","b":"1012.3","B":"1.2","a":"1012.4","A":"3.1","o":"1000.0","h":"1020.0","l":"990.0","v":"12345.6","q":"12500000.0","O":1699913600000,"C":1700000000000,"F":1,"L":99999,"n":99999})";
  }
  return msg + "]";
}

void BM_StreamMessage2000(benchmark::State& state) {
  PriceCache cache;
  const std::string msg = streamMessage(2000);
  for (auto _ : state) processBinanceWSMsg(msg, cache);
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK(BM_StreamMessage2000)->Unit(benchmark::kMillisecond);

// The write-locked part: settling the rate and updating the tracked records.
void BM_StreamApplyUnderLock(benchmark::State& state) {
  PriceCache cache;
  auto batch = decodeBinanceStream(streamMessage(2000));
  for (auto _ : state) benchmark::DoNotOptimize(applyBinanceBatch(cache, *batch, false));
}
BENCHMARK(BM_StreamApplyUnderLock)->Unit(benchmark::kMicrosecond);

void BM_SortedTickers(benchmark::State& state) {
  PriceCache cache;
  processBinanceWSMsg(streamMessage(2000), cache);
  for (auto _ : state) benchmark::DoNotOptimize(sortedTickers(cache));
}
BENCHMARK(BM_SortedTickers)->Unit(benchmark::kMicrosecond);

long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 1,000 one-year charts (365 daily points, as CoinGecko answers) under distinct ids.
void BM_ChartCacheFull(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  std::string body = R"({"prices":[)";
  for (int i = 0; i < points; ++i) {
    if (i) body += ",";
    body += "[" + std::to_string(1700000000000 + i * 86400000LL) + "," + std::to_string(60000.123 + i) + "]";
  }
  body += "]}";
  for (auto _ : state) {
    const long before = rssKiB();
    {
      ChartService service([&](const std::string&, const ChartPeriod&) -> Result<std::string> { return body; },
                           [&](const std::string&, const ChartPeriod&) -> Result<std::string> { return body; },
                           [] { return ChartCache::Clock::now(); });
      for (int i = 0; i < 1500; ++i) service.apiChart("coin-" + std::to_string(i), "1y");
      state.counters["entries"] = static_cast<double>(service.cache().size());
      state.counters["cached_MiB"] = static_cast<double>(service.cache().bytes()) / (1 << 20);
      state.counters["rss_growth_MiB"] = static_cast<double>(rssKiB() - before) / 1024;
    }
  }
  state.counters["body_KiB"] = static_cast<double>(body.size()) / 1024;
}
BENCHMARK(BM_ChartCacheFull)->Arg(365)->Arg(2200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brv

BENCHMARK_MAIN();
