#include "lib/base/json.h"
#include "lib/base/json_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "lib/base/internal/utf8.h"
#include "lib/base/json_mapping.h"
#include "lib/base/json_quote.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/base/utf8.h"

namespace velnor::base::json {
namespace {

namespace bj = boost::json;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go through unchanged in Go's encoding/json (HTML-safe or not).
bool SafeByte(unsigned char c, bool escape_html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

// The offset of the first byte at or after i that may need more than a copy; s.size() when
// there is none: a byte SafeByte refuses, or one of a multi-byte sequence (which may be
// invalid, or U+2028/U+2029). Sixteen bytes at a time with SSE2, else eight as one word.
size_t NextToLook(std::string_view s, size_t i, bool escape_html) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Signed: bytes from 0x80 up count as below the blank too.
    m = _mm_or_si128(m, _mm_cmplt_epi8(v, space));
    if (escape_html) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (const int bits = _mm_movemask_epi8(m); bits != 0) return i + __builtin_ctz(bits);
  }
#endif
  using internal::ByteBelow;
  using internal::ByteEquals;
  // The word's first byte is its lowest on a little-endian machine only.
  for (; std::endian::native == std::endian::little && i + 8 <= n; i += 8) {
    const uint64_t w = internal::LoadWord(p + i);
    uint64_t m =
        ByteBelow(w, 0x20) | ByteEquals(w, '"') | ByteEquals(w, '\\') | (w & internal::kHighBits);
    if (escape_html) m |= ByteEquals(w, '<') | ByteEquals(w, '>') | ByteEquals(w, '&');
    // The lowest marked byte is exact (the tests' false marks lie only above a true one).
    if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || !SafeByte(c, escape_html)) return i;
  }
  return n;
}

// The escape of an ASCII byte that SafeByte refuses, written at d (room for six bytes); the
// end of what was written.
char* WriteEscapedASCII(char* d, unsigned char c) {
  d[0] = '\\';
  switch (c) {
    case '"':
      d[1] = '"';
      return d + 2;
    case '\\':
      d[1] = '\\';
      return d + 2;
    case '\n':
      d[1] = 'n';
      return d + 2;
    case '\r':
      d[1] = 'r';
      return d + 2;
    case '\t':
      d[1] = 't';
      return d + 2;
    default:
      d[1] = 'u';
      d[2] = '0';
      d[3] = '0';
      d[4] = kHex[c >> 4];
      d[5] = kHex[c & 0xF];
      return d + 6;
  }
}

void AppendEscapedASCII(std::string& out, unsigned char c) {
  char buf[6];
  out.append(buf, WriteEscapedASCII(buf, c));
}

