// The chain pages: home, block, address and the search box.
#include "explorer/chain_pages.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "auth/auth.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "db/store.h"
#include "explorer/assets.h"
#include "explorer/escape.h"
#include "explorer/explorer.h"
#include "explorer/layout.h"
#include "explorer/members.h"

namespace brv {

namespace {

// "@pseudo" that opens the layout's profile pop-up.
std::string pseudoLink(const std::string& pseudo, const std::string& extra_class) {
  // The pseudo becomes a script literal first and HTML text second, because the browser undoes the
  // two in the opposite order: it decodes the attribute, then runs the script. ScriptString
  // supplies the quotes itself, so none are written here. `extra_class` is glued to the class name
  // and must begin with a space, as in " green fw6".
  return "<a href=\"#\" class=\"pseudo-link" + extra_class + "\" onclick=\"showProfile(" +
         HtmlEscape(ScriptString(pseudo)) + ");return false\">@" + HtmlEscape(pseudo) + "</a>";
}

std::string blockHref(int64_t index) { return "/block/" + std::to_string(index); }

// Percent-encoding only: callers still pass the result through HtmlEscape before putting it in an
// attribute.
std::string addressHref(const std::string& address) { return "/address/" + EscapePath(address); }

// The row's number as a real link: reachable by keyboard, opens in a new tab; the whole row
// stays clickable for the mouse.
std::string blockBadge(int64_t index) {
  return "<td><a href=\"" + blockHref(index) + "\" class=\"badge\">#" + std::to_string(index) +
         "</a></td>";
}

// Leaves the <tr> open: the caller adds the cells and the closing tag. The link ends in a plain
// integer, so it needs no escaping inside the quotes.
std::string clickableRow(int64_t index) {
  return "<tr class=\"clickable\" onclick=\"location.href='" + blockHref(index) + "'\">";
}

// A chain page that cannot be shown: the message inside the layout, with the search box, under
// the status of the plain error it replaces (a page to read, not a dead end).
void errorPage(Response& w, const Request& r, const std::string& message, int code,
               const std::string& query = "") {
  auto user = VisitorAccount(r);
  // Both texts are escaped here, so callers pass them raw; escaping at the call as well would show
  // entities to the reader.
  std::string content = renderTemplate(Asset("not_found.html"),
                                       {{"message", HtmlEscape(message)}, {"query", HtmlEscape(query)}});
  writeHTML(w, page("Introuvable", content, "explorer", user ? &*user : nullptr), code);
}

// True for an empty string too; handleSearch tests the length before relying on it.
bool isHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Changes A to Z only and keeps every other byte, so the length stays the same whatever the
// locale, and handleSearch can use the result's size as a prefix length.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Hash prefixes as short as the home page shows them (16 digits) find their block.
constexpr size_t MinHashPrefix = 16;

// Cuts newlines and spaces at the end only; the start of the asset and other trailing characters,
// tabs included, stay.
std::string trimmed(std::string_view asset) {
  while (!asset.empty() && (asset.back() == '\n' || asset.back() == ' ')) asset.remove_suffix(1);
  return std::string(asset);
}

}  // namespace

std::string ShortTime(int64_t unix_seconds) { return FormatLocalTime(unix_seconds, "%d/%m %H:%M"); }
std::string LongTime(int64_t unix_seconds) { return FormatLocalTime(unix_seconds, "%d/%m/%Y %H:%M"); }
std::string FullTime(int64_t unix_seconds) {
  return FormatLocalTime(unix_seconds, "%d/%m/%Y %H:%M:%S");
}

std::string ZoneName(int64_t unix_seconds) {
  // The offset is taken at the given instant, not now, so in a zone with summer time a January
  // block and a July block can show different offsets.
  std::string offset = FormatLocalTime(unix_seconds, "%z");  // "+0100"
  // Only the five-character form gets its colon: "+0100" becomes "+01:00". A result of another
  // length is printed as it came.
  if (offset.size() == 5) offset.insert(3, ":");
  return FormatLocalTime(unix_seconds, "%Z") + " (UTC" + offset + ")";
}

std::string TimeTag(int64_t unix_seconds, const std::string& shown) {
  // Years 1 to 9999 only: a block's claimed time can be anything, an RFC 3339 date cannot.
  if (unix_seconds < -62135596800 || unix_seconds > 253402300799) return HtmlEscape(shown);
  // The formatter takes milliseconds. The range test above also keeps this product far from
  // overflow, at about 2.5e14 at most.
  return "<time datetime=\"" + FormatRfc3339Utc(unix_seconds * 1000) + "\" title=\"" +
         HtmlEscape("Fuseau horaire : " + ZoneName(unix_seconds)) + "\">" + HtmlEscape(shown) +
         "</time>";
}

// The result is never empty: "" gives one empty piece, and a trailing slash adds an empty last
// one, so "/block/" gives "", "block", "". Handlers therefore check for three pieces before
// reading the third, and that piece may still be empty.
std::vector<std::string> PathPieces(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.emplace_back(path.substr(start));
      return pieces;
    }
    pieces.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars reads a minus sign by itself, so without this test "+-5" would pass as -5 once
    // the plus is gone.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" stops at the "a" and is refused, as are a lone "+" and
  // a number too large for int64. "-5" and "007" are accepted, so callers check the range
  // themselves.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<User> VisitorAccount(const Request& r) {
  auto store = GetStore();
  if (!store) return std::nullopt;
  // GetSession reads the cookie, and the lambda lets it load the account through the store. A
  // missing store or a failed lookup shows the page as to a visitor instead of failing it.
  auto user = GetSession(r.Header("Cookie"),
                         [&store](const ObjectId& id) { return store->GetUserByID(id); });
  if (!user.ok()) return std::nullopt;
  return std::move(user).value();
}

