#include "web/static_files.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>


#include "common/text.h"
#include "common/timefmt.h"
#include "web/compress.h"
#include "web/escape.h"
#include "web/router.h"

namespace brv {

namespace fs = std::filesystem;

namespace {

// Text that is valid UTF-8 without control characters other than blanks is served as text.
std::string sniff(std::string_view head) {
  const char* buf = head.data();
  if (head.empty()) return "text/plain; charset=utf-8";
  size_t i = 0, len = std::min<size_t>(head.size(), 512);
  while (i < len) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
    if (c == 0x7f) return "application/octet-stream";
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) return "application/octet-stream";
    if (i + extra >= len) break;  // a character cut by the 512-byte window
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(buf[i + k]) >> 6) != 2) return "application/octet-stream";
    }
    i += extra + 1;
  }
  return "text/plain; charset=utf-8";
}

enum class Open { ok, notFound, forbidden, failed };

Open mapError(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return Open::notFound;
  if (err == EACCES || err == EPERM) return Open::forbidden;
  return Open::failed;
}

void openError(Response& w, Open e) {
  if (e == Open::notFound) return notFound(w);
  if (e == Open::forbidden) return httpError(w, "403 Forbidden", 403);
  httpError(w, "500 Internal Server Error", 500);
}

// Resolves `rel` (clean, starting with "/") under `root` with every link followed, and refuses
// anything that ends up outside `root`.
Open resolve(const fs::path& root, const std::string& rel, fs::path& out) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return mapError(ec.value());
  fs::path target = fs::canonical(base / fs::path(rel.substr(1)), ec);
  if (ec) return mapError(ec.value());
  auto [end, at] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (end != base.end()) return Open::notFound;
  out = target;
  return Open::ok;
}


// The whole of an open file of at most `max` bytes.
std::shared_ptr<const std::string> readWhole(int fd, uint64_t max) {
  auto raw = std::make_shared<std::string>();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    raw->append(buf, static_cast<size_t>(n));
    at += n;
    if (raw->size() > max) return nullptr;
  }
  return raw;
}

// Text files are small and few: each is compressed once per version (path, size, time) and kept.
constexpr uint64_t MaxGzipSource = 4 << 20;

template <class Load>
std::shared_ptr<const std::string> gzipped(const std::string& key, Load&& load) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const std::string>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::shared_ptr<const std::string> source = load();
  if (!source || source->size() > MaxGzipSource) return nullptr;
  auto out = Gzip(*source, 9);
  if (!out) return nullptr;
  std::lock_guard lock(mu);
  if (cache.size() > 256) cache.clear();
  cache[key] = out;
  return out;
}

// Whole files up to this size are kept in memory between requests, so that an answer costs no
// open, read or copy of the file; larger ones are read from the file as they are sent.
constexpr uint64_t MaxCachedFile = 1 << 20;
constexpr uint64_t MaxCachedBytes = 64 << 20;

// The version of a file its cached bytes stand for: any write changes the times or the size.
struct FileVersion {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;

