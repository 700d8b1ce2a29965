// Serving the files of a directory: content types, byte ranges, modification dates, index.html
// and listings. Nothing outside the directory can be reached, through ".." or symbolic links.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "web/http.h"

namespace brv {

// A handler for the subtree `prefix` (e.g. "/static/") serving the files of `root`.
Handler fileServer(std::string prefix, std::string root);

struct ByteRange {
  uint64_t start, length;
};

// One "Range: bytes=" header against a file of `size` bytes. Returns 1 for a usable range (within
// the file, at least one byte), 0 to serve the whole file (no range, a malformed one, or
// several), -1 when nothing of the file is asked.
int ParseRange(const std::string& header, uint64_t size, ByteRange& out);

// The content type for a file name by its extension, or "" when the extension is unknown.
std::string contentTypeByExtension(const std::string& name);

}  // namespace brv
