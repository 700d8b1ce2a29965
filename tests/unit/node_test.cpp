#include "network/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/test_util.h"

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;

// The pre-mined difficulty-1 chains shared with the functional tests.
const json& Fixtures() {
  static const json data = [] {
    auto path = test::TestSupportDir() / "fixtures" / "node_chains.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ParseJson(text.str()).value();
  }();
  return data;
}

BlockPtr FixtureBlock(const json& j) { return std::make_shared<Block>(BlockFromJson(j).value()); }

std::vector<BlockPtr> FixtureChain(const char* name, size_t n = SIZE_MAX) {
  std::vector<BlockPtr> out;
  for (const auto& j : Fixtures()[name]) {
    if (out.size() == n) break;
    out.push_back(FixtureBlock(j));
  }
  return out;
}

std::vector<BlockPtr> Copy(const std::vector<BlockPtr>& blocks) {
  std::vector<BlockPtr> out;
  for (const auto& b : blocks) out.push_back(std::make_shared<Block>(*b));
  return out;
}

TEST(NodeWire, MessagesRoundTripAndBadLinesAreRejected) {
  EXPECT_EQ(EncodeMessage({"PONG", "5000"}), "{\"type\":\"PONG\",\"payload\":\"5000\"}\n");
  const std::string blocks = "[{\"Index\":1}]";
  std::string line = EncodeMessage({"BLOCKS", blocks});
  line.pop_back();
  auto back = DecodeMessage(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "BLOCKS");
  EXPECT_EQ(back->Payload, blocks);

  auto folded = DecodeMessage(R"({"PAYLOAD":"p","Type":"PING","other":[1]})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Type, "PING");
  EXPECT_EQ(folded->Payload, "p");
  auto bare = DecodeMessage("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Type, "");

  for (const char* bad : {"", "PING", "[]", "\"x\"", R"({"type":1})", R"({"payload":{}})",
                          R"({"type":"PING"} x)"}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
}

TEST(NodeWire, BlocksPayloadIsTheCompactArray) {
  auto chain = FixtureChain("main", 3);
  ordered_json arr = ordered_json::array();
  for (const auto& b : chain) arr.push_back(BlockToJson(*b));
  const std::string text = EncodeBlocks(chain);
  EXPECT_EQ(text, DumpCompact(arr));
  EXPECT_EQ(EncodeBlocks({}), "[]");
  auto back = DecodeBlocks(text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*(*back)[i], *chain[i]);
  auto two = DecodeBlocks(R"([{"index":7,"TRANSACTIONS":["a",""]},{}])");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0]->Index, 7);
  EXPECT_EQ((*two)[0]->Transactions, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE((*two)[1]->TransactionsNull);
  ASSERT_TRUE(DecodeBlocks("[]").ok());
  for (const char* bad : {"{}", R"({"Index":1})", "[1]", "[[]]", "[{}", "[{},]", "",
                          R"([{"Index":"1"}])", R"([{}, 5])"}) {
    EXPECT_FALSE(DecodeBlocks(bad).ok()) << bad;
  }
}

TEST(NodeWire, ParsePeers) {
  EXPECT_EQ(ParsePeers(""), std::vector<std::string>{});
  EXPECT_EQ(ParsePeers(" a:1, b:2 ,, a:1"), (std::vector<std::string>{"a:1", "b:2", "a:1"}));
  EXPECT_EQ(ParsePeers(" , \t,"), std::vector<std::string>{});
}

TEST(NodeRules, BlockRuleViolation) {
  Block prev;
  prev.Index = 4;
  Block good;
  good.Index = 5;
  good.Difficulty = 2;
  good.Hash = "00ab";
  good.Reward = 11;
  EXPECT_FALSE(BlockRuleViolation(prev, good));

  struct Case {
    Block b;
    const char* why;
  };
  auto with = [&](auto change) {
    Block b = good;
    change(b);
    return b;
  };
  Case cases[] = {
      {with([](Block& b) { b.Index = 6; }), "index 6, attendu 5"},
      {with([](Block& b) { b.Index = 4; }), "index 4, attendu 5"},
      {with([](Block& b) { b.Difficulty = 0; }), "difficulté 0 sous le minimum 1"},
      {with([](Block& b) { b.Difficulty = -3; }), "difficulté -3 sous le minimum 1"},
      {with([](Block& b) { b.Hash = "0fab"; }), "hash sans les 2 zéros de sa difficulté"},
      {with([](Block& b) { b.Difficulty = 70; b.Hash = std::string(64, '0'); }),
       "hash sans les 70 zéros de sa difficulté"},
      {with([](Block& b) { b.Reward = 12; }), "récompense 12 BRV, attendu 11 BRV"},
      {with([](Block& b) { b.Reward = 0; }), "récompense 0 BRV, attendu 11 BRV"},
  };
  for (const auto& c : cases) {
    auto why = BlockRuleViolation(prev, c.b);
    ASSERT_TRUE(why) << c.why;
    EXPECT_EQ(*why, c.why);
  }

  // The reward follows the halving schedule.
  prev.Index = HalvingBlocks - 1;
  good.Index = HalvingBlocks;
  good.Reward = 5;
  EXPECT_FALSE(BlockRuleViolation(prev, good));
  // No wrap-around past the largest index.
  prev.Index = INT64_MAX;
  good.Index = INT64_MIN;
  EXPECT_TRUE(BlockRuleViolation(prev, good));
}

TEST(NodeRules, RateWindowCountsAndRestarts) {
  std::unordered_map<std::string, rateWindow> table;
  const Clock::time_point t0 = Clock::now();
  int64_t count = 0;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(CountBlockMessage(table, "1.2.3.4", t0, false, count));
    EXPECT_EQ(count, i);
  }
  EXPECT_FALSE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::seconds(60), false, count));
  EXPECT_EQ(count, 11);
  EXPECT_FALSE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::seconds(60), false, count));
  EXPECT_EQ(count, 12);  // refused messages count too
  EXPECT_TRUE(CountBlockMessage(table, "5.6.7.8", t0, false, count));  // other addresses apart
  // Strictly more than the window restarts it.
  EXPECT_TRUE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::milliseconds(60001), false,
                                count));
  EXPECT_EQ(count, 1);
}

