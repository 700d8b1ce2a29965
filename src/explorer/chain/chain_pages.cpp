// The chain pages: home, block, address and the search box.
#include "explorer/chain/chain_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "auth/auth.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "db/store.h"
#include "web/templates.h"
#include "web/escape.h"
#include "explorer/site/site.h"
#include "web/router.h"
#include "explorer/site/layout.h"
#include "explorer/site/members.h"

namespace brv {

namespace {

std::string blockHref(int64_t index) { return "/block/" + std::to_string(index); }

std::string addressHref(const std::string& address) { return "/address/" + EscapePath(address); }

// The values of the pseudo_link.html piece ("@pseudo" that opens the layout's profile pop-up):
// none when `pseudo` is empty, so that {{#pseudo}} sections stay closed.
void setPseudo(TemplateValues& v, const std::string& pseudo) {
  if (pseudo.empty()) return;
  v.Set("pseudo", VisibleFormat(pseudo));
  // The pseudo for the pop-up as a JSON string, so that no invisible character is written out in
  // the page's text (the engine escapes it for the attribute).
  v.Set("pseudo_js", ScriptString(pseudo));
}

// A chain page that cannot be shown: the message inside the layout, with the search box, under
// the status of the plain error it replaces (a page to read, not a dead end).
void errorPage(Response& w, const Request& r, const std::string& message, int code,
               const std::string& query = "") {
  auto user = VisitorAccount(r);
  writeHTML(w,
            page("Introuvable", notFoundContent(message, query), "explorer",
                 user ? &*user : nullptr),
            code);
}

bool isHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Hash prefixes as short as the home page shows them (16 digits) find their block.
constexpr size_t MinHashPrefix = 16;

void put(TemplateData& d, const char* name, const std::string& value) { d.set(name, value); }
void put(TemplateData& d, const char* name, bool value) { d.set(name, value); }
void put(TemplateValues& v, const char* name, std::string value) { v.Set(name, std::move(value)); }
void put(TemplateValues& v, const char* name, bool value) { v.Set(name, value); }

// The values the time_tag.html piece reads: `shown` in a <time> element that carries the
// instant and names the zone (the page script writes the age beside it), or alone when the
// instant has no RFC 3339 form.
template <typename Values>
void setTime(Values& v, int64_t unix_seconds, std::string shown) {
  // Years 1 to 9999 only: a block's claimed time can be anything, an RFC 3339 date cannot.
  const bool dated = unix_seconds >= -62135596800 && unix_seconds <= 253402300799;
  put(v, "shown", std::move(shown));
  put(v, "dated", dated);
  if (dated) put(v, "datetime", FormatRfc3339Utc(unix_seconds * 1000));
  put(v, "zone", ZoneName(unix_seconds));
}

}  // namespace

std::string ShortTime(int64_t unix_seconds) { return FormatLocalTime(unix_seconds, "%d/%m %H:%M"); }
std::string LongTime(int64_t unix_seconds) { return FormatLocalTime(unix_seconds, "%d/%m/%Y %H:%M"); }
std::string FullTime(int64_t unix_seconds) {
  return FormatLocalTime(unix_seconds, "%d/%m/%Y %H:%M:%S");
}

std::string ZoneName(int64_t unix_seconds) {
  std::string offset = FormatLocalTime(unix_seconds, "%z");  // "+0100"
  if (offset.size() == 5) offset.insert(3, ":");
  return FormatLocalTime(unix_seconds, "%Z") + " (UTC" + offset + ")";
}

std::string homeContent(const Block& last, int64_t totalBlocks, int64_t totalSupply,
                        const std::vector<HomeRow>& rows) {
  TemplateList list;
  list.reserve(rows.size());
  for (const HomeRow& row : rows) {
    const Block& b = *row.block;
    TemplateData item;
    item.set("index", std::to_string(b.Index));
    item.set("hash", Utf8Prefix(b.Hash, 16));
    setTime(item, b.Timestamp, ShortTime(b.Timestamp));
    item.set("reward", std::to_string(b.Reward));
    item.set("href", addressHref(b.MinerAddress));
    item.set("label", row.pseudo.empty() ? shortAddr(VisibleFormat(b.MinerAddress), 16)
                                         : "@" + VisibleFormat(row.pseudo));
    list.push_back(std::move(item));
  }
  TemplateValues v;
  v.SetAsset("style", "home.css");
  v.Set("blocks", std::to_string(totalBlocks));
  v.Set("supply", std::to_string(totalSupply));
  v.Set("difficulty", std::to_string(last.Difficulty));
  setTime(v, last.Timestamp, LongTime(last.Timestamp));  // its zone names the page's times
  v.Set("next", std::to_string(WrappingAdd(last.Index, 1)));
  v.Set("diff", std::to_string(last.Difficulty));
  v.Set("rows", list);
  v.Set("bp_idx", std::to_string(last.Index));
  v.Set("bp_ts", std::to_string(last.Timestamp));
  v.SetAsset("home_script", "home.js");
  v.SetAsset("market_script", "market_widget.js");
  return RenderTemplate("home.html", v);
}

std::string blockContent(const Block& b, int64_t total, const std::string& pseudo) {
  TemplateValues v;
  v.SetAsset("style", "block.css");
  if (b.Index > 0) v.Set("prev", std::to_string(b.Index - 1));
  if (b.Index < total - 1) v.Set("next", std::to_string(b.Index + 1));
  v.Set("both", b.Index > 0 && b.Index < total - 1);
  v.Set("index", std::to_string(b.Index));
  v.Set("hash", b.Hash);
  v.Set("previous", b.PreviousHash);
  setTime(v, b.Timestamp, FullTime(b.Timestamp));
  const int64_t c = total - b.Index - 1;
  v.Set("final", c >= 6);
  v.Set("confirmations", std::to_string(c));
  v.Set("difficulty", std::to_string(b.Difficulty));
  v.Set("nonce", std::to_string(b.Nonce));
  v.Set("reward", std::to_string(b.Reward));
  setPseudo(v, pseudo);
  v.Set("miner_href", addressHref(b.MinerAddress));
  v.Set("miner", VisibleFormat(b.MinerAddress));
  v.Set("tx_count", std::to_string(b.Transactions.size()));
  TemplateList txs;
  txs.reserve(b.Transactions.size());
  for (const auto& tx : b.Transactions) {
    TemplateData line;
    line.set("line", VisibleFormat(tx));
    txs.push_back(std::move(line));
  }
  v.Set("txs", txs);
  return RenderTemplate("block.html", v);
}

MinedPage SelectMinedPage(const std::vector<BlockPtr>& mined, std::optional<int64_t> before,
                          size_t size) {
  MinedPage page;
  page.total = mined.size();
  // The blocks are in chain order: their indexes only grow.
  const size_t end = before ? static_cast<size_t>(
                                  std::lower_bound(mined.begin(), mined.end(), *before,
                                                   [](const BlockPtr& b, int64_t index) {
                                                     return b->Index < index;
                                                   }) -
                                  mined.begin())
                            : mined.size();
  page.first = end > size ? end - size : 0;
  page.rows.assign(mined.begin() + static_cast<std::ptrdiff_t>(page.first),
                   mined.begin() + static_cast<std::ptrdiff_t>(end));
  if (page.first > 0) page.older = mined[page.first]->Index;
  if (end < mined.size()) {
    page.hasNewer = true;
    const size_t next_end = end + size;
    if (next_end < mined.size()) page.newer = mined[next_end]->Index;
  }
  return page;
}

std::string addressContent(const std::string& address, const std::string& pseudo,
                           int64_t balance, const MinedPage& mined) {
  TemplateValues v;
  v.SetAsset("style", "block.css");
  v.Set("address", VisibleFormat(address));
  setPseudo(v, pseudo);
  v.Set("balance", std::to_string(balance));
  if (mined.older || mined.hasNewer) {
    const std::string here = addressHref(address);
    v.Set("paged", true);
    if (mined.older) v.Set("older", here + "?before=" + std::to_string(*mined.older));
    if (mined.hasNewer) {
      v.Set("newer", mined.newer ? here + "?before=" + std::to_string(*mined.newer) : here);
    }
    if (!mined.rows.empty()) {
      v.Set("first", std::to_string(mined.first + 1));
      v.Set("last", std::to_string(mined.first + mined.rows.size()));
      v.Set("total", std::to_string(mined.total));
    }
  }
  TemplateList rows;
  rows.reserve(mined.rows.size());
  for (const auto& bp : mined.rows) {
    TemplateData row;
    row.set("index", std::to_string(bp->Index));
    setTime(row, bp->Timestamp, FullTime(bp->Timestamp));
    row.set("reward", std::to_string(bp->Reward));
    rows.push_back(std::move(row));
  }
  v.Set("rows", rows);
  return RenderTemplate("address.html", v);
}

std::string notFoundContent(const std::string& message, const std::string& query) {
  TemplateValues v;
  v.Set("message", message);
  v.Set("query", query);
  return RenderTemplate("not_found.html", v);
}

void ChainPages::Routes(ServeMux& mux) {
  mux.Handle("/", Bind(*this, &ChainPages::handleHome));
  mux.Handle("/block/", Bind(*this, &ChainPages::handleBlock));
  mux.Handle("/address/", Bind(*this, &ChainPages::handleAddress));
  mux.Handle("/search", Bind(*this, &ChainPages::handleSearch));
}

void ChainPages::handleHome(Response& w, const Request& r) {
  if (r.path != "/") {
    // Scripts asking for an unknown API path read the plain answer; people get a page.
    if (r.path.starts_with("/api/")) return notFound(w);
    return errorPage(w, r, "Page introuvable", 404);
  }
  auto user = VisitorAccount(r);

  // Blocks never change once appended: copy the pointers and let the store lookups run unlocked.
  std::vector<BlockPtr> latest;
  int64_t total_blocks, total_supply;
  {
    auto lock = site.readChain();
    total_blocks = static_cast<int64_t>(site.bc.Blocks.size());
    total_supply = site.bc.TotalSupply;
    size_t first = site.bc.Blocks.size() > 10 ? site.bc.Blocks.size() - 10 : 0;
    const auto& blocks = site.bc.Blocks;
    latest.assign(blocks.begin() + static_cast<std::ptrdiff_t>(first), blocks.end());
  }

  std::vector<HomeRow> rows;
  for (auto it = latest.rbegin(); it != latest.rend(); ++it) {
    rows.push_back({*it, PseudoOf((*it)->MinerAddress)});
  }
  writeHTML(w, page("Explorer", homeContent(*latest.back(), total_blocks, total_supply, rows),
                    "explorer", user ? &*user : nullptr));
}

void ChainPages::handleBlock(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 3) return redirect(w, r, "/", 302);
  auto user = VisitorAccount(r);