std::string PseudoOf(const std::string& address) {
  auto store = GetStore();
  if (!store) return "";
  auto owner = MemberOf(*store, address);
  // Callers only test for an empty text and then fall back to the address, so a failed lookup
  // costs the name and not the page.
  return owner ? owner->Pseudo : "";
}

std::string homeContent(const Block& last, int64_t totalBlocks, int64_t totalSupply,
                        const std::string& rows) {
  // The template takes ready HTML: `rows` and the time tag arrive already escaped, and the zone
  // name is escaped here. WrappingAdd keeps the next block's number defined even when the last
  // index is the largest int64. The newline between the two scripts keeps the last line of one
  // from running into the first line of the other.
  return renderTemplate(Asset("home.html"),
                        {
                            {"style", trimmed(Asset("home.css"))},
                            {"blocks", std::to_string(totalBlocks)},
                            {"supply", std::to_string(totalSupply)},
                            {"difficulty", std::to_string(last.Difficulty)},
                            {"last_time", TimeTag(last.Timestamp, LongTime(last.Timestamp))},
                            {"zone", HtmlEscape(ZoneName(last.Timestamp))},
                            {"next", std::to_string(WrappingAdd(last.Index, 1))},
                            {"diff", std::to_string(last.Difficulty)},
                            {"rows", rows},
                            {"bp_idx", std::to_string(last.Index)},
                            {"bp_ts", std::to_string(last.Timestamp)},
                            {"script", trimmed(Asset("home.js")) + "\n" +
                                           trimmed(Asset("market_widget.js"))},
                        });
}

