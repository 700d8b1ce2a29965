// Browser mining: the mining page, the work offer and the judging of submitted blocks.
#pragma once

#include <mutex>
#include <string>

#include "db/records.h"
#include "web/http.h"
#include "web/ratelimit.h"
#include "web/work_gate.h"

namespace brv {

class Site;
class ServeMux;

// The mining page's content for a logged-in `user`, or for a visitor when null.
// `peer_address`: where `mine` may announce its blocks to this site (NODE_PEERS), or "".
std::string mineHTML(const User* user, const std::string& peer_address = "");

class Mining {
 public:
  explicit Mining(Site& s);
  void Routes(ServeMux& mux);

  void handleMine(Response& w, const Request& r);
  // GET: the work offer; POST: a block mined in the browser.
  void apiMineSubmit(Response& w, const Request& r);

 private:
  Site& site;
  RateLimiter rlMine;
  // The proof-of-work checks of submitted blocks, bounded so that a flood cannot exhaust memory.
  WorkGate powChecks{WorkGate::DefaultSlots(), 4 * WorkGate::DefaultSlots()};
  // Held by a submitted block that carries pending transfers, from its last look at the pool
  // until the pool no longer holds them.
  std::mutex carryMu;
};

}  // namespace brv
