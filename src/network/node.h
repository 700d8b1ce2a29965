// The peer node: line-oriented JSON over TCP, chain synchronisation with the configured peers,
// new blocks from peers with a per-address rate limit, announcements of blocks made here. It
// works on whatever holds the chain through a ChainHost (the `node` command, the explorer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blockchain/chain.h"
#include "common/status.h"
#include "network/chain_host.h"
#include "network/line_reader.h"
#include "network/peer_slots.h"
#include "network/wire.h"

namespace brv {

constexpr int64_t MaxBlocksPerPeerPerMinute = 10;
constexpr std::chrono::seconds RateWindow{60};
constexpr std::chrono::seconds ConnectTimeout{3};
// Shortest time between two catch-up synchronisations set off by blocks ahead of our tip.
constexpr std::chrono::seconds CatchUpInterval{5};

// Time-outs, settable in whole seconds through the environment (read once, at start):
// NODE_IDLE_TIMEOUT, silence before a peer's connection is dropped (default 60);
// NODE_REPLY_TIMEOUT, silence before a chain request has failed (default 10; every peer's whole
// reply must also arrive within twelve times that, the bound of one synchronisation);
// NODE_LINE_TIMEOUT, time for a peer to complete a line from its first byte (default 10).
struct NodeTimeouts {
  std::chrono::seconds idle{60};
  std::chrono::seconds reply{10};
  std::chrono::seconds line{10};
  std::chrono::seconds replyTotal() const { return reply * 12; }
};
// The time-outs from the environment; an unset, empty or invalid value keeps the default.
NodeTimeouts NodeTimeoutsFromEnv();

struct rateWindow {
  int64_t Count = 0;
  std::chrono::steady_clock::time_point WindowStart;
};

// One new-block message from `key` at `now` counted in `table`: true while within the limit.
// `count` receives the window's count. Windows older than the window length are dropped from
// the table whenever `prune` is set.
bool CountBlockMessage(std::unordered_map<std::string, rateWindow>& table, const std::string& key,
                       std::chrono::steady_clock::time_point now, bool prune, int64_t& count);

// The rate-limit key of a peer address "ip:port" or "[ipv6]:port": the IP address, so that
// reconnecting from another port does not start a fresh window. IPv6 addresses are keyed by
// their /64 network, the block one host normally holds.
std::string RateKey(const std::string& peer_addr);

// Sends one message to a peer on a connection of its own, closed after the write; the connection
// is made within ConnectTimeout and the whole by `deadline`.
Status TellPeer(const std::string& peer, const Message& msg, Clock::time_point deadline);

// An accepted or outgoing connection.
struct PeerConn {
  int fd = -1;
  std::string peerAddr;  // remote ip:port, [ipv6]:port
  uint64_t id = 0;       // its slot among the accepted connections (0: outgoing)
  // Writes to it end by then (an outgoing chain request's bound).
  Clock::time_point deadline = Clock::time_point::max();
};

class Node {
 public:
  // `port`: where it listens (also its name in every log line).
  Node(std::string port, ChainHost& host, NodeTimeouts t = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string Port;
  NodeTimeouts timeouts;
  // Called first on every thread the node starts (a host whose own work comes first lowers
  // their priority); set before Serve or any request.
  std::function<void()> threadStart;

  void AddPeer(const std::string& address);
  std::vector<std::string> Peers();
  // Asks every peer for its chain, all at once, and adopts a longer valid one; returns when
  // every peer has answered or failed, within one bound (timeouts.replyTotal()).
  void SyncWithPeers();
  // The same on a thread of its own, then "Synchronisation terminée". Asked again while one
  // runs, one more follows it.
  void SyncInBackground();
  // Sends `msg` to a peer; a "GET_BLOCKS" waits for the reply, by `deadline` at the latest, and
  // handles it.
  Status SendToPeer(const std::string& peer, const Message& msg,
                    Clock::time_point deadline = Clock::time_point::max());
  // Tells every peer of a block made here ("NEW_BLOCK"), each on a thread of its own, with one
  // line per peer.
  void Announce(const BlockPtr& block);
  // Listens on Port ("En écoute..."); the descriptor is for Serve.
  Result<int> Listen();
  // Accepts connections forever, each served on a thread of its own.
  [[noreturn]] void Serve(int listen_fd);
  // Listen, then Serve; returns only when it cannot listen.
  Status Start();
  void PrintStatus();

  void handleConnection(PeerConn conn);
  // `reply`: the answer to our own chain request (not counted against the peer's limit).
  // Returns false when a chain it carried was unusable (unreadable or refused).
  bool handleMessage(Message& msg, const PeerConn& conn, bool reply = false);
  void send(const PeerConn& conn, const Message& msg);
  // Counts one new-block message from `peerAddr`, under its RateKey; false past the limit.
  bool checkBlockRateLimit(const std::string& peerAddr);

 private:
  bool handleBlocks(Message& msg);
  void handleNewBlock(const Message& msg, const PeerConn& conn);
  void handleGetBlocks(const PeerConn& conn);
  // A block ahead of our tip: we are behind, our peers are asked again (at most once every
  // CatchUpInterval).
  void catchUp();
  // Counts one line that was not a message (or one "BLOCKS") from this address in its rate
  // window, without a word; false past the limit.
  bool countAgainstLimit(const std::string& peerAddr);
  // The "[Sécurité]" line, if any, for a refused candidate or new block.
  void reportCandidate(const Verdict& v);
  void reportNewBlock(const Verdict& v, const std::string& index);
  std::string tag() const { return "[Nœud:" + Port + "]"; }

  // Starts `fn` on a thread of its own (threadStart first); false when no thread could be had.
  bool spawn(std::function<void()> fn);

  ChainHost& host_;
  // Blocks from peers are hashed one at a time: a flood of them costs one core at most.
  std::mutex hashTurn_;
  std::mutex mu_;  // guards peers_ and the synchronisation state
  std::vector<std::string> peers_;
  bool syncRunning_ = false;
  bool syncWanted_ = false;
  Clock::time_point lastCatchUp_{};

  std::mutex rateMu_;  // guards the rate table; never held with another lock
  std::unordered_map<std::string, rateWindow> blockRateLimit_;
  Clock::time_point lastPrune_{};

  PeerSlots slots_;
  // The last "BLOCKS" line and the chain it encodes (length, tip hash).
  std::mutex blocksLineMu_;
  std::shared_ptr<const std::string> blocksLine_;
  std::pair<size_t, std::string> blocksLineOf_;
  LargeLineTurns largeLines_{MaxLargeLines};
};

std::vector<std::string> ParsePeers(const std::string& peersStr);

}  // namespace brv
