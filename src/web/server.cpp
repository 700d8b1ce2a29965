// The only file that sees Boost.Beast: everything else works on Request and Response.
#include "web/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "common/timefmt.h"
#include "web/escape.h"
#include "web/static_files.h"
#include "web/worker_pool.h"

namespace brv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// An answer body: either text, or a slice of an open file read in chunks as it is sent.
struct OutBody {
  struct value_type {
    std::string text;
    FileSlice file;
  };

  static bool fromFile(const value_type& v) { return v.file.fd || v.file.bytes; }
  static std::uint64_t size(const value_type& v) {
    return fromFile(v) ? v.file.length : v.text.size();
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (body_.file.bytes) {  // held in memory: sent from there, header and all in one write
        if (sent_ || body_.file.length == 0) return boost::none;
        sent_ = body_.file.length;
        return {{net::buffer(body_.file.bytes->data() + body_.file.offset,
                             static_cast<size_t>(body_.file.length)),
                 false}};
      }
      if (!body_.file.fd) {
        if (sent_ || body_.text.empty()) return boost::none;
        sent_ = body_.text.size();
        return {{net::buffer(body_.text), false}};
      }
      uint64_t left = body_.file.length - sent_;
      if (left == 0) return boost::none;
      if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      ssize_t n = ::pread(*body_.file.fd, buf_.get(), want,
                          static_cast<off_t>(body_.file.offset + sent_));
      if (n <= 0) {  // the file shrank or failed under us: the answer cannot be completed
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      sent_ += static_cast<uint64_t>(n);
      return {{net::buffer(buf_.get(), static_cast<size_t>(n)), sent_ < body_.file.length}};
    }

   private:
    static constexpr size_t kChunk = 64 * 1024;
    const value_type& body_;
    uint64_t sent_ = 0;
    std::unique_ptr<char[]> buf_;
  };
};

using OutResponse = http::response<OutBody>;

// The Date header's text, formatted once a second per thread.
const std::string& currentDate() {
  thread_local std::time_t at = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = HttpDate(now);
  }
  return text;
}

// A request target in absolute form ("http://host/path?q", which HTTP/1.1 servers must accept)
// as the path and query it names; any other target unchanged.
std::string originForm(std::string_view target) {
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.front() == '/') return std::string(target);
  const std::string name = AsciiLower(target.substr(0, scheme));
  if (name != "http" && name != "https") return std::string(target);
  std::string_view rest = target.substr(scheme + 3);
  size_t start = rest.find_first_of("/?");
  if (start == std::string_view::npos) return "/";
  if (rest[start] == '?') return "/" + std::string(rest.substr(start));
  return std::string(rest.substr(start));
}

// What the connections of one server share: the open connections of each client, and the
// requests in flight with their bodies' bytes, in all and per client, each bounded by the
// configuration so that no client can take what the others need.
class Admission {
 public:
  explicit Admission(const ServerConfig& cfg) : cfg_(cfg) {}

  // Counts a connection of `key` (empty: not counted); false, counting nothing, when that client
  // has too many open already.
  bool Connect(const std::string& key) {
    if (key.empty()) return true;
    std::lock_guard lock(mu_);
    size_t& open = connections_[key];
    if (open >= cfg_.maxConnectionsPerClient) {
      if (open == 0) connections_.erase(key);
      return false;
    }
    ++open;
    return true;
  }
  void Disconnect(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard lock(mu_);
    auto it = connections_.find(key);
    if (it != connections_.end() && --it->second == 0) connections_.erase(it);
  }

