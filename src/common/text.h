#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brv {

// Characters a reader cannot see or that change how the text around them reads: C0 and C1
// controls, DEL, bidirectional marks, overrides and isolates, zero-width and other invisible
// format characters, line and paragraph separators, the byte order mark.
bool InvisibleCodePoint(uint32_t cp);

// The code point of the UTF-8 sequence starting at s[i] and its length, or a length of 0 when
// no valid sequence starts there.
std::pair<uint32_t, size_t> DecodeUtf8At(std::string_view s, size_t i);

// The longest start of `s` of at most n bytes that does not end inside a UTF-8 character.
std::string Utf8Prefix(const std::string& s, size_t n);

// The longest end of `s` of at most n bytes that does not begin inside a UTF-8 character.
std::string Utf8Suffix(const std::string& s, size_t n);

// `addr` itself when at most n bytes long, else its first n bytes (cut at a whole UTF-8
// character) followed by "...".
std::string shortAddr(const std::string& addr, size_t n);

// Text made safe inside HTML content and quoted attribute values: & < > " ' become entities.
std::string HtmlEscape(std::string_view s);

// `s` without the ASCII blanks (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
std::string_view TrimBlanks(std::string_view s);

// Whether `a` and `b` are equal once ASCII letters are in one case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ASCII letters in one case; every other byte (UTF-8 included) as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// A decimal integer with an optional sign and nothing else, or nothing (overflow included).
std::optional<int64_t> ParseDecimal(std::string_view text);

// A decimal number as the outside services write prices ("12.5", "-0.3", "1e-7", an optional
// "+"), as a finite double; nothing for anything else (junk, NaN, infinities, overflow).
std::optional<double> ParseFiniteDouble(std::string_view text);

// A TCP port written with decimal digits only (no sign, no blank), at most 65535.
std::optional<uint16_t> ParsePort(std::string_view s);

}  // namespace brv

namespace brv {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as the
// JSON writers do: what is hashed must be what is stored.
std::string ToValidUtf8(const std::string& s);

}  // namespace brv
