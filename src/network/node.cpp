#include "network/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include "blockchain/outside_block.h"
#include "common/env.h"
#include "common/json.h"
#include "common/output.h"
#include "network/sockets.h"

namespace brv {

// ---- settings and rules ----------------------------------------------------------------------

NodeTimeouts NodeTimeoutsFromEnv() {
  NodeTimeouts t;
  SecondsSetting("NODE_IDLE_TIMEOUT", t.idle);
  SecondsSetting("NODE_REPLY_TIMEOUT", t.reply);
  SecondsSetting("NODE_LINE_TIMEOUT", t.line);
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

Node::Node(std::string port, ChainHost& host, NodeTimeouts t)
    : Port(std::move(port)), timeouts(t), host_(host) {}

Result<int> Node::Listen() {
  auto listening = ListenAll(Port);
  if (!listening.ok()) return Error::Wrap("erreur démarrage nœud", listening.error());
  PrintLine(tag() + " En écoute...");
  return *listening;
}

void Node::Serve(int lfd) {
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
    conn.id = slots_.Admit(fd, RateKey(conn.peerAddr));
    if (conn.id == 0) {
      ::close(fd);
      continue;
    }
    if (!spawn([this, conn] { handleConnection(conn); })) {
      slots_.Leave(conn.id);
      ::close(fd);
    }
  }
}

bool Node::spawn(std::function<void()> fn) {
  try {
    std::thread([this, fn = std::move(fn)] {
      if (threadStart) threadStart();
      fn();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Status Node::Start() {
  auto listening = Listen();
  if (!listening.ok()) return listening.error();
  Serve(*listening);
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
      slots_.SetBusy(conn.id, true);
      auto msg = DecodeMessage(line);
      ReleaseLine(line);
      bool keep = true;
      if (msg) {
        handleMessage(*msg, conn);
      } else {
        keep = countAgainstLimit(conn.peerAddr);  // a sender of junk is cut off
      }
      msg.reset();
      slots_.SetBusy(conn.id, false);
      reader.Done();
      if (large) ReleaseMemory();
      if (!keep) break;
    }
  }
  slots_.Leave(conn.id);  // before the descriptor can be reused by another connection
  ::close(conn.fd);
}

bool Node::handleMessage(Message& msg, const PeerConn& conn, bool reply) {
  if (msg.Type == "PING") {
    send(conn, Message{"PONG", Port});
  } else if (msg.Type == "GET_BLOCKS") {
    handleGetBlocks(conn);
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

void Node::handleGetBlocks(const PeerConn& conn) {
  // A whole chain may be tens of megabytes: an address gets a few at a time, and a slow reader
  // gives its slot up to a newcomer when all are taken.
  if (!slots_.BeginReply(conn.id)) {
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  std::shared_ptr<const std::string> line;
  host_.Read([&](const Blockchain& bc) {
    const auto& blocks = bc.Blocks;
    std::pair<size_t, std::string> of{blocks.size(), blocks.empty() ? "" : blocks.back()->Hash};
    std::lock_guard<std::mutex> lock(blocksLineMu_);
    if (!blocksLine_ || blocksLineOf_ != of) {
      blocksLine_.reset();  // the old text goes before the new one is made
      blocksLine_ = std::make_shared<const std::string>(
          EncodeMessage(Message{"BLOCKS", EncodeBlocks(blocks)}));
      blocksLineOf_ = std::move(of);
    }
    line = blocksLine_;
  });
  const bool whole = WriteAll(conn.fd, *line, timeouts.idle, conn.deadline,
                              [&](size_t n) { slots_.Wrote(conn.id, n); });
  slots_.EndReply(conn.id);
  if (whole) PrintLine(tag() + " Chaîne envoyée à " + conn.peerAddr);
}

bool Node::countAgainstLimit(const std::string& peerAddr) {
  const std::string key = RateKey(peerAddr);
  std::lock_guard<std::mutex> lock(rateMu_);
  int64_t count = 0;
  return CountBlockMessage(blockRateLimit_, key, Clock::now(), false, count);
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
  // The cheap rules while reading the chain, the hashes with no lock held (other peers and the
  // host's readers go on meanwhile), then the cheap rules again against the chain as it is by
  // then, under the host's write. Nothing is hashed there: should the chain have moved so that
  // blocks not yet proven count, they are proven outside and the whole is tried again.
  HashMemo proven;
  for (int attempt = 0; attempt < 3; ++attempt) {
    size_t fresh_from = 1;
    std::shared_ptr<HashMemo> known;
    Verdict v;
    host_.Read([&](const Blockchain& bc) {
      v = CheckCandidateRules(bc, incoming, &fresh_from);
      known = bc.memo;
    });
    if (!v.ok()) {
      reportCandidate(v);
      return v.rule == Rule::NotLonger;
    }
    if (!ProveLinks(std::span<const BlockPtr>(incoming).subspan(fresh_from - 1), *known, proven)) {
      reportCandidate({Rule::Hash, Error("intégrité invalide")});
      return false;
    }
    bool unproven = false;
    size_t length = 0;
    const Status saved = host_.Write([&](Blockchain& bc) -> std::optional<ChainChange> {
      size_t same = 1;
      v = CheckCandidateRules(bc, incoming, &same);
      if (!v.ok()) return std::nullopt;
      for (size_t i = same; i < incoming.size() && !unproven; ++i) {
        unproven = !proven.Known(*incoming[i]) && !bc.memo->Known(*incoming[i]);
      }
      if (unproven) return std::nullopt;
      ChainChange change;
      change.dropped.assign(bc.Blocks.begin() + static_cast<std::ptrdiff_t>(same), bc.Blocks.end());
      change.added.assign(incoming.begin() + static_cast<std::ptrdiff_t>(same), incoming.end());
      v = bc.ReplaceBy(incoming, &proven);
      if (!v.ok()) return std::nullopt;
      length = bc.Blocks.size();
      return change;
    });
    if (unproven) continue;
    if (!v.ok()) {
      reportCandidate(v);
      return v.rule == Rule::NotLonger;
    }
    // Said once the chain is on disk: a stop right after the line loses nothing.
    if (saved.ok()) {
      PrintLine(tag() + " Chaîne synchronisée (" + std::to_string(length) + " blocs)");
    } else {
      PrintLine(tag() + " Chaîne synchronisée (" + std::to_string(length) +
                " blocs) mais non sauvegardée : " + saved.message());
    }
    return true;
  }
  return false;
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
  // the hash is computed outside the host's lock and the rules run again against the tip of
  // then.
  bool ahead = false;
  auto onTip = [&](const Blockchain& bc) -> Verdict {
    if (bc.Blocks.empty()) return {Rule::Link, Error("chaîne vide")};
    if (Status s = CheckCheckpoint(*block); !s.ok()) return {Rule::Checkpoint, s};
    if (Status s = CheckLink(*bc.GetLastBlock(), *block); !s.ok()) {
      ahead = block->Index > bc.GetLastBlock()->Index;
      return {Rule::Link, s};
    }
    return {};
  };
  OutsideBlock outside(block);
  Verdict v;
  host_.Read([&](const Blockchain& bc) {
    v = onTip(bc);
    if (v.ok()) v = outside.Check(bc);
  });
  if (!v.ok()) {
    if (ahead) catchUp();
    return reportNewBlock(v, index);
  }
  if (outside.NeedsProof()) {
    std::lock_guard<std::mutex> turn(hashTurn_);
    if (Status s = outside.Prove(); !s.ok()) return reportNewBlock({Rule::Hash, s}, index);
  }
  const Status saved = host_.Write([&](Blockchain& bc) -> std::optional<ChainChange> {
    v = onTip(bc);
    if (v.ok()) v = outside.Append(bc);
    if (!v.ok()) return std::nullopt;
    return ChainChange{{block}, {}};
  });
  if (!v.ok()) return reportNewBlock(v, index);
  // Said once the chain is on disk: a stop right after the line loses nothing.
  if (saved.ok()) {
    PrintLine(tag() + " Nouveau bloc #" + index + " accepté");
  } else {
    PrintLine(tag() + " Nouveau bloc #" + index + " accepté mais non sauvegardé : " +
              saved.message());
  }
}

void Node::send(const PeerConn& conn, const Message& msg) {
  (void)WriteAll(conn.fd, EncodeMessage(msg), timeouts.idle, conn.deadline);
}

bool Node::checkBlockRateLimit(const std::string& peerAddr) {
  const std::string key = RateKey(peerAddr);
  std::lock_guard<std::mutex> lock(rateMu_);
  const Clock::time_point now = Clock::now();
  const bool prune = now - lastPrune_ >= std::chrono::seconds(10);
  if (prune) lastPrune_ = now;
  int64_t count = 0;
  if (CountBlockMessage(blockRateLimit_, key, now, prune, count)) return true;
  PrintLine("[Sécurité] Rate limit atteint pour " + key + " (" + std::to_string(count) +
            " blocs/min)");
  return false;
}

void Node::PrintStatus() {
  size_t blocks = 0;
  int64_t supply = 0;
  host_.Read([&](const Blockchain& bc) {
    blocks = bc.Blocks.size();
    supply = bc.TotalSupply;
  });
  PrintLine(tag() + " Pairs: " + std::to_string(Peers().size()) +
            " | Blocs: " + std::to_string(blocks) + " | Supply: " + std::to_string(supply) +
            " BRV");
}

}  // namespace brv
