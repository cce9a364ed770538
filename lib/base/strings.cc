/*
 * Trims, compares, splits, joins, rewrites and repairs UTF-8 text, and writes integers in a chosen
 * base. The Unicode work goes rune by rune: the bytes at an index are decoded to a code point and
 * a length, the code point is tested or mapped through sorted constant tables, and it is then
 * encoded again or its bytes are copied or skipped. An invalid byte decodes to -1 with length 1,
 * so a loop still moves forward through bad input. No state is kept between calls. Functions that
 * return a view point into the caller's bytes; those that return strings own their result.
 */
#include "lib/base/strings.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/internal/utf8.h"
#include "lib/base/utf8.h"

namespace velnor::base {
namespace {

using internal::DecodeLastRune;
using internal::kRuneError;

// Go's unicode.IsSpace: the Latin-1 spaces plus the White_Space property beyond Latin-1.
bool IsSpaceRune(int32_t r) {
  // A negative r, as decoding gives for an invalid byte, takes this branch and matches nothing, so
  // a bad byte counts as text and stops a trim.
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// The tables below hold Unicode 14's simple lower case mappings; together with kFoldSingles
// they give exactly its simple case folding classes.

// Runs where upper and lower case alternate: an upper case letter at `first`, `first` + 2, ...,
// each followed by its lower case.
struct PairRange {
  // Both ends are inclusive, and last is a lower case letter, so a run holds an even number of
  // runes.
  int32_t first, last;
};
constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
    {0x0182, 0x0185}, {0x0187, 0x0188}, {0x018B, 0x018C}, {0x0191, 0x0192}, {0x0198, 0x0199},
    {0x01A0, 0x01A5}, {0x01A7, 0x01A8}, {0x01AC, 0x01AD}, {0x01AF, 0x01B0}, {0x01B3, 0x01B6},
    {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01CD, 0x01DC}, {0x01DE, 0x01EF}, {0x01F4, 0x01F5},
    {0x01F8, 0x021F}, {0x0222, 0x0233}, {0x023B, 0x023C}, {0x0241, 0x0242}, {0x0246, 0x024F},
    {0x0370, 0x0373}, {0x0376, 0x0377}, {0x03D8, 0x03EF}, {0x03F7, 0x03F8}, {0x03FA, 0x03FB},
    {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F}, {0x1E00, 0x1E95},
    {0x1EA0, 0x1EFF}, {0x2183, 0x2184}, {0x2C60, 0x2C61}, {0x2C67, 0x2C6C}, {0x2C80, 0x2CE3},
    {0x2CEB, 0x2CEE}, {0xA640, 0xA66D}, {0xA680, 0xA69B}, {0xA722, 0xA72F}, {0xA732, 0xA76F},
    {0xA779, 0xA77C}, {0xA77E, 0xA787}, {0xA790, 0xA793}, {0xA796, 0xA7A9}, {0xA7B4, 0xA7C3},
    {0xA7C7, 0xA7CA}, {0xA7D6, 0xA7D9},
};

// Runs shifted by a constant distance from upper to lower case.
struct ShiftRange {
  // delta is added to the upper case rune and is negative where the lower case lies below it:
  // U+0391 + 0x20 is U+03B1, U+1F08 - 8 is U+1F00.
  int32_t first, last, delta;
};
// A run must break wherever a rune has no lower case. Latin-1 skips U+00D7, the multiplication
// sign, which a shift of 0x20 would turn into U+00F7, the division sign.
constexpr ShiftRange kShiftRanges[] = {
    {0x0041, 0x005A, 0x20},    // ASCII
    {0x00C0, 0x00D6, 0x20},    // Latin-1
    {0x00D8, 0x00DE, 0x20},    //
    {0x0388, 0x038A, 0x25},    // Greek with tonos
    {0x038E, 0x038F, 0x3F},    //
    {0x0391, 0x03A1, 0x20},    // Greek
    {0x03A3, 0x03AB, 0x20},    //
    {0x03FD, 0x03FF, -0x82},   //
    {0x0400, 0x040F, 0x50},    // Cyrillic
    {0x0410, 0x042F, 0x20},    //
    {0x0531, 0x0556, 0x30},    // Armenian
    {0x10A0, 0x10C5, 0x1C60},  // Georgian
    {0x13A0, 0x13EF, 0x97D0},  // Cherokee
    {0x13F0, 0x13F5, 8},       //
    {0x1C90, 0x1CBA, -0xBC0},  // Georgian Mtavruli
    {0x1CBD, 0x1CBF, -0xBC0},  //
    {0x1F08, 0x1F0F, -8},      // Greek Extended
    {0x1F18, 0x1F1D, -8},      //
    {0x1F28, 0x1F2F, -8},      //
    {0x1F38, 0x1F3F, -8},      //
    {0x1F48, 0x1F4D, -8},      //
    {0x1F68, 0x1F6F, -8},      //
    {0x1F88, 0x1F8F, -8},      //
    {0x1F98, 0x1F9F, -8},      //
    {0x1FA8, 0x1FAF, -8},      //
    {0x1FB8, 0x1FB9, -8},      //
    {0x1FBA, 0x1FBB, -0x4A},   //
    {0x1FC8, 0x1FCB, -0x56},   //
    {0x1FD8, 0x1FD9, -8},      //
    {0x1FDA, 0x1FDB, -0x64},   //
    {0x1FE8, 0x1FE9, -8},      //
    {0x1FEA, 0x1FEB, -0x70},   //
    {0x1FF8, 0x1FF9, -0x80},   //
    {0x1FFA, 0x1FFB, -0x7E},   //
    {0x2160, 0x216F, 0x10},    // Roman numerals
    {0x24B6, 0x24CF, 0x1A},    // circled letters
    {0x2C00, 0x2C2F, 0x30},    // Glagolitic
    {0xFF21, 0xFF3A, 0x20},    // full-width Latin
    {0x10400, 0x10427, 0x28},  // Deseret
    {0x104B0, 0x104D3, 0x28},  // Osage
    {0x10570, 0x1057A, 0x27},  // Vithkuqi
    {0x1057C, 0x1058A, 0x27},  //
    {0x1058C, 0x10592, 0x27},  //
    {0x10C80, 0x10CB2, 0x40},  // Old Hungarian
    {0x118A0, 0x118BF, 0x20},  // Warang Citi
    {0x16E40, 0x16E5F, 0x20},  // Medefaidrin
    {0x1E900, 0x1E921, 0x22},  // Adlam
};

// Single upper case letters whose lower case is elsewhere.
struct Single {
  int32_t from, to;
};
// Title case letters are listed beside the upper case ones: U+01C4 and U+01C5 both go to U+01C6,
// which is what makes them equal when folded.
constexpr Single kLowerSingles[] = {
    {0x0130, 0x0069},   {0x0178, 0x00FF},   {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0189, 0x0256},
    {0x018A, 0x0257},   {0x018E, 0x01DD},   {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0193, 0x0260},
    {0x0194, 0x0263},   {0x0196, 0x0269},   {0x0197, 0x0268}, {0x019C, 0x026F}, {0x019D, 0x0272},
    {0x019F, 0x0275},   {0x01A6, 0x0280},   {0x01A9, 0x0283}, {0x01AE, 0x0288}, {0x01B1, 0x028A},
    {0x01B2, 0x028B},   {0x01B7, 0x0292},   {0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C7, 0x01C9},
    {0x01C8, 0x01C9},   {0x01CA, 0x01CC},   {0x01CB, 0x01CC}, {0x01F1, 0x01F3}, {0x01F2, 0x01F3},
    {0x01F6, 0x0195},   {0x01F7, 0x01BF},   {0x0220, 0x019E}, {0x023A, 0x2C65}, {0x023D, 0x019A},
    {0x023E, 0x2C66},   {0x0243, 0x0180},   {0x0244, 0x0289}, {0x0245, 0x028C}, {0x037F, 0x03F3},
    {0x0386, 0x03AC},   {0x038C, 0x03CC},   {0x03CF, 0x03D7}, {0x03F4, 0x03B8}, {0x03F9, 0x03F2},
    {0x04C0, 0x04CF},   {0x10C7, 0x2D27},   {0x10CD, 0x2D2D}, {0x1E9E, 0x00DF}, {0x1F59, 0x1F51},
    {0x1F5B, 0x1F53},   {0x1F5D, 0x1F55},   {0x1F5F, 0x1F57}, {0x1FBC, 0x1FB3}, {0x1FCC, 0x1FC3},
    {0x1FEC, 0x1FE5},   {0x1FFC, 0x1FF3},   {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
    {0x2132, 0x214E},   {0x2C62, 0x026B},   {0x2C63, 0x1D7D}, {0x2C64, 0x027D}, {0x2C6D, 0x0251},
    {0x2C6E, 0x0271},   {0x2C6F, 0x0250},   {0x2C70, 0x0252}, {0x2C72, 0x2C73}, {0x2C75, 0x2C76},
    {0x2C7E, 0x023F},   {0x2C7F, 0x0240},   {0x2CF2, 0x2CF3}, {0xA77D, 0x1D79}, {0xA78B, 0xA78C},
    {0xA78D, 0x0265},   {0xA7AA, 0x0266},   {0xA7AB, 0x025C}, {0xA7AC, 0x0261}, {0xA7AD, 0x026C},
    {0xA7AE, 0x026A},   {0xA7B0, 0x029E},   {0xA7B1, 0x0287}, {0xA7B2, 0x029D}, {0xA7B3, 0xAB53},
    {0xA7C4, 0xA794},   {0xA7C5, 0x0282},   {0xA7C6, 0x1D8E}, {0xA7D0, 0xA7D1}, {0xA7F5, 0xA7F6},
    {0x10594, 0x105BB}, {0x10595, 0x105BC},
};

// Runes whose simple case folding differs from their lower case: lower case variants that
// fold onto another letter, and U+0130, which only Turkic folding relates to "i".
constexpr Single kFoldSingles[] = {
    {0x00B5, 0x03BC}, {0x0130, 0x0130}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3},
    {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA},
    {0x03F1, 0x03C1}, {0x03F5, 0x03B5}, {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E},
    {0x1C83, 0x0441}, {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463},
    {0x1C88, 0xA64B}, {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9},
};

// The lookups below stop at the first entry past the rune, so the tables must stay sorted.
template <class T, size_t N, class Key>
constexpr bool Sorted(const T (&table)[N], Key key) {
  for (size_t i = 0; i + 1 < N; ++i) {
    // Equal keys fail too, so a rune has at most one entry in a table of singles. Only the keys
    // are compared: that runs do not overlap is for whoever edits the tables to keep.
    if (key(table[i]) >= key(table[i + 1])) return false;
  }
  return true;
}
// Checked at compile time: a misplaced entry breaks the build instead of hiding letters from the
// lookups.
static_assert(Sorted(kLowerSingles, [](const Single& s) { return s.from; }));
static_assert(Sorted(kFoldSingles, [](const Single& s) { return s.from; }));
static_assert(Sorted(kShiftRanges, [](const ShiftRange& s) { return s.first; }));
static_assert(Sorted(kPairRanges, [](const PairRange& s) { return s.first; }));

template <size_t N>
const Single* FindSingle(const Single (&table)[N], int32_t r) {
  // The tables are short and sorted; a binary search keeps the cost flat as they grow.
  const Single* it = std::lower_bound(std::begin(table), std::end(table), r,
                                      [](const Single& s, int32_t v) { return s.from < v; });
  // The search gives the first entry not below r, which may be the end or a later rune, so both
  // are tested, the end first. The pointer is into a constant table and stays valid.
  return it != std::end(table) && it->from == r ? it : nullptr;
}

// Simple lower case mapping of one rune.
int32_t LowerRune(int32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  if (const Single* s = FindSingle(kLowerSingles, r)) return s->to;
  for (const ShiftRange& sr : kShiftRanges) {
    // The runs ascend, so once r lies before one it is in none that follow. U+00D7 stops here at
    // the run from U+00D8, stops again at the first pair run, and comes back unchanged.
    if (r < sr.first) break;
    if (r <= sr.last) return r + sr.delta;
  }
  for (const PairRange& pr : kPairRanges) {
    if (r < pr.first) break;
    // The parity is counted from the run's start, not from the code point, since some runs begin
    // at an odd one: U+0139 is at distance 0 and becomes U+013A, while U+013A is at distance 1 and
    // stays.
    if (r <= pr.last) return ((r - pr.first) % 2 == 0) ? r + 1 : r;
  }
  return r;
}

// The representative of r's simple case folding class: two runes are equal under simple
// folding exactly when their representatives are equal.
int32_t FoldRune(int32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  // This must come before the lower case mapping: U+0130 has to stay itself, where LowerRune would
  // make it "i". Final sigma U+03C2 goes to U+03C3 here, the same rune that capital U+03A3 reaches
  // through LowerRune.
  if (const Single* s = FindSingle(kFoldSingles, r)) return s->to;
  return LowerRune(r);
}

// Next rune of s at *i; an invalid byte reads as U+FFFD.
int32_t NextRune(std::string_view s, size_t* i) {
  size_t len;
  int32_t r = DecodeRune(s, *i, &len);
  *i += len;
  // All invalid bytes become the same rune, so two different bad bytes compare equal under
  // EqualFold, and equal to a real U+FFFD. The caller must keep *i below s.size().
  return r < 0 ? kRuneError : r;
}

}  // namespace

bool IsUnicodeSpace(int32_t r) { return IsSpaceRune(r); }

// The result is a view into s's own bytes and lives no longer than they do.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, start, &len);
    if (!IsSpaceRune(r)) break;
    start += len;
  }
  s.remove_prefix(start);
  // The front is cut first, so a text of nothing but spaces is already empty here. Decoding from
  // the back takes a space of several bytes off whole, such as the three of U+3000.
  while (!s.empty()) {
    size_t len;
    int32_t r = DecodeLastRune(s, &len);
    if (!IsSpaceRune(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string_view trimmed = TrimSpace(t); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Each text has its own index because equal runes may differ in length: "k" is one byte and the
// Kelvin sign U+212A three. Unequal byte sizes therefore prove nothing.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // The shortcut needs both bytes to be ASCII. With only one, the other may still fold to it, as
    // U+017F does to "s", so both are decoded.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    int32_t ra = NextRune(a, &i), rb = NextRune(b, &j);
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
  }
  // One text may run out first: "a" against "ab" leaves j at 1 of 2, which is no match.
  return i == a.size() && j == b.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of a multi-byte character are never in this range, so they pass unchanged and the
    // length stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  // A first guess only, as lengths can change: U+023A takes two bytes and its lower case U+2C65
  // three, and a bad byte becomes the three of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      ++i;
      continue;
    }
    AppendRune(out, LowerRune(NextRune(s, &i)));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Kept apart from the search below, where an empty sep would be found at start each time and the
  // loop would never end.
  if (sep.empty()) {
    // Each rune on its own, as Go's explode does (an invalid byte becomes U+FFFD).
    for (size_t i = 0; i < s.size();) {
      std::string one;
      AppendRune(one, NextRune(s, &i));
      out.push_back(std::move(one));
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // What follows the last separator is a field even when empty, so n separators give n + 1 fields.
  // For "a,,b," start ends at 5, the size, where substr is still allowed and gives "".
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    while (i < s.size() && IsSpaceRune(DecodeRune(s, i, &len))) i += len;
    // Spaces at the end of s leave no field to start; without this test they would add an empty
    // one.
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !IsSpaceRune(DecodeRune(s, i, &len))) i += len;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The test for empty keeps parts.size() - 1 from wrapping round to a huge count.
  size_t n = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) n += p.size();
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches at the start and after every UTF-8 sequence (Go's rule).
    out.reserve(s.size() + to.size() * (s.size() + 1));
    out += to;
    for (size_t i = 0; i < s.size();) {
      size_t len;
      // Only the length is wanted: the bytes are copied as they stand, so an invalid byte survives
      // here, whereas Split with an empty sep turns it into U+FFFD.
      DecodeRune(s, i, &len);
      out += s.substr(i, len);
      out += to;
      i += len;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    // The search goes on after the match in s, so matches do not overlap and inserted text is not
    // searched again. In "banana", "ana" matches at 1, start becomes 4, and the remaining "na" is
    // copied: "bXna".
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

bool ValidUTF8(std::string_view s) { return internal::ValidPrefix(s) == s.size(); }

size_t ValidUTF8Prefix(std::string_view s) { return internal::ValidPrefix(s); }

// Steps back over at most three bytes, the most a cut character can have, to find its lead byte.
// It does not validate: bad bytes further forward stay in the prefix.
size_t WholeUTF8Prefix(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if (c < 0x80) break;
    if (c < 0xC0) continue;
    // The lead byte tells the full length, and k is how much of it is present. "a\xe2\x82" finds
    // 0xE2 at k = 2 with len 3, so 3 - 2 = 1 byte is kept; with "\xac" added k is 3 and all 4 are.
    // Any byte from 0xF0 up counts as a lead of four, so a final 0xFF is held back.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return k < len ? s.size() - k : s.size();
  }
  // Reached when s is empty, when ASCII comes before any lead byte, or when the bytes looked at
  // are all continuations: nothing is waiting for more.
  return s.size();
}

std::string ToValidUTF8(std::string_view s) {
  size_t valid = internal::ValidPrefix(s);
  if (valid == s.size()) return std::string(s);
  std::string out(s.substr(0, valid));
  // Each replaced byte grows from one to three, so the spare 8 bytes cover four replacements; more
  // only cost a reallocation.
  out.reserve(s.size() + 8);
  for (size_t i = valid; i < s.size();) {
    size_t len;
    // The sign alone marks a bad byte, so a U+FFFD already in the text is copied like any other
    // character.
    if (DecodeRune(s, i, &len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out += s.substr(i, len);
    }
    i += len;
  }
  return out;
}

size_t RuneCount(std::string_view s) { return internal::RuneCount(s); }

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // An n beyond the text ends at its size, and a bad byte uses up one of the n. The cut falls
  // between decoded runes, never inside a valid one.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  return internal::DecodeRune(s, i, len);
}

void AppendRune(std::string& out, int32_t r) { internal::AppendRune(out, r); }

std::string FormatUint(uint64_t v, int base) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Any other base falls back to 10, which keeps the remainder inside the 36 digits and rules out
  // a division by zero.
  if (base < 2 || base > 36) base = 10;
  std::string out;
  // The body runs once even for 0, which gives "0". Digits come out lowest first and are reversed
  // at the end: 36 in base 36 yields 0, then 1, and reads "10".
  do {
    out.push_back(kDigits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  } while (v > 0);
  return std::string(out.rbegin(), out.rend());
}

}  // namespace velnor::base
