// The market feeds' answers (exchange REST and stream batches, the coin list fill and its
// enrichment, candles and chart series) decode or are refused cleanly; what a decoder accepts
// goes into a cache whose tickers are then all readable.
#include <cstdint>
#include <string_view>

#include "market/market.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  brv::PriceCache cache;
  for (auto batch : {brv::decodeBinanceREST(body), brv::decodeBinanceStream(body)}) {
    if (batch.ok()) (void)brv::applyBinanceBatch(cache, *batch, false);
  }
  (void)brv::applyCoinGeckoFill(cache, body);
  (void)brv::applyCoinGeckoEnrichment(cache, body);
  brv::processBinanceWSMsg(body, cache);
  for (const auto& ticker : brv::sortedTickers(cache)) (void)brv::TickerJSON(ticker);
  (void)brv::klinesToPrices(body, 1.08);
  (void)brv::coinGeckoChartToPrices(body);
  return 0;
}
