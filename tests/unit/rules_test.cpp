#include "blockchain/rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "blockchain/chain.h"
#include "tests/unit/fixture_chains.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using test::Copy;
using test::FixtureChain;

// The local chain of the table: the fixture's first four blocks (tip #3); the block offered next
// is the fixture's #4, the candidate the whole fixture (eight blocks).
Blockchain Local() {
  Blockchain bc;
  bc.Blocks = FixtureChain("main", 4);
  bc.Difficulty = 1;
  bc.TotalSupply = 44;
  return bc;
}

// Every refusal of a block from outside. A browser's block and a peer's block take the same way
// in (Append from outside); the same fault in block #4 of a candidate chain is refused too, links
// and hashes as the chain's integrity.
TEST(Rules, EveryRefusalOfABlockAndOfACandidate) {
  test::CaptureStdout out;
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    Rule rule;
    std::string why;
    Rule candidate_rule;
    std::string candidate_why;
  };
  const std::string tip_hash = FixtureChain("main")[3]->Hash;
  const std::string next_hash = FixtureChain("main")[4]->Hash;
  const std::string checkpoint = "Checkpoint violé au bloc #4 : attendu ffffffffffffffff, reçu " +
                                 next_hash.substr(0, 16);
  const Case cases[] = {
      {"size", [](Block& b) { b.Transactions = {std::string(MaxBlockBytes, 'x')}; }, Rule::Size,
       "bloc de plus de 1048576 octets", Rule::Size, ""},
      {"checkpoint", [](Block&) { Checkpoints()[4] = std::string(64, 'f'); }, Rule::Checkpoint,
       checkpoint, Rule::Checkpoint, checkpoint},
      {"index", [](Block& b) { b.Index = 5; }, Rule::Index, "index 5, attendu 4", Rule::Index, ""},
      {"link", [](Block& b) { b.PreviousHash = "x"; }, Rule::Link,
       "hash précédent différent de celui du bloc #3", Rule::Hash, "intégrité invalide"},
      {"floor", [](Block& b) { b.Difficulty = 0; }, Rule::Difficulty,
       "difficulté 0 sous le minimum 1", Rule::Difficulty, ""},
      {"negative", [](Block& b) { b.Difficulty = -3; }, Rule::Difficulty,
       "difficulté -3 sous le minimum 1", Rule::Difficulty, ""},
      {"work", [](Block& b) { b.Difficulty = 70; }, Rule::Work,
       "hash sans les 70 zéros de sa difficulté", Rule::Work, ""},
      {"reward", [](Block& b) { b.Reward = 12; }, Rule::Reward, "récompense 12 BRV, attendu 11 BRV",
       Rule::Reward, ""},
      {"no reward", [](Block& b) { b.Reward = 0; }, Rule::Reward,
       "récompense 0 BRV, attendu 11 BRV", Rule::Reward, ""},
      {"hash", [](Block& b) { b.Nonce += 1; }, Rule::Hash, "hash invalide", Rule::Hash,
       "intégrité invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blockchain bc = Local();
    auto block = FixtureChain("main")[4];
    c.change(*block);
    Verdict v = bc.Append(block, Origin::Outside);
    EXPECT_EQ(v.rule, c.rule);
    EXPECT_EQ(v.status.ok() ? "" : v.status.message(), c.why);
    EXPECT_EQ(bc.Blocks.size(), 4u);
    EXPECT_EQ(bc.TotalSupply, 44);

    auto incoming = FixtureChain("main");
    c.change(*incoming[4]);
    Verdict cv = bc.ReplaceBy(incoming);
    EXPECT_EQ(cv.rule, c.candidate_rule);
    EXPECT_EQ(cv.status.ok() ? "" : cv.status.message(),
              c.candidate_why.empty() ? c.why : c.candidate_why);
    if (c.candidate_why.empty()) {
      EXPECT_EQ(cv.at, incoming[4]->Index);
    }
    EXPECT_EQ(bc.Blocks.size(), 4u);
    EXPECT_EQ(bc.GetLastBlock()->Hash, tip_hash);
    EXPECT_EQ(bc.TotalSupply, 44);
    Checkpoints().clear();
  }
  EXPECT_EQ(out.Take(), "");  // the rules print nothing: their callers do
}

TEST(Rules, CandidateOnlyRefusals) {
  Blockchain bc = Local();
  auto same_length = FixtureChain("main", 4);
  EXPECT_EQ(bc.ReplaceBy(same_length).rule, Rule::NotLonger);

  auto other_genesis = FixtureChain("main");
  other_genesis[0]->MinerAddress = "autre";
  Verdict v = bc.ReplaceBy(other_genesis);
  EXPECT_EQ(v.rule, Rule::Genesis);
  EXPECT_EQ(v.status.message(), "genesis différent du nôtre");

  // 103 local blocks against a longer chain that shares only the genesis: 102 blocks discarded.
  Blockchain deep;
  deep.Blocks.push_back(std::make_shared<Block>(GenesisBlock()));
  std::vector<BlockPtr> rival = {deep.Blocks[0]};
  for (int64_t i = 1; i <= 104; ++i) {
    auto mine = std::make_shared<Block>();
    mine->Index = i;
    mine->Hash = "local" + std::to_string(i);
    if (i <= 102) deep.Blocks.push_back(mine);
    auto theirs = std::make_shared<Block>(*mine);
    theirs->Hash = "rival" + std::to_string(i);
    rival.push_back(theirs);
  }
  v = deep.ReplaceBy(rival);
  EXPECT_EQ(v.rule, Rule::Reorg);
  EXPECT_EQ(v.status.message(), "Réorg refusée : profondeur 102 > max 100");
  EXPECT_EQ(deep.Blocks.size(), 103u);
}

