// Mining and chain checks give the answers of the one-by-one search on any number of threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "blockchain/block.h"
#include "blockchain/chain.h"
#include "common/hex.h"
#include "common/parallel.h"
#include "crypto/scrypt.h"

namespace brv {
namespace {

class WithThreads {
 public:
  explicit WithThreads(unsigned n) { setenv("BRV_THREADS", std::to_string(n).c_str(), 1); }
  ~WithThreads() { unsetenv("BRV_THREADS"); }
};

TEST(ParallelPow, ThreadSetting) {
  for (const char* bad : {"", "0", "-2", "abc", "3x", "5000"}) {
    setenv("BRV_THREADS", bad, 1);
    EXPECT_GE(WorkerThreads(), 1u) << bad;
    EXPECT_NE(WorkerThreads(), 5000u);
  }
  setenv("BRV_THREADS", "3", 1);
  EXPECT_EQ(WorkerThreads(), 3u);
  unsetenv("BRV_THREADS");
}

Block Sample() {
  Block b;
  b.Index = 7;
  b.Timestamp = 1742003600;
  b.Transactions = {"a->b:5BRV:fee1:treasury0"};
  b.PreviousHash = "00c0ffee";
  b.MinerAddress = "BRVminer";
  b.Difficulty = 1;
  return b;
}

TEST(ParallelPow, MineFindsTheNonceOfTheOneByOneSearch) {
  // Hashes of nonces 0..63, to find a start whose winner lies several batches away.
  const Block base = Sample();
  constexpr int64_t kScan = 64;
  std::vector<std::string> passwords(kScan);
  std::vector<ScryptInput> in(kScan);
  std::vector<ScryptDigest> out(kScan);
  for (int64_t n = 0; n < kScan; ++n) {
    Block b = base;
    b.Nonce = n;
    passwords[n] = HashInput(b);
    in[n] = {passwords[n], base.PreviousHash};
  }
  ScryptScratch scratch;
  ScryptBatch(in, out, scratch);
  std::vector<int64_t> hits;
  for (int64_t n = 0; n < kScan; ++n) {
    if (MeetsDifficulty(HexEncode(out[n]), 1)) hits.push_back(n);
  }
  ASSERT_GE(hits.size(), 2u) << "expected a few winners among 64 nonces at difficulty 1";
  // The widest gap between winners: start just after the first of them.
  size_t widest = 0;
  for (size_t i = 1; i + 1 < hits.size(); ++i) {
    if (hits[i + 1] - hits[i] > hits[widest + 1] - hits[widest]) widest = i;
  }
  const int64_t start = hits[widest] + 1, winner = hits[widest + 1];
  ASSERT_LT(start, winner) << "two winners in a row";

  for (unsigned threads : {1u, 2u, 3u}) {
    WithThreads env(threads);
    Block b = base;
    b.Nonce = start;
    b.Hash = HexEncode(out[start]);
    std::vector<uint64_t> reports;
    b.Mine([&](uint64_t tried) { reports.push_back(tried); });
    EXPECT_EQ(b.Nonce, winner) << threads << " threads";
    EXPECT_EQ(b.Hash, HexEncode(out[winner]));
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
    EXPECT_GE(reports.back(), static_cast<uint64_t>(winner - start));
  }

  // A block that already meets its difficulty is left alone.
  Block done = base;
  done.Nonce = winner;
  done.Hash = HexEncode(out[winner]);
  bool called = false;
  done.Mine([&](uint64_t) { called = true; });
  EXPECT_EQ(done.Nonce, winner);
  EXPECT_FALSE(called);
}

std::vector<BlockPtr> EasyBlocks(int n) {
  std::vector<BlockPtr> blocks{std::make_shared<Block>(GenesisBlock())};
  for (int i = 0; i < n; ++i) {
    const BlockPtr& last = blocks.back();
    blocks.push_back(std::make_shared<Block>(
        NewBlock(last->Index + 1, {"tx" + std::to_string(i)}, last->Hash, "m", 0)));
  }
  return blocks;
}

TEST(ParallelPow, ChainCheckAgreesOnEveryThreadCount) {
  const std::vector<BlockPtr> good = EasyBlocks(9);
  for (unsigned threads : {1u, 2u, 3u}) {
    WithThreads env(threads);
    HashMemo memo;
    std::vector<std::pair<size_t, size_t>> seen;
    EXPECT_TRUE(ChainLinksValid(good, memo, [&](size_t d, size_t t) { seen.emplace_back(d, t); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(size_t(0), size_t(9)));
    EXPECT_EQ(seen.back(), std::make_pair(size_t(9), size_t(9)));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
    for (size_t i = 1; i < good.size(); ++i) EXPECT_TRUE(memo.Known(*good[i]));

    // A wrong hash anywhere is found, and never remembered.
    for (size_t bad : {size_t(1), size_t(5), size_t(9)}) {
      std::vector<BlockPtr> tampered = good;
      auto changed = std::make_shared<Block>(*good[bad]);
      changed->Transactions[0] += "!";
      tampered[bad] = changed;
      HashMemo fresh;
      EXPECT_FALSE(ChainLinksValid(tampered, fresh)) << "block " << bad;
      EXPECT_FALSE(fresh.Known(*changed));
    }
  }
}

TEST(ParallelPow, ChainCheckStopsStartingHashesAfterAFailure) {
  // One thread takes the blocks in runs of the kernel's lanes (fewer than 9 for every kernel):
  // a wrong block in the first run means the blocks after that run are never hashed.
  WithThreads env(1);
  std::vector<BlockPtr> blocks = EasyBlocks(9);
  ASSERT_LT(ScryptLanes(), 9u);
  auto changed = std::make_shared<Block>(*blocks[1]);
  changed->Transactions[0] += "!";
  blocks[1] = changed;
  HashMemo memo;
  EXPECT_FALSE(ChainLinksValid(blocks, memo));
  EXPECT_FALSE(memo.Known(*blocks[9]));
  EXPECT_TRUE(memo.Known(*blocks[2]));
}

}  // namespace
}  // namespace brv
