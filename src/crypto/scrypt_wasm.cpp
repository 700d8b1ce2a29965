// The browser's scrypt: a WebAssembly module built from this file alone (clang --target=wasm32
// -msimd128 -mbulk-memory, no C or C++ library), served beside the mining worker. ROMix is the
// native kernels' (scrypt_romix.h) over 128-bit WebAssembly vectors, several hashes interleaved;
// PBKDF2-HMAC-SHA256 around it is written out below, the module having no OpenSSL. The native
// build leaves this file out.
//
// The module's exports, for the worker (static/mine.worker.js) and the agreement tests:
//   brv_lanes()        how many hashes one brv_scrypt call computes together
//   brv_init()         takes the scratch memory, once; its size in bytes, 0 when refused
//   brv_io(bytes)      an area of at least `bytes` for a call's inputs and outputs, reused
//                      while big enough; 0 when the memory cannot grow
//   brv_scrypt(count, in, out)
//                      scrypt(N=32768, r=8, p=1, 32 bytes) of `count` (1 to brv_lanes())
//                      inputs; `in` holds 2*count little-endian 32-bit lengths (password,
//                      salt of each input), then the bytes: password 0, salt 0, password 1...;
//                      `out` receives 32 bytes per input. 1 when done, 0 on a bad call.
// Growing the memory detaches the caller's views of it: take them again after brv_init and
// brv_io.
#if defined(__wasm__)

#include <wasm_simd128.h>

#include "crypto/scrypt_romix.h"

// Hashes interleaved per call. Measured in Chromium here, hashes per CPU-second: 2 give 18, 3
// give 27, 4 give 29, 5 to 8 no more (the vector units are full) for more memory. Prefetching
// by early loads (WebAssembly has no prefetch instruction) gained nothing.
#ifndef BRV_WASM_GROUPS
#define BRV_WASM_GROUPS 4
#endif

#define BRV_EXPORT(name) extern "C" __attribute__((export_name(name)))

extern "C" unsigned char __heap_base;  // first byte past the stack and data, from wasm-ld