  // Counts a request of client `key` in flight with `bodyBytes` of body; false, counting
  // nothing, when the client has its share of requests or of body bytes already, or when the
  // bodies of all would pass the bound.
  bool Admit(const std::string& key, size_t bodyBytes) {
    std::lock_guard lock(mu_);
    auto [it, added] = clients_.try_emplace(key);
    Load& load = it->second;
    const bool fits = load.requests < cfg_.maxRequestsPerClient &&
                      bodyBytes <= cfg_.maxBodyBytesPerClient &&
                      load.bodyBytes <= cfg_.maxBodyBytesPerClient - bodyBytes &&
                      bodyBytes <= cfg_.maxBodyBytesInFlight &&
                      bodyBytes_ <= cfg_.maxBodyBytesInFlight - bodyBytes;
    if (!fits) {
      if (added) clients_.erase(it);
      return false;
    }
    ++load.requests;
    load.bodyBytes += bodyBytes;
    bodyBytes_ += bodyBytes;
    return true;
  }
  void Release(const std::string& key, size_t bodyBytes) {
    std::lock_guard lock(mu_);
    bodyBytes_ -= bodyBytes;
    auto it = clients_.find(key);
    if (it == clients_.end()) return;
    it->second.bodyBytes -= bodyBytes;
    if (--it->second.requests == 0) clients_.erase(it);
  }

 private:
  struct Load {
    size_t requests = 0;
    size_t bodyBytes = 0;
  };
  const ServerConfig& cfg_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> connections_;
  std::unordered_map<std::string, Load> clients_;
  size_t bodyBytes_ = 0;
};

// One request counted in flight, with its body's bytes, until it has been handled.
class RequestHold {
 public:
  RequestHold(Admission& admission, std::string key, size_t n)
      : admission_(admission), key_(std::move(key)), n_(n) {}
  ~RequestHold() { admission_.Release(key_, n_); }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

 private:
  Admission& admission_;
  std::string key_;
  size_t n_;
};

