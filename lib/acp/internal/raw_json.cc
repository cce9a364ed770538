/*
 * Checks JSON text byte by byte and reports where values begin and end, without building a tree or
 * converting numbers. ScanValue is the core: a loop with an explicit container stack that hands
 * strings, numbers and literals to small scanners, which return the next offset or an error.
 * SplitObject and Compact first run it over their whole input and refuse trailing data, and after
 * that they index the text without bounds checks because its grammar is known to hold.
 * DecodeString relies on the same order, since it expects a literal that has already been scanned.
 * There is no shared state; results are offsets, copies or views into the caller's text.
 */
#include "lib/acp/internal/raw_json.h"

#include <cstdint>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace velnor::acp::internal {
namespace {

using base::Error;
using base::Errorf;
using base::Unexpected;

// Nesting beyond this is refused, as JSON readers commonly do, so that hostile input cannot
// exhaust memory through the container stack.
constexpr size_t kMaxDepth = 10000;

// A type of its own lets IsNotObjectError tell well-formed JSON of the wrong kind from malformed
// text without comparing messages. For the text [1] the message reads "json: cannot unmarshal
// array into object".
class NotObjectError final : public base::ErrorValue {
 public:
  explicit NotObjectError(std::string kind) : kind_(std::move(kind)) {}
  std::string Text() const override { return "json: cannot unmarshal " + kind_ + " into object"; }

 private:
  std::string kind_;
};

std::string QuoteChar(char c) {
  // Works on single bytes, so a multi-byte UTF-8 character is reported by the one byte at fault,
  // for example '\xc3'. The unsigned form keeps bytes from 0x80 up out of the negative range where
  // char is signed.
  unsigned char u = static_cast<unsigned char>(c);
  // Must come before the printable range, which also contains the single quote.
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return base::Sprintf("'\\x%02x'", static_cast<int>(u));
}

Error EndOfInput() { return base::NewError("unexpected end of JSON input"); }
Error BadChar(char c, std::string_view context) {
  return Errorf("invalid character %s %s", QuoteChar(c), context);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }

const char* KindText(JsonKind k) {
  switch (k) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "value";
}

// Each scanner returns the offset just past what it scanned.
base::Result<size_t> ScanString(std::string_view s, size_t pos) {
  ++pos;  // opening quote
  // Checks escapes but leaves them unresolved; that is DecodeString's work. Bytes from 0x80 up
  // pass without any check of their UTF-8 form.
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') return pos + 1;
    if (c == '\\') {
      if (pos + 1 >= s.size()) return Unexpected(EndOfInput());
      char e = s[pos + 1];
      if (e == 'u') {
        for (size_t i = 2; i < 6; ++i) {
          if (pos + i >= s.size()) return Unexpected(EndOfInput());
          if (!IsHex(s[pos + i]))
            return Unexpected(BadChar(s[pos + i], "in \\u hexadecimal character escape"));
        }
        pos += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return Unexpected(BadChar(e, "in string escape code"));
      }
      // Stepping over both bytes keeps an escaped quote from ending the string: in "a\"b" the scan
      // goes on to the last quote.
      pos += 2;
      continue;
    }
    // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return Unexpected(BadChar(c, "in string literal"));
    ++pos;
  }
  return Unexpected(EndOfInput());
}

base::Result<size_t> ScanNumber(std::string_view s, size_t pos) {
  // Demands at least one digit where the grammar needs one: "1." gives the end-of-input error and
  // "-x" an invalid character error.
  auto need_digit = [&](size_t p) -> base::Status {
    if (p >= s.size()) return Unexpected(EndOfInput());
    if (!IsDigit(s[p])) return Unexpected(BadChar(s[p], "in numeric literal"));
    return {};
  };
  // The caller guarantees that s[pos] is a minus sign or a digit, so it is read without a bounds
  // check.
  if (s[pos] == '-') {
    ++pos;
    VELNOR_RETURN_IF_ERROR(need_digit(pos));
  }
  // A leading zero stands alone. For "01" the scan stops after the 0, and the 1 is then refused by
  // the code that looks at what follows the value.
  if (s[pos] == '0') {
    ++pos;
  } else {
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    VELNOR_RETURN_IF_ERROR(need_digit(pos));
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    VELNOR_RETURN_IF_ERROR(need_digit(pos));
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  // Stops at the first byte that cannot extend the number and does not judge it; for "7.50," the
  // result is pos + 4, at the comma.
  return pos;
}

base::Result<size_t> ScanLiteral(std::string_view s, size_t pos, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    // Text that ends early differs from text that is wrong: "nul" reports the end of input, while
    // "nulx" names 'x' and the expected 'l'. In "nullx" the word itself matches and the x is left
    // to the caller.
    if (pos + i >= s.size()) return Unexpected(EndOfInput());
    if (s[pos + i] != word[i]) {
      return Unexpected(Errorf("invalid character %s in literal %s (expecting %s)",
                               QuoteChar(s[pos + i]), word, QuoteChar(word[i])));
    }
  }
  return pos + word.size();
}

