// Outbound GET requests to the market's outside services (libcurl), with connect and total
// time-outs and a bound on the body, certificates checked.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"

namespace brv {

struct HttpGetAnswer {
  long status = 0;
  std::string body;
};

inline constexpr size_t MaxMarketBody = 16u << 20;

// GET `url`; a transport failure, a time-out or a body over `maxBody` bytes is an error.
Result<HttpGetAnswer> HttpGet(const std::string& url, size_t maxBody = MaxMarketBody);

// Percent-encodes everything but unreserved characters (one path segment or query value).
std::string urlEncode(const std::string& s);

}  // namespace brv