constexpr const char* kBusy = "Serveur occupé, réessayez dans un instant";

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const ServerConfig& cfg, const Handler& handler, WorkerPool& pool,
          Admission& admission)
      : stream_(std::move(socket)), cfg_(cfg), handler_(handler), pool_(pool),
        admission_(admission) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remoteIP_ = addr.to_string();
      remotePort_ = ep.port();
    }
    key_ = cfg_.clientKey ? cfg_.clientKey(remoteIP_) : remoteIP_;
    admitted_ = admission_.Connect(key_);
  }

  ~Session() {
    if (admitted_) admission_.Disconnect(key_);
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }

 private:
  // Waits for the first byte of the next request: the read time-out for a new connection,
  // the idle time-out on a kept one.
  void waitRequest() {
    if (buffer_.size() > 0) return readRequest();
    stream_.expires_after(first_ ? cfg_.readTimeout : cfg_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(cfg_.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(cfg_.maxHeaderBytes));
    if (!first_) stream_.expires_after(cfg_.readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->onRead(ec);
                              self->readBody();
                            });
  }

  // The client a request is counted under, from its header.
  std::string requestKey() const {
    if (!cfg_.requestKey) return remoteIP_;
    Request probe;
    probe.remoteIP = remoteIP_;
    for (const auto& field : parser_->get()) {
      probe.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return cfg_.requestKey(probe);
  }

  // Clients that wait for "100 Continue" before sending a body get it once the header passed.
  void readBody() {
    // A client over its share of connections, requests or body bytes, or a body beyond what may
    // be held in memory at once, is answered before any of the body is read.
    if (!admitted_) return busy();
    size_t bodyBytes = 0;
    if (auto length = parser_->content_length()) {
      bodyBytes = static_cast<size_t>(*length);
    } else if (parser_->chunked()) {
      bodyBytes = cfg_.maxBodyBytes;  // unknown until read: count the most it may be
    }
    std::string key = requestKey();
    if (!admission_.Admit(key, bodyBytes)) return busy();
    hold_ = std::make_shared<RequestHold>(admission_, std::move(key), bodyBytes);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); };
    if (parser_->is_done()) return onRead({});
    if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      return http::async_read(stream_, buffer_, *parser_, std::move(done));
    }
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont, done](beast::error_code ec, size_t) mutable {
                        if (ec) return self->close();
                        http::async_read(self->stream_, self->buffer_, *self->parser_, std::move(done));
                      });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail(413, "413 Request Entity Too Large");
    if (ec == http::error::header_limit) return fail(431, "431 Request Header Fields Too Large");
    // Malformed requests get an answer; a peer that went away or timed out does not.
    if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return fail(400, "400 Bad Request");
    }
    if (ec) return close();
    first_ = false;
    stream_.expires_never();

    auto msg = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = originForm(std::string_view(msg.target().data(), msg.target().size()));
    size_t q = req->target.find('?');
    req->rawPath = req->target.substr(0, q);
    if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
    if (!DecodePercent(req->rawPath, req->path)) return fail(400, "400 Bad Request");
    if (req->path.empty() || req->path.front() != '/') req->path = "/" + req->path;
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req->body = std::move(msg.body());
    req->remoteIP = remoteIP_;
    req->remotePort = remotePort_;
    bool keep = msg.keep_alive();
    unsigned version = msg.version();

    // Handlers that never wait answer here, on the network thread: no hop to a worker and back.
    if (cfg_.runsInline && cfg_.runsInline(*req)) {
      auto hold = std::move(hold_);  // released once answered, as a worker would
      Response res;
      try {
        handler_(res, *req);
      } catch (...) {
        return close();
      }
      return write(res, keep, version, req->method == "HEAD");
    }

    pool_.Submit([self = shared_from_this(), req, keep, version, hold = std::move(hold_)] {
      auto res = std::make_shared<Response>();
      try {
        self->handler_(*res, *req);
      } catch (...) {
        // A fault ends this request's connection and nothing else.
        net::post(self->stream_.get_executor(), [self] { self->close(); });
        return;
      }
      bool head = req->method == "HEAD";
      net::post(self->stream_.get_executor(), [self, res, keep, version, head] {
        self->write(*res, keep, version, head);
      });
    });
  }

  // Answers 503 with a JSON error, then closes.
  void busy() {
    Response res;
    setSecurityHeaders(res);
    jsonError(res, kBusy, 503);
    res.SetHeader("Connection", "close");
    write(res, false, 11, false);
  }

  // Answers a request that could not be read, then closes.
  void fail(int status, const char* text) {
    Response res;
    setSecurityHeaders(res);
    httpError(res, text, status);
    res.SetHeader("Connection", "close");
    write(res, false, 11, false);
  }

  void write(Response& res, bool keep, unsigned version, bool head) {
    auto msg = std::make_shared<OutResponse>();
    msg->version(version);
    msg->result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) msg->insert(name, value);
    if (res.GetHeader("Date").empty()) msg->set(http::field::date, currentDate());
    bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (!bodiless) {
      msg->body().text = std::move(res.body);
      msg->body().file = std::move(res.file);
      uint64_t length = OutBody::size(msg->body());
      if (head) msg->body() = {};
      msg->content_length(length);
    }
    msg->keep_alive(keep);

    writeSome(std::make_shared<Outgoing>(std::move(msg)));
  }

  // An answer on its way out. The write time-out runs afresh for every piece, so it ends a
  // client that stopped reading, not a slow one that keeps taking bytes.
  struct Outgoing {
    explicit Outgoing(std::shared_ptr<OutResponse> m) : msg(std::move(m)), sr(*msg) {}
    std::shared_ptr<OutResponse> msg;
    http::response_serializer<OutBody> sr;
  };

  void writeSome(std::shared_ptr<Outgoing> out) {
    stream_.expires_after(cfg_.writeTimeout);
    http::async_write_some(stream_, out->sr, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!out->sr.is_done()) return self->writeSome(out);
      if (!out->msg->keep_alive()) return self->shutdown();
      self->waitRequest();
    });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const ServerConfig& cfg_;
  const Handler& handler_;
  WorkerPool& pool_;
  Admission& admission_;
  std::string key_;
  bool admitted_ = false;
  std::shared_ptr<RequestHold> hold_;  // the request being read, until it is handled
  bool first_ = true;
  std::string remoteIP_;
  uint16_t remotePort_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections are dealt out in turn to the network threads' contexts; the acceptor itself
  // runs on the first one.
  Listener(std::vector<std::unique_ptr<net::io_context>>& contexts, tcp::acceptor&& acceptor,
           const ServerConfig& cfg, const Handler& handler, WorkerPool& pool, Admission& admission)
      : contexts_(contexts), acceptor_(std::move(acceptor)), retry_(*contexts.front()), cfg_(cfg),
        handler_(handler), pool_(pool), admission_(admission) {}

  void accept() {
    net::io_context& next = *contexts_[turn_++ % contexts_.size()];
    acceptor_.async_accept(next.get_executor(), [self = shared_from_this()](
                                                       beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        // A response larger than one segment would otherwise wait ~40 ms on the client's
        // delayed acknowledgement before its tail is sent.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), self->cfg_, self->handler_, self->pool_,
                                  self->admission_)
            ->run();
        return self->accept();
      }
      // Out of descriptors and the like pass: try again shortly rather than stop serving.
      self->retry_.expires_after(std::chrono::milliseconds(100));
      self->retry_.async_wait([self](beast::error_code) { self->accept(); });
    });
  }

 private:
  std::vector<std::unique_ptr<net::io_context>>& contexts_;
  size_t turn_ = 0;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  const ServerConfig& cfg_;
  const Handler& handler_;
  WorkerPool& pool_;
  Admission& admission_;
};

