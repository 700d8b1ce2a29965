/*
 * Checks how passwords are hashed and verified, and how login sessions are created, read, ended
 * and swept. The password tests set PASSWORD_SALT themselves, because the digests depend on it.
 * The session tests run a SessionTable on a clock they move by hand and a lookup that knows one
 * account, so expiry needs no waiting; the pruner test also waits on a real thread. The last test
 * uses the free functions, which share one table.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/unit/test_util.h"

namespace brv {
namespace {

// Digests below were computed with Python's hashlib, independently of this code.
constexpr char kLegacyDefault[] =
    "192141a9fb2542be238672b7bb359eb2037169282c50c13b793e3d461b4996b1";
constexpr char kScryptSalt[] = "000102030405060708090a0b0c0d0e0f";

TEST(Password, LegacyHashIsSha256OfPasswordThenSalt) {
  test::ScopedEnv unset("PASSWORD_SALT", nullptr);
  EXPECT_EQ(HashPassword("motdepasse"), kLegacyDefault);
  EXPECT_EQ(HashPassword("motdepasse "),  // no trimming
            "4b49ba2c43500be42e11dda9f4dd338cebd23ea923a96dfc5404c308130d5fc9");
  {
    // An empty variable counts as a missing one: both give the same digest.
    test::ScopedEnv empty("PASSWORD_SALT", "");
    EXPECT_EQ(HashPassword("motdepasse"), kLegacyDefault);
  }
  test::ScopedEnv other("PASSWORD_SALT", "autre_sel");
  EXPECT_EQ(HashPassword("motdepasse"),
            "94d35eac8b0c73e2284dc35211d3297721e1c68bf134374cecae203ad6e9a0cb");
}

TEST(Password, NewHashesAreSaltedScryptThatVerify) {
  test::ScopedEnv unset("PASSWORD_SALT", nullptr);
  const std::string a = MakePasswordHash("motdepasse");
  const std::string b = MakePasswordHash("motdepasse");
  // The stored form is the scheme, scrypt's N, r and p, a 16-byte salt and a 32-byte digest, the
  // last two in lower-case hex.
  EXPECT_TRUE(
      std::regex_match(a, std::regex("scrypt\\$16384\\$8\\$1\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
      << a;
  EXPECT_NE(a, b);  // a salt of its own per hash
  EXPECT_TRUE(VerifyPassword(a, "motdepasse"));
  EXPECT_TRUE(VerifyPassword(b, "motdepasse"));
  EXPECT_FALSE(VerifyPassword(a, "motdepasse "));
  EXPECT_FALSE(VerifyPassword(a, "Motdepasse"));
  EXPECT_FALSE(VerifyPassword(a, ""));
  EXPECT_FALSE(NeedsRehash(a));

  // The pepper takes part: another PASSWORD_SALT no longer verifies.
  test::ScopedEnv other("PASSWORD_SALT", "autre_sel");
  // The stored text holds no sign of the pepper, so changing the variable makes hashes made
  // earlier fail.
  EXPECT_FALSE(VerifyPassword(a, "motdepasse"));
}

TEST(Password, VerifyAcceptsBothFormsAndRehashRule) {
  test::ScopedEnv unset("PASSWORD_SALT", nullptr);
  const std::string salt = kScryptSalt;
  const std::string vector16k = "scrypt$16384$8$1$" + salt +
                                "$95caf4d4d515a789fb932deb2091b50e98fe57a1728cac749051aba7f6a1cdde";
  const std::string vector1k = "scrypt$1024$8$1$" + salt +
                               "$78a0316f0511c791a09d7e54e296eda40dabbbd2a8e23d958b98d86f23709293";
  // The two results are independent: NeedsRehash sees only the stored text, so an old-form hash
  // asks for a new one even when the password was wrong.
  struct Case {
    std::string stored, password;
    bool verifies, rehash;
  };
  // The malformed scrypt rows include a missing digest, an N that is no power of two, an N of
  // 4194304 (128 × N × 8 bytes is 4 GiB), a leading zero, a trailing "$" and a digest one digit
  // short. They verify nothing and ask for a rehash. So does the old form in upper case: letter
  // case counts there.
  const std::vector<Case> cases = {
      {kLegacyDefault, "motdepasse", true, true},  // old form: verify, then store anew
      {kLegacyDefault, "motdepass", false, true},
      {vector16k, "motdepasse", true, false},  // an independent scrypt at today's cost
      {vector16k, "motdepassf", false, false},
      {vector1k, "motdepasse", true, true},  // valid but cheaper than today's cost
      {"192141A9FB2542BE238672B7BB359EB2037169282C50C13B793E3D461B4996B1", "motdepasse", false,
       true},
      {"", "", false, true},
      {"scrypt$", "motdepasse", false, true},
      {"scrypt$16384$8$1$" + salt, "motdepasse", false, true},
      {"scrypt$16383$8$1$" + salt + "$" + std::string(64, '0'), "motdepasse", false, true},
      {"scrypt$4194304$8$1$" + salt + "$" + std::string(64, '0'), "motdepasse", false, true},
      {"scrypt$016384$8$1$" + salt + "$" + std::string(64, '0'), "motdepasse", false, true},
      {vector16k + "$", "motdepasse", false, true},
      {vector16k.substr(0, vector16k.size() - 1), "motdepasse", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(VerifyPassword(c.stored, c.password), c.verifies);
    EXPECT_EQ(NeedsRehash(c.stored), c.rehash);
  }
}

TEST(Token, Is64LowerHexDigitsFromARandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = GenerateToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so 50 entries mean that no token came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Session, CookieValueIsTheFirstWellFormedOne) {
  // No value and an empty value differ: a bare name gives nothing, while "brv_session=" gives an
  // empty string. Enclosing quotes and outer spaces are removed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"brv_session=abc", "abc"},
      {"theme=dark; brv_session=abc; other=1", "abc"},
      {"  brv_session=abc  ", "abc"},
      {"brv_session=\"abc\"", "abc"},
      {"brv_session=abc; brv_session=def", "abc"},
      {"brv_session=a\\b; brv_session=def", "def"},  // malformed values are skipped
      {"BRV_SESSION=abc", std::nullopt},             // names are case-sensitive
      {"xbrv_session=abc; brv_sessionx=abc", std::nullopt},
      {"brv_session", std::nullopt},
      {"brv_session=", ""},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(SessionCookieValue(header), want) << header;
  }
}

// A table on a clock the test moves, and a user store of one account.
class SessionTest : public testing::Test {
 protected:
  // The clock reads now_ at each call, so a test moves the table's time by assigning to now_.
  SessionTest() : table_([this] { return now_; }) {
    ObjectId::FromHex("65f1a2b3c4d5e6f708192a3b", alice_.ID);
    alice_.Pseudo = "alice";
    lookup_ = [this](const ObjectId& id) -> Result<User> {
      ++lookups_;
      if (id == alice_.ID) return alice_;
      return Error("utilisateur introuvable");
    };
  }
  // A browser sends back only name and value, without the attributes that SetCookie carries.
  static std::string Cookie(const NewSession& s) { return "brv_session=" + s.Token; }

  // Declared before table_, hence set before the table is given a clock that reads it.
  Time now_ = Time(std::chrono::milliseconds(1'760'000'000'000));
  SessionTable table_;
  User alice_;
  UserLookup lookup_;
  int lookups_ = 0;
};

TEST_F(SessionTest, CreateSetsTheCookieAndGetFindsTheUser) {
  NewSession s = table_.CreateSession(alice_.ID);
  EXPECT_TRUE(std::regex_match(s.Token, std::regex("[0-9a-f]{64}")));
  // Max-Age is in seconds: 7 × 24 × 3600 = 604800.
  EXPECT_EQ(s.SetCookie,
            "brv_session=" + s.Token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  Result<User> u = table_.GetSession("lang=fr; " + Cookie(s), lookup_);
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(u->Pseudo, "alice");
}

TEST_F(SessionTest, FailuresNameTheirCause) {
  EXPECT_EQ(table_.GetSession("", lookup_).message(), "pas de session");
  EXPECT_EQ(table_.GetSession("theme=dark", lookup_).message(), "pas de session");
  EXPECT_EQ(table_.GetSession("brv_session=" + std::string(64, 'a'), lookup_).message(),
            "session expirée");
  // None of the requests above named a known session, so the account lookup never ran.
  EXPECT_EQ(lookups_, 0);

  // A session whose account is gone gives the store's own error.
  ObjectId gone;
  ObjectId::FromHex("000000000000000000000001", gone);
  // CreateSession is given no lookup, so a missing account shows only when the session is read.
  NewSession s = table_.CreateSession(gone);
  EXPECT_EQ(table_.GetSession(Cookie(s), lookup_).message(), "utilisateur introuvable");

  // A new table (a restart) knows no old cookie.
  SessionTable restarted([this] { return now_; });
  // The token is valid in table_ but unknown to the other table; unknown and expired tokens get
  // the same message.
  EXPECT_EQ(restarted.GetSession(Cookie(table_.CreateSession(alice_.ID)), lookup_).message(),
            "session expirée");
}

// Reads one second before the limit, at it and one second after. The last read is refused without
// erasing the entry.
TEST_F(SessionTest, LifetimeEndsSevenDaysAfterCreation) {
  const Time created = now_;
  NewSession s = table_.CreateSession(alice_.ID);
  now_ = created + SessionLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(table_.GetSession(Cookie(s), lookup_).ok());
  now_ = created + SessionLifetime;  // not yet after ExpiresAt
  EXPECT_TRUE(table_.GetSession(Cookie(s), lookup_).ok());
  now_ = created + SessionLifetime + std::chrono::seconds(1);
  EXPECT_EQ(table_.GetSession(Cookie(s), lookup_).message(), "session expirée");
  EXPECT_EQ(table_.Size(), 1u);  // left for the sweep
}

TEST_F(SessionTest, DestroyEndsOnlyTheSentSessionAndAlwaysClears) {
  NewSession first = table_.CreateSession(alice_.ID);
  NewSession second = table_.CreateSession(alice_.ID);
  // Max-Age=0 tells the browser to drop the cookie; the same text comes back below when no cookie
  // was sent.
  EXPECT_EQ(table_.DestroySession(Cookie(first)), "brv_session=; Path=/; Max-Age=0");
  EXPECT_EQ(table_.GetSession(Cookie(first), lookup_).message(), "session expirée");
  EXPECT_TRUE(table_.GetSession(Cookie(second), lookup_).ok());
  EXPECT_EQ(table_.DestroySession(""), "brv_session=; Path=/; Max-Age=0");
  EXPECT_EQ(table_.Size(), 1u);
}

TEST_F(SessionTest, RequireAuthRedirectsToTheLoginPage) {
  NewSession s = table_.CreateSession(alice_.ID);
  AuthDecision ok = table_.RequireAuth(Cookie(s), lookup_);
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.Account.Pseudo, "alice");

  // A missing cookie and an unknown token lead to the same redirect.
  for (const std::string& header : {std::string(""), "brv_session=" + std::string(64, 'b')}) {
    AuthDecision no = table_.RequireAuth(header, lookup_);
    EXPECT_FALSE(no.Ok);
    EXPECT_EQ(no.HttpStatus, 302);
    EXPECT_EQ(no.Location, "/wallet");
  }
}

TEST_F(SessionTest, PruningDropsOnlyExpiredSessions) {
  NewSession old = table_.CreateSession(alice_.ID);
  now_ += std::chrono::hours(24 * 6);
  NewSession fresh = table_.CreateSession(alice_.ID);
  now_ += std::chrono::hours(24 * 2);  // the first is now past its lifetime
  // The clock stands at day 8: the first session is 8 days old and goes, the second is 2 days old
  // and stays.
  EXPECT_EQ(table_.PruneExpired(), 1u);
  EXPECT_EQ(table_.Size(), 1u);
  EXPECT_TRUE(table_.GetSession(Cookie(fresh), lookup_).ok());
  EXPECT_EQ(table_.PruneExpired(), 0u);
}

TEST_F(SessionTest, PrunerSweepsInTheBackgroundUntilStopped) {
  table_.CreateSession(alice_.ID);
  // now_ is a plain variable that the pruner's thread reads through the clock, so it is moved only
  // before the pruner starts and after it has stopped.
  now_ += SessionLifetime + std::chrono::seconds(1);
  {
    SessionPruner pruner(table_, std::chrono::milliseconds(5));
    // Allows about two seconds or more for a sweep due every 5 ms, and ends as soon as the table
    // is empty.
    for (int i = 0; i < 2000 && table_.Size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(table_.Size(), 0u);
    pruner.Stop();
    table_.CreateSession(alice_.ID);
    now_ += SessionLifetime + std::chrono::seconds(1);
    // Six sweep periods pass, enough for a pruner still running to remove the expired session.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(table_.Size(), 1u);  // stopped: no more sweeps
  }                                // destruction after Stop is fine
}

// The table outlives this test, so the test uses a fresh id and destroys the session it made.
TEST(Sessions, ProcessWideTableServesTheFreeFunctions) {
  User bob;
  bob.ID = ObjectId::Generate();
  UserLookup lookup = [&](const ObjectId& id) -> Result<User> {
    if (id == bob.ID) return bob;
    return Error("absent");
  };
  NewSession s = CreateSession(bob.ID);
  const std::string cookie = "brv_session=" + s.Token;
  EXPECT_TRUE(GetSession(cookie, lookup).ok());
  EXPECT_TRUE(RequireAuth(cookie, lookup).Ok);
  EXPECT_EQ(DestroySession(cookie), "brv_session=; Path=/; Max-Age=0");
  EXPECT_EQ(GetSession(cookie, lookup).message(), "session expirée");
}

}  // namespace
}  // namespace brv
