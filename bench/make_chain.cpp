// Writes a chain file of N blocks (difficulty 0, real hashes) for the command benchmarks.
// Usage: make_chain N FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blockchain/chain.h"
#include "common/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_chain N FILE\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  brv::Blockchain bc = brv::NewBlockchain();
  for (long i = 1; i < n; ++i) {
    const brv::BlockPtr& last = bc.GetLastBlock();
    auto b = std::make_shared<brv::Block>();
    b->Index = last->Index + 1;
    b->Timestamp = 1742000000 + i * 180;
    b->Transactions = {"BRVaaaa->BRVbbbb:" + std::to_string(i) + "BRV:fee1:treasury0"};
    b->PreviousHash = last->Hash;
    b->Reward = brv::CalculateReward(b->Index);
    b->MinerAddress = i % 2 ? "BRVminerA" : "BRVminerB";
    b->Hash = b->CalculateHash();
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(b);
  }
  bc.Difficulty = 1;
  if (!brv::WriteFileAtomic(argv[2], brv::ChainFileText(bc), 0644).ok()) return 1;
  return 0;
}
