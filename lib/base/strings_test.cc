#include "lib/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace velnor::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringsTest, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  hello \t\n", "hello"},
      {"\v\f\r x", "x"},
      {"\u00a0\u3000x y\u2028\u0085", "x y"},
      {"\u1680\u2000\u200a\u2029\u202f\u205f", ""},
      {"", ""},
      {"\u200bX\u200b", "\u200bX\u200b"},  // zero width space is not white space
      {"\xff \xfe", "\xff \xfe"},          // invalid bytes are not white space
      {" \xe3\x80", "\xe3\x80"},           // a cut U+3000 is not white space either
      {"\xe3\x80\x80\xe3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(Trimmed(c.in), c.want) << c.in;
  }
}

TEST(StringsTest, FirstNonBlank) {
  EXPECT_EQ(FirstNonBlank({}), "");
  EXPECT_EQ(FirstNonBlank({"", " \t", "\u3000"}), "");
  EXPECT_EQ(FirstNonBlank({"  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonBlank({"a", "b"}), "a");
}

TEST(StringsTest, EqualFoldTable) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "ab", false},
      {"abc", "abd", false},
      {"Ünïcödé", "üNÏCÖDÉ", true},
      {"Ÿ", "ÿ", true},
      {"Ĳsselmeer", "ĳSSELMEER", true},
      {"Ŀ", "ŀ", true},
      {"Ǆ", "ǅ", true},
      {"ǅ", "ǆ", true},
      {"Ǎ", "ǎ", true},
      {"Ɛ", "ɛ", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},  // final sigma and tonos
      {"ϑ", "Θ", true},
      {"ϴ", "θ", true},
      {"Ἀ", "ἀ", true},
      {"Привет", "пРИВЕТ", true},
      {"Ёж", "ёЖ", true},
      {"Ա", "ա", true},
      {"Ạ", "ạ", true},
      {"Ａｂｃ", "ａＢＣ", true},
      {"\u212a", "k", true},  // Kelvin sign
      {"\u017f", "S", true},  // long s
      {"\u00b5", "Μ", true},  // micro sign and capital mu
      {"ẞ", "ß", true},
      {"straße", "STRASSE", false},  // only simple folding
      {"İ", "i", false},             // Turkic dotted capital I has no simple folding
      {"ı", "I", false},
      {"A", "\u0410", false},  // Latin A and Cyrillic A
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(StringsTest, CaseMapping) {
  EXPECT_EQ(ToLower("HÉLLO Ωμέγα ПРИВЕТ İ ǅ ＡＢ"), "héllo ωμέγα привет i ǆ ａｂ");
  EXPECT_EQ(ToLower("A\377B"), "a\uFFFDb");
  EXPECT_EQ(ToLowerASCII("ÀBC-d"), "Àbc-d");
  EXPECT_EQ(ToUpperASCII("àbc-D"), "àBC-D");
}

TEST(StringsTest, SplitAndJoin) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a,,b,", ","), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a--b", "--"), ElementsAre("a", "b"));
  EXPECT_THAT(Split("日本", ""), ElementsAre("日", "本"));
  EXPECT_THAT(Split("", ""), IsEmpty());
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_EQ(JoinStrings(Split("x/y/z", "/"), "/"), "x/y/z");
}

TEST(StringsTest, Fields) {
  EXPECT_THAT(Fields("  a \u00a0b\u3000\tc  "), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(""), IsEmpty());
  EXPECT_THAT(Fields(" \n\t "), IsEmpty());
}

TEST(StringsTest, ReplaceAll) {
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("banana", "ana", "X"), "bXna");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("日本", "", "|"), "|日|本|");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");
}

TEST(StringsTest, UTF8Validity) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    size_t runes;
  } cases[] = {
      {"héllo", true, "héllo", 5},
      {"😀", true, "😀", 1},
      {"", true, "", 0},
      {"a\377b", false, "a\uFFFDb", 3},
      {"\xe2\x82", false, "\uFFFD\uFFFD", 2},            // cut sequence: each byte replaced
      {"\xc0\x80", false, "\uFFFD\uFFFD", 2},            // overlong NUL
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},  // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", 4},  // above U+10FFFF
      {"€\x80€", false, "€\uFFFD€", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << c.in;
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
  }
}

