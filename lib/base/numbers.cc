/*
 * Turns decimal text into an int64_t: std::from_chars takes "-" but not "+", so a "+" is stripped,
 * and the separate digit check stops "+-1" from passing as -1.
 */
#include "lib/base/numbers.h"

#include <algorithm>
#include <charconv>

namespace velnor::base {

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace velnor::base
