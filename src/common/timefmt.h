#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace brv
