// Whole-file reading with a size bound, and crash-safe replacement of a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace brv {

bool FileExists(const std::string& path);

// Reads the whole file; refuses files larger than max_bytes.
Result<std::string> ReadFileBounded(const std::string& path, uint64_t max_bytes);

// Replaces `path` with `contents`: a temporary file in the same directory is written, flushed to
// disk, given `mode` and renamed over the old one, then the directory is flushed. A crash at any
// instant leaves either the old file or the new one.
Status WriteFileAtomic(const std::string& path, const std::string& contents, mode_t mode);

// The same replacement for a file written in pieces, so that a large file is never held whole
// in memory: Open, Write as often as needed, Commit. Destroyed without a successful Commit, it
// removes its temporary file and the old file stays.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Status Open(const std::string& path, mode_t mode);
  Status Write(std::string_view data);
  Status Commit();

 private:
  Status Fail(const char* what);
  std::string path_, tmp_;
  mode_t mode_ = 0;
  int fd_ = -1;
};

// Deletes the temporary files WriteFileAtomic leaves beside `path` when the process is killed
// while saving ("<path>.tmp-XXXXXX"), once they are older than `min_age`: a younger one may be
// another process's save in progress. Returns how many were removed.
size_t RemoveStaleTempFiles(const std::string& path,
                            std::chrono::seconds min_age = std::chrono::seconds(60));

// Renames a file the program could not read out of the way, to "<path>.corrompu-<UTC time>"
// (a counter added if that name is taken), so that writing a new one loses nothing; returns the
// new name.
Result<std::string> SetAside(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, held until the object is destroyed or the
// process ends. Files replaced by rename cannot carry the lock themselves, hence a file apart.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock without waiting and writes `holder` into the file, for whoever finds it
  // taken. When another process holds it, `taken` is set and the error's message is that
  // process's `holder` text; a path that exists but cannot be a lock (a directory, say) is an
  // error of its own. A directory where the lock file cannot be created gives a lock that holds
  // nothing: no file can be replaced there either, so there is nothing to protect.
  static Result<FileLock> TryExclusive(const std::string& path, const std::string& holder,
                                       bool* taken = nullptr);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brv
