/*
 * Converts between instants, calendar fields and text. A Time holds seconds since year 1 and a
 * fraction that FromUnix keeps within 0 to 999999999; the conversions and arithmetic here build
 * their results through it. Sums are done in 128 bits and clamped to 64 at the end, so extreme
 * values saturate rather than wrap. Format and FormatUTC go through Split to get date and clock
 * fields, while ParseTime checks the text, turns the date into days and subtracts the zone offset.
 */
#include "lib/base/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "lib/base/format.h"

namespace velnor::base {
namespace {

using int128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kUnixToInternal = 62'135'596'800;

int64_t Clamp64(int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Rounds toward negative infinity, where C++ division rounds toward zero. For -1 / 86400 the
// quotient is 0 with a remainder, the signs differ, and the result is -1, which leaves second
// 86399 of the day before.
int128 FloorDiv(int128 a, int128 b) {
  int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of that March-based year: March 1 gives 0 and January 1 gives (153 * 10 + 2) / 5 = 306.
  // For 1970-01-01, era 4 and year 369 of it give 584388 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on day 146096, the
  // final day of an era, which would otherwise count as year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula in DaysFromCivil: day 306 gives mp 10, hence January 1, and the
  // year goes up by one again.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The broken-down UTC fields of seconds since year 1.
struct CivilFields {
  Civil date;
  int hour, minute, second;
  int64_t unix_days;
};

CivilFields Split(int64_t sec) {
  const int128 days = FloorDiv(sec, kSecondsPerDay);
  // Never negative, thanks to the floor: second -1 becomes day -1 at 23:59:59.
  const auto in_day = static_cast<int64_t>(sec - days * kSecondsPerDay);
  CivilFields f;
  f.unix_days = static_cast<int64_t>(days) - kUnixToInternal / kSecondsPerDay;
  f.date = CivilFromDays(f.unix_days);
  f.hour = static_cast<int>(in_day / 3600);
  f.minute = static_cast<int>(in_day / 60 % 60);
  f.second = static_cast<int>(in_day % 60);
  return f;
}

Time FromTotalNanos(int128 total) {
  // Nanoseconds since year 1 back into seconds and a fraction.
  const int128 sec = FloorDiv(total, kNanosPerSecond);
  const auto nsec = static_cast<int64_t>(total - sec * kNanosPerSecond);
  return Time::FromUnix(Clamp64(sec - kUnixToInternal), nsec);
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromUnixNanos(int64_t ns) {
  // Truncation leaves nsec zero or negative for times before 1970; FromUnix borrows a second where
  // needed.
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  return FromUnix(sec, nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = nsec / kNanosPerSecond;
    nsec -= carry * kNanosPerSecond;
    // For (10, -1) the carry is 0 and nsec still -1, so one second is borrowed: 9 s and 999999999
    // ns.
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --carry;
    }
    sec = Clamp64(static_cast<int128>(sec) + carry);
  }
  Time t;
  t.sec_ = Clamp64(static_cast<int128>(sec) + kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto since = tp.time_since_epoch();
  const auto sec = std::chrono::floor<std::chrono::seconds>(since);
  const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
  return FromUnix(sec.count(), nsec.count());
}

int64_t Time::UnixNanos() const {
  return Clamp64((static_cast<int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_);
}

int64_t Time::Unix() const { return Clamp64(static_cast<int128>(sec_) - kUnixToInternal); }

int64_t Time::UnixMilli() const {
  // The fraction counts forward from the second, so this rounds down before 1970 too: -1 s with
  // 999999999 ns gives -1000 + 999 = -1.
  return Clamp64((static_cast<int128>(sec_) - kUnixToInternal) * 1000 + nsec_ / 1'000'000);
}

std::chrono::system_clock::time_point Time::SysTime() const {
  using std::chrono::system_clock;
  const int128 ns = (static_cast<int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_;
  // The clock's own tick may be coarser than a nanosecond; convert without overflowing it.
  constexpr int128 kTicksPerSecond = system_clock::duration::period::den;
  const int128 ticks = FloorDiv(ns * kTicksPerSecond, kNanosPerSecond);
  return system_clock::time_point(system_clock::duration(Clamp64(ticks)));
}

namespace {

// Writes v (>= 0) in decimal with at least width digits, zero-padded, ending at end; returns
// where the digits start.
char* PutDigits(char* end, uint64_t v, int width) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    --width;
  } while (v != 0 || width > 0);
  return p;
}

}  // namespace

std::string Time::Format() const {
  const CivilFields f = Split(sec_);
  // Sign, up to 19 year digits and "-MM-DDTHH:MM:SS.nnnnnnnnnZ".
  char buf[64];
  char* const end = buf + sizeof(buf);
  char* p = end;
  *--p = 'Z';
  if (nsec_ != 0) {
    uint32_t frac = static_cast<uint32_t>(nsec_);
    int digits = 9;
    // Ends because frac is not zero. 120000000 becomes 12 with 2 digits; 40 becomes 4 with 8, and
    // the padding restores the zeros: .00000004.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    p = PutDigits(p, frac, digits);
    *--p = '.';
  }
  p = PutDigits(p, static_cast<uint64_t>(f.second), 2);
  *--p = ':';
  p = PutDigits(p, static_cast<uint64_t>(f.minute), 2);
  *--p = ':';
  p = PutDigits(p, static_cast<uint64_t>(f.hour), 2);
  *--p = 'T';
  p = PutDigits(p, static_cast<uint64_t>(f.date.day), 2);
  *--p = '-';
  p = PutDigits(p, static_cast<uint64_t>(f.date.month), 2);
  *--p = '-';
  const int64_t year = f.date.year;
  p = PutDigits(p, year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year), 4);
  if (year < 0) *--p = '-';
  return std::string(p, static_cast<size_t>(end - p));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  return FromTotalNanos(static_cast<int128>(sec_) * kNanosPerSecond + nsec_ + d.count());
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  const int128 diff = (static_cast<int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  return std::chrono::nanoseconds(Clamp64(diff));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  const int128 total = static_cast<int128>(sec_) * kNanosPerSecond + nsec_;
  // Multiples count from the start of year 1, not from 1970, and flooring picks the earlier one. A
  // d of seven days therefore cuts at Monday 00:00, as year 1 began on a Monday.
  return FromTotalNanos(FloorDiv(total, d.count()) * d.count());
}

Result<Time> ParseTime(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Time> {
    return Unexpected(Errorf("parsing time %q: %s", text, why));
  };
  // Read position shared by the two helpers below; both leave it alone when they fail.
  size_t pos = 0;
  // Reads exactly n digits.
  auto digits = [&](size_t n, int64_t* out) {
    if (pos + n > text.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, &year) || !literal('-') || !digits(2, &month) || !literal('-') ||
      !digits(2, &day) || !literal('T') || !digits(2, &hour) || !literal(':') ||
      !digits(2, &minute) || !literal(':') || !digits(2, &second)) {
    return fail("not an RFC 3339 time");
  }
  // The month goes first, since DaysIn uses it as an index. A second of 60 is refused, so leap
  // seconds do not parse.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Worth of the next digit in nanoseconds: ".25" adds 200000000 and 50000000. After nine digits
    // it is 0, so further ones are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: dropped, as Go does.
      nsec += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("not an RFC 3339 time");
  }
  int64_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!digits(2, &oh) || !literal(':') || !digits(2, &om)) return fail("not an RFC 3339 time");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail("not an RFC 3339 time");
  }
  if (pos != text.size()) return fail("extra text after the time");
  // Local time minus its offset is UTC: 00:30 at +01:00 on January 1 becomes 23:30 on December 31.
  // The date follows by itself because the sum is in seconds.
  const int64_t unix =
      DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(unix, nsec);
}

std::string FormatUTC(const Time& t, std::string_view strftime_layout) {
  const Time whole = t.Truncate(std::chrono::seconds(1));
  // Split counts from year 1, so the shift that Unix took off goes back on.
  const CivilFields f = Split(whole.Unix() + kUnixToInternal);
  std::tm tm{};
  tm.tm_year =
      static_cast<int>(std::clamp<int64_t>(f.date.year - 1900, -2'000'000'000, 2'000'000'000));
  tm.tm_mon = f.date.month - 1;
  tm.tm_mday = f.date.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // The remainder may be negative, hence the 7: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  tm.tm_wday = static_cast<int>(((f.unix_days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(f.unix_days - DaysFromCivil(f.date.year, 1, 1));
  tm.tm_gmtoff = 0;
  tm.tm_zone = "UTC";
  const std::string layout(strftime_layout);
  if (layout.empty()) return "";
  // strftime gives 0 both for an empty result and for a buffer too small: grow a few times.
  for (size_t size = layout.size() * 4 + 64; size <= (1u << 20); size *= 4) {
    std::string buf(size, '\0');
    const size_t n = std::strftime(buf.data(), buf.size(), layout.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  // A layout that expands to nothing also ends here, after each size has been tried.
  return "";
}

}  // namespace velnor::base
