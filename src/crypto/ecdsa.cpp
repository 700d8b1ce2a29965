/*
 * Verifies P-256 signatures through OpenSSL's EVP interface. VerifyP256 builds a key from the raw
 * point and a DER structure from the raw r and s, then has OpenSSL hash the message and check it
 * in one call. A failure at any step, an allocation included, reads as false, so callers cannot
 * tell it from a bad signature.
 */
#include "crypto/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace brv {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

constexpr size_t PointBytes = 65;
constexpr size_t ScalarBytes = 32;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key of `point`, or null when it is not a point of the curve. Decoding the point already
// refuses one off the curve; the public check also refuses the point at infinity.
PKey loadPublicKey(std::string_view point) {
  PKey none(nullptr, &EVP_PKEY_free);
  // The size is tested first, so that point[0] exists.
  if (point.size() != PointBytes || static_cast<unsigned char>(point[0]) != 0x04) return none;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return none;
  std::string group = "prime256v1";
  // The parameters below hold pointers, not copies, so `group` and `raw` must outlive the
  // EVP_PKEY_fromdata call.
  std::string raw(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* loaded = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &loaded, EVP_PKEY_PUBLIC_KEY, params) <= 0) return none;
  PKey key(loaded, &EVP_PKEY_free);
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return none;
  return key;
}

// r‖s as the DER structure OpenSSL verifies; empty when malformed.
std::string derSignature(std::string_view signature) {
  if (signature.size() != 2 * ScalarBytes) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return {};
  BIGNUM* r = BN_bin2bn(bytes(signature), ScalarBytes, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(signature) + ScalarBytes, ScalarBytes, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, and freeing `sig` frees them. Until then
  // they are freed separately; BN_free accepts null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return {};
  }
  std::string der;
  // The first call only measures. The length varies because DER drops leading zero bytes and adds
  // one when the top bit is set.
  const int len = i2d_ECDSA_SIG(sig, nullptr);
  if (len > 0) {
    der.resize(static_cast<size_t>(len));
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    // i2d_ECDSA_SIG advances the pointer it is given, hence the separate `out`.
    if (i2d_ECDSA_SIG(sig, &out) != len) der.clear();
  }
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

bool IsP256PublicKey(std::string_view point) { return loadPublicKey(point) != nullptr; }

bool VerifyP256(std::string_view point, std::string_view message, std::string_view signature) {
  PKey key = loadPublicKey(point);
  const std::string der = derSignature(signature);
  if (!key || der.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value on error, so only 1 counts as
  // valid.
  return EVP_DigestVerify(md.get(), bytes(der), der.size(), bytes(message), message.size()) == 1;
}

}  // namespace brv