void Explorer::handleHome(Response& w, const Request& r) {
  // Requests for other paths reach this handler too, so it also gives the 404 answer.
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
    // Count, supply and latest blocks are read under one lock, so the figures on the page describe
    // the same state of the chain.
    auto lock = readChain();
    total_blocks = static_cast<int64_t>(bc.Blocks.size());
    total_supply = bc.TotalSupply;
    // With 25 blocks this gives 15, so positions 15 to 24 are copied; with 10 or fewer it gives 0
    // and the unsigned subtraction is never made.
    size_t first = bc.Blocks.size() > 10 ? bc.Blocks.size() - 10 : 0;
    latest.assign(bc.Blocks.begin() + static_cast<std::ptrdiff_t>(first), bc.Blocks.end());
  }

  std::string rows;
  // The copy is in chain order; walking it backwards puts the newest block on top.
  for (auto it = latest.rbegin(); it != latest.rend(); ++it) {
    const Block& b = **it;
    std::string pseudo = PseudoOf(b.MinerAddress);
    // The address is shortened before HtmlEscape, further down, because cutting escaped text could
    // split an entity in two.
    std::string label = pseudo.empty() ? shortAddr(VisibleFormat(b.MinerAddress), 16) : "@" + pseudo;
    rows += clickableRow(b.Index);
    rows += blockBadge(b.Index);
    // Tied to handleSearch, which drops the three dots and wants at least MinHashPrefix digits:
    // showing fewer than 16 here would make a copied prefix unsearchable.
    rows += "<td class=\"mono muted sm\">" + HtmlEscape(Utf8Prefix(b.Hash, 16)) + "...</td>";
    rows += "<td class=\"sm muted\">" + TimeTag(b.Timestamp, ShortTime(b.Timestamp)) + "</td>";
    rows += "<td class=\"green fw6\">" + std::to_string(b.Reward) + " BRV</td>";
    // Two layers of escaping: addressHref makes the address fit a URL path, then HtmlEscape makes
    // that URL fit the attribute.
    rows += "<td class=\"sm wrap\"><a href=\"" + HtmlEscape(addressHref(b.MinerAddress)) + "\">" +
            HtmlEscape(label) + "</a></td></tr>\n";
  }
  // `latest.back()` is the newest block, so the chain must hold at least one block when this runs.
  writeHTML(w, page("Explorer", homeContent(*latest.back(), total_blocks, total_supply, rows),
                    "explorer", user ? &*user : nullptr));
}

