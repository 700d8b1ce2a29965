/*
 * Stops state-changing requests that a browser marks as coming from another site before the
 * wrapped handler runs. crossSiteGuard first asks changesState, then fromOtherSite, then checks
 * the body's declared type; a request that changes no state goes straight through. The decision
 * rests on path and method alone, so a new state-changing route outside /api/ has to be added to
 * changesState.
 */
#include "web/guards.h"

#include "common/env.h"
#include "common/text.h"

namespace brv {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// "host[:port]" of an origin or base URL ("https://host:port/..."), or "" when it has none.
std::string_view authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find('/'));
}

bool isJSONType(std::string_view type) {
  // Parameters are cut off, so "application/json; charset=utf-8" matches.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return EqualFoldAscii(type, "application/json");
}

}  // namespace

bool changesState(const Request& r) {
  // Tested before the method, so logging out counts even as a GET.
  if (r.path == "/wallet/logout") return true;
  if (!startsWith(r.path, "/api/")) return false;
  return r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE";
}

bool fromOtherSite(const Request& r) {
  const std::string origin = r.Header("Origin");
  if (!origin.empty()) {
    std::string_view host = authority(origin);
    if (host.empty()) return true;  // "null": sandboxed frames, redirects across sites
    if (EqualFoldAscii(host, r.Header("Host"))) return false;
    // Kept in a named variable because `base` is a view into it.
    const std::string baseURL = GetEnv("BASE_URL", "");
    std::string_view base = authority(baseURL);
    return base.empty() || !EqualFoldAscii(host, base);
  }
  // Consulted only when there is no Origin. "same-site", which covers sibling subdomains, counts
  // as foreign.
  const std::string site = r.Header("Sec-Fetch-Site");
  return !site.empty() && site != "same-origin" && site != "none";
}

Handler crossSiteGuard(Handler next) {
  return [next = std::move(next)](Response& w, const Request& r) {
    if (changesState(r)) {
      if (fromOtherSite(r)) return jsonError(w, "Requête refusée : origine non autorisée", 403);
      if (startsWith(r.path, "/api/") && !r.body.empty() && !isJSONType(r.Header("Content-Type"))) {
        return jsonError(w, "Type de contenu non pris en charge : application/json requis", 415);
      }
    }
    next(w, r);
  };
}

}  // namespace brv
