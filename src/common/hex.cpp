/*
 * Converts between bytes and hexadecimal text. Encoding writes lower case only and decoding
 * accepts nothing else, so each byte sequence has exactly one accepted spelling. The vector and
 * string overloads size their output, then hand over to the span version, which does the checking.
 */
#include "common/hex.h"

namespace brv {

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The byte 0x3a gives '3' from its high four bits, then 'a' from the low four.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeLowerHex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  auto lower = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < out.size(); ++i) {
    const char hi = hex[2 * i], lo = hex[2 * i + 1];
    // HexDigit alone would let upper case through, hence the stricter test first. On a bad digit,
    // the bytes already decoded stay in `out`.
    if (!lower(hi) || !lower(lo)) return false;
    out[i] = static_cast<uint8_t>(HexDigit(hi) << 4 | HexDigit(lo));
  }
  return true;
}

bool DecodeLowerHex(std::string_view hex, std::vector<uint8_t>& out) {
  // Tested before the resize, so an odd length leaves `out` as it was; a bad digit is found only
  // after it has been resized.
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  return DecodeLowerHex(hex, std::span<uint8_t>(out));
}

bool DecodeLowerHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  return DecodeLowerHex(hex, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

}  // namespace brv
