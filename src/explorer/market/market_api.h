// The market routes: thin wrappers over the market subsystem's answers.
#pragma once

#include "web/http.h"

namespace brv {

class ServeMux;

class MarketApi {
 public:
  void Routes(ServeMux& mux);

  void apiTickers(Response& w, const Request& r);
  void apiChart(Response& w, const Request& r);
  void apiNews(Response& w, const Request& r);
};

}  // namespace brv
