// The address page of a busy miner, a hundred blocks at a time, through the explorer's routes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "blockchain/chain.h"
#include "explorer/chain/chain_pages.h"
#include "explorer/explorer.h"
#include "mempool/mempool.h"
#include "web/http.h"

namespace brv {
namespace {

// Only Index is filled in; the other fields keep their defaults, as page selection is checked by
// index.
std::vector<BlockPtr> BlocksAt(std::initializer_list<int64_t> indexes) {
  std::vector<BlockPtr> out;
  for (int64_t i : indexes) {
    auto b = std::make_shared<Block>();
    b->Index = i;
    out.push_back(b);
  }
  return out;
}

std::vector<int64_t> IndexesOf(const std::vector<BlockPtr>& blocks) {
  std::vector<int64_t> out;
  for (const auto& b : blocks) out.push_back(b->Index);
  return out;
}

TEST(AddressPages, APageEndsWhereItsLinkSays) {
  const auto mined = BlocksAt({2, 4, 6, 8, 10, 12, 14});
  struct Case {
    // `before` is exclusive and need not be a block of the list. `first` is the offset of the
    // first row in the whole list; `older` and `newer` are the `before` values of the neighbouring
    // pages. With hasNewer true and newer empty, the next page is the newest, which takes no
    // `before`.
    std::optional<int64_t> before;
    std::vector<int64_t> rows;
    size_t first;
    std::optional<int64_t> older;
    bool hasNewer;
    std::optional<int64_t> newer;
  };
  // With pages of three, before 4 leaves only block 2; the next three are 4, 6 and 8, so the newer
  // page ends before 10. Before 0 leaves nothing, and the newer page is 2, 4 and 6, before 8.
  const Case cases[] = {
      {std::nullopt, {10, 12, 14}, 4, 10, false, std::nullopt},
      {1000, {10, 12, 14}, 4, 10, false, std::nullopt},
      {10, {4, 6, 8}, 1, 4, true, std::nullopt},  // the next page is the newest one
      {9, {4, 6, 8}, 1, 4, true, std::nullopt},
      {4, {2}, 0, std::nullopt, true, 10},
      {0, {}, 0, std::nullopt, true, 8},
  };
  for (const auto& c : cases) {
    const MinedPage page = SelectMinedPage(mined, c.before, 3);
    const std::string what = c.before ? std::to_string(*c.before) : "none";
    EXPECT_EQ(IndexesOf(page.rows), c.rows) << what;
    EXPECT_EQ(page.first, c.first) << what;
    EXPECT_EQ(page.total, 7u) << what;
    EXPECT_EQ(page.older, c.older) << what;
    EXPECT_EQ(page.hasNewer, c.hasNewer) << what;
    EXPECT_EQ(page.newer, c.newer) << what;
  }
  const MinedPage none = SelectMinedPage({}, std::nullopt, 3);
  EXPECT_TRUE(none.rows.empty() && !none.older && !none.hasNewer);
}

class AddressPageTest : public testing::Test {
 protected:
  // Block i is mined by A, every seventh by B: A has mined 215 of 250 blocks.
  AddressPageTest() : bc(NewBlockchain()), explorer(bc, mp, "0") {
    // Block 0 is already in the chain, so position and Index agree. The blocks are appended
    // unmined, with made-up hashes that repeat every ten blocks.
    for (int64_t i = 1; i <= 250; ++i) {
      auto b = std::make_shared<Block>();
      b->Index = i;
      b->Timestamp = 1742000000 + i * 60;
      b->PreviousHash = bc.Blocks.back()->Hash;
      b->Hash = std::string(63, 'a') + std::to_string(i % 10);
      b->Reward = 11;
      b->MinerAddress = i % 7 ? kA : "BRVb";
      bc.Blocks.push_back(b);
    }
  }

  // Calls the handler directly, with no network. The text before "?" goes undecoded into both path
  // fields, so a target may hold a raw space or "&".
  std::string serve(const std::string& target) {
    Request r;
    r.method = "GET";
    const size_t q = target.find('?');
    r.path = r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    Response w;
    explorer.buildHandler()(w, r);
    EXPECT_EQ(w.status, 200) << target;
    return w.body;
  }

