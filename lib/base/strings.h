// Text helpers with Go's Unicode semantics.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::base {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own.
std::string Trimmed(std::string_view s);
// The first of texts that is not blank, trimmed; "" when all are blank.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts);
// Simple Unicode case folding comparison (Go's strings.EqualFold): the whole simple folding of
// Unicode 14 (Latin, Greek, Cyrillic, Armenian, Georgian, Cherokee, full-width Latin and the
// rest), without the full (ß = "ss") and Turkic (İ = i) foldings. Invalid bytes read as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII-only lower and upper case (for keys, schemes, agent names).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Unicode lower case of each rune (simple mapping, Unicode 14); an invalid byte becomes U+FFFD
// as in Go's strings.ToLower.
std::string ToLower(std::string_view s);
// Splits at every occurrence of sep (Go's strings.Split; an empty s gives one empty field, an
// empty sep splits into runes).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of Unicode white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD (each bad byte one replacement).
std::string ToValidUTF8(std::string_view s);
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n runes of s (whole s when shorter).
std::string_view TruncateRunes(std::string_view s, size_t n);
// Decodes the rune at s[i] (i < s.size()): the rune and its length in *len, or -1 with length 1
// for a byte that does not start a valid shortest-form sequence.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Unicode white space (Go's unicode.IsSpace).
bool IsUnicodeSpace(int32_t r);
// Appends r in UTF-8; a surrogate or a value beyond U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, int32_t r);
// v in the given base (2 to 36) with lower-case letters for digits above 9 (Go's
// strconv.FormatUint): FormatUint(35, 36) is "z".
std::string FormatUint(uint64_t v, int base);

}  // namespace velnor::base
