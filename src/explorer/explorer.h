// The web explorer: one HTTP server over the process's chain and pending pool.
//
// Adding a page or an endpoint: its handler is a method below, defined in the handler group's
// own file; the route table in routes.cpp binds it. A handler that reads the chain takes
// `readChain()` for as long as it looks at blocks or totals; one that changes the chain takes
// `writeChain()`. Limited endpoints call e.g. `rlLogin.Allow(clientIP(r))` first. Pages are
// wrapped by `page` (layout.h).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "blockchain/chain.h"
#include "common/status.h"
#include "explorer/site/chain_save.h"
#include "web/http.h"
#include "explorer/accounts/challenges.h"
#include "explorer/accounts/mail_queue.h"
#include "web/ratelimit.h"
#include "web/router.h"
#include "web/work_gate.h"
#include "mempool/mempool.h"

namespace brv {

class PeerRole;

struct Explorer {
  Explorer(Blockchain& bc, Mempool& mp, std::string port);

  Blockchain& bc;
  Mempool& mp;
  std::string port;
  RateLimiter rlLogin;
  RateLimiter rlRegister;
  RateLimiter rlSend;
  RateLimiter rlMine;
  // The e-mail and pseudo availability checks, one allowance for both: they tell whether an
  // account exists, so they are not for enumerating.
  RateLimiter rlCheck;
  // Registration challenges, and how many one client may ask for.
  RateLimiter rlChallenge;
  ChallengeTable challenges;
  // The proof-of-work checks of submitted blocks, bounded so that a flood cannot exhaust memory.
  WorkGate powChecks{WorkGate::DefaultSlots(), 4 * WorkGate::DefaultSlots()};
  // Held by a submitted block that carries pending transfers, from its last look at the pool
  // until the pool no longer holds them.
  std::mutex carryMu;
  // Sends the verification mails recorded with the accounts; started by Start (none before, so
  // handlers driven without a server record mails without sending them).
  std::unique_ptr<MailQueue> mails;

  // The chain has no lock of its own: readers share this one, the mining endpoint holds it alone
  // from its tip checks through the append; the file is then written from a copy (chainSaves).
  std::shared_lock<std::shared_mutex> readChain() const { return std::shared_lock(chainMu); }
  std::unique_lock<std::shared_mutex> writeChain() { return std::unique_lock(chainMu); }

  // Starts the market feeds and the peer role, then serves until the server fails; returns that
  // failure.
  Status Start();

  // The mining endpoint calls this once a block it appended is queued for saving: the peers
  // hear of it (nothing happens without the peer role).
  void blockMined(const BlockPtr& block);
  // Where a miner reaches this explorer as a peer, seen from the request's host ("host:port"),
  // or "" when it does not listen for peers.
  std::string peerAddressFor(const Request& r) const;
  // The chain's save queue, for whoever changes the chain (the peer role).
  ChainSaveQueue& chainSaveQueue() { return chainSaves; }

  // The whole router behind the security headers and Cache-Control no-store, as Start serves it.
  Handler buildHandler();
  void registerRoutes(ServeMux& mux);
  Handler securityHeaders(Handler next) const;

  // Chain pages.
  void handleHome(Response& w, const Request& r);
  void handleBlock(Response& w, const Request& r);
  void handleAddress(Response& w, const Request& r);
  void handleSearch(Response& w, const Request& r);
  // Account pages.
  void handleWalletLogin(Response& w, const Request& r);
  void handleRegister(Response& w, const Request& r);
  void handleLogout(Response& w, const Request& r);
  void handleVerify(Response& w, const Request& r);
  // Wallet pages.
  void handleDashboard(Response& w, const Request& r);
  void handleSend(Response& w, const Request& r);
  void handleReceive(Response& w, const Request& r);
  void handleHistory(Response& w, const Request& r);
  void handleProfile(Response& w, const Request& r);
  // Browser mining.
  void handleMine(Response& w, const Request& r);
  // Chain JSON.
  void apiStats(Response& w, const Request& r);
  void apiBlocks(Response& w, const Request& r);
  void apiBlock(Response& w, const Request& r);
  void apiAddress(Response& w, const Request& r);
  void apiHistory(Response& w, const Request& r);
  // Market data.
  void apiTickers(Response& w, const Request& r);
  void apiChart(Response& w, const Request& r);
  void apiNews(Response& w, const Request& r);
  // Community feed.
  void apiNewsReact(Response& w, const Request& r);
  void apiPosts(Response& w, const Request& r);
  void apiPostsReact(Response& w, const Request& r);
  void apiPostsComments(Response& w, const Request& r);
  // Leaderboard, profiles, activity.
  void apiLeaderboard(Response& w, const Request& r);
  void apiProfile(Response& w, const Request& r);
  void apiActivity(Response& w, const Request& r);
  // Accounts.
  void apiRegister(Response& w, const Request& r);
  void apiChallenge(Response& w, const Request& r);
  void apiLogin(Response& w, const Request& r);
  void apiCheckEmail(Response& w, const Request& r);
  void apiCheckPseudo(Response& w, const Request& r);
  // Web wallet.
  void apiWalletSend(Response& w, const Request& r);
  void apiWalletBalance(Response& w, const Request& r);
  void apiUpdateAvatar(Response& w, const Request& r);
  // Browser mining.
  void apiMineSubmit(Response& w, const Request& r);

 private:
  mutable std::shared_mutex chainMu;
  ChainSaveQueue chainSaves;
  PeerRole* peerRole = nullptr;  // set by Start; never destroyed (its threads may outlive us)
};

std::unique_ptr<Explorer> NewExplorer(Blockchain& bc, Mempool& mp, std::string port);

}  // namespace brv