// Whether the valid sequence of len bytes at p is U+2028 or U+2029.
bool IsLineSeparator(const char* p, size_t len) {
  return len == 3 && p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9');
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // Room for the text and a little escaping, so that a long string is not copied as it grows.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  const size_t n = s.size();
  while (i < n) {
    // Runs that need no escaping are found in one scan and copied in one go.
    i = NextToLook(s, i, escape_html);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (SafeByte(c, escape_html)) {
        ++i;
        continue;
      }
      flush();
      AppendEscapedASCII(out, c);
      start = ++i;
      continue;
    }
    // A run of multi-byte characters stays in the pending run, up to one that needs a look.
    size_t len = 0;
    while (i < n && static_cast<unsigned char>(s[i]) >= 0x80) {
      len = internal::MultiByteLength(s.data() + i, n - i);
      if (len == 0 || IsLineSeparator(s.data() + i, len)) break;
      i += len;
    }
    if (i == n || static_cast<unsigned char>(s[i]) < 0x80) continue;
    flush();
    if (len == 0) {
      // Each byte that is not valid UTF-8 becomes one replacement character.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029: valid JSON but line terminators in JavaScript; Go escapes them.
    out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    i += len;
    start = i;
  }
  flush();
  out += '"';
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits from the scientific form, then laid out as Go's
  // strconv.FormatFloat(v, 'f' or 'e', -1, 64) would.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  const double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // Go writes the exponent with at least two digits and then drops the leading zero of a
    // negative one ("1e-07" becomes "1e-7"); "e+21" is kept as is.
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

// Writes without recursion (an explicit stack of open containers), so that no value, however
// deeply nested, can exhaust the thread's stack.
class TextWriter {
 public:
  TextWriter(std::string& out, const WriteOptions& opts) : out_(out), opts_(opts) {}

  void Value(const bj::value& root) {
    const bj::value* next = &root;
    while (true) {
      if (next != nullptr) {
        Open(*next);
        next = nullptr;
      }
      if (open_.empty()) return;
      Frame& f = open_.back();
      const size_t depth = open_.size();
      const size_t size = f.array ? f.array->size() : f.members.size();
      if (f.next == size) {
        if (!opts_.indent.empty()) Newline(depth - 1);
        out_ += f.array ? ']' : '}';
        open_.pop_back();
        continue;
      }
      if (f.next > 0) out_ += ',';
      if (!opts_.indent.empty()) Newline(depth);
      if (f.array) {
        next = &(*f.array)[f.next++];
        continue;
      }
      const bj::key_value_pair& kv = *f.members[f.next++];
      AppendQuoted(out_, kv.key(), opts_.escape_html);
      out_ += ':';
      if (!opts_.indent.empty()) out_ += ' ';
      next = &kv.value();
    }
  }

 private:
  struct Frame {
    const bj::array* array = nullptr;                // the open array, or
    std::vector<const bj::key_value_pair*> members;  // the open object's members in output order
    size_t next = 0;                                 // index of the next element or member
  };

  // Writes a scalar or an empty container whole; opens any other container.
  void Open(const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        out_ += "null";
        return;
      case bj::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return;
      case bj::kind::int64:
        out_ += std::to_string(v.get_int64());
        return;
      case bj::kind::uint64:
        out_ += std::to_string(v.get_uint64());
        return;
      case bj::kind::double_:
        AppendNumber(out_, v.get_double());
        return;
      case bj::kind::string:
        AppendQuoted(out_, v.get_string(), opts_.escape_html);
        return;
      case bj::kind::array:
        if (v.get_array().empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        open_.push_back(Frame{.array = &v.get_array()});
        return;
      case bj::kind::object: {
        const bj::object& o = v.get_object();
        if (o.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        Frame f;
        f.members.reserve(o.size());
        for (const bj::key_value_pair& kv : o) f.members.push_back(&kv);
        if (opts_.sort_keys) {
          std::sort(f.members.begin(), f.members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key()) < std::string_view(b->key());
          });
        }
        open_.push_back(std::move(f));
        return;
      }
    }
  }

  void Newline(size_t depth) {
    out_ += '\n';
    for (size_t i = 0; i < depth; ++i) out_ += opts_.indent;
  }

  std::string& out_;
  const WriteOptions& opts_;
  std::vector<Frame> open_;
};

// Reads obj[key] with the mapping's rules; absent and null leave *out as it is.
template <class T>
Status GetMember(const bj::object& obj, std::string_view key, T* out, const As& as = {}) {
  const bj::value* v = FindMember(obj, key, as);
  return v == nullptr ? Status() : ReadValue(*v, key, out, as);
}

// The UTF-16 unit of a "\uXXXX" escape at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = HexDigitValue(text[i + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Go's decoder reads an escaped surrogate that is not half of a pair as U+FFFD; Boost refuses
// it. Such escapes come from programs that cut a string inside a pair, so the text is repaired
// (the escape replaced by "\ufffd") rather than lost. Returns false when there is none.
bool RepairLoneSurrogates(std::string_view text, std::string* out) {
  bool changed = false;
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      *out += text[i++];
      continue;
    }
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, "\\" included, is copied whole so that its second byte is not
      // taken for the start of another escape.
      out->append(text, i, 2);
      i += 2;
      continue;
    }
    const int next = EscapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out->append(text, i, 12);
      i += 12;
      continue;
    }
    *out += "\\ufffd";
    i += 6;
    changed = true;
  }
  return changed;
}

