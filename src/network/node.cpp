#include "network/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/json.h"
#include "common/output.h"
#include "common/text.h"

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;

// ---- sockets ---------------------------------------------------------------------------------

std::string NetError(int err) {
  switch (err) {
    case ECONNREFUSED: return "connexion refusée";
    case ETIMEDOUT: return "délai de connexion dépassé";
    case EHOSTUNREACH: return "hôte injoignable";
    case ENETUNREACH: return "réseau injoignable";
    case EADDRINUSE: return "adresse déjà utilisée";
    case EADDRNOTAVAIL: return "adresse indisponible";
    case EACCES: return "permission refusée";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    default: return "erreur réseau (errno " + std::to_string(err) + ")";
  }
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {  // IPv4 peers of the dual-stack listener
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + port;
  }
  return "?";
}

std::string RemoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return AddrText(reinterpret_cast<sockaddr*>(&ss));
}

int MillisUntil(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits for `events` on fd until `deadline`; false on time-out or failure.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find("]:");
    if (close == std::string::npos) return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // a bare IPv6 address is ambiguous
  }
  return !port.empty();
}

Result<int> Dial(const std::string& peer, std::chrono::seconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string host, port;
  if (!SplitHostPort(peer, host, port)) return Error("adresse invalide");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    return Error("hôte ou port inconnu");
  }
  int last_err = ETIMEDOUT;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last_err = errno;
      continue;
    }
    SetNonBlocking(s);
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (WaitFor(s, POLLOUT, deadline)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      fd = s;
    } else {
      last_err = errno;
      ::close(s);
    }
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error(NetError(last_err));
  return fd;
}

// Listens on the one address NODE_HOST names (a private deployment, the tests' loopback).
Result<int> listenOn(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    return Error("adresse d'écoute invalide « " + host + " »");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Error(NetError(err));
  }
  ::freeaddrinfo(res);
  return fd;
}

// Listens on every interface (IPv6 and IPv4 on one socket where the system allows it), or on
// NODE_HOST's address when it is set. Port 0 is refused: the node's port is its name.
Result<int> ListenAll(const std::string& port_text) {
  const auto parsed = ParsePort(port_text);
  if (!parsed || *parsed == 0) return Error("port invalide « " + port_text + " »");
  const uint16_t port = *parsed;
  if (const std::string host = GetEnv("NODE_HOST"); !host.empty()) return listenOn(host, port);
  int one = 1;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      ::close(fd);
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return Error(NetError(err));
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(NetError(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      ::close(fd);
      return Error(NetError(err));
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error(NetError(err));
  }
  return fd;
}

// Writes everything or gives up after `idle` without progress.
void WriteAll(int fd, std::string_view data, std::chrono::seconds idle) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(fd, POLLOUT, Clock::now() + idle)) {
      continue;
    }
    return;
  }
}

// Frees a handled line's memory at once (clear() would keep its capacity).
void ReleaseLine(std::string& line) { std::string().swap(line); }

// Hands the memory of a large line back to the system: the allocator would keep it otherwise.
void ReleaseMemory() { ::malloc_trim(0); }

// ---- line framing ----------------------------------------------------------------------------

enum class ReadResult { Line, Closed, TooLong, TimedOut, Failed };

// Reads line-feed-terminated lines of at most MaxLineBytes (line end included). A line must be
// complete within `line_limit` of its first byte. A line that grows past LargeLineBytes must
// first take one of the `large` turns, held until Done().
class LineReader {
 public:
  LineReader(int fd, std::chrono::seconds idle, std::chrono::seconds line_limit,
             Clock::time_point deadline, std::counting_semaphore<MaxLargeLines>* large)
      : fd_(fd), idle_(idle), lineLimit_(line_limit), deadline_(deadline), large_(large) {}
  ~LineReader() { Done(); }

  ReadResult Next(std::string& line) {
    for (;;) {
      size_t pos = buf_.find('\n', std::max(scanned_, start_));
      if (pos != std::string::npos) {
        if (pos + 1 - start_ > MaxLineBytes) return ReadResult::TooLong;
        TakeLine(pos, line);
        return ReadResult::Line;
      }
      scanned_ = buf_.size();
      const size_t pending = buf_.size() - start_;
      if (pending >= MaxLineBytes) return ReadResult::TooLong;
      Clock::time_point until = std::min(deadline_, Clock::now() + idle_);
      if (pending > 0) until = std::min(until, lineStart_ + lineLimit_);
      if (pending > LargeLineBytes && large_ != nullptr && !holds_turn_) {
        if (!large_->try_acquire_until(until)) return ReadResult::TimedOut;
        holds_turn_ = true;
      }
      if (!WaitFor(fd_, POLLIN, until)) return ReadResult::TimedOut;
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (start_ > 0) {  // drop the lines already handed out, once per read
          buf_.erase(0, start_);
          scanned_ -= std::min(scanned_, start_);
          start_ = 0;
        }
        if (buf_.empty()) lineStart_ = Clock::now();
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 0 && pending > 0) {  // a last line without its line feed still counts
        TakeLine(buf_.size(), line);
        return ReadResult::Line;
      }
      return n == 0 ? ReadResult::Closed : ReadResult::Failed;
    }
  }

  // The line returned last has been handled: its large-line turn, if any, goes back.
  void Done() {
    if (holds_turn_) {
      large_->release();
      holds_turn_ = false;
    }
  }

 private:
  // Short lines are copied out; a long one is moved out without copying, and only what follows
  // it (less than one read) is copied, so a long line leaves no large buffer behind.
  void TakeLine(size_t end, std::string& line) {
    const size_t len = end - start_;
    if (len >= LargeLineBytes) {
      std::string rest = end + 1 < buf_.size() ? buf_.substr(end + 1) : std::string();
      line = std::move(buf_);
      if (start_ > 0) line.erase(0, start_);
      line.resize(len);
      buf_ = std::move(rest);
      start_ = 0;
    } else {
      line.assign(buf_, start_, len);
      start_ = std::min(end + 1, buf_.size());
    }
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    scanned_ = start_;
    lineStart_ = Clock::now();  // the rest of the buffer, if any, began arriving by now
  }

  int fd_;
  std::chrono::seconds idle_;
  std::chrono::seconds lineLimit_;
  Clock::time_point deadline_;
  std::counting_semaphore<MaxLargeLines>* large_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed before this
  Clock::time_point lineStart_{};
  bool holds_turn_ = false;
};

}  // namespace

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
