/*
 * Builds text from a format string with Go-style verbs. The main loop copies plain characters,
 * parses flags, width and precision into a Spec, then hands the next argument to a formatter
 * chosen by its kind; padding comes last, on the finished body. Quoting, durations and shortest
 * floats are functions of their own that the verb code calls and that can be used alone. A format
 * that does not fit its arguments raises no error: a mark beginning with "%!" goes into the output
 * instead.
 */
#include "lib/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/internal/utf8.h"
#include "lib/base/strings.h"

namespace velnor::base {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Runes that Go's strconv.IsPrint refuses, approximately: controls, format characters,
// separators other than the space, private use and non-characters.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0xA in 2 digits is
// "0a". Bits above those digits are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHexLower[(v >> (4 * k)) & 0xF];
}

// The options of one verb. A width or precision of -1 means none was given, which differs from a
// precision of 0. The default verb 'v' serves arguments printed inside error marks.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Counts width in runes, not bytes, so accented text lines up. A body that is already wide enough,
// or a width of -1, is written unchanged. The minus flag wins over zero, and zeros are used only
// for numbers.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int n = static_cast<int>(RuneCount(body));
  if (spec.width <= n) {
    out += body;
    return;
  }
  const int fill = spec.width - n;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" in width 6 becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// is_unsigned decides which of the two values counts: uv if it is set, otherwise v.
std::string FormatInt(int64_t v, bool is_unsigned, uint64_t uv, const Spec& spec) {
  bool neg = !is_unsigned && v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t valid: its magnitude, 2^63, does
  // not fit the signed type.
  uint64_t mag = is_unsigned ? uv : (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  std::string digits;
  int base = 10;
  const char* table = kHexLower;
  switch (spec.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      table = kHexUpper;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // The loop below writes nothing for zero, so its one digit is set here.
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), table[mag % base]);
    mag /= base;
  }
  // For integers the precision is the least number of digits: 42 with precision 5 is "00042".
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) {
    digits.insert(0, spec.prec - digits.size(), '0');
  }
  std::string prefix;
  if (spec.sharp && base == 16) prefix = spec.verb == 'X' ? "0X" : "0x";
  // Skipped when the digits already start with 0: with the sharp flag 8 becomes "010", but 0 stays
  // "0".
  if (spec.sharp && base == 8 && digits[0] != '0') prefix = "0";
  std::string sign = neg ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FormatFloatVerb(double v, const Spec& spec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string body;
  char verb = spec.verb;
  // These verbs take the shortest form from FormatFloat; for 'v' a given precision has no effect.
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && spec.prec < 0)) {
    body = FormatFloat(v);
  } else {
    // The remaining cases go through snprintf, with 6 digits as the default precision.
    int prec = spec.prec < 0 ? 6 : spec.prec;
    char fmt[16];
    char conv = (verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') ? verb : 'f';
    // Builds the format for the call below; precision 2 with 'e' gives "%.2e".
    std::snprintf(fmt, sizeof fmt, "%%.%d%c", prec, conv);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    body = buf;
  }
  if (spec.plus && !body.empty() && body[0] != '-') body.insert(0, "+");
  return body;
}

// Elements are separated by one space: "a" and "b c" give [a b c], or ["a" "b c"] with quote set.
std::string QuoteList(const std::vector<std::string>& v, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += quote ? Quote(v[i]) : v[i];
  }
  out += ']';
  return out;
}

// Go's names for the types, as they appear in the marks for extra arguments and a misplaced %w.
const char* KindName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kNil:
      return "<nil>";
    case FmtArg::Kind::kStrings:
      return "[]string";
  }
  return "?";
}

// Turns one argument into a body according to its kind and verb, then pads it. numeric is set only
// where zero padding may be applied.
void FormatOne(std::string& out, const FmtArg& a, const Spec& spec) {
  using K = FmtArg::Kind;
  const char verb = spec.verb;
  std::string body;
  bool numeric = false;
  switch (a.kind()) {
    case K::kNil:
      body = "<nil>";
      break;
    case K::kError:
      if (!*a.err()) {
        // An empty error prints as "<nil>" for 'v' and 'w'; other verbs get a mark, such as
        // "%!s(<nil>)".
        body = verb == 'v' || verb == 'w' ? "<nil>" : std::string("%!") + verb + "(<nil>)";
      } else if (verb == 'q') {
        body = Quote(a.err()->Message());
      } else {
        body = a.err()->Message();
      }
      break;
    case K::kString: {
      std::string_view s = a.str();
      if (verb == 'q') {
        body = Quote(s);
      } else if (verb == 'x' || verb == 'X') {
        const char* t = verb == 'x' ? kHexLower : kHexUpper;
        // Works on bytes, not runes, with two digits each: "hi" gives "6869".
        for (unsigned char c : s) {
          body += t[c >> 4];
          body += t[c & 0xF];
        }
      } else {
        if (spec.prec >= 0) {
          // Precision truncates to that many runes.
          size_t i = 0;
          for (int n = 0; n < spec.prec && i < s.size(); ++n) {
            size_t len;
            DecodeRune(s, i, &len);
            i += len;
          }
          s = s.substr(0, i);
        }
        body = s;
      }
      break;
    }
    case K::kBool:
      body = a.u() ? "true" : "false";
      break;
    case K::kInt:
    case K::kUint:
      if (verb == 'c') {
        AppendRune(body, static_cast<int32_t>(a.kind() == K::kInt ? a.i() : a.u()));
      } else if (verb == 'q') {
        std::string r;
        AppendRune(r, static_cast<int32_t>(a.kind() == K::kInt ? a.i() : a.u()));
        body = "'" + r + "'";
      } else if (verb == 'f' || verb == 'e' || verb == 'g') {
        // An integer under a float verb is converted to double first, which rounds values beyond
        // 2^53.
        body = FormatFloatVerb(
            a.kind() == K::kInt ? static_cast<double>(a.i()) : static_cast<double>(a.u()), spec);
        numeric = true;
      } else {
        body = FormatInt(a.i(), a.kind() == K::kUint, a.u(), spec);
        numeric = true;
      }
      break;
    case K::kDouble:
      body = FormatFloatVerb(a.d(), spec);
      numeric = true;
      break;
    case K::kDuration:
      // Under 'd' a duration prints as its bare nanosecond count; otherwise as text such as
      // "1.5s".
      if (verb == 'd') {
        body = FormatInt(a.i(), false, 0, spec);
        numeric = true;
      } else if (verb == 'q') {
        body = Quote(DurationString(a.i()));
      } else {
        body = DurationString(a.i());
      }
      break;
    case K::kStrings:
      body = QuoteList(*a.strs(), verb == 'q');
      break;
  }
  Pad(out, body, spec, numeric);
}

}  // namespace

