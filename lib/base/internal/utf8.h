// UTF-8 decoding and encoding shared by the text helpers, the formatter and the JSON writer,
// so that every part of the system agrees on what an invalid byte is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::base::internal {

inline constexpr int32_t kRuneError = 0xFFFD;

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
