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

  // Mines and appends one block over up to 50 pending transactions, oldest first, then clears
  // them from the pool. Transactions that would take the block past what peers accept
  // (MaxBlockBytes) are left pending. Does not save the chain. Shows hashes tried on stderr when
  // it is a terminal.
  BlockPtr MineBlock();
  // The same without touching the pool: `included` receives the block's transactions, for the
  // caller to clear once the chain holding them is saved.
  BlockPtr MineBlockKeepingPool(std::vector<TransactionPtr>& included);
};

// The pending transactions, oldest first, that a block paid to `miner_address` on top of `last`
// carries: at most MaxTransactionsPerBlock, each taken only while the block stays within
// MaxBlockBytes. Empty when none fits.
std::vector<TransactionPtr> PickForBlock(const std::vector<TransactionPtr>& pending,
                                         const Block& last, const std::string& miner_address);

Miner NewMiner(const std::string& address, Blockchain& bc, Mempool& mp);

}  // namespace brv
