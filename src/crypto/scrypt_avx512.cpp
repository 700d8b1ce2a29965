// The AVX-512 kernel: four hashes per 512-bit vector, two vectors interleaved (eight hashes),
// with the native rotate. Smaller batches use the 256- and 128-bit forms of the same code.
#include "crypto/scrypt_kernel.h"

#if defined(__AVX512F__) && defined(__AVX512VL__)
#include <immintrin.h>

#include "crypto/scrypt_romix.h"

namespace brv {
namespace {

struct Zmm {
  using V = __m512i;
  static constexpr int L = 4;
  static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  template <int n>
  static V Rotl(V a) { return _mm512_rol_epi32(a, n); }
  template <int imm>
  static V Shuffle(V a) { return _mm512_shuffle_epi32(a, static_cast<_MM_PERM_ENUM>(imm)); }
  static void StoreLanes(V v, uint8_t* p, size_t stride) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_castsi512_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), _mm512_extracti32x4_epi32(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * stride), _mm512_extracti32x4_epi32(v, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 3 * stride), _mm512_extracti32x4_epi32(v, 3));
  }
  // Each lane's 16 bytes come from their own entry: a broadcast load costs no shuffle, and the
  // mask keeps it to its lane.
  static V XorLanes(V x, const uint8_t* const* p, size_t off) {
    x = _mm512_mask_xor_epi32(x, 0x000F, x, Load4(p[0] + off));
    x = _mm512_mask_xor_epi32(x, 0x00F0, x, Load4(p[1] + off));
    x = _mm512_mask_xor_epi32(x, 0x0F00, x, Load4(p[2] + off));
    return _mm512_mask_xor_epi32(x, 0xF000, x, Load4(p[3] + off));
  }
  static V Load4(const uint8_t* p) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
};

struct Ymm {
  using V = __m256i;
  static constexpr int L = 2;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int n>
  static V Rotl(V a) { return _mm256_rol_epi32(a, n); }
  template <int imm>
  static V Shuffle(V a) { return _mm256_shuffle_epi32(a, imm); }
  static void StoreLanes(V v, uint8_t* p, size_t stride) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), _mm256_extracti128_si256(v, 1));
  }
  static V XorLanes(V x, const uint8_t* const* p, size_t off) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + off));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + off));
    return _mm256_xor_si256(x, _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  }
};

struct Xmm {
  using V = __m128i;
  static constexpr int L = 1;
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  template <int n>
  static V Rotl(V a) { return _mm_rol_epi32(a, n); }
  template <int imm>
  static V Shuffle(V a) { return _mm_shuffle_epi32(a, imm); }
  static void StoreLanes(V v, uint8_t* p, size_t) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V XorLanes(V x, const uint8_t* const* p, size_t off) {
    return _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + off)));
  }
};

size_t ScratchBytes(size_t count, uint32_t r, uint64_t N) {
  if (count <= 1) return RoMixScratchBytes<Xmm, 1>(r, N);
  if (count <= 2) return RoMixScratchBytes<Ymm, 1>(r, N);
  if (count <= 4) return RoMixScratchBytes<Zmm, 1>(r, N);
  return RoMixScratchBytes<Zmm, 2>(r, N);
}

void Run(uint8_t* const* blocks, size_t count, uint32_t r, uint64_t N, uint8_t* scratch) {
  if (count <= 1) {
    RoMix<Xmm, 1>(blocks, count, r, N, scratch);
  } else if (count <= 2) {
    RoMix<Ymm, 1>(blocks, count, r, N, scratch);
  } else if (count <= 4) {
    RoMix<Zmm, 1>(blocks, count, r, N, scratch);
  } else {
    RoMix<Zmm, 2>(blocks, count, r, N, scratch);
  }
}

const ScryptKernel kAvx512{"avx512", 8, ScratchBytes, Run};

}  // namespace

const ScryptKernel* ScryptAvx512Kernel() { return &kAvx512; }

}  // namespace brv

#else

namespace brv {
const ScryptKernel* ScryptAvx512Kernel() { return nullptr; }
}  // namespace brv

#endif
