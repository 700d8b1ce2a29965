// The account rules that do not need a server: registration challenges, avatars.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "explorer/accounts/accounts.h"
#include "explorer/accounts/challenges.h"
#include "explorer/site/layout.h"
#include "explorer/site/members.h"

namespace brv {
namespace {

using namespace std::chrono_literals;

// Take is given the time, so the ten-minute lifetime is tested without waiting.
TEST(Challenges, EachServesOnceWithinItsLifetime) {
  ChallengeTable table;
  const auto t0 = ChallengeTable::Clock::time_point{} + 24h;
  const std::string a = table.Issue(t0), b = table.Issue(t0), c = table.Issue(t0);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((std::set<std::string>{a, b, c}).size(), 3u);

  // One second short of ten minutes still passes, while exactly ten minutes is refused below: the
  // lifetime excludes its end.
  EXPECT_TRUE(table.Take(a, t0 + 9min + 59s));
  // The time given is earlier than the first use, so age cannot be the cause of this refusal.
  EXPECT_FALSE(table.Take(a, t0 + 1s)) << "used already";
  EXPECT_FALSE(table.Take(b, t0 + 10min)) << "expired";
  // At t0 this challenge would be in time; it fails because the late attempt above already removed
  // it.
  EXPECT_FALSE(table.Take(b, t0)) << "an expired one presented is gone too";
  EXPECT_FALSE(table.Take("", t0));
  EXPECT_FALSE(table.Take(std::string(64, '0'), t0)) << "never issued";
  EXPECT_TRUE(table.Take(c, t0));
}

TEST(Challenges, TheTableStaysBounded) {
  ChallengeTable table(100);
  const auto t0 = ChallengeTable::Clock::time_point{} + 24h;
  const std::string first = table.Issue(t0);
  std::string last;
  // These 1000 come a second after the first one, which makes it the oldest when the table of 100
  // has to drop entries.
  for (int i = 0; i < 1000; ++i) last = table.Issue(t0 + 1s);
  EXPECT_LE(table.size(), 100u);
  EXPECT_FALSE(table.Take(first, t0 + 2s)) << "the oldest make room";
  EXPECT_TRUE(table.Take(last, t0 + 2s));
  // Expired ones go as new ones come.
  table.Issue(t0 + 11min);
  // Challenges issued at one second are now 10 min 59 s old, so only the one just issued stays.
  EXPECT_EQ(table.size(), 1u);
}

TEST(AvatarRules, RegistrationTakesOnlyWhatTheWizardDraws) {
  // The accepted base: each case below changes one field of a copy, so a refusal is due to that
  // field. Hex colours may mix upper and lower case.
  const AvatarConfig wizard{"circle", "#00e85a", "#1A2A1E", "neutre", "etoile", "mechant", "bandana"};
  EXPECT_TRUE(AvatarFromWizard(wizard));
  EXPECT_TRUE(AvatarFromWizard({})) << "empty fields draw the defaults";
  struct Case {
    const char* what;
    std::string AvatarConfig::*field;
    std::string value;
  } cases[] = {
      {"another shape", &AvatarConfig::Shape, "square"},
      {"a named colour", &AvatarConfig::BodyColor, "red"},
      {"a short colour", &AvatarConfig::BgColor, "#fff"},
      {"a colour with markup", &AvatarConfig::BodyColor, "#00e85a\"/><script>"},
      {"a huge colour", &AvatarConfig::BodyColor, "#" + std::string(640 * 1024, 'a')},
      {"an older expression", &AvatarConfig::Expression, "fou"},
      {"unknown eyes", &AvatarConfig::Eyes, "Gros"},
      {"unknown mouth", &AvatarConfig::Mouth, "neutre "},
      {"unknown accessory", &AvatarConfig::Accessory, "tiara"},
  };
  for (const auto& c : cases) {
    AvatarConfig a = wizard;
    a.*c.field = c.value;
    EXPECT_FALSE(AvatarFromWizard(a)) << c.what;
  }
}

TEST(AvatarRules, NoDrawingIsLongerThanTheBound) {
  // Registration refuses such a colour, but the renderer is called directly here and must keep to
  // its bound even for 655,361 characters.
  const std::string huge = "#" + std::string(640 * 1024, 'a');
  size_t longest = 0;
  for (const char* eyes : {"normal", "gros", "en_amande", "fermes", "etoile"}) {
    for (const char* mouth : {"neutre", "sourire", "triste", "fou", "mechant"}) {
      for (const char* acc : {"aucun", "casquette", "chapeau", "couronne", "bandana"}) {
        for (const std::string& colour : {std::string("#ffffff"), huge}) {
          AvatarConfig a{huge, colour, colour, huge, eyes, mouth, acc};
          longest = std::max(longest, renderAvatarSVG(a, 80).size());
        }
      }
    }
  }
  EXPECT_LE(longest, MaxAvatarSVGBytes);
  // A floor as well: drawings that came out nearly empty would meet the upper bound without
  // testing it.
  EXPECT_GT(longest, 800u);
}

TEST(LoginReturn, OnlyPathsOfThisSiteComeBack) {
  for (const char* kept : {"/", "/mine", "/address/BRV%20a?before=21", "/block/5#tx",
                           "/search?q=%40zoe", "/wallet/send", "/wallet/history?p=2"}) {
    EXPECT_EQ(ReturnPath(kept), std::optional<std::string>(kept)) << kept;
  }
  // Browsers read a backslash as a slash and drop tabs and newlines, so these forms can lead to
  // another host just as "//" does. Some of the site's own paths, such as /wallet and /login, are
  // refused too.
  for (const char* refused :
       {"", "mine", "//evil.exemple/", "/\\evil.exemple", "/\t/evil.exemple", "/\n/evil",
        "https://evil.exemple/", "javascript:alert(1)", " /mine", "/a\\b", "/x\x7f",
        "/wallet", "/wallet?next=/mine", "/wallet/register", "/wallet/logout", "/login",
        "/register", "/verify?token=ab", "/api/stats"}) {
    EXPECT_EQ(ReturnPath(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(ReturnPath("/" + std::string(3000, 'a')), std::nullopt);

  // The target travels as one query value: its own "?", "&", "+" and escapes survive.
  EXPECT_EQ(LoginHref("/mine"), "/wallet?next=/mine");
  // Here "?" becomes %3F, "=" %3D, "&" %26 and "+" %2B, and the "%" of %20 becomes %25, giving
  // %2520; slashes stay. One decoding gives the whole target back.
  EXPECT_EQ(LoginHref("/wallet/send?to=BRVa&x=1+2%20"),
            "/wallet?next=/wallet/send%3Fto%3DBRVa%26x%3D1%2B2%2520");
}

}  // namespace
}  // namespace brv
