// scrypt key derivation (RFC 7914) with the parameters of the proof of work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brv {

constexpr uint64_t ScryptN = 32768;
constexpr uint32_t ScryptR = 8;
constexpr uint32_t ScryptP = 1;
constexpr size_t ScryptKeyLen = 32;

using ScryptDigest = std::array<uint8_t, ScryptKeyLen>;

// scrypt(password, salt, N=32768, r=8, p=1, 32 bytes). Stops the process with
// "scrypt error: ..." if the primitive ever fails (it cannot with these parameters).
ScryptDigest Scrypt(std::string_view password, std::string_view salt);

struct ScryptInput {
  std::string_view password;
  std::string_view salt;
};

// Scratch memory the whole process may map for hashing, in use and kept together: a full batch
// for each worker thread, or BRV_SCRYPT_MEMORY_MIB mebibytes when that is set to a whole number.
// Scratch beyond it is waited for, in the order asked.
size_t ScryptMemoryBudget();
// The most scratch mapped at once so far (for tests and benchmarks).
size_t ScryptMemoryPeak();

// Working memory for ScryptBatch, kept between calls so that a long run neither grows nor
// pays the page faults of fresh memory for every batch. One per thread; not shareable. When
// destroyed, its memory is kept for the next scratch for a few seconds (at most one buffer per
// worker thread) before being returned to the system.
class ScryptScratch {
 public:
  ScryptScratch() = default;
  ~ScryptScratch();
  ScryptScratch(const ScryptScratch&) = delete;
  ScryptScratch& operator=(const ScryptScratch&) = delete;

  // At least `bytes` of memory aligned for any kernel; grows only. Waits for room in the
  // process's budget (ScryptMemoryBudget) when it must map more.
  uint8_t* Reserve(size_t bytes);
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// out[i] = Scrypt(in[i]) for every i (out.size() must equal in.size()). Up to ScryptLanes()
// hashes are computed together, which costs about as much time as one; larger batches are
// done in turns. Uses only the calling thread.
void ScryptBatch(std::span<const ScryptInput> in, std::span<ScryptDigest> out,
                 ScryptScratch& scratch);

// The number of hashes the active kernel computes together on one thread.
size_t ScryptLanes();

// Hashes computed by Scrypt and ScryptBatch since the program started (for tests).
uint64_t ScryptHashCount();

// scrypt with any parameters: N a power of two from 2 to 2^32, r >= 1, p >= 1, r * p < 2^30,
// 1 <= out_len < 2^31. The p blocks share the lanes, so it takes up to ScryptLanes() times
// 128 * r * N bytes. False when the parameters are out of range or the memory cannot be had.
bool ScryptGeneric(std::string_view password, std::string_view salt, uint64_t N, uint32_t r,
                   uint32_t p, uint8_t* out, size_t out_len);

// Kernels: "portable" runs anywhere; "avx2" and "avx512" need those instructions. The best one
// the processor offers is chosen at start, unless BRV_SCRYPT_KERNEL names another it offers.
std::vector<std::string> ScryptKernelsAvailable();
std::string ScryptKernelName();
// Switches kernel (for tests and benchmarks); false, with no change, if not available here.
bool SetScryptKernel(std::string_view name);

}  // namespace brv
