// Price charts: the interval table, both sources, and the bounded cache that stands in (even
// expired) when a source fails.
#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "market/http_get.h"
#include "market/market.h"

namespace brv {

namespace {
// fetchCoinGeckoChart returns a copy of this object, so isRateLimit recognises it by its kind and
// the absence of a cause, not by its address.
const Error kRateLimited("rate_limited", ErrorKind::RateLimited);
// A year of daily points is ~15 KB; anything far larger is not a chart.
constexpr size_t MaxChartBody = 4u << 20;
}  // namespace
const Error* const errRateLimit = &kRateLimited;

// For the exchange's intervals, candle width times limit spans the window shown: 1m x 60 is one
// hour, 5m x 48 four hours, 15m x 96 one day, 1h x 168 seven days. Change the two together. The
// other source takes a number of days instead, so the unused fields stay 0 or empty.
ChartPeriod chartPeriod(std::string_view interval) {
  using std::chrono::seconds;
  if (interval == "1h") return {true, "1m", 60, 0, seconds(120)};
  if (interval == "4h") return {true, "5m", 48, 0, seconds(120)};
  if (interval == "1d") return {true, "15m", 96, 0, seconds(900)};
  if (interval == "7d") return {true, "1h", 168, 0, seconds(900)};
  if (interval == "90d") return {false, "", 0, 90, seconds(3600)};
  if (interval == "1y") return {false, "", 0, 365, seconds(21600)};
  return {false, "", 0, 30, seconds(3600)};  // "30d" and anything else
}

namespace {

// A time as the source wrote it: integers stay integers in the answer.
ordered_json timeValue(const json& v) {
  // Anything but a finite number becomes 0, so one odd time does not fail the whole chart.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return v.get<double>();
  return 0;
}

}  // namespace

// Keeps element 0 of each candle (its time) and element 4 (its closing price, sent as text), and
// divides the price by the USDT-per-euro rate: a close of "54000" at 1.08 gives about 50000 euros.
// An error object instead of an array fails here, because fetchBinanceKlines does not look at the
// HTTP status.
Result<std::string> klinesToPrices(std::string_view body, double eurRate) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return Error("réponse klines invalide");
  // The price cache holds 0 until a rate is known; dividing by it would give infinite prices.
  if (eurRate <= 0) eurRate = DefaultEurRate;
  ordered_json points = ordered_json::array();
  for (const json& candle : doc) {
    if (!candle.is_array()) return Error("réponse klines invalide");
    // A candle too short to hold a close is left out, while an element that is not an array
    // rejects the whole answer.
    if (candle.size() <= 4) continue;
    ordered_json t = candle[0].is_number() ? timeValue(candle[0]) : ordered_json(0);
    // A close that is not text, or not a finite number, is stored as 0 and its point stays in the
    // series.
    double close = candle[4].is_string() ? ParseFiniteDouble(candle[4].get_ref<const std::string&>()).value_or(0) : 0;
    points.push_back(ordered_json::array({t, close / eurRate}));
  }
  ordered_json out = ordered_json::object();
  out["prices"] = std::move(points);
  return DumpCompact(out);
}

// Rebuilds the "prices" series alone and drops the rest of the body. A null point stays null, but
// a null inside a point becomes 0: [[5,null],null] gives [[5,0],null]. A string or an object in a
// point rejects the answer.
Result<std::string> coinGeckoChartToPrices(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("réponse graphique invalide");
  ordered_json out = ordered_json::object();
  auto it = doc.find("prices");
  if (it == doc.end() || it->is_null()) {
    out["prices"] = nullptr;
    return DumpCompact(out);
  }
  if (!it->is_array()) return Error("réponse graphique invalide");
  ordered_json points = ordered_json::array();
  for (const json& p : *it) {
    if (p.is_null()) {
      points.push_back(nullptr);
      continue;
    }
    if (!p.is_array()) return Error("réponse graphique invalide");
    ordered_json row = ordered_json::array();
    for (const json& v : p) {
      if (v.is_null()) row.push_back(0);
      else if (v.is_number_integer()) row.push_back(v.get<int64_t>());
      else if (v.is_number()) row.push_back(std::isfinite(v.get<double>()) ? v.get<double>() : 0.0);
      else return Error("réponse graphique invalide");
    }
    points.push_back(std::move(row));
  }
  out["prices"] = std::move(points);
  return DumpCompact(out);
}

// ---- Cache -----------------------------------------------------------------------------------

