// The route table: each feature group's routes, then the files and the redirections. Patterns
// ending in "/" take their whole subtree; the longest pattern that matches wins.
#include "explorer/explorer.h"
#include "web/static_files.h"

namespace brv {

void Explorer::registerRoutes(ServeMux& mux) {
  chainPages.Routes(mux);
  accounts.Routes(mux);
  wallet.Routes(mux);
  mining.Routes(mux);
  chainApi.Routes(mux);
  market.Routes(mux);
  community.Routes(mux);
  leaderboard.Routes(mux);
  mux.Handle("/releases/", fileServer("/releases/", "./releases"));
  mux.Handle("/static/", fileServer("/static/", "./static"));
  // What newcomers type by habit leads to the wallet's own pages.
  for (const auto& route : {std::pair{"/login", "/wallet"}, {"/register", "/wallet/register"}}) {
    const char* page = route.second;
    mux.Handle(route.first, [page](Response& w, const Request& r) { redirect(w, r, page, 301); });
  }
  // Browsers ask for this path on their own, whatever the pages link.
  mux.Handle("/favicon.ico", [](Response& w, const Request& r) {
    redirect(w, r, "/static/favicon.png", 301);
  });
}

}  // namespace brv