Result<unsigned short> parsePort(const std::string& port) {
  if (auto parsed = ParsePort(port)) return *parsed;
  return Error("port invalide : " + port);
}

// Binds on `host`, or on every interface when it is empty: one dual-stack socket, or IPv4 alone
// where IPv6 is missing.
Status openAcceptor(tcp::acceptor& acceptor, const std::string& host, unsigned short port) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::address_v6::any(), port);
  if (!host.empty()) {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return Error("adresse d'écoute invalide : " + host);
    ep = tcp::endpoint(addr, port);
    acceptor.open(ep.protocol(), ec);
  } else {
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    } else {
      ep = tcp::endpoint(net::ip::address_v4::any(), port);
      acceptor.open(ep.protocol(), ec);
    }
  }
  if (ec) return Error("ouverture du socket impossible: " + ec.message());
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error("écoute impossible sur " + host + ":" + std::to_string(port) + ": " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error("écoute impossible sur " + host + ":" + std::to_string(port) + ": " + ec.message());
  return Status::Ok();
}

}  // namespace

Status ListenAndServe(const ServerConfig& cfg, Handler root) {
  auto port = parsePort(cfg.port);
  if (!port.ok()) return port.error();

  // Before the I/O context, whose pending handlers hold sessions that count in it.
  Admission admission(cfg);
  // One context per network thread: a connection stays on the thread that accepted it, so a
  // request answered inline never wakes another thread.
  const unsigned io_threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (unsigned i = 0; i < io_threads; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    keep_running.push_back(net::make_work_guard(*contexts.back()));
  }
  tcp::acceptor acceptor(*contexts.front());
  if (Status st = openAcceptor(acceptor, cfg.host, *port); !st.ok()) return st;

  WorkerPool pool(4, 1024, std::chrono::seconds(30));
  auto listener =
      std::make_shared<Listener>(contexts, std::move(acceptor), cfg, root, pool, admission);
  listener->accept();

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) {
    threads.emplace_back([&ctx = *contexts[i]] { ctx.run(); });
  }
  contexts.front()->run();
  for (auto& t : threads) t.join();
  return Error("le serveur s'est arrêté");
}

}  // namespace brv
