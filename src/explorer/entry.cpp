#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "common/output.h"
#include "mempool/mempool.h"

namespace brv {

// The explorer mode of the program: serves until the server fails.
int RunExplorer(Blockchain& /*bc*/, Mempool& /*mp*/, const std::vector<std::string>& /*args*/) {
  PrintLine("Erreur explorer: serveur web pas encore disponible dans cette version");
  return 0;
}

}  // namespace brv
