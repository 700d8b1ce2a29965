#include "crypto/scrypt.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/env.h"
#include "common/parallel.h"
#include "crypto/scrypt_kernel.h"

namespace brv {
namespace {

// Scratch is sized to whole 2 MiB pages, which systems set to use huge pages for everything can
// back it with.
constexpr size_t kHugePage = size_t(2) << 20;

// Scratch comes straight from the system, its pages all mapped by the one call: touching 32 MiB
// page by page costs about 20 times the system time here (a fault per 4 KiB), as much as the
// hashing itself for a short batch. Huge pages were measured too: their first touch varies from
// as cheap to ten times dearer with the state of the machine's memory, so none are asked for.
uint8_t* MapScratch(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void UnmapScratch(uint8_t* data, size_t bytes) {
  if (data) munmap(data, bytes);
}

[[noreturn]] void Fail(const char* what) {
  std::printf("scrypt error: %s\n", what);
  std::fflush(stdout);
  std::exit(1);
}

// Only kernels this processor can run.
std::vector<const ScryptKernel*> Usable() {
  std::vector<const ScryptKernel*> out{ScryptPortableKernel()};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (ScryptAvx2Kernel() && __builtin_cpu_supports("avx2")) out.push_back(ScryptAvx2Kernel());
  if (ScryptAvx512Kernel() && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl")) {
    out.push_back(ScryptAvx512Kernel());
  }
#endif
  return out;
}

const ScryptKernel* Find(std::string_view name) {
  for (const ScryptKernel* k : Usable()) {
    if (name == k->name) return k;
  }
  return nullptr;
}

std::atomic<const ScryptKernel*>& Active() {
  static std::atomic<const ScryptKernel*> active = [] {
    const ScryptKernel* forced = Find(GetEnv("BRV_SCRYPT_KERNEL"));
    return forced ? forced : Usable().back();
  }();
  return active;
}

bool Pbkdf2(std::string_view password, const uint8_t* salt, size_t salt_len, uint8_t* out,
            size_t out_len) {
  // OpenSSL wants a non-null pointer even for empty inputs.
  static const uint8_t kEmpty = 0;
  return PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(),
                           static_cast<int>(password.size()), salt_len ? salt : &kEmpty,
                           static_cast<int>(salt_len), 1, EVP_sha256(), static_cast<int>(out_len),
                           out) == 1;
}

bool FitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

namespace {

// Scratch memory handed on from one call to the next: on this kind of machine the first touch
// of fresh pages costs more than a third of the hashing done in them. At most one buffer per
// worker thread is kept (so never more than threads x lanes x 32 MiB), and each is freed after
// kIdle unused.
//
// All scratch, in use or kept, comes out of one budget for the process: a hash that would pass
// it waits, in the order of asking, until enough is given back. So any number of checks at once
// (hostile candidates from peers among them) costs at most the budget.
constexpr auto kIdle = std::chrono::seconds(10);

struct KeptBuffer {
  uint8_t* data;
  size_t size;
  std::chrono::steady_clock::time_point since;
};

struct KeptBuffers {
  std::mutex mu;
  std::condition_variable wake;  // the reaper's
  std::condition_variable room;  // those waiting on the budget
  std::vector<KeptBuffer> free;
  bool reaper = false;
  size_t mapped = 0;  // bytes mapped, in use and kept
  size_t peak = 0;
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
};

KeptBuffers& Kept() {
  static KeptBuffers* kept = new KeptBuffers;  // never destroyed: usable until exit
  return *kept;
}

size_t RoundToPages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Scratch for one full batch of the kernel.
size_t BatchBytes(const ScryptKernel* k, size_t lanes) {
  return RoundToPages(k->scratch_bytes(lanes, ScryptR, ScryptN) + lanes * 128 * ScryptR);
}

// Unmaps a kept buffer; the lock is held.
void DropKept(KeptBuffers& k, std::vector<KeptBuffer>::iterator it) {
  UnmapScratch(it->data, it->size);
  k.mapped -= it->size;
  k.free.erase(it);
  k.room.notify_all();
}

// Frees the buffers left idle; ends when none is kept.
void Reap() {
  KeptBuffers& k = Kept();
  std::unique_lock<std::mutex> lock(k.mu);
  while (!k.free.empty()) {
    k.wake.wait_for(lock, kIdle);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = k.free.begin(); it != k.free.end();) {
      if (now - it->since < kIdle) {
        ++it;
      } else {
        DropKept(k, it);
        it = k.free.begin();
      }
    }
  }
  k.reaper = false;
}

// The smallest kept buffer of at least `bytes`, or null.
uint8_t* TakeKept(size_t bytes, size_t& size) {
  KeptBuffers& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  auto best = k.free.end();
  for (auto it = k.free.begin(); it != k.free.end(); ++it) {
    if (it->size >= bytes && (best == k.free.end() || it->size < best->size)) best = it;
  }
  if (best == k.free.end()) return nullptr;
  uint8_t* data = best->data;
  size = best->size;
  k.free.erase(best);
  return data;
}

// Waits for `bytes` of the budget, first come first served, freeing kept buffers to make room.
// One request above the whole budget waits until nothing else is mapped.
void Acquire(size_t bytes) {
  KeptBuffers& k = Kept();
  const size_t budget = ScryptMemoryBudget();
  std::unique_lock<std::mutex> lock(k.mu);
  const uint64_t ticket = k.next_ticket++;
  for (;;) {
    if (k.serving == ticket) {
      while (k.mapped + bytes > budget && !k.free.empty()) DropKept(k, k.free.begin());
      if (k.mapped + bytes <= budget || k.mapped == 0) break;
    }
    k.room.wait(lock);
  }
  k.mapped += bytes;
  k.peak = std::max(k.peak, k.mapped);
  ++k.serving;
  k.room.notify_all();
}

void Release(size_t bytes) {
  KeptBuffers& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  k.mapped -= bytes;
  k.room.notify_all();
}

void GiveBack(uint8_t* data, size_t size) {
  if (!data) return;
  KeptBuffers& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  // When full, a bigger buffer displaces the smallest: a batch cannot use one-hash memory,
  // while a one-hash call can use a batch's.
  auto smallest = std::min_element(
      k.free.begin(), k.free.end(),
      [](const KeptBuffer& a, const KeptBuffer& b) { return a.size < b.size; });
  if (k.free.size() >= WorkerThreads() && smallest != k.free.end() && smallest->size < size) {
    DropKept(k, smallest);
  }
  if (k.free.size() < WorkerThreads()) {
    k.free.push_back({data, size, std::chrono::steady_clock::now()});
    k.room.notify_all();  // a waiter may free it to make room
    if (!k.reaper) {
      try {
        std::thread(Reap).detach();
        k.reaper = true;
      } catch (const std::system_error&) {
        DropKept(k, k.free.end() - 1);  // without a reaper nothing would ever free it
      }
    }
    return;
  }
  UnmapScratch(data, size);
  k.mapped -= size;
  k.room.notify_all();
}

}  // namespace

size_t ScryptMemoryBudget() {
  static const size_t budget = [] {
    const std::string text = GetEnv("BRV_SCRYPT_MEMORY_MIB");
    if (!text.empty() && text.size() <= 6 &&
        text.find_first_not_of("0123456789") == std::string::npos && std::stoul(text) > 0) {
      return static_cast<size_t>(std::stoul(text)) << 20;
    }
    // A full batch for every worker thread: what a chain check at full speed needs.
    const ScryptKernel* k = Active().load();
    return BatchBytes(k, k->lanes) * WorkerThreads();
  }();
  return budget;
}

size_t ScryptMemoryPeak() {
  KeptBuffers& k = Kept();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.peak;
}

ScryptScratch::~ScryptScratch() { GiveBack(data_, size_); }

uint8_t* ScryptScratch::Reserve(size_t bytes) {
  if (bytes <= size_) return data_;
  GiveBack(data_, size_);
  data_ = TakeKept(bytes, size_);
  if (data_) return data_;
  size_ = 0;
  const size_t rounded = RoundToPages(bytes);
  Acquire(rounded);
  data_ = MapScratch(rounded);
  if (!data_) {
    Release(rounded);
    return nullptr;
  }
  size_ = rounded;
  return data_;
}

namespace {
std::atomic<uint64_t> hash_count{0};
}  // namespace

void ScryptBatch(std::span<const ScryptInput> in, std::span<ScryptDigest> out,
                 ScryptScratch& scratch) {
  if (in.size() != out.size()) Fail("batch sizes differ");
  if (in.empty()) return;
  hash_count.fetch_add(in.size(), std::memory_order_relaxed);
  const ScryptKernel* kernel = Active().load();
  constexpr size_t kBlock = 128 * ScryptR;
  size_t lanes = std::min(kernel->lanes, in.size());
  // Fewer lanes at a time when a whole batch would not fit in the budget.
  while (lanes > 1 && BatchBytes(kernel, lanes) > ScryptMemoryBudget()) --lanes;
  const size_t romix_bytes = kernel->scratch_bytes(lanes, ScryptR, ScryptN);
  uint8_t* mem = scratch.Reserve(romix_bytes + lanes * kBlock);
  if (!mem) Fail(std::strerror(ENOMEM));
  uint8_t* blocks[64];
  for (size_t i = 0; i < lanes; ++i) blocks[i] = mem + romix_bytes + i * kBlock;

  for (size_t start = 0; start < in.size(); start += lanes) {
    const size_t count = std::min(lanes, in.size() - start);
    for (size_t i = 0; i < count; ++i) {
      const ScryptInput& x = in[start + i];
      if (!FitsInt(x.password.size()) || !FitsInt(x.salt.size())) Fail("input too long");
      if (!Pbkdf2(x.password, reinterpret_cast<const uint8_t*>(x.salt.data()), x.salt.size(),
                  blocks[i], kBlock)) {
        Fail("PBKDF2 failed");
      }
    }
    kernel->romix(blocks, count, ScryptR, ScryptN, mem);
    for (size_t i = 0; i < count; ++i) {
      if (!Pbkdf2(in[start + i].password, blocks[i], kBlock, out[start + i].data(), ScryptKeyLen)) {
        Fail("PBKDF2 failed");
      }
    }
  }
}

ScryptDigest Scrypt(std::string_view password, std::string_view salt) {
  ScryptScratch scratch;
  ScryptInput in{password, salt};
  ScryptDigest out{};
  ScryptBatch({&in, 1}, {&out, 1}, scratch);
  return out;
}

size_t ScryptLanes() { return Active().load()->lanes; }

uint64_t ScryptHashCount() { return hash_count.load(std::memory_order_relaxed); }

bool ScryptGeneric(std::string_view password, std::string_view salt, uint64_t N, uint32_t r,
                   uint32_t p, uint8_t* out, size_t out_len) {
  if (N < 2 || (N & (N - 1)) != 0 || N > (uint64_t(1) << 32) || r == 0 || p == 0) return false;
  if (uint64_t(r) * p >= (uint64_t(1) << 30) || !FitsInt(out_len) || out_len == 0) return false;
  if (!FitsInt(password.size()) || !FitsInt(salt.size())) return false;
  const ScryptKernel* kernel = Active().load();
  const size_t block = 128 * size_t(r);
  const size_t lanes = std::min<size_t>(kernel->lanes, p);
  // Keep the table's size representable before asking for it.
  if (N > std::numeric_limits<size_t>::max() / (block * (lanes + 3))) return false;
  std::vector<uint8_t> b(block * p);
  if (!Pbkdf2(password, reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), b.data(),
              b.size())) {
    return false;
  }
  ScryptScratch scratch;
  uint8_t* mem = scratch.Reserve(kernel->scratch_bytes(lanes, r, N));
  if (!mem) return false;
  for (size_t start = 0; start < p; start += lanes) {
    const size_t count = std::min<size_t>(lanes, p - start);
    uint8_t* blocks[64];
    for (size_t i = 0; i < count; ++i) blocks[i] = b.data() + (start + i) * block;
    kernel->romix(blocks, count, r, N, mem);
  }
  return Pbkdf2(password, b.data(), b.size(), out, out_len);
}

std::vector<std::string> ScryptKernelsAvailable() {
  std::vector<std::string> names;
  for (const ScryptKernel* k : Usable()) names.emplace_back(k->name);
  return names;
}

std::string ScryptKernelName() { return Active().load()->name; }

bool SetScryptKernel(std::string_view name) {
  const ScryptKernel* k = Find(name);
  if (!k) return false;
  Active().store(k);
  return true;
}

}  // namespace brv
