// The browser's scrypt module (crypto/scrypt_wasm.cpp built for WebAssembly) run in Node through
// the mining worker's own glue and block-text rule, against the native kernel and libsodium.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blockchain/block.h"
#include "common/hex.h"
#include "common/json.h"
#include "crypto/scrypt.h"

namespace brv {
namespace {

namespace fs = std::filesystem;

// Blocks and raw password and salt pairs become a JSON request for a child process, and the hex
// digests it prints are compared with digests computed in this process. RunModule is the bridge
// between the two: it writes the request to a temporary file, runs the command, and parses the
// output into Results in the order of the inputs, so the tests compare index by index. The
// expected digests come from libsodium and from the native code. The fixture first settles whether
// there is a module to run at all.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string Libsodium(std::string_view pw, std::string_view salt) {
  // sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
  // failure, so repeated calls from this helper pass.
  EXPECT_GE(sodium_init(), 0);
  uint8_t out[ScryptKeyLen];
  EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256_ll(
                reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), ScryptN, ScryptR,
                ScryptP, out, sizeof out),
            0);
  return HexEncode(std::span<const uint8_t>(out, sizeof out));
}

std::string Native(std::string_view pw, std::string_view salt) {
  ScryptDigest d = Scrypt(pw, salt);
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Sets the six fields that RunModule sends and leaves the rest of the block, its hash included, at
// the defaults.
Block MakeBlock(int64_t index, int64_t timestamp, std::vector<std::string> lines,
                std::string previous, int64_t nonce, std::string miner) {
  Block b;
  b.Index = index;
  b.Timestamp = timestamp;
  b.Transactions = std::move(lines);
  b.PreviousHash = std::move(previous);
  b.Nonce = nonce;
  b.MinerAddress = std::move(miner);
  return b;
}

// Text of random length from a mix of one- to four-byte UTF-8 characters, the separator
// included.
std::string RandomText(std::mt19937_64& rng, size_t max_len) {
  static const char* kPieces[] = {"a", "Z", "0", "9", ";", "-", ">", ":", " ", "é", "€", "中", "😀"};
  std::string s;
  // max_len counts pieces, not bytes: with 130, a text made of four-byte characters alone would
  // reach 520 bytes. Zero pieces, an empty text, is possible too.
  const size_t n = rng() % (max_len + 1);
  for (size_t i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

int64_t RandomInt(std::mt19937_64& rng) {
  switch (rng() % 4) {
    // Draws above the int64 maximum wrap to negative values, so about half of these are below
    // zero.
    case 0: return static_cast<int64_t>(rng());  // anywhere in the range
    case 1: return static_cast<int64_t>(rng() % 2000000000);
    case 2: return -static_cast<int64_t>(rng() % 1000);
    default: return static_cast<int64_t>(rng() % 100);
  }
}

std::string RandomBytes(std::mt19937_64& rng) {
  // 64 and 65 straddle the SHA-256 block size: scrypt's HMAC takes a key of up to 64 bytes as it
  // is and hashes a longer one first.
  static const size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 128, 200, 1000};
  std::string s(kLengths[rng() % std::size(kLengths)], '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Results {
  size_t lanes = 0;
  std::vector<std::string> blocks;
  std::vector<std::vector<std::string>> batches;
};

// The module's hashes of `blocks` and of `batches` (password, salt pairs), from Node.
Results RunModule(const std::vector<Block>& blocks,
                  const std::vector<std::vector<std::pair<std::string, std::string>>>& batches) {
  json in;
  in["blocks"] = json::array();
  for (const Block& b : blocks) {
    // The 64-bit fields travel as decimal text because a JavaScript number is exact only up to
    // 2^53: 9007199254740993 would arrive as 9007199254740992.
    in["blocks"].push_back({{"index", std::to_string(b.Index)},
                            {"timestamp", std::to_string(b.Timestamp)},
                            {"lines", b.Transactions},
                            {"previousHash", b.PreviousHash},
                            {"nonce", std::to_string(b.Nonce)},
                            {"minerAddress", b.MinerAddress}});
  }
  in["batches"] = json::array();
  for (const auto& batch : batches) {
    json items = json::array();
    for (const auto& [pw, salt] : batch) {
      // Hex, because a JSON string must be Unicode text and these bytes can have any value.
      items.push_back({{"password", HexEncode(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(pw.data()), pw.size()))},
                       {"salt", HexEncode(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(salt.data()), salt.size()))}});
    }
    in["batches"].push_back(items);
  }
  // The process id keeps test programs running side by side from overwriting one another's
  // request.
  const fs::path path = fs::temp_directory_path() / ("brv-wasm-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the child opens it.
  std::ofstream(path) << in.dump();
  const std::string cmd = std::string(BRV_NODE) + " " + BRV_WASM_RUNNER + " " + BRV_WASM_MODULE +
                          " " + path.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child, and its exit code means something only if it ended normally,
    // hence WIFEXITED first. The check is not fatal, so the request file is still removed below.
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
  }
  fs::remove(path);
  Results r;
  auto parsed = ParseJson(out);
  if (!parsed.ok()) {
    // The caller gets empty Results, and its own size assertion then stops it before it indexes
    // anything.
    ADD_FAILURE() << "node printed: " << out;
    return r;
  }
  r.lanes = (*parsed)["lanes"].get<size_t>();
  r.blocks = (*parsed)["blocks"].get<std::vector<std::string>>();
  r.batches = (*parsed)["batches"].get<std::vector<std::vector<std::string>>>();
  return r;
}

class ScryptWasm : public testing::Test {
 protected:
  void SetUp() override {
    // An empty path skips the tests, while a path to a file that does not exist fails them, so a
    // lost build product does not pass for a build without the module.
    if (std::string(BRV_WASM_MODULE).empty()) GTEST_SKIP() << "built without clang for wasm32";
    ASSERT_TRUE(fs::exists(BRV_WASM_MODULE)) << BRV_WASM_MODULE;
  }
};

// The block hash of the mining worker, on a block of two transfer lines, browser blocks with and
// without transfers, the 64-bit limits and long or unusual texts, then random blocks.
TEST_F(ScryptWasm, BlockHashesAgreeWithNativeAndLibsodium) {
  const std::string genesis = GenesisBlock().Hash;
  const std::string prev(64, 'f');
  const std::string long_miner = "BRV" + std::string(125, 'e');  // 128 bytes
  // Near 2^63 a double cannot tell kMax, kMax - 1 and kMax - 2 apart, so these blocks catch any
  // detour through floating point. kMin gives the longest decimal text, 20 characters with its
  // sign.
  std::vector<Block> blocks = {
      MakeBlock(12, 1742003600, {"a->b:5BRV:fee1:treasury0", "c->d:7BRV:fee1:treasury0"}, prev,
                407, "M"),
      MakeBlock(1, 1742000060, {"wasm-browser-mine"}, genesis, 0, "BRV" + std::string(32, 'a')),
      MakeBlock(2, 1742000120,
                {"wasm-browser-mine", "BRVaa->BRVbb:5BRV:fee1:treasury0",
                 "BRVcc->BRVb2560d1f890413d245bedb2ae24cf1db:5000BRV:fee2:treasury5"},
                prev, 17, "BRV" + std::string(32, 'b')),
      MakeBlock(kMax, kMax, {"wasm-browser-mine"}, prev, kMax, long_miner),
      MakeBlock(kMin, kMin, {"wasm-browser-mine"}, prev, kMin, long_miner),
      MakeBlock(kMax - 1, 0, {}, "", kMax - 2, "BRV"),
      MakeBlock(3, -1, {"", ""}, prev, 9007199254740993, "BRVé€😀"),  // 2^53 + 1
      MakeBlock(4, 1742000300, {std::string(3000, 'x')}, std::string(200, '0'), 5, "BRV"),
  };
  std::mt19937_64 rng(20260217);
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> lines;
    for (size_t n = rng() % 4; n > 0; --n) lines.push_back(RandomText(rng, 80));
    // C++ leaves the evaluation order of these arguments open, so another compiler may give the
    // draws to other fields. Nothing depends on that, since the expected hashes are computed from
    // the finished block.
    blocks.push_back(MakeBlock(RandomInt(rng), RandomInt(rng), lines, RandomText(rng, 70),
                               RandomInt(rng), RandomText(rng, 130)));
  }

  Results got = RunModule(blocks, {});
  ASSERT_EQ(got.blocks.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string input = HashInput(blocks[i]);
    EXPECT_EQ(got.blocks[i], blocks[i].CalculateHash()) << "block " << i << ": " << input;
    // The block's text is the password and the previous hash is the salt. This second reference
    // does not pass through the project's own scrypt code.
    EXPECT_EQ(got.blocks[i], Libsodium(input, blocks[i].PreviousHash)) << "block " << i;
  }
}

