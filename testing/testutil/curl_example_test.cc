/*
 * Checks the two steps that make a request out of a documented curl line. ShellWords splits a line
 * under the shell's quoting rules, and ParseCurlExample reads method, URL, path, body, form and
 * output from one. Both give a result that tests false for input they refuse, so the tests assert
 * it before dereferencing.
 */
#include "testing/testutil/curl_example.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::testutil {
namespace {

// The quoting the reference's lines use splits as the shell splits it.
TEST(ShellWords, SplitsAsTheShellDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // The fourth line closes its single quotes, adds a double-quoted ' and opens them again: three
  // adjoining pieces make one word. In the fifth, the backslash drops away before " and $ inside
  // double quotes, and outside them it keeps the blank in the word.
  const std::vector<Case> cases = {
      {"curl -s $V/health", {"curl", "-s", "$V/health"}},
      {R"(curl "$V/api/tree?root=p&dir=src")", {"curl", "$V/api/tree?root=p&dir=src"}},
      {R"(-d '{"a": "b c"}')", {"-d", R"({"a": "b c"})"}},
      {R"('Review yesterday'"'"'s commits')", {"Review yesterday's commits"}},
      {R"("{\"k\": \$x}" a\ b)", {R"({"k": $x})", "a b"}},
      {"  a   b  ", {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto words = ShellWords(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // A quote left open refuses the whole line instead of giving the words before it.
  EXPECT_FALSE(ShellWords("curl -d '{\"a\": 1}"));
  EXPECT_FALSE(ShellWords("curl \"open"));
}

TEST(ParseCurlExample, TakesMethodURLBodyFormAndOutput) {
  auto put = ParseCurlExample(
      R"(curl -s -X PUT "$V/api/file?root=project&path=todo.md" -d '{"content": "hi\n"}')");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(put->url, "$V/api/file?root=project&path=todo.md");
  // The path is the URL without the leading $V and without the query.
  EXPECT_EQ(put->path, "/api/file");
  EXPECT_EQ(put->body, R"({"content": "hi\n"})");

  auto upload = ParseCurlExample(R"(curl -s -X POST "$V/api/upload?root=project" -F files=@a.pdf)");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->form, (std::vector<std::pair<std::string, std::string>>{{"files", "@a.pdf"}}));
  EXPECT_FALSE(upload->body);

  auto body_only = ParseCurlExample(R"(curl -s $V/api/config/export -d '{}' > out.json)");
  ASSERT_TRUE(body_only);
  // With no -X, -d alone makes the method POST, as curl does.
  EXPECT_EQ(body_only->method, "POST");
  EXPECT_EQ(body_only->output, "out.json");

  auto get = ParseCurlExample("curl -s $V/api/dirs");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->path, "/api/dirs");

  // An assignment is no curl command, and a curl without a URL is no request.
  EXPECT_FALSE(ParseCurlExample("V=http://127.0.0.1:7331"));
  EXPECT_FALSE(ParseCurlExample("curl -s"));
}

}  // namespace
}  // namespace velnor::testutil
