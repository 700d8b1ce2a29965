// The kernel for any processor: plain 32-bit arithmetic, two hashes interleaved so that the
// processor has independent work while one Salsa20 chain waits on the previous step.
#include <cstdint>
#include <cstring>

#include "crypto/scrypt_kernel.h"
#include "crypto/scrypt_romix.h"

namespace brv {
namespace {

struct ScalarOps {
  struct V {
    uint32_t w[4];
  };
  static void Fence() {}
  static constexpr int L = 1;

  static V Add(V a, V b) {
    return {{a.w[0] + b.w[0], a.w[1] + b.w[1], a.w[2] + b.w[2], a.w[3] + b.w[3]}};
  }
  static V Xor(V a, V b) {
    return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
  }
  template <int n>
  static V Rotl(V a) {
    V out;
    for (int i = 0; i < 4; ++i) out.w[i] = (a.w[i] << n) | (a.w[i] >> (32 - n));
    return out;
  }
  // Word i of the result is word (imm >> 2i) & 3 of the input.
  template <int imm>
  static V Shuffle(V a) {
    return {{a.w[imm & 3], a.w[(imm >> 2) & 3], a.w[(imm >> 4) & 3], a.w[(imm >> 6) & 3]}};
  }
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
    std::memcpy(entry[0] + off, x, 64);
  }
  static void XorSubBlock(V* x, uint8_t* const* entry, size_t off) {
    for (int q = 0; q < 4; ++q) {
      V m;
      std::memcpy(&m, entry[0] + off + q * 16, 16);
      x[q] = Xor(x[q], m);
    }
  }
};

size_t ScratchBytes(size_t count, uint32_t r, uint64_t N) {
  return count <= 1 ? RoMixScratchBytes<ScalarOps, 1>(r, N) : RoMixScratchBytes<ScalarOps, 2>(r, N);
}

void Run(uint8_t* const* blocks, size_t count, uint32_t r, uint64_t N, uint8_t* scratch) {
  if (count <= 1) {
    RoMix<ScalarOps, 1>(blocks, count, r, N, scratch);
  } else {
    RoMix<ScalarOps, 2>(blocks, count, r, N, scratch);
  }
}

const ScryptKernel kPortable{"portable", 2, ScratchBytes, Run};

}  // namespace

const ScryptKernel* ScryptPortableKernel() { return &kPortable; }

}  // namespace brv
