/*
 * Builds small chains in memory, damages or extends them, and checks what Blockchain then answers
 * about difficulty, balances, validity and common ancestors. Blocks are held through shared
 * pointers, so a test edits one in place with Blocks[i]-> and the chain sees the change. The
 * ChainFile tests turn a chain into text and back, and hold the direct writer and reader to the
 * results of the JSON tree and of ParseChainFileGeneral. The checkpoint table behind Checkpoints()
 * is shared by the whole process, so the test that fills it must empty it again.
 */
#include "blockchain/chain.h"

#include <gtest/gtest.h>

#include "tests/unit/test_util.h"

namespace brv {
namespace {

// A chain of `n` blocks after the genesis, mined at difficulty 0 (one hash each).
Blockchain EasyChain(int n) {
  Blockchain bc = NewBlockchain();
  bc.Difficulty = 0;
  for (int i = 0; i < n; ++i) {
    auto last = bc.GetLastBlock();
    auto b = std::make_shared<Block>(
        NewBlock(last->Index + 1, {"tx" + std::to_string(i)}, last->Hash, "m", 0));
    // Pushing onto Blocks bypasses AddBlock, so there is no retarget and the supply must be kept
    // by hand. With a reward of 11, EasyChain(9) ends at 11 for the genesis plus 9 * 11, which is
    // 110.
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(b);
  }
  return bc;
}

// These blocks carry an index and a timestamp but no hashes or links, which is enough for
// AdjustDifficulty and not for IsValid. The chain starts empty, without a genesis, so the number
// of stamps is the number of blocks.
Blockchain WithTimestamps(const std::vector<int64_t>& stamps, int64_t difficulty) {
  Blockchain bc;
  bc.Difficulty = difficulty;
  for (size_t i = 0; i < stamps.size(); ++i) {
    auto b = std::make_shared<Block>();
    b->Index = static_cast<int64_t>(i);
    b->Timestamp = stamps[i];
    bc.Blocks.push_back(b);
  }
  return bc;
}

TEST(Chain, NewChainStartsAtGenesis) {
  Blockchain bc = NewBlockchain();
  ASSERT_EQ(bc.Blocks.size(), 1u);
  EXPECT_EQ(*bc.Blocks[0], GenesisBlock());
  EXPECT_EQ(bc.Difficulty, 3);
  EXPECT_EQ(bc.TotalSupply, 11);
  EXPECT_TRUE(bc.IsValid());
}

TEST(Chain, AdjustDifficulty) {
  std::vector<int64_t> nine(9, 100);
  EXPECT_EQ(WithTimestamps(nine, 3).AdjustDifficulty(), 3);  // fewer than 10 blocks

  // The expected value is difficulty * 1800 / window in whole numbers, moved by at most 4 and then
  // held between 1 and 32. A window of 900 s gives 3 * 1800 / 900 = 6; 10 s gives 540, cut to 3 +
  // 4 = 7; 7200 s gives 0, raised to 1. At difficulty 30 and 1 s the step allows 34 and the
  // ceiling makes it 32; at 20 and 100000 s the step stops at 16. Windows of 0 and -50 give the
  // same result as a very short one.
  struct Case {
    int64_t window, difficulty, expected;
  } cases[] = {
      {900, 3, 6}, {10, 3, 7}, {3600, 3, 1}, {7200, 3, 1}, {0, 3, 7}, {-50, 3, 7},
      {1800, 3, 3}, {1, 30, 32}, {100000, 20, 16},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> stamps(12, 0);
    // Only the last ten count: blocks at positions 2 and 11 bound the window.
    stamps[0] = -999999;
    // Position 1 keeps 0, so a window one block too long would show: the 900 s case would measure
    // 1900 s and give 2 instead of 6.
    for (size_t i = 2; i < 12; ++i) stamps[i] = 1000;
    stamps[11] = 1000 + c.window;
    EXPECT_EQ(WithTimestamps(stamps, c.difficulty).AdjustDifficulty(), c.expected)
        << "window " << c.window << " difficulty " << c.difficulty;
  }
  // A hostile difficulty does not overflow.
  std::vector<int64_t> ten(10, 0);
  // INT64_MAX * 1800 does not fit in int64_t, so the limits have to hold without relying on that
  // product. The ten equal stamps make the window as short as it can count.
  EXPECT_EQ(WithTimestamps(ten, INT64_MAX).AdjustDifficulty(), 32);
  EXPECT_EQ(WithTimestamps(ten, INT64_MIN).AdjustDifficulty(), 1);
}

TEST(Chain, AddBlockRetargetsBeforeIndexTen) {
  Blockchain bc = EasyChain(9);  // 10 blocks: genesis at 1742000000, the rest now
  bc.Difficulty = 0;
  // The genesis is at position 0 of the ten-block window, so its stamp sets the window's length.
  // Changing it leaves the chain valid, because the first block is not rehashed.
  bc.Blocks[0]->Timestamp = bc.Blocks[9]->Timestamp;  // window of 0 s counts as 1 s
  auto b = bc.AddBlock({"x"}, "miner");
  EXPECT_EQ(b->Index, 10);
  EXPECT_EQ(b->Difficulty, 1);  // 0 * 1800 / 1 = 0, within ±4, raised to the minimum
  EXPECT_TRUE(MeetsDifficulty(b->Hash, 1));
  EXPECT_EQ(bc.TotalSupply, 11 + 10 * 11);
  EXPECT_TRUE(bc.IsValid());
}

TEST(Chain, BalancesCountRewardsOnly) {
  Blockchain bc = EasyChain(3);
  // Blocks 1 and 3 stay with "m", hence 2 * 11 = 22 below. The block is not hashed again after the
  // edit, and GetBalance gives its answer all the same. The 500 BRV named in the transaction text
  // adds nothing to alice, and "Alice" is a different address.
  bc.Blocks[2]->MinerAddress = "alice";
  bc.Blocks[1]->Transactions = {"m->alice:500BRV:fee2:treasury0"};
  EXPECT_EQ(bc.GetBalance("alice"), 11);
  EXPECT_EQ(bc.GetBalance("Alice"), 0);
  EXPECT_EQ(bc.GetBalance("m"), 22);
  EXPECT_EQ(bc.GetBalance("genesis"), 11);
}

TEST(Chain, IsValidChecksHashesAndLinksAfterGenesis) {
  Blockchain bc = EasyChain(3);
  EXPECT_TRUE(bc.IsValid());

  Blockchain tampered = EasyChain(3);
  // The stored Hash stays as it was mined, so hashing the block again gives another value.
  tampered.Blocks[1]->Transactions[0] += "!";
  EXPECT_FALSE(tampered.IsValid());

  Blockchain relinked = EasyChain(3);
  // Block 2 no longer names the hash of block 1, which breaks the link between them.
  relinked.Blocks[2]->PreviousHash = "x";
  EXPECT_FALSE(relinked.IsValid());

  Blockchain genesis_changed = EasyChain(2);
  genesis_changed.Blocks[0]->Transactions = {"autre"};  // the first block is never rehashed
  EXPECT_TRUE(genesis_changed.IsValid());
}

TEST(Chain, ValidityIsRememberedButTamperingIsSeen) {
  size_t hashed = 0;
  // Keeps the total announced by IsValid, that is, how many blocks it sets out to hash. If the
  // callback is not called the old value stays, so hashed is put back to 0 before a check that
  // expects no work.
  auto count = [&](size_t, size_t total) { hashed = total; };

  Blockchain mined = NewBlockchain();
  mined.Difficulty = 0;
  mined.AddBlock({"a"}, "m");
  hashed = 0;
  ASSERT_TRUE(mined.IsValid(count));
  EXPECT_EQ(hashed, 0u);  // a block mined here is known to hash right

  // Going through text makes new Block objects that nothing has checked yet. Of the five blocks
  // four are hashed, the genesis being left out.
  Blockchain fresh = ParseChainFile(ChainFileText(EasyChain(4))).value();
  ASSERT_TRUE(fresh.IsValid(count));
  EXPECT_EQ(hashed, 4u);
  hashed = 0;
  ASSERT_TRUE(fresh.IsValid(count));
  EXPECT_EQ(hashed, 0u);  // unchanged: nothing hashed again
  // The chain has just been found valid twice. The remembered answer must not outlive a change to
  // a block's field.
  fresh.Blocks[3]->MinerAddress = "thief";
  EXPECT_FALSE(fresh.IsValid());
}

TEST(Chain, CanReorgLimit) {
  test::CaptureStdout out;
  // The depth is 150 - 1 - 40 = 109, over the limit. With an ancestor at 49 it is exactly 100,
  // which is still allowed and prints nothing.
  EXPECT_FALSE(CanReorg(150, 200, 40));
  EXPECT_EQ(out.Take(), "[Sécurité] Réorg refusée : profondeur 109 > max 100\n");
  EXPECT_TRUE(CanReorg(150, 200, 49));
  EXPECT_EQ(out.Take(), "");
}

TEST(Chain, CandidateAncestorAndCheckpointLine) {
  Blockchain local = EasyChain(3);
  test::CaptureStdout out;
  Blockchain longer = EasyChain(3);
  // Sharing the pointers makes blocks 0 to 3 the same in both chains. The block pushed next, at
  // index 4, is the first one local does not have, so the ancestor is 3.
  longer.Blocks = local.Blocks;
  auto last = local.GetLastBlock();
  longer.Blocks.push_back(std::make_shared<Block>(NewBlock(4, {"y"}, last->Hash, "m", 0)));
  EXPECT_EQ(local.FindCommonAncestor(longer.Blocks), 3);

  // The expected hash has 24 characters while the message shows 16 of them, as it does for the
  // hash received.
  Checkpoints()[2] = "abcdefabcdefabcdefabcdef";
  EXPECT_FALSE(ValidateCheckpoints(local.Blocks));
  EXPECT_EQ(out.Take(), "[Sécurité] Checkpoint violé au bloc #2 : attendu abcdefabcdefabcd, reçu " +
                            local.Blocks[2]->Hash.substr(0, 16) + "\n");
  // Left in place, the entry for block 2 would make later tests in this process fail on their own
  // chains.
  Checkpoints().clear();
}

TEST(Chain, FindCommonAncestorPrefersLastMatch) {
  Blockchain local = EasyChain(3);
  // The order is deliberately not that of the indexes. The match that comes last in the incoming
  // list wins, here index 1, and not the highest index, 2.
  std::vector<BlockPtr> incoming = {local.Blocks[0], local.Blocks[2], local.Blocks[1]};
  EXPECT_EQ(local.FindCommonAncestor(incoming), 1);
  // A list with no known block gives 0, the same answer as a match on the genesis alone.
  EXPECT_EQ(local.FindCommonAncestor({std::make_shared<Block>()}), 0);
}

TEST(ChainFile, RoundTripAndFormat) {
  Blockchain bc = EasyChain(2);
  bc.Difficulty = 5;
  bc.TotalSupply = 1234;
  std::string text = ChainFileText(bc);
  EXPECT_EQ(text.substr(0, 26), "{\n  \"blocks\": [\n    {\n    ");
  // The text ends at the closing brace, without a final line feed.
  EXPECT_NE(text.back(), '\n');
  auto back = ParseChainFile(text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*back->Blocks[i], *bc.Blocks[i]);
  EXPECT_EQ(back->Difficulty, 5);
  EXPECT_EQ(back->TotalSupply, 1234);

  // The same text as the whole chain written as one indented JSON tree.
  Blockchain empty;
  // The chain without blocks covers the way an empty array is written.
  for (const Blockchain* c : {&bc, &empty}) {
    ordered_json blocks = ordered_json::array();
    for (const auto& b : c->Blocks) blocks.push_back(BlockToJson(*b));
    ordered_json tree;
    tree["blocks"] = blocks;
    tree["difficulty"] = c->Difficulty;
    tree["total_supply"] = c->TotalSupply;
    EXPECT_EQ(ChainFileText(*c), DumpIndented(tree));
  }
}

// The file is written and read without the JSON tree; both must keep to the tree's form and
// rules for every text a block can hold, and agree with the general reader on any input.
TEST(ChainFile, HandWrittenFormMatchesTheTree) {
  Blockchain bc = NewBlockchain();
  // One row per block: characters that need escapes, then multi-byte and invalid UTF-8, then no
  // transactions at all, then a single empty one.
  const std::vector<std::vector<std::string>> texts = {
      {"quote \" and backslash \\", "tab\tnewline\n\x01\x1f\x7f"},
      {"accents é à ç, emoji \xF0\x9F\x98\x80", "invalid \xff\xc3( \xed\xa0\x80"},
      {},
      {""},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    auto b = std::make_shared<Block>();
    b->Index = static_cast<int64_t>(i) + 1;
    b->Timestamp = i == 0 ? INT64_MIN : INT64_MAX;
    b->Transactions = texts[i];
    // Row 2 has a null list where the others have an array, so the writer must keep the two apart.
    // The hashes set below are mere text to be written, since this chain is not checked for
    // validity.
    b->TransactionsNull = i == 2;
    b->PreviousHash = bc.Blocks.back()->Hash;
    b->Hash = i == 3 ? "" : "h\"" + std::to_string(i);
    b->Nonce = -1;
    b->MinerAddress = texts[1][0];
    bc.Blocks.push_back(b);
  }
  ordered_json blocks = ordered_json::array();
  for (const auto& b : bc.Blocks) blocks.push_back(BlockToJson(*b));
  ordered_json tree;
  tree["blocks"] = blocks;
  tree["difficulty"] = bc.Difficulty;
  tree["total_supply"] = bc.TotalSupply;
  const std::string text = ChainFileText(bc);
  EXPECT_EQ(text, DumpIndented(tree));

  const std::string plain = ChainFileText(EasyChain(2));
  // What is tested is agreement and not a given verdict: each text must be accepted by both
  // readers with equal values, or refused by both with the same message. The list goes from the
  // writer's own output to near misses such as a leading zero, an exponent, a repeated key, an
  // overlong UTF-8 sequence and a missing last brace.
  for (const std::string& t :
       {text, plain, DumpCompact(ordered_json::parse(plain)),
        // not the form this program writes: the general reader decides
        std::string(R"({"blocks":[{"index":1,"Hash":"\u00e9"}],"difficulty":-0,"total_supply":1})"),
        std::string(R"({"blocks":[{"Index":1,"Timestamp":2,"Transactions":["a"],"PreviousHash":"p",)"
                    R"("Hash":"h","Nonce":9223372036854775807,"Difficulty":1,"Reward":1,)"
                    R"("MinerAddress":"m"}],"difficulty":1,"total_supply":1})"),
        std::string(R"({"blocks":[],"difficulty":1,"total_supply":1e3})"),
        std::string(R"({"blocks":[],"difficulty":01,"total_supply":1})"),
        std::string(R"({"blocks":null,"difficulty":1,"total_supply":1})"),
        std::string(R"({"blocks":[],"difficulty":1,"total_supply":1} x)"),
        std::string(R"({"blocks":[],"difficulty":1,"total_supply":1,"difficulty":2})"),
        std::string("{\"blocks\":[{\"Hash\":\"\xe0\x80\xaf\"}],\"difficulty\":1,\"total_supply\":1}"),
        plain.substr(0, plain.size() - 1)}) {
    auto fast = ParseChainFile(t);
    auto general = ParseChainFileGeneral(t);
    // This has to stop the test on a difference, because the lines below read the value or the
    // error of both results.
    ASSERT_EQ(fast.ok(), general.ok()) << t;
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().message(), general.error().message());
      continue;
    }
    EXPECT_EQ(fast->Difficulty, general->Difficulty) << t;
    EXPECT_EQ(fast->TotalSupply, general->TotalSupply) << t;
    ASSERT_EQ(fast->Blocks.size(), general->Blocks.size()) << t;
    for (size_t i = 0; i < fast->Blocks.size(); ++i) EXPECT_EQ(*fast->Blocks[i], *general->Blocks[i]);
  }
  auto back = ParseChainFile(text);
  ASSERT_TRUE(back.ok());
  // The texts are compared and not the blocks, because some blocks hold bytes that are not UTF-8,
  // which a file may not contain as they are.
  EXPECT_EQ(ChainFileText(*back), text);
}

TEST(ChainFile, MalformedTextsAreErrors) {
  // The number 1e3 is refused even though it is worth 1000, as is a quoted number. A raw \xff
  // inside a string fails the whole file.
  for (const char* bad : {"", "{", "[]", R"({"blocks":{}})", R"({"blocks":[null]})",
                          R"({"blocks":[],"difficulty":"3"})", R"({"total_supply":1e3})",
                          "{\"blocks\":[{\"Hash\":\"\xff\"}]}"}) {
    EXPECT_FALSE(ParseChainFile(bad).ok()) << bad;
  }
  // Keys match whatever their case, unknown keys are skipped, and a missing total_supply is not an
  // error.
  EXPECT_TRUE(ParseChainFile(R"({"BLOCKS":[],"Difficulty":2,"unknown":[1,2]})").ok());
}

}  // namespace
}  // namespace brv
