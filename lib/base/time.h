// Wall-clock times as the service stores them: RFC 3339 text with up to nine fraction digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base {

// A wall-clock instant with nanosecond precision; the zero value is 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return zero_; }
  int64_t UnixNanos() const;  // 0 for the zero time is not meaningful; check IsZero first
  int64_t Unix() const;
  int64_t UnixMilli() const;
  std::chrono::system_clock::time_point SysTime() const;
  // RFC 3339 in UTC: "2026-12-16T14:56:00.5Z"; trailing fraction zeros dropped.
  std::string Format() const;
  std::string String() const { return Format(); }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;
  Time Truncate(std::chrono::nanoseconds d) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.zero_ != b.zero_) return a.zero_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.ns_ <=> b.ns_;
  }

 private:
  bool zero_ = true;
  int64_t ns_ = 0;  // Unix nanoseconds when not zero
};

// Parses RFC 3339 with or without a fraction and with "Z" or a numeric offset.
Result<Time> ParseTime(std::string_view text);
// Formats in UTC with fmt/date style layout (for log prefixes and the like).
std::string FormatUTC(const Time& t, std::string_view strftime_layout);

}  // namespace velnor::base
