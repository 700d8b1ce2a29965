// Checking ECDSA signatures on P-256 with SHA-256, as the browser's cryptography interface
// makes them.
#pragma once

#include <string_view>

namespace brv {

// Whether `point` is a public key of P-256 in uncompressed form (65 bytes: 0x04, X, Y) that
// lies on the curve.
bool IsP256PublicKey(std::string_view point);

// Whether `signature` (64 bytes: r then s, each big-endian on 32 bytes) is an ECDSA signature
// of the SHA-256 digest of `message` by the P-256 public key `point` (uncompressed form).
// Any malformed input reads as false.
bool VerifyP256(std::string_view point, std::string_view message, std::string_view signature);

}  // namespace brv
