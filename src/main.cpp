// Brimvale: banner, .env, chain and pool, then one command or the explorer (the downloadable
// client, built with BRV_CLIENT_ONLY, has the command line and the node only).
#include <string>
#include <unordered_set>
#include <vector>

#include "blockchain/chain.h"
#include "blockchain/verify_memo.h"
#include "cli/cli.h"
#include "common/env.h"
#include "common/files.h"
#include "common/output.h"
#include "common/progress.h"
#include "mempool/mempool.h"
#include "wallet/wallet.h"
#ifndef BRV_CLIENT_ONLY
#include "explorer/entry.h"
#endif

int main(int argc, char** argv) {
  using namespace brv;
  std::vector<std::string> args(argv + 1, argv + argc);

  PrintLine("=== BRIMVALE — BRV ===");
  if (!LoadDotEnv(".env").ok()) {
    PrintLine("⚠ .env non trouvé, utilisation des variables d'environnement système");
  }

  // One writer per directory: two would each save their own chain over the other's blocks.
  // Readers (status, chain, balance, mempool) go on without it, and write nothing.
  FileLock writerLock;
  const bool writer = WritesChainOrPool(args);
  if (writer) {
    if (!TakeWriterLock(args, writerLock)) return 1;
    // A process killed while saving leaves its temporary file beside ours (only files old
    // enough that no live save can still be writing them).
    for (const char* file : {ChainFile, MempoolFile, WalletFile, VerifyMemoFile,
                             VerifyMemoKeyFile, MempoolJournalFile}) {
      RemoveStaleTempFiles(file);
    }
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
  // A run stopped between the chain's save and the pool's left mined transfers pending: the
  // writer completes its work. Readers never write.
  if (writer) {
    std::unordered_set<std::string> hashes;
    for (const auto& b : chain.Blocks) hashes.insert(b->Hash);
    pool.RecoverMined([&](const std::string& hash) { return hashes.count(hash) > 0; });
  }

  if (!args.empty() && args[0] == "explorer") {
#ifdef BRV_CLIENT_ONLY
    PrintLine("Erreur: ce client ne contient pas l'explorer ; utilisez le programme complet");
    return 1;
#else
    return RunExplorer(chain, pool, args);
#endif
  }

  NewCLI(chain, pool).Run(args);
  return 0;
}
