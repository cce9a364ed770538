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
