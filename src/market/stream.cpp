// The exchange's live ticker stream (WebSocket over TLS, or plain for ws:// URLs), its
// reconnection loop, and the background start of all the market feeds.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "common/output.h"
#include "market/market.h"

namespace brv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Applied more than once: the TCP connect and the TLS handshake share one such delay, and the
// WebSocket handshake gets its own. Name resolution is not covered by it.
constexpr auto ConnectTimeout = std::chrono::seconds(10);
// The exchange pushes every second: a stream silent this long (even mid-frame) is dead.
constexpr auto IdleTimeout = std::chrono::seconds(30);
// 16 MiB, or 16,777,216 bytes. A larger message fails the read, which ends the connection like any
// other read error.
constexpr size_t MaxStreamMessage = 16u << 20;

// After a successful parse, host is non-empty and carries no IPv6 brackets, port is filled in, and
// prefix is either empty or starts with a slash and does not end with one.
struct WsTarget {
  bool tls = true;
  std::string host, port, prefix;
};

Result<WsTarget> parseWsURL(const std::string& url) {
  WsTarget t;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    t.tls = false;
    rest = url.substr(5);
  } else {
    return Error("URL WebSocket invalide: " + url);
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // Trailing slashes go because the stream path appended later begins with one; a lone "/" becomes
  // an empty prefix.
  if (slash != std::string::npos) t.prefix = rest.substr(slash);
  while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
  // A bracketed IPv6 address has colons of its own, so its port is looked for only after the
  // closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error("URL WebSocket invalide: " + url);
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      t.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return Error("URL WebSocket invalide: " + url);
  // Covers both a missing port and an empty one, as in "host:".
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

// Runs the io_context until the operation started by `start` completes.
template <typename Start>
beast::error_code await(net::io_context& ioc, Start&& start) {
  beast::error_code result;
  bool done = false;
  // The handler writes to locals of this frame by reference. Results after the error code are
  // swallowed, so a caller that needs them must store them in its own handler first.
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and run_one would then return 0 at once.
  // Restarting lets successive operations share the same context.
  ioc.restart();
  // One operation can take several handlers, timers included, so they are run one by one until the
  // final one sets done.
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

std::string hostHeader(const WsTarget& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  const bool defaultPort = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  return defaultPort ? h : h + ":" + t.port;
}

// Reads messages into the cache until a read fails; returns that failure.
template <typename Ws>
Status readLoop(net::io_context& ioc, Ws& ws) {
  PrintLine("[Binance] WebSocket connecté — flux temps réel actif");
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec = await(ioc, [&](auto&& h) { ws.async_read(buffer, std::move(h)); });
    if (ec) {
      PrintLine("[Binance] Erreur lecture WebSocket: " + ec.message());
      beast::error_code ignored;
      // The stream has already failed, so the socket is closed without a WebSocket closing
      // handshake, and the read's error is the one reported.
      beast::get_lowest_layer(ws).socket().close(ignored);
      return Error(ec.message());
    }
    auto data = buffer.data();
    // The view points into the buffer and is valid only until the consume below.
    processBinanceWSMsg(
        std::string_view(static_cast<const char*>(data.data()), data.size()));
    // async_read appends to the buffer: without this, the next call would receive the old message
    // and the new one joined together.
    buffer.consume(buffer.size());
  }
}

// Must run before the WebSocket handshake, which its handshake timeout governs. Callers first
// disable the TCP stream's own deadline so that the two timers do not compete.
template <typename Ws>
void setStreamOptions(Ws& ws) {
  websocket::stream_base::timeout opt;
  opt.handshake_timeout = ConnectTimeout;
  opt.idle_timeout = IdleTimeout;
  opt.keep_alive_pings = true;
  ws.set_option(opt);
  ws.read_message_max(MaxStreamMessage);
}

Status connectFailed(const std::string& why) {
  PrintLine("[Binance] Erreur WebSocket: " + why);
  return Error(why);
}

}  // namespace

