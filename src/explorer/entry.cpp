#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "common/env.h"
#include "common/output.h"
#include "explorer/explorer.h"
#include "mempool/mempool.h"

namespace brv {

// The explorer mode of the program: serves until the server fails.
int RunExplorer(Blockchain& bc, Mempool& mp, const std::vector<std::string>& args) {
  bool store_connected = false;
  if (!GetEnv("MONGODB_URI").empty()) {
    // STORE: connect here. On failure print "⚠ MongoDB non connecté: " + the error's text and go
    // on; on success set store_connected so that Disconnect runs below.
  }

  std::string port = args.size() > 1 ? args[1] : GetEnv("EXPLORER_PORT", "8080");
  auto explorer = NewExplorer(bc, mp, port);
  if (Status st = explorer->Start(); !st.ok()) PrintLine("Erreur explorer: " + st.message());

  if (store_connected) {
    // STORE: Disconnect here.
  }
  return 0;
}

}  // namespace brv