void Explorer::handleBlock(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  // "/block" has two pieces and goes home. "/block/" has three, with an empty number, and ends in
  // the 404 below. Pieces after the number are ignored.
  if (pieces.size() < 3) return redirect(w, r, "/", 302);
  auto user = VisitorAccount(r);

  BlockPtr block;
  int64_t total = 0, n = 0;
  {
    auto lock = readChain();
    total = static_cast<int64_t>(bc.Blocks.size());
    auto parsed = ParseDecimal(pieces[2]);
    // The range is checked while the value is still signed: cast to size_t, a negative number
    // would become a huge position.
    if (!parsed || *parsed < 0 || *parsed >= total) return errorPage(w, r, "Bloc introuvable", 404);
    n = *parsed;
    // `n` is a position in the chain, and the neighbour links and the confirmations are worked out
    // from it; the number shown in the title is the block's own Index. Holding the pointer keeps
    // the block alive after the lock is released.
    block = bc.Blocks[static_cast<size_t>(n)];
  }
  const Block& b = *block;

  std::vector<std::string> links;
  // The first block has no previous link and the last no next one, so `links` holds zero, one or
  // two entries, and a chain of one block gets an empty bar.
  if (n > 0) {
    links.push_back("<a class=\"navbtn\" href=\"" + blockHref(n - 1) + "\">← Bloc #" +
                    std::to_string(n - 1) + "</a>");
  }
  if (n < total - 1) {
    links.push_back("<a class=\"navbtn\" href=\"" + blockHref(n + 1) + "\">Bloc #" +
                    std::to_string(n + 1) + " →</a>");
  }
  std::string nav = links.empty() ? "" : links[0];
  if (links.size() == 2) nav += " " + links[1];

  // Counts the blocks after this one. In a chain of 20, block 13 has 6 and is shown as final,
  // while block 14 has 5 and is not.
  const int64_t c = total - n - 1;
  std::string confirmations =
      c >= 6 ? "<span class=\"green fw6\">" + std::to_string(c) +
                   " confirmations — transaction finale</span>"
             : "<span class=\"muted\">" + std::to_string(c) + " confirmation(s)</span>";

  std::string pseudo = PseudoOf(b.MinerAddress);
  // Without a pseudo the address itself is the main link; with one, the pseudo opens the profile
  // and the address follows in brackets, still linked to its page.
  std::string miner =
      pseudo.empty()
          ? "<a class=\"mono wrap\" href=\"" + HtmlEscape(addressHref(b.MinerAddress)) + "\">" +
                HtmlAddress(b.MinerAddress) + "</a>"
          : pseudoLink(pseudo, " green fw6") + " <a class=\"sm muted mono wrap\" href=\"" +
                HtmlEscape(addressHref(b.MinerAddress)) + "\">(" + HtmlAddress(b.MinerAddress) + ")</a>";

  std::string tx_rows;
  for (const auto& tx : b.Transactions) {
    tx_rows += "<tr><td class=\"mono wrap\">" + HtmlAddress(tx) + "</td></tr>\n";
  }

  // The previous hash is a link except on block 0, where n - 1 would point to block -1.
  std::string content =
      renderTemplate(Asset("block.html"), {
                                              {"style", trimmed(Asset("block.css"))},
                                              {"nav", nav},
                                              {"index", std::to_string(b.Index)},
                                              {"hash", HtmlEscape(b.Hash)},
                                              {"previous", n > 0 ? "<a class=\"mono muted wrap\" href=\"" + blockHref(n - 1) + "\">" +
                                                                    HtmlEscape(b.PreviousHash) + "</a>"
                                                              : "<span class=\"mono muted wrap\">" +
                                                                    HtmlEscape(b.PreviousHash) + "</span>"},
                                              {"time", TimeTag(b.Timestamp, FullTime(b.Timestamp)) + " <span class=\"muted sm\">" +
                                                           HtmlEscape(ZoneName(b.Timestamp)) + "</span>"},
                                              {"confirmations", confirmations},
                                              {"difficulty", std::to_string(b.Difficulty)},
                                              {"nonce", std::to_string(b.Nonce)},
                                              {"reward", std::to_string(b.Reward)},
                                              {"miner", miner},
                                              {"tx_count", std::to_string(b.Transactions.size())},
                                              {"tx_rows", tx_rows},
                                          });
  writeHTML(w,
            page("Bloc #" + std::to_string(b.Index), content, "explorer", user ? &*user : nullptr));
}

void Explorer::handleAddress(Response& w, const Request& r) {
  auto pieces = PathPieces(r.path);
  if (pieces.size() < 3) return redirect(w, r, "/", 302);
  // A reference into `pieces`, which must stay alive and unchanged until the page is written.
  const std::string& address = pieces[2];
  auto user = VisitorAccount(r);

  int64_t balance;
  std::string rows;
  {
    // The whole chain is walked under the lock, so the cost grows with its length; the store
    // lookup for the pseudo waits until the lock is released.
    auto lock = readChain();
    balance = bc.GetBalance(address);
    for (const auto& bp : bc.Blocks) {
      const Block& b = *bp;
      // Compared byte for byte, so case counts. An address that mined nothing still gets its page,
      // with an empty table. Rows come oldest first, unlike on the home page.
      if (b.MinerAddress != address) continue;
      rows += clickableRow(b.Index);
      rows += blockBadge(b.Index);
      rows += "<td class=\"sm muted\">" + TimeTag(b.Timestamp, FullTime(b.Timestamp)) + "</td>";
      rows += "<td class=\"green fw6\">" + std::to_string(b.Reward) + " BRV</td></tr>\n";
    }
  }

  std::string pseudo = PseudoOf(address);
  // Stays empty when no account owns the address, and the template then shows no pseudo line.
  std::string pseudo_row;
  if (!pseudo.empty()) {
    pseudo_row = "<div class=\"drow\"><span class=\"dlabel\">Pseudo</span>" +
                 pseudoLink(pseudo, " green fw6") + "</div>";
  }
  // This page borrows the block page's stylesheet, so a change to block.css touches both.
  std::string content =
      renderTemplate(Asset("address.html"), {
                                                {"style", trimmed(Asset("block.css"))},
                                                {"address", HtmlAddress(address)},
                                                {"pseudo_row", pseudo_row},
                                                {"balance", std::to_string(balance)},
                                                {"rows", rows},
                                            });
  writeHTML(w, page("Adresse", content, "explorer", user ? &*user : nullptr));
}

