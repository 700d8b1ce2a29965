#include "explorer/site/peer_role.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/output.h"
#include "explorer/site/site.h"

namespace brv {

void ExplorerChainHost::Read(const std::function<void(const Blockchain&)>& fn) {
  auto lock = site_.readChain();
  fn(site_.bc);
}

Status ExplorerChainHost::Write(const std::function<std::optional<ChainChange>(Blockchain&)>& fn) {
  std::optional<ChainChange> change;
  ChainSaveQueue::Ticket save;
  {
    auto lock = site_.writeChain();
    change = fn(site_.bc);
    if (!change) return Status::Ok();
    save = site_.chainSaves().Take(site_.bc);
  }
  // Readers are no longer held up while the file is written.
  return SaveWithPool(site_.mp, *change, [&] { return site_.chainSaves().Save(save); });
}

namespace {

// The pages come first: peers' work (hashing their blocks above all) runs at a lower priority,
// so that a peer flooding blocks takes the processor only when the site leaves it idle.
void LowerPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

}  // namespace

PeerRole::PeerRole(Site& site, const std::string& name)
    : host_(site), node_(name, host_, NodeTimeoutsFromEnv()) {
  node_.threadStart = LowerPriority;
}

PeerRole* PeerRole::Start(Site& site) {
  const std::string port = GetEnv("EXPLORER_NODE_PORT");
  const std::vector<std::string> peers = ParsePeers(GetEnv("EXPLORER_PEERS"));
  if (port.empty() && peers.empty()) return nullptr;
  // Never destroyed: its threads may run as long as the process.
  auto* role = new PeerRole(site, port.empty() ? "explorer" : port);
  for (const auto& peer : peers) role->node_.AddPeer(peer);
  if (!port.empty()) {
    auto listening = role->node_.Listen();
    if (listening.ok()) {
      role->listenPort_ = port;
      const int fd = *listening;
      try {
        std::thread([role, fd] {
          LowerPriority();
          role->node_.Serve(fd);
        }).detach();
      } catch (const std::system_error&) {
        ::close(fd);
        role->listenPort_.clear();
      }
    } else {
      PrintLine("[Explorer] Pairs non écoutés: " + listening.message());
    }
  }
  if (!peers.empty()) role->node_.SyncInBackground();
  return role;
}

}  // namespace brv
