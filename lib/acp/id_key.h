// Keys for JSON-RPC ids: every written form of one number (1, 1.0, 1e0, 10e-1) gives the same
// key, strings and numbers never share a key, and numbers are bounded in size. Responses and
// peer cancels are matched to requests through these keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::acp {

// Largest number of characters of a canonical number (sign excluded), of significant digits,
// and of an exponent's magnitude.
inline constexpr int64_t kMaxNumericIDDigits = 4096;

// The key of an id given as raw JSON text: "null", a string written back as a JSON string
// (quotes included), or the canonical form of a number.
base::Result<std::string> CanonicalJSONRPCIDKey(std::string_view raw);

// The canonical decimal text of a JSON number literal: no exponent, no leading zeros, no
// trailing zeros after a point ("1e2" -> "100", "1.50" -> "1.5", "-0" -> "0").
base::Result<std::string> CanonicalJSONRPCNumericIDKey(std::string_view literal);

// A parsed number: digits * 10^scale, negated when negative. Zero has no digits.
struct NumericID {
  bool negative = false;
  std::string digits;  // significant digits without leading zeros
  int64_t scale = 0;
};
base::Result<NumericID> ParseJSONRPCNumericID(std::string_view literal);
base::Result<std::string> FormatCanonicalJSONRPCNumericID(bool negative, std::string digits,
                                                          int64_t scale);

}  // namespace velnor::acp
