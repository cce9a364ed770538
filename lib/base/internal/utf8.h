// UTF-8 decoding and encoding shared by the text helpers, the formatter and the JSON writer,
// so that every part of the system agrees on what an invalid byte is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velnor::base::internal {

inline constexpr int32_t kRuneError = 0xFFFD;

// Word-at-a-time scanning: eight bytes as one unsigned word (any alignment), and masks whose
// tests are exact for "some byte of the word is ...".
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline constexpr uint64_t kLowBits = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;
// Non-zero when some byte of w is below n (n <= 0x80).
inline constexpr uint64_t ByteBelow(uint64_t w, uint8_t n) {
  return (w - kLowBits * n) & ~w & kHighBits;
}
// The length of the valid multi-byte sequence at p (p[0] >= 0x80, left bytes available), or 0
// where DecodeRune would give -1: the same rules, inline for the scanning loops.
inline size_t MultiByteLength(const char* s, size_t left) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  const unsigned b0 = p[0];
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 < 0xF0) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}
// Non-zero when some byte of w equals c.
inline constexpr uint64_t ByteEquals(uint64_t w, uint8_t c) {
  return ByteBelow(w ^ (kLowBits * c), 1);
}

// Decodes one UTF-8 sequence at s[i] (i < s.size()). Returns the rune and its length, or -1
// with length 1 for a byte that does not start a valid, shortest-form sequence, so that each
// bad byte is seen on its own (as Go's utf8.DecodeRuneInString does).
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Decodes the last rune of s (s not empty); -1 with length 1 when the last bytes do not end a
// valid sequence.
int32_t DecodeLastRune(std::string_view s, size_t* len);
// Appends r (0..0x10FFFF, not a surrogate) in UTF-8; anything else appends U+FFFD.
void AppendRune(std::string& out, int32_t r);
// Number of runes; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Length of the first valid prefix: s.size() when all of s is valid UTF-8.
size_t ValidPrefix(std::string_view s);

}  // namespace velnor::base::internal
