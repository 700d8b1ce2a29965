// The price cache: tracked coins, settings, decoding of the exchange's and CoinGecko's lists,
// the first fill, the enrichment and the sorted view.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/env.h"
#include "common/output.h"
#include "common/text.h"
#include "market/http_get.h"
#include "market/market.h"

namespace brv {

// ---- Settings --------------------------------------------------------------------------------

namespace {

// The paths appended later start with a slash, so trailing ones are removed here: "host:8080//"
// becomes "host:8080".
std::string baseURL(const char* name, const std::string& fallback) {
  std::string v = GetEnv(name, fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Guards both variables below.
std::mutex settingsMu;
// Null until the first read or the first replacement.
std::shared_ptr<const MarketSettings> settings;
// Replaced settings stay alive: a task may still hold a reference to them.
std::vector<std::shared_ptr<const MarketSettings>> retired;

}  // namespace

MarketSettings MarketSettings::FromEnv() {
  MarketSettings s;
  s.binanceAPI = baseURL("BINANCE_API_URL", "https://api.binance.com");
  s.binanceWS = baseURL("BINANCE_WS_URL", "wss://stream.binance.com:9443");
  s.coinGeckoAPI = baseURL("COINGECKO_API_URL", "https://api.coingecko.com");
  s.newsAPI = baseURL("NEWS_API_URL", "https://min-api.cryptocompare.com");
  s.iconBase = baseURL("ICON_BASE_URL", "/static/vendor/icons");
  s.caFile = GetEnv("MARKET_CA_FILE");
  const std::string feeds = AsciiLower(GetEnv("MARKET_FEEDS"));
  // Only these four words, in upper or lower case, turn the feeds off; any other value leaves them
  // on.
  s.feeds = !(feeds == "off" || feeds == "0" || feeds == "false" || feeds == "no");
  return s;
}

const MarketSettings& marketSettings() {
  std::lock_guard lock(settingsMu);
  // Reading the environment under the lock makes it happen once, even when several threads ask
  // first. The reference returned outlives the lock because the object is kept alive by `settings`
  // or `retired`.
  if (!settings) settings = std::make_shared<MarketSettings>(MarketSettings::FromEnv());
  // Settings are replaced only by tests, before any task runs: the reference stays valid.
  return *settings;
}

void SetMarketSettings(MarketSettings s) {
  std::lock_guard lock(settingsMu);
  // Without this, the last owner would go away and references handed out earlier would dangle.
  if (settings) retired.push_back(settings);
  settings = std::make_shared<MarketSettings>(std::move(s));
}

// ---- Tracked coins ---------------------------------------------------------------------------

namespace {

struct CoinRow {
  const char* symbol;
  const char* name;
  const char* cgID;
};

// Symbols must be upper case, since lookups compare them after AsciiUpper or against exchange
// pairs, and ids must match CoinGecko's exactly. The order of the rows is the order cryptoSymbols
// returns.
constexpr CoinRow kCoins[] = {
    {"BTC", "Bitcoin", "bitcoin"},
    {"ETH", "Ethereum", "ethereum"},
    {"BNB", "BNB", "binancecoin"},
    {"SOL", "Solana", "solana"},
    {"XRP", "XRP", "ripple"},
    {"ADA", "Cardano", "cardano"},
    {"DOGE", "Dogecoin", "dogecoin"},
    {"DOT", "Polkadot", "polkadot"},
    {"AVAX", "Avalanche", "avalanche-2"},
    {"LINK", "Chainlink", "chainlink"},
    {"UNI", "Uniswap", "uniswap"},
    {"LTC", "Litecoin", "litecoin"},
    {"BCH", "Bitcoin Cash", "bitcoin-cash"},
    {"XLM", "Stellar", "stellar"},
    {"ATOM", "Cosmos", "cosmos"},
    {"ALGO", "Algorand", "algorand"},
    {"VET", "VeChain", "vechain"},
    {"FIL", "Filecoin", "filecoin"},
    {"THETA", "Theta Network", "theta-token"},
    {"EOS", "EOS", "eos"},
    {"TRX", "TRON", "tron"},
    {"XMR", "Monero", "monero"},
    {"ETC", "Ethereum Classic", "ethereum-classic"},
    {"NEO", "NEO", "neo"},
    {"HBAR", "Hedera", "hedera-hashgraph"},
    {"MATIC", "Polygon", "matic-network"},
    {"SHIB", "Shiba Inu", "shiba-inu"},
    {"TON", "Toncoin", "the-open-network"},
    {"APT", "Aptos", "aptos"},
    {"ARB", "Arbitrum", "arbitrum"},
};

}  // namespace

// Built on first use and deliberately not freed, so background tasks can still read it while the
// process exits.
const std::unordered_map<std::string, cryptoMeta>& cryptoList() {
  static const auto* list = [] {
    auto* m = new std::unordered_map<std::string, cryptoMeta>;
    for (const auto& row : kCoins) (*m)[row.symbol] = cryptoMeta{row.name, row.cgID};
    return m;
  }();
  return *list;
}

// A separate vector, because the unordered map loses the order of the rows.
const std::vector<std::string>& cryptoSymbols() {
  static const auto* symbols = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& row : kCoins) v->push_back(row.symbol);
    return v;
  }();
  return *symbols;
}

// The empty answer for an unknown id is what makes fetchBinanceKlines treat the id as a symbol.
std::string cgIDToSymbol(std::string_view cgID) {
  for (const auto& row : kCoins) {
    if (cgID == row.cgID) return row.symbol;
  }
  return "";
}

// ---- Records ---------------------------------------------------------------------------------

ordered_json TickerJSON(const TickerData& t) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // sent.
  ordered_json j = ordered_json::object();
  j["Symbol"] = t.Symbol;
  j["Name"] = t.Name;
  j["Price"] = t.Price;
  j["Change24h"] = t.Change24h;
  j["High24h"] = t.High24h;
  j["Low24h"] = t.Low24h;
  j["Volume24h"] = t.Volume24h;
  j["MarketCap"] = t.MarketCap;
  j["Rank"] = t.Rank;
  j["Logo"] = t.Logo;
  j["CgID"] = t.CgID;
  return j;
}

