#pragma once

#include <cstdint>
#include <string>

namespace brv {

// The longest start of `s` of at most n bytes that does not end inside a UTF-8 character.
std::string Utf8Prefix(const std::string& s, size_t n);

// The longest end of `s` of at most n bytes that does not begin inside a UTF-8 character.
std::string Utf8Suffix(const std::string& s, size_t n);

// `addr` itself when at most n bytes long, else its first n bytes (cut at a whole UTF-8
// character) followed by "...".
std::string shortAddr(const std::string& addr, size_t n);

}  // namespace brv

namespace brv {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as the
// JSON writers do: what is hashed must be what is stored.
std::string ToValidUtf8(const std::string& s);

}  // namespace brv
