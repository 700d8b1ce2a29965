/*
 * Fills a buffer from OpenSSL's RAND_bytes, in chunks because its length is an int.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace brv {

bool SecureRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    const int chunk = n > size_t(INT_MAX) ? INT_MAX : static_cast<int>(n);
    // On failure, earlier chunks stay written.
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace brv