// Carries one connection through its whole life and blocks until it fails. It never returns
// success: every exit goes through connectFailed or readLoop, and both log the reason.
Status runBinanceWS() {
  PrintLine("[Binance] Connexion WebSocket...");
  auto target = parseWsURL(marketSettings().binanceWS);
  if (!target.ok()) return connectFailed(target.message());
  const std::string path = target->prefix + "/ws/!ticker@arr";

  net::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = await(ioc, [&](auto&& h) {
    resolver.async_resolve(target->host, target->port,
                           [&, h = std::move(h)](beast::error_code e,
                                                 tcp::resolver::results_type r) mutable {
                             // await keeps only the error code, so the endpoints are saved here
                             // before its handler is called.
                             endpoints = std::move(r);
                             h(e);
                           });
  });
  if (ec) return connectFailed(ec.message());

  if (!target->tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).expires_after(ConnectTimeout);
    ec = await(ioc, [&](auto&& h) {
      beast::get_lowest_layer(ws).async_connect(
          endpoints, [h = std::move(h)](beast::error_code e, auto&&) mutable { h(e); });
    });
    if (ec) return connectFailed(ec.message());
    beast::get_lowest_layer(ws).expires_never();
    setStreamOptions(ws);
    ec = await(ioc, [&](auto&& h) { ws.async_handshake(hostHeader(*target), path, std::move(h)); });
    if (ec) return connectFailed(ec.message());
    return readLoop(ioc, ws);
  }

  // Declared before the stream that uses it, so it is destroyed after it.
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_peer);
  const std::string& ca = marketSettings().caFile;
  // A configured CA file is used instead of the system's certificate store; a loading error from
  // either branch is caught below.
  if (!ca.empty()) {
    ctx.load_verify_file(ca, ec);
  } else {
    ctx.set_default_verify_paths(ec);
  }
  if (ec) return connectFailed(ec.message());

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  SSL* ssl = ws.next_layer().native_handle();
  // The certificate must name the host: an IP address by its IP entry, else by DNS name.
  beast::error_code notIP;
  net::ip::make_address(target->host, notIP);
  if (notIP) {
    // SNI carries DNS names only, so it is sent in this branch alone. The second call makes
    // verification compare the certificate with the name; both must precede the TLS handshake.
    SSL_set_tlsext_host_name(ssl, target->host.c_str());
    SSL_set1_host(ssl, target->host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str());
  }
  // This deadline is not renewed after the connect, so ten seconds cover the TLS handshake too.
  beast::get_lowest_layer(ws).expires_after(ConnectTimeout);
  ec = await(ioc, [&](auto&& h) {
    beast::get_lowest_layer(ws).async_connect(
        endpoints, [h = std::move(h)](beast::error_code e, auto&&) mutable { h(e); });
  });
  if (ec) return connectFailed(ec.message());
  ec = await(ioc, [&](auto&& h) {
    ws.next_layer().async_handshake(net::ssl::stream_base::client, std::move(h));
  });
  if (ec) return connectFailed(ec.message());
  beast::get_lowest_layer(ws).expires_never();
  setStreamOptions(ws);
  ec = await(ioc, [&](auto&& h) { ws.async_handshake(hostHeader(*target), path, std::move(h)); });
  if (ec) return connectFailed(ec.message());
  return readLoop(ioc, ws);
}

// Connecting, sleeping and stopping are all passed in, so the loop itself touches neither network
// nor clock. The delays list must hold at least one entry.
void runReconnectLoop(const std::function<Status()>& connect,
                      const std::function<void(std::chrono::seconds)>& sleep,
                      const std::function<bool()>& keepGoing,
                      const std::vector<std::chrono::seconds>& delays) {
  // Never reset: from the third failure on, every wait is the longest.
  size_t attempts = 0;
  while (keepGoing()) {
    Status st = connect();
    (void)st;
    // Asked again so that a stop during the connection skips the message and the wait.
    if (!keepGoing()) return;
    // With three delays, attempts 0, 1 and 2 use each in turn, and attempt 7 still uses the third.
    const auto delay = delays[std::min(attempts, delays.size() - 1)];
    PrintLine("[Binance] Reconnexion dans " + std::to_string(delay.count()) + "s (tentative " +
              std::to_string(attempts + 1) + ")...");
    sleep(delay);
    ++attempts;
  }
}

void startBinanceWebSocket() {
  std::thread([] {
    runReconnectLoop(runBinanceWS, [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
                     [] { return true; });
  }).detach();
}

// The HTTP fetch finishes before the stream starts. The stream then runs on its own thread,
// leaving this one to repeat the enrichment with a five-minute pause between passes.
void StartMarketFeeds() {
  if (!marketSettings().feeds) return;
  // The server listens meanwhile: an unreachable service never delays the start.
  std::thread([] {
    fetchBinanceHTTP();
    startBinanceWebSocket();
    for (;;) {
      enrichWithCoinGecko();
      std::this_thread::sleep_for(std::chrono::seconds(300));
    }
  }).detach();
}

}  // namespace brv
