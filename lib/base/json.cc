#include "lib/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/json.hpp>

#include "lib/base/internal/utf8.h"
#include "lib/base/strings.h"

namespace velnor::base::json {
namespace {

namespace bj = boost::json;

constexpr char kHex[] = "0123456789abcdef";
// Go's decoder refuses documents nested deeper than this.
constexpr size_t kMaxDepth = 10000;

// Bytes that go through unchanged in Go's encoding/json (HTML-safe or not).
bool SafeByte(unsigned char c, bool escape_html) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (SafeByte(c, escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len;
    const int32_t r = internal::DecodeRune(s, i, &len);
    if (r < 0) {
      // Each byte that is not valid UTF-8 becomes one replacement character.
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON but line terminators in JavaScript; Go escapes them.
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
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

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& opts) : out_(out), opts_(opts) {}

  void Value(const bj::value& v, size_t depth) {
    switch (v.kind()) {
      case bj::kind::null:
        out_ += "null";
        break;
      case bj::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        break;
      case bj::kind::int64:
        out_ += std::to_string(v.get_int64());
        break;
      case bj::kind::uint64:
        out_ += std::to_string(v.get_uint64());
        break;
      case bj::kind::double_:
        AppendNumber(out_, v.get_double());
        break;
      case bj::kind::string:
        AppendQuoted(out_, v.get_string(), opts_.escape_html);
        break;
      case bj::kind::array:
        Array(v.get_array(), depth);
        break;
      case bj::kind::object:
        Object(v.get_object(), depth);
        break;
    }
  }

 private:
  void Newline(size_t depth) {
    out_ += '\n';
    for (size_t i = 0; i < depth; ++i) out_ += opts_.indent;
  }

  void Array(const bj::array& a, size_t depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const bj::value& e : a) {
      if (!first) out_ += ',';
      first = false;
      if (!opts_.indent.empty()) Newline(depth + 1);
      Value(e, depth + 1);
    }
    if (!opts_.indent.empty()) Newline(depth);
    out_ += ']';
  }

  void Member(const bj::key_value_pair& kv, bool first, size_t depth) {
    if (!first) out_ += ',';
    if (!opts_.indent.empty()) Newline(depth + 1);
    AppendQuoted(out_, kv.key(), opts_.escape_html);
    out_ += ':';
    if (!opts_.indent.empty()) out_ += ' ';
    Value(kv.value(), depth + 1);
  }

  void Object(const bj::object& o, size_t depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    if (opts_.sort_keys) {
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const bj::key_value_pair& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      for (size_t i = 0; i < members.size(); ++i) Member(*members[i], i == 0, depth);
    } else {
      bool first = true;
      for (const bj::key_value_pair& kv : o) {
        Member(kv, first, depth);
        first = false;
      }
    }
    if (!opts_.indent.empty()) Newline(depth);
    out_ += '}';
  }

  std::string& out_;
  const WriteOptions& opts_;
};

Error TypeError(std::string_view kind, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", kind, key, type);
}

// The kind of a number that does not fit an integer field, with its text as Go gives it.
std::string NumberKind(const bj::value& v) {
  std::string text;
  if (v.is_double()) {
    AppendNumber(text, v.get_double());
  } else {
    Writer(text, WriteOptions{}).Value(v, 0);
  }
  return "number " + text;
}

// Finds obj[key]; null when absent or JSON null (both leave the field as it is).
const bj::value* Present(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

template <class Int>
Status GetInt(const bj::object& obj, std::string_view key, Int* out, std::string_view type) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (v->is_int64()) {
    const int64_t n = v->get_int64();
    if (n < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (n > 0 &&
         static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
      return Unexpected(TypeError(NumberKind(*v), key, type));
    }
    *out = static_cast<Int>(n);
    return {};
  }
  if (v->is_uint64()) {
    const uint64_t n = v->get_uint64();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return Unexpected(TypeError(NumberKind(*v), key, type));
    }
    *out = static_cast<Int>(n);
    return {};
  }
  // A number with a fraction or an exponent never reads into an integer, as in Go.
  if (v->is_double()) return Unexpected(TypeError(NumberKind(*v), key, type));
  return Unexpected(TypeError(KindName(*v), key, type));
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

// Decoded strings are valid UTF-8, as Go's decoder gives them, even from a document parsed
// with allow_invalid_utf8.
std::string ValidString(std::string_view sv) {
  return internal::ValidPrefix(sv) == sv.size() ? std::string(sv) : ToValidUTF8(sv);
}

Result<bj::value> ParseOnce(std::string_view text, const bj::parse_options& po) {
  try {
    bj::parser p(bj::storage_ptr(), po);
    bj::error_code ec;
    const size_t n = p.write(text.data(), text.size(), ec);
    if (ec) {
      if (ec == bj::error::incomplete) {
        return Unexpected(NewError("unexpected end of JSON input"));
      }
      return Unexpected(Errorf("invalid JSON at offset %d: %s", n, ec.message()));
    }
    return p.release();
  } catch (const std::exception& e) {
    return Unexpected(Errorf("invalid JSON: %s", e.what()));
  }
}

}  // namespace

Result<bj::value> Parse(std::string_view text, ParseOptions opts) {
  bj::parse_options po;
  po.allow_invalid_utf8 = opts.allow_invalid_utf8;
  po.max_depth = kMaxDepth;
  Result<bj::value> v = ParseOnce(text, po);
  if (v) return v;
  // Only a failed parse pays for the scan.
  std::string repaired;
  if (text.find("\\u") == std::string_view::npos || !RepairLoneSurrogates(text, &repaired)) {
    return v;
  }
  Result<bj::value> again = ParseOnce(repaired, po);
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
  Writer(out, opts).Value(v, 0);
  return out;
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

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
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(KindName(*v), key, "string"));
  *out = ValidString(v->get_string());
  return {};
}

Status Get(const bj::object& obj, std::string_view key, bool* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_bool()) return Unexpected(TypeError(KindName(*v), key, "bool"));
  *out = v->get_bool();
  return {};
}