TEST(Rules, AcceptedBlockAndCandidate) {
  Blockchain bc = Local();
  ASSERT_TRUE(bc.Append(FixtureChain("main")[4], Origin::Outside).ok());
  EXPECT_EQ(bc.Blocks.size(), 5u);
  EXPECT_EQ(bc.TotalSupply, 55);

  // The supply of an adopted chain is the sum of its rewards, with the wrapping addition.
  Blockchain other = Local();
  other.Difficulty = 7;
  auto incoming = FixtureChain("main");
  ASSERT_TRUE(other.ReplaceBy(incoming).ok());
  EXPECT_EQ(other.Blocks.size(), 8u);
  EXPECT_EQ(other.TotalSupply, 88);
  EXPECT_EQ(other.Difficulty, 7);  // the local difficulty is kept

  // A block mined here only has to extend the tip.
  Blockchain local = NewBlockchain();
  local.Difficulty = 0;
  auto mined = local.AddBlock({"a"}, "m");
  EXPECT_EQ(mined->Difficulty, 0);
  EXPECT_EQ(local.TotalSupply, 22);
  auto stale = std::make_shared<Block>(*mined);
  EXPECT_EQ(local.Append(stale, Origin::Local).rule, Rule::Index);
}

TEST(Rules, ScheduledDifficultyFollowsTheRetargetRule) {
  auto chain = [](size_t n, int64_t difficulty, int64_t spacing) {
    std::vector<BlockPtr> out;
    for (size_t i = 0; i < n; ++i) {
      auto b = std::make_shared<Block>();
      b->Index = static_cast<int64_t>(i);
      b->Difficulty = difficulty;
      b->Timestamp = 1742000000 + static_cast<int64_t>(i) * spacing;
      out.push_back(b);
    }
    return out;
  };
  EXPECT_EQ(ScheduledDifficulty(chain(9, 3, 1)), 3);    // no retarget before block 10
  EXPECT_EQ(ScheduledDifficulty(chain(10, 3, 100)), 6);  // 900 s window: doubled
  EXPECT_EQ(ScheduledDifficulty(chain(10, 3, 1)), 7);    // limited to +4
  EXPECT_EQ(ScheduledDifficulty(chain(10, 3, 800)), 1);  // 7200 s: down to the floor
  EXPECT_EQ(ScheduledDifficulty(chain(11, 5, 1)), 5);
  EXPECT_EQ(ScheduledDifficulty(chain(4, 0, 1)), 1);  // never below the floor
  auto hostile = chain(10, 3, 1);
  hostile[0]->Timestamp = INT64_MIN;
  hostile[9]->Timestamp = INT64_MAX;
  EXPECT_EQ(ScheduledDifficulty(hostile), 1);  // no overflow

  // A cheap block on a tip of higher difficulty is refused, alone or inside a candidate whose
  // own history schedules more; more work than scheduled is allowed.
  auto before = chain(5, 2, 180);
  Block next;
  next.Index = 5;
  next.Timestamp = before.back()->Timestamp + 180;
  next.Difficulty = 1;
  next.Hash = "0f";
  next.Reward = 11;
  Verdict v = CheckOutsideBlock(before, next);
  EXPECT_EQ(v.rule, Rule::Difficulty);
  EXPECT_EQ(v.status.message(), "difficulté 1 sous la difficulté prévue 2");
  next.Difficulty = 3;
  next.Hash = "000f";
  EXPECT_TRUE(CheckOutsideBlock(before, next).ok());

  Blockchain local;
  local.Blocks = chain(3, 3, 180);
  auto candidate = chain(6, 3, 180);
  candidate[4]->Difficulty = 1;  // cheap from here on
  candidate[5]->Difficulty = 1;
  for (auto& b : candidate) b->Reward = 11, b->Hash = "000" + std::to_string(b->Index);
  local.Blocks = {candidate[0], candidate[1], candidate[2]};
  v = CheckCandidateRules(local, candidate);
  EXPECT_EQ(v.rule, Rule::Difficulty);
  EXPECT_EQ(v.at, 4);
}

