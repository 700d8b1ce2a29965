#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brv {

// Lower-case hexadecimal, two digits per byte, most significant nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexDigit(char c);

// The bytes of an even number of lower-case hex digits (the form HexEncode writes); false for
// anything else. Into a span, exactly 2 * out.size() digits.
bool DecodeLowerHex(std::string_view hex, std::span<uint8_t> out);
bool DecodeLowerHex(std::string_view hex, std::vector<uint8_t>& out);
bool DecodeLowerHex(std::string_view hex, std::string& out);

}  // namespace brv