Status Get(const bj::object& obj, std::string_view key, int64_t* out) {
  return GetInt(obj, key, out, "int64");
}

Status Get(const bj::object& obj, std::string_view key, uint64_t* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (v->is_uint64()) {
    *out = v->get_uint64();
    return {};
  }
  if (v->is_int64()) {
    if (v->get_int64() < 0) return Unexpected(TypeError(NumberKind(*v), key, "uint64"));
    *out = static_cast<uint64_t>(v->get_int64());
    return {};
  }
  if (v->is_double()) return Unexpected(TypeError(NumberKind(*v), key, "uint64"));
  return Unexpected(TypeError(KindName(*v), key, "uint64"));
}

Status Get(const bj::object& obj, std::string_view key, int* out) {
  return GetInt(obj, key, out, "int");
}

Status Get(const bj::object& obj, std::string_view key, double* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (v->is_double()) {
    *out = v->get_double();
  } else if (v->is_int64()) {
    *out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    *out = static_cast<double>(v->get_uint64());
  } else {
    return Unexpected(TypeError(KindName(*v), key, "float64"));
  }
  return {};
}

Status Get(const bj::object& obj, std::string_view key, std::vector<std::string>* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Unexpected(TypeError(KindName(*v), key, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const bj::value& e : v->get_array()) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(ValidString(e.get_string()));
    } else {
      return Unexpected(TypeError(KindName(e), key, "string"));
    }
  }
  *out = std::move(list);
  return {};
}

Status Get(const bj::object& obj, std::string_view key, std::optional<int64_t>* out) {
  if (!Present(obj, key)) return {};
  int64_t n = 0;
  VELNOR_RETURN_IF_ERROR(Get(obj, key, &n));
  *out = n;
  return {};
}

Status Get(const bj::object& obj, std::string_view key, std::optional<bool>* out) {
  if (!Present(obj, key)) return {};
  bool b = false;
  VELNOR_RETURN_IF_ERROR(Get(obj, key, &b));
  *out = b;
  return {};
}

Status Get(const bj::object& obj, std::string_view key, std::optional<double>* out) {
  if (!Present(obj, key)) return {};
  double d = 0;
  VELNOR_RETURN_IF_ERROR(Get(obj, key, &d));
  *out = d;
  return {};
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

std::string LooseString(const bj::object& obj, std::string_view key) {
  std::string s;
  const bj::value* v = obj.if_contains(key);
  if (v != nullptr && v->is_string()) (void)Get(obj, key, &s);
  return s;
}

bool LooseBool(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

int64_t LooseInt(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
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

Status Get(const bj::object& obj, std::string_view key, std::optional<std::string>* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Unexpected(TypeError(KindName(*v), key, "string"));
  *out = ValidString(v->get_string());
  return {};
}

Status Get(const bj::object& obj, std::string_view key, std::map<std::string, std::string>* out) {
  const bj::value* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_object()) {
    return Unexpected(TypeError(KindName(*v), key, "map[string]string"));
  }
  std::map<std::string, std::string> m;
  for (const bj::key_value_pair& kv : v->get_object()) {
    if (kv.value().is_null()) {
      m[ValidString(kv.key())];
    } else if (kv.value().is_string()) {
      m[ValidString(kv.key())] = ValidString(kv.value().get_string());
    } else {
      return Unexpected(TypeError(KindName(kv.value()), key, "string"));
    }
  }
  *out = std::move(m);
  return {};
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

}  // namespace velnor::base::json
