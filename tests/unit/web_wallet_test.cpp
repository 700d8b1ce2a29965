#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "explorer/wallet/qr.h"
#include "explorer/wallet/wallet.h"

namespace brv {
namespace {

// The modules of one row of the drawn code, as (x, run length) pairs, quiet zone included.
std::vector<std::pair<int, int>> rowRuns(const std::string& svg, int y) {
  std::vector<std::pair<int, int>> runs;
  std::regex run("M(\\d+) (\\d+)h(\\d+)");
  for (std::sregex_iterator it(svg.begin(), svg.end(), run), end; it != end; ++it) {
    if (std::stoi((*it)[2]) == y) runs.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[3]));
  }
  return runs;
}

TEST(WalletQr, RowsStartAndEndWithTheFinderPatterns) {
  const std::string svg = QrSVG("BRV5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", 200);
  // 35 bytes at medium correction take version 3: 29 modules, plus 4 of quiet zone each side.
  ASSERT_NE(svg.find("viewBox=\"0 0 37 37\""), std::string::npos) << svg.substr(0, 200);
  EXPECT_NE(svg.find("width=\"200\" height=\"200\""), std::string::npos);
  for (int y : {4, 10}) {  // top and bottom edges of the upper finders: 7 dark modules each
    auto runs = rowRuns(svg, y);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs.front(), std::make_pair(4, 7));
    EXPECT_EQ(runs.back(), std::make_pair(26, 7));
  }
  auto middle = rowRuns(svg, 6);  // through the finders' centres: 1, gap, 3, gap, 1
  ASSERT_GE(middle.size(), 3u);
  EXPECT_EQ(middle[0], std::make_pair(4, 1));
  EXPECT_EQ(middle[1], std::make_pair(6, 3));
  EXPECT_EQ(middle[2], std::make_pair(10, 1));
  EXPECT_EQ(QrSVG(std::string(4000, 'x'), 200), "");
}

TEST(WalletSend, TotalDebitedFollowsTheFeeRule) {
  const std::pair<int64_t, int64_t> cases[] = {
      {1, 2}, {100, 101}, {101, 103}, {999, 1001}, {1000, 1003}, {10'000'000, 10'010'002}};
  for (auto [amount, total] : cases) EXPECT_EQ(TotalDebited(amount), total) << amount;
}

}  // namespace
}  // namespace brv
