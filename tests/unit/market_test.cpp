/*
 * Checks how prices from Binance and CoinGecko end up in euros in a shared cache, and how the
 * chart and news services answer from stored copies when their source fails. The price tests feed
 * raw JSON to the parsing functions and read the cache back; dollar prices are divided by a euro
 * rate, while CoinGecko figures are taken as they are. The service tests replace sources and clock
 * with lambdas, so lifetimes are crossed by moving a variable and no network or waiting is
 * involved. Scripted answers are used up in order, which makes the order of calls inside those
 * tests significant.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "market/market.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using std::chrono::seconds;

// Builds one stream ticker, with numbers written as strings: `s` is the pair, `c` the price, `h`
// the high. The arguments go in unescaped, and `extra` follows the last field directly, so it has
// to begin with a comma.
std::string item(const std::string& s, const std::string& c, const std::string& h = "1",
                 const std::string& extra = "") {
  return R"({"s":")" + s + R"(","c":")" + c + R"(","P":"2.5","h":")" + h +
         R"(","l":"1","q":"1000")" + extra + "}";
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty cache. The
// settings are not part of the fixture and are set again each time; the logo addresses are built
// from them.
class PriceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarketSettings s;
    s.iconBase = "https://icons.example";
    SetMarketSettings(s);
  }
  // Returns a copy made under the shared lock, so the result does not follow later updates. A
  // missing symbol makes `at` throw, which fails the test.
  TickerData get(const std::string& sym) {
    std::shared_lock lock(cache.mu);
    return cache.data.at(sym);
  }
  PriceCache cache;
};

TEST_F(PriceCacheTest, EuroRateIsTakenFromTheBatchThenRemembered) {
  // No rate ever seen: 1.08, and nothing stored.
  processBinanceWSMsg("[" + item("ETHUSDT", "108") + "]", cache);
  // 108 dollars at the fallback rate of 1.08 make 100 euros. The stored rate stays 0, which stands
  // for "none seen yet", so the fallback is never mistaken for a real rate.
  EXPECT_DOUBLE_EQ(get("ETH").Price, 100);
  EXPECT_EQ(cache.eurRate, 0);
  // A batch carrying EURUSDT converts with it and stores it.
  processBinanceWSMsg("[" + item("ETHUSDT", "3000") + "," + item("EURUSDT", "1.2") + "]", cache);
  // 3000 / 1.2 = 2500, although EURUSDT comes after ETHUSDT in the array: the rate has to be found
  // before any price of the batch is converted.
  EXPECT_DOUBLE_EQ(get("ETH").Price, 2500);
  EXPECT_DOUBLE_EQ(cache.eurRate, 1.2);
  // Later batches without it use the stored rate; an unusable rate changes nothing.
  processBinanceWSMsg("[" + item("ETHUSDT", "600") + "," + item("EURUSDT", "NaN") + "]", cache);
  // 600 / 1.2 = 500: the NaN in this batch neither replaces the stored rate nor brings back the
  // fallback.
  EXPECT_DOUBLE_EQ(get("ETH").Price, 500);
  EXPECT_DOUBLE_EQ(get("ETH").Change24h, 2.5);
  EXPECT_DOUBLE_EQ(get("ETH").Volume24h, 1000);
  // The euro pair serves as a rate only and never appears as a coin.
  EXPECT_FALSE(cache.data.count("EUR"));
}

TEST_F(PriceCacheTest, OnlyTrackedUsdtPairsWithAPositivePriceAreStored) {
  // Each entry but the last fails for one reason: another quote currency (BTCBUSD, BTCEUR), no
  // coin before USDT, an untracked coin, then prices that are zero, not a number, negative or
  // infinite. The last has a good price and a broken high, which costs it that field only.
  processBinanceWSMsg("[" + item("BTCBUSD", "5") + "," + item("BTCEUR", "5") + "," +
                          item("USDT", "5") + "," + item("PEPEUSDT", "5") + "," +
                          item("SOLUSDT", "0") + "," + item("XRPUSDT", "abc") + "," +
                          item("ADAUSDT", "-3") + "," + item("DOTUSDT", "inf") + "," +
                          item("BTCUSDT", "108", "oops") + "]",
                      cache);
  ASSERT_EQ(cache.data.size(), 1u);
  TickerData btc = get("BTC");
  EXPECT_DOUBLE_EQ(btc.Price, 100);
  EXPECT_EQ(btc.High24h, 0);  // unparseable high
  EXPECT_EQ(btc.Name, "Bitcoin");
  EXPECT_EQ(btc.CgID, "bitcoin");
  EXPECT_EQ(btc.Logo, "https://icons.example/gh/spothq/cryptocurrency-icons@master/32/color/btc.png");

  // A zero or broken price later leaves the last good value.
  processBinanceWSMsg("[" + item("BTCUSDT", "0") + "," + item("BTCUSDT", "x") + "]", cache);
  EXPECT_DOUBLE_EQ(get("BTC").Price, 100);
}

TEST_F(PriceCacheTest, MessagesThatAreNotTickerArraysAreIgnored) {
  processBinanceWSMsg("[" + item("BTCUSDT", "108") + "]", cache);
  // The truncated array holds a valid-looking price of 216, which would show as 200 if entries
  // were applied before the whole text had parsed. The last string is given its length because it
  // starts with a zero byte, which would otherwise end it at once.
  for (const std::string& bad : std::vector<std::string>{"", "{}", "null", "[1,2]", R"([{"s":"BTCUSDT","c":5}])", "[" + item("BTCUSDT", "216"),
        std::string("\x00\xff\x81", 3)}) {
    processBinanceWSMsg(bad, cache);
  }
  EXPECT_DOUBLE_EQ(get("BTC").Price, 100);
}

TEST_F(PriceCacheTest, StreamKeepsEnrichmentWhileFirstFillReplaces) {
  processBinanceWSMsg("[" + item("BTCUSDT", "108") + "]", cache);
  // Entries are applied in order, so the second btc entry raises the market cap to 3e12, while its
  // empty name and image leave those of the first in place.
  ASSERT_TRUE(applyCoinGeckoEnrichment(cache, R"([
    {"symbol":"btc","name":"Bitcoin CG","image":"https://cg/btc.png","market_cap":2e12,
     "market_cap_rank":1},
    {"symbol":"eth","name":"Ether","image":"x","market_cap":1,"market_cap_rank":2},
    {"symbol":"btc","name":"","image":"","market_cap":3e12,"market_cap_rank":1}])")
                  .ok());
  EXPECT_FALSE(cache.data.count("ETH"));  // enrichment adds no coin
  // 216 / 1.08 = 200. The stream updates the trading figures and must leave rank, market cap, name
  // and logo from the enrichment alone.
  processBinanceWSMsg("[" + item("BTCUSDT", "216") + "]", cache);
  TickerData btc = get("BTC");
  EXPECT_DOUBLE_EQ(btc.Price, 200);
  EXPECT_DOUBLE_EQ(btc.MarketCap, 3e12);
  EXPECT_EQ(btc.Rank, 1);
  EXPECT_EQ(btc.Name, "Bitcoin CG");  // an empty name or image does not overwrite
  EXPECT_EQ(btc.Logo, "https://cg/btc.png");

  auto rest = decodeBinanceREST(
      R"([{"symbol":"BTCUSDT","lastPrice":"324","priceChangePercent":"1","highPrice":"1",
           "lowPrice":"1","quoteVolume":"1"}])");
  ASSERT_TRUE(rest.ok());
  // With true as last argument the batch replaces the entry instead of updating it: 324 / 1.08 =
  // 300, rank and market cap fall back to 0, and the name returns to the built-in one. The result
  // counts the coins applied.
  EXPECT_EQ(applyBinanceBatch(cache, *rest, true), 1);
  btc = get("BTC");
  EXPECT_DOUBLE_EQ(btc.Price, 300);
  EXPECT_EQ(btc.Rank, 0);
  EXPECT_EQ(btc.MarketCap, 0);
  EXPECT_EQ(btc.Name, "Bitcoin");
}

TEST_F(PriceCacheTest, CoinGeckoFillTakesEurFiguresAndRejectsWrongTypes) {
  // The result counts entries applied, not distinct coins: eth appears twice and pepe is not
  // tracked, hence 2. The later eth entry wins, and a null high is accepted.
  auto n = applyCoinGeckoFill(cache, R"([
    {"symbol":"eth","name":"Ethereum","image":"i1","current_price":2500,"high_24h":null,
     "market_cap":3e11,"market_cap_rank":2,"total_volume":7},
    {"symbol":"eth","name":"Ether later","image":"i2","current_price":2600,"market_cap_rank":2},
    {"symbol":"pepe","name":"Pepe","current_price":1}])");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  TickerData eth = get("ETH");
  EXPECT_EQ(eth.Name, "Ether later");
  // The price is stored undivided, since this source already quotes euros.
  EXPECT_DOUBLE_EQ(eth.Price, 2600);
  // The answer holds no id, so this one comes from the table of tracked coins.
  EXPECT_EQ(eth.CgID, "ethereum");
  EXPECT_FALSE(cache.data.count("PEPE"));
  // A price given as a string fails the whole call, as does an object in place of the array.
  EXPECT_FALSE(applyCoinGeckoFill(cache, R"([{"symbol":"btc","current_price":"1"}])").ok());
  EXPECT_FALSE(applyCoinGeckoFill(cache, R"({"error":"x"})").ok());
}

TEST_F(PriceCacheTest, TickersSortRankedFirstThenByVolume) {
  struct Row {
    const char* sym;
    int64_t rank;
    double volume;
  };
  // Rank 0 means unranked and must not sort ahead of rank 1. SOL (1) and BTC (3) come first by
  // rank, then XRP (50) and ETH (10) by falling volume.
  for (Row r : {Row{"BTC", 3, 1}, Row{"ETH", 0, 10}, Row{"SOL", 1, 1}, Row{"XRP", 0, 50}}) {
    TickerData t;
    t.Symbol = r.sym;
    t.Rank = r.rank;
    t.Volume24h = r.volume;
    cache.data[r.sym] = t;
  }
  std::vector<std::string> order;
  for (const auto& t : sortedTickers(cache)) order.push_back(t.Symbol);
  EXPECT_EQ(order, (std::vector<std::string>{"SOL", "BTC", "XRP", "ETH"}));
}

TEST(MarketStream, ReconnectionDelaysGrowToThirtySecondsAndNeverReset) {
  test::CaptureStdout out;
  std::vector<seconds> slept;
  int connects = 0;
  // The condition is checked between a failed attempt and the wait, so five connections give four
  // waits: after the fifth it is false and the loop ends without sleeping. The sleep is injected,
  // so no time really passes.
  runReconnectLoop([&]() -> Status { ++connects; return Error("refusé"); },
                   [&](seconds d) { slept.push_back(d); }, [&] { return connects < 5; });
  EXPECT_EQ(slept, (std::vector<seconds>{seconds(5), seconds(10), seconds(30), seconds(30)}));
  EXPECT_EQ(out.Take(),
            "[Binance] Reconnexion dans 5s (tentative 1)...\n"
            "[Binance] Reconnexion dans 10s (tentative 2)...\n"
            "[Binance] Reconnexion dans 30s (tentative 3)...\n"
            "[Binance] Reconnexion dans 30s (tentative 4)...\n");
}

TEST(MarketCharts, PeriodTable) {
  struct Case {
    const char* interval;
    bool binance;
    const char* kline;
    int limit, days;
    int64_t lifetime;
  };
  // For the Binance rows the limit times the candle length covers the period: 60 x 1m is 1h, 48 x
  // 5m is 4h, 96 x 15m is 1d and 168 x 1h is 7d. The other rows ask for a number of days. Names
  // are case-sensitive, and an unknown or empty one is treated as 30 days. Lifetimes are in
  // seconds.
  for (const Case& c : {Case{"1h", true, "1m", 60, 0, 120}, Case{"4h", true, "5m", 48, 0, 120},
                        Case{"1d", true, "15m", 96, 0, 900}, Case{"7d", true, "1h", 168, 0, 900},
                        Case{"30d", false, "", 0, 30, 3600}, Case{"90d", false, "", 0, 90, 3600},
                        Case{"1y", false, "", 0, 365, 21600}, Case{"1H", false, "", 0, 30, 3600},
                        Case{"", false, "", 0, 30, 3600}}) {
    ChartPeriod p = chartPeriod(c.interval);
    EXPECT_EQ(p.binance, c.binance) << c.interval;
    EXPECT_EQ(p.klineInterval, c.kline) << c.interval;
    EXPECT_EQ(p.limit, c.limit) << c.interval;
    EXPECT_EQ(p.days, c.days) << c.interval;
    EXPECT_EQ(p.lifetime.count(), c.lifetime) << c.interval;
  }
}

TEST(MarketCharts, KlinesBecomeEuroPoints) {
  // Each point takes the time from element 0 and the closing price from element 4. A rate of 0
  // selects the fallback 1.08, so 108 becomes 100. The second row is too short and is skipped, the
  // third has a number where a string is expected and gives 0, and the fourth has an unreadable
  // time, which becomes 0, with 54 / 1.08 = 50.
  auto out = klinesToPrices(
      R"([[1700000000000,"1","2","0.5","108","9"],[1,"1","2","3"],[5,"1","2","3",108],["t","1","2","3","54"]])",
      0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"prices":[[1700000000000,100.0],[5,0.0],[0,50.0]]})");
  EXPECT_FALSE(klinesToPrices(R"({"code":-1121,"msg":"Invalid symbol."})", 1).ok());
  // An object without prices is not a failure here: it gives a null list. A price list with a
  // badly typed point is one.
  EXPECT_EQ(*coinGeckoChartToPrices(R"({"error":"coin not found"})"), R"({"prices":null})");
  EXPECT_EQ(*coinGeckoChartToPrices(R"({"prices":[[1,2.5]],"total_volumes":[]})"),
            R"({"prices":[[1,2.5]]})");
  EXPECT_FALSE(coinGeckoChartToPrices(R"({"prices":[["a",1]]})").ok());
}

// A chart service over scripted sources and a hand-moved clock.
struct ChartRig {
  ChartCache::Clock::time_point now{};
  std::vector<std::string> calls;
  std::vector<Result<std::string>> script;  // answers in order; empty: "ok"
  // Records the call, then uses up one scripted answer. Once the script is empty every call
  // succeeds with an empty price list, so a test scripts only the answers it cares about.
  Result<std::string> next(const std::string& who, const std::string& id) {
    calls.push_back(who + ":" + id);
    if (script.empty()) return std::string(R"({"prices":[]})");
    auto r = script.front();
    script.erase(script.begin());
    return r;
  }
  // The lambdas hold the address of this rig, so it must not be copied or moved after
  // construction. The last two arguments bound the cache to 3 entries and 1 MiB.
  ChartService service{[this](const std::string& id, const ChartPeriod&) { return next("bn", id); },
                       [this](const std::string& id, const ChartPeriod&) { return next("cg", id); },
                       [this] { return now; }, 3, 1 << 20};
};

TEST(MarketCharts, CacheLifetimesAndStaleEntries) {
  ChartRig rig;
  EXPECT_EQ(rig.service.apiChart("bitcoin", "1h").status, 200);
  // The lifetime of a 1h chart is 120 seconds: at 119 the entry is still served, and at exactly
  // 120 it counts as expired.
  rig.now += seconds(119);
  rig.service.apiChart("bitcoin", "1h");
  EXPECT_EQ(rig.calls.size(), 1u);  // fresh: no outside request
  rig.now += seconds(1);
  rig.script = {Error("connexion refusée")};
  MarketAnswer stale = rig.service.apiChart("bitcoin", "1h");
  EXPECT_EQ(stale.status, 200);  // expired entry stands in for the failure
  EXPECT_EQ(stale.body, R"({"prices":[]})");
  EXPECT_EQ(rig.calls.size(), 2u);

  // CoinGecko's 429: an entry seven hours old answers; with nothing stored, the exact body.
  rig.script = {std::string(R"({"prices":[[1,2]]})")};
  rig.service.apiChart("bitcoin", "1y");
  // A 1y chart lives 21600 seconds, which is six hours, so after seven the source is asked again.
  // The expired entry is kept all the same, and that is what makes the fallback possible.
  rig.now += std::chrono::hours(7);
  rig.script = {*errRateLimit};
  EXPECT_EQ(rig.service.apiChart("bitcoin", "1y").body, R"({"prices":[[1,2]]})");
  rig.script = {*errRateLimit};
  MarketAnswer limited = rig.service.apiChart("ethereum", "1y");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"rate_limit","retry_after":60})");
  rig.script = {Error("délai dépassé")};
  MarketAnswer failed = rig.service.apiChart("solana", "7d");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error, "Erreur API");
  EXPECT_EQ(rig.service.apiChart("", "1h").error, "id manquant");
}

TEST(MarketCharts, CacheDropsTheLeastRecentlyUsedBeyondItsBounds) {
  ChartCache cache(3, 1000);
  auto t = ChartCache::Clock::time_point{};
  cache.Put("a|1h", "1", t);
  cache.Put("b|1h", "2", t);
  cache.Put("c|1h", "3", t);
  // A lookup counts as a use. Without it a would be the oldest entry, and d would push out a
  // instead of b.
  ASSERT_TRUE(cache.Get("a|1h"));  // a is now the most recent
  cache.Put("d|1h", "4", t);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Get("b|1h"));
  EXPECT_TRUE(cache.Get("a|1h"));
  // The byte bound holds as well, keys included.
  cache.Put("big", std::string(996, 'x'), t);
  // Each small entry weighs 5 bytes, a 4-byte key and a 1-byte value, and the new one 3 + 996 =
  // 999. Keeping even one small entry would make 1004, over the bound of 1000, so all three have
  // to go.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 999u);
}

TEST(MarketNews, CachedFifteenMinutesThenStaleOnFailure) {
  ChartCache::Clock::time_point now{};
  // The counter indexes this list, so the test may cause at most four fetches; a fifth would read
  // past its end.
  std::vector<Result<std::string>> script = {Error("hors ligne"), std::string("{\"Data\":1}"),
                                             std::string("{\"Data\":2}"), Error("hors ligne")};
  int calls = 0;
  NewsService news(
      [&]() -> Result<std::string> { return script[static_cast<size_t>(calls++)]; },
      [&] { return now; });
  MarketAnswer down = news.apiNews();
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.error, "Erreur API news");
  // The failure before was not stored, so this call asks the source again straight away, which
  // makes two fetches so far.
  EXPECT_EQ(news.apiNews().body, "{\"Data\":1}");
  now += std::chrono::minutes(14);
  EXPECT_EQ(news.apiNews().body, "{\"Data\":1}");
  EXPECT_EQ(calls, 2);
  // 14 + 2 = 16 minutes since the first body was stored, past the lifetime of 15, so the source is
  // asked a third time.
  now += std::chrono::minutes(2);
  EXPECT_EQ(news.apiNews().body, "{\"Data\":2}");
  now += std::chrono::minutes(16);
  EXPECT_EQ(news.apiNews().body, "{\"Data\":2}");  // failure: the old body
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace brv
