// Browser mining: the work offer, the judging of submitted blocks, and the mining page.
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>

#include "blockchain/outside_block.h"
#include "blockchain/rules.h"
#include "common/output.h"
#include "common/text.h"
#include "db/store.h"
#include "web/templates.h"
#include "web/escape.h"
#include "explorer/mining/mine.h"
#include "explorer/site/site.h"
#include "explorer/site/members.h"
#include "web/router.h"
#include "explorer/site/layout.h"
#include "miner/miner.h"

namespace brv {

namespace {

constexpr const char* kBrowserMarker = "wasm-browser-mine";

struct Submission {
  int64_t index = 0;
  int64_t timestamp = 0;
  std::string previousHash;
  std::string hash;
  int64_t nonce = 0;
  std::string minerAddress;
  int64_t difficulty = 0;
  // The block's lines as offered: the marker, then the pending transfers it carries. Empty from
  // a page that predates carried transfers.
  std::vector<std::string> transactions;
};

// Whether the submitted lines have the shape of an offer: the marker first, then at most
// MaxTransactionsPerBlock distinct transfer lines. An empty list stands for the marker alone.
bool wellFormedLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return true;
  if (lines.front() != kBrowserMarker || lines.size() > MaxTransactionsPerBlock + 1) return false;
  std::unordered_set<std::string> seen(lines.begin() + 1, lines.end());
  return seen.size() == lines.size() - 1;
}

// A submitted block, or the French refusal of the first check it fails ("JSON invalide",
// "Adresse mineur invalide", "Transactions invalides").
Result<Submission> decodeSubmission(const std::string& body) {
  const Error notJson("JSON invalide", ErrorKind::Invalid);
  auto parsed = ParseJson(body);
  if (!parsed.ok() || !parsed->is_object()) return notJson;
  const json& j = *parsed;
  Submission s;
  for (const Status& st :
       {DecodeInt64(j, "index", s.index), DecodeInt64(j, "timestamp", s.timestamp),
        DecodeString(j, "previousHash", s.previousHash), DecodeString(j, "hash", s.hash),
        DecodeInt64(j, "nonce", s.nonce), DecodeString(j, "minerAddress", s.minerAddress),
        DecodeInt64(j, "difficulty", s.difficulty)}) {
    if (!st.ok()) return notJson;
  }
  bool present = false;
  if (!DecodeStringList(j, "transactions", s.transactions, present).ok()) return notJson;
  if (s.minerAddress.size() < 3 || s.minerAddress.compare(0, 3, "BRV") != 0) {
    return Error("Adresse mineur invalide", ErrorKind::Invalid);
  }
  if (!wellFormedLines(s.transactions)) return Error("Transactions invalides", ErrorKind::Invalid);
  return s;
}

// The lines a browser-mined block carries: the marker, then up to MaxTransactionsPerBlock pending
// transfers, oldest first, as `mine` takes them. Identical lines (two equal transfers to the
// exempt address) are offered one block at a time, so that a block never repeats a line. Lines
// of the tip block are left out: they are still in the pool only while that block is saved.
std::vector<std::string> offeredLines(const Mempool& mp, const std::vector<std::string>& tip) {
  std::vector<std::string> lines{kBrowserMarker};
  std::unordered_set<std::string> seen(tip.begin(), tip.end());
  for (const auto& tx : mp.GetPending(std::numeric_limits<size_t>::max())) {
    if (lines.size() > MaxTransactionsPerBlock) break;
    std::string line = tx->ToString();
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  return lines;
}

// The pending transfers behind the lines after the marker, one for each, or nothing when some
// line is no longer (or never was) pending.
std::optional<std::vector<TransactionPtr>> pendingFor(const Mempool& mp,
                                                      const std::vector<std::string>& lines) {
  std::vector<TransactionPtr> found;
  if (lines.size() <= 1) return found;
  std::unordered_set<std::string> wanted(lines.begin() + 1, lines.end());
  for (const auto& tx : mp.GetPending(std::numeric_limits<size_t>::max())) {
    if (wanted.erase(tx->ToString())) found.push_back(tx);
  }
  if (!wanted.empty()) return std::nullopt;
  return found;
}

void refuseStaleLines(Response& w) {
  jsonError(w, "Transactions plus en attente — un autre bloc les a incluses", 409);
}

// The answer to a block the chain's rules refused, or false when they accepted it.
bool refused(Response& w, const Verdict& v) {
  switch (v.rule) {
    case Rule::None: return false;
    case Rule::Index:
      jsonError(w, "Index de bloc invalide — un autre bloc a été trouvé avant vous", 409);
      break;
    case Rule::Link: jsonError(w, "Hash précédent invalide", 400); break;
    case Rule::Difficulty:
    case Rule::Work: jsonError(w, "Difficulté non atteinte", 400); break;
    case Rule::Size: jsonError(w, "Bloc trop volumineux", 400); break;
    case Rule::Timestamp: jsonError(w, "Horodatage invalide", 400); break;
    default: jsonError(w, "Hash invalide", 400); break;
  }
  return true;
}

}  // namespace

Mining::Mining(Site& s) : site(s), rlMine(30, std::chrono::minutes(1)) {}

void Mining::Routes(ServeMux& mux) {
  mux.Handle("/mine", Bind(*this, &Mining::handleMine));
  mux.Handle("/api/mine/submit", Bind(*this, &Mining::apiMineSubmit));
}

void Mining::apiMineSubmit(Response& w, const Request& r) {
  if (r.method == "GET") {
    json offer;
    std::vector<std::string> tip;
    {
      auto lock = site.readChain();
      const Block& last = *site.bc.GetLastBlock();
      // The difficulty the chain's rules will ask of the next block: the tip's, retargeted
      // every ten blocks.
      offer["difficulty"] = ScheduledDifficulty(site.bc.Blocks);
      offer["last_hash"] = last.Hash;
      offer["last_index"] = last.Index;
      offer["reward"] = CalculateReward(WrappingAdd(last.Index, 1));
      tip = last.Transactions;
    }
    offer["transactions"] = offeredLines(site.mp, tip);
    return writeJSON(w, offer);
  }
  if (r.method != "POST") return httpError(w, "GET ou POST requis", 405);
  if (!rlMine.Allow(clientIP(r))) return jsonError(w, "Trop de soumissions", 429);

  auto sub = decodeSubmission(r.body);
  if (!sub.ok()) return jsonError(w, sub.message(), 400);
  const Submission& s = *sub;

  auto block = std::make_shared<Block>();
  block->Index = s.index;
  block->Timestamp = s.timestamp;
  block->Transactions = s.transactions.empty() ? std::vector<std::string>{kBrowserMarker}
                                              : s.transactions;
  block->PreviousHash = s.previousHash;
  block->Hash = s.hash;
  block->Nonce = s.nonce;
  block->Difficulty = s.difficulty;
  block->Reward = CalculateReward(s.index);
  block->MinerAddress = s.minerAddress;

  // Stale and malformed submissions are refused by the chain's rules before the costly hash,
  // which is computed without the guard so that readers are not held up by it (and a few at a
  // time); the chain checks every rule again when the block is appended.
  OutsideBlock outside(block);
  {
    auto lock = site.readChain();
    if (refused(w, outside.Check(site.bc))) return;
  }
  // A job whose transfers another block took is stale: refused before the hash too.
  if (!pendingFor(site.mp, block->Transactions)) return refuseStaleLines(w);
  if (outside.NeedsProof()) {
    WorkGate::Pass pass(powChecks);
    if (!pass.admitted()) return jsonError(w, "Serveur occupé, réessayez dans un instant", 503);
    if (!outside.Prove().ok()) return jsonError(w, "Hash invalide", 400);
  }

  // From the last look at the pool to its rewrite, one block carrying transfers at a time: a
  // block on top of this one must not find its transfers still pending.
  std::unique_lock<std::mutex> carrying(carryMu, std::defer_lock);
  if (block->Transactions.size() > 1) carrying.lock();
  std::vector<TransactionPtr> carried;
  ChainSaveQueue::Ticket save;
  {
    auto lock = site.writeChain();
    auto pending = pendingFor(site.mp, block->Transactions);
    if (!pending) return refuseStaleLines(w);
    if (refused(w, outside.Append(site.bc))) return;
    carried = std::move(*pending);
    save = site.chainSaves().Take(site.bc);
  }
  // Written from the copy, readers no longer held up; the block stands in memory whether or not
  // the file could be written. The carried transfers leave the pool after the chain's save,
  // through the pool's journal: a crash in between completes their removal at the next start.
  if (!carried.empty()) site.mp.MarkMined(block->Hash, carried);
  (void)site.chainSaves().Save(save);
  if (!carried.empty()) site.mp.ClearMined(block->Hash);
  if (carrying.owns_lock()) carrying.unlock();
  site.blockMined(block);
  PrintLine("[Mine] Bloc #" + std::to_string(block->Index) + " trouvé par " +
            Utf8Prefix(s.minerAddress, 16) + " (navigateur)");

  json answer;
  answer["block"] = block->Index;
  answer["hash"] = block->Hash;
  answer["reward"] = block->Reward;
  answer["success"] = true;
  writeJSON(w, answer);
}

std::string mineHTML(const User* user, const std::string& peer_address) {
  TemplateValues v;
  v.Set("peer_listens", !peer_address.empty());
  v.Set("peer", peer_address);
  v.SetAsset("style", "mine.css");
  v.Set("user", user != nullptr);
  if (user) v.Set("address", VisibleFormat(user->Address));
  // JSON written raw inside its element: its encoding keeps it there.
  v.Set("data", JsonText(json{{"isMiner", user != nullptr},
                              {"address", user ? user->Address : std::string()}}));
  v.SetAsset("script", "mine.js");
  return RenderTemplate("mine.html", v);
}

void Mining::handleMine(Response& w, const Request& r) {
  auto user = VisitorAccount(r);
  const User* u = user ? &*user : nullptr;
  writeHTML(w, page("Minage", mineHTML(u, site.peerAddressFor(r)), "mine", u));
}

}  // namespace brv
