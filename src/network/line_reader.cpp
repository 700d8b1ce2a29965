/*
 * Cuts a socket's byte stream into lines through one buffer. Next searches the bytes not yet
 * looked at, hands a complete line to TakeLine, and otherwise waits, receives more and searches
 * again. Done must follow the handling of each line, since a large-line turn stays held until
 * then.
 */
#include "network/line_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace brv {

ReadResult LineReader::Next(std::string& line) {
  for (;;) {
    size_t pos = buf_.find('\n', std::max(scanned_, start_));
    if (pos != std::string::npos) {
      if (pos + 1 - start_ > MaxLineBytes) return ReadResult::TooLong;
      TakeLine(pos, line);
      return ReadResult::Line;
    }
    scanned_ = buf_.size();
    const size_t pending = buf_.size() - start_;
    // The line feed counts too: 67,108,863 bytes plus the feed still fit, but 67,108,864 without
    // one can no longer end within the bound.
    if (pending >= MaxLineBytes) return ReadResult::TooLong;
    Clock::time_point until = std::min(deadline_, Clock::now() + idle_);
    // Fresh bytes renew the idle limit but not this one, so a trickle cannot stretch a line.
    if (pending > 0) until = std::min(until, lineStart_ + lineLimit_);
    if (pending > LargeLineBytes && large_ != nullptr && !holds_turn_) {
      if (!large_->try_acquire_until(until)) return ReadResult::TimedOut;
      holds_turn_ = true;
    }
    if (!WaitFor(fd_, POLLIN, until)) return ReadResult::TimedOut;
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (start_ > 0) {  // drop the lines already handed out, once per read
        buf_.erase(0, start_);
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
      }
      if (buf_.empty()) lineStart_ = Clock::now();
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 && pending > 0) {  // a last line without its line feed still counts
      TakeLine(buf_.size(), line);
      return ReadResult::Line;
    }
    return n == 0 ? ReadResult::Closed : ReadResult::Failed;
  }
}

void LineReader::Done() {
  if (holds_turn_) {
    large_->release();
    holds_turn_ = false;
  }
}

void LineReader::TakeLine(size_t end, std::string& line) {
  const size_t len = end - start_;
  if (len >= LargeLineBytes) {
    // Copied before the move, which gives the whole buffer, these bytes included, to `line`.
    std::string rest = end + 1 < buf_.size() ? buf_.substr(end + 1) : std::string();
    line = std::move(buf_);
    if (start_ > 0) line.erase(0, start_);
    line.resize(len);
    buf_ = std::move(rest);
    start_ = 0;
  } else {
    line.assign(buf_, start_, len);
    // A last line without a feed has `end` at the buffer size: for "abc", end + 1 is 4 and is
    // capped at 3.
    start_ = std::min(end + 1, buf_.size());
  }
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  scanned_ = start_;
  lineStart_ = Clock::now();  // the rest of the buffer, if any, began arriving by now
}

}  // namespace brv
