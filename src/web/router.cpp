/*
 * Brings a path to canonical form, then looks it up in a map from pattern to handler. Lookup
 * yields a handler, a redirect target or neither, which ServeHTTP turns into a call, a 301 or a
 * 404. Registering a pattern again replaces its handler.
 */
#include "web/router.h"

#include <vector>

#include "web/escape.h"

namespace brv {

std::string cleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    std::string seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out;
  for (const auto& seg : parts) out += "/" + seg;
  if (out.empty()) return "/";
  // A final dot segment names a directory, so "/a/b/.." gives "/a/".
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." ||
                  p == "..";
  if (trailing) out += '/';
  return out;
}

void ServeMux::Handle(const std::string& pattern, Handler h) { routes_[pattern] = std::move(h); }

ServeMux::Match ServeMux::Lookup(const std::string& path) const {
  Match m;
  std::string clean = cleanPath(path);
  if (clean != path) {
    m.redirectPath = clean;
    return m;
  }
  auto exact = routes_.find(path);
  if (exact != routes_.end()) {
    m.handler = &exact->second;
    m.pattern = exact->first;
    return m;
  }
  // Checked before the prefix scan, or a pattern "/" would answer "/block" instead of the redirect
  // to "/block/".
  if (routes_.count(path + "/")) {
    m.redirectPath = path + "/";
    return m;
  }
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() != '/' || !path.starts_with(pattern)) continue;
    if (pattern.size() > m.pattern.size()) {
      m.handler = &handler;
      m.pattern = pattern;
    }
  }
  return m;
}

void ServeMux::ServeHTTP(Response& w, const Request& r) const {
  Match m = Lookup(r.path);
  if (!m.redirectPath.empty()) {
    // The server decoded this path, so it is escaped again; the query is still raw.
    std::string url = EscapePath(m.redirectPath);
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    redirect(w, r, url, 301);
    return;
  }
  if (!m.handler) {
    notFound(w);
    return;
  }
  (*m.handler)(w, r);
}

// A trailing slash gives a last empty piece, and an empty path gives one empty piece.
std::vector<std::string> PathPieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.emplace_back(path.substr(start));
      return pieces;
    }
    pieces.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace brv