// The four hex digits at s[pos] (already scanned, so all of them are digits).
uint32_t Hex4(std::string_view s, size_t pos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xe, 0xe9. A byte that
    // is no hex digit would turn a negative value into a huge unsigned one, hence the need for
    // scanned text.
    v = (v << 4) | static_cast<uint32_t>(base::HexDigitValue(s[pos + i]));
  }
  return v;
}

}  // namespace

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// May return s.size(), so a caller that has not yet validated the text must check before indexing.
size_t SkipJsonSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsJsonSpace(s[pos])) ++pos;
  return pos;
}

// kValue reads a scalar or opens a container, kKey reads a key with its colon, and kAfterValue
// expects a comma, a closer or the end of the outermost value. For " [1]" begin is 1 and end is 4.
// Text after the value is not examined, so callers that want exactly one value check the rest
// themselves.
base::Result<ScannedValue> ScanValue(std::string_view s, size_t pos) {
  pos = SkipJsonSpace(s, pos);
  if (pos >= s.size()) return Unexpected(EndOfInput());
  ScannedValue out;
  out.begin = pos;
  std::vector<char> stack;  // '{' or '[' per open container
  // Only the outermost value sets out.kind; for [true] it stays kArray. No path returns out before
  // this has happened.
  bool first = true;

  // States of a small machine so that nesting costs no native stack.
  enum class State { kValue, kKey, kAfterValue };
  State st = State::kValue;
  while (true) {
    switch (st) {
      case State::kValue: {
        pos = SkipJsonSpace(s, pos);
        if (pos >= s.size()) return Unexpected(EndOfInput());
        char c = s[pos];
        JsonKind kind;
        if (c == '{' || c == '[') {
          // Tested before the push, so 10000 open containers are accepted and the next one is
          // refused.
          if (stack.size() >= kMaxDepth) return Unexpected(base::NewError("exceeded max depth"));
          kind = c == '{' ? JsonKind::kObject : JsonKind::kArray;
          if (first) out.kind = kind;
          first = false;
          stack.push_back(c);
          pos = SkipJsonSpace(s, pos + 1);
          if (pos >= s.size()) return Unexpected(EndOfInput());
          // Empty containers are recognised only here, right after the opener. After a comma the
          // machine goes to kKey or kValue, neither of which accepts a closer, so [1,] and
          // {"a":1,} fail.
          if (s[pos] == (c == '{' ? '}' : ']')) {
            stack.pop_back();
            ++pos;
            st = State::kAfterValue;
          } else {
            st = c == '{' ? State::kKey : State::kValue;
          }
          continue;
        }
        base::Result<size_t> end;
        if (c == '"') {
          kind = JsonKind::kString;
          end = ScanString(s, pos);
        } else if (c == '-' || IsDigit(c)) {
          kind = JsonKind::kNumber;
          end = ScanNumber(s, pos);
        } else if (c == 't') {
          kind = JsonKind::kBool;
          end = ScanLiteral(s, pos, "true");
        } else if (c == 'f') {
          kind = JsonKind::kBool;
          end = ScanLiteral(s, pos, "false");
        } else if (c == 'n') {
          kind = JsonKind::kNull;
          end = ScanLiteral(s, pos, "null");
        } else {
          return Unexpected(BadChar(c, "looking for beginning of value"));
        }
        if (!end) return Unexpected(end.error());
        if (first) out.kind = kind;
        first = false;
        pos = *end;
        st = State::kAfterValue;
        continue;
      }
      case State::kKey: {
        pos = SkipJsonSpace(s, pos);
        if (pos >= s.size()) return Unexpected(EndOfInput());
        if (s[pos] != '"')
          return Unexpected(BadChar(s[pos], "looking for beginning of object key string"));
        VELNOR_ASSIGN_OR_RETURN(pos, ScanString(s, pos));
        pos = SkipJsonSpace(s, pos);
        if (pos >= s.size()) return Unexpected(EndOfInput());
        if (s[pos] != ':') return Unexpected(BadChar(s[pos], "after object key"));
        ++pos;
        st = State::kValue;
        continue;
      }
      case State::kAfterValue: {
        // The outermost value is complete. Returning before white space is skipped keeps end
        // exactly behind its last byte.
        if (stack.empty()) {
          out.end = pos;
          return out;
        }
        pos = SkipJsonSpace(s, pos);
        if (pos >= s.size()) return Unexpected(EndOfInput());
        char c = s[pos];
        if (stack.back() == '{') {
          if (c == ',') {
            ++pos;
            st = State::kKey;
          } else if (c == '}') {
            // The state stays kAfterValue because the closed container is itself a finished value:
            // the next round looks at its parent, or returns if there is none.
            stack.pop_back();
            ++pos;
          } else {
            return Unexpected(BadChar(c, "after object key:value pair"));
          }
        } else {
          if (c == ',') {
            ++pos;
            st = State::kValue;
          } else if (c == ']') {
            stack.pop_back();
            ++pos;
          } else {
            return Unexpected(BadChar(c, "after array element"));
          }
        }
        continue;
      }
    }
  }
}