// Sequences and how much of each is a valid prefix.
struct UTF8PrefixCase {
  std::string seq;
  size_t valid;
};
const UTF8PrefixCase kUTF8PrefixCases[] = {
    {"é", 2},
    {"中", 3},
    {"😀", 4},
    {"\x7f", 1},
    {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
    {"\xed\x9f\xbf", 3},      // U+D7FF, below the surrogates
    {"\xff", 0},
    {"\x80", 0},
    {"\xbf\x80", 0},
    {"\xc0\x80", 0},  // overlong
    {"\xc1\xbf", 0},
    {"\xe0\x9f\xbf", 0},
    {"\xf0\x8f\xbf\xbf", 0},
    {"\xed\xa0\x80", 0},  // a surrogate
    {"\xf4\x90\x80\x80", 0},
    {"\xf5\x80\x80\x80", 0},
    {"\xe2\x82", 0},  // cut off (at the end, or before more text)
    {"a\xf0\x9f\x98", 1},
    {"\xc3"
     "a",
     0},                      // a lead byte followed by ASCII
    {"\xe4\xb8\xad\xad", 3},  // one continuation too many
};

// A piece's end holds back only what may begin a character it cuts short; whole characters and
// stray continuation bytes go with the piece.
TEST(StringsTest, WholeUTF8PrefixHoldsBackOnlyACutCharacter) {
  const struct {
    std::string s;
    size_t want;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"a\xc3", 1},
      {"a\xc3\xa9", 3},
      {"a\xe2\x82", 1},
      {"a\xe2\x82\xac", 4},
      {"a\xf0\x9f\x98", 1},
      {"a\xf0\x9f\x98\x80", 5},
      {"a\x80\x80\x80", 4},
      {"a\xff", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeUTF8Prefix(c.s), c.want) << base::Quote(c.s);
}

// The validator skips ASCII a word at a time: a sequence must be judged the same wherever it
// falls against the words' edges, and the valid prefix must end exactly before a bad byte.
TEST(StringsTest, UTF8PrefixAtEveryWordOffset) {
  for (const UTF8PrefixCase& c : kUTF8PrefixCases) {
    for (size_t at = 0; at <= 33; ++at) {
      for (size_t after : {0, 1, 17}) {
        const std::string s = std::string(at, 'a') + c.seq + std::string(after, 'b');
        const size_t want = c.valid == c.seq.size() ? s.size() : at + c.valid;
        EXPECT_EQ(ValidUTF8Prefix(s), want) << base::Quote(s);
        EXPECT_EQ(ValidUTF8(s), want == s.size()) << base::Quote(s);
      }
    }
  }
}

// Long texts are validated in blocks of many bytes, each judged against the bytes before it: a
// sequence must be judged the same wherever it falls against the blocks' edges, after text of
// any script, and the valid prefix must still end exactly before the first bad byte.
TEST(StringsTest, UTF8PrefixOfLongTexts) {
  for (std::string_view filler : {"a", "ж", "中", "😀"}) {
    for (const UTF8PrefixCase& c : kUTF8PrefixCases) {
      for (size_t chars = 0; chars <= 72; ++chars) {
        std::string before;
        for (size_t k = 0; k < chars; ++k) before += filler;
        for (size_t after : {0, 1, 40}) {
          std::string s = before + c.seq;
          for (size_t k = 0; k < after; ++k) s += k % 2 ? "b" : "ф";
          const size_t want = c.valid == c.seq.size() ? s.size() : before.size() + c.valid;
          EXPECT_EQ(ValidUTF8Prefix(s), want) << base::Quote(s);
        }
      }
    }
  }
  // A text cut off inside its last character, as a chunk of a file is.
  std::string text;
  while (text.size() < 4096) text += "línea — быстрая лиса 敏捷的棕色狐狸 😀\n";
  for (size_t cut = 4000; cut < 4096; ++cut) {
    const std::string_view s(text.data(), cut);
    size_t start = cut;
    while ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    EXPECT_EQ(ValidUTF8Prefix(s), start) << cut;
  }
}

TEST(StringsTest, FormatUintInBase) {
  EXPECT_EQ(FormatUint(0, 36), "0");
  EXPECT_EQ(FormatUint(35, 36), "z");
  EXPECT_EQ(FormatUint(36, 36), "10");
  EXPECT_EQ(FormatUint(255, 16), "ff");
  EXPECT_EQ(FormatUint(UINT64_MAX, 36), "3w5e11264sgsf");
}

TEST(StringsTest, TruncateRunes) {
  EXPECT_EQ(TruncateRunes("日本語", 2), "日本");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("a\377b", 2), "a\xff");
  EXPECT_EQ(TruncateRunes("abc", 0), "");
}

}  // namespace
}  // namespace velnor::base