  BlockPtr block;
  int64_t total = 0;
  {
    auto lock = site.readChain();
    total = static_cast<int64_t>(site.bc.Blocks.size());
    auto parsed = ParseDecimal(pieces[2]);
    if (!parsed || *parsed < 0 || *parsed >= total) return errorPage(w, r, "Bloc introuvable", 404);
    block = site.bc.Blocks[static_cast<size_t>(*parsed)];
  }
  const Block& b = *block;
  std::string content = blockContent(b, total, PseudoOf(b.MinerAddress));
  writeHTML(w,
            page("Bloc #" + std::to_string(b.Index), content, "explorer", user ? &*user : nullptr));
}

void ChainPages::handleAddress(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 3) return redirect(w, r, "/", 302);
  const std::string& address = pieces[2];
  auto user = VisitorAccount(r);

  // The newest blocks first, older ones a page at a time: `before` names the block a page
  // stops at, so the links stay right while the chain grows.
  std::optional<int64_t> before = ParseDecimal(r.Query("before"));
  if (before && *before < 0) before.reset();

  int64_t balance;
  std::vector<BlockPtr> mined;
  {
    auto lock = site.readChain();
    balance = site.bc.GetBalance(address);
    for (const auto& bp : site.bc.Blocks) {
      if (bp->MinerAddress == address) mined.push_back(bp);
    }
  }
  std::string content =
      addressContent(address, PseudoOf(address), balance, SelectMinedPage(mined, before));
  writeHTML(w, page("Adresse", content, "explorer", user ? &*user : nullptr));
}

