/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, in one call or piece by piece. The one-shot
 * functions return raw 32-byte arrays, and the hexadecimal form is built from the raw digest. A
 * stream takes its key when constructed, then its data through Update in order, then one Final. A
 * failure along the way is kept in a flag, so a caller learns of it from the result of Final.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "common/hex.h"

namespace brv {

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // An empty view may hold a null pointer, so this byte lends a valid address that goes with
  // length zero.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
       data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &len);
  return out;
}

HmacSha256Stream::HmacSha256Stream(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac != nullptr) ctx_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  // The parameter builder wants a writable char pointer, hence a local array, which must live
  // until EVP_MAC_init has read it. Length 0 lets OpenSSL measure the name.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static const unsigned char kEmpty = 0;
  // The null test comes first, so a failed fetch or allocation never reaches EVP_MAC_init.
  failed_ = ctx_ == nullptr ||
            EVP_MAC_init(ctx_, key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
                         key.size(), params) != 1;
}

HmacSha256Stream::~HmacSha256Stream() { EVP_MAC_CTX_free(ctx_); }

void HmacSha256Stream::Update(std::string_view data) {
  if (failed_ || data.empty()) return;
  failed_ = EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1;
}

std::optional<std::array<uint8_t, 32>> HmacSha256Stream::Final() {
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  // A length other than 32 counts as failure too, and once failed the stream keeps returning null.
  if (failed_ || EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != out.size()) {
    failed_ = true;
    return std::nullopt;
  }
  return out;
}

}  // namespace brv
