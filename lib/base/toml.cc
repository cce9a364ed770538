/*
 * Turns text into TOML keys and basic strings and reads such strings back. TomlKey leaves a key
 * bare when TomlBareKey accepts it and otherwise hands it to TomlQuote, which repairs the UTF-8
 * before escaping, so text with bad bytes does not read back unchanged. TomlUnquote builds its
 * result in a local string and assigns it only at the end, so a failure leaves the caller's string
 * as it was.
 */
#include "lib/base/toml.h"

#include <cstdint>

#include "lib/base/strings.h"

namespace velnor::base {
namespace {

// Reads exactly n digits from the front and ignores what follows. Eight digits just fill the 32
// bits, so n must not exceed 8.
bool ReadHex(std::string_view s, size_t n, uint32_t* out) {
  if (s.size() < n) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = base::HexDigitValue(s[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool TomlBareKey(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string TomlKey(std::string_view s) { return TomlBareKey(s) ? std::string(s) : TomlQuote(s); }

std::string TomlQuote(std::string_view s) {
  const std::string valid = ToValidUTF8(s);
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters below.
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool TomlUnquote(std::string_view q, std::string* out) {
  // The size test comes first: a lone quote is both front and back, and size - 2 would wrap
  // around.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  std::string r;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      r += c;
      continue;
    }
    // A backslash with nothing after it, as when the closing quote was itself escaped.
    if (++i >= q.size()) return false;
    switch (q[i]) {
      case 'b':
        r += '\b';
        break;
      case 't':
        r += '\t';
        break;
      case 'n':
        r += '\n';
        break;
      case 'f':
        r += '\f';
        break;
      case 'r':
        r += '\r';
        break;
      case 'e':
        r += '\x1b';
        break;
      case '"':
        r += '"';
        break;
      case '\\':
        r += '\\';
        break;
      case 'u':
      case 'U': {
        const size_t n = q[i] == 'u' ? 4 : 8;
        uint32_t cp = 0;
        if (!ReadHex(q.substr(i + 1), n, &cp)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendRune(r, static_cast<int32_t>(cp));
        // Moves to the last digit; the loop's own increment then steps past it.
        i += n;
        break;
      }
      default:
        return false;
    }
  }
  *out = std::move(r);
  return true;
}

}  // namespace velnor::base