PriceCache& globalPriceCache() {
  static PriceCache* cache = new PriceCache;
  return *cache;
}

namespace {

// A price text as a number; anything that is not a finite decimal counts as 0.
double parseDecimal(std::string_view s) { return ParseFiniteDouble(s).value_or(0); }

// Reads the settings, and so takes settingsMu; callers should not hold the price cache's lock
// meanwhile.
std::string logoFor(const std::string& symbol) {
  return marketSettings().iconBase + "/gh/spothq/cryptocurrency-icons@master/32/color/" +
         AsciiLower(symbol) + ".png";
}

// The tracked symbol of an exchange pair ("BTCUSDT" -> "BTC"), or "".
std::string trackedBase(const std::string& pair) {
  // "BTCUSDT" has 7 characters and keeps the first 3; "ETHBTC" is refused for its ending, and
  // "USDT" alone leaves an empty base that is not in the list.
  if (pair.size() <= 3 || !pair.ends_with("USDT")) return "";
  std::string base = pair.substr(0, pair.size() - 4);
  return cryptoList().count(base) ? base : "";
}

// Lets one decoder serve both vocabularies. The two callers fill it by position, so the order of
// the members matters.
struct Keys {
  const char *symbol, *last, *change, *high, *low, *volume;
};

// Only the named keys are read; each must be a string when present.
Result<BinanceBatch> decodeBinance(std::string_view body, const Keys& k) {
  // Parsing without exceptions gives a discarded value on bad text. The document must live until
  // the end of the function, because the string views below point into it.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("JSON invalide");
  if (!doc.is_array()) return Error("liste de tickers attendue");
  BinanceBatch batch;
  // An absent or null key is accepted and leaves the view empty; false means a value of the wrong
  // type, which rejects the whole batch.
  auto text = [](const json& item, const char* key, std::string_view& out) -> bool {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
  };
  for (const json& item : doc) {
    if (!item.is_object()) return Error("ticker attendu");
    std::string_view sym, last, change, high, low, volume;
    if (!text(item, k.symbol, sym) || !text(item, k.last, last) || !text(item, k.change, change) ||
        !text(item, k.high, high) || !text(item, k.low, low) || !text(item, k.volume, volume)) {
      return Error("valeur de ticker mal typée");
    }
    // Handled before trackedBase, which would drop it since EUR is not a tracked coin. The rate
    // may stand anywhere in the list, so prices stay in USDT until the batch is applied.
    if (sym == "EURUSDT") {
      double r = parseDecimal(last);
      // 0 tells applyBinanceBatch to fall back on an earlier rate.
      batch.rate = r > 0 ? r : 0;
      continue;
    }
    std::string base = trackedBase(std::string(sym));
    if (base.empty()) continue;
    BinanceItem it;
    it.last = parseDecimal(last);
    // A price that is not a positive number would poison the record: keep the last good one.
    if (!(it.last > 0)) continue;
    it.symbol = std::move(base);
    // Unlike the price, these fields may fail to parse without losing the item: they become 0.
    it.change = parseDecimal(change);
    it.high = parseDecimal(high);
    it.low = parseDecimal(low);
    it.volume = parseDecimal(volume);
    batch.items.push_back(std::move(it));
  }
  return batch;
}

}  // namespace

