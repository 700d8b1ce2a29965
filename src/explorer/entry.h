// The explorer mode of the program.
#pragma once

#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "mempool/mempool.h"

namespace brv {

// Connects the store, serves the explorer over `bc` and `mp` until the server fails; `args` are
// the command's words ("explorer" [port]). Returns the process exit status.
int RunExplorer(Blockchain& bc, Mempool& mp, const std::vector<std::string>& args);

}  // namespace brv
