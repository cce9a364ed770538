/*
 * Turns single JSON values into C++ scalars and back, for the templates that walk records, lists
 * and maps. On reading, FindMember picks the member, then the ReadScalar overload for the field's
 * C++ type converts it under the flags in As; on writing, WriteScalar builds the Boost value and
 * IsEmptyScalar helps decide whether a member is left out. Nothing is kept between calls. A strict
 * read that fails returns an error and leaves *out as it was, while a loose one stores a zero or
 * clamped value and succeeds.
 */
#include "lib/base/json_mapping.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/base/internal/utf8.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace velnor::base::json {
namespace {

std::string_view TypeOr(const As& as, std::string_view type) {
  return as.type.empty() ? type : as.type;
}

// Decoded strings are valid UTF-8, as Go's decoder gives them, even from a document parsed
// with allow_invalid_utf8.
std::string ValidString(std::string_view sv) {
  // Text that is valid throughout is copied as is; only other text pays for the replacement pass.
  return internal::ValidPrefix(sv) == sv.size() ? std::string(sv) : ToValidUTF8(sv);
}

// The number a string member holds, for members that accept numbers as text; null when the
// text is not one JSON number.
std::optional<bj::value> NumberInText(const bj::value& v) {
  // The caller must have checked that v is a string. Parse refuses trailing input, so "42" gives a
  // number while "42abc" and "" give nothing; "true" parses but is dropped by the number check.
  const bj::string& s = v.get_string();
  Result<bj::value> n = Parse(std::string_view(s.data(), s.size()));
  if (!n || !n->is_number()) return std::nullopt;
  return std::move(*n);
}

// Truncates toward zero, then clamps: for int, -1.9 gives -1 and 3e9 gives 2147483647. NaN must go
// first, since it would pass both range tests and reach a cast with undefined behaviour. The
// bounds are inclusive because the maximum of a 64-bit type may round up when converted, and a
// number equal to that rounded bound must not be cast.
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
  // Declared outside the if because v may point into it for the rest of the function. When the
  // text holds no number, v stays on the string, so a strict error names the kind "string".
  std::optional<bj::value> from_text;
  if (v->is_string() && as.number_text) {
    from_text = NumberInText(*v);
    if (from_text) v = &*from_text;
  }
  using Limits = std::numeric_limits<Int>;
  if (v->is_int64()) {
    const int64_t n = v->get_int64();
    // The n < 0 test comes before the unsigned cast, which would turn -1 into a huge number. For
    // uint64_t the minimum is 0, so a negative n already fails the first half and, when loose,
    // clamps to 0.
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
  // Boost's parser uses this kind only above the int64 range, but a value built in code may hold a
  // small number here, so 5 must still fit an int.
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
  // A .type such as "[]Item" names the whole list, so keeping it would make an element's error
  // name the wrong type.
  element.type = {};
  element.alias = {};
  return element;
}

const bj::value* FindMember(const bj::object& obj, std::string_view key, const As& as) {
  // With key "a" and alias "b", {"a": null, "b": 1} yields 1; under keep_null the null itself
  // counts as found and the alias is not tried. The result points into obj and lives no longer
  // than it.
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
  // Tested before the kind, so any value is accepted, and a JSON string keeps its quotes in the
  // stored text.
  if (as.raw) {
    *out = Write(v);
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
  // Loose reading does not convert: 1 and "true" both read as false.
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
  Result<Time> t = ParseTime(std::string_view(s->data(), s->size()));
  if (!t) {
    if (as.loose) {
      *out = Time();
      return {};
    }
    // The parser's own error is passed on, unlike the wrong-kind case above, which names the key.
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
    // Null gets this far from a record member only under keep_null, and then means absent even in
    // strict mode.
    if (as.loose || v.is_null()) {
      out->reset();
      return {};
    }
    return Unexpected(TypeError(v, key, TypeOr(as, "object")));
  }
  // An object without members holds nothing, so it reads as absent.
  if (o->empty()) {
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
  // Empty raw text is not a JSON text and would fail to parse, so it stands for null.
  if (v.empty()) {
    *out = nullptr;
    return {};
  }
  // Parsing nests the text as a value: {"a":1} becomes an object, not a quoted string. Malformed
  // text fails the whole write.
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

// The value keeps its unsigned kind even when small, so ReadInteger has to handle both integer
// kinds.
Status WriteScalar(uint64_t v, std::string_view, const As&, bj::value* out) {
  *out = v;
  return {};
}

// 2.0 stays a double, which a strict integer read of the same Boost value refuses. NaN and
// infinities are stored here and become null only in Write.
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
  // Sorting needs an object; an array or scalar is copied unchanged even with sort_keys.
  if (as.sort_keys && v.object() != nullptr) {
    *out = SortedKeys(*v.object());
  } else {
    *out = v.get();
  }
  return {};
}

// Looks at the text alone: raw text "{}" or "null" is not empty and gets written, whereas a Value
// holding {} or null is left out.
bool IsEmptyScalar(const std::string& v, const As&) { return v.empty(); }
bool IsEmptyScalar(const Value& v, const As&) { return v.empty(); }

}  // namespace velnor::base::json
