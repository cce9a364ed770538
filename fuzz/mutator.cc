/*
 * Makes mutants by applying randomly chosen edits in place to one kept string. Next picks what to
 * start from, then calls MutateOnce one, two, four or eight times, cutting the string to the cap
 * after each. Random choices all go through Below and one generator, so adding, dropping or
 * reordering a draw changes the mutants that follow for the same random seed. ParseDictionary is
 * independent of that state and turns dictionary text into tokens of the kind Token hands out.
 */
#include "fuzz/mutator.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/base/strings.h"

namespace velnor::fuzz {

namespace {

// Numbers at the edges of the types that parsers map them to, as text.
constexpr std::string_view kTextNumbers[] = {
    "0",
    "-0",
    "1",
    "-1",
    "0.0",
    "1.0",
    "1e0",
    "10e-1",
    "0.1",
    "255",
    "256",
    "65533",
    "65534",
    "65535",
    "65536",
    "1048576",
    "2147483647",
    "2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "9007199254740993",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "1.7976931348623157e308",
    "4.9e-324",
    "1e400",
    "-1e400",
    "1e-400",
    "1e999999999999",
    "0.30000000000000004",
    "123456789012345678901234567890",
};

// Values at the edges of fixed-size integers, written in binary.
constexpr uint64_t kBinaryNumbers[] = {
    0,
    1,
    0x7f,
    0x80,
    0xff,
    0x100,
    0x7fff,
    0x8000,
    0xffff,
    0x10000,
    0x7fffffff,
    0x80000000,
    0xffffffff,
    0x100000000,
    0x7fffffffffffffff,
    0x8000000000000000,
    0xffffffffffffffff,
};

// Bytes that delimit or escape in the formats under test, and bytes that are not UTF-8.
constexpr char kSpecialBytesText[] = "\"{}[]:,\\/\n\r\t \0.-+eE%#?&=;\x7f\x80\xc3\xe2\xf0\xff";
// The length is explicit because the text holds a NUL byte, where a view built from the bare
// pointer would end; the 1 taken off is the terminator.
constexpr std::string_view kSpecialBytes(kSpecialBytesText, sizeof kSpecialBytesText - 1);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters because isdigit is undefined for negative values, which bytes from 0x80 up can
// be. A letter e next to a digit counts too: in "true1" the run is "e1".
bool IsNumberByte(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
         c == 'e' || c == 'E';
}

}  // namespace

Mutator::Mutator(uint64_t random_seed, const std::vector<std::string>* seeds,
                 const std::vector<std::string>* dict, size_t max_len)
    : rng_(random_seed), seeds_(seeds), dict_(dict), max_len_(max_len) {}

// An n of 0 gives 0 without drawing from the generator; a caller about to index with the result
// must still check for emptiness.
size_t Mutator::Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

// With a dictionary, three draws in four give one of its tokens and the rest split evenly between
// numbers and special bytes. The view points into the dictionary or a constant, never into the
// string being mutated, so editing that string leaves it valid.
std::string_view Mutator::Token() {
  if (!dict_->empty() && Below(4) != 0) return (*dict_)[Below(dict_->size())];
  if (Below(2) == 0) return kTextNumbers[Below(std::size(kTextNumbers))];
  return kSpecialBytes.substr(Below(kSpecialBytes.size()), 1);
}

// The reference is to current_, which the next call overwrites.
const std::string& Mutator::Next() {
  // Mostly a fresh seed; sometimes the last mutant again, to walk further from the seeds.
  if (current_.empty() || Below(4) != 0) {
    current_ = seeds_->empty() ? std::string() : (*seeds_)[Below(seeds_->size())];
  }
  // Taken from the string before it is mutated: with max_len 256, a 300-byte seed may stay at 300,
  // but once a mutant has shrunk to 200 and is continued, its cap is 256.
  const size_t cap = std::max(max_len_, current_.size());
  const size_t rounds = size_t{1} << Below(4);
  for (size_t i = 0; i < rounds; ++i) {
    MutateOnce(current_, cap);
    // An insert can overshoot the cap; cutting in each round keeps the overshoot from compounding.
    if (current_.size() > cap) current_.resize(cap);
  }
  return current_;
}

// Looks for a digit from a random place onward, then from the start, and widens it to the whole
// number. In "[12.5]" with at 2, the digit found is the 2, begin becomes 1 and end 5, so all of
// 12.5 is replaced. Text without digits gets the number inserted.
void Mutator::ReplaceNumber(std::string& s) {
  std::string_view number = kTextNumbers[Below(std::size(kTextNumbers))];
  size_t at = Below(s.size() + 1);
  size_t digit = s.find_first_of("0123456789", at);
  if (digit == std::string::npos) digit = s.find_first_of("0123456789");
  if (digit == std::string::npos) {
    s.insert(at, number);
    return;
  }
  size_t begin = digit;
  while (begin > 0 && IsNumberByte(s[begin - 1])) --begin;
  size_t end = digit;
  while (end < s.size() && IsNumberByte(s[end])) ++end;
  s.replace(begin, end - begin, number);
}

// Edits that need existing bytes leave an empty string as it is, so a round may change nothing.
void Mutator::MutateOnce(std::string& s, size_t cap) {
  const size_t n = s.size();
  switch (Below(11)) {
    case 0:  // flip one bit
      if (n > 0) s[Below(n)] ^= static_cast<char>(1u << Below(8));
      break;
    case 1:  // set one byte
      if (n > 0) s[Below(n)] = static_cast<char>(Below(256));
      break;
    case 2: {  // insert random bytes
      std::string bytes(1 + Below(8), '\0');
      for (char& c : bytes) c = static_cast<char>(Below(256));
      s.insert(Below(n + 1), bytes);
      break;
    }
    case 3:  // delete a range, usually short
      if (n > 0) {
        size_t at = Below(n);
        // at is below n, so n - at is at least 1 and the range stays inside the string.
        size_t len = 1 + Below(Below(2) == 0 ? std::min<size_t>(n - at, 8) : n - at);
        s.erase(at, len);
      }
      break;
    case 4: {  // repeat a short chunk up to many thousand times: deep nesting, long lines
      if (n == 0) break;
      size_t at = Below(n);
      std::string chunk = s.substr(at, 1 + Below(std::min<size_t>(n - at, 16)));
      size_t times = size_t{1} << Below(18);
      // Copies are limited to the room under cap: with cap 256, n 100 and a 10-byte chunk, at most
      // 15. The inner min keeps the subtraction from wrapping when n exceeds cap.
      times = std::min(times, (cap - std::min(cap, n)) / chunk.size());
      std::string run;
      run.reserve(times * chunk.size());
      for (size_t i = 0; i < times; ++i) run += chunk;
      s.insert(at, run);
      break;
    }
    case 5: {  // splice in a piece of another seed, or replace the tail by one
      if (seeds_->empty()) break;
      const std::string& other = (*seeds_)[Below(seeds_->size())];
      size_t from = Below(other.size() + 1);
      std::string piece = other.substr(from, Below(other.size() - from + 1));
      if (Below(2) == 0) {
        s.insert(Below(n + 1), piece);
      } else {
        s.resize(Below(n + 1));
        s += piece;
      }
      break;
    }
    case 6:
      ReplaceNumber(s);
      break;
    case 7: {  // an interesting integer in binary, either byte order
      uint64_t v = kBinaryNumbers[Below(std::size(kBinaryNumbers))];
      // Widths are 1, 2, 4 or 8 bytes, and a wider value keeps just its low bytes: 0x10000 in two
      // bytes is written as 00 00.
      size_t width = size_t{1} << Below(4);
      if (n < width) break;
      size_t at = Below(n - width + 1);
      bool big_endian = Below(2) == 0;
      for (size_t i = 0; i < width; ++i) {
        // For 0x100 in two bytes, big-endian shifts by 8 then 0 and writes 01 00; little-endian
        // writes 00 01.
        size_t shift = 8 * (big_endian ? width - 1 - i : i);
        s[at + i] = static_cast<char>((v >> shift) & 0xff);
      }
      break;
    }
    case 8: {  // a dictionary token (or number, or special byte), inserted or written over
      std::string_view token = Token();
      size_t at = Below(n + 1);
      // Writing over happens only where the token fits, which keeps the length and the offsets of
      // the other bytes.
      if (Below(2) == 0 && at + token.size() <= n) {
        s.replace(at, token.size(), token);
      } else {
        s.insert(at, token);
      }
      break;
    }
    case 9:  // copy a range of the input over another place in it
      if (n > 1) {
        size_t from = Below(n);
        size_t to = Below(n);
        size_t len = 1 + Below(std::min(n - from, n - to));
        // Both ranges end within n, and memmove is needed because they may overlap.
        std::memmove(s.data() + to, s.data() + from, len);
      }
      break;
    default:  // a special byte
      s.insert(Below(n + 1), 1, kSpecialBytes[Below(kSpecialBytes.size())]);
      break;
  }
}

// One malformed line fails the whole dictionary; line numbers in errors start at 1 and count blank
// and comment lines.
base::Result<std::vector<std::string>> ParseDictionary(std::string_view text) {
  std::vector<std::string> out;
  int line_no = 0;
  for (std::string_view line : base::Split(text, "\n")) {
    ++line_no;
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t open = line.find('"');
    // The size test catches a lone quote, which would otherwise serve as both the opening and the
    // closing one.
    if (open == std::string_view::npos || line.size() < open + 2 || line.back() != '"') {
      return base::Unexpected(base::Errorf("dictionary line %d: not a quoted token", line_no));
    }
    std::string_view body = line.substr(open + 1, line.size() - open - 2);
    std::string token;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\') {
        token += body[i];
        continue;
      }
      if (i + 1 < body.size() && (body[i + 1] == '\\' || body[i + 1] == '"')) {
        token += body[++i];
      } else if (i + 3 < body.size() && body[i + 1] == 'x' && HexDigit(body[i + 2]) >= 0 &&
                 HexDigit(body[i + 3]) >= 0) {
        token += static_cast<char>(HexDigit(body[i + 2]) * 16 + HexDigit(body[i + 3]));
        // Together with the loop's own step this passes the four characters of \xNN.
        i += 3;
      } else {
        return base::Unexpected(base::Errorf("dictionary line %d: bad escape", line_no));
      }
    }
    // An empty token "" is dropped without an error.
    if (!token.empty()) out.push_back(std::move(token));
  }
  return out;
}

}  // namespace velnor::fuzz