  explicit FileVersion(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct CachedFile {
  FileVersion version;
  std::string name;  // of the file the path resolved to
  std::shared_ptr<const std::string> bytes;
};

std::mutex fileCacheMu;
std::map<std::string, CachedFile> fileCache;
uint64_t fileCacheBytes = 0;

// What is held for `path` (as asked, under the served directory), when the file there is still
// the one `st` describes.
std::optional<CachedFile> cachedFile(const std::string& path, const struct stat& st) {
  std::lock_guard lock(fileCacheMu);
  auto it = fileCache.find(path);
  if (it == fileCache.end() || !(it->second.version == FileVersion(st))) return std::nullopt;
  return it->second;
}

// Reads a small open file whole and keeps it under `path`, unless it changed while being read.
std::shared_ptr<const std::string> readAndCache(const std::string& path, const std::string& name,
                                                int fd, const struct stat& st) {
  if (static_cast<uint64_t>(st.st_size) > MaxCachedFile) return nullptr;
  auto bytes = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  struct stat after{};
  if (::fstat(fd, &after) != 0 || !(FileVersion(after) == FileVersion(st))) return nullptr;
  std::lock_guard lock(fileCacheMu);
  if (fileCacheBytes + bytes->size() > MaxCachedBytes || fileCache.size() >= 4096) {
    fileCache.clear();
    fileCacheBytes = 0;
  }
  if (auto old = fileCache.find(path); old != fileCache.end()) {
    fileCacheBytes -= old->second.bytes->size();
    fileCache.erase(old);
  }
  fileCache.emplace(path, CachedFile{FileVersion(st), name, bytes});
  fileCacheBytes += bytes->size();
  return bytes;
}

// An open file (closed with its last answer) or its bytes in memory.
struct Content {
  std::shared_ptr<const int> fd;
  std::shared_ptr<const std::string> bytes;
};

void serveContent(Response& w, const Request& r, const std::string& name, const Content& content,
                  const struct stat& st) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::time_t mtime = st.st_mtime;

  std::string type = contentTypeByExtension(name);
  if (type.empty()) {
    if (content.bytes) {
      type = sniff(*content.bytes);
    } else {
      char head[512];
      ssize_t n = ::pread(*content.fd, head, sizeof head, 0);
      type = sniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
  }
  if (mtime > 0) w.SetHeader("Last-Modified", HttpDate(mtime));

  int64_t when = 0;
  std::string ius = r.Header("If-Unmodified-Since");
  if (!ius.empty() && ParseHttpDate(ius, when) && mtime > when) {
    w.status = 412;
    return;
  }
  std::string ims = r.Header("If-Modified-Since");
  if ((r.method == "GET" || r.method == "HEAD") && r.Header("If-None-Match").empty() &&
      !ims.empty() && ParseHttpDate(ims, when) && mtime <= when) {
    w.status = 304;
    return;
  }

  w.SetHeader("Content-Type", type);
  if (Compressible(type)) {
    w.SetHeader("Vary", "Accept-Encoding");
    // A range asks for bytes of the file itself: only whole answers are compressed.
    if (size >= 256 && size <= MaxGzipSource && r.Header("Range").empty() && AcceptsGzip(r)) {
      std::string key = name + "\n" + std::to_string(st.st_ino) + "\n" + std::to_string(size) +
                        "\n" + std::to_string(mtime);
      auto gz = gzipped(key, [&] {
        return content.bytes ? content.bytes : readWhole(*content.fd, MaxGzipSource);
      });
      if (gz) {
        w.SetHeader("Content-Encoding", "gzip");
        w.file = FileSlice{nullptr, gz, 0, gz->size()};
        return;
      }
    }
  }
  w.SetHeader("Accept-Ranges", "bytes");
  ByteRange range{0, size};
  std::string range_header = r.Header("Range");
  std::string if_range = r.Header("If-Range");
  if (!if_range.empty() && !(ParseHttpDate(if_range, when) && when == mtime)) range_header.clear();
  int kind = range_header.empty() ? 0 : ParseRange(range_header, size, range);
  if (kind < 0) {
    w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    httpError(w, "invalid range: failed to overlap", 416);
    return;
  }
  if (kind > 0) {
    w.status = 206;
    w.SetHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                     std::to_string(range.start + range.length - 1) + "/" +
                                     std::to_string(size));
  }
  w.file = FileSlice{content.bytes ? nullptr : content.fd, content.bytes, range.start, range.length};
}

void listDirectory(Response& w, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    std::string name = it->path().filename().string();
    if (it->is_directory(type_ec)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) return openError(w, mapError(ec.value()));
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    if (name.find(':') != std::string::npos) href = "./" + href;  // never read as a URL scheme
    html += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  html += "</pre>\n";
  writeHTML(w, std::move(html));
}

void serveFile(Response& w, const Request& r, const fs::path& root, const std::string& name) {
  if (name.find('\0') != std::string::npos) return notFound(w);
  std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  if (name.ends_with("/index.html")) {
    std::string dir = r.path.substr(0, r.path.size() - std::string("index.html").size());
    return redirect(w, r, EscapePath(dir) + query, 301);
  }
  std::string clean = cleanPath(name);
  // A file served before and unchanged since (the same file, size and times at this path) is
  // answered from memory after one stat: no path resolution, open or read.
  const std::string direct = root.native() + clean;
  struct stat st{};
  if (::stat(direct.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto hit = cachedFile(direct, st)) return serveContent(w, r, hit->name, {nullptr, hit->bytes}, st);
  }

  fs::path target;
  Open res = resolve(root, clean, target);
  if (res != Open::ok) return openError(w, res);

  if (::stat(target.c_str(), &st) != 0) return openError(w, mapError(errno));
  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    if (!name.ends_with("/")) return redirect(w, r, EscapePath(r.path + "/") + query, 301);
    fs::path index;
    struct stat ist{};
    if (resolve(root, clean + (clean.ends_with("/") ? "" : "/") + "index.html", index) == Open::ok &&
        ::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      target = index;
    } else {
      return listDirectory(w, target);
    }
  }

