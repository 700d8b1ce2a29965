// The ROMix step of scrypt (RFC 7914), over several independent blocks at once. PBKDF2 around it
// lives in scrypt.cpp; each kernel is compiled with its own instruction set flags.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brv {

struct ScryptKernel {
  const char* name;
  // The most blocks one call takes; a call with that many keeps the kernel busiest.
  size_t lanes;
  // Bytes of scratch memory `romix` needs for `count` blocks (64-byte aligned, 2 MiB preferred).
  size_t (*scratch_bytes)(size_t count, uint32_t r, uint64_t N);
  // Replaces each of `count` (1 to `lanes`) blocks of 128*r bytes by ROMix_N of itself.
  // N is a power of two, 2 <= N <= 2^32.
  void (*romix)(uint8_t* const* blocks, size_t count, uint32_t r, uint64_t N, uint8_t* scratch);
};

const ScryptKernel* ScryptPortableKernel();
// Null when the program was built for a processor family without these instructions.
const ScryptKernel* ScryptAvx2Kernel();
const ScryptKernel* ScryptAvx512Kernel();

}  // namespace brv
