// Every JSON body the explorer accepts, through its real handler (guards, limiters, decoders,
// store) as a logged-in or an anonymous client. The first input byte picks the endpoint and the
// client; the rest is the body. Runs in a scratch directory with the embedded store.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "blockchain/chain.h"
#include "db/store.h"
#include "explorer/explorer.h"
#include "mempool/mempool.h"

namespace {

constexpr const char* kEndpoints[] = {
    "/api/auth/register", "/api/auth/login",   "/api/wallet/send",    "/api/wallet/avatar",
    "/api/mine/submit",   "/api/posts",        "/api/posts/react",    "/api/posts/comments",
    "/api/news/react",
};
constexpr size_t kCount = sizeof kEndpoints / sizeof kEndpoints[0];

struct World {
  brv::Blockchain bc = brv::NewBlockchain();
  brv::Mempool mp;
  std::unique_ptr<brv::Explorer> explorer;
  brv::Handler handler;
  std::string cookie;
};

World& world() {
  static World* w = [] {
    char dir[] = "/tmp/brv-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
    ::unsetenv("MONGODB_URI");
    ::unsetenv("SMTP_HOST");
    std::freopen("/dev/null", "w", stdout);  // the store's and the mailer's console lines
    (void)brv::ConnectStore();
    auto* made = new World;
    made->explorer = brv::NewExplorer(made->bc, made->mp, "0");
    made->handler = made->explorer->buildHandler();
    brv::User u;
    u.Email = "fuzz@example.test";
    u.Pseudo = "fuzz";
    u.Address = "BRV" + std::string(32, 'f');
    u.Verified = true;
    if (!brv::GetStore()->CreateUser(u).ok()) std::abort();
    made->cookie = std::string(brv::SessionCookieName) + "=" + brv::CreateSession(u.ID).Token;
    return made;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  static uint32_t client = 0;
  ++client;  // a new client address each time, so the limiters let the body through
  brv::Request r;
  r.method = "POST";
  r.path = r.rawPath = r.target = kEndpoints[data[0] % kCount];
  r.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  r.headers = {{"Content-Type", "application/json"}};
  if (data[0] / kCount % 2 == 0) r.headers.push_back({"Cookie", w.cookie});
  r.remoteIP = "10." + std::to_string(client >> 16 & 255) + "." + std::to_string(client >> 8 & 255) +
               "." + std::to_string(client & 255);
  brv::Response out;
  w.handler(out, r);
  return 0;
}
