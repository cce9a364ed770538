// Wall-clock times as the service stores them: RFC 3339 text with up to nine fraction digits.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base {

// A wall-clock instant with nanosecond precision; the zero value is 0001-01-01T00:00:00Z.
// Any instant from year 1 to far beyond 9999 is held exactly, so old times and the zero time
// survive a round trip through text.
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  // nsec outside [0, 1e9) is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  // Unix nanoseconds; saturates outside what int64 holds (before 1678, after 2262, and so for
  // the zero time): check IsZero first.
  int64_t UnixNanos() const;
  int64_t Unix() const;
  int64_t UnixMilli() const;
  // Saturates like UnixNanos.
  std::chrono::system_clock::time_point SysTime() const;
  // RFC 3339 in UTC: "2026-12-16T14:56:00.5Z"; trailing fraction zeros dropped.
  std::string Format() const;
  std::string String() const { return Format(); }
  Time Add(std::chrono::nanoseconds d) const;
  // t - o; saturates at the limits of nanoseconds, as Go's Sub does.
  std::chrono::nanoseconds Sub(const Time& o) const;
  // Rounds down to a multiple of d since the zero time; d <= 0 gives t unchanged.
  Time Truncate(std::chrono::nanoseconds d) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0 .. 999999999
};

// Parses RFC 3339 with or without a fraction (up to nine digits are kept) and with "Z" or a
// numeric offset; the result is the same instant in UTC.
Result<Time> ParseTime(std::string_view text);
// Formats in UTC with a strftime layout ("%Y/%m/%d %H:%M:%S"); %S is whole seconds.
std::string FormatUTC(const Time& t, std::string_view strftime_layout);

}  // namespace velnor::base
