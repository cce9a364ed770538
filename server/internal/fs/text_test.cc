/*
 * Checks text recognition from the byte rules up to the final choice of an encoding: extensions
 * and media types, byte order marks, GB18030 structure, cutting chunks, and the decoders. The byte
 * rules are tested with tables of short byte strings, each with its expected kind or length. The
 * GB18030 decoder is also compared with python3's codec, through two files of records in a
 * temporary directory that are read in step. Literals that contain NUL bytes carry the s suffix,
 * because a plain C string would end at the first one.
 */
#include "server/internal/fs/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/test_support.h"
#include "server/internal/fs/text_internal.h"
#include "testing/testutil/peer.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;
using namespace std::string_literals;

// The list is a second copy of the table in text.cc, so a changed set of extensions has to be
// changed here too. Entries out of order there can show up as failed lookups, since the search is
// binary.
TEST(TextLikeExt, SetOfSeventyThreeComparedInLowerCase) {
  const char* all[] = {
      ".adoc",     ".bash",  ".bat",   ".c",    ".cc",     ".cjs",     ".cmd",   ".conf",
      ".config",   ".cpp",   ".cs",    ".css",  ".csv",    ".cts",     ".cxx",   ".dockerfile",
      ".env",      ".fish",  ".go",    ".gql",  ".gradle", ".graphql", ".h",     ".hh",
      ".hpp",      ".htm",   ".html",  ".ini",  ".java",   ".js",      ".json",  ".json5",
      ".jsonc",    ".jsx",   ".kt",    ".kts",  ".less",   ".log",     ".lua",   ".m",
      ".markdown", ".md",    ".mdx",   ".mjs",  ".mm",     ".mts",     ".php",   ".pl",
      ".pm",       ".proto", ".ps1",   ".py",   ".pyw",    ".r",       ".rb",    ".rs",
      ".rst",      ".sass",  ".scala", ".scss", ".sh",     ".sql",     ".swift", ".text",
      ".toml",     ".ts",    ".tsv",   ".tsx",  ".txt",    ".xml",     ".yaml",  ".yml",
      ".zsh"};
  EXPECT_EQ(std::size(all), 73u);
  for (const char* e : all) EXPECT_TRUE(IsTextLikeExt(e)) << e;
  EXPECT_TRUE(IsTextLikeExt(".TXT"));
  EXPECT_TRUE(IsTextLikeExt(".Md"));
  // Near misses: the whole extension has to match, with its dot and with nothing after it.
  for (const char* e : {"", ".", ".bin", ".png", "txt", ".txt2", ".exe"}) {
    EXPECT_FALSE(IsTextLikeExt(e)) << e;
  }
}

