// What every feature of the site shares: the chain and the one lock that guards it, the pending
// pool, the chain's save queue and the peer role. Each feature group (chain pages, mining,
// accounts, wallet, community, market) holds a reference to it and registers its own routes.
//
// A handler that reads the chain takes `readChain()` for as long as it looks at blocks or totals;
// one that changes the chain takes `writeChain()`, and writes the file afterwards from the copy
// `chainSaves().Take` made under it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "blockchain/chain.h"
#include "explorer/site/chain_save.h"
#include "mempool/mempool.h"
#include "web/http.h"

namespace brv {

class PeerRole;

class Site {
 public:
  Site(Blockchain& chain, Mempool& pool) : bc(chain), mp(pool) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  Blockchain& bc;
  Mempool& mp;

  // The chain has no lock of its own: readers share this one, a change holds it alone; the file
  // is then written from a copy (chainSaves).
  std::shared_lock<std::shared_mutex> readChain() const { return std::shared_lock(chainMu_); }
  std::unique_lock<std::shared_mutex> writeChain() { return std::unique_lock(chainMu_); }
  ChainSaveQueue& chainSaves() { return chainSaves_; }

  // The peer role, once started (none before, or when no peer setting is given).
  void SetPeerRole(PeerRole* role) { peerRole_ = role; }
  // Called once a block appended here is queued for saving: the peers hear of it.
  void blockMined(const BlockPtr& block);
  // Where a miner reaches this site as a peer, seen from the request's host ("host:port"), or ""
  // when it does not listen for peers.
  std::string peerAddressFor(const Request& r) const;

 private:
  mutable std::shared_mutex chainMu_;
  ChainSaveQueue chainSaves_;
  PeerRole* peerRole_ = nullptr;  // never destroyed (its threads may outlive the site)
};

// The handler calling `method` of the feature group `group`.
template <typename Group>
Handler Bind(Group& group, void (Group::*method)(Response&, const Request&)) {
  return [&group, method](Response& w, const Request& r) { (group.*method)(w, r); };
}

}  // namespace brv
