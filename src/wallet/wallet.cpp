/*
 * Creates P-256 key pairs, derives an address from the public key, and converts a saved wallet to
 * and from JSON text. NewWallet copies the numbers out of the OpenSSL key as bytes, frees the
 * OpenSSL objects, and hands the public bytes to generateAddress.
 */
#include "wallet/wallet.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/hex.h"
#include "common/json.h"
#include "crypto/sha256.h"

namespace brv {
namespace {

// Takes the oldest entry off OpenSSL's error queue for this thread; 0 means the queue was empty.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "erreur OpenSSL";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// BN_num_bytes counts no leading zeros, so a coordinate whose top byte is zero comes out as 31
// bytes. Padding it would change the hash and so the address.
std::vector<uint8_t> BigEndian(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace

Result<Wallet> NewWallet() {
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  if (!key) return Error::Wrap("erreur génération clé", Error(OpenSslError()));
  // Starting from null makes OpenSSL allocate each number, which this function must then free. It
  // also lets the failure path free all three, since freeing null does nothing.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    BN_free(x);
    BN_free(y);
    BN_clear_free(d);
    return Error::Wrap("erreur génération clé", Error(OpenSslError()));
  }
  Wallet w;
  w.PublicKey = BigEndian(x);
  auto ybytes = BigEndian(y);
  w.PublicKey.insert(w.PublicKey.end(), ybytes.begin(), ybytes.end());
  w.PrivateKey = BigEndian(d);
  BN_free(x);
  BN_free(y);
  BN_clear_free(d);
  w.Address = generateAddress(w.PublicKey);
  return w;
}

std::string generateAddress(const std::vector<uint8_t>& pub_key) {
  std::string digest = Sha256Hex(std::string_view(
      reinterpret_cast<const char*>(pub_key.data()), pub_key.size()));
  // 32 of the 64 hex digits are kept, so an address is 35 characters long.
  return "BRV" + digest.substr(0, 32);
}

std::string WalletFileText(const SavedWallet& w) {
  ordered_json j;
  j["address"] = w.Address;
  j["priv_key"] = w.PrivKeyHex;
  j["pub_key"] = w.PubKeyHex;
  return DumpIndented(j);
}

SavedWallet ParseWalletFile(const std::string& text) {
  SavedWallet w;
  auto parsed = ParseJson(text);
  // Unparsable text yields an empty wallet, not an error.
  if (!parsed.ok()) return w;
  (void)DecodeString(*parsed, "address", w.Address);
  (void)DecodeString(*parsed, "priv_key", w.PrivKeyHex);
  (void)DecodeString(*parsed, "pub_key", w.PubKeyHex);
  return w;
}

}  // namespace brv
