/*
 * Checks the node's wire format, rate limiting and pool bookkeeping by calling free functions
 * directly, with no running node or connection. Messages are encoded, decoded and compared, then
 * malformed lines and oversized or refused blocks show where reading stops. The rate tests pass in
 * their own table and time points, so a minute goes by without sleeping and calls affect each
 * other only through that table. The last test splits a chain change into the lines the pool loses
 * and those it gets back.
 */
#include "network/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/fixture_chains.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;
using test::FixtureChain;

TEST(NodeWire, MessagesRoundTripAndBadLinesAreRejected) {
  EXPECT_EQ(EncodeMessage({"PONG", "5000"}), "{\"type\":\"PONG\",\"payload\":\"5000\"}\n");
  const std::string blocks = "[{\"Index\":1}]";
  std::string line = EncodeMessage({"BLOCKS", blocks});
  // EncodeMessage ends the line with a newline; the decoder is given the JSON object alone.
  line.pop_back();
  auto back = DecodeMessage(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "BLOCKS");
  EXPECT_EQ(back->Payload, blocks);

  // Keys match in any case, and an unknown key is skipped even when it holds an array.
  auto folded = DecodeMessage(R"({"PAYLOAD":"p","Type":"PING","other":[1]})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Type, "PING");
  EXPECT_EQ(folded->Payload, "p");
  // A missing type is not a decoding error: it comes back as an empty string, which the caller has
  // to handle.
  auto bare = DecodeMessage("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Type, "");

  // Refused: empty input, a top level that is not an object, a field of the wrong JSON type, and
  // text after the closing brace.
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
  // An empty object is a valid block; TransactionsNull tells its absent list from an empty one.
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

TEST(NodeWire, LinesAreScannedWithinBounds) {
  // A key matching exactly wins over one matching regardless of case; among equals the last.
  EXPECT_EQ(DecodeMessage(R"({"TYPE":"A","type":"B","Type":"C"})")->Type, "B");
  // With no exact key the last match wins, here C; a null payload is accepted although an object
  // is not.
  EXPECT_EQ(DecodeMessage(R"({"TYPE":"A","tYpe":"C","payload":null})")->Type, "C");
  EXPECT_EQ(DecodeMessage(R"({"type":"é\u00e9\ud83d\ude00\n\/"})")->Type, "éé😀\n/");
  // The enclosing object adds one level, so this nesting reaches MaxJsonDepth exactly; the first
  // bad line below adds one array more.
  const std::string nested =
      std::string(MaxJsonDepth - 1, '[') + std::string(MaxJsonDepth - 1, ']');
  EXPECT_TRUE(DecodeMessage(R"({"type":"PING","x":)" + nested + "}"));
  // The other bad lines: a megabyte of open brackets, an invalid UTF-8 byte, a lone low surrogate,
  // a raw tab, a trailing comma, a leading zero and a missing colon.
  for (const std::string& bad :
       {std::string(R"({"type":"PING","x":[)") + nested + "]}", std::string(1 << 20, '['),
        std::string("{\"type\":\"\xff\"}"), std::string(R"({"type":"\udc00"})"),
        std::string("{\"type\":\"a\tb\"}"), std::string(R"({"type":"PING",})"),
        std::string(R"({"type":"PING","n":01})"), std::string(R"({"type" "PING"})")}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad.substr(0, 40);
  }

  // A chain payload is read block by block: a block over the bound, or one its reader
  // refuses, stops the reading there.
  const std::string blocks = EncodeBlocks(FixtureChain("main"));
  size_t taken = 0, at = 0;
  Status why;
  auto count = [&](size_t, BlockPtr) {
    ++taken;
    // The third call refuses, so three blocks were handed over while `at` holds the zero-based
    // position 2.
    return taken == 3 ? Status(Error("assez")) : Status::Ok();
  };
  EXPECT_EQ(ReadBlocks(blocks, 1 << 20, count, &why, &at), PayloadFault::Refused);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(why.message(), "assez");
  auto all = [](size_t, BlockPtr) { return Status::Ok(); };
  const std::string big = R"([{},{"Transactions":[")" + std::string(2000, 'x') + R"("]},{}])";
  EXPECT_EQ(ReadBlocks(big, 1000, all, nullptr, &at), PayloadFault::TooBig);
  EXPECT_EQ(at, 1u);
  // The second element is both longer than the bound and broken; Malformed is the answer expected,
  // not TooBig.
  EXPECT_EQ(ReadBlocks("[{}," + std::string(1 << 20, '['), 1000, all, nullptr, &at),
            PayloadFault::Malformed);
  Block b;
  EXPECT_EQ(ReadBlock(R"({"Transactions":[")" + std::string(2000, 'x') + R"("]})", 1000, b),
            PayloadFault::TooBig);
  EXPECT_EQ(ReadBlock(R"({"Index":4})", 1000, b), PayloadFault::None);
  EXPECT_EQ(b.Index, 4);
}

TEST(NodeWire, ParsePeers) {
  EXPECT_EQ(ParsePeers(""), std::vector<std::string>{});
  // Spaces and empty entries go; order and duplicates stay.
  EXPECT_EQ(ParsePeers(" a:1, b:2 ,, a:1"), (std::vector<std::string>{"a:1", "b:2", "a:1"}));
  EXPECT_EQ(ParsePeers(" , \t,"), std::vector<std::string>{});
}

TEST(NodeRules, RateWindowCountsAndRestarts) {
  std::unordered_map<std::string, rateWindow> table;
  const Clock::time_point t0 = Clock::now();
  int64_t count = 0;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(CountBlockMessage(table, "1.2.3.4", t0, false, count));
    EXPECT_EQ(count, i);
  }
  // Exactly 60 seconds later is still the same window, so this is the eleventh message against a
  // limit of ten.
  EXPECT_FALSE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::seconds(60), false, count));
  EXPECT_EQ(count, 11);
  EXPECT_FALSE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::seconds(60), false, count));
  EXPECT_EQ(count, 12);  // refused messages count too
  EXPECT_TRUE(CountBlockMessage(table, "5.6.7.8", t0, false, count));  // other addresses apart
  // Strictly more than the window restarts it.
  EXPECT_TRUE(CountBlockMessage(table, "1.2.3.4", t0 + std::chrono::milliseconds(60001), false,
                                count));
  // The message that opens a new window is counted in it.
  EXPECT_EQ(count, 1);
}

