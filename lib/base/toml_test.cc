#include "lib/base/toml.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::base {
namespace {

TEST(TomlKeyTest, BareWhenItCanBeElseAQuotedStringTomlReadsBack) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my-provider", "my-provider"},
      {"My_Provider2", "My_Provider2"},
      {"My Provider", "\"My Provider\""},
      {"a.b", "\"a.b\""},
      {"", "\"\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      // TOML has no \a, \v or \xNN: other control characters are \uXXXX.
      {"t\tn\nb\x07", "\"t\\tn\\nb\\u0007\""},
      {std::string("x\x01\x7f\v", 4), "\"x\\u0001\\u007F\\u000B\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\xc2\x85\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TomlKey(c.in), c.want) << c.in;
    if (!TomlBareKey(c.in)) {
      std::string back;
      ASSERT_TRUE(TomlUnquote(TomlKey(c.in), &back)) << c.in;
      EXPECT_EQ(back, c.in);
    }
  }
  // A TOML document is UTF-8: an invalid byte becomes U+FFFD.
  EXPECT_EQ(TomlKey("\xff"), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace velnor::base
