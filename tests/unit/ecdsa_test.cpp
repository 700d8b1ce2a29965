// Signatures of P-256 keys as the browser makes them (r‖s), checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "crypto/ecdsa.h"

namespace brv {
namespace {

// A fresh key pair: the uncompressed public point, and a signer giving r‖s on 32 bytes each.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          &EVP_PKEY_free};
  std::string Point() const {
    // An uncompressed P-256 point is 65 bytes: the byte 0x04, then x and y on 32 bytes each.
    unsigned char buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", buf, sizeof buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
    // OpenSSL signs in DER, which for P-256 takes at most 72 bytes: a header of 2 and two integers
    // of up to 35.
    unsigned char der[80];
    size_t len = sizeof der;
    EVP_DigestSign(md.get(), der, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a separate one.
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    std::string out(64, '\0');
    // Padding to 32 bytes is what keeps the halves in place. A value of r with a leading zero byte
    // would otherwise be written shorter and no longer end where s begins.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }
};

TEST(Ecdsa, VerifiesOnlyTheKeysOwnSignatureOfTheMessage) {
  TestKey owner, other;
  const std::string challenge(64, 'a');
  const std::string sig = owner.Sign(challenge);
  EXPECT_TRUE(VerifyP256(owner.Point(), challenge, sig));

  std::string flipped = sig;
  // Byte 40 lies in the second half, so s changes and r does not.
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  // Each row alters one argument of the call accepted above, so a refusal can be put down to that
  // change alone. The malformed points and signatures must give false, like a plain mismatch.
  struct Case {
    const char* what;
    std::string point, message, signature;
  } cases[] = {
      {"another key", other.Point(), challenge, sig},
      {"another message", owner.Point(), std::string(64, 'b'), sig},
      {"another key's signature", owner.Point(), challenge, other.Sign(challenge)},
      {"a changed signature", owner.Point(), challenge, flipped},
      {"r and s of zero", owner.Point(), challenge, std::string(64, '\0')},
      {"a short signature", owner.Point(), challenge, sig.substr(0, 63)},
      {"a DER signature", owner.Point(), challenge, std::string(72, '\x30')},
      {"a point off the curve", "\x04" + std::string(64, '\x11'), challenge, sig},
      {"a compressed point", "\x02" + owner.Point().substr(1, 32), challenge, sig},
      {"no point", "", challenge, sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyP256(c.point, c.message, c.signature)) << c.what;
}

TEST(Ecdsa, PublicKeyCheck) {
  TestKey key;
  EXPECT_TRUE(IsP256PublicKey(key.Point()));
  std::string off = key.Point();
  off[64] = static_cast<char>(off[64] ^ 1);  // y no longer matches x
  EXPECT_FALSE(IsP256PublicKey(off));
  // The length is right here but the leading 0x04 is missing; the next line has the 0x04 and no
  // coordinates.
  EXPECT_FALSE(IsP256PublicKey(std::string(65, '\0')));
  EXPECT_FALSE(IsP256PublicKey("\x04"));
}

}  // namespace
}  // namespace brv