void Explorer::handleSearch(Response& w, const Request& r) {
  std::string q(TrimBlanks(r.Query("q")));
  if (q.empty()) return redirect(w, r, "/", 302);
  // Any integer is redirected without a look at the chain; handleBlock answers 404 for one that is
  // negative or past the end.
  if (auto n = ParseDecimal(q)) return redirect(w, r, blockHref(*n), 302);
  // "#14", as block numbers are shown.
  if (q.size() > 1 && q.front() == '#') {
    if (auto n = ParseDecimal(std::string_view(q).substr(1))) return redirect(w, r, blockHref(*n), 302);
  }
  // The query goes into a Location header: percent-encoded, it reaches the same path and cannot
  // break the header.
  if (q.rfind("BRV", 0) == 0) return redirect(w, r, "/address/" + EscapePath(q), 302);
  if (q.front() == '@') {
    if (auto store = GetStore()) {
      // The exact spelling comes first, so that of two pseudos differing only in case each can be
      // reached; the looser lookup serves only when that fails. When neither finds anyone, the
      // query goes on to the hash search and ends in the usual "no result" page.
      auto found = store->GetUserByPseudo(q.substr(1));
      if (!found.ok()) found = store->GetUserByPseudoAnyCase(q.substr(1));
      if (found.ok()) return redirect(w, r, "/address/" + EscapePath(found->Address), 302);
    }
  }
  // A hash as copied from the home page may end with its "...".
  std::string hash = q;
  // "0123456789abcdef..." becomes its 16 digits, just enough for the prefix search below.
  if (hash.size() > 3 && hash.compare(hash.size() - 3, 3, "...") == 0) hash.resize(hash.size() - 3);
  const bool prefix = hash.size() >= MinHashPrefix && isHex(hash);
  const std::string lower = lowerASCII(hash);
  // Three kinds of match from one pass: the query as typed, the whole hash ignoring case, and a
  // hash that begins with the query.
  std::optional<int64_t> exact, folded, started;
  int starts = 0;
  {
    auto lock = readChain();
    for (const auto& b : bc.Blocks) {
      if (b->Hash == q) {
        exact = b->Index;
        // Stopping here leaves `starts` incomplete, which is why `exact` must be tested first
        // after the loop.
        break;
      }
      // A query that is too short or not hexadecimal can still match a whole hash exactly, so the
      // loop goes on with that test alone.
      if (!prefix) continue;
      if (!folded && lowerASCII(b->Hash) == lower) folded = b->Index;
      if (b->Hash.size() >= lower.size() && lowerASCII(b->Hash.substr(0, lower.size())) == lower) {
        // Only the first match is kept, but counting goes on: a second one makes the prefix
        // ambiguous, and no block is then chosen.
        if (++starts == 1) started = b->Index;
      }
    }
  }
  if (exact) return redirect(w, r, blockHref(*exact), 302);
  // A whole hash in another case also counts as a prefix match, so it is tried before `starts` is
  // looked at.
  if (folded) return redirect(w, r, blockHref(*folded), 302);
  if (starts == 1) return redirect(w, r, blockHref(*started), 302);
  if (starts > 1) {
    // `q` is handed back for the search box, so the visitor can lengthen the prefix instead of
    // typing it again.
    return errorPage(w, r, "Plusieurs blocs commencent par : " + hash + " — précisez le hash", 404, q);
  }
  errorPage(w, r, "Aucun résultat pour: " + q, 404, q);
}

}  // namespace brv
