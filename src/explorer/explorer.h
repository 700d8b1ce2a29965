// The web explorer: one HTTP server over the process's chain and pending pool.
//
// The site is made of feature groups over one shared context (site/site.h): chain pages and
// JSON, mining, accounts, wallet, community, leaderboard and market. Adding a page or an
// endpoint: its handler is a method of its group, defined in the group's own file, and the
// group's `Routes` binds it. Limited endpoints call e.g. `rlLogin.Allow(clientIP(r))` first.
// Pages are wrapped by `page` (layout.h).
#pragma once

#include <memory>
#include <string>

#include "blockchain/chain.h"
#include "common/status.h"
#include "explorer/accounts/accounts.h"
#include "explorer/chain/chain_api.h"
#include "explorer/chain/chain_pages.h"
#include "explorer/community/community.h"
#include "explorer/community/leaderboard.h"
#include "explorer/market/market_api.h"
#include "explorer/mining/mine.h"
#include "explorer/site/site.h"
#include "explorer/wallet/wallet.h"
#include "mempool/mempool.h"
#include "web/http.h"
#include "web/router.h"

namespace brv {

class Explorer {
 public:
  Explorer(Blockchain& bc, Mempool& mp, std::string port);

  // Starts the market feeds, the peer role and the verification mails, then serves until the
  // server fails; returns that failure.
  Status Start();

  // The whole router behind the security headers and Cache-Control no-store, as Start serves it.
  Handler buildHandler();
  void registerRoutes(ServeMux& mux);

  Site site;
  ChainPages chainPages;
  ChainApi chainApi;
  Mining mining;
  Accounts accounts;
  WebWallet wallet;
  Community community;
  Leaderboard leaderboard;
  MarketApi market;

 private:
  Handler securityHeaders(Handler next) const;

  std::string port_;
};

std::unique_ptr<Explorer> NewExplorer(Blockchain& bc, Mempool& mp, std::string port);

}  // namespace brv
