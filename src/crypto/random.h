// Random bytes from the operating system's secure source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brv {

// Fills out[0..n) with secure random bytes; false if the source failed.
bool SecureRandom(uint8_t* out, size_t n);

}  // namespace brv
