/*
 * Exercises the block explorer's web layer without opening a socket: routing, cross-site and rate
 * guards, client address lookup, escaping, page and avatar markup, static file helpers and the
 * worker pool. Requests are structs filled in by hand and handed straight to a handler or helper,
 * and the resulting Response or string is compared with literal text. Many tests loop over a table
 * of inputs and expected results, printing the input when a row fails. Markup is checked by exact
 * fragments, so a changed attribute order or spelling in the templates has to be matched here.
 * Rate limit windows are mostly driven by explicit time points, while the two tests that depend on
 * background threads poll until a five second deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "blockchain/chain.h"
#include "common/timefmt.h"
#include "explorer/accounts/accounts.h"
#include "web/templates.h"
#include "explorer/chain/chain_pages.h"
#include "web/escape.h"
#include "web/guards.h"
#include "explorer/explorer.h"
#include "web/http.h"
#include "explorer/site/layout.h"
#include "web/ratelimit.h"
#include "web/router.h"
#include "web/static_files.h"
#include "explorer/wallet/wallet.h"
#include "web/worker_pool.h"
#include "mempool/mempool.h"
#include "test_util.h"

// Avatar cases name only the fields they set; the others are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brv {
namespace {

using namespace std::chrono_literals;

// The explorer's own route table, without a server.
class RoutesTest : public testing::Test {
 protected:
  // Registers the routes in the fixture's own mux as well, so that a test can ask Lookup directly
  // which pattern wins. Answers from serve() do not pass through this mux but through the handler
  // that the explorer builds itself.
  RoutesTest() : bc(NewBlockchain()), explorer(bc, mp, "0") { explorer.registerRoutes(mux); }

  // Sends one GET through the complete handler chain and returns what it wrote. The path is stored
  // unchanged as both path and rawPath, so no percent-decoding takes place on the way in, and a
  // path may hold a plain space. The query is passed without its question mark.
  Response serve(const std::string& path, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.path = r.rawPath = path;
    r.rawQuery = query;
    Response w;
    explorer.buildHandler()(w, r);
    return w;
  }

  // Members are constructed in declaration order and destroyed in reverse. The explorer is built
  // from bc and mp, so both must stay above it.
  Blockchain bc;
  Mempool mp;
  Explorer explorer;
  ServeMux mux;
};

// Shows the three outcomes of a lookup: an exact pattern, the longest subtree pattern that covers
// the path, or a redirect. A pattern ending in a slash covers everything below it, so
// "/block/0000abc" goes to "/block/", whereas "/wallet/" is not covered by the exact "/wallet" and
// falls back to "/".
TEST_F(RoutesTest, ExactAndSubtreePatternsLongestWins) {
  // An empty pattern marks a path that is redirected instead of served, and an empty redirect
  // marks one that is served as it stands.
  struct Case {
    std::string path, pattern, redirect;
  };
  // Two causes of redirects appear here. "/block" has no pattern of its own but "/block/" exists,
  // so the slash is added. "//block//x" and "/a/../block/x" are not in clean form, so the client
  // is sent to the cleaned path before any pattern is chosen.
  const Case cases[] = {
      {"/", "/", ""},
      {"/nothing-here", "/", ""},
      {"/block/", "/block/", ""},
      {"/block/0000abc", "/block/", ""},
      {"/block", "", "/block/"},
      {"/static", "", "/static/"},
      {"/api/block", "", "/api/block/"},
      {"/api/block/12", "/api/block/", ""},   // longer than "/" and than nothing else
      {"/api/stats", "/api/stats", ""},
      {"/api/stats/", "/", ""},               // exact patterns take no subtree
      {"/api/news", "/api/news", ""},
      {"/api/news/react", "/api/news/react", ""},
      {"/api/news/other", "/", ""},
      {"/wallet", "/wallet", ""},
      {"/wallet/", "/", ""},
      {"/wallet/send", "/wallet/send", ""},
      {"/api/profile/some one", "/api/profile/", ""},
      {"/static/vendor/fonts/inter.css", "/static/", ""},
      {"/a/../block/x", "", "/block/x"},
      {"//block//x", "", "/block/x"},
      {"/static/./x", "", "/static/x"},
  };
  for (const auto& c : cases) {
    auto m = mux.Lookup(c.path);
    EXPECT_EQ(m.redirectPath, c.redirect) << c.path;
    EXPECT_EQ(m.pattern, c.pattern) << c.path;
    // A handler must be present exactly when a pattern matched. A redirect therefore comes without
    // a handler, and a caller has to look at redirectPath before calling anything.
    EXPECT_EQ(m.handler != nullptr, !c.pattern.empty()) << c.path;
  }
}

TEST_F(RoutesTest, AnswersCarrySecurityHeadersAndTheRouterForms) {
  Response missing = serve("/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.GetHeader("Content-Type"), "text/plain; charset=utf-8");

  // The query must survive the redirect byte for byte: "%20" stays encoded and is not turned into
  // a space.
  Response moved = serve("/block", "x=1&y=%20");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.GetHeader("Location"), "/block/?x=1&y=%20");

  // The ".." removes the piece "a b" before it, leaving "/block/c". Since that differs from the
  // requested path, the answer is a redirect and not the block page.
  Response odd = serve("/block/a b/../c");
  EXPECT_EQ(odd.status, 301);
  EXPECT_EQ(odd.GetHeader("Location"), "/block/c");

  // Both answers come from the router and not from a page handler, which shows that the headers
  // are added around the routing and not by each page.
  for (const Response* w : {&missing, &moved}) {
    EXPECT_EQ(w->GetHeader("X-Frame-Options"), "DENY");
    EXPECT_EQ(w->GetHeader("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w->GetHeader("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(w->GetHeader("Referrer-Policy"), "strict-origin-when-cross-origin");
  }
}

// The result is rooted at "/" and keeps a trailing slash. In "/a/../../b" the first ".." removes
// "a", the second finds nothing left above the root and is dropped, giving "/b". A final "." or
// ".." leaves a slash behind, as in "/a/b/.." to "/a/". A piece such as "..a" is an ordinary name.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},           {"/a/b", "/a/b"},      {"/a/b/", "/a/b/"},
      {"a", "/a"},        {"/../..", "/"},      {"/a/../../b", "/b"},  {"/a/./b/.", "/a/b/"},
      {"/a//b", "/a/b"},  {"/a/b/..", "/a/"},   {"/..a/b", "/..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// The slash at the start produces an empty first piece, so in "/block/5/x" the block number is at
// index 2. A trailing slash gives an empty last piece: "/block/" has three pieces and "/block"
// two, so code reading index 2 must check the size first.
TEST(PathPieces, SplitAtEverySlash) {
  EXPECT_EQ(PathPieces("/block/5/x"), (std::vector<std::string>{"", "block", "5", "x"}));
  EXPECT_EQ(PathPieces("/block/"), (std::vector<std::string>{"", "block", ""}));
  EXPECT_EQ(PathPieces("/block"), (std::vector<std::string>{"", "block"}));
}

TEST(VisibleFormat, InvisibleCharactersBecomeEscapesOtherTextStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"BRV\u202Eabc", "BRV\\u202Eabc"},           // right-to-left override
      {"BRV\u2066x\u2069", "BRV\\u2066x\\u2069"},  // isolates
      {"BRV\u200Bx\uFEFF", "BRV\\u200Bx\\uFEFF"},  // zero-width space, BOM
      {"a\nb\tc\x7F", "a\\u000Ab\\u0009c\\u007F"},
      {"\u00C2\u0085", "\u00C2\\u0085"},             // a C1 control after a letter
      {"Brimvale \u00E9t\u00E9 \U0001F680", "Brimvale \u00E9t\u00E9 \U0001F680"},
      {"bad \xFF\xC3 utf8", "bad \xFF\xC3 utf8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(VisibleFormat(in), want) << in;
  // HtmlAddress does both jobs at once: the override character becomes a visible escape and the
  // angle brackets become entities.
  EXPECT_EQ(HtmlAddress("<\u202E>"), "&lt;\\u202E&gt;");
}

TEST(CrossSite, OriginElseFetchSiteDecides) {
  test::ScopedEnv base("BASE_URL", "https://brimvale.example");
  struct Case {
    std::string origin, fetchSite;
    bool foreign;
  };
  // A present Origin settles the matter alone, so a matching one passes even beside "cross-site",
  // and one with another port is foreign even beside "same-origin". The text "null" counts as a
  // present, foreign origin. Without an Origin, Sec-Fetch-Site decides, and there "same-site" is
  // already foreign because a sibling host is not the same origin.
  const Case cases[] = {
      {"", "", false},                                    // scripts and curl send neither
      {"http://127.0.0.1:8080", "cross-site", false},     // the origin decides when present
      {"HTTP://127.0.0.1:8080", "", false},
      {"https://brimvale.example", "", false},           // behind a proxy: the public address
      {"http://127.0.0.1:8081", "same-origin", true},     // another port is another origin
      {"https://evil.example", "", true},
      {"null", "", true},
      {"", "same-origin", false},
      {"", "none", false},
      {"", "cross-site", true},
      {"", "same-site", true},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "POST";
    r.path = "/api/auth/login";
    r.headers = {{"Host", "127.0.0.1:8080"}};
    // An empty column means that the header is left out altogether, which is different from
    // sending it with an empty value.
    if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
    if (!c.fetchSite.empty()) r.headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    EXPECT_EQ(fromOtherSite(r), c.foreign) << c.origin << " / " << c.fetchSite;
  }
}

TEST(CrossSite, GuardRefusesForeignAndNonJSONStateChanges) {
  int served = 0;
  // The inner handler counts its calls, so the test can tell a request that was let through from
  // one the guard answered itself.
  Handler h = crossSiteGuard([&](Response& w, const Request&) { served++, w.status = 200; });
  struct Case {
    std::string method, path, contentType, body, fetchSite;
    int status;
  };
  // The order of the checks shows in the first row: it is both cross-site and not JSON, and 403
  // wins over 415. Content types are compared without regard to case or parameters, so
  // "Application/JSON; charset=utf-8" passes. A cross-site GET is normally let through, but
  // "/wallet/logout" is refused because it changes state despite its method.
  const Case cases[] = {
      {"POST", "/api/auth/login", "text/plain", "{}", "cross-site", 403},
      {"DELETE", "/api/posts", "", "", "cross-site", 403},
      {"GET", "/wallet/logout", "", "", "cross-site", 403},
      {"POST", "/api/auth/login", "text/plain", "{}", "", 415},
      {"POST", "/api/auth/login", "application/x-www-form-urlencoded", "a=b", "same-origin", 415},
      {"POST", "/api/auth/login", "Application/JSON; charset=utf-8", "{}", "same-origin", 200},
      {"POST", "/api/auth/login", "", "", "", 200},  // no body: the handler answers
      {"GET", "/api/stats", "", "", "cross-site", 200},
      {"POST", "/search", "text/plain", "x", "cross-site", 200},  // pages read nothing
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.body = c.body;
    if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
    if (!c.fetchSite.empty()) r.headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    Response w;
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.contentType;
    // Refusals are sent as JSON, also for "/wallet/logout", which lies outside "/api/".
    if (c.status != 200) {
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    }
  }
  // Four rows expect 200, and the handler must have run for exactly those. A guard that wrote an
  // error and still called on would raise this count.
  EXPECT_EQ(served, 4);
}

// Passes explicit times to allowAt, so a window of 60 seconds is checked without waiting.
TEST(RateLimiter, FixedWindowCountsRefusalsWithoutMovingIt) {
  RateLimiter rl(5, 60s);
  auto t0 = RateLimiter::Clock::now();
  // Uses up the limit of 5 at t0 through t0+4s. The window is fixed by the first of these calls,
  // so it ends at t0+60s whatever comes later.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.allowAt("k", t0 + i * 1s)) << i;
  EXPECT_FALSE(rl.allowAt("k", t0 + 6s));
  // Refusals keep coming until the window that began with the first request is over...
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(rl.allowAt("k", t0 + 59s));
  EXPECT_FALSE(rl.allowAt("k", t0 + 60s));  // the end itself still belongs to the window
  // ...and then a new window opens with a count of 1, whatever was refused before.
  EXPECT_TRUE(rl.allowAt("k", t0 + 60s + 1ms));
  // The call at t0+60.001s was number 1 of the new window, so four more fit and the next one is
  // refused.
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(rl.allowAt("k", t0 + 61s)) << i;
  EXPECT_FALSE(rl.allowAt("k", t0 + 61s));
  // Keys are counted apart.
  EXPECT_TRUE(rl.allowAt("other", t0 + 61s));
}

// With a limit of 2, a third call is refused only if it shares a key with the first two. That
// makes the refusal the proof that addresses with the same first 64 bits are counted together.
TEST(RateLimiter, IPv6ClientsShareTheirSlash64) {
  RateLimiter rl(2, 60s);
  auto t0 = RateLimiter::Clock::now();
  EXPECT_TRUE(rl.allowAt("2001:db8:1:2::1", t0));
  EXPECT_TRUE(rl.allowAt("2001:db8:1:2:ffff:1:2:3", t0));
  // The key is built from the parsed address and not from its spelling: "0db8" and "db8" give the
  // same number, so leading zeros do not open a fresh count.
  EXPECT_FALSE(rl.allowAt("2001:0db8:0001:0002::9", t0));  // the same /64, written otherwise
  EXPECT_TRUE(rl.allowAt("2001:db8:1:3::1", t0));            // the next /64 is another client
  EXPECT_TRUE(rl.allowAt("203.0.113.5", t0));
  EXPECT_TRUE(rl.allowAt("203.0.113.6", t0));  // IPv4 addresses stay apart
  EXPECT_EQ(limiterKey("2001:db8:1:2:aa:bb:cc:dd"), "2001:db8:1:2::/64");
  // Text that does not parse as an address is used as the key unchanged, which is why other tests
  // can use plain keys such as "k".
  EXPECT_EQ(limiterKey("not an address"), "not an address");
}

// The window of "old" ends at t0+60s and that of "new" at t0+90s. A bucket may go only after its
// end has passed, matching allowAt, which still counts a request made at the end itself; dropping
// it earlier would hand out a fresh count too soon.
TEST(RateLimiter, CleanupDropsOnlyEndedWindows) {
  RateLimiter rl(1, 60s);
  auto t0 = RateLimiter::Clock::now();
  rl.allowAt("old", t0);
  rl.allowAt("new", t0 + 30s);
  rl.cleanup(t0 + 60s);  // "old" ends exactly now: not strictly before
  EXPECT_EQ(rl.bucketCount(), 2u);
  rl.cleanup(t0 + 61s);
  EXPECT_EQ(rl.bucketCount(), 1u);
}

TEST(RateLimiter, CleanupTaskRunsOnItsOwn) {
  // Windows last 1 ms and the cleanup interval is 10 ms, so both buckets are soon due without any
  // call to cleanup().
  RateLimiter rl(1, 1ms, 10ms);
  rl.Allow("a");
  rl.Allow("b");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls instead of sleeping for a fixed time: a slow machine gets up to five seconds, and a
  // cleanup that does not run fails the test instead of hanging it.
  while (rl.bucketCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rl.bucketCount(), 0u);
}

TEST(ClientIP, KeysByAddressAndBelievesOnlyTrustedProxies) {
  // Commas and spaces both separate entries. An entry without a prefix length, such as "::1",
  // stands for that single address, and entries that make no sense are skipped without spoiling
  // the rest: "bogus" is no address, and 40 exceeds the 32 bits of an IPv4 address.
  ProxyList trusted = ProxyList::Parse("127.0.0.0/8, ::1 10.0.0.0/8 bogus 1.2.3.4/40");
  struct Case {
    std::string remote;
    std::vector<std::string> xff;  // one entry per header line
    std::string want;
  };
  const Case cases[] = {
      {"203.0.113.5", {}, "203.0.113.5"},                          // the port is never part of it
      {"203.0.113.5", {"198.51.100.7"}, "203.0.113.5"},            // not from a proxy: ignored
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.7, 10.0.0.1"}, "198.51.100.7"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},    // the client's own claim
      {"127.0.0.1", {"nonsense,198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1", {"198.51.100.7, nonsense"}, "127.0.0.1"},      // our proxy wrote garbage
      {"127.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},           // all ours: the far end
      {"127.0.0.1", {"1.1.1.1", "2.2.2.2"}, "2.2.2.2"},            // several header lines
      {"::1", {"2001:db8::1"}, "2001:db8::1"},
      {"127.0.0.1", {"::FFFF:198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1", {" 198.51.100.9 "}, "198.51.100.9"},
      {"1.2.3.4", {"9.9.9.9"}, "1.2.3.4"},                         // "/40" was refused
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteIP = c.remote;
    r.remotePort = 51234;
    for (const auto& v : c.xff) r.headers.emplace_back("x-forwarded-for", v);
    EXPECT_EQ(clientIP(r, trusted), c.want) << c.remote << " " << testing::PrintToString(c.xff);
  }
  EXPECT_TRUE(trusted.Contains("10.255.255.255"));
  EXPECT_FALSE(trusted.Contains("11.0.0.0"));
  EXPECT_TRUE(trusted.Contains("::ffff:127.0.0.9"));
  EXPECT_FALSE(trusted.Contains("::2"));
}

TEST(Escaping, HtmlScriptAndJson) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(ScriptString("</script>\"'\\"), R"("\u003c/script\u003e\"'\\")");
  // The input holds the real separator characters, while the expected raw string holds backslash
  // escapes as plain text.
  EXPECT_EQ(ScriptString("a\u2028b\u2029c&"), R"("a\u2028b\u2029c\u0026")");
  // The byte 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of the replacement
  // character U+FFFD.
  EXPECT_EQ(ScriptString(std::string("x\xff", 2)), "\"x\xEF\xBF\xBD\"");  // replaced, not thrown

  Response w;
  // The message is escaped inside the JSON string as well, so markup in it stays inert, and the
  // body ends with a newline.
  jsonError(w, "Trop <de> & tentatives", 429);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"Trop \\u003cde\\u003e \\u0026 tentatives\"}\n");

  Response plain;
  httpError(plain, "POST requis", 405);
  EXPECT_EQ(plain.body, "POST requis\n");
  EXPECT_EQ(plain.GetHeader("X-Content-Type-Options"), "nosniff");
}

// Wherever a page shows a value of outside origin, it comes out as text: escaped, never read as
// template text; pseudos, addresses and transaction lines also show their invisible characters.
TEST(Escaping, PagesShowOutsideValuesAsText) {
  // raw is what a stranger supplied, text is its HTML-escaped form, and address is the form that
  // additionally spells out invisible characters. The last two differ only in the row with U+202E.
  struct Value {
    std::string raw, text, address;
  };
  const Value values[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
       "&lt;img src=x onerror=alert(1)&gt;"},
      {"\"'&amp;", "&#34;&#39;&amp;amp;", "&#34;&#39;&amp;amp;"},
      {"{{x}}{{{content}}}", "{{x}}{{{content}}}", "{{x}}{{{content}}}"},
      {"a\u202Eb", "a\u202Eb", "a\\u202Eb"},
  };
  for (const Value& v : values) {
    User u;
    u.Pseudo = v.raw;
    u.Address = v.raw;
    auto b = std::make_shared<Block>();
    b->MinerAddress = v.raw;
    b->Transactions = {v.raw};
    // The same block is rendered without and with a miner pseudo, because the first shows the
    // address as a link and the second shows the pseudo.
    const std::string block = blockContent(*b, 1, ""), named = blockContent(*b, 1, v.raw);
    const std::string search = notFoundContent("Aucun résultat pour: " + v.raw, v.raw);
    // Pairs a rendered page with a fragment it must contain. Each fragment includes some
    // surrounding markup, so the value has to appear in the intended place and not merely
    // somewhere on the page.
    const std::pair<std::string, std::string> shown[] = {
        {page("T", "", "explorer", &u), "<svg width=\"28\""},  // the avatar stays a picture
        {page("T", "", "explorer", &u), "@" + v.address + "</a>"},
        {walletSidebar(u, "send"), "<div class=\"wside-pseudo\">@" + v.address + "</div>"},
        {homeContent(*b, 1, 0, {{b, v.raw}}), ">@" + v.address + "</a>"},
        {block, "<a class=\"mono wrap\" href=\"/address/" + HtmlEscape(EscapePath(v.raw)) + "\">" +
                    v.address + "</a>"},
        {block, "<td class=\"mono wrap\">" + v.address + "</td>"},
        {named, "data-pseudo=\"" + HtmlEscape(ScriptString(v.raw)) + "\">@" + v.address},
        {addressContent(v.raw, "", 0, MinedPage{}), "wrap\">" + v.address + "</span>"},
        {search, "Aucun résultat pour: " + v.text + "</h1>"},
        {search, "value=\"" + v.text + "\""},
        {mineHTML(&u), "id=\"m-address\">" + v.address + "</div>"},
        {verifySuccessHTML(v.raw), "Bienvenue @" + v.address + " !"},
        {profileHTML(u), "<svg width=\"80\""},
        {profileHTML(u), "wprofile-pseudo\">@" + v.address + "</div>"},
    };
    for (const auto& [html, expected] : shown) {
      EXPECT_NE(html.find(expected), std::string::npos) << v.raw << " as " << expected;
      // Looking for the raw value makes sense only if escaping changes it. For
      // "{{x}}{{{content}}}" raw and text are equal, so its presence is correct and the check is
      // skipped.
      if (v.raw != v.text) {
        EXPECT_EQ(html.find(v.raw), std::string::npos) << v.raw << " raw near " << expected;
      }
    }
  }
}

// Pins the whole drawing, attribute order included. With every field empty, the colours, eyes and
// mouth fall back to their defaults and no accessory is drawn.
TEST(Avatar, DefaultDrawingInFull) {
  EXPECT_EQ(renderAvatarSVG({}, 28),
            "<svg width=\"28\" height=\"28\" viewBox=\"0 0 100 100\" "
            "xmlns=\"http://www.w3.org/2000/svg\">"
            "<circle cx=\"50\" cy=\"50\" r=\"50\" fill=\"#1a2a1e\"/>"
            "<circle cx=\"50\" cy=\"35\" r=\"20\" fill=\"#00e85a\"/>"
            "<ellipse cx=\"50\" cy=\"65\" rx=\"18\" ry=\"20\" fill=\"#00e85a\"/>"
            "<circle cx=\"43\" cy=\"33\" r=\"3.5\" fill=\"#1a2a1e\"/>"
            "<circle cx=\"57\" cy=\"33\" r=\"3.5\" fill=\"#1a2a1e\"/>"
            "<line x1=\"44\" y1=\"43\" x2=\"56\" y2=\"43\" stroke=\"#1a2a1e\" stroke-width=\"2.5\" "
            "stroke-linecap=\"round\"/></svg>");
}

TEST(Avatar, FeaturesFollowTheConfig) {
  // Fragments that identify one feature each, so a row can say which eyes or mouth must appear and
  // which must not.
  const std::string bigEyes = "r=\"6\"", pupils = "cx=\"44\" cy=\"32\" r=\"2\"";
  const std::string roundEyes = "r=\"3.5\"", straight = "<line x1=\"44\" y1=\"43\"";
  const std::string wavy = "M40 42 Q45 50 50 43 Q55 36 60 43";
  struct Case {
    AvatarConfig cfg;
    std::vector<std::string> has, hasNot;
  };
  // Expression picks a matching pair of eyes and mouth, but gives way once Eyes is set: "fou" with
  // normal eyes loses its wavy mouth too and gets the straight one. Names are matched exactly, so
  // "Gros" is unknown and draws the default eyes, and an unknown accessory draws nothing.
  const Case cases[] = {
      {{.Expression = "fou"}, {bigEyes, pupils, wavy}, {roundEyes, straight}},
      {{.Expression = "fou", .Eyes = "normal"}, {roundEyes, straight}, {bigEyes, wavy}},
      {{.Expression = "pleure"}, {roundEyes, "M42 46 Q50 39 58 46"}, {straight}},
      {{.Expression = "gros_yeux"}, {bigEyes, straight}, {}},
      {{.Expression = "mechant"},
       {"M42 44 Q50 48 58 44", "x1=\"39\" y1=\"29\" x2=\"47\" y2=\"32\"",
        "x1=\"61\" y1=\"29\" x2=\"53\" y2=\"32\""},
       {straight}},
      {{.Eyes = "etoile", .Mouth = "sourire"},
       {"<text x=\"37\" y=\"38\" font-size=\"10\" fill=\"#1a2a1e\">★</text>", "M42 41 Q50 48 58 41"},
       {roundEyes}},
      {{.Eyes = "fermes"}, {"x1=\"40\" y1=\"33\" x2=\"46\" y2=\"33\"", straight}, {roundEyes}},
      {{.Eyes = "en_amande"}, {"rx=\"5\" ry=\"3\""}, {roundEyes}},
      {{.Eyes = "Gros", .Mouth = "wat", .Accessory = "tiara"}, {roundEyes, straight},
       {bigEyes, "<rect", "<polygon", "<path"}},
      {{.Accessory = "couronne"},
       {"<polygon points=\"38,22 42,12 50,18 58,12 62,22\" fill=\"#ffd700\" stroke=\"#b8860b\""},
       {}},
      {{.BodyColor = "#123456", .Accessory = "chapeau"},
       {"<rect x=\"35\" y=\"22\" width=\"30\" height=\"4\" rx=\"2\" fill=\"#123456\"/>",
        "<rect x=\"41\" y=\"10\" width=\"18\" height=\"13\" rx=\"3\" fill=\"#123456\"/>"},
       {}},
      {{.Accessory = "casquette"}, {"<rect x=\"36\" y=\"16\"", "<rect x=\"33\" y=\"19\""}, {}},
      {{.Accessory = "bandana"}, {"M32 38 Q50 45 68 38\" stroke=\"#00e85a\" stroke-width=\"5\""}, {}},
      // A colour that is not #rrggbb, stored before registrations were checked, is the default.
      {{.BodyColor = "\"/><script>x</script>", .BgColor = "#0A0b0C"},
       {"fill=\"#00e85a\"", "fill=\"#0A0b0C\""},
       {"script", "&#34;"}},
  };
  for (const auto& c : cases) {
    std::string svg = renderAvatarSVG(c.cfg, 60);
    for (const auto& s : c.has) EXPECT_NE(svg.find(s), std::string::npos) << s << "\n" << svg;
    for (const auto& s : c.hasNot) EXPECT_EQ(svg.find(s), std::string::npos) << s << "\n" << svg;
  }
  // Shape has no influence on the drawing: two configs that differ only there give identical
  // output.
  AvatarConfig a{.Shape = "circle", .BodyColor = "#ff0000", .Eyes = "gros"};
  AvatarConfig b = a;
  b.Shape = "square";
  EXPECT_EQ(renderAvatarSVG(a, 36), renderAvatarSVG(b, 36));
  EXPECT_EQ(renderAvatarSVGInline(a, 36), renderAvatarSVG(a, 36));
}

// Returns the text from the first occurrence of from, which is included, up to the next occurrence
// of to, which is not: between("xAyBz", "A", "B") is "Ay". It is empty if from is absent and runs
// to the end of s if to is absent.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  size_t b = s.find(to, a + from.size());
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(Page, VisitorAndSignedInUser) {
  // The body contains "{{content}}" on purpose: it must come out unchanged, which shows that
  // inserted text is not expanded a second time.
  std::string visitor = page("Bloc #3", "<p>{{content}} corps</p>", "explorer", nullptr);
  EXPECT_NE(visitor.find("<title>Bloc #3 — Brimvale</title>"), std::string::npos);
  EXPECT_NE(visitor.find("<main>\n<p>{{content}} corps</p>\n</main>"), std::string::npos);
  EXPECT_NE(visitor.find("<a href=\"/wallet\" class=\"nav-link\">Wallet</a>"), std::string::npos);
  EXPECT_EQ(visitor.find("id=\"publish-fab\""), std::string::npos);
  EXPECT_EQ(visitor.find("id=\"publish-modal-overlay\""), std::string::npos);
  EXPECT_NE(visitor.find("id=\"profile-modal\""), std::string::npos);
  EXPECT_NE(visitor.find("<script type=\"application/json\" id=\"site-data\">"
                         "{\"loggedIn\":false,\"pseudo\":\"\"}</script>"),
            std::string::npos);
  EXPECT_NE(visitor.find("--green: #00e85a;"), std::string::npos);  // the style sheet is inline
  EXPECT_EQ(visitor.find("https://"), std::string::npos);           // nothing from a CDN

  User u;
  u.Pseudo = "</script><b x='1'>\"";
  u.Address = "BRV0123456789abcdef0123456789abcdef";
  std::string signed_in = page("T", "", "wallet", &u);
  // Cut down to the user link, so the avatar and pseudo are looked for there and not in the rest
  // of the page.
  std::string nav = between(signed_in, "class=\"nav-link nav-user\"", "</a>");
  EXPECT_NE(nav.find("<svg width=\"28\""), std::string::npos);
  EXPECT_NE(nav.find(" @&lt;/script&gt;&lt;b x=&#39;1&#39;&gt;&#34;"), std::string::npos);
  EXPECT_NE(signed_in.find("id=\"site-data\">{\"loggedIn\":true,\"pseudo\":"
                           "\"\\u003c/script\\u003e\\u003cb x='1'\\u003e\\\"\"}</script>"),
            std::string::npos);
  EXPECT_EQ(signed_in.find(u.Pseudo), std::string::npos);
  EXPECT_NE(signed_in.find("id=\"publish-fab\""), std::string::npos);
  EXPECT_NE(signed_in.find("id=\"publish-modal-overlay\" class=\"publish-modal-overlay hidden\""),
            std::string::npos);
}

TEST(Page, OnlyExplorerAndMinerHighlight) {
  struct Case {
    std::string active;
    bool explorer, mine;
  };
  // "Mine" with a capital must highlight nothing, since the name is compared exactly.
  for (const Case& c : {Case{"explorer", true, false}, Case{"mine", false, true},
                        Case{"wallet", false, false}, Case{"Mine", false, false}}) {
    std::string html = page("T", "", c.active, nullptr);
    EXPECT_EQ(html.find("href=\"/\" class=\"nav-link active\"") != std::string::npos, c.explorer)
        << c.active;
    EXPECT_EQ(html.find("href=\"/mine\" class=\"nav-link active\"") != std::string::npos, c.mine)
        << c.active;
    EXPECT_EQ(html.find("href=\"/wallet\" class=\"nav-link active\""), std::string::npos);
  }
  // The returned class starts with a space, so it can be appended directly to an existing class
  // attribute.
  EXPECT_EQ(activeClass("mine", "mine"), " active");
  EXPECT_EQ(activeClass("mine", "explorer"), "");
}

TEST(Page, WalletSidebar) {
  User u;
  u.Pseudo = "a<b";
  u.Address = "BRV0123456789abcdef0123456789abcdef";
  std::string html = walletSidebar(u, "history");
  EXPECT_NE(html.find("@a&lt;b"), std::string::npos);
  EXPECT_NE(html.find("BRV0123456...89abcdef"), std::string::npos);
  EXPECT_NE(html.find("<svg width=\"52\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/wallet/history\" class=\"wnav-item active\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/wallet/send\" class=\"wnav-item\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/wallet/logout\" class=\"wnav-item logout\">D&#233;connexion"),
            std::string::npos);
  // The first and last occurrence coincide, so there is just one. Had there been none, both would
  // be npos and equal too; the check for the history entry above rules that out.
  EXPECT_EQ(html.find(" active"), html.rfind(" active"));  // one highlighted entry

  // Addresses of up to 22 characters stay whole. At 23 the middle is replaced: the first 10
  // characters, three dots and the last 8 make 21.
  EXPECT_EQ(sidebarAddress(std::string(22, 'x')), std::string(22, 'x'));
  EXPECT_EQ(sidebarAddress("abcdefghij" + std::string(5, '-') + "12345678"),
            "abcdefghij...12345678");
}

TEST(Page, LogoMark) {
  std::string svg = logoBRV(32);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(svg.rfind("<svg width=\"32\" height=\"32\" viewBox=\"0 0 60 60\"", 0), 0u);
  EXPECT_NE(svg.find("<linearGradient id=\"brv-grad\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"),
            std::string::npos);
  EXPECT_TRUE(svg.ends_with("<circle cx=\"30\" cy=\"46\" r=\"2.2\" fill=\"#00e85a\"/></svg>"));
}

TEST(StaticFiles, TypesAndDates) {
  // Only the part after the last dot counts, regardless of case. A name without an extension gives
  // an empty type, which the caller has to handle.
  EXPECT_EQ(contentTypeByExtension("mine.worker.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("a.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("inter.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeByExtension("brimvale"), "");
  EXPECT_EQ(HttpDate(1742000000), "Sat, 15 Mar 2025 00:53:20 GMT");
  int64_t t = 0;
  // Stops the test on failure, because the comparison of t below means nothing unless the date was
  // parsed.
  ASSERT_TRUE(ParseHttpDate("Sat, 15 Mar 2025 00:53:20 GMT", t));
  EXPECT_EQ(t, 1742000000);
  EXPECT_FALSE(ParseHttpDate("yesterday", t));
}

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpTheNext) {
  // Shared with the workers, which may still be returning when the test ends.
  auto release = std::make_shared<std::latch>(1);
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  WorkerPool pool(1, 8, 1s);
  // This task holds its thread until the latch is released, which happens only after the check at
  // the end.
  pool.Submit([release] { release->wait(); });
  pool.Submit([second_ran] { *second_ran = true; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!*second_ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  // Must not stop the test on failure: the latch below still has to be released, or the first task
  // would wait forever.
  EXPECT_TRUE(*second_ran);
  release->count_down();
}

}  // namespace
}  // namespace brv
