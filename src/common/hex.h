#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brv {

// Lower-case hexadecimal, two digits per byte, most significant nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace brv
