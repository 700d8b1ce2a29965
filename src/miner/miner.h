// Turns the front of the pending pool into one new block paid to an address.
#pragma once

#include <string>

#include "blockchain/chain.h"
#include "mempool/mempool.h"

namespace brv {

constexpr size_t MaxTransactionsPerBlock = 50;

struct Miner {
  std::string Address;
  Blockchain* Chain;
  Mempool* Pool;
  bool Running = false;

  // Mines and appends one block over up to 50 pending transactions, then clears them from the
  // pool. Does not save the chain. Shows hashes tried on stderr when it is a terminal.
  BlockPtr MineBlock();
  // The same without touching the pool: `included` receives the block's transactions, for the
  // caller to clear once the chain holding them is saved.
  BlockPtr MineBlockKeepingPool(std::vector<TransactionPtr>& included);
};

Miner NewMiner(const std::string& address, Blockchain& bc, Mempool& mp);

}  // namespace brv