TEST(NodeRules, OldWindowsArePruned) {
  std::unordered_map<std::string, rateWindow> table;
  const Clock::time_point t0 = Clock::now();
  int64_t count = 0;
  for (int i = 0; i < 1000; ++i) CountBlockMessage(table, "10.0.0." + std::to_string(i), t0, false, count);
  CountBlockMessage(table, "old-but-live", t0 + std::chrono::seconds(30), false, count);
  EXPECT_EQ(table.size(), 1001u);
  CountBlockMessage(table, "new", t0 + std::chrono::seconds(61), true, count);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.count("old-but-live"));
}

TEST(NodeRules, RateKeyIsTheAddressWithoutPort) {
  EXPECT_EQ(RateKey("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(RateKey("192.0.2.7:1"), RateKey("192.0.2.7:2"));
  EXPECT_EQ(RateKey("[2001:db8:1:2:3:4:5:6]:80"), "2001:db8:1:2::/64");
  EXPECT_EQ(RateKey("[2001:db8:1:2:ffff::1]:81"), "2001:db8:1:2::/64");
  EXPECT_NE(RateKey("[2001:db8:1:3::1]:80"), RateKey("[2001:db8:1:2::1]:80"));
}

// The shortcut over blocks identical to ours must give the verdict of a check of everything,
// and must not hash those blocks.
TEST(NodeRules, CandidateCheckSkipsOnlyOurOwnBlocks) {
  test::CaptureStdout capture;
  const auto main = FixtureChain("main");
  Blockchain local;
  local.Blocks = Copy({main.begin(), main.begin() + 4});
  local.memo = std::make_shared<HashMemo>();  // nothing proven yet: observe what gets hashed

  auto full_check = [&](const std::vector<BlockPtr>& in) {
    Blockchain fresh;
    fresh.Blocks = Copy(local.Blocks);
    if (!fresh.IsValidCandidate(in) || !(*in[0] == *local.Blocks[0])) return false;
    for (size_t i = 1; i < in.size(); ++i) {
      if (i < local.Blocks.size() && *in[i] == *local.Blocks[i]) continue;
      if (BlockRuleViolation(*in[i - 1], *in[i])) return false;
    }
    return true;
  };

  auto longer = Copy(main);
  EXPECT_TRUE(CheckCandidate(local, longer).accepted);
  EXPECT_TRUE(full_check(longer));
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(local.memo->Known(*main[i])) << i;
  for (size_t i = 4; i < main.size(); ++i) EXPECT_TRUE(local.memo->Known(*main[i])) << i;

  std::vector<std::vector<BlockPtr>> refused;
  refused.push_back(Copy(main));
  refused.back()[2]->Reward = 99;  // same hash as ours, other reward
  refused.push_back(Copy(main));
  refused.back()[5]->Transactions = {"falsifié"};
  refused.push_back(Copy(main));
  refused.back()[0]->MinerAddress = "autre";
  refused.push_back(Copy({main.begin(), main.begin() + 4}));
  refused.back().push_back(FixtureBlock(Fixtures()["low_work"]));
  for (const auto& in : refused) {
    EXPECT_FALSE(CheckCandidate(local, in).accepted);
    EXPECT_FALSE(full_check(in));
  }
  EXPECT_FALSE(CheckCandidate(local, Copy(local.Blocks)).accepted);  // not longer
  // A reorganisation onto a longer fork from block 2.
  EXPECT_TRUE(CheckCandidate(local, FixtureChain("fork")).accepted);
}

}  // namespace
}  // namespace brv