  const std::string file_name = target.filename().string();
  // O_NONBLOCK: a named pipe dropped into the directory must not hang the worker.
  int fd_raw = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_raw < 0) return openError(w, mapError(errno));
  auto fd = std::shared_ptr<const int>(new int(fd_raw), [](const int* p) {
    ::close(*p);
    delete p;
  });
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(w);
  // Kept under the path as asked (what the next request stats), with the name of the file it
  // resolved to (what its content type follows).
  auto bytes = directory ? nullptr : readAndCache(direct, file_name, *fd, st);
  serveContent(w, r, file_name, {fd, bytes}, st);
}

}  // namespace

int ParseRange(const std::string& header, uint64_t size, ByteRange& out) {
  if (header.rfind("bytes=", 0) != 0) return 0;
  std::string range = header.substr(6);
  if (range.find(',') != std::string::npos) return 0;
  while (!range.empty() && range.front() == ' ') range.erase(0, 1);
  while (!range.empty() && range.back() == ' ') range.pop_back();
  size_t dash = range.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (a.empty()) {
    if (!digits(b)) return 0;
    uint64_t n = std::stoull(b);
    if (n == 0) return -1;
    if (n > size) n = size;
    if (size == 0) return -1;
    out = {size - n, n};
    return 1;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return 0;
  uint64_t start = std::stoull(a);
  if (start >= size) return -1;
  uint64_t last = b.empty() ? size - 1 : std::stoull(b);
  if (last < start) return 0;
  if (last >= size) last = size - 1;
  out = {start, last - start + 1};
  return 1;
}

std::string contentTypeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},    {".sha256", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},     {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".wasm", "application/wasm"},           {".pdf", "application/pdf"},
      {".zip", "application/zip"},             {".gz", "application/gzip"},
      {".tgz", "application/gzip"},            {".xz", "application/x-xz"},
      {".deb", "application/vnd.debian.binary-package"},
  };
  std::string ext = AsciiLower(fs::path(name).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "" : it->second;
}

Handler fileServer(std::string prefix, std::string root) {
  return [prefix = std::move(prefix), root = fs::path(std::move(root))](Response& w,
                                                                          const Request& r) {
    if (!r.path.starts_with(prefix) || !r.rawPath.starts_with(prefix)) return notFound(w);
    serveFile(w, r, root, "/" + r.path.substr(prefix.size()));
    // Vendor files change only with the package versions the setup installs: browsers keep them
    // a month. Everything else is checked again each time (Last-Modified answers 304).
    if (w.status == 200 || w.status == 206 || w.status == 304) {
      w.SetHeader("Cache-Control", r.path.starts_with("/static/vendor/") ? "public, max-age=2592000"
                                                                          : "no-cache");
    }
  };
}

}  // namespace brv