// Builds the value as Boost's own parser does, but reads every number with a fraction or an
// exponent from its text with std::from_chars, which rounds correctly (Boost 1.81's fast path
// can be off by a unit in the last place), and refuses one beyond the double range instead of
// keeping an infinity that JSON cannot hold.
class ValueBuilder {
 public:
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  ValueBuilder() = default;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    const char* end = number_.data() + number_.size();
    const auto [ptr, err] = std::from_chars(number_.data(), end, d);
    if (err == std::errc::result_out_of_range) {
      // Too small a magnitude rounds to zero, as in Go; too large is refused.
      d = std::strtod(number_.c_str(), nullptr);
      if (std::isinf(d)) {
        out_of_range_ = number_;
        ec = bj::error::exponent_overflow;
        return false;
      }
    } else if (err != std::errc() || ptr != end) {
      ec = bj::error::syntax;
      return false;
    }
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bj::value_stack st;
  // The text of a number that overflowed, for the error.
  const std::string& out_of_range() const { return out_of_range_; }

 private:
  std::string number_;
  std::string out_of_range_;
};

Result<bj::value> ParseOnce(std::string_view text, const bj::parse_options& po,
                            bool first_value_only) {
  try {
    bj::basic_parser<ValueBuilder> p(po);
    p.handler().st.reset();
    bj::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size() && !first_value_only) ec = bj::error::extra_data;
    if (ec) {
      if (ec == bj::error::incomplete) {
        return Unexpected(NewError("unexpected end of JSON input"));
      }
      if (ec == bj::error::too_deep) {
        return Unexpected(
            Errorf("invalid JSON at offset %d: nested deeper than %d levels", n, kMaxDepth));
      }
      if (!p.handler().out_of_range().empty()) {
        return Unexpected(Errorf("invalid JSON at offset %d: number %s is out of range", n,
                                 p.handler().out_of_range()));
      }
      return Unexpected(Errorf("invalid JSON at offset %d: %s", n, ec.message()));
    }
    return p.handler().st.release();
  } catch (const std::exception& e) {
    return Unexpected(Errorf("invalid JSON: %s", e.what()));
  }
}

}  // namespace

Result<bj::value> Parse(std::string_view text, ParseOptions opts) {
  bj::parse_options po;
  po.allow_invalid_utf8 = opts.allow_invalid_utf8;
  po.max_depth = kMaxDepth;
  Result<bj::value> v = ParseOnce(text, po, opts.first_value_only);
  if (v) return v;
  // Only a failed parse pays for the scan.
  std::string repaired;
  if (text.find("\\u") == std::string_view::npos || !RepairLoneSurrogates(text, &repaired)) {
    return v;
  }
  Result<bj::value> again = ParseOnce(repaired, po, opts.first_value_only);
  return again ? again : v;
}

Result<bj::object> ParseObject(std::string_view text, ParseOptions opts) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v, Parse(text, opts));
  if (!v.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into object", KindName(v)));
  }
  return std::move(v.get_object());
}

std::string Write(const bj::value& v, WriteOptions opts) {
  std::string out;
  TextWriter(out, opts).Value(v);
  return out;
}

namespace {

// Text known to be valid UTF-8 is quoted a step of bytes at a time, each step copied whole
// before it is looked at: the bytes from the first one that needs a look on are written again.
#if defined(__SSE2__)
constexpr size_t kQuoteStep = 16;
#else
constexpr size_t kQuoteStep = 8;
#endif
// The most one step writes (a copied step and an escape after it), and the most the bytes at
// the end, fewer than a step, write: six bytes each.
constexpr ptrdiff_t kQuoteStepRoom = 6 * kQuoteStep;

// Copies the step at src to dst and returns the offset of its first byte that may need more
// than the copy: one SafeByte refuses, or 0xE2, with which U+2028 and U+2029 begin; kQuoteStep
// when there is none.
template <bool kEscapeHTML>
size_t CopyQuoteStep(const char* src, char* dst) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  const __m128i below_space = _mm_set1_epi8(0x1F);
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Unsigned: v <= 0x1F exactly when max(v, 0x1F) is 0x1F.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
  if constexpr (kEscapeHTML) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  }
  const int bits = _mm_movemask_epi8(m);
  return bits == 0 ? kQuoteStep : static_cast<size_t>(__builtin_ctz(bits));