Result<BinanceBatch> decodeBinanceREST(std::string_view body) {
  return decodeBinance(body, {"symbol", "lastPrice", "priceChangePercent", "highPrice", "lowPrice",
                              "quoteVolume"});
}

Result<BinanceBatch> decodeBinanceStream(std::string_view body) {
  // Keys are case-sensitive; the capital P is the change in percent.
  return decodeBinance(body, {"s", "c", "P", "h", "l", "q"});
}

// Settles the rate, then converts price, high and low to euros: 54000 USDT at 1.08 gives about
// 50000. Holding one write lock throughout keeps readers from seeing a batch half applied.
int applyBinanceBatch(PriceCache& cache, const BinanceBatch& batch, bool replace) {
  // Logos are built before the lock: they only depend on the symbol.
  std::vector<std::string> logos;
  // Indexes run parallel to batch.items; the loop below relies on it.
  logos.reserve(batch.items.size());
  for (const auto& it : batch.items) logos.push_back(logoFor(it.symbol));

  std::unique_lock lock(cache.mu);
  double rate = batch.rate;
  if (rate > 0) {
    cache.eurRate = rate;
  } else {
    // The default is used for this batch but not stored, so eurRate stays 0 until a real rate
    // arrives.
    rate = cache.eurRate;
    if (rate == 0) rate = DefaultEurRate;
  }
  int stored = 0;
  for (size_t i = 0; i < batch.items.size(); ++i) {
    const BinanceItem& it = batch.items[i];
    auto found = cache.data.find(it.symbol);
    // A stream update creates a record only for a symbol not cached yet. With `replace`, the new
    // record starts again with no market cap and no rank until the next enrichment.
    if (replace || found == cache.data.end()) {
      // at() throws for an untracked symbol; the decoder lets only tracked ones through, and a
      // batch built by hand must do the same.
      const cryptoMeta& meta = cryptoList().at(it.symbol);
      TickerData fresh;
      fresh.Symbol = it.symbol;
      fresh.Name = meta.name;
      fresh.CgID = meta.cgID;
      fresh.Logo = logos[i];
      // After this, `found` points at the record to update whichever branch was taken.
      found = cache.data.insert_or_assign(it.symbol, std::move(fresh)).first;
    }
    TickerData& t = found->second;
    t.Price = it.last / rate;
    t.High24h = it.high / rate;
    t.Low24h = it.low / rate;
    // A percentage needs no conversion, and the volume stays in the source's quote currency.
    t.Change24h = it.change;
    t.Volume24h = it.volume;
    ++stored;
  }
  return stored;
}

// Passes false so that the market cap, rank, logo and name set by the enrichment survive each
// message.
void processBinanceWSMsg(std::string_view msg, PriceCache& cache) {
  auto batch = decodeBinanceStream(msg);
  if (!batch.ok()) return;
  applyBinanceBatch(cache, *batch, false);
}

