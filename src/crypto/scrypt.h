// scrypt key derivation (RFC 7914) with the parameters of the proof of work.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brv {

constexpr uint64_t ScryptN = 32768;
constexpr uint32_t ScryptR = 8;
constexpr uint32_t ScryptP = 1;
constexpr size_t ScryptKeyLen = 32;

using ScryptDigest = std::array<uint8_t, ScryptKeyLen>;

// scrypt(password, salt, N=32768, r=8, p=1, 32 bytes). Stops the process with
// "scrypt error: ..." if the primitive ever fails (it cannot with these parameters).
ScryptDigest Scrypt(std::string_view password, std::string_view salt);

}  // namespace brv
