/*
 * Delivers one finished message to a relay in a single session that is encrypted from the first
 * byte, and reports the step that failed. DeliverSmtp opens a TlsConn and then goes through
 * greeting, EHLO or HELO, AUTH, MAIL FROM, RCPT TO and DATA in that fixed order, reading each
 * reply before it sends the next command. Replies are gathered line by line in SmtpReply::AddLine,
 * and bytes read beyond a line stay in the connection's buffer for the next one. The socket does
 * not block: an operation that cannot proceed goes through Wait, which polls until the socket is
 * ready or the deadline has passed.
 */
#include "email/smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "common/text.h"

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;

// These bound the memory a reply can take: an endless line or an endless run of lines ends in an
// error instead of growing until the deadline.
constexpr size_t MaxReplyLine = 4096;
constexpr size_t MaxReplyLines = 100;
constexpr char HeloName[] = "localhost";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A peer that closes while we write would raise SIGPIPE and end the process: hold the signal
// back in this thread for the duration and discard it if it came.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending did not come from our writes, so the destructor must
    // leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // The signal is taken off while it is still blocked; restoring the mask first would deliver
    // it, and its default action ends the process. The zero timeout makes this a check without
    // waiting.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Reports the oldest queued error and discards the rest, so that the next call does not find stale
// entries. An empty queue means the connection broke without a TLS error, and a code OpenSSL has
// no text for is shown as its number.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connexion interrompue";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "erreur TLS " + std::to_string(code);
}

// A TLS connection on a non-blocking socket, so that every wait honours a deadline.
class TlsConn {
 public:
  // Open may return with only some of the socket, context and session created; Close releases
  // whichever exist.
  ~TlsConn() { Close(); }

