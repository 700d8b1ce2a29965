// The AVX2 kernel: two hashes per 256-bit vector, two vectors interleaved (four hashes).
#include "crypto/scrypt_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "crypto/scrypt_romix.h"

namespace brv {
namespace {

struct Ymm {
  using V = __m256i;
  static constexpr int L = 2;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int n>
  static V Rotl(V a) { return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n)); }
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
  static V Rotl(V a) { return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n)); }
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
  return RoMixScratchBytes<Ymm, 2>(r, N);
}

void Run(uint8_t* const* blocks, size_t count, uint32_t r, uint64_t N, uint8_t* scratch) {
  if (count <= 1) {
    RoMix<Xmm, 1>(blocks, count, r, N, scratch);
  } else if (count <= 2) {
    RoMix<Ymm, 1>(blocks, count, r, N, scratch);
  } else {
    RoMix<Ymm, 2>(blocks, count, r, N, scratch);
  }
}

const ScryptKernel kAvx2{"avx2", 4, ScratchBytes, Run};

}  // namespace

const ScryptKernel* ScryptAvx2Kernel() { return &kAvx2; }

}  // namespace brv

#else

namespace brv {
const ScryptKernel* ScryptAvx2Kernel() { return nullptr; }
}  // namespace brv

#endif
