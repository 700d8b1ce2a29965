/*
 * Reads, replaces, sets aside and locks files through POSIX calls, turning failures into errors
 * that carry the system's text. AtomicFileWriter goes through Open, Write and Commit, and two
 * fields record what is left to clean up: fd_ is non-negative while the temporary file is open,
 * tmp_ non-empty while it still has to be removed. RemoveStaleTempFiles recognises leftovers by
 * the name pattern Open produces. FileLock owns a descriptor, and the lock lasts as long as that
 * descriptor stays open.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace brv {
namespace {

// Reads errno, so it has to run before any cleanup call such as close or unlink that could
// overwrite it.
Error SysError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can always be opened as a
// directory.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFileBounded(const std::string& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = SysError("stat", path);
    ::close(fd);
    return e;
  }
  // Opening a directory read-only succeeds, so it has to be refused here to get a clear message.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": est un dossier");
  }
  // Refuses an oversized file before reading any of it; the loop below checks again because this
  // size is only a snapshot.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error("read " + path + ": fichier trop volumineux (" + std::to_string(st.st_size) +
                 " octets, maximum " + std::to_string(max_bytes) + ")");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = SysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (out.size() > max_bytes) {  // the file grew while we read it
      ::close(fd);
      return Error("read " + path + ": fichier trop volumineux");
    }
  }
  ::close(fd);
  return out;
}

// After a successful Commit both tests are false and nothing happens; otherwise the temporary file
// goes and the target stays untouched.
AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// The error is built first, while errno still belongs to the failed call. Resetting fd_ and tmp_
// then makes later Write or Commit calls return an error and leaves the destructor nothing to do.
Status AtomicFileWriter::Fail(const char* what) {
  Error e = SysError(what, tmp_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  tmp_.clear();
  return e;
}

Status AtomicFileWriter::Open(const std::string& path, mode_t mode) {
  // The temporary name extends the target's own path, which keeps both in one directory: rename
  // cannot cross file systems. mkstemp replaces the six X in place.
  std::string tmpl = path + ".tmp-XXXXXX";
  fd_ = ::mkstemp(tmpl.data());
  if (fd_ < 0) return SysError("open", path);
  path_ = path;
  tmp_ = tmpl;
  mode_ = mode;
  return Status::Ok();
}

Status AtomicFileWriter::Write(std::string_view data) {
  if (fd_ < 0) return Error("write " + path_ + ": fichier non ouvert");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may accept only part of the data: if it takes 4 bytes of 10, p moves by 4 and the loop
    // goes on with 6.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

// The order matters: mode and contents are flushed before the rename, so the final name never
// points to a file whose data has not reached the disk.
Status AtomicFileWriter::Commit() {
  if (fd_ < 0) return Error("write " + path_ + ": fichier non ouvert");
  if (::fchmod(fd_, mode_) != 0) return Fail("chmod");
  if (::fsync(fd_) != 0) return Fail("fsync");
  // The descriptor is given up before close, so that Fail does not close the same number a second
  // time if close reports an error.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail("close");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail("rename");
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking it.
  tmp_.clear();

  int dfd = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename is durable once the directory is
    ::close(dfd);
  }
  return Status::Ok();
}

Status WriteFileAtomic(const std::string& path, const std::string& contents, mode_t mode) {
  AtomicFileWriter file;
  if (Status s = file.Open(path, mode); !s.ok()) return s;
  if (Status s = file.Write(contents); !s.ok()) return s;
  return file.Commit();
}

size_t RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = target.filename().string() + ".tmp-";
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length must match exactly: for "chain.json" the prefix has 15 characters, so only names
    // of 21 qualify.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code fec;
    // A plain file only: a link is never followed out of the directory.
    if (it->symlink_status(fec).type() != fs::file_type::regular || fec) continue;
    const auto written = fs::last_write_time(it->path(), fec);
    // With the default 60 seconds, a file written 61 seconds ago goes and one written 59 seconds
    // ago stays; one whose time cannot be read stays too.
    if (fec || written > cutoff) continue;
    if (fs::remove(it->path(), fec) && !fec) ++removed;
  }
  return removed;
}

Result<std::string> SetAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string target = path + ".corrompu-" + stamp;
  // rename would silently replace an existing target, so a free name is sought first: the plain
  // stamp, then "-2", "-3" and so on.
  for (int n = 2; FileExists(target); ++n) target = path + ".corrompu-" + stamp + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return Error(std::string("mise de côté impossible: ") + std::strerror(errno));
  }
  return target;
}

// Releases the lock held so far before taking over the other's descriptor; the self-assignment
// test keeps an object from closing its own lock.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<FileLock> FileLock::TryExclusive(const std::string& path, const std::string& holder,
                                        bool* taken) {
  if (taken != nullptr) *taken = false;
  // There is no O_TRUNC, because the file may hold the text of a process that has the lock.
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
  // it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Only a file that could not be made is harmless; one that is there and cannot lock would
    // let two writers in.
    if (errno == EACCES || errno == EROFS || errno == ENOENT) {
      struct stat st;
      // lstat sees a dangling link as present, so it is reported as an error instead of passing
      // for a missing file. The empty FileLock returned here counts as success.
      if (::lstat(path.c_str(), &st) != 0) return FileLock();
    }
    return Error("« " + path + " » ne peut pas servir de verrou ; retirez-le avant de relancer");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("« " + path + " » n'est pas un fichier ordinaire ; retirez-le avant de relancer");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // At most 256 bytes of the holder's text are read; it can be empty if the holder has locked
    // the file but not written yet.
    std::string other(256, '\0');
    ssize_t n = ::pread(fd, other.data(), other.size(), 0);
    other.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!other.empty() && (other.back() == '\n' || other.back() == '\0')) other.pop_back();
    ::close(fd);
    if (taken != nullptr) *taken = true;
    return Error(other);
  }
  // Who holds it, for the message of the next one refused; a failure here costs only that.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, holder.data(), holder.size(), 0);
  }
  return FileLock(fd);
}

}  // namespace brv
