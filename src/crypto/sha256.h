#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brv {

std::array<uint8_t, 32> Sha256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace brv
