/*
 * Checks how a block is hashed, mined, rewarded and converted to and from JSON. The hash tests
 * build on one another: the exact input text is pinned first, CalculateHash is compared with
 * OpenSSL's scrypt over that text, and mining is then judged by CalculateHash. Sample supplies a
 * fixed block whose Hash is left for the caller to work out.
 */
#include "blockchain/block.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/hex.h"

namespace brv {
namespace {

// scrypt by OpenSSL, an independent implementation, to check the hash rule end to end.
std::string OpenSslScryptHex(const std::string& password, const std::string& salt) {
  uint8_t out[32];
  // These costs need 128 × 32768 × 8 bytes, or 32 MiB, for the main array, and OpenSSL refuses
  // work above the given limit, here 64 MiB. Success is 1.
  EXPECT_EQ(EVP_PBE_scrypt(password.data(), password.size(),
                           reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768,
                           8, 1, 64ULL << 20, out, sizeof out),
            1);
  return HexEncode(out);
}

Block Sample() {
  Block b;
  b.Index = 12;
  b.Timestamp = 1742003600;
  b.Transactions = {"a->b:5BRV:fee1:treasury0", "c->d:7BRV:fee1:treasury0"};
  b.PreviousHash = "P";
  b.Nonce = 407;
  b.MinerAddress = "M";
  return b;
}

TEST(Block, HashInputJoinsFieldsWithoutSeparators) {
  // In order: 12, 1742003600, the transactions joined by ";", P, 407, M.
  EXPECT_EQ(HashInput(Sample()),
            "121742003600a->b:5BRV:fee1:treasury0;c->d:7BRV:fee1:treasury0P407M");
  Block neg = Sample();
  neg.Index = -3;
  neg.Nonce = -1;
  neg.Transactions = {};
  EXPECT_EQ(HashInput(neg), "-31742003600P-1M");
}

TEST(Block, HashIsScryptOfInputSaltedWithPreviousHash) {
  Block b = Sample();
  EXPECT_EQ(b.CalculateHash(), OpenSslScryptHex(HashInput(b), "P"));

  // Difficulty and reward are outside the hash; an empty list equals one empty entry.
  Block other = b;
  other.Difficulty = 9;
  other.Reward = 1234;
  EXPECT_EQ(other.CalculateHash(), b.CalculateHash());
  Block empty = b, one_empty = b;
  empty.Transactions = {};
  // Both lists join to an empty text, so the hash input is the same.
  one_empty.Transactions = {""};
  EXPECT_EQ(empty.CalculateHash(), one_empty.CalculateHash());
}

TEST(Block, MineFindsTheSmallestNonce) {
  Block b = Sample();
  b.Difficulty = 1;
  b.Nonce = 0;
  b.Hash = b.CalculateHash();
  Block mined = b;
  mined.Mine();
  ASSERT_TRUE(MeetsDifficulty(mined.Hash, 1));
  EXPECT_EQ(mined.Hash, mined.CalculateHash());
  // A valid hash alone would not show that no smaller nonce was skipped, so each lower one is
  // tried.
  for (int64_t n = 0; n < mined.Nonce; ++n) {
    Block probe = b;
    probe.Nonce = n;
    EXPECT_FALSE(MeetsDifficulty(probe.CalculateHash(), 1)) << "nonce " << n;
  }
}

TEST(Block, DifficultyZeroOrLessKeepsNonceZero) {
  // Mining keeps the first nonce here, yet the hash must still be calculated.
  for (int64_t d : {0, -2}) {
    Block b = NewBlock(1, {"x"}, "prev", "m", d);
    EXPECT_EQ(b.Nonce, 0);
    EXPECT_EQ(b.Hash, b.CalculateHash());
    EXPECT_EQ(b.Reward, 11);
  }
}

TEST(Block, RewardSchedule) {
  // The reward halves every 840000 blocks, rounding down: 11, 5, 2, 1, 0. A negative index counts
  // as the first period. INT64_MAX lies some eleven trillion halvings on, far beyond what a plain
  // bit shift allows.
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 11}, {0, 11}, {839999, 11}, {840000, 5}, {2 * 840000 - 1, 5}, {2 * 840000, 2},
      {3 * 840000, 1}, {4 * 840000 - 1, 1}, {4 * 840000, 0}, {INT64_MAX, 0}};
  for (auto [index, reward] : cases) EXPECT_EQ(CalculateReward(index), reward) << index;
}

TEST(Block, GenesisJson) {
  EXPECT_EQ(DumpCompact(BlockToJson(GenesisBlock())),
            R"({"Index":0,"Timestamp":1742000000,"Transactions":["Brimvale Genesis Block - BRV - 2026"],)"
            R"("PreviousHash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("Hash":"000000000000000000000000000000000000000000000000brimvalegenesis00",)"
            R"("Nonce":0,"Difficulty":3,"Reward":11,"MinerAddress":"genesis"})");
  // A fixed text, one character longer than the 64 hex digits of a calculated hash.
  EXPECT_EQ(GenesisBlock().Hash.size(), 65u);
}

TEST(Block, JsonDecodingRules) {
  // Keys match regardless of case, unknown keys are ignored, missing keys stay zero.
  auto b = BlockFromJson(json::parse(R"({"index":7,"HASH":"h","extra":1,"Transactions":["t"]})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Index, 7);
  EXPECT_EQ(b->Hash, "h");
  EXPECT_EQ(b->Nonce, 0);
  EXPECT_EQ(b->Transactions, std::vector<std::string>{"t"});

  // An exact key wins over a case-insensitive one.
  auto exact = BlockFromJson(json::parse(R"({"nonce":1,"Nonce":2})"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Nonce, 2);

  // A list never set is written back as null.
  auto nul = BlockFromJson(json::parse(R"({"Transactions":null})"));
  ASSERT_TRUE(nul.ok());
  EXPECT_TRUE(BlockToJson(*nul)["Transactions"].is_null());

  // All of these parse as JSON, so the refusal comes from BlockFromJson. 9223372036854775808 is
  // one more than INT64_MAX; the last two are not objects at all.
  for (const char* bad : {R"({"Index":1.5})", R"({"Index":"1"})", R"({"Index":9223372036854775808})",
                          R"({"Transactions":"x"})", R"({"Transactions":[1]})", R"({"Hash":5})",
                          "[]", "3"}) {
    EXPECT_FALSE(BlockFromJson(json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace brv
