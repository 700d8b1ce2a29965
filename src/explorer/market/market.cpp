// Market routes: thin wrappers over the market subsystem's answers.
#include "explorer/explorer.h"
#include "market/market.h"

namespace brv {

namespace {

// A non-empty error text alone marks a failure, whatever the status says: the body is then dropped
// and the text goes out under the answer's own status.
void writeMarketAnswer(Response& w, MarketAnswer a) {
  if (!a.error.empty()) return jsonError(w, a.error, a.status);
  w.SetHeader("Content-Type", "application/json");
  w.status = a.status;
  w.body = std::move(a.body);
}

}  // namespace

void Explorer::apiTickers(Response& w, const Request&) {
  // Made an array explicitly: a default-constructed value is null, so without tickers the answer
  // would be null instead of [].
  ordered_json list = ordered_json::array();
  for (const TickerData& t : sortedTickers()) list.push_back(TickerJSON(t));
  writeJSON(w, list);
}

void Explorer::apiChart(Response& w, const Request& r) {
  writeMarketAnswer(w, globalChartService().apiChart(r.Query("id"), r.Query("interval")));
}

void Explorer::apiNews(Response& w, const Request&) {
  writeMarketAnswer(w, globalNewsService().apiNews());
}

}  // namespace brv
