// ROMix over a vector type, shared by the kernels. Include only from a kernel's .cpp file.
//
// Everything here has internal linkage on purpose: each kernel file is compiled with different
// instruction set flags, and a shared inline definition could let the linker keep, say, the
// AVX-512 copy for callers on a processor without it.
//
// Layout. Salsa20/8 runs on the "diagonal" arrangement of each 64-byte sub-block (word i of the
// arrangement is word 5*i mod 16 of the block), so that its four 128-bit rows need only
// in-row shuffles. An ops type O packs the same row of O::L independent hashes into one vector
// (one hash per 128-bit lane); G such vectors are interleaved in the instruction stream so that
// the dependency chains of Salsa20 overlap. The big table keeps each hash's 128*r-byte entries
// contiguous: entry i of hash h lives at ((i * H) + h) * 128r, so the random reads of the
// second loop fetch whole, contiguous entries.
//
// An ops type provides: V, L, Add, Xor, Rotl<n>, Shuffle<imm> (word i of the result is word
// (imm >> 2i) & 3 of the same 128-bit lane), StoreSubBlock(x[4], lane_entry, off), which writes
// lane l's four rows as 64 bytes at lane_entry[l] + off, and XorSubBlock(x[4], lane_entry, off),
// which xors those 64 bytes back into lane l's rows, and Fence(), which orders the stores
// before the table is read.
//
// Freestanding on purpose (C headers, the compiler's own memcpy): the WebAssembly module is built
// from it without any C or C++ library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The Salsa20 state must stay in registers across the whole BlockMix: force the inlining that
// size heuristics would otherwise refuse.
#if defined(__GNUC__)
#define BRV_SCRYPT_INLINE inline __attribute__((always_inline))
#else
#define BRV_SCRYPT_INLINE inline
#endif