base::Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  // The first pass validates everything, and the loop below then rescans one level down. Member
  // values are views into text, so text must outlive the result. Duplicate keys are all kept, in
  // order.
  VELNOR_ASSIGN_OR_RETURN(ScannedValue whole, ScanValue(text, 0));
  size_t rest = SkipJsonSpace(text, whole.end);
  if (rest < text.size()) return Unexpected(BadChar(text[rest], "after top-level value"));
  // Comes after the trailing data check, so [1] x counts as malformed and not as a non-object.
  if (whole.kind != JsonKind::kObject) {
    return Unexpected(Error(std::make_shared<NotObjectError>(KindText(whole.kind))));
  }
  std::vector<RawMember> members;
  size_t pos = SkipJsonSpace(text, whole.begin + 1);
  if (text[pos] == '}') return members;
  while (true) {
    pos = SkipJsonSpace(text, pos);
    VELNOR_ASSIGN_OR_RETURN(ScannedValue key, ScanValue(text, pos));
    // For {"a" : 1} the key spans 1 to 4, the colon is at 5, pos becomes 6 and the value spans 7
    // to 8.
    pos = SkipJsonSpace(text, key.end) + 1;  // past ':'
    VELNOR_ASSIGN_OR_RETURN(ScannedValue value, ScanValue(text, pos));
    members.push_back({DecodeString(text.substr(key.begin, key.end - key.begin)),
                       text.substr(value.begin, value.end - value.begin), value.kind});
    pos = SkipJsonSpace(text, value.end);
    if (text[pos] == '}') break;
    ++pos;  // ','
  }
  return members;
}

bool IsNotObjectError(const base::Error& err) {
  // The cast yields null for an error of another type, which makes the answer false.
  return dynamic_cast<const NotObjectError*>(err.value()) != nullptr;
}

std::string DecodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  // Strips the quotes by position without looking at them, so raw must be the complete literal as
  // ScanValue delimits it.
  std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash with nothing after it, which scanned text cannot contain, is copied as it
    // stands.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 >= s.size()) break;  // cannot happen for scanned text
        uint32_t r = Hex4(s, i + 1);
        // Leaves i on the last hex digit; the loop's own increment moves past it.
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          if (i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            uint32_t lo = Hex4(s, i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              break;
            }
          }
          base::AppendRune(out, 0xFFFD);
        } else if (r >= 0xDC00 && r < 0xE000) {
          base::AppendRune(out, 0xFFFD);
        } else {
          base::AppendRune(out, r);
        }
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

base::Result<std::string> Compact(std::string_view text) {
  // Validation first means the copy loop has to know only whether it is inside a string. { "a b" :
  // 7.50 } becomes {"a b":7.50}, with escapes and number spellings unchanged.
  VELNOR_ASSIGN_OR_RETURN(ScannedValue whole, ScanValue(text, 0));
  size_t rest = SkipJsonSpace(text, whole.end);
  if (rest < text.size()) return Unexpected(BadChar(text[rest], "after top-level value"));
  std::string out;
  out.reserve(whole.end - whole.begin);
  bool in_string = false;
  for (size_t i = whole.begin; i < whole.end; ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        // Copies the escaped byte at once, so that \" does not end the string. The scan has shown
        // that a byte follows each backslash.
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsJsonSpace(c)) continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

}  // namespace velnor::acp::internal
