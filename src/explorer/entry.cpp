#include <malloc.h>

#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "common/env.h"
#include "common/output.h"
#include "db/store.h"
#include "email/email.h"
#include "explorer/entry.h"
#include "explorer/explorer.h"
#include "mempool/mempool.h"

namespace brv {

// The explorer mode of the program: serves until the server fails.
int RunExplorer(Blockchain& bc, Mempool& mp, const std::vector<std::string>& args) {
  // A page is built in buffers of tens of kilobytes. Without a pad the allocator hands the top of
  // its heap back to the system after each page and faults it in again for the next one, which
  // took half of the home page's time; with it each heap keeps up to 1 MiB spare.
  ::mallopt(M_TOP_PAD, 1 << 20);
  // MongoDB when MONGODB_URI is set, else the embedded store of the working directory.
  const bool use_mongo = !GetEnv("MONGODB_URI").empty();
  Status connected = ConnectStore();
  if (!connected.ok()) PrintLine("⚠ MongoDB non connecté: " + connected.message());
  const bool store_connected = !use_mongo || connected.ok();

  std::string port = args.size() > 1 ? args[1] : GetEnv("EXPLORER_PORT", "8080");
  SetDefaultBaseURL("http://localhost:" + port);
  auto explorer = NewExplorer(bc, mp, port);
  if (Status st = explorer->Start(); !st.ok()) PrintLine("Erreur explorer: " + st.message());

  if (store_connected) DisconnectStore();
  return 0;
}

}  // namespace brv
