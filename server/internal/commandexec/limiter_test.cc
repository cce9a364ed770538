#include "server/internal/commandexec/limiter.h"

#include <string>

#include "gtest/gtest.h"

namespace velnor::commandexec {
namespace {

std::string Seq(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (from + i) % 26));
  return s;
}

TEST(ByteRingTest, KeepsTheLastBytesInOrder) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> writes;
  };
  for (const Case& c : std::vector<Case>{{"exactly full", 65536, {65536}},
                                         {"one write over", 65536, {70000}},
                                         {"two writes over", 65536, {40000, 40000}},
                                         {"under", 100, {30, 20}},
                                         {"wraps to zero", 100, {60, 40}},
                                         {"many small", 7, {3, 3, 3, 3}}}) {
    ByteRing ring(c.size);
    std::string all;
    for (size_t n : c.writes) {
      std::string chunk = Seq(n, all.size());
      ring.Write(chunk);
      all += chunk;
    }
    const size_t keep = std::min(all.size(), c.size);
    EXPECT_EQ(ring.Bytes(), all.substr(all.size() - keep)) << c.name;
    EXPECT_EQ(ring.Len(), keep) << c.name;
  }
  ByteRing ring(4);
  ring.Write("abcdef");
  ring.Reset();
  EXPECT_EQ(ring.Bytes(), "");
  ring.Write("");
  EXPECT_EQ(ring.Len(), 0u);
}

TEST(OutputLimiterTest, FlushReportsTheLastWindowAndCountsWhatItLost) {
  OutputLimiter lim(65536, 16384);
  EXPECT_FALSE(lim.Flush().report);  // nothing written
  lim.Write(std::string(20000, 'a'));
  FlushResult f = lim.Flush();
  EXPECT_TRUE(f.report);
  EXPECT_EQ(f.text, std::string(16384, 'a'));
  EXPECT_EQ(f.skipped, 3616);
  EXPECT_FALSE(lim.Flush().report);  // a new window, still empty
  lim.Write("bc");
  f = lim.Flush();
  EXPECT_EQ(f.text, "bc");
  EXPECT_EQ(f.skipped, 0);
  EXPECT_EQ(lim.TotalBytes(), 20002);
  EXPECT_EQ(lim.TailBytes(), 20002);
  EXPECT_EQ(lim.Tail().size(), 20002u);
}

// The mended fault: a cut character at the end used to empty the whole text.
TEST(OutputLimiterTest, CutCharactersAreDroppedOnlyAtTheEdges) {
  const std::string e_acute = "\xC3\xA9";        // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // €, 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  struct Case {
    const char* name;
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", ""},
           {"valid", "ab" + euro + "c", "ab" + euro + "c"},
           {"last byte starts a two-byte char", "abc\xC3", "abc"},
           {"two of three bytes at the end", "abc" + euro.substr(0, 2), "abc"},
           {"three of four bytes at the end", "x" + smile.substr(0, 3), "x"},
           {"whole four-byte char at the end", "x" + smile, "x" + smile},
           {"cut at the front", euro.substr(1) + "next", "next"},
           {"cut at both ends", smile.substr(2) + e_acute + "z" + smile.substr(0, 1),
            e_acute + "z"},
           {"invalid byte inside is kept",
            "a\xFF"
            "b",
            "a\xFF"
            "b"},
           {"only continuation bytes", "\x80\x80", ""},
       }) {
    EXPECT_EQ(ValidUTF8Tail(c.in), c.out) << c.name;
  }
  // Output whose last byte starts a character is not lost: the tail keeps everything before it.
  OutputLimiter lim(8, 8);
  lim.Write("hello \xC3");
  EXPECT_EQ(lim.Tail(), "hello ");
}

TEST(OutputLimiterTest, ACharacterSplitBetweenWindowsReachesTheNextWindowWhole) {
  const std::string euro = "\xE2\x82\xAC";
  OutputLimiter lim(1024, 64);
  lim.Write("price " + euro.substr(0, 1));
  FlushResult a = lim.Flush();
  EXPECT_EQ(a.text, "price ");
  EXPECT_EQ(a.skipped, 0);
  EXPECT_FALSE(lim.Flush().report);  // the held byte alone is nothing to report
  lim.Write(euro.substr(1) + " 5");
  FlushResult b = lim.Flush();
  EXPECT_EQ(b.text, euro + " 5");
  EXPECT_EQ(b.skipped, 0);
  EXPECT_EQ(lim.Tail(), "price " + euro + " 5");

  // A window that lost its front to the ring starts at the next whole character; the cut is
  // not counted as skipped.
  OutputLimiter small(1024, 4);
  small.Write("ab" + euro + "cd");  // 7 bytes: the window keeps "\x82\xAC" "cd"
  FlushResult c = small.Flush();
  EXPECT_EQ(c.text, "cd");
  EXPECT_EQ(c.skipped, 3);
}

}  // namespace
}  // namespace velnor::commandexec
