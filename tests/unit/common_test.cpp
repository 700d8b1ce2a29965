/*
 * Checks the shared helpers for text, time, files, settings and console output, mostly with tables
 * of inputs and wanted results walked by a loop that prints the failing case. Several tests touch
 * state of the whole process, such as environment variables, the time zone or the file size limit,
 * so the order of change, call and restore matters in them. Those that use relative file names
 * work inside a TempDir, which serves as the current directory while it lives.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/output.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "tests/unit/test_util.h"

namespace brv {
namespace {

using namespace std::chrono_literals;

TEST(Duration, CompactUnitForm) {
  // Below a second one unit is chosen and the fraction loses its trailing zeros, without rounding
  // up: 999999 ns stays 999.999µs. From a minute upwards the smaller units are written even when
  // they are zero, as in 2m0s and 1h0m5s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {812300000ns, "812.3ms"},
      {1ms, "1ms"},
      {2500ms, "2.5s"},
      {83250ms, "1m23.25s"},
      {120s, "2m0s"},
      {3605s, "1h0m5s"},
      {1234567891ns, "1.234567891s"},
      {-2500ms, "-2.5s"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

TEST(LocalTime, UsesProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // is only tested for null, which tells a variable that was unset from one that was empty.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(1742000000), "2025-03-15 00:53:20");
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // Paris is one hour ahead of UTC in mid-March, before summer time begins.
  EXPECT_EQ(FormatLocalTime(1742000000), "2025-03-15 01:53:20");
  // Times from a peer can be anything: the year is never overflowed, past the calendar the
  // seconds are shown as they are.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The year 2147484000 is above the largest int, 2147483647, although the count from 1900 that
  // struct tm keeps, 2147482100, still fits. Adding 1900 in an int would overflow.
  EXPECT_EQ(FormatLocalTime(67767987354681600).substr(0, 11), "2147484000-");
  EXPECT_EQ(FormatLocalTime(INT64_MAX), "9223372036854775807 s");
  // For such a year the requested format is dropped and the text begins with the year, as in the
  // default form.
  EXPECT_EQ(FormatLocalTime(67767987354681600, "%d/%m/%Y").substr(0, 11), "2147484000-");
  EXPECT_EQ(FormatLocalTime(-62167219200), "0000-01-01 00:00:00");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(DotEnv, Format) {
  auto vars = ParseDotEnv(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED = padded value   \n"
      "INLINE=abc # trailing comment\n"
      "HASH=abc#def\n"
      "SINGLE='it''s # not a comment'\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\"\"\n"
      "EMPTY=\n"
      "CRLF=dos\r\n"
      "not an assignment\n"
      "URL=mongodb://u:p@h:27017/?x=1\n");
  // A blank before # starts a comment, so INLINE is cut and HASH is not. Blanks around the name
  // and the value are dropped, and so is the carriage return of a DOS line end.
  EXPECT_EQ(vars["PLAIN"], "value");
  EXPECT_EQ(vars["EXPORTED"], "yes");
  EXPECT_EQ(vars["SPACED"], "padded value");
  EXPECT_EQ(vars["INLINE"], "abc");
  EXPECT_EQ(vars["HASH"], "abc#def");
  // A single-quoted value ends at the next single quote, and what follows on the line is ignored.
  EXPECT_EQ(vars["SINGLE"], "it");
  // Double quotes are the form in which \n and \" are decoded.
  EXPECT_EQ(vars["DOUBLE"], "line1\nline2 \"q\"");
  EXPECT_EQ(vars["EMPTY"], "");
  EXPECT_EQ(vars["CRLF"], "dos");
  // The first = separates name from value; the later one belongs to the address.
  EXPECT_EQ(vars["URL"], "mongodb://u:p@h:27017/?x=1");
  // A line without = is skipped and does not spoil the lines around it.
  EXPECT_EQ(vars.count("not"), 0u);
}

TEST(DotEnv, ExistingVariablesWin) {
  test::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(".env", "BRV_T_SET=file\nBRV_T_EMPTY=file\nBRV_T_NEW=file\n", 0644).ok());
  ::setenv("BRV_T_SET", "env", 1);
  ::setenv("BRV_T_EMPTY", "", 1);
  ::unsetenv("BRV_T_NEW");
  ASSERT_TRUE(LoadDotEnv(".env").ok());
  EXPECT_STREQ(std::getenv("BRV_T_SET"), "env");
  // What counts is that the variable exists. Set to an empty text, it still keeps the file's value
  // out.
  EXPECT_STREQ(std::getenv("BRV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("BRV_T_NEW"), "file");
  EXPECT_FALSE(LoadDotEnv("missing.env").ok());
}

TEST(Files, AtomicReplaceKeepsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic("f.json", "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic("f.json", "two", 0644).ok());
  EXPECT_EQ(*ReadFileBounded("f.json", 100), "two");
  struct stat st;
  ASSERT_EQ(::stat("f.json", &st), 0);
  // The mode is the one given to the last write, so the file goes from 0600 to 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // A temporary file left beside the target would make this 2.
  EXPECT_EQ(entries, 1u);

  EXPECT_FALSE(ReadFileBounded("f.json", 2).ok());  // over the bound
  EXPECT_FALSE(ReadFileBounded("absent", 100).ok());
  EXPECT_FALSE(WriteFileAtomic("no/such/dir/f", "x", 0644).ok());
}

TEST(Files, FailedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const std::string old_text(4096, 'a');
  ASSERT_TRUE(WriteFileAtomic("chain.json", old_text, 0644).ok());

  // A file size limit makes the write fail halfway, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ kills the process when a file passes the limit. Ignored, it lets the write
  // fail with an error that WriteFileAtomic can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because a process without privileges could not raise the hard
  // one again. The 8192 bytes of the new text pass the 1000 allowed, while the old file of 4096
  // bytes is already on disk.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = WriteFileAtomic("chain.json", std::string(8192, 'b'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the checks, since both apply to the whole process,
  // including whatever the test program itself writes.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(s.ok());
  EXPECT_EQ(*ReadFileBounded("chain.json", 1 << 20), old_text);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // the temporary file is gone
}

// Shortened texts end and begin on whole UTF-8 characters, so what they put in a page or a log
// line stays valid UTF-8.
TEST(Text, CutsAtWholeCharacters) {
  struct Case { std::string in; size_t n; std::string prefix, suffix; };
  const std::string e = "\xC3\xA9";          // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";   // €, 3 bytes
  const std::string emoji = "\xF0\x9F\x92\xB0";  // 4 bytes
  // Both functions keep at most n bytes and drop a character that would be split. For BRV followed
  // by three é, 9 bytes in all, n = 4 ends inside the first é, so the prefix is BRV, while the
  // last 4 bytes are exactly two é. With n = 5 the prefix gains one é, and the suffix stays at two
  // because a fifth byte would be half a character.
  const Case cases[] = {
      {"BRVabc", 16, "BRVabc", "BRVabc"},
      {"BRV" + e + e + e, 4, "BRV", e + e},
      {"BRV" + e + e + e, 5, "BRV" + e, e + e},
      {"BRV" + euro + euro, 5, "BRV", euro},
      {"BRV" + emoji + "xyz", 6, "BRV", "xyz"},
      {"BRV" + emoji + "xyz", 7, "BRV" + emoji, emoji + "xyz"},
      {emoji + "a", 2, "", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Prefix(c.in, c.n), c.prefix) << c.in << " " << c.n;
    EXPECT_EQ(Utf8Suffix(c.in, c.n), c.suffix) << c.in << " " << c.n;
    EXPECT_EQ(ToValidUtf8(Utf8Prefix(c.in, c.n)), Utf8Prefix(c.in, c.n));
  }
  // BRV and twelve a make 15 bytes, and the é takes bytes 16 and 17, so the cut falls before it.
  EXPECT_EQ(shortAddr("BRV" + std::string(12, 'a') + e + "zz", 16), "BRV" + std::string(12, 'a') + "...");
}

// The port settings of the explorer, the node and the mail relay all read through ParsePort.
TEST(Text, PortsAreDigitsUpTo65535) {
  // An empty optional means refused, which keeps it apart from port 0. Leading zeros are accepted
  // within five digits; 99999 has the right length but is over the range. Signs, blanks and
  // hexadecimal are refused.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"0", 0},         {"8080", 8080},       {"65535", 65535},     {"00080", 80},
      {"65536", {}},    {"99999", {}},        {"123456", {}},       {"", {}},
      {"+80", {}},      {"-1", {}},           {" 80", {}},          {"80 ", {}},
      {"8o", {}},       {"0x50", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(ParsePort(text), port) << text;
}

// Prices, changes and rates from the market's outside services all read through this.
TEST(Text, PricesAreFiniteDecimalsOrNothing) {
  // One sign may come first and the whole text must be used. The text 1e999 has a good form but
  // overflows a double, so it gives nothing, as do the spelled-out infinities and NaN.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"108", 108.0},   {"0.00012", 0.00012}, {"-3.5", -3.5},  {"+2.25", 2.25},
      {"1e-7", 1e-7},   {"007.5", 7.5},       {"", {}},        {"+", {}},
      {"+-1", {}},      {"++1", {}},          {" 1", {}},      {"1 ", {}},
      {"1,5", {}},      {"NaN", {}},          {"inf", {}},     {"-infinity", {}},
      {"1e999", {}},    {"0x10", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseFiniteDouble(text), value) << text;
}

TEST(Text, TrimCaseAndHtml) {
  EXPECT_EQ(TrimBlanks(" \t\r\n\v\fBRV a \n"), "BRV a");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\xC2\xA0x"), "\xC2\xA0x");  // a no-break space is not an ASCII blank
  // Letters outside ASCII pass unchanged, byte for byte, so UTF-8 text is not damaged by the
  // change of case.
  EXPECT_EQ(AsciiLower("ÉtÉ BTC"), "ÉtÉ btc");
  EXPECT_EQ(AsciiUpper("été eth"), "éTé ETH");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Text, CaseFoldAndHexAreAsciiOnly) {
  EXPECT_TRUE(EqualFoldAscii("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));  // é and É are not folded
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);

  std::vector<uint8_t> bytes;
  EXPECT_TRUE(DecodeLowerHex("00ff7a", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
  // In turn: an odd number of digits, upper case, a letter that is no digit, and a blank.
  for (const char* bad : {"0", "FF", "0g", "0 "}) EXPECT_FALSE(DecodeLowerHex(bad, bytes)) << bad;
  // The span form needs exactly two digits per byte: six digits are refused for two bytes, four
  // are accepted.
  std::array<uint8_t, 2> fixed{};
  EXPECT_FALSE(DecodeLowerHex("00ff7a", std::span<uint8_t>(fixed)));  // the length is the span's
  EXPECT_TRUE(DecodeLowerHex("abcd", std::span<uint8_t>(fixed)));
  EXPECT_EQ(fixed[0], 0xab);
}

TEST(Settings, SecondsAreAPositiveWholeNumberOrIgnored) {
  const std::pair<const char*, int64_t> cases[] = {
      {"30", 30}, {"999999", 999999}, {"0", 7},  {"1000000", 7}, {"-5", 7},
      {"+5", 7},  {"1.5", 7},         {" 5", 7}, {"", 7},
  };
  for (const auto& [text, want] : cases) {
    test::ScopedEnv env("BRV_TEST_SECONDS", text);
    // SecondsSetting leaves out as it was when the text is refused, so the 7 put here is what
    // comes back. The accepted values lie between 1 and 999999: both 0 and 1000000 fall outside.
    std::chrono::seconds out{7};
    SecondsSetting("BRV_TEST_SECONDS", out);
    EXPECT_EQ(out.count(), want) << text;
  }
}

TEST(TimeFormats, HttpDatesAndUtcStamps) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  int64_t t = 0;
  ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  for (const char* bad : {"", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "yesterday"}) {
    EXPECT_FALSE(ParseHttpDate(bad, t)) << bad;
  }
  // The argument is in milliseconds, unlike UtcStamp below, which takes the same moment in
  // seconds. The fraction is left out when zero and loses its trailing zeros otherwise.
  EXPECT_EQ(FormatRfc3339Utc(1714564800000), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatRfc3339Utc(1714564800500), "2024-05-01T12:00:00.5Z");
  // Times before 1970 round down to the second before, so -1 ms is 23:59:59 and 999 ms and not a
  // negative fraction.
  EXPECT_EQ(FormatRfc3339Utc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(UtcStamp(1714564800), "20240501T120000Z");
}

// A console line carrying outside text stays one line that reads as it is: controls (C0 and
// C1), bidirectional overrides and line separators are written out.
TEST(Console, LinesShowWhatCouldForgeOrTurnThem) {
  test::CaptureStdout out;
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\r\x1b[2J\x7f", "a\\x0ab\\x0d\\x1b[2J\\x7f"},
      {"NEL\u0085 CSI\u009B[31m", "NEL\\u0085 CSI\\u009B[31m"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"(+11 BRV) \u202E\u2066\u200F\u061C", "(+11 BRV) \\u202E\\u2066\\u200F\\u061C"},
      {"\u200B\uFEFF", "\\u200B\\uFEFF"},
      {"lone \x9b and \xff", "lone \\x9b and \xff"},
      {"Nœud é 🎉 ✓", "Nœud é 🎉 ✓"},
  };
  for (const auto& [line, shown] : cases) {
    PrintLine(line);
    EXPECT_EQ(out.Take(), shown + "\n") << line;
  }
}

}  // namespace
}  // namespace brv
