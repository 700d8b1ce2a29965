// The peer node: line-oriented JSON over TCP, chain synchronisation at start, new blocks from
// peers with a per-address rate limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blockchain/chain.h"
#include "common/status.h"
#include "network/line_reader.h"
#include "network/wire.h"

namespace brv {

constexpr int64_t MaxBlocksPerPeerPerMinute = 10;
constexpr std::chrono::seconds RateWindow{60};
constexpr std::chrono::seconds ConnectTimeout{3};

// What peers can make the node hold: connections at once (in all, and from one address as
// RateKey groups them; when all are taken, the one idle longest makes room for a newcomer), and
// silence before a connection is dropped. Long lines are read one at a time (line_reader.h).
// The chain sent in reply to "GET_BLOCKS" is encoded once and shared by every connection until
// it changes.
constexpr size_t MaxConnections = 32;
constexpr size_t MaxConnectionsPerAddress = 8;

// Time-outs, settable in whole seconds through the environment (read once, at start):
// NODE_IDLE_TIMEOUT, silence before a peer's connection is dropped (default 60);
// NODE_REPLY_TIMEOUT, silence before the start-up chain request has failed (default 10; the
// whole reply must also arrive within twelve times that); NODE_LINE_TIMEOUT, time for a peer to
// complete a line from its first byte (default 10).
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

// An accepted or outgoing connection.
struct PeerConn {
  int fd = -1;
  std::string peerAddr;  // remote ip:port, [ipv6]:port
  uint64_t id = 0;       // its slot among the accepted connections (0: outgoing)
};

struct Node {
  std::string Port;
  brv::Blockchain& Blockchain;
  std::vector<std::string> Peers;
  std::mutex mu;
  std::unordered_map<std::string, rateWindow> blockRateLimit;
  std::mutex rateMu;
  NodeTimeouts timeouts;

  Node(std::string port, brv::Blockchain& bc, NodeTimeouts t = {})
      : Port(std::move(port)), Blockchain(bc), timeouts(t) {}

  void AddPeer(const std::string& address);
  void SyncWithPeers();
  Status SendToPeer(const std::string& peer, const Message& msg);
  // Serves forever; returns only when the port cannot be listened on.
  Status Start();
  void PrintStatus();

  void handleConnection(PeerConn conn);
  // `reply`: the answer to our own start-up request (not counted against the peer's limit).
  // Returns false when a chain it carried was unusable (unreadable or refused).
  bool handleMessage(Message& msg, const PeerConn& conn, bool reply = false);
  void send(const PeerConn& conn, const Message& msg);
  // Counts one new-block message from `peerAddr`, under its RateKey; false past the limit.
  bool checkBlockRateLimit(const std::string& peerAddr);

 private:
  bool handleBlocks(Message& msg);
  void handleNewBlock(const Message& msg, const PeerConn& conn);
  // Counts one line that was not a message (or one "BLOCKS") from this address in its rate
  // window, without a word; false past the limit.
  bool countAgainstLimit(const std::string& peerAddr);
  // The "[Sécurité]" line, if any, for a refused candidate or new block.
  void reportCandidate(const Verdict& v);
  void reportNewBlock(const Verdict& v, const std::string& index);
  std::string tag() const { return "[Nœud:" + Port + "]"; }

  // Takes a connection slot for this address (0: refused), closing the connection idle longest
  // when every slot is taken.
  uint64_t admit(int fd, const std::string& key);
  void leave(uint64_t id);
  void setBusy(uint64_t id, bool busy);  // busy: a message of it is being handled

  std::chrono::steady_clock::time_point lastPrune_{};  // guarded by rateMu

  struct Slot {
    int fd;
    std::string key;
    std::chrono::steady_clock::time_point idleSince;
    bool busy = false;
  };
  std::mutex connMu_;  // guards the table and counts below; never held with another lock
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Slot> conns_;
  std::unordered_map<std::string, size_t> perAddress_;
  // The last "BLOCKS" line and the chain it encodes (length, tip hash); guarded by mu.
  std::shared_ptr<const std::string> blocksLine_;
  std::pair<size_t, std::string> blocksLineOf_;
  LargeLineTurns largeLines_{MaxLargeLines};
};

Node NewNode(const std::string& port, Blockchain& bc);
std::vector<std::string> ParsePeers(const std::string& peersStr);

}  // namespace brv