#else
  using internal::ByteBelow;
  using internal::ByteEquals;
  const uint64_t w = internal::LoadWord(src);
  std::memcpy(dst, &w, sizeof w);
  uint64_t m = ByteBelow(w, 0x20) | ByteEquals(w, '"') | ByteEquals(w, '\\') | ByteEquals(w, 0xE2);
  if constexpr (kEscapeHTML) m |= ByteEquals(w, '<') | ByteEquals(w, '>') | ByteEquals(w, '&');
  if (m == 0) return kQuoteStep;
  // The lowest marked byte is exact (the tests' false marks lie only above a true one), and
  // the word's first byte is its lowest on a little-endian machine only.
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t k = 0; k < kQuoteStep; ++k) {
      const auto c = static_cast<unsigned char>(src[k]);
      if (c == 0xE2 || (c < 0x80 && !SafeByte(c, kEscapeHTML))) return k;
    }
    return kQuoteStep;
  }
  return static_cast<size_t>(__builtin_ctzll(m)) / 8;
#endif
}

// Quotes s from i on into d, which has room up to end, until the text ends or less than
// kQuoteStepRoom is left; returns where it stopped in s, and d where it stopped writing.
template <bool kEscapeHTML>
size_t QuoteValidUTF8Into(std::string_view s, size_t i, char*& d, const char* end) {
  const char* p = s.data();
  const size_t n = s.size();
  while (i < n && end - d >= kQuoteStepRoom) {
    if (i + kQuoteStep <= n) {
      const size_t k = CopyQuoteStep<kEscapeHTML>(p + i, d);
      i += k;
      d += k;
      if (k == kQuoteStep) continue;
    }
    // A byte that needs a look, or one of the last few bytes.
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0xE2 && i + 2 < n && IsLineSeparator(p + i, 3)) {
      std::memcpy(d, p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      d += 6;
      i += 3;
    } else if (c >= 0x80 || SafeByte(c, kEscapeHTML)) {
      *d++ = static_cast<char>(c);  // a multi-byte character's bytes are copied as they are
      ++i;
    } else {
      d = WriteEscapedASCII(d, c);
      ++i;
    }
  }
  return i;
}

}  // namespace

void AppendQuotedValidUTF8(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t left = s.size() - i;
    const size_t at = out.size();
    // Room for the rest with an escape in every eight bytes; a text that needs more gets more
    // on the next turn. The buffer is written straight, never filled first.
    out.resize_and_overwrite(at + left + left / 8 + kQuoteStepRoom, [&](char* buf, size_t len) {
      char* d = buf + at;
      i = escape_html ? QuoteValidUTF8Into<true>(s, i, d, buf + len)
                      : QuoteValidUTF8Into<false>(s, i, d, buf + len);
      return static_cast<size_t>(d - buf);
    });
  }
  out += '"';
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  AppendQuoted(*out, s, escape_html);
}

void StringEncoder::Write(std::string* out, std::string_view piece) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(piece);
    piece = joined;
  }
  held_.clear();
  const size_t cut = WholeUTF8Prefix(piece);
  held_.assign(piece.substr(cut));
  if (cut > 0) Escape(out, piece.substr(0, cut));
}

void StringEncoder::Finish(std::string* out) {
  if (held_.empty()) return;
  Escape(out, held_);
  held_.clear();
}

void StringEncoder::Escape(std::string* out, std::string_view s) {
  // Each byte that does not start a valid character is one U+FFFD, as the writer decodes.
  for (size_t at = ValidUTF8Prefix(s); at < s.size(); at += 1 + ValidUTF8Prefix(s.substr(at + 1))) {
    ++replaced_;
  }
  const size_t at = out->size();
  AppendQuoted(*out, s, escape_html_);
  out->pop_back();
  out->erase(at, 1);
}

namespace {

// The parser's handler for one string literal: its decoded parts go to the sink.
class StringParts {
 public:
  static constexpr size_t max_object_size = 0;
  static constexpr size_t max_array_size = 0;
  static constexpr size_t max_key_size = 0;
  static constexpr size_t max_string_size = bj::string::max_size();

