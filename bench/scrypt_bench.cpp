// Time per proof-of-work hash (N=32768, r=8, p=1): ours per kernel, libsodium and OpenSSL, on
// one and two threads. Items per second count hashes; bench/run.sh turns them into a table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/scrypt.h"

namespace {

// Measures scrypt implementations on inputs that share one salt and one set of parameters and
// differ only in the nonce, so their rates can be compared. main registers a batch and a
// single-hash benchmark for each available kernel, then one for each library, and runs them all. A
// kernel is selected by name inside the benchmark function, before its timed loop. Building the
// input string is part of the timed work in each of them.
constexpr const char* kSalt = "00000a1f3c9e5b7d2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4";

// The nonce sits in decimal between the salt and the address, so its digits change the length of
// the input as well as its content.
std::string Input(size_t i) {
  return "421742003600a->b:5BRV:fee1:treasury0" + std::string(kSalt) + std::to_string(i) +
         "BRV0123456789abcdef0123456789abcdef";
}

// A full batch of the kernel's lanes per iteration.
void OursBatch(benchmark::State& state, const std::string& kernel) {
  if (!brv::SetScryptKernel(kernel)) {
    // SkipWithError only marks the run as failed and does not leave the function, hence the
    // return.
    state.SkipWithError("kernel not available");
    return;
  }
  const size_t lanes = brv::ScryptLanes();
  std::vector<std::string> pw(lanes);
  std::vector<brv::ScryptInput> in(lanes);
  std::vector<brv::ScryptDigest> out(lanes);
  brv::ScryptScratch scratch;
  // Each thread gets its own range of nonces: thread 0 starts at 0, thread 1 at 4294967296.
  size_t nonce = size_t(state.thread_index()) << 32;
  for (auto _ : state) {
    for (size_t i = 0; i < lanes; ++i) {
      // The strings stay in pw, outside the loop body, so they still exist when ScryptBatch reads
      // its inputs.
      pw[i] = Input(nonce++);
      in[i] = {pw[i], kSalt};
    }
    brv::ScryptBatch(in, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration makes a hash per lane: with 8 lanes, 10 iterations count as 80 items.
  state.SetItemsProcessed(int64_t(state.iterations() * lanes));
  state.counters["lanes"] = double(lanes);
}

// One hash per call, as Block::CalculateHash does.
void OursSingle(benchmark::State& state, const std::string& kernel) {
  if (!brv::SetScryptKernel(kernel)) {
    state.SkipWithError("kernel not available");
    return;
  }
  size_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(brv::Scrypt(Input(nonce++), kSalt));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void Libsodium(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, as happens on repeated runs, so
  // only a negative value is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  uint8_t out[32];
  size_t nonce = size_t(state.thread_index()) << 32;
  for (auto _ : state) {
    const std::string pw = Input(nonce++);
    if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(pw.data()),
                                              pw.size(), reinterpret_cast<const uint8_t*>(kSalt),
                                              std::strlen(kSalt), brv::ScryptN, brv::ScryptR,
                                              brv::ScryptP, out, sizeof out) != 0) {
      state.SkipWithError("libsodium failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void OpenSsl(benchmark::State& state) {
  uint8_t out[32];
  size_t nonce = size_t(state.thread_index()) << 32;
  for (auto _ : state) {
    const std::string pw = Input(nonce++);
    // The default 32 MiB limit is just below what N=32768, r=8 needs.
    if (EVP_PBE_scrypt(pw.data(), pw.size(), reinterpret_cast<const unsigned char*>(kSalt),
                       std::strlen(kSalt), brv::ScryptN, brv::ScryptR, brv::ScryptP, 64ULL << 20,
                       out, sizeof out) != 1) {
      state.SkipWithError("OpenSSL failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Two thread counts make two runs of each benchmark passed here; the single-hash ones are set up
// apart and stay on one thread.
void Configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Threads(1)->Threads(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& k : brv::ScryptKernelsAvailable()) {
    Configure(benchmark::RegisterBenchmark(("ours_batch/" + k).c_str(), OursBatch, k));
  }
  for (const std::string& k : brv::ScryptKernelsAvailable()) {
    benchmark::RegisterBenchmark(("ours_single/" + k).c_str(), OursSingle, k)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  Configure(benchmark::RegisterBenchmark("libsodium", Libsodium));
  Configure(benchmark::RegisterBenchmark("openssl", OpenSsl));
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left is a mistake and ends the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
