/*
 * Performs one blocking GET per call on a fresh libcurl handle and collects the body in memory
 * under a size limit. Transport failures come back as errors, whereas an HTTP status such as 429
 * or 500 is a successful answer that the caller must examine. Query values go through the
 * percent-encoder before they are joined to a URL.
 */
#include "market/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "market/market.h"

namespace brv {

namespace {

constexpr long ConnectTimeoutMs = 5000;
constexpr long TotalTimeoutMs = 10000;

struct Sink {
  std::string* body;
  size_t max;
  bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The limit is checked before appending, so the body never exceeds it, even when the server
  // announced no length.
  if (sink->body->size() + n > sink->max) {
    sink->tooLong = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

Result<HttpGetAnswer> HttpGet(const std::string& url, size_t maxBody) {
  static std::once_flag once;
  // Global initialisation runs once, even if several threads make their first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("client HTTP indisponible");
  HttpGetAnswer answer;
  Sink sink{&answer.body, maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "brimvale-explorer");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const std::string& ca = marketSettings().caFile;
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  CURLcode rc = curl_easy_perform(c);
  // Tested first: libcurl would report our own abort as a mere write error.
  if (sink.tooLong) return Error("réponse trop longue");
  if (rc != CURLE_OK) return Error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // A negative char would index outside the digits; a space (0x20) becomes %20.
    const auto ch = static_cast<unsigned char>(c);
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace brv
