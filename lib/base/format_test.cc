/*
 * Checks the formatting functions against literal expected texts, so a change of even one
 * character in their output fails here. Each test is a table or a run of direct comparisons, and
 * the tests share no state. The expectations are non-fatal, so one run reports every mismatch.
 */
#include "lib/base/format.h"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // FmtArg keeps only a pointer to a vector or an Error, so both must live until Sprintf returns;
  // the temporary Error() below lasts to the end of its full expression.
  std::vector<std::string> list = {"a", "b c"};
  Error err = NewError("boom");
  // Precision counts characters, not bytes: %.3s keeps three characters, nine bytes of UTF-8.
  Case cases[] = {
      {Sprintf("%s/%d", "x", 42), "x/42"},
      {Sprintf("%v %v %v", true, 1.5, -3), "true 1.5 -3"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%5d|%-4s|%03d", 7, "ab", 5), "    7|ab  |005"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%.2f %f", 3.14159, 1.0), "3.14 1.000000"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", 72h), "72h0m0s"},
      {Sprintf("%s", 1500ms), "1.5s"},
      {Sprintf("%d", 2s), "2000000000"},
      {Sprintf("%v %q", list, list), "[a b c] [\"a\" \"b c\"]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%.3s", "日本語です"), "日本語"},
      {Sprintf("%c", 0x65E5), "日"},
      {Sprintf("%v", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%d", static_cast<int64_t>(-9223372036854775807LL - 1)), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, Quote) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  EXPECT_EQ(Quote("\t\\"), "\"\\t\\\\\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\u00ad"), "\"\\u00ad\"");
  EXPECT_EQ(Quote("\U0001F600"), "\"\U0001F600\"");
}

TEST(FormatTest, Durations) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},
      {1100ns, "1.1µs"}, {2200us, "2.2ms"},
      {250ms, "250ms"},  {1500ms, "1.5s"},
      {90s, "1m30s"},    {72h, "72h0m0s"},
      {-5s, "-5s"},      {3601s + 1ms, "1h0m1.001s"},
  };
  // The wanted text labels a failure, since all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.want;
}

// The rows bracket the switch to exponent form: 100000 and 0.0001 stay plain, 1e6 and 0.00001 do
// not.
TEST(FormatTest, Floats) {
  struct {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},
               {100000, "100000"},
               {1e6, "1e+06"},
               {1234567, "1.234567e+06"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {-2.25, "-2.25"},
               {0.1, "0.1"},
               {3, "3"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace velnor::base
