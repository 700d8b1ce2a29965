// The chain pages, and their building blocks: pure functions over blocks and texts, kept apart
// from the handlers so they can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.h"
#include "common/text.h"
#include "db/records.h"
#include "web/templates.h"
#include "web/http.h"

namespace brv {

// Block times in the server's local time zone: "05/03 14:07", "05/03/2026 14:07",
// "05/03/2026 14:07:09".
std::string ShortTime(int64_t unix_seconds);
std::string LongTime(int64_t unix_seconds);
std::string FullTime(int64_t unix_seconds);

// The server's time zone at that instant, named: "CET (UTC+01:00)", "UTC (UTC+00:00)".
std::string ZoneName(int64_t unix_seconds);

// The most blocks one page of /api/blocks carries.
inline constexpr int64_t MaxBlocksPage = 1000;

// The block list as /api/blocks writes it: one compact JSON array, a line end after it.
std::string BlocksJSON(const std::vector<BlockPtr>& blocks);

// A line of the home page's latest blocks: the block and its miner's pseudo ("" for none).
struct HomeRow {
  BlockPtr block;
  std::string pseudo;
};

// The chain pages' contents, to be wrapped by `page`. Values of outside origin go in as text:
// the templates escape them, addresses and transaction lines show their invisible characters.
// The home page around `last` block, with `rows` newest first.
std::string homeContent(const Block& last, int64_t totalBlocks, int64_t totalSupply,
                        const std::vector<HomeRow>& rows);
// A block of a chain of `total` blocks; `pseudo` names its miner ("" for none).
std::string blockContent(const Block& b, int64_t total, const std::string& pseudo);
// How many mined blocks one address page lists.
inline constexpr size_t AddressPageRows = 100;

// One page of the blocks an address mined: the newest `size` of those below block `before`
// (of all of them without it), in chain order, and the `before` of the pages around it.
struct MinedPage {
  std::vector<BlockPtr> rows;
  size_t first = 0;  // the rank of rows[0] among all the blocks mined, from 0
  size_t total = 0;
  std::optional<int64_t> older;  // the page just before, if any
  bool hasNewer = false;         // a page follows: at `newer`, or the newest page without it
  std::optional<int64_t> newer;
};
// `mined` in chain order.
MinedPage SelectMinedPage(const std::vector<BlockPtr>& mined, std::optional<int64_t> before,
                          size_t size = AddressPageRows);

// An address, its owner's pseudo ("" for none), its balance and one page of the blocks it mined.
std::string addressContent(const std::string& address, const std::string& pseudo, int64_t balance,
                           const MinedPage& mined);
// The page of a chain page that cannot be shown: `message` and the search box holding `query`.
std::string notFoundContent(const std::string& message, const std::string& query);

class Site;
class ServeMux;

// The chain pages: home, block, address and search.
class ChainPages {
 public:
  explicit ChainPages(Site& s) : site(s) {}
  void Routes(ServeMux& mux);

  void handleHome(Response& w, const Request& r);
  void handleBlock(Response& w, const Request& r);
  void handleAddress(Response& w, const Request& r);
  void handleSearch(Response& w, const Request& r);

 private:
  Site& site;
};

}  // namespace brv
