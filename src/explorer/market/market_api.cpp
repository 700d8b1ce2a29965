/*
 * Serves tickers, chart and news from the market subsystem, keeping no state of its own. Tickers
 * are serialized here in the order received, while chart and news come as finished answers and
 * share one path that sends the body or a JSON error.
 */
#include "explorer/market/market_api.h"

#include "explorer/site/site.h"
#include "market/market.h"
#include "web/router.h"

namespace brv {

namespace {

void writeMarketAnswer(Response& w, MarketAnswer a) {
  if (!a.error.empty()) return jsonError(w, a.error, a.status);
  w.SetHeader("Content-Type", "application/json");
  w.status = a.status;
  // The answer is taken by value so that its body can be moved out rather than copied.
  w.body = std::move(a.body);
}

}  // namespace

void MarketApi::Routes(ServeMux& mux) {
  mux.Handle("/api/tickers", Bind(*this, &MarketApi::apiTickers));
  mux.Handle("/api/chart", Bind(*this, &MarketApi::apiChart));
  mux.Handle("/api/news", Bind(*this, &MarketApi::apiNews));
}

void MarketApi::apiTickers(Response& w, const Request&) {
  ordered_json list = ordered_json::array();
  for (const TickerData& t : sortedTickers()) list.push_back(TickerJSON(t));
  writeJSON(w, list);
}

void MarketApi::apiChart(Response& w, const Request& r) {
  writeMarketAnswer(w, globalChartService().apiChart(r.Query("id"), r.Query("interval")));
}

void MarketApi::apiNews(Response& w, const Request&) {
  writeMarketAnswer(w, globalNewsService().apiNews());
}

}  // namespace brv
