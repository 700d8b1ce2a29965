#include "web/compress.h"

#include <zlib.h>

#include "common/text.h"

namespace brv {

namespace {

// Below this a gzip header and trailer cost about what compression saves.
constexpr size_t MinCompressed = 512;
// Answers are built for each request: a middle level, most of the gain for a third of the time.
constexpr int AnswerLevel = 6;
// Past this size the fastest level: a whole chain's JSON (6 MB) takes 15 ms instead of 36 ms of
// a worker, for a result 15% larger.
constexpr size_t LargeAnswer = 1 << 20;
constexpr int LargeAnswerLevel = 1;

}  // namespace

bool Compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("application/javascript") || type.starts_with("image/svg+xml");
}

bool AcceptsGzip(const Request& r) {
  std::string ae = AsciiLower(r.Header("Accept-Encoding"));
  size_t at = ae.find("gzip");
  return at != std::string::npos && ae.compare(at, 9, "gzip;q=0") != 0 &&
         ae.compare(at, 10, "gzip; q=0") != 0;
}

std::shared_ptr<const std::string> Gzip(std::string_view raw, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  auto out = std::make_shared<std::string>(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return nullptr;
  return out;
}

Handler CompressAnswers(Handler next) {
  return [next = std::move(next)](Response& w, const Request& r) {
    next(w, r);
    if (w.file.fd || w.file.bytes || !Compressible(w.GetHeader("Content-Type"))) return;
    if (w.GetHeader("Vary").empty()) w.SetHeader("Vary", "Accept-Encoding");
    if (w.body.size() < MinCompressed || !w.GetHeader("Content-Encoding").empty() ||
        !AcceptsGzip(r)) {
      return;
    }
    const int level = w.body.size() > LargeAnswer ? LargeAnswerLevel : AnswerLevel;
    if (auto gz = Gzip(w.body, level); gz && gz->size() < w.body.size()) {
      w.body = *gz;
      w.SetHeader("Content-Encoding", "gzip");
    }
  };
}

}  // namespace brv
