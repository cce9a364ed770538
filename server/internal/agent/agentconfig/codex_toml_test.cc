#include "server/internal/agent/agentconfig/codex_toml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::agent::agentconfig {
namespace {

// Which lines continue a value begun above: multi-line strings of both kinds (escapes count
// only in basic ones), brackets and braces left open, and quotes and comments that hide them.
TEST(TomlContinuationLinesTest, LinesInsideAValueBegunAboveAreMarked) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<bool> continued;
  } cases[] = {
      {"plain", {"a = 1", "[table]", "b = 'x'"}, {false, false, false}},
      {"multi-line basic string, escaped quotes inside",
       {"key = \"\"\"", "text with \" and \\\"\"\" still inside", "end\"\"\"", "next = 1"},
       {false, true, true, false}},
      {"closed on its own line", {"k = \"\"\"one line\"\"\"", "n = [1]"}, {false, false}},
      {"multi-line literal string, no escapes",
       {"lit = '''", "no \\ escape '''", "after = 2"},
       {false, true, false}},
      {"array with brackets in strings and comments",
       {"arr = [", "  \"a]\", # ] in a comment", "  'b]'", "]", "x = 1"},
       {false, true, true, true, false}},
      {"nested inline table and array", {"x = { y = [1,", "2] }", "z = 3"}, {false, true, false}},
      {"hash and bracket inside strings",
       {"s = \"# not [ a comment\"", "t = 'it''s ['", "u = 1"},
       {false, false, false}},
      {"escaped quote in a basic string", {"s = \"a\\\"[\"", "v = 1"}, {false, false}},
      {"a comment opens nothing", {"# [ { \"\"\"", "w = 1"}, {false, false}},
      {"a closing bracket with nothing open", {"] }", "y = ["}, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TomlContinuationLines(c.lines), c.continued) << c.name;
  }
}

}  // namespace
}  // namespace velnor::agent::agentconfig
