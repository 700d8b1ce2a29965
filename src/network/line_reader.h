// Line framing of the peer protocol: lines end at a line feed, are bounded in size and in the
// time they take to arrive, and long ones are read one at a time across the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <semaphore>
#include <string>

#include "network/sockets.h"

namespace brv {

// Longest line, line end included. A "BLOCKS" reply carries the whole chain on one line: this
// leaves room for a chain of 100,000 ordinary blocks (about 33 MB of escaped JSON) twice over.
constexpr size_t MaxLineBytes = size_t{64} << 20;
// Only one line longer than LargeLineBytes is buffered and handled at a time (chains are checked
// one at a time anyway); the others wait for their turn with the idle time-out as their patience.
constexpr size_t LargeLineBytes = size_t{256} << 10;
constexpr std::ptrdiff_t MaxLargeLines = 1;
using LargeLineTurns = std::counting_semaphore<MaxLargeLines>;

enum class ReadResult { Line, Closed, TooLong, TimedOut, Failed };

// Reads line-feed-terminated lines of at most MaxLineBytes (line end included) from a
// non-blocking descriptor. A line must be complete within `line_limit` of its first byte, and
// every read ends by `deadline`; silence longer than `idle` ends the reading. A line that grows
// past LargeLineBytes must first take one of the `large` turns (when given), held until Done().
class LineReader {
 public:
  LineReader(int fd, std::chrono::seconds idle, std::chrono::seconds line_limit,
             Clock::time_point deadline, LargeLineTurns* large)
      : fd_(fd), idle_(idle), lineLimit_(line_limit), deadline_(deadline), large_(large) {}
  ~LineReader() { Done(); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line feed (nor a carriage return before it). A last line the
  // peer ends without a line feed still counts.
  ReadResult Next(std::string& line);
  // The line returned last has been handled: its large-line turn, if any, goes back.
  void Done();

 private:
  // Short lines are copied out; a long one is moved out without copying, and only what follows
  // it (less than one read) is copied, so a long line leaves no large buffer behind.
  void TakeLine(size_t end, std::string& line);

  int fd_;
  std::chrono::seconds idle_;
  std::chrono::seconds lineLimit_;
  Clock::time_point deadline_;
  LargeLineTurns* large_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed before this
  Clock::time_point lineStart_{};
  bool holds_turn_ = false;
};

}  // namespace brv
