#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brv {

// "YYYY-MM-DD HH:MM:SS" in the process time zone, the year in as many digits as it needs;
// "<seconds> s" for a time beyond the calendar.
std::string FormatLocalTime(int64_t unix_seconds);
// The time in the process time zone in a strftime form, e.g. "%d/%m %H:%M"; "" if out of range,
// the plain form above past the year 9999.
std::string FormatLocalTime(int64_t unix_seconds, const char* strftime_format);

// Compact unit form of an elapsed time: "0s", "850ns", "1.5µs", "812.3ms", "2.5s", "1m23.25s",
// "1h0m5s" (trailing zeros of the decimals dropped).
std::string FormatDuration(std::chrono::nanoseconds d);

int64_t NowUnix();

// The HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT", and its reading (false when malformed).
std::string HttpDate(int64_t unix_seconds);
bool ParseHttpDate(std::string_view text, int64_t& unix_seconds);

// RFC 3339 in UTC, with the milliseconds when there are any: "2024-05-01T12:00:00.5Z".
std::string FormatRfc3339Utc(int64_t unix_millis);

// A compact UTC stamp for file names: "20240501T120000Z".
std::string UtcStamp(int64_t unix_seconds);

}  // namespace brv
