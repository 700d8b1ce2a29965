// Market data: live prices of the thirty tracked coins (REST first fill, exchange stream,
// periodic enrichment), price charts and the news relay, each with its in-memory cache.
// Nothing here knows HTTP servers: the explorer's handlers turn the answers into responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace brv {

// ---- Settings --------------------------------------------------------------------------------

// Base URLs (scheme, host, optional port; the paths are appended) and switches, from the
// environment. http:// and ws:// are accepted beside https:// and wss://.
struct MarketSettings {
  std::string binanceAPI;    // BINANCE_API_URL
  std::string binanceWS;     // BINANCE_WS_URL
  std::string coinGeckoAPI;  // COINGECKO_API_URL
  std::string newsAPI;       // NEWS_API_URL
  std::string iconBase;      // ICON_BASE_URL (default: the explorer's own copy of the icons)
  std::string caFile;        // MARKET_CA_FILE: certificates trusted instead of the system's
  bool feeds = true;         // MARKET_FEEDS=off: no outside service is ever contacted

  static MarketSettings FromEnv();
};

// The settings in force: read from the environment on first use.
const MarketSettings& marketSettings();
// Replaces the settings (tests).
void SetMarketSettings(MarketSettings s);

// ---- Tracked coins ---------------------------------------------------------------------------

struct cryptoMeta {
  std::string name;
  std::string cgID;
};

// The thirty tracked coins by upper-case symbol; read-only.
const std::unordered_map<std::string, cryptoMeta>& cryptoList();
// Symbols in the table's order.
const std::vector<std::string>& cryptoSymbols();
// The symbol whose CoinGecko id is `cgID` exactly, or "".
std::string cgIDToSymbol(std::string_view cgID);

// ---- Price cache -----------------------------------------------------------------------------

struct TickerData {
  std::string Symbol;
  std::string Name;
  double Price = 0;      // EUR
  double Change24h = 0;  // percent
  double High24h = 0;    // EUR
  double Low24h = 0;     // EUR
  double Volume24h = 0;  // quote currency of the source
  double MarketCap = 0;  // EUR
  int64_t Rank = 0;      // 0 = unknown
  std::string Logo;
  std::string CgID;
};

// JSON form with the field names as keys, in field order.
ordered_json TickerJSON(const TickerData& t);

// USDT per euro used when no rate was ever seen.
inline constexpr double DefaultEurRate = 1.08;

struct PriceCache {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, TickerData> data;
  double eurRate = 0;  // last positive USDT-per-EUR rate seen, 0 until known
};

// The process's cache (never destroyed, so background tasks may outlive main's locals).
PriceCache& globalPriceCache();

// One item of an exchange batch, already selected and parsed (numbers in USDT).
struct BinanceItem {
  std::string symbol;  // tracked symbol, "USDT" removed
  double last = 0, change = 0, high = 0, low = 0, volume = 0;
};
struct BinanceBatch {
  double rate = 0;  // EURUSDT of the batch, 0 when absent or unusable
  std::vector<BinanceItem> items;
};

// Decodes an exchange REST answer (keys "symbol", "lastPrice"...) or stream message ("s", "c"...)
// into the selected items; the error says why the text is not an array of tickers.
Result<BinanceBatch> decodeBinanceREST(std::string_view body);
Result<BinanceBatch> decodeBinanceStream(std::string_view body);

// Applies a decoded batch under one write lock. `replace`: new records (first fill), else the
// stream's update that keeps the enrichment's fields. Returns the number of records stored.
int applyBinanceBatch(PriceCache& cache, const BinanceBatch& batch, bool replace);

// Applies one raw stream message; a message that does not decode is ignored.
void processBinanceWSMsg(std::string_view msg, PriceCache& cache = globalPriceCache());

// First fill from the exchange's REST answer, CoinGecko's market list when it fails.
void fetchBinanceHTTP(PriceCache& cache = globalPriceCache());
void fetchCoinGeckoFallback(PriceCache& cache = globalPriceCache());
// Applies a CoinGecko market list as the first fill; returns the count, or the decode error.
Result<int> applyCoinGeckoFill(PriceCache& cache, std::string_view body);

// One enrichment pass (market cap, rank, logo, name of the cached coins).
void enrichWithCoinGecko(PriceCache& cache = globalPriceCache());
Status applyCoinGeckoEnrichment(PriceCache& cache, std::string_view body);

// The cache's records sorted for display: ranked first by rank, then unranked by volume.
std::vector<TickerData> sortedTickers(const PriceCache& cache = globalPriceCache());

