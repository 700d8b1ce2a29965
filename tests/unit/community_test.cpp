/*
 * Checks the texts shown for members (activity age, shortened labels, badges, days since joining)
 * at the values where they change, then the index of blocks and rewards per miner. IndexMiners
 * takes the chain and the index made before, and gives back that same index, an extended copy or a
 * new count. Its callers may therefore keep an older index while the chain grows.
 */
#include "explorer/community/community.h"
#include "explorer/community/leaderboard.h"

#include <gtest/gtest.h>

namespace brv {
namespace {

TEST(CommunityTest, ActivityAgesAtTheirBoundaries) {
  // A negative age, from a clock that is behind, reads as just now. Hours do not turn into days:
  // 172800 / 3600 gives 48h.
  struct Case {
    int64_t elapsed;
    const char* text;
  } cases[] = {
      {-500, "à l'instant"}, {0, "à l'instant"},     {59, "à l'instant"},
      {60, "il y a 1m"},     {3599, "il y a 59m"},   {3600, "il y a 1h"},
      {172800, "il y a 48h"},
  };
  for (const auto& c : cases) EXPECT_EQ(ActivityAge(c.elapsed), c.text) << c.elapsed;
}

TEST(CommunityTest, LabelsAreCutBetweenCharacters) {
  EXPECT_EQ(ShortLabel("BRV1234567890123", 16), "BRV1234567890123");
  EXPECT_EQ(ShortLabel("BRV12345678901234", 16), "BRV1234567890123...");
  // Byte 16 is inside a two-, three- or four-byte character: the cut comes before it.
  EXPECT_EQ(ShortLabel("aéééééééé", 16), "aééééééé...");
  // Fourteen letters come first and the € takes bytes 15 to 17, so 14 bytes are kept. In the last
  // case thirteen letters and the € make exactly 16, which fits and gets no dots.
  EXPECT_EQ(ShortLabel("abcdefghijklmn€x", 16), "abcdefghijklmn...");
  EXPECT_EQ(ShortLabel("abcdefghijklm😀", 16), "abcdefghijklm...");
  EXPECT_EQ(ShortLabel("abcdefghijklm€", 16), "abcdefghijklm€");
}

TEST(CommunityTest, BadgesAndDays) {
  // Block badges come first, then those for age, each in rising order. The rows sit on both sides
  // of the thresholds, such as 9 and 10 blocks, 499 and 500, or 364 and 365 days.
  struct Case {
    int64_t blocks, days;
    std::vector<std::string> badges;
  } cases[] = {
      {0, 29, {}},
      {0, 30, {"1 mois"}},
      {1, 0, {"Premier bloc"}},
      {9, 364, {"Premier bloc", "1 mois"}},
      {10, 365, {"Premier bloc", "10 blocs", "1 mois", "1 an"}},
      {100, 0, {"Premier bloc", "10 blocs", "Centurion"}},
      {499, 0, {"Premier bloc", "10 blocs", "Centurion"}},
      {500, 0, {"Premier bloc", "10 blocs", "Centurion", "Vétéran"}},
      {1000, 400,
       {"Premier bloc", "10 blocs", "Centurion", "Vétéran", "Légende", "1 mois", "1 an"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Badges(c.blocks, c.days), c.badges) << c.blocks;

  const Time created{std::chrono::milliseconds(1'700'000'000'000)};
  const auto day = std::chrono::hours(24);
  // Only whole days count: one millisecond short of 30 days is 29.
  EXPECT_EQ(DaysActive(created, created + 30 * day - std::chrono::milliseconds(1)), 29);
  EXPECT_EQ(DaysActive(created, created + 30 * day), 30);
  EXPECT_EQ(DaysActive(created, created - std::chrono::hours(23)), 0);  // clock behind: none
  EXPECT_EQ(SinceText(created), "Nov 2023");
  EXPECT_EQ(SinceText(Time{}), "Jan 1970");
}

// Sets just the fields the miner index is tested on. The hashes are short labels and are not
// computed.
BlockPtr block(const std::string& miner, int64_t reward, const std::string& hash) {
  auto b = std::make_shared<Block>();
  b->MinerAddress = miner;
  b->Reward = reward;
  b->Hash = hash;
  return b;
}

TEST(CommunityTest, MinerIndexGrowsWithTheChainAndIsRebuiltWhenReplaced) {
  std::vector<BlockPtr> chain = {block("genesis", 11, "g"), block("A", 11, "1"),
                                 block("B", 11, "2"), block("", 11, "3"), block("B", 5, "4")};
  auto index = IndexMiners(chain, nullptr);
  EXPECT_EQ(index->Of("B").Blocks, 2);
  // The rewards are added up as they stand in the blocks: 11 + 5.
  EXPECT_EQ(index->Of("B").Balance, 16);
  EXPECT_EQ(index->Of("genesis").Balance, 11);
  EXPECT_EQ(index->Of("nobody").Blocks, 0);
  // The ranking leaves out the genesis and the block with an empty miner, although Of("genesis")
  // still answers.
  EXPECT_EQ(index->Ranking(), (std::vector<std::string>{"B", "A"}));

  // This compares pointers: with no new block nothing is copied.
  EXPECT_EQ(IndexMiners(chain, index), index);  // unchanged chain: the same index

  chain.push_back(block("A", 11, "5"));
  chain.push_back(block("A", 11, "6"));
  auto grown = IndexMiners(chain, index);
  EXPECT_EQ(grown->Of("A").Blocks, 3);
  EXPECT_EQ(grown->Ranking().front(), "A");
  EXPECT_EQ(index->Of("A").Blocks, 1);  // the older index is left as it was

  // A chain whose last known block is another object (a replaced chain): counted anew.
  std::vector<BlockPtr> other = {block("genesis", 11, "g"), block("C", 11, "x"),
                                 block("C", 11, "y"), block("C", 11, "z"), block("C", 11, "w"),
                                 block("C", 11, "v"), block("C", 11, "u")};
  // This chain has seven blocks, as many as grown was made from, so a comparison of lengths would
  // not notice the replacement.
  auto rebuilt = IndexMiners(other, grown);
  EXPECT_EQ(rebuilt->Of("A").Blocks, 0);
  EXPECT_EQ(rebuilt->Of("C").Blocks, 6);
}

}  // namespace
}  // namespace brv
