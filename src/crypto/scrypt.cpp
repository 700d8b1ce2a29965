#include "crypto/scrypt.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brv {

ScryptDigest Scrypt(std::string_view password, std::string_view salt) {
  static const bool initialised = sodium_init() >= 0;
  ScryptDigest out{};
  if (!initialised ||
      crypto_pwhash_scryptsalsa208sha256_ll(
          reinterpret_cast<const uint8_t*>(password.data()), password.size(),
          reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), ScryptN, ScryptR, ScryptP,
          out.data(), out.size()) != 0) {
    std::printf("scrypt error: %s\n", std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
  }
  return out;
}

}  // namespace brv
