/*
 * Runs ParseMediaType over well-formed values, checking the type and parameters they yield, and
 * over malformed ones, checking the exact error message.
 */
#include "lib/base/mediatype.h"

#include <gtest/gtest.h>

namespace velnor::base {
namespace {

TEST(MediaType, ParsesTypesAndParameters) {
  // Multipart and Boundary are written with capitals on purpose: at("boundary") would throw if the
  // name were stored as given.
  auto m = ParseMediaType(R"(Multipart/Form-Data; Boundary="a b\"c"; charset=utf-8)");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->params.at("boundary"), "a b\"c");
  EXPECT_EQ(m->params.at("charset"), "utf-8");

  auto disp = ParseMediaType(R"(form-data; name="files"; filename="..\x.txt")");
  ASSERT_TRUE(disp);
  EXPECT_EQ(disp->type, "form-data");
  // A backslash escapes only a special character: a Windows name keeps its separators.
  EXPECT_EQ(disp->params.at("filename"), "..\\x.txt");
  EXPECT_EQ(ParseMediaType("text/plain;")->type, "text/plain");
}

TEST(MediaType, RefusesMalformedValues) {
  // The first fault met decides the message: "; a=b" fails on its empty type before the parameter
  // is looked at, and the quote before open is never closed.
  const std::pair<const char*, const char*> cases[] = {
      {"", "mime: no media type"},
      {"; a=b", "mime: no media type"},
      {"text plain", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/plain; a", "mime: invalid media parameter"},
      {"text/plain; a=\"open", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
  };
  for (auto [in, want] : cases) {
    auto m = ParseMediaType(in);
    ASSERT_FALSE(m) << in;
    EXPECT_EQ(m.error().Message(), want) << in;
  }
}

}  // namespace
}  // namespace velnor::base
