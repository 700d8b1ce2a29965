// Routes requests by path. A pattern without a trailing slash matches only that path; one with
// a trailing slash matches that path and everything beneath it; the longest match wins. A
// subtree's root asked without its slash, and a path with "." or ".." segments or doubled
// slashes, are redirected (301) to the canonical form.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace brv {

class ServeMux {
 public:
  void Handle(const std::string& pattern, Handler h);

  // The outcome of routing one path: a handler with its pattern, or a redirect target path.
  struct Match {
    const Handler* handler = nullptr;
    std::string pattern;
    std::string redirectPath;  // set when the path must be redirected
  };
  Match Lookup(const std::string& path) const;

  // Routes the request; unmatched paths get the plain 404.
  void ServeHTTP(Response& w, const Request& r) const;

 private:
  std::map<std::string, Handler> routes_;
};

// The path with "." and ".." segments resolved and slashes collapsed, always starting with "/";
// a trailing slash is kept.
std::string cleanPath(const std::string& p);

// The pieces of a path split at every "/" ("/block/5" gives "", "block", "5").
std::vector<std::string> PathPieces(std::string_view path);

}  // namespace brv
