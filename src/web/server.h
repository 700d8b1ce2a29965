// The HTTP/1.1 server under the explorer: plain HTTP on all interfaces, handlers run on a
// worker pool so that slow handlers and idle keep-alive connections never hold up the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/status.h"
#include "web/http.h"

namespace brv {

struct ServerConfig {
  std::string host;  // listen address; empty: every interface
  std::string port;
  std::chrono::seconds readTimeout{15};   // from the first byte of a request to its end
  std::chrono::seconds writeTimeout{30};  // without progress while sending an answer
  std::chrono::seconds idleTimeout{60};   // waiting for the next request on a kept connection
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
  // Requests for which this answers true are handled on the network thread that read them,
  // without the hop to a worker and back: only for handlers that never wait (files, figures
  // held in memory). Unset: every request goes to the workers.
  std::function<bool(const Request&)> runsInline;
  // Request bodies are held whole in memory: beyond this many bytes of bodies being read or
  // handled at once, a request with a body is answered 503 at once.
  size_t maxBodyBytesInFlight = 64 << 20;
  // One client's share of those bytes (by `requestKey`): whatever one client holds, the rest
  // stays for the others.
  size_t maxBodyBytesPerClient = 8 << 20;
  // Open connections of one client (by `clientKey`) beyond which a new one is answered 503.
  size_t maxConnectionsPerClient = 64;
  // Requests of one client (by `requestKey`) being read or handled at once, beyond which the
  // next is answered 503: through a trusted proxy, whose connections are not counted per client,
  // this is each client's share of them.
  size_t maxRequestsPerClient = 64;
  // The key a connection's peer address is counted under; empty: not counted (a trusted proxy,
  // which speaks for many clients). Unset: every address counted as it is.
  std::function<std::string(const std::string& ip)> clientKey;
  // The key a request is counted under once its header is read (the client behind a trusted
  // proxy). Unset: the peer's address.
  std::function<std::string(const Request& r)> requestKey;
};

// Listens on "host:port" and serves `root`; returns only when listening fails.
Status ListenAndServe(const ServerConfig& cfg, Handler root);

}  // namespace brv
