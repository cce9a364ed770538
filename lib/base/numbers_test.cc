/*
 * Runs ParseInt64 over a table of texts and wanted values, where std::nullopt stands for a
 * refusal.
 */
#include "lib/base/numbers.h"

#include <gtest/gtest.h>

namespace velnor::base {
namespace {

TEST(ParseInt64, GoDecimalForms) {
  // The rows include both ends of the range: INT64_MAX passes and one more gives nothing, while
  // "007" shows that leading zeros do not mean octal.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInt64(text), want) << text;
}

}  // namespace
}  // namespace velnor::base
