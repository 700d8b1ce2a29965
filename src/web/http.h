// The explorer's requests and answers as its handlers see them: plain records, free of the
// HTTP library, so that handlers and their tests do not depend on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace brv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // "GET", "POST"...
  std::string target;   // as sent: path and query
  std::string rawPath;  // the path as sent, percent escapes kept
  std::string path;     // the path with percent escapes decoded
  std::string rawQuery; // after "?", undecoded
  HeaderList headers;
  std::string body;
  std::string remoteIP;  // the peer's address, IPv4-mapped IPv6 written as IPv4
  uint16_t remotePort = 0;

  // First value of a header (names match regardless of case), or "".
  std::string Header(std::string_view name) const;
  // First decoded value of a query key, or "".
  std::string Query(std::string_view key) const;
  // Query first, then an application/x-www-form-urlencoded body.
  std::string FormValue(std::string_view key) const;
  // Value of a cookie sent by the browser, or "".
  std::string Cookie(std::string_view name) const;
};

// A file, open or held in memory, and the byte range of it an answer carries.
struct FileSlice {
  std::shared_ptr<const int> fd;  // closed when the last answer using it is gone
  std::shared_ptr<const std::string> bytes;  // the whole file, used instead of fd when set
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  FileSlice file;  // used instead of body when file.fd or file.bytes is set

  void SetHeader(std::string_view name, std::string value);  // replaces any earlier value
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string GetHeader(std::string_view name) const;
  void Write(std::string_view data) { body.append(data); }
};

using Handler = std::function<void(Response& w, const Request& r)>;

// The four headers every answer carries.
void setSecurityHeaders(Response& w);

// Plain error: status, text/plain with nosniff, the message and a line break.
void httpError(Response& w, std::string_view msg, int code);
// Plain error 404 "404 page not found".
void notFound(Response& w);
// JSON error: {"error": msg} with status `code`.
void jsonError(Response& w, std::string_view msg, int code);
// A JSON answer (keys of `json` objects ascending, `ordered_json` in field order), line end added.
void writeJSON(Response& w, const json& value, int code = 200);
void writeJSON(Response& w, const ordered_json& value, int code = 200);
// An HTML page answer.
void writeHTML(Response& w, std::string html, int code = 200);
// A redirect to `url` with `code` (301, 302, 303...).
void redirect(Response& w, const Request& r, const std::string& url, int code);

// Proxies whose X-Forwarded-For is believed: addresses or CIDR blocks.
class ProxyList {
 public:
  // Comma- or blank-separated, e.g. "127.0.0.0/8, ::1". Malformed entries are skipped.
  static ProxyList Parse(std::string_view text);
  bool Contains(std::string_view ip) const;
  // From TRUSTED_PROXIES, read once; loopback when the variable is unset.
  static const ProxyList& FromEnv();

 private:
  struct Net {
    int family;  // 4 or 6
    uint8_t addr[16];
    int bits;
  };
  std::vector<Net> nets_;
};

// The key a request is counted under by the rate limiters: the client's IP address (its port is
// left out, so reconnecting does not reset a limit). X-Forwarded-For is believed only when the
// connection comes from a trusted proxy; the client is then the right-most listed address that
// is not itself a trusted proxy.
std::string clientIP(const Request& r);
std::string clientIP(const Request& r, const ProxyList& trusted);

}  // namespace brv