  StringParts(const StringDecoder::Sink* sink, Status* failed) : sink_(sink), failed_(failed) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return false; }
  bool on_object_end(size_t, bj::error_code&) { return false; }
  bool on_array_begin(bj::error_code&) { return false; }
  bool on_array_end(size_t, bj::error_code&) { return false; }
  bool on_key_part(bj::string_view, size_t, bj::error_code&) { return false; }
  bool on_key(bj::string_view, size_t, bj::error_code&) { return false; }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) { return Take(s); }
  bool on_string(bj::string_view s, size_t, bj::error_code&) { return Take(s); }
  bool on_number_part(bj::string_view, bj::error_code&) { return false; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return false; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return false; }
  bool on_double(double, bj::string_view, bj::error_code&) { return false; }
  bool on_bool(bool, bj::error_code&) { return false; }
  bool on_null(bj::error_code&) { return false; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }

 private:
  bool Take(bj::string_view s) {
    if (s.empty()) return true;
    if (auto st = (*sink_)(std::string_view(s.data(), s.size())); !st) {
      *failed_ = st;
      return false;
    }
    return true;
  }
  const StringDecoder::Sink* sink_;
  Status* failed_;
};

}  // namespace

struct StringDecoder::Impl {
  explicit Impl(Sink s) : sink(std::move(s)), parser(Options(), &sink, &failed) {}
  static bj::parse_options Options() {
    bj::parse_options po;
    po.allow_invalid_utf8 = true;
    return po;
  }
  // Feeds bytes of the literal (its quotes included) to the parser.
  Status Feed(std::string_view bytes, bool more) {
    if (!failed) return failed;
    bj::error_code ec;
    const size_t n = parser.write_some(more, bytes.data(), bytes.size(), ec);
    if (ec && failed) failed = Unexpected(Errorf("decode JSON string: %s", ec.message()));
    // A quote that is not escaped ends the literal early.
    if (!ec && n < bytes.size()) {
      failed = Unexpected(Errorf("decode JSON string: unescaped quote at offset %d", n));
    }
    return failed;
  }
  Sink sink;
  Status failed;
  bj::basic_parser<StringParts> parser;
};

StringDecoder::StringDecoder(Sink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {
  (void)impl_->Feed("\"", /*more=*/true);
}

StringDecoder::~StringDecoder() = default;

Status StringDecoder::Write(std::string_view escaped) { return impl_->Feed(escaped, true); }

Status StringDecoder::Finish() { return impl_->Feed("\"", false); }

std::string FormatNumber(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

Status Get(const bj::object& obj, std::string_view key, std::string* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, bool* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, int64_t* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, uint64_t* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, int* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, double* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::vector<std::string>* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::optional<std::string>* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::optional<int64_t>* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::optional<bool>* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::optional<double>* out) {
  return GetMember(obj, key, out);
}
Status Get(const bj::object& obj, std::string_view key, std::map<std::string, std::string>* out) {
  return GetMember(obj, key, out);
}

std::string LooseString(const bj::object& obj, std::string_view key) {
  std::string s;
  (void)GetMember(obj, key, &s, {.loose = true});
  return s;
}

bool LooseBool(const bj::object& obj, std::string_view key) {
  bool b = false;
  (void)GetMember(obj, key, &b, {.loose = true});
  return b;
}

int64_t LooseInt(const bj::object& obj, std::string_view key) {
  int64_t n = 0;
  (void)GetMember(obj, key, &n, {.loose = true});
  return n;
}

Error TypeError(std::string_view kind, std::string_view field, std::string_view type) {
  if (field.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", kind, type);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", kind, field, type);
}

Error TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  return TypeError(KindName(v), field, type);
}

std::string NumberKind(const bj::value& v) { return "number " + Write(v); }

bj::object SortedKeys(bj::object&& obj) {
  std::vector<bj::key_value_pair*> members;
  members.reserve(obj.size());
  for (bj::key_value_pair& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  bj::object out(obj.storage());
  out.reserve(members.size());
  for (auto* kv : members) out.emplace(kv->key(), std::move(kv->value()));
  return out;
}

bj::object SortedKeys(const bj::object& obj) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(obj.size());
  for (const bj::key_value_pair& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  bj::object out;
  out.reserve(members.size());
  for (const auto* kv : members) out.emplace(kv->key(), kv->value());
  return out;
}

void SortKeysDeep(bj::value& v) {
  if (bj::array* a = v.if_array()) {
    for (bj::value& e : *a) SortKeysDeep(e);
    return;
  }
  bj::object* o = v.if_object();
  if (o == nullptr) return;
  std::vector<std::pair<std::string, bj::value>> members;
  members.reserve(o->size());
  for (auto& kv : *o) members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::object sorted;
  sorted.reserve(members.size());
  for (auto& [k, val] : members) {
    SortKeysDeep(val);
    sorted.emplace(k, std::move(val));
  }
  *o = std::move(sorted);
}

const bj::object* GetObject(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  return v ? v->if_object() : nullptr;
}

const bj::array* GetArray(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  return v ? v->if_array() : nullptr;
}

Result<const bj::object*> AsObject(const bj::value& v, std::string_view what) {
  if (const bj::object* o = v.if_object()) return o;
  return Unexpected(Errorf("json: cannot unmarshal %s into %s", KindName(v), what));
}

void PutIfNotEmpty(bj::object& obj, std::string_view key, std::string_view value) {
  if (!value.empty()) obj[key] = value;
}

void PutIfNotEmpty(bj::object& obj, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) obj[key] = StringArray(value);
}

void PutIfNotEmpty(bj::object& obj, std::string_view key, const bj::object& value) {
  if (!value.empty()) obj[key] = value;
}

void PutIfNonZero(bj::object& obj, std::string_view key, int64_t value) {
  if (value != 0) obj[key] = value;
}

void PutIfTrue(bj::object& obj, std::string_view key, bool value) {
  if (value) obj[key] = true;
}

void PutIfPresent(bj::object& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

bj::value StringArray(const std::vector<std::string>& v) {
  bj::array a;
  a.reserve(v.size());
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

bj::value StringArrayOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return StringArray(*v);
}

// ---- Value ----

Value::Value() = default;
Value::Value(const bj::value& v) : v_(std::make_shared<bj::value>(v)) {}
Value::Value(bj::value&& v) : v_(std::make_shared<bj::value>(std::move(v))) {}
Value::Value(const bj::object& o) : v_(std::make_shared<bj::value>(o)) {}
Value::Value(bj::object&& o) : v_(std::make_shared<bj::value>(std::move(o))) {}
Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(const Value& o) = default;
Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

Result<Value> Value::Parse(std::string_view text) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v, json::Parse(text, {.allow_invalid_utf8 = true}));
  return Value(std::move(v));
}

