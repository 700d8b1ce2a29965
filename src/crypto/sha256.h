#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace brv {

std::array<uint8_t, 32> Sha256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key`.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);

// HMAC-SHA-256 of data given in pieces, for texts too large to copy into one string.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(std::string_view key);
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  ~HmacSha256Stream();

  void Update(std::string_view data);
  // Null when the library failed at any step.
  std::optional<std::array<uint8_t, 32>> Final();

 private:
  ::evp_mac_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

}  // namespace brv
