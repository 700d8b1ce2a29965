// The command dispatcher: one command per run, on the chain and pool loaded at start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "common/files.h"
#include "common/progress.h"
#include "mempool/mempool.h"

namespace brv {

class CLI {
 public:
  CLI(Blockchain& chain, Mempool& pool) : bc(chain), mp(pool) {}

  // Runs the command named by args[0] (the arguments after the program name).
  void Run(const std::vector<std::string>& args);
  void printHelp() const;

  void cmdWalletNew();
  void cmdWalletShow();
  void cmdBalance(const std::string& address);
  void cmdSend(const std::string& from, const std::string& to, int64_t amount);
  void cmdMine(const std::string& address);
  void cmdChain();
  void cmdStatus();
  void cmdMempool();
  void cmdNode(const std::string& port, const std::string& peers);

 private:
  // Tells each peer of a block just saved (NEW_BLOCK) and says which heard it.
  void announce(const Block& block, const std::vector<std::string>& peers);

  Blockchain& bc;
  Mempool& mp;
};

inline CLI NewCLI(Blockchain& bc, Mempool& mp) { return CLI(bc, mp); }

// Whether these arguments run something that may write the chain or pool files (explorer, node,
// mine, send with their arguments): such a run holds the directory's writer lock.
bool WritesChainOrPool(const std::vector<std::string>& args);

// Takes the directory's writer lock (WriterLockFile) for a run that writes, recording who holds
// it and, for a node or an explorer listening for peers, the address where they hear blocks.
// When it cannot be had, prints why and the way around it, and returns false.
bool TakeWriterLock(const std::vector<std::string>& args, FileLock& lock);

// Progress of a long chain check, drawn on stderr when it is a terminal.
CheckProgress ChainCheckProgress(Progress& p);

// A signed 64-bit decimal: optional sign, digits only. False when it does not parse or fit.
bool ParseAmount(const std::string& text, int64_t& out);

}  // namespace brv