// A transport error, a status other than 200 and an undecodable body all end in the CoinGecko
// fill, so the cache does not depend on one source.
void fetchBinanceHTTP(PriceCache& cache) {
  PrintLine("[Binance] Chargement HTTP initial...");
  auto answer = HttpGet(marketSettings().binanceAPI + "/api/v3/ticker/24hr");
  if (!answer.ok()) {
    PrintLine("[Binance] Erreur HTTP: " + answer.message());
    return fetchCoinGeckoFallback(cache);
  }
  if (answer->status != 200) {
    PrintLine("[Binance] HTTP status " + std::to_string(answer->status) +
              " — fallback CoinGecko");
    return fetchCoinGeckoFallback(cache);
  }
  auto batch = decodeBinanceREST(answer->body);
  if (!batch.ok()) {
    PrintLine("[Binance] Erreur parse HTTP: " + batch.message());
    return fetchCoinGeckoFallback(cache);
  }
  // Replaces the record of each coin in the answer; cached coins absent from it are left as they
  // are.
  int n = applyBinanceBatch(cache, *batch, true);
  PrintLine("[Market] Cache alimenté : " + std::to_string(n) + " cryptos");
}

namespace {

// Zero or an empty string means the source gave no value.
struct CoinGeckoCoin {
  std::string symbol, name, image;
  double price = 0, change = 0, high = 0, low = 0, volume = 0, marketCap = 0;
  int64_t rank = 0;
};

// Numbers may be null (CoinGecko's "unknown"); strings may be null; other types are errors.
Result<std::vector<CoinGeckoCoin>> decodeCoinGeckoMarkets(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("JSON invalide");
  if (!doc.is_array()) return Error("liste de cryptos attendue");
  std::vector<CoinGeckoCoin> coins;
  for (const json& item : doc) {
    if (!item.is_object()) return Error("crypto attendue");
    CoinGeckoCoin c;
    // The helpers below cannot return from this function, so they record a wrong type here, and it
    // is checked once after the last field.
    bool good = true;
    auto str = [&](const char* key, std::string& out) {
      auto it = item.find(key);
      // Leaves the default in place for an absent or null value.
      if (it == item.end() || it->is_null()) return;
      if (!it->is_string()) good = false;
      else out = it->get<std::string>();
    };
    auto num = [&](const char* key, double& out) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return;
      if (!it->is_number()) good = false;
      else out = it->get<double>();
      // Keeps infinities and NaN out of the cache, where they would break sorting and the JSON
      // answer.
      if (!std::isfinite(out)) out = 0;
    };
    str("symbol", c.symbol);
    str("name", c.name);
    str("image", c.image);
    num("current_price", c.price);
    num("price_change_percentage_24h", c.change);
    num("high_24h", c.high);
    num("low_24h", c.low);
    num("total_volume", c.volume);
    num("market_cap", c.marketCap);
    if (auto it = item.find("market_cap_rank"); it != item.end() && !it->is_null()) {
      // The rank must be written as an integer: 12 is accepted, while 12.0 parses as a float and
      // rejects the list.
      if (it->is_number_integer()) c.rank = it->get<int64_t>();
      else good = false;
    }
    if (!good) return Error("valeur de crypto mal typée");
    coins.push_back(std::move(c));
  }
  return coins;
}

}  // namespace

