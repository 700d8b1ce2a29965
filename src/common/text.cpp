/*
 * Works on text byte by byte: decoding, cutting and repairing UTF-8, escaping HTML, folding ASCII
 * case and parsing whole strings as numbers. Nothing here keeps state or depends on the C locale.
 * DecodeUtf8At and ToValidUtf8 each carry the same validity rules (no overlong forms, no
 * surrogates, nothing above U+10FFFF), so a change to one concerns the other. The two cutting
 * functions only look for continuation bytes and do not validate.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>

namespace brv {

namespace {
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

bool InvisibleCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// `i` must be below s.size(): the lead byte is read before any length check.
std::pair<uint32_t, size_t> DecodeUtf8At(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte, or 0xF8 and above, gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1fu) : len == 3 ? (b & 0x0fu) : (b & 0x07u);
  if (len == 0 || i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return {0, 0};
    // Each continuation byte adds six bits: 0xC3 0xA9 starts as 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    cp = (cp << 6) | (c & 0x3fu);
  }
  // Indexed by length: the smallest code point that needs that many bytes. A lower value is an
  // overlong form, such as 0xC0 0x80 for zero.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

std::string Utf8Prefix(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead byte: "aé" (3 bytes) with n = 2 gives "a".
  size_t end = n;
  while (end > 0 && isContinuation(s[end])) --end;
  return s.substr(0, end);
}

std::string Utf8Suffix(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // The cut moves forward here, dropping the rest of a split character, so the result never
  // exceeds n bytes.
  size_t begin = s.size() - n;
  while (begin < s.size() && isContinuation(s[begin])) ++begin;
  return s.substr(begin);
}

std::string shortAddr(const std::string& addr, size_t n) {
  if (addr.size() <= n) return addr;
  return Utf8Prefix(addr, n) + "...";
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // A single pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(blanks);
  // Past this point there is a non-blank character, so find_last_not_of below finds one too. The
  // result is a view into the caller's text.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// The whole of `text` as a number: an optional sign ("+" too, once) and nothing around it.
template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
  // from_chars takes "-" but not "+", so the plus is removed first; without the second test "+-5"
  // would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view text) { return ParseWhole<int64_t>(text); }

std::optional<double> ParseFiniteDouble(std::string_view text) {
  const auto value = ParseWhole<double>(text);
  // from_chars also accepts "inf" and "nan" as doubles, hence this check.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // At most five digits keep the sum within 99999, far from overflowing. Leading zeros count as
  // digits: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace brv

namespace brv {

std::string ToValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0, cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    // Checked before the loop, so that a sequence cut off by the end of the text is not read past
    // it.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only one byte is consumed, so that a valid character after it is kept: E2 82 41 gives two
      // U+FFFD, then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace brv