// The time rule: above the median of the last eleven blocks, at most two hours ahead of the
// receiver's clock; a candidate's blocks against their own history.
TEST(Rules, BlocksFromOutsideKeepTimeHonest) {
  const int64_t now = 1800000000;
  // Eleven blocks a minute apart, then two stamped far back: the median is the sixth newest.
  std::vector<BlockPtr> before;
  for (int64_t i = 0; i < 13; ++i) {
    auto b = std::make_shared<Block>();
    b->Index = i;
    b->Timestamp = i < 11 ? now - 3600 + i * 60 : 1000;
    b->Difficulty = 1;
    before.push_back(b);
  }
  const int64_t median = now - 3600 + 5 * 60;
  EXPECT_EQ(MedianTimePast(before), median);
  EXPECT_EQ(MedianTimePast(std::span(before).first(2)), now - 3600 + 60);
  auto next = [&](int64_t stamp) {
    Block b;
    b.Index = 13;
    b.Timestamp = stamp;
    b.Difficulty = 1;
    b.Hash = "0f";
    b.Reward = 11;
    return b;
  };
  const std::string past = " pas après la médiane " + std::to_string(median) + " des 11 derniers blocs";
  const std::string ahead = " plus de 2 h après l'heure locale " + std::to_string(now);
  struct Case {
    int64_t stamp;
    std::string why;
  } cases[] = {
      {median + 1, ""},
      {median, "horodatage " + std::to_string(median) + past},
      {now + 7200, ""},
      {now + 7201, "horodatage " + std::to_string(now + 7201) + ahead},
      {2000000000, "horodatage 2000000000" + ahead},  // 2033
      {INT64_MAX, "horodatage 9223372036854775807" + ahead},
      {INT64_MIN, "horodatage -9223372036854775808" + past},
      {0, "horodatage 0" + past},
  };
  for (const auto& c : cases) {
    Verdict v = CheckOutsideBlock(before, next(c.stamp), now);
    EXPECT_EQ(v.ok() ? "" : v.status.message(), c.why) << c.stamp;
    EXPECT_EQ(v.rule, v.ok() ? Rule::None : Rule::Timestamp);
  }
  EXPECT_TRUE(CheckTime(before, next(INT64_MAX), INT64_MAX).ok()) << "no overflow";

  // A candidate whose fresh block goes back in time is refused at that block.
  Blockchain local;
  local.Blocks = {before.begin(), before.begin() + 11};
  auto candidate = local.Blocks;
  for (int64_t i = 11; i < 13; ++i) {
    auto b = std::make_shared<Block>(next(now - 60 + i));
    b->Index = i;
    candidate.push_back(b);
  }
  for (auto& b : candidate) b->Reward = 11, b->Hash = "0" + std::to_string(b->Index);
  EXPECT_TRUE(CheckCandidateRules(local, candidate, nullptr, now).ok());
  candidate[12]->Timestamp = median;
  Verdict v = CheckCandidateRules(local, candidate, nullptr, now);
  EXPECT_EQ(v.rule, Rule::Timestamp);
  EXPECT_EQ(v.at, 12);
  candidate[12]->Timestamp = now + 7201;
  EXPECT_EQ(CheckCandidateRules(local, candidate, nullptr, now).rule, Rule::Timestamp);
}

// Blocks identical to ours are neither re-checked nor hashed; those hashed go to the caller's
// memo, not the chain's, so a refused chain leaves nothing behind.
TEST(Rules, CandidateHashesOnlyNewBlocksAndRemembersOnlyTheAdoptedChain) {
  const auto main = FixtureChain("main");
  Blockchain local;
  local.Blocks = Copy({main.begin(), main.begin() + 4});

  HashMemo proven;
  EXPECT_TRUE(CheckCandidate(local, Copy(main), proven).ok());
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(proven.Known(*main[i])) << i;
  for (size_t i = 4; i < main.size(); ++i) EXPECT_TRUE(proven.Known(*main[i])) << i;
  for (size_t i = 4; i < main.size(); ++i) EXPECT_FALSE(local.memo->Known(*main[i])) << i;

  std::vector<std::vector<BlockPtr>> refused;
  refused.push_back(Copy(main));
  refused.back()[2]->Reward = 99;  // same hash as ours, other reward
  refused.push_back(Copy(main));
  refused.back()[7]->Transactions = {"falsifié"};
  refused.push_back(Copy({main.begin(), main.begin() + 4}));
  refused.back().push_back(test::FixtureBlock(test::Fixtures()["low_work"]));
  for (auto& in : refused) {
    HashMemo scratch;
    EXPECT_FALSE(CheckCandidate(local, in, scratch).ok());
    EXPECT_FALSE(local.ReplaceBy(in).ok());
  }
  // Blocks 4-6 of the second refused chain hashed right, but its chain was refused.
  for (size_t i = 4; i < main.size(); ++i) EXPECT_FALSE(local.memo->Known(*main[i])) << i;

  // A reorganisation onto a longer fork from block 2, with the hashes proven beforehand.
  local.memo->Remember(*main[3]);
  auto fork = FixtureChain("fork");
  HashMemo fork_proven;
  ASSERT_TRUE(CheckCandidate(local, fork, fork_proven).ok());
  ASSERT_TRUE(local.ReplaceBy(fork, &fork_proven).ok());
  EXPECT_EQ(local.Blocks.size(), 10u);
  EXPECT_TRUE(local.memo->Known(*FixtureChain("fork")[9]));
  EXPECT_FALSE(local.memo->Known(*main[3]));  // abandoned blocks are forgotten
}

}  // namespace
}  // namespace brv
