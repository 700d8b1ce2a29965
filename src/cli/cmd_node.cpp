#include "cli/cli.h"
#include "common/output.h"
#include "network/chain_host.h"
#include "network/node.h"

namespace brv {

void CLI::cmdNode(const std::string& port, const std::string& peers) {
  LocalChainHost host(bc, mp);
  Node node(port, host, NodeTimeoutsFromEnv());
  for (const auto& peer : ParsePeers(peers)) node.AddPeer(peer);
  node.PrintStatus();
  PrintLine("Nœud démarré sur le port " + port + ". Ctrl+C pour arrêter.");
  // Listening first: peers are heard at once, whatever the configured ones take to answer.
  auto listening = node.Listen();
  if (!listening.ok()) return PrintLine("Erreur: " + listening.message());
  if (!node.Peers().empty()) node.SyncInBackground();
  node.Serve(*listening);
}

}  // namespace brv