void ChainPages::handleSearch(Response& w, const Request& r) {
  std::string q(TrimBlanks(r.Query("q")));
  if (q.empty()) return redirect(w, r, "/", 302);
  if (auto n = ParseDecimal(q)) return redirect(w, r, blockHref(*n), 302);
  // "#14", as block numbers are shown.
  if (q.size() > 1 && q.front() == '#') {
    if (auto n = ParseDecimal(std::string_view(q).substr(1))) return redirect(w, r, blockHref(*n), 302);
  }
  // The query goes into a Location header: percent-encoded, it reaches the same path and cannot
  // break the header.
  if (q.rfind("BRV", 0) == 0) return redirect(w, r, "/address/" + EscapePath(q), 302);
  // A member's address by pseudo: "@pseudo", or the bare pseudo when nothing else matches.
  auto member = [&](const std::string& pseudo) -> std::optional<std::string> {
    auto store = GetStore();
    if (!store) return std::nullopt;
    auto found = store->GetUserByPseudo(pseudo);
    if (!found.ok()) found = store->GetUserByPseudoAnyCase(pseudo);
    if (!found.ok()) return std::nullopt;
    return "/address/" + EscapePath(found->Address);
  };
  if (q.front() == '@') {
    if (auto to = member(q.substr(1))) return redirect(w, r, *to, 302);
  }
  // A hash as copied from the home page may end with its "...".
  std::string hash = q;
  if (hash.size() > 3 && hash.compare(hash.size() - 3, 3, "...") == 0) hash.resize(hash.size() - 3);
  const bool prefix = hash.size() >= MinHashPrefix && isHex(hash);
  const std::string lower = AsciiLower(hash);
  std::optional<int64_t> exact, folded, started;
  int starts = 0;
  {
    auto lock = site.readChain();
    for (const auto& b : site.bc.Blocks) {
      if (b->Hash == q) {
        exact = b->Index;
        break;
      }
      if (!prefix) continue;
      if (!folded && AsciiLower(b->Hash) == lower) folded = b->Index;
      if (b->Hash.size() >= lower.size() && AsciiLower(b->Hash.substr(0, lower.size())) == lower) {
        if (++starts == 1) started = b->Index;
      }
    }
  }
  if (exact) return redirect(w, r, blockHref(*exact), 302);
  if (folded) return redirect(w, r, blockHref(*folded), 302);
  if (starts == 1) return redirect(w, r, blockHref(*started), 302);
  if (starts > 1) {
    return errorPage(w, r, "Plusieurs blocs commencent par : " + hash + " — précisez le hash", 404, q);
  }
  if (q.front() != '@') {
    if (auto to = member(q)) return redirect(w, r, *to, 302);
  }
  errorPage(w, r, "Aucun résultat pour: " + q, 404, q);
}

}  // namespace brv
