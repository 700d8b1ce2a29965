#include "explorer/explorer.h"

#include <utility>

#include "auth/auth.h"
#include "common/env.h"
#include "common/output.h"
#include "explorer/site/peer_role.h"
#include "web/compress.h"
#include "web/guards.h"
#include "web/server.h"
#include "market/market.h"

namespace brv {

Explorer::Explorer(Blockchain& bc, Mempool& mp, std::string port)
    : site(bc, mp),
      chainPages(site),
      chainApi(site),
      mining(site),
      wallet(site),
      leaderboard(site),
      port_(std::move(port)) {}

std::unique_ptr<Explorer> NewExplorer(Blockchain& bc, Mempool& mp, std::string port) {
  return std::make_unique<Explorer>(bc, mp, std::move(port));
}

Handler Explorer::securityHeaders(Handler next) const {
  return [next = std::move(next)](Response& w, const Request& r) {
    setSecurityHeaders(w);
    // Every page names the visitor's account and many answers depend on the session: none is
    // kept by the browser (Back after logout would show the wallet) or a proxy. The static
    // files, the same for everyone, set their own.
    w.SetHeader("Cache-Control", "no-store");
    next(w, r);
  };
}

Handler Explorer::buildHandler() {
  auto mux = std::make_shared<ServeMux>();
  registerRoutes(*mux);
  return securityHeaders(CompressAnswers(
      crossSiteGuard([mux](Response& w, const Request& r) { mux->ServeHTTP(w, r); })));
}

Status Explorer::Start() {
  // The first fill, the stream and the enrichment run in the background: the server listens
  // at once, whatever the outside services do.
  StartMarketFeeds();

  // The network, in the background: the site listens at once whatever the peers do.
  site.SetPeerRole(PeerRole::Start(site));

  // Mails left pending by an earlier run go out now.
  accounts.StartMails();

  // Expired sessions no longer authenticate; the sweep only keeps the table from growing.
  SessionPruner pruner(Sessions());

  Handler root = buildHandler();
  ServerConfig cfg;
  cfg.port = port_;
  // Files and the network figures answer from memory and never wait on the store or a hash.
  cfg.runsInline = [](const Request& r) {
    return (r.method == "GET" || r.method == "HEAD") &&
           (r.path.starts_with("/static/") || r.path == "/api/stats");
  };
  cfg.host = GetEnv("EXPLORER_HOST");
  // Connections are counted per client as the limiters count requests; a trusted proxy speaks
  // for many clients and is not counted.
  cfg.clientKey = [](const std::string& ip) {
    return ProxyList::FromEnv().Contains(ip) ? std::string() : limiterKey(ip);
  };
  // Requests, and their share of the bodies in flight, by the client the limiters see: behind a
  // trusted proxy, the address it forwards.
  cfg.requestKey = [](const Request& r) { return limiterKey(clientIP(r)); };
  // Tests shorten the wait for a stalled reader, or lengthen the one for a slow sender; a value
  // that is not a whole number is ignored.
  SecondsSetting("EXPLORER_WRITE_TIMEOUT", cfg.writeTimeout);
  SecondsSetting("EXPLORER_READ_TIMEOUT", cfg.readTimeout);
  PrintLine("[Explorer] Démarré sur http://localhost:" + port_);
  return ListenAndServe(cfg, std::move(root));
}

}  // namespace brv