TEST(NodeRules, OldWindowsArePruned) {
  std::unordered_map<std::string, rateWindow> table;
  const Clock::time_point t0 = Clock::now();
  int64_t count = 0;
  for (int i = 0; i < 1000; ++i) CountBlockMessage(table, "10.0.0." + std::to_string(i), t0, false, count);
  CountBlockMessage(table, "old-but-live", t0 + std::chrono::seconds(30), false, count);
  EXPECT_EQ(table.size(), 1001u);
  // At 61 s the thousand windows opened at t0 have expired, while the one opened at 30 s is 31 s
  // old and stays beside the new one.
  CountBlockMessage(table, "new", t0 + std::chrono::seconds(61), true, count);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.count("old-but-live"));
}

TEST(NodeRules, RateKeyIsTheAddressWithoutPort) {
  EXPECT_EQ(RateKey("192.0.2.7:51234"), "192.0.2.7");
  EXPECT_EQ(RateKey("192.0.2.7:1"), RateKey("192.0.2.7:2"));
  // IPv6 addresses share a key per /64, so changing the lower half of the address does not give a
  // fresh count.
  EXPECT_EQ(RateKey("[2001:db8:1:2:3:4:5:6]:80"), "2001:db8:1:2::/64");
  EXPECT_EQ(RateKey("[2001:db8:1:2:ffff::1]:81"), "2001:db8:1:2::/64");
  EXPECT_NE(RateKey("[2001:db8:1:3::1]:80"), RateKey("[2001:db8:1:2::1]:80"));
}

}  // namespace
}  // namespace brv

namespace brv {
namespace {

BlockPtr WithLines(int64_t timestamp, std::vector<std::string> lines) {
  auto b = std::make_shared<Block>();
  b->Timestamp = timestamp;
  b->Transactions = std::move(lines);
  return b;
}

// What a replacement means for the pool: lines in both the added and the dropped blocks change
// nothing; the others leave (added) or come back with their block's time (dropped).
TEST(ChainHost, LinesOfAChange) {
  ChainChange change;
  change.added = {WithLines(10, {"x", "y"}), WithLines(20, {"y", "bloc vide"})};
  change.dropped = {WithLines(30, {"y", "z"}), WithLines(40, {"z"})};
  const ChangeLines lines = LinesOf(change);
  // "y" stands in two added blocks but is listed once, in order of first appearance.
  EXPECT_EQ(lines.carried, (std::vector<std::string>{"x", "y", "bloc vide"}));
  using Dated = std::pair<std::string, int64_t>;
  // "y" is not returned because an added block holds it; "z" is returned once per dropped block,
  // with times 30 and 40, so repeats are not merged here.
  EXPECT_EQ(lines.returned, (std::vector<Dated>{{"z", 30}, {"z", 40}}));
}

}  // namespace
}  // namespace brv
