#include "network/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/json.h"
#include "common/output.h"
#include "network/line_reader.h"
#include "network/sockets.h"

namespace brv {

// ---- settings and rules ----------------------------------------------------------------------

NodeTimeouts NodeTimeoutsFromEnv() {
  NodeTimeouts t;
  auto read = [](const char* name, std::chrono::seconds& into) {
    const std::string v = GetEnv(name);
    if (v.empty() || v.size() > 6 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return;
    }
    if (const int n = std::stoi(v); n > 0) into = std::chrono::seconds(n);
  };
  read("NODE_IDLE_TIMEOUT", t.idle);
  read("NODE_REPLY_TIMEOUT", t.reply);
  read("NODE_LINE_TIMEOUT", t.line);
  return t;
}

bool CountBlockMessage(std::unordered_map<std::string, rateWindow>& table, const std::string& key,
                       Clock::time_point now, bool prune, int64_t& count) {
  if (prune) {
    std::erase_if(table, [now](const auto& kv) { return now - kv.second.WindowStart > RateWindow; });
  }
  auto it = table.find(key);
  if (it == table.end() || now - it->second.WindowStart > RateWindow) {
    table[key] = rateWindow{1, now};
    count = 1;
    return true;
  }
  count = ++it->second.Count;
  return count <= MaxBlocksPerPeerPerMinute;
}

std::string RateKey(const std::string& peer_addr) {
  if (!peer_addr.empty() && peer_addr[0] == '[') {
    const std::string ip = peer_addr.substr(1, peer_addr.find(']') - 1);
    in6_addr a{};
    if (::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return ip;
    std::memset(&a.s6_addr[8], 0, 8);
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return std::string(buf) + "/64";
  }
  return peer_addr.substr(0, peer_addr.rfind(':'));
}

// ---- the node --------------------------------------------------------------------------------

Node NewNode(const std::string& port, Blockchain& bc) {
  return Node(port, bc, NodeTimeoutsFromEnv());
}

std::vector<std::string> ParsePeers(const std::string& peersStr) {
  std::vector<std::string> peers;
  size_t start = 0;
  while (start <= peersStr.size()) {
    size_t comma = peersStr.find(',', start);
    if (comma == std::string::npos) comma = peersStr.size();
    std::string part = peersStr.substr(start, comma - start);
    const char* ws = " \t\n\r\v\f";
    size_t first = part.find_first_not_of(ws);
    if (first != std::string::npos) {
      peers.push_back(part.substr(first, part.find_last_not_of(ws) - first + 1));
    }
    start = comma + 1;
  }
  return peers;
}

void Node::AddPeer(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu);
  if (std::find(Peers.begin(), Peers.end(), address) != Peers.end()) return;
  Peers.push_back(address);
  PrintLine(tag() + " Pair ajouté : " + address);
}

void Node::SyncWithPeers() {
  for (const auto& peer : Peers) {
    PrintLine(tag() + " Synchronisation avec " + peer + "...");
    if (Status s = SendToPeer(peer, Message{"GET_BLOCKS", ""}); !s.ok()) {
      PrintLine(tag() + " Erreur: " + s.message());
    }
  }
}

Status Node::SendToPeer(const std::string& peer, const Message& msg) {
  auto dialed = Dial(peer, ConnectTimeout);
  if (!dialed.ok()) return Error::Wrap("impossible de joindre " + peer, dialed.error());
  PeerConn conn{*dialed, RemoteAddr(*dialed)};
  send(conn, msg);
  Status result;
  if (msg.Type == "GET_BLOCKS") {
    // A whole chain may take a while, so the line limit is the whole reply's.
    LineReader reader(conn.fd, timeouts.reply, timeouts.replyTotal(),
                      Clock::now() + timeouts.replyTotal(), nullptr);
    std::string line;
    std::string unusable;
    switch (reader.Next(line)) {
      case ReadResult::Line: {
        auto reply = DecodeMessage(line);
        ReleaseLine(line);
        if (!reply) {
          unusable = "réponse illisible";
        } else if (reply->Type != "BLOCKS") {
          handleMessage(*reply, conn, true);
          unusable = "réponse inattendue";
        } else if (!handleMessage(*reply, conn, true)) {
          unusable = "chaîne refusée";
        }
        break;
      }
      case ReadResult::TimedOut:
        result = Error("pas de réponse de " + peer + " dans le délai imparti");
        break;
      case ReadResult::TooLong: unusable = "réponse trop longue"; break;
      default: unusable = "connexion fermée sans réponse"; break;
    }
    if (!unusable.empty()) {
      PrintLine(tag() + " Aucune chaîne utilisable reçue de " + peer + " : " + unusable);
    }
  }
  ::close(conn.fd);
  return result;
}

Status Node::Start() {
  auto listening = ListenAll(Port);
  if (!listening.ok()) return Error::Wrap("erreur démarrage nœud", listening.error());
  const int lfd = *listening;
  PrintLine(tag() + " En écoute...");
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let connections end
      }
      continue;
    }
    // Answers are written in pieces: without this a reply waits on the peer's delayed ack.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    PeerConn conn{fd, AddrText(reinterpret_cast<sockaddr*>(&ss))};
    conn.id = admit(fd, RateKey(conn.peerAddr));
    if (conn.id == 0) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, conn] { handleConnection(conn); }).detach();
    } catch (...) {
      leave(conn.id);
      ::close(fd);
    }
  }
}

