#pragma once

#include <cstdint>
#include <string>

namespace brv {

// `addr` itself when at most n bytes long, else its first n bytes followed by "...".
std::string shortAddr(const std::string& addr, size_t n);

}  // namespace brv

namespace brv {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as the
// JSON writers do: what is hashed must be what is stored.
std::string ToValidUtf8(const std::string& s);

}  // namespace brv