  Status Open(const SmtpSettings& s, Clock::time_point deadline) {
    // The TCP connection and the TLS handshake below draw on the same deadline.
    if (Status st = ConnectTcp(s.Host, s.Port, deadline); !st.ok()) return st;
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error("TLS indisponible: " + OpenSslReason());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a bad chain makes SSL_connect itself fail. The host name or address set
    // further down is part of the same verification, so it has to be in place before the
    // handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!s.CaFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx_, s.CaFile.c_str(), nullptr) != 1) {
        return Error("certificats de " + s.CaFile + " illisibles: " + OpenSslReason());
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      return Error("certificats du système illisibles: " + OpenSslReason());
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return Error("TLS indisponible: " + OpenSslReason());

    // The certificate must name the host we were told to reach: its address, or its DNS name.
    unsigned char addr[sizeof(in6_addr)];
    bool is_ip = inet_pton(AF_INET, s.Host.c_str(), addr) == 1 ||
                 inet_pton(AF_INET6, s.Host.c_str(), addr) == 1;
    // An address is compared with the IP entries of the certificate and sent without a server
    // name, because that TLS extension carries DNS names only. For a name, the extension lets a
    // server with several certificates choose the right one.
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), s.Host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, s.Host.c_str());
      SSL_set1_host(ssl_, s.Host.c_str());
    }

    SigpipeGuard guard;
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return Status::Ok();
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Status st = Wait(err == SSL_ERROR_WANT_WRITE, deadline); !st.ok()) return st;
        continue;
      }
      // The verification result is looked at before the error queue because it is more precise: an
      // expired certificate is reported as such and not as a general handshake failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error(std::string("certificat du serveur refusé: ") +
                     X509_verify_cert_error_string(verify));
      }
      return Error("négociation TLS échouée: " + OpenSslReason());
    }
  }

  // One line without its CR LF.
  Status ReadLine(std::string& line, Clock::time_point deadline) {
    for (;;) {
      // One SSL_read can bring several reply lines at once, so the buffer is searched before the
      // network is touched.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The check before the read is not enough alone: with 4000 bytes buffered, one more chunk
        // can complete a line of about 8000, so the finished line is measured as well.
        if (line.size() > MaxReplyLine) return Error("réponse SMTP trop longue");
        return Status::Ok();
      }
      if (buf_.size() > MaxReplyLine) return Error("réponse SMTP trop longue");
      char chunk[4096];
      ERR_clear_error();
      SigpipeGuard guard;  // a read may have to write (TLS 1.3 key updates)
      int r = SSL_read(ssl_, chunk, sizeof chunk);
      if (r > 0) {
        buf_.append(chunk, static_cast<size_t>(r));
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Status st = Wait(err == SSL_ERROR_WANT_WRITE, deadline); !st.ok()) return st;
        continue;
      }
      // The first case is an orderly TLS close, the second a connection that ended without one.
      // The queue is only peeked at, so that OpenSslReason can still take the error from it in the
      // remaining cases.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return Error("connexion fermée par le serveur");
      }
      return Error("lecture TLS: " + OpenSslReason());
    }
  }

  Status Write(std::string_view data, Clock::time_point deadline) {
    SigpipeGuard guard;
    while (!data.empty()) {
      // The cap keeps the length within an int: 150000 bytes go out as 65536, 65536 and 18928.
      // `data` moves forward only after a success, so a retry repeats the same pointer and length.
      int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 16));
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), n);  // retried with the same arguments, as required
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Status st = Wait(err == SSL_ERROR_WANT_WRITE, deadline); !st.ok()) return st;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Error(std::string("écriture TLS: ") +
                     (errno ? std::strerror(errno) : "connexion fermée par le serveur"));
      }
      return Error("écriture TLS: " + OpenSslReason());
    }
    return Status::Ok();
  }

  // Every handle is reset once released, so the destructor can run after an explicit Close without
  // freeing anything twice. The socket goes last because SSL_shutdown still writes to it, and
  // SSL_set_fd leaves closing it to us.
  void Close() {
    if (ssl_) {
      SigpipeGuard guard;
      SSL_shutdown(ssl_);  // one close_notify, no wait for the answer
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ERR_clear_error();
  }

 private:
  Status ConnectTcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return Error("adresse " + host + " introuvable: " + ::gai_strerror(gai));
    std::string last = "aucune adresse";
    // Addresses are tried in the resolver's order until one connects, all within the same
    // deadline. `last` holds the most recent failure, which becomes the reason in the final error.
    for (addrinfo* a = list; a; a = a->ai_next) {
      int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      // Set before the connection is made, because Wait polls the member and not the local
      // variable.
      fd_ = fd;
      Status st = Status::Ok();
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          st = Error(std::strerror(errno));
        } else if (st = Wait(true, deadline); st.ok()) {
          // A writable socket only says that the attempt is over; whether it succeeded is found in
          // SO_ERROR.
          int so = 0;
          socklen_t len = sizeof so;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
          if (so != 0) st = Error(std::strerror(so));
        }
      }
      if (st.ok()) {
        ::freeaddrinfo(list);
        return Status::Ok();
      }
      last = st.message();
      ::close(fd);
      // Without the reset, Close would later close this number again, possibly after it had been
      // given to another file.
      fd_ = -1;
    }
    ::freeaddrinfo(list);
    return Error("connexion à " + host + ":" + port + " impossible: " + last);
  }

  Status Wait(bool for_write, Clock::time_point deadline) {
    for (;;) {
      // Rounds down to whole milliseconds, so less than one millisecond left already counts as
      // expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error("délai dépassé");
      pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
      // A single poll lasts at most a minute and the loop then works out the rest anew: 90 seconds
      // left become 60 and then 30. Hang-ups and socket errors also count as ready here; the
      // caller's next operation brings them to light.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (r > 0) return Status::Ok();
      if (r < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

Status ReadReply(TlsConn& conn, Clock::time_point deadline, SmtpReply& reply) {
  // AddLine compares each code with the one before it, so leftovers from an earlier reply would
  // make this one invalid.
  reply = SmtpReply{};
  for (;;) {
    std::string line;
    if (Status st = conn.ReadLine(line, deadline); !st.ok()) return st;
    auto complete = reply.AddLine(line);
    if (!complete.ok()) return complete.error();
    if (*complete) return Status::Ok();
  }
}

// The relay's reply as an error: "550 5.1.1 message".
Error ReplyError(const SmtpReply& r) {
  char code[8];
  // The padding restores leading zeros lost in the conversion to a number: 50 is shown as "050".
  std::snprintf(code, sizeof code, "%03d", r.code);
  return Error(std::string(code) + " " + r.text);
}

// Sends one command line and reads its reply; any code outside [lo, hi] is an error.
Status Command(TlsConn& conn, const std::string& line, int lo, int hi, Clock::time_point deadline,
               SmtpReply* out = nullptr) {
  // `line` must hold no line break, or the relay would read a second command. DeliverSmtp checks
  // both addresses before it builds their commands.
  if (Status st = conn.Write(line + "\r\n", deadline); !st.ok()) return st;
  SmtpReply r;
  if (Status st = ReadReply(conn, deadline, r); !st.ok()) return st;
  if (r.code < lo || r.code > hi) return ReplyError(r);
  if (out) *out = std::move(r);
  return Status::Ok();
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

Status DeliverSmtp(const SmtpSettings& s, const std::string& to, const std::string& message) {
  // Checked before any connection is attempted, because getaddrinfo would also accept a service
  // name in place of a number.
  const auto port = ParsePort(s.Port);
  const bool port_ok = port && *port > 0;
  if (!port_ok) return Error::Wrap("erreur connexion SMTP", Error("port invalide: " + s.Port));
  TlsConn conn;
  if (Status st = conn.Open(s, Clock::now() + s.ConnectTimeout); !st.ok()) {
    return Error::Wrap("erreur connexion SMTP", st.error());
  }
  // The time starts afresh after the handshake and covers everything from the greeting to the
  // verdict on the message.
  const auto deadline = Clock::now() + s.ConversationTimeout;

  SmtpReply greeting;
  if (Status st = ReadReply(conn, deadline, greeting); !st.ok()) {
    return Error::Wrap("erreur client SMTP", st.error());
  }
  // The relay speaks first, and no command may be sent until it has announced itself with 220.
  if (greeting.code != 220) return Error::Wrap("erreur client SMTP", ReplyError(greeting));

  // From here on every way out says QUIT first; its answer does not matter.
  auto finish = [&conn](Status result) {
    // QUIT has two seconds of its own: the main deadline may already have passed, and a silent
    // relay should not hold up a known result for long.
    const auto quit_deadline = Clock::now() + std::chrono::seconds(2);
    if (conn.Write("QUIT\r\n", quit_deadline).ok()) {
      SmtpReply ignored;
      (void)ReadReply(conn, quit_deadline, ignored);  // the mail's outcome is already known
    }
    conn.Close();
    return result;
  };

  SmtpReply ehlo;
  std::set<std::string> extensions;
  // A refused EHLO falls back to the older HELO and leaves `extensions` empty, so MAIL FROM goes
  // out without parameters. If the connection itself broke, HELO fails as well and its error is
  // the one reported.
  if (Status st = Command(conn, std::string("EHLO ") + HeloName, 250, 250, deadline, &ehlo);
      st.ok()) {
    // The first line names the relay; extensions start at index 1. "SIZE 1000" is stored as
    // "SIZE", and upper case makes "8bitmime" match, as keywords ignore case.
    for (size_t i = 1; i < ehlo.lines.size(); ++i) {
      std::string key = ehlo.lines[i].substr(0, ehlo.lines[i].find(' '));
      for (char& c : key) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      extensions.insert(key);
    }
  } else if (Status helo = Command(conn, std::string("HELO ") + HeloName, 250, 250, deadline);
             !helo.ok()) {
    return finish(Error::Wrap("erreur auth SMTP", helo.error()));
  }

  {
    // AUTH PLAIN wants an optional identity, the login and the password separated by NUL bytes.
    // The identity is empty here, hence the leading NUL, which is built by count because a "\0"
    // literal would convert to an empty string.
    std::string credentials = std::string(1, '\0') + s.Email + '\0' + s.Password;
    std::string line = "AUTH PLAIN " + Base64(credentials);
    Status st = Command(conn, line, 235, 235, deadline);
    // Both buffers are wiped before the status is examined, so success and failure alike pass
    // through here. OPENSSL_cleanse is used because a plain memset before destruction may be
    // optimised away.
    OPENSSL_cleanse(credentials.data(), credentials.size());
    OPENSSL_cleanse(line.data(), line.size());
    if (!st.ok()) return finish(Error::Wrap("erreur auth SMTP", st.error()));
  }

  if (HasLineBreak(s.Email)) {
    return finish(Error::Wrap("erreur MAIL FROM", Error(AddressLineBreakError)));
  }
  std::string mail = "MAIL FROM:<" + s.Email + ">";
  // MimePart may send UTF-8 bytes as they are, which BODY=8BITMIME announces. Each parameter is
  // added only if the relay offered it, since others would reject the command.
  if (extensions.count("8BITMIME")) mail += " BODY=8BITMIME";
  if (extensions.count("SMTPUTF8")) mail += " SMTPUTF8";
  if (Status st = Command(conn, mail, 250, 250, deadline); !st.ok()) {
    return finish(Error::Wrap("erreur MAIL FROM", st.error()));
  }

  if (HasLineBreak(to)) return finish(Error::Wrap("erreur RCPT TO", Error(AddressLineBreakError)));
  // 251 is also a success: the recipient is not local, but the relay will forward the message.
  if (Status st = Command(conn, "RCPT TO:<" + to + ">", 250, 251, deadline); !st.ok()) {
    return finish(Error::Wrap("erreur RCPT TO", st.error()));
  }

  if (Status st = Command(conn, "DATA", 354, 354, deadline); !st.ok()) {
    return finish(Error::Wrap("erreur DATA", st.error()));
  }

  std::string data = DotStuff(message);
  const std::string_view ending = ".\r\n";
  // DotStuff always ends with these three bytes, so the subtraction cannot underflow. Sending them
  // apart separates the errors: a failure in the content is labelled as a write error, one from
  // the terminator on is returned without a prefix.
  std::string_view content(data.data(), data.size() - ending.size());
  if (Status st = conn.Write(content, deadline); !st.ok()) {
    return finish(Error::Wrap("erreur écriture", st.error()));
  }

  // The relay's verdict on the finished message, passed on as it is.
  if (Status st = conn.Write(ending, deadline); !st.ok()) return finish(st);
  SmtpReply verdict;
  if (Status st = ReadReply(conn, deadline, verdict); !st.ok()) return finish(st);
  if (verdict.code != 250) return finish(ReplyError(verdict));
  return finish(Status::Ok());
}

// Adds one line and returns true once the reply is complete. "250-SIZE 1000" stores "SIZE 1000"
// and asks for more, "250 OK" ends the reply, and a bare "250" ends it with empty text.
Result<bool> SmtpReply::AddLine(const std::string& line) {
  bool digits = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, IsDigit);
  bool more = line.size() > 3 && line[3] == '-';
  if (!digits || (line.size() > 3 && line[3] != ' ' && !more)) {
    return Error("réponse SMTP invalide: " + Utf8Prefix(line, 80));
  }
  int value = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A code of 0 means no line has been read yet; after that, each line must repeat the first one's
  // code.
  if (code != 0 && value != code) return Error("réponse SMTP invalide: " + Utf8Prefix(line, 80));
  code = value;
  lines.push_back(line.size() > 4 ? line.substr(4) : "");
  if (lines.size() > 1) text += "\n";
  text += lines.back();
  if (!more) return true;
  // The limit is tested only when more lines are announced, so a reply of exactly 100 lines is
  // still accepted.
  if (lines.size() >= MaxReplyLines) return Error("réponse SMTP trop longue");
  return false;
}

}  // namespace brv
