/*
 * Looks up values in requests, fills in answers and works out which client address a request came
 * from. Query and FormValue share findFormValue, and the answer helpers only set fields of the
 * Response, so a later call replaces the status and body of an earlier one. clientIP relies on
 * ProxyList, and both go through parseIP, so addresses are compared as bytes rather than as
 * spellings.
 */
#include "web/http.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/env.h"
#include "common/text.h"
#include "web/escape.h"

namespace brv {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first decoded value of `key` in a urlencoded text; false when absent.
bool findFormValue(std::string_view text, std::string_view key, std::string& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name;
    // Names are decoded before comparing, so "%61=1" is found under "a". A name with a malformed
    // escape is passed over.
    if (!DecodePercent(pair.substr(0, eq), name, true) || name != key) continue;
    // A key without '=' counts as present with an empty value.
    if (eq == std::string_view::npos) {
      out.clear();
      return true;
    }
    // A malformed value does not end the search: in "k=%zz&k=1" the second pair supplies the
    // answer.
    if (DecodePercent(pair.substr(eq + 1), out, true)) return true;
  }
  return false;
}

// Parses an IPv4 or IPv6 address; an IPv4-mapped IPv6 address is taken as IPv4.
bool parseIP(std::string_view text, int& family, uint8_t addr[16]) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string s(text);
  // Accepts the bracketed form IPv6 addresses take in URLs, such as "[::1]".
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    family = 4;
    std::memcpy(addr, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Without this step, a mapped loopback address would not match the IPv4 block in the default
  // proxy list. For IPv4 only the first four bytes of `addr` are set.
  if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
    family = 4;
    std::memcpy(addr, v6.s6_addr + 12, 4);
    return true;
  }
  family = 6;
  std::memcpy(addr, v6.s6_addr, 16);
  return true;
}

// Gives each address one spelling, so the same IPv6 client written in two ways yields the same
// string.
std::string formatIP(int family, const uint8_t addr[16]) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::string Request::Query(std::string_view key) const {
  std::string out;
  findFormValue(rawQuery, key, out);
  return out;
}

std::string Request::FormValue(std::string_view key) const {
  std::string out;
  // An empty value in the query still counts as found and hides one in the body.
  if (findFormValue(rawQuery, key, out)) return out;
  std::string type = Header("Content-Type");
  // Matching the prefix lets a charset parameter follow the type.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) findFormValue(body, key, out);
  return out;
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!EqualFoldAscii(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // Unlike header names, cookie names are compared with case.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The length test keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removes every header of that name, whatever its case, so exactly one remains.
  DelHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier values, as headers that may repeat, such as Set-Cookie, require.
void Response::AddHeader(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

void setSecurityHeaders(Response& w) {
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("X-XSS-Protection", "1; mode=block");
  w.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
}

void httpError(Response& w, std::string_view msg, int code) {
  // A length set for an earlier body would not fit this message.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.status = code;
  // A file left in place would be used instead of the body.
  w.file = {};
  w.body.assign(msg);
  w.body += '\n';
}

void notFound(Response& w) { httpError(w, "404 page not found", 404); }

void jsonError(Response& w, std::string_view msg, int code) {
  json body = json::object();
  // Building an object lets the JSON library quote the message, whatever characters it holds.
  body["error"] = std::string(msg);
  writeJSON(w, body, code);
}

void writeJSON(Response& w, const json& value, int code) {
  w.SetHeader("Content-Type", "application/json");
  w.status = code;
  w.body = JsonText(value) + "\n";
}

void writeJSON(Response& w, const ordered_json& value, int code) {
  w.SetHeader("Content-Type", "application/json");
  w.status = code;
  w.body = JsonText(value) + "\n";
}

void writeHTML(Response& w, std::string html, int code) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.status = code;
  w.body = std::move(html);
}

void redirect(Response& w, const Request& r, const std::string& url, int code) {
  w.SetHeader("Location", url);
  w.status = code;
  // Other methods get only the status and Location, with no page written here.
  if (r.method == "GET" || r.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    const char* text = code == 301 ? "Moved Permanently" : code == 302 ? "Found"
                       : code == 303 ? "See Other" : "Redirect";
    // The URL lands inside an attribute, so quotes and markup in it must be escaped.
    w.body = "<a href=\"" + HtmlEscape(url) + "\">" + text + "</a>.\n\n";
  }
}

ProxyList ProxyList::Parse(std::string_view text) {
  ProxyList list;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    Net net{};
    size_t slash = entry.find('/');
    if (!parseIP(entry.substr(0, slash), net.family, net.addr)) continue;
    int max_bits = net.family == 4 ? 32 : 128;
    // An entry without a slash stands for a single address, so all its bits must match.
    net.bits = max_bits;
    if (slash != std::string_view::npos) {
      std::string bits(entry.substr(slash + 1));
      // Allowing one to three digits means stoi can neither throw nor overflow; 999 gets through
      // here and is dropped by the range check below.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      net.bits = std::stoi(bits);
      if (net.bits > max_bits) continue;
    }
    list.nets_.push_back(net);
  }
  return list;
}

bool ProxyList::Contains(std::string_view ip) const {
  int family = 0;
  uint8_t addr[16];
  if (!parseIP(ip, family, addr)) return false;
  for (const Net& net : nets_) {
    if (net.family != family) continue;
    // Whole bytes are compared first, then the leftover bits. A /12 block gives full = 1 and rest
    // = 4, hence the mask 0xF0 on the second byte. With /0 nothing is compared and every address
    // of that family matches.
    int full = net.bits / 8, rest = net.bits % 8;
    if (std::memcmp(addr, net.addr, full) != 0) continue;
    // Also guards the array: a /128 block has full = 16, one past the last byte.
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((addr[full] & mask) != (net.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

const ProxyList& ProxyList::FromEnv() {
  // Initialised on the first call, so later changes to the variable have no effect until a
  // restart.
  static const ProxyList list = Parse(GetEnv("TRUSTED_PROXIES", "127.0.0.0/8,::1"));
  return list;
}

std::string clientIP(const Request& r) { return clientIP(r, ProxyList::FromEnv()); }

std::string clientIP(const Request& r, const ProxyList& trusted) {
  // For a direct connection the header is ignored, since the sender could have written anything in
  // it.
  if (!trusted.Contains(r.remoteIP)) return r.remoteIP;
  // Each proxy appends the address it saw, so only the right end of the list is trustworthy:
  // walk it leftwards past our own proxies to the first outside hop.
  std::vector<std::string_view> hops;
  // Several X-Forwarded-For headers are joined in the order they arrived, as if they were one
  // list.
  for (const auto& [k, v] : r.headers) {
    if (!EqualFoldAscii(k, "X-Forwarded-For")) continue;
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view hop = trim(rest.substr(0, comma));
      if (!hop.empty()) hops.push_back(hop);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  // With hops "a, b, p" where only p is a trusted proxy, the walk takes p, then b, and stops there
  // without looking at a. With no hops the peer's own address stands; if every hop is trusted, the
  // left-most one is returned.
  std::string client = r.remoteIP;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    int family = 0;
    uint8_t addr[16];
    if (!parseIP(*it, family, addr)) break;  // a proxy we trust wrote nonsense: stop believing
    client = formatIP(family, addr);
    if (!trusted.Contains(client)) break;
  }
  return client;
}

}  // namespace brv
