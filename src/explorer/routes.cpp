// The route table, in registration order. Patterns ending in "/" take their whole subtree.
#include "explorer/explorer.h"
#include "web/static_files.h"

namespace brv {

void Explorer::registerRoutes(ServeMux& mux) {
  auto bind = [this](void (Explorer::*method)(Response&, const Request&)) -> Handler {
    return [this, method](Response& w, const Request& r) { (this->*method)(w, r); };
  };
  mux.Handle("/", bind(&Explorer::handleHome));
  mux.Handle("/block/", bind(&Explorer::handleBlock));
  mux.Handle("/address/", bind(&Explorer::handleAddress));
  mux.Handle("/search", bind(&Explorer::handleSearch));
  mux.Handle("/wallet", bind(&Explorer::handleWalletLogin));
  mux.Handle("/wallet/register", bind(&Explorer::handleRegister));
  mux.Handle("/wallet/logout", bind(&Explorer::handleLogout));
  mux.Handle("/verify", bind(&Explorer::handleVerify));
  mux.Handle("/wallet/dashboard", bind(&Explorer::handleDashboard));
  mux.Handle("/wallet/send", bind(&Explorer::handleSend));
  mux.Handle("/wallet/receive", bind(&Explorer::handleReceive));
  mux.Handle("/wallet/history", bind(&Explorer::handleHistory));
  mux.Handle("/wallet/profile", bind(&Explorer::handleProfile));
  mux.Handle("/mine", bind(&Explorer::handleMine));
  mux.Handle("/api/stats", bind(&Explorer::apiStats));
  mux.Handle("/api/blocks", bind(&Explorer::apiBlocks));
  mux.Handle("/api/block/", bind(&Explorer::apiBlock));
  mux.Handle("/api/address/", bind(&Explorer::apiAddress));
  mux.Handle("/api/history/", bind(&Explorer::apiHistory));
  mux.Handle("/api/tickers", bind(&Explorer::apiTickers));
  mux.Handle("/api/chart", bind(&Explorer::apiChart));
  mux.Handle("/api/news", bind(&Explorer::apiNews));
  mux.Handle("/api/news/react", bind(&Explorer::apiNewsReact));
  mux.Handle("/api/posts", bind(&Explorer::apiPosts));
  mux.Handle("/api/posts/react", bind(&Explorer::apiPostsReact));
  mux.Handle("/api/posts/comments", bind(&Explorer::apiPostsComments));
  mux.Handle("/api/leaderboard", bind(&Explorer::apiLeaderboard));
  mux.Handle("/api/profile/", bind(&Explorer::apiProfile));
  mux.Handle("/api/activity", bind(&Explorer::apiActivity));
  mux.Handle("/api/auth/register", bind(&Explorer::apiRegister));
  mux.Handle("/api/auth/challenge", bind(&Explorer::apiChallenge));
  mux.Handle("/api/auth/login", bind(&Explorer::apiLogin));
  mux.Handle("/api/auth/check-email", bind(&Explorer::apiCheckEmail));
  mux.Handle("/api/auth/check-pseudo", bind(&Explorer::apiCheckPseudo));
  mux.Handle("/api/wallet/send", bind(&Explorer::apiWalletSend));
  mux.Handle("/api/wallet/balance", bind(&Explorer::apiWalletBalance));
  mux.Handle("/api/wallet/avatar", bind(&Explorer::apiUpdateAvatar));
  mux.Handle("/api/mine/submit", bind(&Explorer::apiMineSubmit));
  mux.Handle("/releases/", fileServer("/releases/", "./releases"));
  mux.Handle("/static/", fileServer("/static/", "./static"));
  // What newcomers type by habit leads to the wallet's own pages.
  for (const auto& route : {std::pair{"/login", "/wallet"}, {"/register", "/wallet/register"}}) {
    const char* page = route.second;
    mux.Handle(route.first, [page](Response& w, const Request& r) { redirect(w, r, page, 301); });
  }
  // Browsers ask for this path on their own, whatever the pages link.
  mux.Handle("/favicon.ico", [](Response& w, const Request& r) {
    redirect(w, r, "/static/favicon.svg", 301);
  });
}

}  // namespace brv