// Raw bytes of any value, in calls of one input, of fewer inputs than lanes and of every lane,
// each input with its own salt: no lane leaks into another.
TEST_F(ScryptWasm, BatchesOfAnyBytesAgreeWithLibsodium) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::pair<std::string, std::string>>> batches;
  for (size_t size : {1, 3, 4}) {
    std::vector<std::pair<std::string, std::string>> batch;
    for (size_t i = 0; i < size; ++i) batch.emplace_back(RandomBytes(rng), RandomBytes(rng));
    batches.push_back(batch);
  }
  // The same input in every lane gives the same hash in every lane.
  batches.push_back(std::vector<std::pair<std::string, std::string>>(4, {"mot", "sel"}));

  Results got = RunModule({}, batches);
  // The batch sizes above assume four lanes: 1 and 3 leave lanes idle and 4 fills them. With
  // another lane count they would no longer cover those cases.
  ASSERT_EQ(got.lanes, 4u);
  ASSERT_EQ(got.batches.size(), batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    ASSERT_EQ(got.batches[b].size(), batches[b].size());
    for (size_t i = 0; i < batches[b].size(); ++i) {
      const auto& [pw, salt] = batches[b][i];
      EXPECT_EQ(got.batches[b][i], Libsodium(pw, salt)) << "batch " << b << " input " << i;
      EXPECT_EQ(got.batches[b][i], Native(pw, salt)) << "batch " << b << " input " << i;
    }
  }
}

}  // namespace
}  // namespace brv
