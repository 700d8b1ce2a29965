// The explorer as a peer of the network: the node's protocol run in the explorer's process over
// the chain its pages read, under the same lock and save queue and with the same rules. Set up
// by EXPLORER_PEERS (host:port list: synchronised with in the background, told of every block
// mined in the browser) and EXPLORER_NODE_PORT (listen for peers there, on NODE_HOST).
#pragma once

#include <memory>
#include <string>

#include "blockchain/block.h"
#include "network/chain_host.h"
#include "network/node.h"

namespace brv {

class Site;

// The explorer's chain as the node sees it: readers share the explorer's lock, a change holds
// it alone, and the file is written from a copy through the explorer's save queue, the pending
// pool following.
class ExplorerChainHost final : public ChainHost {
 public:
  explicit ExplorerChainHost(Site& site) : site_(site) {}
  void Read(const std::function<void(const Blockchain&)>& fn) override;
  Status Write(const std::function<std::optional<ChainChange>(Blockchain&)>& fn) override;

 private:
  Site& site_;
};

class PeerRole {
 public:
  // Null when neither setting is given. Listens at once when a port is given (a port that
  // cannot be listened on is said and the role goes on without listening), then synchronises
  // with the peers in the background; never waits on a peer.
  static PeerRole* Start(Site& site);

  // Tells the peers of a block made here.
  void Announce(const BlockPtr& block) { node_.Announce(block); }
  // The port peers reach it on, or "" when it does not listen.
  const std::string& ListenPort() const { return listenPort_; }

 private:
  PeerRole(Site& site, const std::string& name);
  ExplorerChainHost host_;
  Node node_;
  std::string listenPort_;
};

}  // namespace brv
