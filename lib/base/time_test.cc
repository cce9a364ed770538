/*
 * Checks Time against known instants, given as Unix seconds and as text. The tables for fractions
 * and for times around the epoch are run in both directions, formatting and parsing, so a mistake
 * in one of the two shows. The other tests cover the zero time, zone offsets, malformed text,
 * rounding, saturation at the 64-bit limits and ordering.
 */
#include "lib/base/time.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, FormatDropsTrailingFractionZeros) {
  const int64_t base = 1797432960;  // 2026-12-16T14:56:00Z
  struct Case {
    int64_t nsec;
    std::string want;
  } cases[] = {
      {0, "2026-12-16T14:56:00Z"},
      {500'000'000, "2026-12-16T14:56:00.5Z"},
      {123'456'789, "2026-12-16T14:56:00.123456789Z"},
      {120'000'000, "2026-12-16T14:56:00.12Z"},
      {1, "2026-12-16T14:56:00.000000001Z"},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromUnix(base, c.nsec);
    EXPECT_EQ(t.Format(), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, t) << c.want;
  }
}

// Years past 9999 keep all their digits.
TEST(TimeTest, FormatBeyondFourDigitYears) {
  // One second after 9999-12-31T23:59:59. ParseTime reads exactly four year digits, so this text
  // is not parsed back.
  EXPECT_EQ(Time::FromUnix(253402300800).Format(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1797432960, 40).Format(), "2026-12-16T14:56:00.00000004Z");
}

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto back = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->IsZero());
  EXPECT_EQ(*back, zero);
  // The same instant written with an offset is still the zero time.
  auto shifted = ParseTime("0001-01-01T09:00:00+09:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  // Zero means the start of year 1, not the Unix epoch; -5000000000 falls in 1811, well after it.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_LT(zero, Time::FromUnix(-5'000'000'000));
  EXPECT_EQ(zero.Unix(), -62135596800);
}

TEST(TimeTest, ParseOffsetsConvertToUTC) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2026-12-16T23:56:00+09:00", "2026-12-16T14:56:00Z"},
      {"2026-12-16T09:26:00.25-05:30", "2026-12-16T14:56:00.25Z"},
      {"2027-01-01T00:30:00+01:00", "2026-12-31T23:30:00Z"},
      {"2026-12-16T14:56:00.100000000Z", "2026-12-16T14:56:00.1Z"},
      {"2026-12-16T14:56:00.1234567891Z", "2026-12-16T14:56:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2026-12-16T14:56:00-00:00", "2026-12-16T14:56:00Z"},
  };
  // Comparing the formatted text shows the shift: -05:30 moves 09:26 forward to 14:56, and +01:00
  // moves 00:30 back across the year's end.
  for (const Case& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Format(), c.want) << c.in;
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  // 2026 is no leap year, so its February 29 fails here while 2024-02-29 passes in the test above.
  for (std::string_view bad :
       {"", "2026-12-16", "2026-12-16 14:56:00Z", "2026-12-16T14:56:00", "2026-12-16T14:56:00.Z",
        "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-32T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T14:60:00Z", "2026-12-16T14:56:60Z",
        "2026-12-16T14:56:00+24:00", "2026-12-16T14:56:00+0900", "2026-12-16T14:56:00Zjunk",
        "26-12-16T14:56:00Z"}) {
    auto t = ParseTime(bad);
    EXPECT_FALSE(t.has_value()) << bad;
  }
  // Pins the exact wording, with the input quoted by %q.
  EXPECT_EQ(ParseTime("2026-13-01T00:00:00Z").error().Message(),
            "parsing time \"2026-13-01T00:00:00Z\": month out of range");
}

TEST(TimeTest, BeforeTheEpoch) {
  struct Case {
    int64_t sec, nsec;
    std::string text;
  } cases[] = {
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {-2208988800, 0, "1900-01-01T00:00:00Z"},
      {-62135596800 + 86400, 1, "0001-01-02T00:00:00.000000001Z"},
      {-30610224000, 0, "1000-01-01T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  // The fraction counts forward from sec, so -1 with 500000000 is half a second before 1970 and
  // Unix still gives -1.
  for (const Case& c : cases) {
    const Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.Format(), c.text);
    EXPECT_EQ(t.Unix(), c.sec);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, t);
  }
  // -1 ns splits into 0 s and -1 ns, then borrows a second to become -1 s and 999999999 ns.
  EXPECT_EQ(Time::FromUnixNanos(-1).Format(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixNanos(), -1);
  EXPECT_EQ(Time::FromUnix(10, -1).Format(), "1970-01-01T00:00:09.999999999Z");
}

TEST(TimeTest, Conversions) {
  const Time t = Time::FromUnix(1797432960, 123'456'789);
  EXPECT_EQ(t.UnixNanos(), 1797432960123456789);
  EXPECT_EQ(t.UnixMilli(), 1797432960123);
  EXPECT_EQ(Time::FromUnixNanos(t.UnixNanos()), t);
  // Holds only where system_clock ticks in nanoseconds; with microsecond ticks the last 789 ns
  // would be lost.
  EXPECT_EQ(Time::FromSysTime(t.SysTime()), t);
  // 123456789 + 877000000 ns passes one second by 456789, so the seconds must go up.
  EXPECT_EQ(t.Add(877'000'000ns).Format(), "2026-12-16T14:56:01.000456789Z");
  EXPECT_EQ(t.Add(-24h).Format(), "2026-12-15T14:56:00.123456789Z");
  EXPECT_EQ(t.Add(1h).Sub(t), 1h);
  EXPECT_EQ(t.Sub(t.Add(1h)), -1h);
  EXPECT_EQ(t.Truncate(1s).Format(), "2026-12-16T14:56:00Z");
  EXPECT_EQ(t.Truncate(1h).Format(), "2026-12-16T14:00:00Z");
  EXPECT_EQ(t.Truncate(0s), t);
  // Goes to the earlier second; rounding toward 1970 would give midnight instead.
  EXPECT_EQ(Time::FromUnix(-1, 500'000'000).Truncate(1s).Format(), "1969-12-31T23:59:59Z");
  // The span from the zero time to now does not fit in nanoseconds: it saturates.
  EXPECT_EQ(t.Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().UnixNanos(), std::numeric_limits<int64_t>::min());

  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Needs a machine clock set later than December 2006.
  EXPECT_GT(now, t.Add(-20 * 365 * 24h));
  EXPECT_EQ(FormatUTC(t, "%Y/%m/%d %H:%M:%S"), "2026/12/16 14:56:00");
  // %j counts from 1 and tm_yday from 0: December 16 is 349 there and prints as 350.
  EXPECT_EQ(FormatUTC(t, "%a %j %Z"), "Wed 350 UTC");
  EXPECT_EQ(FormatUTC(Time(), "%m-%d %a %H:%M"), "01-01 Mon 00:00");
}

// Seconds are compared before nanoseconds, which is time order because the fraction stays below
// one second.
TEST(TimeTest, OrderFollowsTheInstant) {
  const Time a = Time::FromUnix(100, 5), b = Time::FromUnix(100, 6), c = Time::FromUnix(101);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(Time(), a);
  EXPECT_EQ(a, Time::FromUnixNanos(100'000'000'005));
}

}  // namespace
}  // namespace velnor::base
