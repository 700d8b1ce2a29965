/*
 * Checks the parts of the chain pages that can be called without a server: reading decimal
 * numbers, an address's history, the forms of a time, and the block list as JSON. Each test feeds
 * hand-made values or blocks straight to the functions. The time test changes the time zone of the
 * whole process and puts it back at its end.
 */
#include "explorer/chain/chain_pages.h"
#include "explorer/chain/chain_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brv {
namespace {

// The whole text must be digits after at most one sign; leading zeros are allowed. INT64_MAX is
// the largest value taken, and one more gives nothing rather than a clamped number.
TEST(ChainPagesTest, DecimalNumbersAsThePathsAndTheSearchReadThem) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

TEST(ChainPagesTest, HistoryPutsMiningBeforeTransfersOfTheSameBlock) {
  auto block = [](int64_t index, std::string miner, std::vector<std::string> txs) {
    auto b = std::make_shared<Block>();
    b->Index = index;
    b->Timestamp = 1000 + index;
    b->Hash = "h" + std::to_string(index);
    b->Reward = 11;
    b->MinerAddress = std::move(miner);
    b->Transactions = std::move(txs);
    return b;
  };
  std::vector<BlockPtr> blocks = {
      block(0, "genesis", {"Brimvale Genesis Block - BRV - 2026"}),
      block(1, "A", {"A->B:5BRV:fee1:treasury0", "B->A:3BRV:fee1:treasury0"}),
      block(2, "B", {"B->AA:4BRV:fee1:treasury0"}),  // "A" inside another address
  };
  auto h = AddressHistory(blocks, "A");
  ASSERT_EQ(h.size(), 4u);
  // The miner's reward leads, then the block's transfers in their own order. Amounts exclude the
  // fee: 5, not 6.
  EXPECT_EQ((std::tuple{h[0].Block, h[0].Type, h[0].Amount}), (std::tuple{1, "minage", 11}));
  EXPECT_EQ((std::tuple{h[1].Block, h[1].Type, h[1].Amount}), (std::tuple{1, "envoi", 5}));
  EXPECT_EQ((std::tuple{h[2].Block, h[2].Type, h[2].Amount}), (std::tuple{1, "réception", 3}));
  EXPECT_EQ((std::tuple{h[3].Block, h[3].Type, h[3].Amount, h[3].Timestamp, h[3].Hash}),
            (std::tuple{2, "réception", 4, 1002, "h2"}));
  EXPECT_TRUE(AddressHistory(blocks, "nobody").empty());
}

TEST(ChainPagesTest, TimeForms) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; old then serves only to tell an
  // unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ; localtime_r need not do so by itself.
  tzset();
  EXPECT_EQ(ShortTime(1772719629), "05/03 14:07");
  EXPECT_EQ(LongTime(1772719629), "05/03/2026 14:07");
  EXPECT_EQ(FullTime(1772719629), "05/03/2026 14:07:09");
  EXPECT_EQ(ZoneName(1772719629), "UTC (UTC+00:00)");
  auto mined = [](int64_t timestamp) {
    auto b = std::make_shared<Block>();
    b->Timestamp = timestamp;
    return b;
  };
  std::string html = addressContent(
      "BRVx", "", 0, SelectMinedPage({mined(1772719629), mined(67767987354681600)}, std::nullopt));
  EXPECT_NE(html.find("<td class=\"sm muted\"><time datetime=\"2026-03-05T14:07:09Z\" title=\""
                      "Fuseau horaire : UTC (UTC+00:00)\">05/03/2026 14:07:09</time></td>"),
            std::string::npos);
  // A block may claim any time; one past year 9999 keeps its text without a machine-readable date.
  EXPECT_NE(html.find("<td class=\"sm muted\">" + FullTime(67767987354681600) + "</td>"),
            std::string::npos);
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  // The offset belongs to the instant shown, not to the current date: the second is ten million
  // seconds later, in late June, so summer time applies.
  EXPECT_EQ(ZoneName(1772719629), "CET (UTC+01:00)");
  EXPECT_EQ(ZoneName(1782719629), "CEST (UTC+02:00)");
  // EXPECT lets the test run on after a failure, so this point is still reached and later tests in
  // the process get their zone back.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brv

namespace brv {
namespace {

TEST(ChainPagesTest, BlockListIsWrittenAsTheJsonValuesWouldBe) {
  // Texts of outside origin: quotes, escapes, controls, DEL, UTF-8, broken UTF-8, HTML.
  const std::vector<std::string> texts = {
      "", "BRVa->BRVb:5BRV:fee1:treasury0", "dit \"oui\" \\ non", "a\tb\nc\x01\x1f\x7f",
      "zoé 👋 \xe2\x80\xae", "\xff\xfe cassé \xc3", "<script>&amp;</script>", std::string(1, '\0')};
  std::vector<BlockPtr> blocks;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto b = std::make_shared<Block>();
    b->Index = static_cast<int64_t>(i);
    // Alternates the two ends of the range, to check the longest numbers.
    b->Timestamp = i % 2 ? INT64_MIN : INT64_MAX;
    // The shifted positions carry each text through each of these fields over the eight blocks:
    // block 0 takes texts 0 and 1 here, then 2, 3 and 4 below.
    b->Transactions = {texts[i], texts[(i + 1) % texts.size()]};
    b->PreviousHash = texts[(i + 2) % texts.size()];
    b->Hash = texts[(i + 3) % texts.size()];
    b->Nonce = -static_cast<int64_t>(i);
    b->Difficulty = 3;
    b->Reward = 11;
    b->MinerAddress = texts[(i + 4) % texts.size()];
    blocks.push_back(b);
  }
  auto none = std::make_shared<Block>();  // a block read with "Transactions": null
  none->TransactionsNull = true;
  blocks.push_back(none);
  blocks.push_back(std::make_shared<Block>());  // an empty list

  ordered_json values = ordered_json::array();
  for (const auto& b : blocks) values.push_back(BlockToJson(*b));
  // The two outputs must match byte for byte apart from the final newline, so a change in what
  // BlockToJson gives must show in BlocksJSON as well.
  EXPECT_EQ(BlocksJSON(blocks), DumpCompact(values) + "\n");
  EXPECT_EQ(BlocksJSON({}), "[]\n");
}

}  // namespace
}  // namespace brv