namespace brv {
namespace {

constexpr uint64_t kN = 32768;
constexpr uint32_t kR = 8;
constexpr size_t kBlock = 128 * kR;
constexpr size_t kKeyLen = 32;

struct Simd128 {
  using V = v128_t;
  static constexpr int L = 1;
  static void Fence() {}
  static V Add(V a, V b) { return wasm_i32x4_add(a, b); }
  static V Xor(V a, V b) { return wasm_v128_xor(a, b); }
  template <int n>
  static V Rotl(V a) {
    return wasm_v128_or(wasm_i32x4_shl(a, n), wasm_u32x4_shr(a, 32 - n));
  }
  template <int imm>
  static V Shuffle(V a) {
    return wasm_i32x4_shuffle(a, a, imm & 3, (imm >> 2) & 3, (imm >> 4) & 3, (imm >> 6) & 3);
  }
  static void StoreSubBlock(const V* x, uint8_t* const* entry, size_t off) {
    for (int q = 0; q < 4; ++q) wasm_v128_store(entry[0] + off + 16 * q, x[q]);
  }
  static void XorSubBlock(V* x, uint8_t* const* entry, size_t off) {
    for (int q = 0; q < 4; ++q) x[q] = wasm_v128_xor(x[q], wasm_v128_load(entry[0] + off + 16 * q));
  }
};

constexpr int kGroups = BRV_WASM_GROUPS;
constexpr size_t kLanesHere = kLanes<Simd128, kGroups>;

// ---- memory: one bump region, grown page by page, never given back ----

constexpr size_t kPage = 65536;
constexpr size_t kAlign = 64;

uintptr_t heapTop = 0;  // first free byte

uint8_t* Grab(size_t bytes) {
  if (heapTop == 0) heapTop = reinterpret_cast<uintptr_t>(&__heap_base);
  const uintptr_t start = (heapTop + kAlign - 1) & ~uintptr_t(kAlign - 1);
  if (bytes > UINTPTR_MAX - start) return nullptr;
  const uintptr_t end = start + bytes;
  const size_t have = __builtin_wasm_memory_size(0) * kPage;
  if (end > have) {
    const size_t pages = (end - have + kPage - 1) / kPage;
    if (__builtin_wasm_memory_grow(0, pages) == SIZE_MAX) return nullptr;
  }
  heapTop = end;
  return reinterpret_cast<uint8_t*>(start);
}

uint8_t* scratch = nullptr;
size_t scratchBytes = 0;
uint8_t* io = nullptr;
size_t ioBytes = 0;

// ---- SHA-256, HMAC and one-iteration PBKDF2 (FIPS 180-4, RFC 2104, RFC 8018) ----

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Be32Load(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void Be32Store(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct Sha256 {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t buf[64] = {};
  size_t fill = 0;
  uint64_t total = 0;

  void Compress(const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = Be32Load(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kK[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  }

  void Update(const uint8_t* p, size_t n) {
    total += n;
    while (n > 0) {
      if (fill == 0 && n >= 64) {
        Compress(p);
        p += 64;
        n -= 64;
        continue;
      }
      const size_t take = n < 64 - fill ? n : 64 - fill;
      __builtin_memcpy(buf + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill == 64) {
        Compress(buf);
        fill = 0;
      }
    }
  }

  void Final(uint8_t* out) {
    const uint64_t bits = total * 8;
    const uint8_t one = 0x80;
    Update(&one, 1);
    const uint8_t zero = 0;
    while (fill != 56) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    Update(len, 8);
    for (int i = 0; i < 8; ++i) Be32Store(out + 4 * i, h[i]);
  }
};

// HMAC-SHA256 keyed once: the states after the padded key, copied for every message.
struct Hmac {
  Sha256 inner, outer;

  Hmac(const uint8_t* key, size_t len) {
    uint8_t k[64] = {};
    if (len > 64) {
      Sha256 s;
      s.Update(key, len);
      s.Final(k);
    } else {
      __builtin_memcpy(k, key, len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    inner.Update(pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    outer.Update(pad, 64);
  }
};

// PBKDF2-HMAC-SHA256 with one iteration, `len` a multiple of 32.
void Pbkdf2(const Hmac& mac, const uint8_t* salt, size_t salt_len, uint8_t* out, size_t len) {
  for (uint32_t i = 1; size_t(i - 1) * 32 < len; ++i) {
    uint8_t counter[4];
    Be32Store(counter, i);
    uint8_t u[32];
    Sha256 in = mac.inner;
    in.Update(salt, salt_len);
    in.Update(counter, 4);
    in.Final(u);
    Sha256 o = mac.outer;
    o.Update(u, 32);
    o.Final(out + size_t(i - 1) * 32);
  }
}

struct Input {
  const uint8_t* password;
  size_t password_len;
  const uint8_t* salt;
  size_t salt_len;
};

}  // namespace
}  // namespace brv

BRV_EXPORT("brv_lanes") uint32_t brv_lanes() { return uint32_t(brv::kLanesHere); }

BRV_EXPORT("brv_init") uint32_t brv_init() {
  using namespace brv;
  if (!scratch) {
    // The table and working states of RoMix, then the lanes' own blocks.
    const size_t bytes = RoMixScratchBytes<Simd128, kGroups>(kR, kN) + kLanesHere * kBlock;
    scratch = Grab(bytes);
    if (!scratch) return 0;
    scratchBytes = bytes;
  }
  return uint32_t(scratchBytes);
}

BRV_EXPORT("brv_io") uint8_t* brv_io(uint32_t bytes) {
  using namespace brv;
  if (!io || ioBytes < bytes) {
    // Doubling, so that inputs growing a little at a time do not leave a trail of small areas.
    const size_t want = bytes > 2 * ioBytes ? size_t(bytes) : 2 * ioBytes;
    uint8_t* area = Grab(want);
    if (!area) return nullptr;
    io = area;
    ioBytes = want;
  }
  return io;
}

BRV_EXPORT("brv_scrypt") uint32_t brv_scrypt(uint32_t count, const uint8_t* in, uint8_t* out) {
  using namespace brv;
  if (!scratch || count == 0 || count > kLanesHere) return 0;
  Input inputs[kLanesHere];
  const uint8_t* bytes = in + 8 * size_t(count);
  for (uint32_t i = 0; i < count; ++i) {
    inputs[i].password_len = Le32Load(in + 8 * i);
    inputs[i].salt_len = Le32Load(in + 8 * i + 4);
    inputs[i].password = bytes;
    bytes += inputs[i].password_len;
    inputs[i].salt = bytes;
    bytes += inputs[i].salt_len;
  }
  uint8_t* romix = scratch;
  uint8_t* blocks[kLanesHere];
  for (uint32_t i = 0; i < count; ++i) {
    blocks[i] = scratch + RoMixScratchBytes<Simd128, kGroups>(kR, kN) + i * kBlock;
    const Hmac mac(inputs[i].password, inputs[i].password_len);
    Pbkdf2(mac, inputs[i].salt, inputs[i].salt_len, blocks[i], kBlock);
  }
  RoMix<Simd128, kGroups>(blocks, count, kR, kN, romix);
  for (uint32_t i = 0; i < count; ++i) {
    const Hmac mac(inputs[i].password, inputs[i].password_len);
    Pbkdf2(mac, blocks[i], kBlock, out + kKeyLen * i, kKeyLen);
  }
  return 1;
}

#endif  // __wasm__
