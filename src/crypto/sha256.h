#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brv {

std::array<uint8_t, 32> Sha256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key`.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);

}  // namespace brv