bool Value::empty() const {
  if (!v_ || v_->is_null()) return true;
  const bj::object* o = v_->if_object();
  return o != nullptr && o->empty();
}

bj::value& Value::mutable_get() {
  // Copies share the value; the first change gives this one its own.
  if (!v_) {
    v_ = std::make_shared<bj::value>();
  } else if (v_.use_count() > 1) {
    v_ = std::make_shared<bj::value>(*v_);
  }
  return *v_;
}

const bj::object* Value::object() const { return v_ ? v_->if_object() : nullptr; }

bool Value::NonEmptyObject() const {
  const bj::object* o = object();
  return o != nullptr && !o->empty();
}

std::string Value::Text() const { return v_ ? Write(*v_) : std::string(); }

size_t Value::size() const {
  const bj::object* o = object();
  return o ? o->size() : 0;
}

const bj::value* Value::Find(std::string_view key) const {
  const bj::object* o = object();
  return o ? o->if_contains(key) : nullptr;
}

std::string Value::GetString(std::string_view key) const {
  const bj::value* v = Find(key);
  const bj::string* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

void Value::Set(std::string_view key, const bj::value& v) {
  bj::value& self = mutable_get();
  if (!self.is_object()) self = bj::object();
  self.get_object().insert_or_assign(key, v);
}

void Value::SetString(std::string_view key, std::string_view v) { Set(key, bj::string(v)); }
void Value::SetBool(std::string_view key, bool v) { Set(key, bj::value(v)); }

bool Value::Erase(std::string_view key) {
  if (!contains(key)) return false;
  mutable_get().get_object().erase(key);
  return true;
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  if (const bj::object* o = object()) {
    keys.reserve(o->size());
    for (const bj::key_value_pair& kv : *o) keys.emplace_back(kv.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bj::object Value::ToObject() const {
  const bj::object* o = object();
  return o ? SortedKeys(*o) : bj::object();
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_ == b.v_) return true;
  if (!a.v_ || !b.v_) return false;
  return *a.v_ == *b.v_;
}

// ---- the mapping's scalars ----

namespace {

std::string_view TypeOr(const As& as, std::string_view type) {
  return as.type.empty() ? type : as.type;
}

// Decoded strings are valid UTF-8, as Go's decoder gives them, even from a document parsed
// with allow_invalid_utf8.
std::string ValidString(std::string_view sv) {
  return internal::ValidPrefix(sv) == sv.size() ? std::string(sv) : ToValidUTF8(sv);
}

// The number a string member holds, for members that accept numbers as text; null when the
// text is not one JSON number.
std::optional<bj::value> NumberInText(const bj::value& v) {
  const bj::string& s = v.get_string();
  Result<bj::value> n = Parse(std::string_view(s.data(), s.size()));
  if (!n || !n->is_number()) return std::nullopt;
  return std::move(*n);
}

template <class Int>
Int Clamp(long double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<long double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (d >= static_cast<long double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(d);
}

// Integers read exactly over their whole range; a number that does not fit or has a fraction
// is a type error naming the number (loose members clamp and truncate instead).
template <class Int>
Status ReadInteger(const bj::value& in, std::string_view key, Int* out, const As& as,
                   std::string_view type) {
  const bj::value* v = &in;
  std::optional<bj::value> from_text;
  if (v->is_string() && as.number_text) {
    from_text = NumberInText(*v);
    if (from_text) v = &*from_text;
  }
  using Limits = std::numeric_limits<Int>;
  if (v->is_int64()) {
    const int64_t n = v->get_int64();
    const bool fits = n >= static_cast<int64_t>(Limits::min()) &&
                      (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(Limits::max()));
    if (fits) {
      *out = static_cast<Int>(n);
      return {};
    }
    if (as.loose) {
      *out = n < 0 ? Limits::min() : Limits::max();
      return {};
    }
    return Unexpected(TypeError(NumberKind(*v), key, TypeOr(as, type)));
  }
  if (v->is_uint64()) {
    const uint64_t n = v->get_uint64();
    if (n <= static_cast<uint64_t>(Limits::max())) {
      *out = static_cast<Int>(n);
      return {};
    }
    if (as.loose) {
      *out = Limits::max();
      return {};
    }
    return Unexpected(TypeError(NumberKind(*v), key, TypeOr(as, type)));
  }
  if (as.loose) {
    *out = v->is_double() ? Clamp<Int>(v->get_double()) : 0;
    return {};
  }
  // A number with a fraction or an exponent never reads into an integer, as in Go.
  if (v->is_double()) return Unexpected(TypeError(NumberKind(*v), key, TypeOr(as, type)));
  return Unexpected(TypeError(*v, key, TypeOr(as, type)));
}

}  // namespace

std::string KeyText(std::string_view key) { return ValidString(key); }

As ElementAs(const As& as) {
  As element = as;
  element.type = {};
  element.alias = {};
  return element;
}

const bj::value* FindMember(const bj::object& obj, std::string_view key, const As& as) {
  auto usable = [&](const bj::value* v) { return v != nullptr && (as.keep_null || !v->is_null()); };
  const bj::value* v = obj.if_contains(key);
  if (!usable(v) && !as.alias.empty()) v = obj.if_contains(as.alias);
  return usable(v) ? v : nullptr;
}

Error NotAnObject(const bj::value& v, std::string_view what) {
  return Errorf("json: cannot unmarshal %s into %s", KindName(v), what);
}

Error InvalidVariantPayload() { return NewError("invalid variant payload"); }
Error NoMatchingVariant() { return NewError("no matching variant for union"); }
Error NoVariantSet(std::string_view type) { return Errorf("json: %s has no variant set", type); }

// ---- reading ----

Status ReadScalar(const bj::value& v, std::string_view key, std::string* out, const As& as) {
  if (as.raw) {
    *out = Write(v, {.sort_keys = as.sort_keys});
    return {};
  }
  if (const bj::string* s = v.if_string()) {
    *out = ValidString(std::string_view(s->data(), s->size()));
    return {};
  }
  if (as.loose) {
    out->clear();
    return {};
  }
  return Unexpected(TypeError(v, key, TypeOr(as, "string")));
}

Status ReadScalar(const bj::value& v, std::string_view key, bool* out, const As& as) {
  if (v.is_bool() || as.loose) {
    *out = v.is_bool() && v.get_bool();
    return {};
  }
  return Unexpected(TypeError(v, key, TypeOr(as, "bool")));
}

Status ReadScalar(const bj::value& v, std::string_view key, int* out, const As& as) {
  return ReadInteger(v, key, out, as, "int");
}

Status ReadScalar(const bj::value& v, std::string_view key, int64_t* out, const As& as) {
  return ReadInteger(v, key, out, as, "int64");
}

Status ReadScalar(const bj::value& v, std::string_view key, uint64_t* out, const As& as) {
  return ReadInteger(v, key, out, as, "uint64");
}

Status ReadScalar(const bj::value& in, std::string_view key, double* out, const As& as) {
  const bj::value* v = &in;
  std::optional<bj::value> from_text;
  if (v->is_string() && as.number_text) {
    from_text = NumberInText(*v);
    if (from_text) v = &*from_text;
  }
  if (v->is_double()) {
    *out = v->get_double();
  } else if (v->is_int64()) {
    *out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    *out = static_cast<double>(v->get_uint64());
  } else if (as.loose) {
    *out = 0;
  } else {
    return Unexpected(TypeError(*v, key, TypeOr(as, "float64")));
  }
  return {};
}

Status ReadScalar(const bj::value& v, std::string_view key, Time* out, const As& as) {
  const bj::string* s = v.if_string();
  if (s == nullptr) {
    if (as.loose) {
      *out = Time();
      return {};
    }
    return Unexpected(TypeError(v, key, TypeOr(as, "time.Time")));
  }
  if (as.empty_zero && s->empty()) {
    *out = Time();
    return {};
  }
  Result<Time> t = ParseTime(std::string_view(s->data(), s->size()));
  if (!t) {
    if (as.loose) {
      *out = Time();
      return {};
    }
    return Unexpected(t.error());
  }
  *out = *t;
  return {};
}

Status ReadScalar(const bj::value& v, std::string_view key, Value* out, const As& as) {
  if (!as.object) {
    *out = Value(v);
    return {};
  }
  const bj::object* o = v.if_object();
  if (o == nullptr) {
    if (as.loose || v.is_null()) {
      out->reset();
      return {};
    }
    return Unexpected(TypeError(v, key, TypeOr(as, "object")));
  }
  // An object without members holds nothing, so it reads as absent (unless kept).
  if (o->empty() && !as.keep_empty) {
    out->reset();
  } else {
    *out = Value(*o);
  }
  return {};
}

// ---- writing ----

Status WriteScalar(const std::string& v, std::string_view key, const As& as, bj::value* out) {
  if (!as.raw) {
    *out = bj::string(v);
    return {};
  }
  if (v.empty()) {
    *out = nullptr;
    return {};
  }
  Result<bj::value> parsed = Parse(v, {.allow_invalid_utf8 = true});
  if (!parsed) {
    return Unexpected(Errorf("json: raw text of field %s: %w", key, parsed.error()));
  }
  *out = std::move(*parsed);
  return {};
}

Status WriteScalar(bool v, std::string_view, const As&, bj::value* out) {
  *out = v;
  return {};
}

Status WriteScalar(int v, std::string_view, const As&, bj::value* out) {
  *out = static_cast<int64_t>(v);
  return {};
}

Status WriteScalar(int64_t v, std::string_view, const As&, bj::value* out) {
  *out = v;
  return {};
}

Status WriteScalar(uint64_t v, std::string_view, const As&, bj::value* out) {
  *out = v;
  return {};
}

Status WriteScalar(double v, std::string_view, const As&, bj::value* out) {
  *out = v;
  return {};
}

Status WriteScalar(const Time& v, std::string_view, const As&, bj::value* out) {
  *out = bj::string(v.Format());
  return {};
}

Status WriteScalar(const Value& v, std::string_view, const As& as, bj::value* out) {
  if (!v.present()) {
    if (as.object) {
      *out = bj::object();
    } else {
      *out = nullptr;
    }
    return {};
  }
  if (as.sort_keys && v.object() != nullptr) {
    *out = SortedKeys(*v.object());
  } else {
    *out = v.get();
  }
  return {};
}

bool IsEmptyScalar(const std::string& v, const As&) { return v.empty(); }
bool IsEmptyScalar(const Value& v, const As&) { return v.empty(); }

}  // namespace velnor::base::json
