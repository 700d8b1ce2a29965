// Writes a chain file of N blocks for the command benchmarks.
// Usage: make_chain N FILE            difficulty 0, real hashes (N - 1 one-lane hashes)
//        make_chain N FILE --vouched  made-up hashes, vouched for by a verification memo written
//                                     beside FILE: loads without hashing, at any length at once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "blockchain/chain.h"
#include "blockchain/verify_memo.h"
#include "common/files.h"

int main(int argc, char** argv) {
  const bool vouched = argc == 4 && std::strcmp(argv[3], "--vouched") == 0;
  if (argc != 3 && !vouched) {
    std::fprintf(stderr, "usage: make_chain N FILE [--vouched]\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  const std::filesystem::path file = std::filesystem::absolute(argv[2]);
  brv::Blockchain bc = brv::NewBlockchain();
  for (long i = 1; i < n; ++i) {
    const brv::BlockPtr& last = bc.GetLastBlock();
    auto b = std::make_shared<brv::Block>();
    b->Index = last->Index + 1;
    // Vouched chains stay at difficulty 1: blocks an hour apart keep every retarget at the floor.
    b->Timestamp = 1742000000 + i * (vouched ? 3600 : 180);
    b->Transactions = {"BRVaaaa->BRVbbbb:" + std::to_string(i) + "BRV:fee1:treasury0"};
    b->PreviousHash = last->Hash;
    b->Reward = brv::CalculateReward(b->Index);
    b->MinerAddress = i % 2 ? "BRVminerA" : "BRVminerB";
    if (vouched) {
      char hash[65];
      std::snprintf(hash, sizeof hash, "%064lx", static_cast<unsigned long>(i) * 2654435761ul);
      b->Hash = hash;
      b->Difficulty = 1;
      bc.memo->Remember(*b);
    } else {
      b->Hash = b->CalculateHash();
    }
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(b);
  }
  bc.Difficulty = 1;
  if (!brv::WriteFileAtomic(file, brv::ChainFileText(bc), 0644).ok()) return 1;
  if (vouched) {
    std::filesystem::current_path(file.parent_path());  // the memo lives beside the chain file
    if (!brv::SaveVerifyMemo(*bc.memo).ok()) return 1;
  }
  return 0;
}
