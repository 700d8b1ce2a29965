// gzip for text answers: files (static_files) and the pages and JSON handlers build.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace brv {

// Text, JSON, scripts and SVG: what gains from compression.
bool Compressible(std::string_view contentType);
// Whether the client takes gzip (listed in Accept-Encoding and not refused with q=0).
bool AcceptsGzip(const Request& r);
// The gzip form of `raw` at `level` (1-9), or nullptr when zlib fails.
std::shared_ptr<const std::string> Gzip(std::string_view raw, int level);

// Compresses the body a handler wrote when the client accepts gzip and it is worth it: a
// compressible type, not already encoded, no file. Every compressible answer says it varies
// with Accept-Encoding, so caches keep both forms apart.
Handler CompressAnswers(Handler next);

}  // namespace brv
