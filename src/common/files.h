// Whole-file reading with a size bound, and crash-safe replacement of a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace brv {

bool FileExists(const std::string& path);

// Reads the whole file; refuses files larger than max_bytes.
Result<std::string> ReadFileBounded(const std::string& path, uint64_t max_bytes);

// Replaces `path` with `contents`: a temporary file in the same directory is written, flushed to
// disk, given `mode` and renamed over the old one, then the directory is flushed. A crash at any
// instant leaves either the old file or the new one.
Status WriteFileAtomic(const std::string& path, const std::string& contents, mode_t mode);

// Deletes the temporary files WriteFileAtomic leaves beside `path` when the process is killed
// while saving ("<path>.tmp-XXXXXX"), once they are older than `min_age`: a younger one may be
// another process's save in progress. Returns how many were removed.
size_t RemoveStaleTempFiles(const std::string& path,
                            std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace brv
