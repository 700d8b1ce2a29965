// Brimvale: banner, .env, chain and pool, then one command or the explorer.
#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "cli/cli.h"
#include "common/env.h"
#include "common/output.h"
#include "common/progress.h"
#include "explorer/entry.h"
#include "mempool/mempool.h"

int main(int argc, char** argv) {
  using namespace brv;
  std::vector<std::string> args(argv + 1, argv + argc);

  PrintLine("=== BRIMVALE — BRV ===");
  if (!LoadDotEnv(".env").ok()) {
    PrintLine("⚠ .env non trouvé, utilisation des variables d'environnement système");
  }

  Progress progress;
  auto loaded = Load(ChainCheckProgress(progress));
  progress.Clear();
  if (!loaded.ok()) {
    PrintLine("Erreur blockchain: " + loaded.message());
    return 1;
  }
  Blockchain chain = std::move(loaded).value();

  Mempool pool;
  pool.Load();
  // A run stopped between the chain's save and the pool's leaves mined transfers pending.
  pool.DropIncluded(chain.GetLastBlock()->Transactions);

  if (!args.empty() && args[0] == "explorer") return RunExplorer(chain, pool, args);

  NewCLI(chain, pool).Run(args);
  return 0;
}