// Writes the amounts without conversion, since the request asks for euros, and leaves eurRate
// untouched. Decoding is finished before the lock is taken, so a malformed list changes nothing.
Result<int> applyCoinGeckoFill(PriceCache& cache, std::string_view body) {
  auto coins = decodeCoinGeckoMarkets(body);
  if (!coins.ok()) return coins.error();
  int stored = 0;
  std::unique_lock lock(cache.mu);
  for (const auto& c : *coins) {
    // CoinGecko writes symbols in lower case, while the table and the cache use upper case as key.
    std::string sym = AsciiUpper(c.symbol);
    auto meta = cryptoList().find(sym);
    if (meta == cryptoList().end()) continue;
    TickerData t;
    t.Symbol = sym;
    t.Name = c.name;
    // Taken from our table and not from the answer, so it stays the id that chartCoin and
    // cgIDToSymbol know.
    t.CgID = meta->second.cgID;
    t.Logo = c.image;
    t.Price = c.price;
    t.Change24h = c.change;
    t.High24h = c.high;
    t.Low24h = c.low;
    t.Volume24h = c.volume;
    t.MarketCap = c.marketCap;
    t.Rank = c.rank;
    cache.data.insert_or_assign(sym, std::move(t));
    ++stored;
  }
  return stored;
}

void fetchCoinGeckoFallback(PriceCache& cache) {
  PrintLine("[CoinGecko] Fallback prix initial...");
  auto answer = HttpGet(marketSettings().coinGeckoAPI +
                        "/api/v3/coins/markets?vs_currency=eur&order=market_cap_desc"
                        "&per_page=100&page=1&sparkline=false");
  if (!answer.ok()) {
    PrintLine("[CoinGecko] Erreur fallback: " + answer.message());
    return;
  }
  // Singled out for its own message; other error statuses are left to the decoder, which refuses a
  // body that is not a list.
  if (answer->status == 429) {
    PrintLine("[CoinGecko] Rate limit (429) — cache reste vide");
    return;
  }
  auto n = applyCoinGeckoFill(cache, answer->body);
  if (!n.ok()) {
    PrintLine("[CoinGecko] Erreur parse fallback: " + n.message());
    return;
  }
  PrintLine("[Market] Cache alimenté (CoinGecko) : " + std::to_string(*n) + " cryptos");
}

// Touches only the fields the exchange does not supply, so it can run beside the stream without
// overwriting fresher prices.
Status applyCoinGeckoEnrichment(PriceCache& cache, std::string_view body) {
  auto coins = decodeCoinGeckoMarkets(body);
  if (!coins.ok()) return coins.error();
  std::unique_lock lock(cache.mu);
  for (const auto& c : *coins) {
    auto found = cache.data.find(AsciiUpper(c.symbol));
    // Enrichment completes existing records and does not add any: without a price from a fill or
    // the stream, the coin stays out.
    if (found == cache.data.end()) continue;
    TickerData& t = found->second;
    // A null from the source arrives as 0 and replaces the old figure; a rank of 0 moves the coin
    // among the unranked ones.
    t.MarketCap = c.marketCap;
    t.Rank = c.rank;
    // An empty value keeps the logo or name already there.
    if (!c.image.empty()) t.Logo = c.image;
    if (!c.name.empty()) t.Name = c.name;
  }
  return Status::Ok();
}

void enrichWithCoinGecko(PriceCache& cache) {
  auto answer = HttpGet(marketSettings().coinGeckoAPI +
                        "/api/v3/coins/markets?vs_currency=eur&order=market_cap_desc"
                        "&per_page=50&page=1&sparkline=false");
  // A failed pass leaves the previous values in place.
  if (!answer.ok() || answer->status == 429) return;
  (void)applyCoinGeckoEnrichment(cache, answer->body);
}

std::vector<TickerData> sortedTickers(const PriceCache& cache) {
  std::vector<TickerData> list;
  {
    // Records are copied under the shared lock and sorted after it is released, so writers wait
    // only for the copy.
    std::shared_lock lock(cache.mu);
    list.reserve(cache.data.size());
    for (const auto& [sym, t] : cache.data) list.push_back(t);
  }
  std::sort(list.begin(), list.end(), [](const TickerData& a, const TickerData& b) {
    const bool ra = a.Rank > 0, rb = b.Rank > 0;
    // Ranked coins come first. Ranks 2, 0 (volume 50), 1 and 0 (volume 900) come out as 1, 2, then
    // volumes 900 and 50. Equal elements have no guaranteed order, since std::sort is not stable.
    if (ra != rb) return ra;
    if (ra) return a.Rank < b.Rank;
    return a.Volume24h > b.Volume24h;
  });
  return list;
}

}  // namespace brv
