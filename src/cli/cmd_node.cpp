#include "cli/cli.h"
#include "common/output.h"
#include "network/node.h"

namespace brv {

void CLI::cmdNode(const std::string& port, const std::string& peers) {
  Node node = NewNode(port, bc);
  for (const auto& peer : ParsePeers(peers)) node.AddPeer(peer);
  if (!node.Peers.empty()) node.SyncWithPeers();
  node.PrintStatus();
  PrintLine("Nœud démarré sur le port " + port + ". Ctrl+C pour arrêter.");
  if (Status s = node.Start(); !s.ok()) PrintLine("Erreur: " + s.message());
}

}  // namespace brv