uint64_t Node::admit(int fd, const std::string& key) {
  std::lock_guard<std::mutex> lock(connMu_);
  if (perAddress_[key] >= MaxConnectionsPerAddress) return 0;
  if (conns_.size() >= MaxConnections) {
    // The connection idle longest makes room: idle ones cost a slot and give nothing.
    auto oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (!it->second.busy && (oldest == conns_.end() ||
                               it->second.idleSince < oldest->second.idleSince)) {
        oldest = it;
      }
    }
    if (oldest == conns_.end()) {
      if (perAddress_[key] == 0) perAddress_.erase(key);
      return 0;
    }
    ::shutdown(oldest->second.fd, SHUT_RDWR);  // its thread sees the end and closes it
    if (--perAddress_[oldest->second.key] == 0) perAddress_.erase(oldest->second.key);
    conns_.erase(oldest);
  }
  ++perAddress_[key];
  const uint64_t id = nextId_++;
  conns_.emplace(id, Slot{fd, key, Clock::now(), false});
  return id;
}

void Node::leave(uint64_t id) {
  std::lock_guard<std::mutex> lock(connMu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;  // already made room for another
  if (--perAddress_[it->second.key] == 0) perAddress_.erase(it->second.key);
  conns_.erase(it);
}

void Node::setBusy(uint64_t id, bool busy) {
  std::lock_guard<std::mutex> lock(connMu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.busy = busy;
  it->second.idleSince = Clock::now();
}

void Node::handleConnection(PeerConn conn) {
  {
    LineReader reader(conn.fd, timeouts.idle, timeouts.line, Clock::time_point::max(),
                      &largeLines_);
    std::string line;
    while (reader.Next(line) == ReadResult::Line) {
      // Blank lines cost nothing and count for nothing.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const bool large = line.size() > LargeLineBytes;
      setBusy(conn.id, true);
      auto msg = DecodeMessage(line);
      ReleaseLine(line);
      bool keep = true;
      if (msg) {
        handleMessage(*msg, conn);
      } else {
        keep = countAgainstLimit(conn.peerAddr);  // a sender of junk is cut off
      }
      msg.reset();
      setBusy(conn.id, false);
      reader.Done();
      if (large) ReleaseMemory();
      if (!keep) break;
    }
  }
  leave(conn.id);  // before the descriptor can be reused by another connection
  ::close(conn.fd);
}

bool Node::handleMessage(Message& msg, const PeerConn& conn, bool reply) {
  if (msg.Type == "PING") {
    send(conn, Message{"PONG", Port});
  } else if (msg.Type == "GET_BLOCKS") {
    std::shared_ptr<const std::string> line;
    {
      std::lock_guard<std::mutex> lock(mu);
      const auto& blocks = Blockchain.Blocks;
      std::pair<size_t, std::string> of{blocks.size(), blocks.empty() ? "" : blocks.back()->Hash};
      if (!blocksLine_ || blocksLineOf_ != of) {
        blocksLine_.reset();  // the old text goes before the new one is made
        blocksLine_ = std::make_shared<const std::string>(
            EncodeMessage(Message{"BLOCKS", EncodeBlocks(blocks)}));
        blocksLineOf_ = std::move(of);
      }
      line = blocksLine_;
    }
    WriteAll(conn.fd, *line, timeouts.idle);
    PrintLine(tag() + " Chaîne envoyée à " + conn.peerAddr);
  } else if (msg.Type == "BLOCKS") {
    // Nobody sends a chain unasked: an unsolicited one counts against the sender's limit.
    if (!reply && !countAgainstLimit(conn.peerAddr)) {
      PrintLine("[Sécurité] Chaîne refusée (rate limit) de " + conn.peerAddr);
      return false;
    }
    return handleBlocks(msg);
  } else if (msg.Type == "NEW_BLOCK") {
    handleNewBlock(msg, conn);
  }
  return true;
}

bool Node::countAgainstLimit(const std::string& peerAddr) {
  const std::string key = RateKey(peerAddr);
  std::lock_guard<std::mutex> lock(rateMu);
  int64_t count = 0;
  return CountBlockMessage(blockRateLimit, key, Clock::now(), false, count);
}

void Node::reportCandidate(const Verdict& v) {
  switch (v.rule) {
    case Rule::None:
    case Rule::NotLonger: return;  // ordinary: a peer just behind us
    case Rule::Checkpoint:
    case Rule::Reorg: PrintLine("[Sécurité] " + v.status.message()); return;
    case Rule::Genesis:
    case Rule::Hash: PrintLine("[Sécurité] Chaîne refusée : " + v.status.message()); return;
    default:
      PrintLine("[Sécurité] Chaîne refusée au bloc #" + std::to_string(v.at) + " : " +
                v.status.message());
  }
}

void Node::reportNewBlock(const Verdict& v, const std::string& index) {
  switch (v.rule) {
    case Rule::None:
    case Rule::Link: return;  // a block on another tip is ordinary (a race between miners)
    case Rule::Checkpoint: PrintLine("[Sécurité] Nouveau bloc #" + index + " viole un checkpoint"); return;
    default: PrintLine("[Sécurité] Nouveau bloc #" + index + " refusé : " + v.status.message());
  }
}

bool Node::handleBlocks(Message& msg) {
  // Read block by block, each bounded; a block that cannot link to the one before stops the
  // reading at once, so junk costs no memory.
  std::vector<BlockPtr> incoming;
  auto take = [&](size_t pos, BlockPtr b) -> Status {
    if (pos > 0 && (b->Hash.size() != 64 || b->PreviousHash != incoming.back()->Hash)) {
      return Error("intégrité invalide");
    }
    incoming.push_back(std::move(b));
    return Status::Ok();
  };
  Status why;
  size_t at = 0;
  const PayloadFault fault = ReadBlocks(msg.Payload, MaxBlockBytes, take, &why, &at);
  ReleaseLine(msg.Payload);
  if (fault == PayloadFault::Malformed) return false;
  if (fault == PayloadFault::TooBig) {
    PrintLine("[Sécurité] Chaîne refusée au bloc #" + std::to_string(at) + " : " +
              BlockTooBig().message());
    return false;
  }
  if (fault == PayloadFault::Refused) {
    reportCandidate({Rule::Hash, why});
    return false;
  }
  // The cheap rules under the lock, the hashes outside it (other peers are served meanwhile),
  // then everything again under the lock against the chain as it is by then.
  size_t fresh_from = 1;
  std::shared_ptr<HashMemo> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    Verdict v = CheckCandidateRules(Blockchain, incoming, &fresh_from);
    if (!v.ok()) {
      reportCandidate(v);
      return v.rule == Rule::NotLonger;
    }
    known = Blockchain.memo;
  }
  HashMemo proven;
  if (!ProveLinks(std::span<const BlockPtr>(incoming).subspan(fresh_from - 1), *known, proven)) {
    reportCandidate({Rule::Hash, Error("intégrité invalide")});
    return false;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (Verdict v = Blockchain.ReplaceBy(incoming, &proven); !v.ok()) {
    reportCandidate(v);
    return v.rule == Rule::NotLonger;
  }
  PrintLine(tag() + " Chaîne synchronisée (" + std::to_string(Blockchain.Blocks.size()) +
            " blocs)");
  (void)Blockchain.Save();
  return true;
}

void Node::handleNewBlock(const Message& msg, const PeerConn& conn) {
  if (!checkBlockRateLimit(conn.peerAddr)) {
    PrintLine("[Sécurité] Bloc refusé (rate limit) de " + conn.peerAddr);
    return;
  }
  auto block = std::make_shared<Block>();
  switch (ReadBlock(msg.Payload, MaxBlockBytes, *block)) {
    case PayloadFault::None: break;
    case PayloadFault::TooBig:
      PrintLine("[Sécurité] Nouveau bloc de " + conn.peerAddr + " refusé : " +
                BlockTooBig().message());
      return;
    default: return;
  }
  const std::string index = std::to_string(block->Index);

  // Checkpoint first, then a block on another tip is dropped silently, then the other rules;
  // the hash is computed outside the lock and the rules run again against the tip of then.
  auto check = [&]() -> Verdict {
    if (Blockchain.Blocks.empty()) return {Rule::Link, Error("chaîne vide")};
    if (Status s = CheckCheckpoint(*block); !s.ok()) return {Rule::Checkpoint, s};
    if (Status s = CheckLink(*Blockchain.GetLastBlock(), *block); !s.ok()) return {Rule::Link, s};
    return CheckOutsideBlock(Blockchain.Blocks, *block);
  };
  std::shared_ptr<HashMemo> known;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (Verdict v = check(); !v.ok()) return reportNewBlock(v, index);
    known = Blockchain.memo;
  }
  HashMemo proven;
  if (!known->Known(*block)) {
    if (Status s = CheckHash(*block, &proven); !s.ok()) {
      return reportNewBlock({Rule::Hash, s}, index);
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  Verdict v = check();
  if (v.ok()) v = Blockchain.Append(block, Origin::Outside, &proven);
  if (!v.ok()) return reportNewBlock(v, index);
  PrintLine(tag() + " Nouveau bloc #" + index + " accepté");
  (void)Blockchain.Save();
}

void Node::send(const PeerConn& conn, const Message& msg) {
  WriteAll(conn.fd, EncodeMessage(msg), timeouts.idle);
}

bool Node::checkBlockRateLimit(const std::string& peerAddr) {
  const std::string key = RateKey(peerAddr);
  std::lock_guard<std::mutex> lock(rateMu);
  const Clock::time_point now = Clock::now();
  const bool prune = now - lastPrune_ >= std::chrono::seconds(10);
  if (prune) lastPrune_ = now;
  int64_t count = 0;
  if (CountBlockMessage(blockRateLimit, key, now, prune, count)) return true;
  PrintLine("[Sécurité] Rate limit atteint pour " + key + " (" + std::to_string(count) +
            " blocs/min)");
  return false;
}

void Node::PrintStatus() {
  PrintLine(tag() + " Pairs: " + std::to_string(Peers.size()) +
            " | Blocs: " + std::to_string(Blockchain.Blocks.size()) +
            " | Supply: " + std::to_string(Blockchain.TotalSupply) + " BRV");
}

}  // namespace brv