std::optional<ChartCache::Entry> ChartCache::Get(const std::string& key) {
  // Even a lookup needs the exclusive lock, because it reorders the list.
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator kept in the slot stays valid.
  order_.splice(order_.begin(), order_, it->second.pos);
  // The returned entry shares ownership of the text, so a later eviction cannot free it while the
  // caller reads it.
  return it->second.entry;
}

// Keeps two invariants: order_ and map_ hold the same keys, and bytes_ is the sum of key and body
// sizes. The body is moved to the heap before the lock is taken.
void ChartCache::Put(const std::string& key, std::string data, Clock::time_point at) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Only the old body is deducted: the key stays and was counted when it was first inserted.
    bytes_ -= it->second.entry.data->size();
    it->second.entry = Entry{shared, at};
    order_.splice(order_.begin(), order_, it->second.pos);
  } else {
    order_.push_front(key);
    map_.emplace(key, Slot{Entry{shared, at}, order_.begin()});
    bytes_ += key.size();
  }
  bytes_ += shared->size();
  // Least recently used out; the entry just stored always stays.
  while (order_.size() > 1 && (map_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    // With a limit of 100 bytes, storing a 10-byte key with a 120-byte body evicts the other
    // entries, then stops at one with bytes_ at 130. The sizes are read before erase, which
    // invalidates the victim.
    auto victim = map_.find(order_.back());
    bytes_ -= victim->first.size() + victim->second.entry.data->size();
    map_.erase(victim);
    order_.pop_back();
  }
}

size_t ChartCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

size_t ChartCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// ---- Sources ---------------------------------------------------------------------------------

Result<std::string> fetchBinanceKlines(const std::string& cgID, const ChartPeriod& period) {
  // Both forms accepted by chartCoin lead to the same pair: "bitcoin" is found in the table as
  // BTC, while "btc" is not an id there and is upper-cased below.
  std::string symbol = cgIDToSymbol(cgID);
  if (symbol.empty()) {
    symbol = AsciiUpper(cgID);
  }
  auto answer = HttpGet(marketSettings().binanceAPI + "/api/v3/klines?symbol=" +
                            urlEncode(symbol + "USDT") + "&interval=" +
                            urlEncode(period.klineInterval) +
                            "&limit=" + std::to_string(period.limit),
                        MaxChartBody);
  if (!answer.ok()) return answer.error();
  double rate;
  {
    // The rate is copied under the lock, which is released before the body is parsed.
    std::shared_lock lock(globalPriceCache().mu);
    rate = globalPriceCache().eurRate;
  }
  return klinesToPrices(answer->body, rate);
}

Result<std::string> fetchCoinGeckoChart(const std::string& cgID, const ChartPeriod& period) {
  auto answer = HttpGet(marketSettings().coinGeckoAPI + "/api/v3/coins/" + urlEncode(cgID) +
                            "/market_chart?vs_currency=eur&days=" + std::to_string(period.days),
                        MaxChartBody);
  if (!answer.ok()) return answer.error();
  // Tested before decoding, so that the refusal keeps its own kind and apiChart can answer 429.
  if (answer->status == 429) return *errRateLimit;
  return coinGeckoChartToPrices(answer->body);
}

// ---- Handler ---------------------------------------------------------------------------------

namespace {

// Has the signature of a real source, so with the feeds off apiChart follows its ordinary failure
// path.
Result<std::string> feedsOff(const std::string&, const ChartPeriod&) {
  return Error("flux de marché désactivés");
}

bool isRateLimit(const Error& e) {
  // The outside service's own refusal, not a failure that wrapped one.
  return e.Is(ErrorKind::RateLimited) && e.cause() == nullptr;
}

}  // namespace

// The feeds switch is read once, at construction; replacing the settings later does not change the
// sources of an existing service.
ChartService::ChartService()
    : ChartService(marketSettings().feeds ? Fetch(fetchBinanceKlines) : Fetch(feedsOff),
                   marketSettings().feeds ? Fetch(fetchCoinGeckoChart) : Fetch(feedsOff),
                   [] { return ChartCache::Clock::now(); }) {}

ChartService::ChartService(Fetch binance, Fetch coinGecko,
                           std::function<ChartCache::Clock::time_point()> now, size_t maxEntries,
                           size_t maxBytes)
    : binance_(std::move(binance)),
      coinGecko_(std::move(coinGecko)),
      now_(std::move(now)),
      cache_(maxEntries, maxBytes) {}

