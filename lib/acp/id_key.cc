/*
 * Builds a canonical string from the raw JSON text of an id. The scanner finds one value and its
 * kind; strings are decoded and quoted again, while numbers are parsed into sign, digits and a
 * power of ten and then written as plain decimal text. Numbers stay text throughout, so long ids
 * lose no precision to floating point. Both the parser and the formatter enforce the size limit,
 * because a short literal such as 1e4096 parses but would expand past it.
 */
#include "lib/acp/id_key.h"

#include "lib/acp/internal/raw_json.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::acp {
namespace {

using base::NewError;
using base::Unexpected;

base::Error InvalidNumeric() { return NewError("invalid json-rpc numeric id"); }
base::Error TooLarge() { return NewError("json-rpc numeric id too large"); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<std::string> CanonicalJSONRPCIDKey(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return Unexpected(NewError("empty json-rpc id"));
  VELNOR_ASSIGN_OR_RETURN(internal::ScannedValue value, internal::ScanValue(text, 0));
  size_t rest = internal::SkipJsonSpace(text, value.end);
  if (rest < text.size()) {
    // The rest is scanned only to choose the error: "1 x" reports the scanner's own message, while
    // "1 2" reports trailing data.
    auto second = internal::ScanValue(text, rest);
    if (!second) return Unexpected(second.error());
    return Unexpected(NewError("invalid json-rpc id: trailing data"));
  }
  std::string_view literal = text.substr(value.begin, value.end - value.begin);
  switch (value.kind) {
    case internal::JsonKind::kNull:
      return std::string("null");
    case internal::JsonKind::kString:
      return base::json::QuoteString(internal::DecodeString(literal));
    case internal::JsonKind::kNumber:
      return CanonicalJSONRPCNumericIDKey(literal);
    default:
      return Unexpected(NewError("json-rpc id must be string, number, or null"));
  }
}

base::Result<std::string> CanonicalJSONRPCNumericIDKey(std::string_view literal) {
  std::string_view text = base::TrimSpace(literal);
  if (text.empty()) return Unexpected(InvalidNumeric());
  VELNOR_ASSIGN_OR_RETURN(NumericID n, ParseJSONRPCNumericID(text));
  return FormatCanonicalJSONRPCNumericID(n.negative, std::move(n.digits), n.scale);
}

base::Result<NumericID> ParseJSONRPCNumericID(std::string_view s) {
  NumericID out;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    out.negative = true;
    ++i;
  }
  if (i >= s.size()) return Unexpected(InvalidNumeric());
  size_t int_begin = i;
  if (s[i] == '0') {
    ++i;
    // A leading zero must stand alone, so "01" fails while "0.1" goes on to the fraction.
    if (i < s.size() && IsDigit(s[i])) return Unexpected(InvalidNumeric());
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return Unexpected(InvalidNumeric());
  }
  std::string_view int_digits = s.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t b = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == b) return Unexpected(InvalidNumeric());
    frac_digits = s.substr(b, i - b);
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    size_t b = i;
    while (i < s.size() && IsDigit(s[i])) {
      exponent = exponent * 10 + (s[i] - '0');
      // Checking after each digit keeps the sum far below the range of int64_t. An exponent of
      // exactly 4096 still passes here.
      if (exponent > kMaxNumericIDDigits) return Unexpected(TooLarge());
      ++i;
    }
    if (i == b) return Unexpected(InvalidNumeric());
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return Unexpected(InvalidNumeric());

  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits);
  digits.append(frac_digits);
  size_t nz = digits.find_first_not_of('0');
  // A fresh NumericID also discards the sign already read, so -0 and 0 share a key.
  if (nz == std::string::npos) return NumericID{};  // -0, 0.000 and 0e5 are all zero
  digits.erase(0, nz);
  if (static_cast<int64_t>(digits.size()) > kMaxNumericIDDigits) return Unexpected(TooLarge());
  out.digits = std::move(digits);
  // Each fraction digit joined to the integer lowers the power by one: 12.3400e2 gives digits
  // 123400 and scale 2 - 4 = -2.
  out.scale = exponent - static_cast<int64_t>(frac_digits.size());
  return out;
}

base::Result<std::string> FormatCanonicalJSONRPCNumericID(bool negative, std::string digits,
                                                          int64_t scale) {
  size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) return std::string("0");
  // Trailing zeros move into the scale, so 10e-1, parsed as 10 with scale -1, becomes 1 with scale
  // 0.
  scale += static_cast<int64_t>(digits.size() - last - 1);
  digits.erase(last + 1);
  const int64_t n = static_cast<int64_t>(digits.size());
  std::string text;
  if (scale >= 0) {
    // The length is checked before the zeros are allocated.
    if (n + scale > kMaxNumericIDDigits) return Unexpected(TooLarge());
    text = digits + std::string(static_cast<size_t>(scale), '0');
  } else {
    const int64_t mag = -scale;
    if (mag > kMaxNumericIDDigits) return Unexpected(TooLarge());
    // The point falls inside the digits: 123456 with scale -2 splits after n - mag = 4 digits into
    // 1234.56.
    if (mag < n) {
      if (n + 1 > kMaxNumericIDDigits) return Unexpected(TooLarge());
      text = digits.substr(0, static_cast<size_t>(n - mag)) + "." +
             digits.substr(static_cast<size_t>(n - mag));
    } else {
      // The result is mag + 2 characters long, the 2 being "0.". Digit 5 with scale -2 gets one
      // zero of padding: 0.05.
      if (mag > kMaxNumericIDDigits - 2) return Unexpected(TooLarge());
      text = "0." + std::string(static_cast<size_t>(mag - n), '0') + digits;
    }
  }
  if (negative) text.insert(0, "-");
  return text;
}

}  // namespace velnor::acp
