#include "blockchain/verify_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
#include "crypto/sha256.h"
#include "crypto/scrypt.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlocks = 4;  // after the genesis

// The chain file text of kBlocks blocks mined at difficulty 0 after the genesis.
std::string MakeChainText(const std::string& miner) {
  Blockchain bc = NewBlockchain();
  for (uint64_t i = 0; i < kBlocks; ++i) {
    auto last = bc.GetLastBlock();
    auto b = std::make_shared<Block>(
        NewBlock(last->Index + 1, {"tx" + std::to_string(i)}, last->Hash, miner, 0));
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(b);
  }
  return ChainFileText(bc);
}

const std::string& ChainA() {
  static const std::string text = MakeChainText("m");
  return text;
}
const std::string& ChainB() {
  static const std::string text = MakeChainText("n");
  return text;
}

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const char* path, const std::string& text) {
  ASSERT_TRUE(WriteFileAtomic(path, text, 0644).ok());
}

struct Loaded {
  bool ok;
  uint64_t hashed;
};

Loaded LoadCounting() {
  test::CaptureStdout quiet;
  const uint64_t before = ScryptHashCount();
  auto bc = Load();
  return {bc.ok(), ScryptHashCount() - before};
}

// Writes `text` as the chain file and loads it once, leaving a memo that vouches for it all.
void Warm(const std::string& text) {
  Write(ChainFile, text);
  ASSERT_TRUE(LoadCounting().ok);
  ASSERT_EQ(LoadCounting().hashed, 0u);
}

TEST(VerifyMemo, UnchangedChainIsNotHashedAgain) {
  test::TempDir dir;
  Write(ChainFile, ChainA());
  EXPECT_EQ(LoadCounting().hashed, kBlocks);  // first start: every block
  EXPECT_EQ(LoadCounting().hashed, 0u);
  EXPECT_EQ(fs::status(VerifyMemoKeyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A block mined and saved here is vouched for by the save.
  Blockchain bc;
  {
    test::CaptureStdout quiet;
    bc = Load().value();
    bc.Difficulty = 0;
    bc.AddBlock({"new"}, "m");
    ASSERT_TRUE(bc.Save().ok());
  }
  EXPECT_EQ(LoadCounting().hashed, 0u);

  // Only the block added behind the memo's back is hashed.
  bc.AddBlock({"newer"}, "m");
  Write(ChainFile, ChainFileText(bc));
  EXPECT_EQ(LoadCounting().hashed, 1u);
}

// Each change to the directory ends in the right verdict, and in hashing all that the memo no
// longer vouches for.
TEST(VerifyMemo, AnythingAmissMeansHashingAgain) {
  auto swap_blocks = [] {
    std::string text = ChainA();
    const size_t one = text.find("\"tx0\"");
    const size_t two = text.find("\"tx1\"");
    text.replace(two, 5, "\"tx0\"");
    text.replace(one, 5, "\"tx1\"");
    Write(ChainFile, text);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool ok;
    uint64_t hashed;  // at least this many
  };
  const std::vector<Case> cases = {
      {"tampered transaction",
       [] {
         std::string text = ChainA();
         text.replace(text.find("\"tx2\""), 5, "\"tx9\"");
         Write(ChainFile, text);
       },
       false, 1},
      {"transactions swapped between blocks", swap_blocks, false, 1},
      {"truncated memo",
       [] {
         std::string memo = Read(VerifyMemoFile);
         Write(VerifyMemoFile, memo.substr(0, memo.size() - 10));
       },
       true, kBlocks},
      {"altered memo entry",
       [] {
         std::string memo = Read(VerifyMemoFile);
         memo[20] = memo[20] == 'a' ? 'b' : 'a';
         Write(VerifyMemoFile, memo);
       },
       true, kBlocks},
      {"key file missing", [] { fs::remove(VerifyMemoKeyFile); }, true, kBlocks},
      {"key file readable by others",
       [] { fs::permissions(VerifyMemoKeyFile, fs::perms::others_read, fs::perm_options::add); },
       true, kBlocks},
      {"memo missing", [] { fs::remove(VerifyMemoFile); }, true, kBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Warm(ChainA());
    c.change();
    const Loaded got = LoadCounting();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_GE(got.hashed, c.hashed);
    if (c.ok) {
      EXPECT_EQ(LoadCounting().hashed, 0u);  // the memo was made whole again
    }
  }
}

TEST(VerifyMemo, MemoAndKeyOfAnotherChainVouchForNothingHere) {
  std::string memo, key;
  {
    test::TempDir other;
    Warm(ChainB());
    memo = Read(VerifyMemoFile);
    key = Read(VerifyMemoKeyFile);
  }
  test::TempDir dir;
  Warm(ChainA());
  Write(VerifyMemoFile, memo);  // under this directory's key: the keyed digest fails
  EXPECT_EQ(LoadCounting().hashed, kBlocks);
  Write(VerifyMemoFile, memo);
  ASSERT_TRUE(WriteFileAtomic(VerifyMemoKeyFile, key, 0600).ok());  // genuine, but not ours
  const Loaded got = LoadCounting();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.hashed, kBlocks);
  // The other chain's entries are dropped from the memo written back: header, 4 lines, digest.
  const std::string rewritten = Read(VerifyMemoFile);
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 2 + static_cast<long>(kBlocks));
  EXPECT_EQ(LoadCounting().hashed, 0u);
}

// The memo's keyed digest is taken over the file's pieces: any split gives the one-shot value.
TEST(VerifyMemo, KeyedDigestInPiecesMatchesOneShot) {
  const std::string data = "what do ya want for nothing?";
  const std::string rfc4231 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    HmacSha256Stream mac("Jefe");
    mac.Update(std::string_view(data).substr(0, cut));
    mac.Update(std::string_view(data).substr(cut));
    const auto got = mac.Final();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(HexEncode(*got), rfc4231) << cut;
  }
  HmacSha256Stream empty("");
  EXPECT_EQ(empty.Final(), HmacSha256("", ""));
}

TEST(VerifyMemo, SettingForcesFullCheck) {
  test::TempDir dir;
  Warm(ChainA());
  test::ScopedEnv full("BRV_FULL_CHECK", "1");
  EXPECT_EQ(LoadCounting().hashed, kBlocks);
}

}  // namespace
}  // namespace brv