namespace brv {
namespace {

inline uint32_t Le32Load(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Le32Store(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

template <class O, int G>
BRV_SCRYPT_INLINE void Salsa8(typename O::V (&t)[G][4]) {
  using V = typename O::V;
  V x0[G], x1[G], x2[G], x3[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    x0[g] = t[g][0];
    x1[g] = t[g][1];
    x2[g] = t[g][2];
    x3[g] = t[g][3];
  }
  for (int round = 0; round < 8; round += 2) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x1[g] = O::Xor(x1[g], O::template Rotl<7>(O::Add(x0[g], x3[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x2[g] = O::Xor(x2[g], O::template Rotl<9>(O::Add(x1[g], x0[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x3[g] = O::Xor(x3[g], O::template Rotl<13>(O::Add(x2[g], x1[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x0[g] = O::Xor(x0[g], O::template Rotl<18>(O::Add(x3[g], x2[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      x1[g] = O::template Shuffle<0x93>(x1[g]);
      x2[g] = O::template Shuffle<0x4E>(x2[g]);
      x3[g] = O::template Shuffle<0x39>(x3[g]);
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x3[g] = O::Xor(x3[g], O::template Rotl<7>(O::Add(x0[g], x1[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x2[g] = O::Xor(x2[g], O::template Rotl<9>(O::Add(x3[g], x0[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x1[g] = O::Xor(x1[g], O::template Rotl<13>(O::Add(x2[g], x3[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) x0[g] = O::Xor(x0[g], O::template Rotl<18>(O::Add(x1[g], x2[g])));
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      x1[g] = O::template Shuffle<0x39>(x1[g]);
      x2[g] = O::template Shuffle<0x4E>(x2[g]);
      x3[g] = O::template Shuffle<0x93>(x3[g]);
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    t[g][0] = O::Add(t[g][0], x0[g]);
    t[g][1] = O::Add(t[g][1], x1[g]);
    t[g][2] = O::Add(t[g][2], x2[g]);
    t[g][3] = O::Add(t[g][3], x3[g]);
  }
}

enum class Pass { kFill, kMix };

template <class O, int G>
constexpr size_t kLanes = size_t(O::L) * G;

// Sub-blocks of distance between asking for a table line and using it (measured best here).
constexpr size_t kPrefetchAhead = 6;

// out = BlockMix(in ^ V[j]) or, filling the table, out = BlockMix(in) with in stored to V[i].
// Vector (row q of sub-block s, group g) is at index (s*4 + q)*G + g. `entry[h]` is the table
// entry of lane h, the one to read from or to write to.
template <class O, int G, Pass kPass>
BRV_SCRYPT_INLINE void BlockMix(const typename O::V* in, typename O::V* out, uint32_t r,
                                uint8_t* const* entry) {
  using V = typename O::V;
  V t[G][4];
  const size_t last = 2 * size_t(r) - 1;
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < 4; ++q) t[g][q] = in[(last * 4 + q) * G + g];
    if constexpr (kPass == Pass::kMix) O::XorSubBlock(t[g], entry + g * O::L, last * 64);
  }
  for (size_t s = 0; s < 2 * size_t(r); ++s) {
    const V* src = in + s * 4 * G;
    if constexpr (kPass == Pass::kMix) {
      // A few sub-blocks ahead, the other lanes' lines with them: asking for the whole entry
      // at once would queue the lines needed first behind the rest.
      if (s + kPrefetchAhead < last) {
        for (size_t h = 0; h < kLanes<O, G>; ++h)
          __builtin_prefetch(entry[h] + (s + kPrefetchAhead) * 64);
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      V x[4];
      for (int q = 0; q < 4; ++q) x[q] = src[q * G + g];
      if constexpr (kPass == Pass::kFill) {
        O::StoreSubBlock(x, entry + g * O::L, s * 64);
      } else {
        O::XorSubBlock(x, entry + g * O::L, s * 64);
      }
      for (int q = 0; q < 4; ++q) t[g][q] = O::Xor(t[g][q], x[q]);
    }
    Salsa8<O, G>(t);
    // Even sub-blocks go to the first half of the output, odd ones to the second.
    V* dst = out + ((s >> 1) + (s & 1) * r) * 4 * G;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      for (int q = 0; q < 4; ++q) dst[q * G + g] = t[g][q];
    }
  }
}

// Table, two working states and room for copies that fill unused lanes.
template <class O, int G>
size_t RoMixScratchBytes(uint32_t r, uint64_t N) {
  return static_cast<size_t>((N + 3) * kLanes<O, G> * 128 * r);
}

// Byte offset of word w of lane l of vector (k, g) in a working state.
template <class O, int G>
inline size_t StateOffset(size_t k, int g, int l, int w) {
  return ((k * G + g) * O::L + l) * 16 + w * 4;
}

template <class O, int G>
void RoMix(uint8_t* const* blocks, size_t count, uint32_t r, uint64_t N, uint8_t* scratch) {
  using V = typename O::V;
  constexpr size_t H = kLanes<O, G>;
  const size_t bytes = 128 * size_t(r);  // one entry of one hash
  const size_t K = 8 * size_t(r);        // vectors per entry per group
  uint8_t* table = scratch;
  V* x = reinterpret_cast<V*>(scratch + N * H * bytes);
  V* y = x + K * G;
  uint8_t* pad = reinterpret_cast<uint8_t*>(y + K * G);

  // Unused lanes hash a copy of the first block; their results are dropped.
  uint8_t* lane_block[H];
  for (size_t h = 0; h < H; ++h) {
    if (h < count) {
      lane_block[h] = blocks[h];
    } else {
      lane_block[h] = pad + (h - count) * bytes;
      __builtin_memcpy(lane_block[h], blocks[0], bytes);
    }
  }

  uint8_t* xs = reinterpret_cast<uint8_t*>(x);
  for (size_t h = 0; h < H; ++h) {
    const int g = int(h / O::L), l = int(h % O::L);
    for (size_t s = 0; s < 2 * size_t(r); ++s) {
      for (int i = 0; i < 16; ++i) {
        const uint32_t w = Le32Load(lane_block[h] + (s * 16 + (i * 5) % 16) * 4);
        __builtin_memcpy(xs + StateOffset<O, G>(s * 4 + i / 4, g, l, i % 4), &w, 4);
      }
    }
  }

  uint8_t* entry[H];
  for (uint64_t i = 0; i < N; ++i) {
    for (size_t h = 0; h < H; ++h) entry[h] = table + (i * H + h) * bytes;
    BlockMix<O, G, Pass::kFill>(x, y, r, entry);
    V* tmp = x;
    x = y;
    y = tmp;
  }
  O::Fence();  // streaming stores are weakly ordered

  const uint32_t mask = uint32_t(N - 1);
  for (uint64_t i = 0; i < N; ++i) {
    const uint8_t* state = reinterpret_cast<const uint8_t*>(x);
    for (size_t h = 0; h < H; ++h) {
      // Integerify: the first word of the last sub-block (word 0 stays first in the diagonal
      // arrangement); N <= 2^32, so the low 32 bits are enough.
      uint32_t j;
      __builtin_memcpy(&j, state + StateOffset<O, G>(K - 4, int(h / O::L), int(h % O::L), 0), 4);
      entry[h] = table + ((uint64_t(j & mask) * H) + h) * bytes;
    }
    // What the first steps need, for every lane, before anything further ahead.
    for (size_t h = 0; h < H; ++h) __builtin_prefetch(entry[h] + bytes - 64);
    for (size_t s = 0; s < kPrefetchAhead && s < 2 * size_t(r) - 1; ++s) {
      for (size_t h = 0; h < H; ++h) __builtin_prefetch(entry[h] + s * 64);
    }
    BlockMix<O, G, Pass::kMix>(x, y, r, entry);
    V* tmp = x;
    x = y;
    y = tmp;
  }

  xs = reinterpret_cast<uint8_t*>(x);
  for (size_t h = 0; h < count; ++h) {
    const int g = int(h / O::L), l = int(h % O::L);
    for (size_t s = 0; s < 2 * size_t(r); ++s) {
      for (int i = 0; i < 16; ++i) {
        uint32_t w;
        __builtin_memcpy(&w, xs + StateOffset<O, G>(s * 4 + i / 4, g, l, i % 4), 4);
        Le32Store(blocks[h] + (s * 16 + (i * 5) % 16) * 4, w);
      }
    }
  }
}

}  // namespace
}  // namespace brv
