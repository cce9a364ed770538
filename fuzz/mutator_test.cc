/*
 * Checks dictionary reading on accepted and refused text, and that two mutators built alike give
 * the same mutants within the size limit.
 */
#include "fuzz/mutator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::fuzz {
namespace {

TEST(ParseDictionary, ReadsQuotedTokensWithEscapes) {
  auto dict = ParseDictionary(
      "# a comment\n"
      "\n"
      "\"plain\"\n"
      "  named=\"a\\\"b\\\\c\"  \n"
      "\"\\x00\\xff\\x0d\\x0a\"\n");
  ASSERT_TRUE(dict) << dict.error().Message();
  EXPECT_EQ(*dict, (std::vector<std::string>{"plain", "a\"b\\c", std::string("\0\xff\r\n", 4)}));

  // In turn: no quote, no closing quote, an unknown escape, and \x with a single hex digit.
  for (const char* bad : {"unquoted\n", "\"open\n", "\"bad \\q escape\"\n", "\"\\x4\"\n"}) {
    EXPECT_FALSE(ParseDictionary(bad)) << bad;
  }
}

TEST(Mutator, RepeatsForOneSeedAndKeepsToTheLengthLimit) {
  // The 300-byte seed exceeds the limit of 256 given below, so it exercises the larger cap.
  const std::vector<std::string> seeds = {"{\"a\":[1,2,3]}", std::string(300, 'x'), ""};
  const std::vector<std::string> dict = {"\"key\":"};
  Mutator a(7, &seeds, &dict, 256);
  Mutator b(7, &seeds, &dict, 256);
  bool changed = false;
  for (int i = 0; i < 20000; ++i) {
    const std::string& next = a.Next();
    ASSERT_EQ(next, b.Next());
    // A mutant grows to the limit, or to the size of a larger seed it came from.
    ASSERT_LE(next.size(), 300u);
    // Without this, a Next that returned seeds untouched would pass.
    changed = changed || (next != seeds[0] && next != seeds[1] && next != seeds[2]);
  }
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace velnor::fuzz
