// The HTTP/1.1 server under the explorer: plain HTTP on all interfaces, handlers run on a
// worker pool so that slow handlers and idle keep-alive connections never hold up the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/status.h"
#include "explorer/http.h"

namespace brv {

struct ServerConfig {
  std::string host;  // listen address; empty: every interface
  std::string port;
  std::chrono::seconds readTimeout{15};   // from the first byte of a request to its end
  std::chrono::seconds writeTimeout{30};  // without progress while sending an answer
  std::chrono::seconds idleTimeout{60};   // waiting for the next request on a kept connection
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
};

// Listens on "host:port" and serves `root`; returns only when listening fails.
Status ListenAndServe(const ServerConfig& cfg, Handler root);

}  // namespace brv
