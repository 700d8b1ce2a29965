// The AVX2 kernel: two hashes per 256-bit vector, two vectors interleaved (four hashes).
#include "crypto/scrypt_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "crypto/scrypt_romix.h"

namespace brv {
namespace {

// Runs ROMix on one to four blocks by plugging two vector types into the shared RoMix template.
// Run picks the narrowest form that holds the batch; RoMix then calls StoreSubBlock while filling
// the table, Fence once, and XorSubBlock while reading it back. Callers go through the pointers in
// kAvx2 and size the scratch for the same count first. Built without AVX2, only a getter returning
// null remains.
struct Ymm {
  using V = __m256i;
  static void Fence() { _mm_sfence(); }
  static constexpr int L = 2;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int n>
  static V Rotl(V a) {
    return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n));
  }
  template <int imm>
  static V Shuffle(V a) {
    return _mm256_shuffle_epi32(a, imm);
  }
  // The table is written once and read back much later: streaming stores skip reading each
  // line in first. Lane l of rows (0,1) and of rows (2,3) make the two halves of its 64 bytes.
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
    // With h = 1, rows 2 and 3 fill bytes 32 to 63: 0x20 joins their low lanes for hash 0, 0x31
    // their high lanes for hash 1. These stores fault on addresses not 32-byte aligned, so the
    // scratch must be aligned.
    for (int h = 0; h < 2; ++h) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(entry[0] + off + 32 * h),
                          _mm256_permute2x128_si256(x[2 * h], x[2 * h + 1], 0x20));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(entry[1] + off + 32 * h),
                          _mm256_permute2x128_si256(x[2 * h], x[2 * h + 1], 0x31));
    }
  }
  static void XorSubBlock(V* x, uint8_t* const* entry, size_t off) {
    for (int h = 0; h < 2; ++h) {
      const V a = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry[0] + off + 32 * h));
      const V b = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry[1] + off + 32 * h));
      // The same selectors undo the split: the low halves of a and b are row 2 * h of both hashes,
      // the high halves the row after.
      x[2 * h] = _mm256_xor_si256(x[2 * h], _mm256_permute2x128_si256(a, b, 0x20));
      x[2 * h + 1] = _mm256_xor_si256(x[2 * h + 1], _mm256_permute2x128_si256(a, b, 0x31));
    }
  }
};

struct Xmm {
  using V = __m128i;
  static void Fence() { _mm_sfence(); }
  static constexpr int L = 1;
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  template <int n>
  static V Rotl(V a) {
    return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n));
  }
  template <int imm>
  static V Shuffle(V a) {
    return _mm_shuffle_epi32(a, imm);
  }
  // With one lane the rows already lie in line order, so no permutation is needed.
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
    for (int q = 0; q < 4; ++q)
      _mm_stream_si128(reinterpret_cast<__m128i*>(entry[0] + off + 16 * q), x[q]);
  }
  static void XorSubBlock(V* x, uint8_t* const* entry, size_t off) {
    for (int q = 0; q < 4; ++q) {
      x[q] = _mm_xor_si128(
          x[q], _mm_load_si128(reinterpret_cast<const __m128i*>(entry[0] + off + 16 * q)));
    }
  }
};

// The thresholds must match Run's, or RoMix would outgrow its scratch. Three blocks need as much
// as four, since the unused lane still has its own table.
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

// Four lanes: Ymm::L = 2 times the two interleaved groups of Run's widest form.
const ScryptKernel kAvx2{"avx2", 4, ScratchBytes, Run};

}  // namespace

const ScryptKernel* ScryptAvx2Kernel() { return &kAvx2; }

}  // namespace brv

#else

namespace brv {
const ScryptKernel* ScryptAvx2Kernel() { return nullptr; }
}  // namespace brv

#endif