// If wrapped is not null, it receives a pointer for each error printed with %w, in the order of
// the verbs. They are the arguments' own pointers, so they are good only while those errors live.
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args,
                        std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero
    // padding with width 8.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    // Reads a number, or for '*' takes the next argument. If there are no digits, or no argument
    // is left, the target keeps its value.
    auto read_num = [&](int* dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next != args.end()) {
          *dst = static_cast<int>(next->kind() == FmtArg::Kind::kUint ? next->u() : next->i());
          ++next;
        }
        return;
      }
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
        ++i;
      }
      if (n >= 0) *dst = n;
    };
    read_num(&spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before reading, so a point with no digits after it means precision 0.
      spec.prec = 0;
      read_num(&spec.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // A doubled percent sign uses up no argument, and any flags or width before it are dropped.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The mark names the verb, as in "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (next == args.end()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    if (spec.verb == 'w') {
      if (a.kind() == FmtArg::Kind::kError) {
        if (wrapped) wrapped->push_back(a.err());
        FormatOne(out, a, spec);
      } else {
        // %w of something that is not an error: Go writes %!w(type=value).
        out += "%!w(";
        out += KindName(a.kind());
        out += '=';
        // A default Spec, so flags and width of the %w are not applied: 5 gives "%!w(int=5)".
        Spec v;
        FormatOne(out, a, v);
        out += ')';
      }
      continue;
    }
    FormatOne(out, a, spec);
  }
  // Arguments left over are listed at the end, as in "%!(EXTRA int=1, string=x)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += KindName(next->kind());
      out += '=';
      Spec v;
      FormatOne(out, *next, v);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    // A negative rune marks invalid UTF-8. The byte itself is written as hex, so byte 0xFF becomes
    // \xff and is not lost.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += len;
      continue;
    }
    i += len;
    // Each continue here goes on with the outer loop, so an escaped character skips the printable
    // test below; the default case alone reaches it.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

namespace {
// Writes the fraction of v / 10^prec into the front of buf (right to left), dropping
// trailing zeros and the point when nothing is left. Returns the integer part.
uint64_t FmtFrac(std::string& out_rev, uint64_t v, int prec) {
  // Stays false until the first digit that is not zero, which drops trailing zeros. For v = 1500
  // and prec 3 the digits come as 0, 0, 5, so "5." is added and 1 is returned; reversed with the
  // integer part this reads "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out_rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) out_rev += '.';
  return v;
}
// Lowest digit first, because the caller reverses the whole text.
void FmtInt(std::string& out_rev, uint64_t v) {
  if (v == 0) {
    out_rev += '0';
    return;
  }
  while (v > 0) {
    out_rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

// Takes nanoseconds. Below one second a single unit of ns, µs or ms is chosen; from there on
// hours, minutes and seconds are used, leaving out leading units that are zero.
std::string DurationString(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string rev;  // built backwards
  if (u < 1'000'000'000ULL) {
    int prec;
    rev += 's';
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The final reversal works on bytes, so the two UTF-8 bytes C2 B5 are added in swapped
      // order.
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev += 's';
    // Splits off nine decimals and leaves whole seconds. For 90 minutes u is 5400: 0 seconds, then
    // 90 minutes gives 30, then 1 hour, which reads "1h30m0s".
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is like "-1.2345e+06": split the digits and the exponent.
  bool neg = sci[0] == '-';
  std::string_view body(sci);
  if (neg) body.remove_prefix(1);
  size_t epos = body.find('e');
  std::string digits;
  for (char c : body.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(body.substr(epos + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Exponents from -4 to 5 are written plainly, others in scientific form: 123456 stays as it is,
  // and 1234567 becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    out += "0.";
    // For 0.00012 the exponent is -4, so three zeros stand between the point and "12".
    out.append(-exp - 1, '0');
    out += digits;
  } else {
    int int_digits = exp + 1;
    // The digits end before the point, so zeros fill up: 1500 has digits "15" and exponent 3,
    // needs 4 places and gets two zeros.
    if (static_cast<int>(digits.size()) <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      // The point falls inside the digits: 12.5 has digits "125" and exponent 1, which splits into
      // "12" and "5".
      out += digits.substr(0, int_digits);
      out += '.';
      out += digits.substr(int_digits);
    }
  }
  return out;
}

}  // namespace velnor::base
