#include "crypto/scrypt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/parallel.h"

namespace brv {
namespace {

// Runs the body once per kernel this processor offers, restoring the active one afterwards.
class EachKernel : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    saved_ = ScryptKernelName();
    ASSERT_TRUE(SetScryptKernel(GetParam()));
  }
  void TearDown() override { SetScryptKernel(saved_); }

 private:
  std::string saved_;
};

std::string KernelName(const testing::TestParamInfo<std::string>& info) { return info.param; }

std::string Libsodium(std::string_view pw, std::string_view salt, uint64_t N, uint32_t r,
                      uint32_t p, size_t len = ScryptKeyLen) {
  EXPECT_GE(sodium_init(), 0);
  std::vector<uint8_t> out(len);
  EXPECT_EQ(
      crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                                            reinterpret_cast<const uint8_t*>(salt.data()),
                                            salt.size(), N, r, p, out.data(), out.size()),
      0);
  return HexEncode(out);
}

std::string Generic(std::string_view pw, std::string_view salt, uint64_t N, uint32_t r, uint32_t p,
                    size_t len) {
  std::vector<uint8_t> out(len);
  EXPECT_TRUE(ScryptGeneric(pw, salt, N, r, p, out.data(), out.size()));
  return HexEncode(out);
}

// Bytes of any value, with a length drawn from the mix of sizes that exercise PBKDF2's
// corners: empty, one byte, around the SHA-256 block size, and far past it.
std::string RandomBytes(std::mt19937_64& rng) {
  static const size_t kLengths[] = {0, 1, 31, 32, 55, 56, 63, 64, 65, 127, 128, 200, 1000, 5000};
  size_t len = kLengths[rng() % std::size(kLengths)];
  if (rng() % 2) len = rng() % 300;
  std::string s(len, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_P(EachKernel, Rfc7914Vectors) {
  struct Case {
    const char *pw, *salt;
    uint64_t N;
    uint32_t r, p;
    const char* hex;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Generic(c.pw, c.salt, c.N, c.r, c.p, 64), c.hex) << "N=" << c.N;
  }
}

TEST_P(EachKernel, GenericParametersAgreeWithLibsodium) {
  // Small N and r keep this cheap while covering odd lane counts (p) and block sizes (r).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) {
    const std::string pw = RandomBytes(rng), salt = RandomBytes(rng);
    const uint64_t N = uint64_t(2) << (rng() % 9);
    const auto r = static_cast<uint32_t>(1 + rng() % 4), p = static_cast<uint32_t>(1 + rng() % 11);
    const size_t len = 1 + rng() % 100;
    EXPECT_EQ(Generic(pw, salt, N, r, p, len), Libsodium(pw, salt, N, r, p, len))
        << "N=" << N << " r=" << r << " p=" << p;
  }
}

TEST(Scrypt, GenericRejectsBadParameters) {
  uint8_t out[32];
  EXPECT_FALSE(ScryptGeneric("a", "b", 0, 1, 1, out, 32));
  EXPECT_FALSE(ScryptGeneric("a", "b", 1, 1, 1, out, 32));
  EXPECT_FALSE(ScryptGeneric("a", "b", 1000, 1, 1, out, 32));
  EXPECT_FALSE(ScryptGeneric("a", "b", 16, 0, 1, out, 32));
  EXPECT_FALSE(ScryptGeneric("a", "b", 16, 1, 0, out, 32));
  EXPECT_FALSE(ScryptGeneric("a", "b", 16, 1, 1, out, 0));
}

// Hashes `n` random pairs with the proof-of-work parameters in one batch (odd sizes leave
// lanes unused in the last round) and compares every result with libsodium.
void CheckBatchAgainstLibsodium(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> pw(n), salt(n);
  std::vector<ScryptInput> in(n);
  for (size_t i = 0; i < n; ++i) {
    pw[i] = RandomBytes(rng);
    salt[i] = RandomBytes(rng);
    in[i] = {pw[i], salt[i]};
  }
  std::vector<ScryptDigest> out(n);
  ScryptScratch scratch;
  ScryptBatch(in, out, scratch);
  // The reference is the slow part: spread it over the cores.
  std::vector<std::string> expected(n);
  const unsigned threads = WorkerThreads();
  RunOnThreads(threads, [&](unsigned t) {
    for (size_t i = t; i < n; i += threads) {
      expected[i] = Libsodium(pw[i], salt[i], ScryptN, ScryptR, ScryptP);
    }
  });
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(HexEncode(out[i]), expected[i]) << "pair " << i << " (password " << pw[i].size()
                                              << " bytes, salt " << salt[i].size() << ")";
  }
}

TEST_P(EachKernel, ProofOfWorkParametersAgreeWithLibsodium) {
  CheckBatchAgainstLibsodium(ScryptLanes() + 3, 11);
  EXPECT_EQ(HexEncode(Scrypt("", "")), Libsodium("", "", ScryptN, ScryptR, ScryptP));
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, testing::ValuesIn(ScryptKernelsAvailable()),
                         KernelName);

// Thousands of pairs at the real parameters: run by CI apart (scripts/ci_checks.sh) with
// BRV_SCRYPT_PAIRS set; without it, only a few.
TEST(ScryptAgreement, ManyPairsWithActiveKernel) {
  const char* env = std::getenv("BRV_SCRYPT_PAIRS");
  const size_t n = env ? std::strtoul(env, nullptr, 10) : 4;
  CheckBatchAgainstLibsodium(n, 2026);
}

TEST(Scrypt, ScratchMemoryIsHandedOn) {
  setenv("BRV_THREADS", "64", 1);  // room to keep it whatever earlier tests left
  uint8_t* first;
  {
    ScryptScratch a;
    first = a.Reserve(40 << 20);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(a.Reserve(1 << 20), first);  // never shrinks
  }
  ScryptScratch b;
  EXPECT_EQ(b.Reserve(40 << 20), first);
  unsetenv("BRV_THREADS");
}

// Checks from many threads at once (hostile candidates from peers, say) wait for room: the
// scratch mapped never passes the process's budget, and every result is right.
TEST(Scrypt, ManyBatchesAtOnceStayWithinTheBudget) {
  const size_t lanes = ScryptLanes();
  std::vector<std::string> passwords;
  for (size_t i = 0; i < lanes; ++i) passwords.push_back("bloc " + std::to_string(i));
  std::vector<ScryptDigest> expected;
  for (const auto& p : passwords) expected.push_back(Scrypt(p, "sel"));

  const unsigned threads = 2 * WorkerThreads();
  std::vector<int> right(threads, 0);
  RunOnThreads(threads, [&](unsigned t) {
    ScryptScratch scratch;
    std::vector<ScryptInput> in;
    for (const auto& p : passwords) in.push_back({p, "sel"});
    std::vector<ScryptDigest> out(in.size());
    ScryptBatch(in, out, scratch);
    right[t] = out == expected;
  });
  EXPECT_EQ(std::count(right.begin(), right.end(), 1), static_cast<long>(threads));
  EXPECT_LE(ScryptMemoryPeak(), ScryptMemoryBudget());
}

TEST(Scrypt, KernelChoice) {
  const std::vector<std::string> kernels = ScryptKernelsAvailable();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), "portable");
  const std::string saved = ScryptKernelName();
  EXPECT_FALSE(SetScryptKernel("no-such-kernel"));
  EXPECT_EQ(ScryptKernelName(), saved);
  EXPECT_TRUE(SetScryptKernel("portable"));
  EXPECT_EQ(ScryptKernelName(), "portable");
  SetScryptKernel(saved);
}

}  // namespace
}  // namespace brv
