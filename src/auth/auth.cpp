/*
 * Makes and checks stored password hashes and draws random tokens. A new hash carries its own salt
 * and cost numbers in its text, so a check reruns scrypt with the stored cost rather than today's.
 * Verification first separates the older 64-digit form from the scrypt text, then recomputes the
 * digest the same way and compares. NeedsRehash uses the same parser to find hashes due for
 * replacement. PasswordSalt is mixed into both forms, so changing it stops existing hashes from
 * matching.
 */
#include "auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/env.h"
#include "common/hex.h"
#include "common/hex.h"
#include "crypto/sha256.h"

namespace brv {
namespace {

constexpr size_t SaltBytes = 16;
constexpr size_t DigestBytes = 32;
constexpr char SchemePrefix[] = "scrypt$";

void RandomBytes(uint8_t* out, size_t n) {
  // RAND_bytes reports success only with 1; stopping here spares callers an error path.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("[Sécurité] source aléatoire indisponible\n", stderr);
    std::abort();
  }
}

// The two stored forms cannot be confused: a scrypt text contains '$', which is not a hex digit.
bool IsLegacyHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct ScryptHash {
  uint64_t N = 0;
  uint32_t r = 0, p = 0;
  std::vector<uint8_t> salt, digest;
};

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // Refusing a leading zero also refuses "0" itself, so N, r and p are at least 1 once parsed.
  if (s.empty() || s[0] == '0') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "16384x" stops before the x and fails, as does a number too
  // large for T.
  return ec == std::errc() && end == s.data() + s.size();
}

// Parses "scrypt$N$r$p$salt$hash". The bounds keep a damaged or hostile stored value from costing
// more than a login should (at most 256 MiB and a few seconds).
bool ParseScrypt(std::string_view s, ScryptHash& h) {
  if (s.substr(0, sizeof SchemePrefix - 1) != SchemePrefix) return false;
  s.remove_prefix(sizeof SchemePrefix - 1);
  std::array<std::string_view, 5> parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dollar = s.find('$');
    // Each of the first four parts must end at a '$' and the fifth must not, so too few or too
    // many fields both fail.
    if ((dollar == std::string_view::npos) != (i == parts.size() - 1)) return false;
    parts[i] = s.substr(0, dollar);
    if (dollar != std::string_view::npos) s.remove_prefix(dollar + 1);
  }
  if (!ParseNumber(parts[0], h.N) || !ParseNumber(parts[1], h.r) || !ParseNumber(parts[2], h.p))
    return false;
  if (h.N < 2 || (h.N & (h.N - 1)) != 0 || h.N > (1u << 20)) return false;
  // Scrypt needs about 128 * N * r bytes: 16384 and 8 give 16 MiB. With N at most 2^20 and r at
  // most 32 the product is at most 2^32, so it cannot overflow 64 bits.
  if (h.r > 32 || h.p > 16 || 128ull * h.N * h.r > (256ull << 20)) return false;
  if (!DecodeLowerHex(parts[3], h.salt) || h.salt.size() < 8 || h.salt.size() > 64) return false;
  if (!DecodeLowerHex(parts[4], h.digest) || h.digest.size() < 16 || h.digest.size() > 64) return false;
  return true;
}

// The size of `out` on entry sets the digest length, so callers size it first.
bool Scrypt(const std::string& input, const std::vector<uint8_t>& salt, uint64_t N, uint32_t r,
            uint32_t p, std::vector<uint8_t>& out) {
  static const bool initialised = sodium_init() >= 0;
  return initialised && crypto_pwhash_scryptsalsa208sha256_ll(
                            reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                            salt.data(), salt.size(), N, r, p, out.data(), out.size()) == 0;
}

}  // namespace

std::string PasswordSalt() { return GetEnv("PASSWORD_SALT", DefaultPasswordSalt); }

std::string HashPassword(const std::string& password) {
  return Sha256Hex(password + PasswordSalt());
}

std::string MakePasswordHash(const std::string& password) {
  std::vector<uint8_t> salt(SaltBytes), digest(DigestBytes);
  RandomBytes(salt.data(), salt.size());
  if (!Scrypt(password + PasswordSalt(), salt, PasswordScryptN, PasswordScryptR, PasswordScryptP,
              digest)) {
    // Only an allocation failure gets here; storing a weaker hash instead would be worse.
    std::fputs("[Sécurité] scrypt indisponible\n", stderr);
    std::abort();
  }
  return std::string(SchemePrefix) + std::to_string(PasswordScryptN) + "$" +
         std::to_string(PasswordScryptR) + "$" + std::to_string(PasswordScryptP) + "$" +
         HexEncode(salt) + "$" + HexEncode(digest);
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
  if (IsLegacyHash(stored)) {
    const std::string computed = HashPassword(password);
    return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
  }
  ScryptHash h;
  if (!ParseScrypt(stored, h)) return false;
  // Sized from the stored digest, so lengths other than DigestBytes still verify and the
  // comparison reads equal lengths.
  std::vector<uint8_t> computed(h.digest.size());
  if (!Scrypt(password + PasswordSalt(), h.salt, h.N, h.r, h.p, computed)) return false;
  return CRYPTO_memcmp(computed.data(), h.digest.data(), computed.size()) == 0;
}

bool NeedsRehash(const std::string& stored) {
  ScryptHash h;
  // The 64-digit form lacks the prefix and lands here, as does damaged text.
  if (!ParseScrypt(stored, h)) return true;
  return h.N != PasswordScryptN || h.r != PasswordScryptR || h.p != PasswordScryptP ||
         h.salt.size() != SaltBytes || h.digest.size() != DigestBytes;
}

std::string GenerateToken() {
  std::array<uint8_t, 32> bytes{};
  RandomBytes(bytes.data(), bytes.size());
  return HexEncode(bytes);
}

}  // namespace brv