// ---- Stream ----------------------------------------------------------------------------------

// One stream connection: returns only when it fails, with that failure.
Status runBinanceWS();

// The reconnection loop: `connect` runs one connection; after each failure a delay taken from
// `delays` at min(attempts, last) is logged and slept. Stops when `keepGoing` says so.
void runReconnectLoop(const std::function<Status()>& connect,
                      const std::function<void(std::chrono::seconds)>& sleep,
                      const std::function<bool()>& keepGoing,
                      const std::vector<std::chrono::seconds>& delays = {
                          std::chrono::seconds(5), std::chrono::seconds(10),
                          std::chrono::seconds(30)});

// Starts the stream task in the background; returns at once.
void startBinanceWebSocket();

// Starts everything in the background, in order: first fill, stream, enrichment every 300 s.
// Returns at once; does nothing when the feeds are off.
void StartMarketFeeds();

// ---- Charts ----------------------------------------------------------------------------------

// An answer for the explorer to send: `error` set means the JSON error form with `status`;
// otherwise `body` is sent as it stands with Content-Type application/json.
struct MarketAnswer {
  int status = 200;
  std::string body;
  std::string error;
};

// Source, request and cache lifetime of a chart interval.
struct ChartPeriod {
  bool binance = false;
  std::string klineInterval;  // Binance
  int limit = 0;              // Binance
  int days = 0;               // CoinGecko
  std::chrono::seconds lifetime{0};
};
ChartPeriod chartPeriod(std::string_view interval);

// {"prices": [[ms, EUR], ...]} from a Binance klines body; an error for any other shape.
Result<std::string> klinesToPrices(std::string_view body, double eurRate);
// {"prices": ...} from a CoinGecko market chart body ("prices" null when absent).
Result<std::string> coinGeckoChartToPrices(std::string_view body);

// Least-recently-used map of chart answers, bounded in entries and bytes.
class ChartCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<const std::string> data;
    Clock::time_point cachedAt;
  };
  ChartCache(size_t maxEntries, size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  std::optional<Entry> Get(const std::string& key);  // marks the entry as recently used
  void Put(const std::string& key, std::string data, Clock::time_point at);
  size_t size() const;
  size_t bytes() const;

 private:
  using Order = std::list<std::string>;
  struct Slot {
    Entry entry;
    Order::iterator pos;
  };
  mutable std::mutex mu_;
  size_t maxEntries_, maxBytes_, bytes_ = 0;
  Order order_;  // most recent first
  std::unordered_map<std::string, Slot> map_;
};

// Returned by a chart fetch when the outside service refuses with 429; compared by identity.
extern const Error* const errRateLimit;

// Whether `id` names a coin of the market list: its CoinGecko id, or its symbol in lower case
// (what the widget sends for a coin without one).
bool chartCoin(std::string_view id);

// Serves /api/chart: the cache, the interval's source, stale entries on failure. Ids outside
// the market list are answered 404 "Crypto inconnue" without any outside request.
class ChartService {
 public:
  using Fetch = std::function<Result<std::string>(const std::string& cgID,
                                                  const ChartPeriod& period)>;
  ChartService();  // the real sources and clock
  ChartService(Fetch binance, Fetch coinGecko, std::function<ChartCache::Clock::time_point()> now,
               size_t maxEntries = 1000, size_t maxBytes = 64u << 20);

  MarketAnswer apiChart(const std::string& id, const std::string& interval);
  ChartCache& cache() { return cache_; }

 private:
  Fetch binance_, coinGecko_;
  std::function<ChartCache::Clock::time_point()> now_;
  ChartCache cache_;
};
ChartService& globalChartService();

Result<std::string> fetchBinanceKlines(const std::string& cgID, const ChartPeriod& period);
Result<std::string> fetchCoinGeckoChart(const std::string& cgID, const ChartPeriod& period);

// ---- News ------------------------------------------------------------------------------------

// Serves /api/news: the relayed body, cached 15 minutes, stale on failure.
class NewsService {
 public:
  using Fetch = std::function<Result<std::string>()>;
  NewsService();
  NewsService(Fetch fetch, std::function<ChartCache::Clock::time_point()> now);

  MarketAnswer apiNews();

 private:
  Fetch fetch_;
  std::function<ChartCache::Clock::time_point()> now_;
  std::shared_mutex mu_;
  std::shared_ptr<const std::string> data_;
  ChartCache::Clock::time_point cachedAt_{};
};
NewsService& globalNewsService();

}  // namespace brv
