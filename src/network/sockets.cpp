/*
 * Opens, waits on and writes to TCP sockets with every wait tied to a point in time. Dial splits
 * the address, resolves it and tries the results in turn under one deadline; ListenAll binds
 * either the address in NODE_HOST or all interfaces. Both return an open descriptor that the
 * caller must close, or an Error worded by NetError or on the spot. WriteAll relies on the
 * non-blocking mode Dial sets: a full buffer then comes back at once and WaitFor does the waiting.
 */
#include "network/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/env.h"
#include "common/text.h"

namespace brv {
namespace {

// The present flags are read first, so that the others are kept.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// The time left in the form poll takes. A past deadline gives 0, since a negative value would make
// poll wait without end; the cap, about 12 days, keeps a far deadline such as time_point::max()
// within an int.
int MillisUntil(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    // For "[v6]:80", close is 3, so the host is the 2 characters after the bracket and the port
    // starts at 5.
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
  // The host may be empty, as in ":80"; the port may not.
  return !port.empty();
}

// Listens on the one address NODE_HOST names (a private deployment, the tests' loopback).
Result<int> listenOn(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out a name lookup, so the host must be a numeric address.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    return Error("adresse d'écoute invalide « " + host + " »");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted node bind its port while old connections still linger in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved at once, because close and freeaddrinfo may change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Error(NetError(err));
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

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

std::string AddrText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its final zero.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    // A mapped address carries the IPv4 one in its last 4 bytes, 12 to 15; written this way, a
    // peer reads the same whichever kind of listener took it.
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
  // sockaddr_storage is large enough for either family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return AddrText(reinterpret_cast<sockaddr*>(&ss));
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each turn, so signals that interrupt poll do not
    // lengthen the wait.
    int n = ::poll(&p, 1, MillisUntil(deadline));
    // An error or a hang-up also ends the wait here, so the caller must learn from its next call
    // on fd whether it is usable.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<int> Dial(const std::string& peer, std::chrono::seconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string host, port;
  if (!SplitHostPort(peer, host, port)) return Error("adresse invalide");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address.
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
    // Set before connect, which would otherwise block for as long as the system likes; the
    // descriptor stays in this mode for its later use.
    SetNonBlocking(s);
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (WaitFor(s, POLLOUT, deadline)) {
        // A socket turns writable when the attempt ends, well or badly; SO_ERROR tells which, and
        // is put in errno so that both paths below read the failure from one place.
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
    // The deadline is shared by all addresses: time spent on a silent one is gone for the next.
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error(NetError(last_err));
  return fd;
}

Result<int> ListenAll(const std::string& port_text) {
  const auto parsed = ParsePort(port_text);
  if (!parsed || *parsed == 0) return Error("port invalide « " + port_text + " »");
  const uint16_t port = *parsed;
  if (const std::string host = GetEnv("NODE_HOST"); !host.empty()) return listenOn(host, port);
  int one = 1;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Must be cleared before bind for IPv4 peers to be accepted as well, as the system default may
    // be either.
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
      // Only a system without usable IPv6 goes on to plain IPv4. Another failure, such as a port
      // in use, is reported as it stands.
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

// `idle` starts afresh at each wait while `deadline` does not move: with 5 s of idle, a peer that
// takes a piece every 4 s is served until the deadline. On false, part of the data may already
// have gone out, so the connection cannot carry another message.
bool WriteAll(int fd, std::string_view data, std::chrono::seconds idle, Clock::time_point deadline,
              const std::function<void(size_t)>& wrote) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the SIGPIPE sent otherwise would
    // end the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (wrote) wrote(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(fd, POLLOUT, std::min(deadline, Clock::now() + idle))) {
      continue;
    }
    return false;
  }
  return true;
}

void ReleaseLine(std::string& line) { std::string().swap(line); }

// Only memory already freed can go back, so large strings must be released first, as with
// ReleaseLine.
void ReleaseMemory() { ::malloc_trim(0); }

}  // namespace brv
