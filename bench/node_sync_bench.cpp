// Start-up synchronisation between two nodes of this process over real TCP on 127.0.0.1: the
// receiver asks for the chain, checks the candidate and saves it. Compares a receiver that
// already holds all but the last ten blocks with one that holds only the genesis block.
//
// Environment: BRV_BENCH_BLOCKS (default 2000), BRV_BENCH_EMPTY_BLOCKS (default 100: length of
// the chain synced into an empty node, mined at difficulty 1, so ~16 hashes per block to make),
// BRV_BENCH_BIG_BLOCKS (default 100000: a long chain whose transfer is measured; 0 skips it).
//
// Blocks the receiver already holds are never hashed by it, so those of the long chains are
// written with made-up hashes (cheap); only the blocks new to the receiver are really mined.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "network/node.h"

namespace brv {
namespace {

using Clock = std::chrono::steady_clock;

size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// A chain of `total` blocks; those below `made_up` get a unique made-up hash, the others are
// mined at difficulty 1 on top of them.
std::vector<BlockPtr> BuildChain(size_t total, size_t made_up) {
  std::vector<BlockPtr> chain{std::make_shared<Block>(GenesisBlock())};
  for (size_t i = 1; i < total; ++i) {
    Block b;
    b.Index = static_cast<int64_t>(i);
    b.Timestamp = 1750000000 + 180 * b.Index;
    b.Transactions = {"bloc vide"};
    b.PreviousHash = chain.back()->Hash;
    b.Difficulty = 1;
    b.Reward = CalculateReward(b.Index);
    b.MinerAddress = "BRV0123456789abcdef0123456789abcdef";
    if (i < made_up) {
      b.Nonce = b.Index;
      char hex[65];
      std::snprintf(hex, sizeof hex, "%064zx", i);
      b.Hash = hex;
    } else {
      b.Hash = b.CalculateHash();
      b.Mine();
    }
    chain.push_back(std::make_shared<Block>(std::move(b)));
  }
  return chain;
}

std::vector<BlockPtr> Prefix(const std::vector<BlockPtr>& chain, size_t n) {
  std::vector<BlockPtr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<Block>(*chain[i]));
  return out;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Resident memory now ("VmRSS:") or its peak since the last reset ("VmHWM:"), in MiB.
long RssMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Outcome {
  double seconds;
  size_t blocks_after;
  long base_mib;  // both nodes' chains, before the exchange
  long peak_mib;
};

// A sender node serving `chain` and a receiver holding `held` of its first blocks; times the
// receiver's start-up synchronisation.
Outcome Sync(const std::vector<BlockPtr>& chain, size_t held) {
  // Both are left alive: the sender's accept loop never returns.
  auto* sender_chain = new Blockchain();
  sender_chain->Blocks = Prefix(chain, chain.size());
  auto* pool = new Mempool();
  const std::string port = std::to_string(FreePort());
  auto* sender_host = new LocalChainHost(*sender_chain, *pool);
  auto* sender = new Node(port, *sender_host);
  std::thread([sender] { (void)sender->Start(); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto* receiver_chain = new Blockchain();
  receiver_chain->Blocks = Prefix(chain, held);  // a fresh memo: nothing known in advance
  auto* receiver_host = new LocalChainHost(*receiver_chain, *pool);
  Node receiver("receiver", *receiver_host);
  receiver.AddPeer("127.0.0.1:" + port);
  ResetPeakRss();
  const long base = RssMiB("VmRSS:");
  const auto t0 = Clock::now();
  receiver.SyncWithPeers();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {s, receiver_chain->Blocks.size(), base, RssMiB("VmHWM:")};
}

void Report(const char* what, size_t total, size_t held, const Outcome& o) {
  std::fprintf(stderr,
               "%-26s %6zu blocks, receiver held %6zu: %8.3f s  RSS %4ld MiB, peak %4ld MiB  %s\n",
               what, total, held, o.seconds, o.base_mib, o.peak_mib,
               o.blocks_after == total ? "adopted" : "NOT ADOPTED");
}

}  // namespace
}  // namespace brv

int main() {
  using namespace brv;
  const auto dir = std::filesystem::temp_directory_path() / "brv-node-sync-bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);  // the receivers save their chain file here
  std::freopen("/dev/null", "w", stdout);  // node log lines; the figures go to stderr

  const size_t total = EnvSize("BRV_BENCH_BLOCKS", 2000);
  const size_t empty_total = EnvSize("BRV_BENCH_EMPTY_BLOCKS", 100);
  const size_t big_total = EnvSize("BRV_BENCH_BIG_BLOCKS", 100000);

  {
    auto chain = BuildChain(total, total - 10);
    Report("sync, last 10 blocks new", total, total - 10, Sync(chain, total - 10));
  }
  {
    auto t0 = Clock::now();
    auto chain = BuildChain(empty_total, 1);
    std::fprintf(stderr, "(mined %zu blocks at difficulty 1 in %.1f s)\n", empty_total - 1,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    Outcome empty = Sync(chain, 1);
    Report("sync into an empty node", empty_total, 1, empty);
    Report("sync, last 10 blocks new", empty_total, empty_total - 10,
           Sync(chain, empty_total - 10));
    const double per_block = empty.seconds / static_cast<double>(empty_total - 1);
    std::fprintf(stderr, "  => empty node, %zu blocks: about %.0f s (%.3f s per new block)\n",
                 total, per_block * static_cast<double>(total - 1), per_block);
  }
  if (big_total > 10) {
    auto chain = BuildChain(big_total, big_total - 10);
    std::fprintf(stderr, "(BLOCKS line of %zu blocks: %zu bytes; limit %zu)\n", big_total,
                 EncodeMessage({"BLOCKS", EncodeBlocks(chain)}).size(), MaxLineBytes);
    Report("sync, last 10 blocks new", big_total, big_total - 10, Sync(chain, big_total - 10));
  }
  return 0;
}