TEST(MimeTypeByExtension, CompiledInTable) {
  // The lookup relies on this order; in an unsorted table it could miss entries that the cases
  // below do not try.
  EXPECT_TRUE(internal::MimeTableSorted());
  EXPECT_EQ(MimeTypeByExtension(".png"), "image/png");
  EXPECT_EQ(MimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(MimeTypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(MimeTypeByExtension(".json"), "application/json");
  EXPECT_EQ(MimeTypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeTypeByExtension(".velnor-unknown"), "");
  EXPECT_EQ(MimeTypeByExtension(""), "");
}

TEST(ByteOrderMark, FromTheFirstBytes) {
  EXPECT_EQ(DetectByteOrderMark("\xFF\xFE"), ByteOrderMark::kUTF16LE);
  // The extra x shows that bytes behind the mark play no part.
  EXPECT_EQ(DetectByteOrderMark("\xFE\xFFx"), ByteOrderMark::kUTF16BE);
  EXPECT_EQ(DetectByteOrderMark("\xEF\xBB\xBF"), ByteOrderMark::kUTF8);
  EXPECT_EQ(DetectByteOrderMark("\xEF\xBB"), ByteOrderMark::kNone);
  EXPECT_EQ(DetectByteOrderMark("\xFF"), ByteOrderMark::kNone);
  EXPECT_EQ(DetectByteOrderMark(""), ByteOrderMark::kNone);
}

TEST(GB18030CharAt, ByteRangesOfTheStandard) {
  struct Case {
    std::string bytes;
    GBChar kind;
    size_t len;
  };
  // The cases sit on the edges of the ranges: 7F is the last single byte, 80 and FF never lead,
  // and 40 is the lowest second byte of a two-byte code. In the last two, the third byte is below
  // 81 and the fourth just above 39.
  const Case cases[] = {
      {"", GBChar::kIncomplete, 0},
      {"A", GBChar::kComplete, 1},
      {"\x7F", GBChar::kComplete, 1},
      {"\x80", GBChar::kInvalid, 0},
      {"\xFF\x40", GBChar::kInvalid, 0},
      {"\xD6", GBChar::kIncomplete, 0},
      {"\xD6\xD0", GBChar::kComplete, 2},
      {"\x81\x40", GBChar::kComplete, 2},
      {"\x81\x7F", GBChar::kInvalid, 0},
      {"\x81\xFF", GBChar::kInvalid, 0},
      {"\x81\x20", GBChar::kInvalid, 0},
      {"\x81\x30", GBChar::kIncomplete, 0},
      {"\x81\x30\x81", GBChar::kIncomplete, 0},
      {"\x94\x39\xFC\x36", GBChar::kComplete, 4},
      {"\x81\x30\x7F\x30", GBChar::kInvalid, 0},
      {"\x81\x30\x81\x3A", GBChar::kInvalid, 0},
  };
  for (const Case& c : cases) {
    GBCharInfo got = GB18030CharAt(c.bytes);
    EXPECT_EQ(got.kind, c.kind) << ::testing::PrintToString(c.bytes);
    if (c.kind == GBChar::kComplete) {
      EXPECT_EQ(got.len, c.len);
    }
  }
}

TEST(TrimIncompleteTail, CutsBackToWholeCharacters) {
  struct Case {
    std::string name;
    std::string bytes;
    bool text_like;
    ByteOrderMark bom;
    size_t keep;
  };
  // In "utf-8 cjk cut" a GB18030 walk would pair E4 B8 and AD E6 and cut at 4, inside the second
  // character, where 3 is right. In "gb invalid" the walk stops at 80, and none of the prefixes of
  // 3, 2 or 1 bytes is valid UTF-8, so all 4 bytes stay.
  const Case cases[] = {
      {"empty", "", true, ByteOrderMark::kNone, 0},
      {"not text-like", "ab\xE4", false, ByteOrderMark::kNone, 3},
      {"valid utf-8", "ab\xE4\xB8\xAD", true, ByteOrderMark::kNone, 5},
      {"utf-8 lead cut", "ab\xE4", true, ByteOrderMark::kNone, 2},
      {"utf-8 cut after two", "ab\xE4\xB8", true, ByteOrderMark::kNone, 2},
      // Whole CJK characters in UTF-8 that a GB18030 walk would pair wrongly.
      {"utf-8 cjk cut", "\xE4\xB8\xAD\xE6\x96", true, ByteOrderMark::kNone, 3},
      {"utf-8 emoji cut", "x\xF0\x9F\x98", true, ByteOrderMark::kNone, 1},
      {"utf-16 odd",
       "\xFF\xFE"
       "a\0b"s,
       true, ByteOrderMark::kUTF16LE, 4},
      {"utf-16 even",
       "\xFF\xFE"
       "a\0"s,
       true, ByteOrderMark::kUTF16LE, 4},
      {"gb two-byte cut", "\xD6\xD0\xCE", true, ByteOrderMark::kNone, 2},
      {"gb four-byte cut", "\xD6\xD0\x94\x39\xFC", true, ByteOrderMark::kNone, 2},
      {"gb whole", "\xD6\xD0\xCE\xC4", true, ByteOrderMark::kNone, 4},
      // An invalid sequence stops the GB18030 walk; the UTF-8 step then finds nothing to cut.
      {"gb invalid", "\xD6\xD0\x80\xCE", true, ByteOrderMark::kNone, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimIncompleteTail(c.bytes, c.text_like, c.bom), c.keep) << c.name;
  }
}

TEST(DecodeUTF16, SurrogatesAndOddBytes) {
  // "a" U+1F600 in little-endian, an unpaired high surrogate, an odd last byte.
  std::string le =
      "a\0"s
      "\x3D\xD8\x00\xDE"s
      "\x3D\xD8"s
      "b\0"s
      "x"s;
  // The second D83D is followed by the unit for b, which is no low surrogate, so it becomes U+FFFD
  // and b survives. The literal is split because b is a hex digit and would otherwise be read as
  // part of the \xBD escape.
  EXPECT_EQ(DecodeUTF16(le, true),
            "a\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "b");
  std::string be = "\0a\xD8\x3D\xDE\x00"s;
  EXPECT_EQ(DecodeUTF16(be, false), "a\xF0\x9F\x98\x80");
  // DC00 is a low surrogate with no high one before it.
  EXPECT_EQ(DecodeUTF16("\x00\xDC"s, true), "\xEF\xBF\xBD");
}

TEST(TryDecodeText, RecognisesUTF16ThenGB18030ForTextLikeExtensions) {
  auto bom_le = TryDecodeText(
      "\xFF\xFE"
      "h\0i\0"s,
      ".txt");
  ASSERT_TRUE(bom_le);
  EXPECT_EQ(bom_le->encoding, "utf-16");
  EXPECT_EQ(bom_le->text, "hi");
  auto bom_be = TryDecodeText("\xFE\xFF\0h\0i"s, ".md");
  ASSERT_TRUE(bom_be);
  EXPECT_EQ(bom_be->text, "hi");

  // Without a mark: more than 32 zero bytes, on one side only.
  std::string le;
  // Puts 40 zeros at odd offsets and none at even ones, which passes the limit of 32 and reads as
  // little-endian.
  for (int i = 0; i < 40; ++i) le += "x\0"s;
  auto heur = TryDecodeText(le, ".log");
  ASSERT_TRUE(heur);
  EXPECT_EQ(heur->encoding, "utf-16");
  EXPECT_EQ(heur->text, std::string(40, 'x'));
  std::string few;
  // Only 20 zeros, too few for UTF-16, so the bytes go on to the GB18030 decoder; D6 before a zero
  // is a bad sequence and leaves U+FFFD, which keeps the text from being empty.
  for (int i = 0; i < 20; ++i) few += "\xD6\0"s;
  auto gb_zeros = TryDecodeText(few, ".txt");
  ASSERT_TRUE(gb_zeros);
  EXPECT_EQ(gb_zeros->encoding, "gb18030");

  // The zeros pass through the decoder as NUL characters and are trimmed from its output.
  auto gb = TryDecodeText("\0\xD6\xD0\xCE\xC4\0\0"s, ".txt");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->encoding, "gb18030");
  EXPECT_EQ(gb->text, "\xE4\xB8\xAD\xE6\x96\x87");  // 中文, the zeros at both ends removed

  EXPECT_FALSE(TryDecodeText("\xD6\xD0", ".bin"));
  EXPECT_FALSE(TryDecodeText("\xD6\xD0", ""));
  // Nothing is left after trimming, so GB18030 is refused as well.
  EXPECT_FALSE(TryDecodeText("\0\0"s, ".txt"));
  // An empty text after the mark is no UTF-16; the bytes still read as GB18030.
  auto empty16 = TryDecodeText("\xFF\xFE\0\0"s, ".txt");
  // FF and FE each become U+FFFD, so text remains once the two zeros are trimmed.
  ASSERT_TRUE(empty16);
  EXPECT_EQ(empty16->encoding, "gb18030");
}

// The GB18030 decoder against python3's codec: valid text over the whole code space and random
// byte soup, with replacement of bad sequences. glibc follows GB18030-2005 where python keeps the
// 2000 mapping for 25 code points (private-use characters that the later edition maps to
// standard ones); the expectation maps those few the way glibc does.
TEST(DecodeGB18030, MatchesAnIndependentEncoder) {
  VELNOR_REQUIRE_PROGRAM("python3");
  auto tmp = base::TempDir::Create("velnor-gb-");
  ASSERT_TRUE(tmp);
  std::string in = paths::Join({tmp->path(), "in.bin"});
  std::string want = paths::Join({tmp->path(), "want.bin"});
  // The fixed seed repeats the same records on each run. Remapped code points, on either side of
  // the map, and surrogates are replaced by U+3042 before encoding: the two codecs disagree on the
  // former, and python cannot encode the latter. Each record is written as a four-byte
  // little-endian length followed by its bytes.
  const std::string program = R"PY(
import random, struct, sys
random.seed(18030)
remap = {0xe78d:0xfe10, 0xe78e:0xfe12, 0xe78f:0xfe11, 0xe790:0xfe13, 0xe791:0xfe14,
  0xe792:0xfe15, 0xe793:0xfe16, 0xe794:0xfe17, 0xe795:0xfe18, 0xe796:0xfe19, 0xe7c7:0x1e3f,
  0xe816:0x20087, 0xe817:0x20089, 0xe818:0x200cc, 0xe81e:0x9fb4, 0xe826:0x9fb5, 0xe82b:0x9fb6,
  0xe82c:0x9fb7, 0xe831:0x215d7, 0xe832:0x9fb8, 0xe83b:0x2298f, 0xe843:0x9fb9, 0xe854:0x9fba,
  0xe855:0x241fe, 0xe864:0x9fbb}
recs = []
# Text over the whole code space, encoded by python.
for _ in range(3000):
    cps = []
    for _ in range(random.randint(1, 12)):
        r = random.random()
        if r < 0.3: cps.append(random.randint(0x20, 0x7e))
        elif r < 0.6: cps.append(random.randint(0x4e00, 0x9fa5))
        elif r < 0.8: cps.append(random.randint(0x10000, 0x10ffff))
        else:
            c = random.randint(0x80, 0xffff)
            if 0xd800 <= c < 0xe000 or c in remap or c in remap.values(): c = 0x3042
            cps.append(c)
    recs.append(''.join(map(chr, cps)).encode('gb18030'))
# Byte soup: leads, digits, the two bytes that never lead, and anything.
for _ in range(6000):
    b = bytearray()
    for _ in range(random.randint(1, 12)):
        r = random.random()
        if r < 0.3: b.append(random.randint(0x81, 0xfe))
        elif r < 0.5: b.append(random.randint(0x30, 0x39))
        elif r < 0.6: b.append(random.choice([0x80, 0xff, 0x7f, 0x40]))
        else: b.append(random.randint(0, 255))
    recs.append(bytes(b))
# Every two-byte code of one lead row, and sequences cut off at the end.
recs.append(b''.join(bytes([0xb0, c]) for c in range(0x40, 0xff)))
recs += [b'\x81', b'\x81\x30', b'\x81\x30\x81', b'ab\xd6', b'\x80\x30', b'\xff\x30\x81']
with open(sys.argv[1], 'wb') as f, open(sys.argv[2], 'wb') as g:
    for r in recs:
        text = r.decode('gb18030', 'replace')
        text = ''.join(chr(remap.get(ord(c), ord(c))) for c in text)
        out = text.encode('utf-8')
        f.write(struct.pack('<I', len(r)) + r)
        g.write(struct.pack('<I', len(out)) + out)
)PY";
  auto st = testutil::RunPython(program, {in, want});
  ASSERT_TRUE(st) << st.error().Message();
  auto input = base::ReadFile(in);
  auto expected = base::ReadFile(want);
  ASSERT_TRUE(input && expected);

  // Reads one record and moves pos past it, 4 + n bytes. Without the casts to unsigned char, a
  // length byte of 0x80 or more could be sign-extended and spoil the length.
  auto next = [](const std::string& s, size_t& pos) {
    uint32_t n = static_cast<unsigned char>(s[pos]) | static_cast<unsigned char>(s[pos + 1]) << 8 |
                 static_cast<unsigned char>(s[pos + 2]) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(s[pos + 3])) << 24;
    std::string rec = s.substr(pos + 4, n);
    pos += 4 + n;
    return rec;
  };
  size_t pi = 0, pe = 0, count = 0, mismatches = 0;
  while (pi < input->size()) {
    std::string rec = next(*input, pi);
    std::string exp = next(*expected, pe);
    ++count;
    std::string got = DecodeGB18030(rec);
    // Each mismatch is counted, but only the first five are printed, so a broken decoder does not
    // flood the log; the check after the loop covers the rest.
    if (got != exp && ++mismatches <= 5) {
      ADD_FAILURE() << "input " << ::testing::PrintToString(rec) << "\n got "
                    << ::testing::PrintToString(got) << "\nwant " << ::testing::PrintToString(exp);
    }
  }
  // The program makes 3000 + 6000 + 1 + 6 = 9007 records. The lower limit keeps an empty or short
  // file from passing with nothing compared.
  EXPECT_GT(count, 9000u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace velnor::fs