  static std::vector<int64_t> Rows(const std::string& html) {
    std::vector<int64_t> out;
    static const std::regex badge(R"(class="badge">#(\d+)<)");
    for (std::sregex_iterator it(html.begin(), html.end(), badge), end; it != end; ++it) {
      out.push_back(std::stoll((*it)[1]));
    }
    return out;
  }

  // The label goes into the pattern as it is, so it must hold no special regex characters. Gives
  // the first matching link, or nothing when the page has none.
  static std::optional<std::string> Link(const std::string& html, const std::string& label) {
    const std::regex link("<a class=\"navbtn\" href=\"([^\"]+)\">" + label + "</a>");
    std::smatch m;
    if (!std::regex_search(html, m, link)) return std::nullopt;
    return m[1].str();
  }

  static constexpr char kA[] = "BRVa";
  // bc and mp stand before explorer because members are built in declaration order and the
  // explorer is built from both. Blocks added to bc afterwards still show up in its pages.
  Blockchain bc;
  Mempool mp;
  Explorer explorer;
};

TEST_F(AddressPageTest, NewestHundredFirstThenOlderPagesBackToTheFirstBlock) {
  std::vector<int64_t> all;
  for (int64_t i = 1; i <= 250; ++i) {
    if (i % 7) all.push_back(i);
  }
  std::string html = serve("/address/BRVa");
  // 215 blocks at 11 each make 2365.
  EXPECT_NE(html.find("<span class=\"big green\">2365 BRV</span>"), std::string::npos);
  EXPECT_EQ(Rows(html), std::vector<int64_t>(all.end() - 100, all.end()));
  EXPECT_NE(html.find("Blocs 116 à 215 sur 215"), std::string::npos);
  EXPECT_FALSE(Link(html, "Plus récents →"));
  // A junk `before` is the newest page too.
  EXPECT_EQ(Rows(serve("/address/BRVa?before=abc")), Rows(html));
  EXPECT_EQ(Rows(serve("/address/BRVa?before=-4")), Rows(html));

  // Older pages down to the first block, each link leading back to the page it came from.
  std::vector<int64_t> seen = Rows(html);
  std::vector<std::string> pages = {"/address/BRVa"};
  while (auto older = Link(html, "← Plus anciens")) {
    // Stops the walk if the links run in a circle.
    ASSERT_LT(pages.size(), 5u);
    html = serve(*older);
    const auto rows = Rows(html);
    ASSERT_FALSE(rows.empty());
    // Rows ascend within a page, so the last row here must lie below the lowest block seen so far;
    // an overlap would fail.
    EXPECT_LT(rows.back(), seen.front());
    seen.insert(seen.begin(), rows.begin(), rows.end());
    EXPECT_EQ(Link(html, "Plus récents →"), pages.back()) << *older;
    pages.push_back(*older);
  }
  // Pages of 100, 100 and 15 rows.
  EXPECT_EQ(pages.size(), 3u);
  EXPECT_EQ(seen, all);
  EXPECT_NE(html.find("Blocs 1 à 15 sur 215"), std::string::npos);
  // Both ends of the table carry the links.
  html = serve("/address/BRVa");
  size_t links = 0;
  // The ++at steps past the match; without it find would return the same place forever.
  for (size_t at = 0; (at = html.find("← Plus anciens", at)) != std::string::npos; ++at) ++links;
  EXPECT_EQ(links, 2u);
}

TEST_F(AddressPageTest, AFewBlocksNeedNoPages) {
  const std::string html = serve("/address/BRVb");
  EXPECT_EQ(Rows(html).size(), 35u);
  EXPECT_EQ(html.find("Plus anciens"), std::string::npos);
  EXPECT_EQ(html.find("<nav class=\"chain-nav pager\""), std::string::npos);
  // An address needing escapes keeps them in its page links.
  for (int64_t i = 0; i < 120; ++i) bc.Blocks[static_cast<size_t>(i + 1)]->MinerAddress = "BRV a&b";
  // Blocks 1 to 120 now belong to this address; the newest hundred are 21 to 120, so the older
  // page ends before 21.
  const auto older = Link(serve("/address/BRV a&b"), "← Plus anciens");
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, "/address/BRV%20a%26b?before=21");
}

}  // namespace
}  // namespace brv
