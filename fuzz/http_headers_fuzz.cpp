// The request headers the server reads itself: Range against files of several sizes, the
// X-Forwarded-For chain behind trusted proxies, and cookies. Input: the header value, with an
// optional first line naming the trusted proxies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/http.h"
#include "web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  std::string proxies = "127.0.0.0/8, ::1";
  if (size_t nl = value.find('\n'); nl != std::string::npos) {
    proxies = value.substr(0, nl);
    value.erase(0, nl + 1);
  }

  for (uint64_t fileSize : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, UINT64_MAX}) {
    brv::ByteRange range{0, fileSize};
    if (brv::ParseRange(value, fileSize, range) == 1 &&
        (range.length == 0 || range.start >= fileSize || range.length > fileSize - range.start)) {
      std::abort();
    }
  }

  const brv::ProxyList trusted = brv::ProxyList::Parse(proxies);
  brv::Request r;
  r.remoteIP = "127.0.0.1";
  r.headers = {{"X-Forwarded-For", value}, {"Cookie", value}};
  const std::string client = brv::clientIP(r, trusted);
  // Either the peer itself or an address written back in its normal form.
  if (client.empty() || client.size() > 45) std::abort();
  (void)r.Cookie("session");
  (void)r.Cookie("");
  return 0;
}
