// Every JSON body the explorer accepts, through its real handler (guards, limiters, decoders,
// store) as a logged-in or an anonymous client. The first input byte picks the endpoint and the
// client; the rest is the body, where "@post" stands for the id of a post that exists. Runs in a
// scratch directory with the embedded store, on the pre-mined test chain, whose miner is the
// logged-in client: sends reach the pool and submissions on the tip reach the hash check.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "blockchain/block.h"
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
constexpr char kPostMark[] = "@post";

struct World {
  brv::Blockchain bc;
  brv::Mempool mp;
  std::unique_ptr<brv::Explorer> explorer;
  brv::Handler handler;
  std::string cookie;
  std::string postId;
};

// The test chain "main" (genesis and seven blocks at difficulty 1, all mined by one address).
brv::Blockchain FixtureChain() {
  std::ifstream in(BRV_FIXTURES_DIR "/node_chains.json");
  std::stringstream text;
  text << in.rdbuf();
  auto all = brv::ParseJson(text.str());
  if (!all.ok()) std::abort();
  brv::Blockchain bc;
  bc.Difficulty = 1;
  for (const auto& j : (*all)["main"]) {
    auto b = brv::BlockFromJson(j);
    if (!b.ok()) std::abort();
    bc.TotalSupply += b->Reward;
    bc.Blocks.push_back(std::make_shared<brv::Block>(*b));
  }
  return bc;
}

World& world() {
  static World* w = [] {
    auto* made = new World;
    made->bc = FixtureChain();
    static char dir[] = "/tmp/brv-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
    // Gone at a normal end; a crash leaves it for a look.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    ::unsetenv("MONGODB_URI");
    ::unsetenv("SMTP_HOST");
    std::freopen("/dev/null", "w", stdout);  // the store's and the mailer's console lines
    (void)brv::ConnectStore();
    made->explorer = brv::NewExplorer(made->bc, made->mp, "0");
    made->handler = made->explorer->buildHandler();
    brv::User u;
    u.Email = "fuzz@example.test";
    u.Pseudo = "fuzz";
    u.Address = made->bc.Blocks.back()->MinerAddress;
    u.Verified = true;
    if (!brv::GetStore()->CreateUser(u).ok()) std::abort();
    brv::Post p;
    p.UserID = u.ID;
    p.Pseudo = u.Pseudo;
    p.Content = "premier";
    if (!brv::GetStore()->CreatePost(p).ok()) std::abort();
    made->postId = p.ID.Hex();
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
  for (size_t at = 0; (at = r.body.find(kPostMark, at)) != std::string::npos; at += w.postId.size()) {
    r.body.replace(at, sizeof kPostMark - 1, w.postId);
  }
  r.headers = {{"Content-Type", "application/json"}};
  if (data[0] / kCount % 2 == 0) r.headers.push_back({"Cookie", w.cookie});
  r.remoteIP = "10." + std::to_string(client >> 16 & 255) + "." + std::to_string(client >> 8 & 255) +
               "." + std::to_string(client & 255);
  brv::Response out;
  w.handler(out, r);
  return 0;
}
