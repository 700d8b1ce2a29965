/*
 * Turns Unix times and durations into text and reads HTTP dates back. Calendar fields come from
 * localtime_r and gmtime_r, which fill the caller's own tm, so concurrent calls do not overwrite
 * each other's result. HTTP dates use the fixed English names in kDays and kMonths, because
 * strftime's names follow the locale. Durations are split and printed with integers, so no digit
 * is lost to floating-point rounding.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <ctime>

namespace brv {
namespace {

// Writes v / 10^prec with up to `prec` decimals, trailing zeros removed.
std::string Fixed(uint64_t v, int prec) {
  // The scale must fit in 64 bits, which limits prec to 19; the callers here pass 3, 6 and 9.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The remainder has lost its leading zeros, so they are put back: v = 1050 with prec 3 splits
    // into 1 and 50, padded to "050" and trimmed to "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatLocalTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // A time whose year does not fit the C library's calendar is shown as raw seconds.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds) + " s";
  char buf[96];
  // The year is widened before 1900 is added: a timestamp from a peer may put it near INT_MAX.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatLocalTime(int64_t unix_seconds, const char* strftime_format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  // The C library adds 1900 to the year in an int: years that would overflow take the plain form.
  if (tm.tm_year > 9999 - 1900) return FormatLocalTime(unix_seconds);
  char buf[64];
  // strftime returns 0 when the text does not fit in the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Negating the smallest int64_t would overflow, so one is added before and after: -5 becomes
    // 4, then 5.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  // Below one second a single unit is used, with as many decimals as it has digits of nanoseconds:
  // 1500 gives "1.5µs".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";

  const uint64_t second = 1000000000ULL;
  uint64_t hours = u / (3600 * second);
  u -= hours * 3600 * second;
  uint64_t minutes = u / (60 * second);
  u -= minutes * 60 * second;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once there are hours the minutes are written even when zero: 3605 seconds read "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += Fixed(u, 9) + "s";
  return out;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// False when the year does not fit in tm_year; `tm` is then not to be used.
bool UtcParts(int64_t unix_seconds, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  return gmtime_r(&t, &tm) != nullptr;
}
}  // namespace

std::string HttpDate(int64_t unix_seconds) {
  std::tm tm{};
  if (!UtcParts(unix_seconds, tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, int64_t& unix_seconds) {
  // sscanf needs a terminating null, which a string_view does not promise.
  const std::string s(text);
  char wday[4] = {}, mon[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  // The width in %3s leaves room for the terminating null in the 4-byte arrays.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wday, &day, mon, &year, &h, &m, &sec) != 7) {
    return false;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the process time zone.
  unix_seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

std::string FormatRfc3339Utc(int64_t unix_millis) {
  int64_t secs = unix_millis / 1000;
  int64_t frac = unix_millis % 1000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 ms gives
  // 0 s and -1, turned into -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  if (!UtcParts(secs, tm)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    // `frac` is not zero, so the trimming stops at a digit before it reaches the point: 500 gives
    // ".500", then ".5".
    std::string digits = f;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out + "Z";
}

std::string UtcStamp(int64_t unix_seconds) {
  std::tm tm{};
  if (!UtcParts(unix_seconds, tm)) return "";
  char buf[32];
  // The buffer holds the 16 characters of a four-digit year's stamp with room to spare.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace brv