// Matching is exact: "bitcoin" and "btc" pass, "BTC" does not.
bool chartCoin(std::string_view id) {
  for (const auto& [symbol, meta] : cryptoList()) {
    if (id == meta.cgID || id == AsciiLower(symbol)) return true;
  }
  return false;
}

// Tries a fresh cache entry, then the source, then the expired entry, and reports an error only
// when none of them gave a body.
MarketAnswer ChartService::apiChart(const std::string& id, const std::string& interval) {
  if (id.empty()) return {400, "", "id manquant"};
  // Only the coins of the market list reach the outside services: any other id would be one
  // more request to them, and one more cache entry, per id an attacker makes up.
  if (!chartCoin(id)) return {404, "", "Crypto inconnue"};
  const ChartPeriod period = chartPeriod(interval);
  // Intervals outside the table all ask for the same thing: one entry for them all.
  static constexpr std::string_view kIntervals[] = {"1h", "4h", "1d", "7d", "30d", "90d", "1y"};
  const bool known = std::find(std::begin(kIntervals), std::end(kIntervals), interval) !=
                     std::end(kIntervals);
  // An interval such as "2w" gets the 30-day period above and must share its key, or made-up
  // intervals would fill the cache. The id is used as received, so "btc" and "bitcoin" have
  // separate entries.
  const std::string key = id + "|" + (known ? interval : "30d");
  auto cached = cache_.Get(key);
  // An entry exactly as old as its lifetime is already expired: a "1h" chart is fetched again at
  // 120 seconds.
  if (cached && now_() - cached->cachedAt < period.lifetime) return {200, *cached->data, ""};

  // No lock is held here: two misses for one key both fetch, the later store wins.
  auto fetched = period.binance ? binance_(id, period) : coinGecko_(id, period);
  if (fetched.ok()) {
    std::string body = *fetched;
    // The clock is read after the fetch, so a slow answer still gets its full lifetime.
    cache_.Put(key, *fetched, now_());
    return {200, std::move(body), ""};
  }
  // `cached` is our own copy, usable even if the entry was evicted during the fetch.
  if (cached) return {200, *cached->data, ""};
  // Sent as a body, not through `error`, so that retry_after reaches the client.
  if (!period.binance && isRateLimit(fetched.error())) {
    return {429, R"({"error":"rate_limit","retry_after":60})", ""};
  }
  return {500, "", "Erreur API"};
}

ChartService& globalChartService() {
  static ChartService* service = new ChartService;
  return *service;
}

// ---- News ------------------------------------------------------------------------------------

namespace {

constexpr auto NewsLifetime = std::chrono::seconds(900);

Result<std::string> fetchNews() {
  if (!marketSettings().feeds) return Error("flux de marché désactivés");
  auto answer = HttpGet(marketSettings().newsAPI + "/data/v2/news/?lang=EN&sortOrder=latest");
  if (!answer.ok()) return answer.error();
  return std::move(answer->body);
}

}  // namespace

NewsService::NewsService() : NewsService(fetchNews, [] { return ChartCache::Clock::now(); }) {}

NewsService::NewsService(Fetch fetch, std::function<ChartCache::Clock::time_point()> now)
    : fetch_(std::move(fetch)), now_(std::move(now)) {}

// Works on a snapshot of pointer and time taken under the shared lock, and fetches without a lock,
// so a slow service does not block other readers. Calls that overlap after expiry may each fetch.
MarketAnswer NewsService::apiNews() {
  std::shared_ptr<const std::string> data;
  ChartCache::Clock::time_point at;
  {
    std::shared_lock lock(mu_);
    data = data_;
    at = cachedAt_;
  }
  // A null pointer means nothing was fetched yet; the time is then meaningless, hence the order of
  // the tests.
  if (data && now_() - at < NewsLifetime) return {200, *data, ""};
  auto fetched = fetch_();
  if (!fetched.ok()) {
    // cachedAt_ is left alone, so the next call tries the service again.
    if (data) return {200, *data, ""};
    return {500, "", "Erreur API news"};
  }
  auto fresh = std::make_shared<const std::string>(std::move(*fetched));
  {
    std::unique_lock lock(mu_);
    // Readers holding the previous text keep it alive through their own pointer.
    data_ = fresh;
    cachedAt_ = now_();
  }
  return {200, *fresh, ""};
}

NewsService& globalNewsService() {
  static NewsService* service = new NewsService;
  return *service;
}

}  // namespace brv
