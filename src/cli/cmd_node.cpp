#include "cli/cli.h"
#include "common/output.h"

namespace brv {

void CLI::cmdNode(const std::string& /*port*/, const std::string& /*peers*/) {
  PrintLine("Le nœud P2P n'est pas encore disponible dans cette version.");
}

}  // namespace brv
