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
  static void Fence() { _mm_sfence(); }
  static constexpr int L = 4;
  static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  template <int n>
  static V Rotl(V a) {
    return _mm512_rol_epi32(a, n);
  }
  template <int imm>
  static V Shuffle(V a) {
    return _mm512_shuffle_epi32(a, static_cast<_MM_PERM_ENUM>(imm));
  }
  // Rows (one per vector, one lane per hash) to lines (one per hash) and back: a 4x4 transpose
  // of 128-bit blocks, its own inverse.
  static void Transpose(const V* in, V* out) {
    const V t0 = _mm512_shuffle_i32x4(in[0], in[1], 0x44);
    const V t1 = _mm512_shuffle_i32x4(in[0], in[1], 0xEE);
    const V t2 = _mm512_shuffle_i32x4(in[2], in[3], 0x44);
    const V t3 = _mm512_shuffle_i32x4(in[2], in[3], 0xEE);
    out[0] = _mm512_shuffle_i32x4(t0, t2, 0x88);
    out[1] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
    out[2] = _mm512_shuffle_i32x4(t1, t3, 0x88);
    out[3] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
  }
  // The table is written once and read back much later: whole-line streaming stores skip
  // reading each line in first.
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
    V lines[4];
    Transpose(x, lines);
    for (int l = 0; l < 4; ++l)
      _mm512_stream_si512(reinterpret_cast<__m512i*>(entry[l] + off), lines[l]);
  }
  static void XorSubBlock(V* x, uint8_t* const* entry, size_t off) {
    V lines[4], rows[4];
    for (int l = 0; l < 4; ++l) lines[l] = _mm512_load_si512(entry[l] + off);
    Transpose(lines, rows);
    for (int q = 0; q < 4; ++q) x[q] = _mm512_xor_si512(x[q], rows[q]);
  }
};

struct Ymm {
  using V = __m256i;
  static void Fence() { _mm_sfence(); }
  static constexpr int L = 2;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int n>
  static V Rotl(V a) {
    return _mm256_rol_epi32(a, n);
  }
  template <int imm>
  static V Shuffle(V a) {
    return _mm256_shuffle_epi32(a, imm);
  }
  // The table is written once and read back much later: streaming stores skip reading each
  // line in first. Lane l of rows (0,1) and of rows (2,3) make the two halves of its 64 bytes.
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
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
    return _mm_rol_epi32(a, n);
  }
  template <int imm>
  static V Shuffle(V a) {
    return _mm_shuffle_epi32(a, imm);
  }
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
