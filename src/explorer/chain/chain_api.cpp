// The chain as JSON: network figures, blocks, one block, an address and its history.
#include <mutex>

#include "explorer/chain/chain_pages.h"
#include "explorer/chain/chain_api.h"
#include "explorer/site/site.h"
#include "explorer/site/members.h"
#include "transaction/transaction.h"
#include "web/router.h"

namespace brv {

namespace {

// A JSON answer written as is: these two answers keep <, > and & unescaped.
void writeRawJSON(Response& w, const ordered_json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = DumpCompact(value) + "\n";
}

// The result of the last validity check and the chain it was made on. A chain that only grew
// since is checked from the last block seen: a reader never pays for the whole chain.
struct ValidityCache {
  std::mutex mu;
  const Blockchain* chain = nullptr;
  ChainStamp stamp;
  bool valid = false;
};

ValidityCache& validityCache() {
  static ValidityCache cache;
  return cache;
}

// Call with the chain guard held (shared or exclusive).
bool chainValid(const Blockchain& bc) {
  ValidityCache& c = validityCache();
  const ChainStamp now = ChainStamp::Of(bc.Blocks);
  size_t from = 0;  // where the check starts: the last block the cache saw, or the genesis
  bool prefixValid = true;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.chain == &bc && c.stamp.StartsOf(bc.Blocks)) {
      if (c.stamp == now) return c.valid;
      from = c.stamp.length - 1;
      prefixValid = c.valid;
    }
  }
  const bool valid =
      prefixValid && ChainLinksValid(std::span(bc.Blocks).subspan(from), *bc.memo);
  std::lock_guard<std::mutex> lock(c.mu);
  c.chain = &bc;
  c.stamp = now;
  c.valid = valid;
  return valid;
}

}  // namespace

std::string BlocksJSON(const std::vector<BlockPtr>& blocks) {
  std::string body;
  // About 320 bytes a block with one transfer line: one allocation for most chains.
  body.reserve(blocks.size() * 320 + 3);
  body += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) body += ',';
    AppendBlockJson(body, *blocks[i]);
  }
  body += "]\n";
  return body;
}

std::vector<TxEntry> AddressHistory(const std::vector<BlockPtr>& blocks,
                                    const std::string& address) {
  std::vector<TxEntry> entries;
  const std::string sender = address + "->";
  for (const auto& bp : blocks) {
    const Block& b = *bp;
    if (b.MinerAddress == address) {
      entries.push_back({b.Index, "minage", b.Reward, b.Timestamp, b.Hash});
    }
    for (const auto& tx : b.Transactions) {
      if (tx.find(address) == std::string::npos) continue;
      const bool sent = tx.rfind(sender, 0) == 0;
      entries.push_back(
          {b.Index, sent ? "envoi" : "réception", TransferAmount(tx), b.Timestamp, b.Hash});
    }
  }
  return entries;
}

void ChainApi::Routes(ServeMux& mux) {
  mux.Handle("/api/stats", Bind(*this, &ChainApi::apiStats));
  mux.Handle("/api/blocks", Bind(*this, &ChainApi::apiBlocks));
  mux.Handle("/api/block/", Bind(*this, &ChainApi::apiBlock));
  mux.Handle("/api/address/", Bind(*this, &ChainApi::apiAddress));
  mux.Handle("/api/history/", Bind(*this, &ChainApi::apiHistory));
}

void ChainApi::apiStats(Response& w, const Request&) {
  ordered_json out;
  {
    auto lock = site.readChain();
    const Block& last = *site.bc.GetLastBlock();
    out["blocks"] = static_cast<int64_t>(site.bc.Blocks.size());
    out["difficulty"] = last.Difficulty;
    out["last_block"] = last.Index;
    out["last_block_timestamp"] = last.Timestamp;
    out["max_supply"] = MaxSupply;
    out["total_supply"] = site.bc.TotalSupply;
    out["valid"] = chainValid(site.bc);
  }
  writeJSON(w, out);
}

void ChainApi::apiBlocks(Response& w, const Request& r) {
  // Paging, for chains too long to send whole: `before` (an index) ends the list, `limit` keeps
  // its newest blocks. Without either, the whole chain. Blocks stay in chain order.
  std::optional<int64_t> limit, before;
  for (auto [key, out, least] : {std::tuple{"limit", &limit, int64_t{1}}, {"before", &before, int64_t{0}}}) {
    const std::string text = r.Query(key);
    if (text.empty()) continue;
    *out = ParseDecimal(text);
    if (!*out || **out < least || (out == &limit && **out > MaxBlocksPage)) {
      return jsonError(w, "Paramètres de pagination invalides", 400);
    }
  }
  std::vector<BlockPtr> blocks;
  {
    auto lock = site.readChain();
    const size_t end = before ? std::min(site.bc.Blocks.size(), static_cast<size_t>(*before))
                              : site.bc.Blocks.size();
    const size_t start = limit && static_cast<size_t>(*limit) < end ? end - static_cast<size_t>(*limit) : 0;
    blocks.assign(site.bc.Blocks.begin() + static_cast<std::ptrdiff_t>(start),
                  site.bc.Blocks.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Written outside the chain's lock, straight into the answer.
  w.SetHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = BlocksJSON(blocks);
}

void ChainApi::apiBlock(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 4) return httpError(w, "index manquant", 400);
  ordered_json out;
  {
    auto lock = site.readChain();
    auto n = ParseDecimal(pieces[3]);
    if (!n || *n < 0 || *n >= static_cast<int64_t>(site.bc.Blocks.size())) {
      return httpError(w, "bloc introuvable", 404);
    }
    out = BlockToJson(*site.bc.Blocks[static_cast<size_t>(*n)]);
  }
  writeJSON(w, out);
}

void ChainApi::apiAddress(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 4) return httpError(w, "adresse manquante", 400);
  const std::string& address = pieces[3];
  int64_t balance;
  {
    auto lock = site.readChain();
    balance = site.bc.GetBalance(address);
  }
  ordered_json out;
  out["address"] = address;
  out["balance"] = balance;
  out["pseudo"] = PseudoOf(address);
  writeJSON(w, out);
}

void ChainApi::apiHistory(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 4) return httpError(w, "adresse manquante", 400);
  std::vector<TxEntry> entries;
  {
    auto lock = site.readChain();
    entries = AddressHistory(site.bc.Blocks, pieces[3]);
  }
  if (entries.empty()) return writeRawJSON(w, ordered_json(nullptr));
  // A busy miner has thousands of entries: written straight into the answer.
  std::string body;
  body.reserve(entries.size() * 140 + 3);
  body += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    const TxEntry& e = entries[i];
    if (i) body += ',';
    body += "{\"block\":";
    AppendJsonInt(body, e.Block);
    body += ",\"type\":";
    AppendJsonString(body, e.Type);
    body += ",\"amount\":";
    AppendJsonInt(body, e.Amount);
    body += ",\"timestamp\":";
    AppendJsonInt(body, e.Timestamp);
    body += ",\"hash\":";
    AppendJsonString(body, e.Hash);
    body += '}';
  }
  body += "]\n";
  w.SetHeader("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(body);
}

}  // namespace brv
