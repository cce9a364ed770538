// JSON on Boost.JSON with the service's output rules: key order as inserted, invalid UTF-8
// replaced by U+FFFD, integers exact, floats in shortest round-trip form as Go writes them,
// optional two-space indentation, and decoding helpers that give clear type errors.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::base::json {

// The deepest nesting of arrays and objects that Parse accepts. Reading, copying and freeing a
// parsed value recurse once per level, at about 0.5 KiB a level under AddressSanitizer (0.2 KiB
// in a debug build), so 1000 levels need about 0.5 MiB: well inside the smallest thread stack
// the service runs on, while no real payload comes near it. Writing does not recurse, so
// values built in code may nest deeper.
inline constexpr size_t kMaxDepth = 1000;

struct ParseOptions {
  // Accept invalid UTF-8 in strings (it is kept as is and replaced on output).
  bool allow_invalid_utf8 = false;
  // Read the first value and ignore what follows it, as a stream decoder of request bodies does.
  bool first_value_only = false;
};
// Parses one JSON text; trailing non-space input is an error. Nesting deeper than kMaxDepth is
// refused; numbers with a fraction or an exponent read as the nearest double (so a double
// written and read again is the same value), and one beyond the double range (1e400) is an
// error; an escaped surrogate that is not half of a pair ("\ud83d" cut from its partner) reads
// as U+FFFD, as in Go's decoder.
Result<boost::json::value> Parse(std::string_view text, ParseOptions opts = {});
// Parses one JSON text that must be an object ("json: cannot unmarshal array into object").
Result<boost::json::object> ParseObject(std::string_view text, ParseOptions opts = {});

struct WriteOptions {
  // Indentation unit; empty writes compactly. "  " for the service's indented files.
  std::string_view indent;
  // Go's HTML-safe escaping of <, > and & as \u003c, \u003e, \u0026 (for files that keep it).
  bool escape_html = false;
  // Object keys in ascending byte order instead of insertion order: the form in which Go
  // writes a map, for values that stand for maps (free-form payloads, environment tables).
  bool sort_keys = false;
};
// Serialises; never fails (NaN and infinities, which JSON cannot hold, are written as null).
// No final newline.
std::string Write(const boost::json::value& v, WriteOptions opts = {});
inline std::string WriteIndent(const boost::json::value& v) { return Write(v, {.indent = "  "}); }
// A JSON string literal of s (quotes included), with the same escaping rules.
std::string QuoteString(std::string_view s, bool escape_html = false);
// Go's encoding/json text of a float64 ("1.5", "1e+21", "1e-7"); "null" for NaN and infinities.
std::string FormatNumber(double v);

// The one decoding type error: "json: cannot unmarshal <kind> into field <field> of type <type>";
// for a whole value (an empty field) "json: cannot unmarshal <kind> into value of type <type>".
Error TypeError(std::string_view kind, std::string_view field, std::string_view type);
inline Error TypeError(const char* kind, std::string_view field, std::string_view type) {
  return TypeError(std::string_view(kind), field, type);
}
// The same with the kind of v ("string", "number", ...).
Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type);
// The kind of a number together with its text ("number 1.5"), as the type error names a number
// that does not fit the field.
std::string NumberKind(const boost::json::value& v);

// A free-form JSON value carried by the records of every package (tool inputs, payloads,
// schemas, "_meta" tables): absent, or one JSON value (null included). Copies are cheap (the
// value is shared and never changed in place; a change copies it first), so a record holding
// one stays a plain value type. The .cc files reach the Boost.JSON value through get().
class Value {
 public:
  Value();
  Value(const boost::json::value& v);   // NOLINT: implicit on purpose, like a value
  Value(boost::json::value&& v);        // NOLINT
  Value(const boost::json::object& o);  // NOLINT
  Value(boost::json::object&& o);       // NOLINT
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  // Parses one JSON text (invalid UTF-8 accepted, as program output may hold it).
  static Result<Value> Parse(std::string_view text);

  bool present() const { return v_ != nullptr; }
  explicit operator bool() const { return present(); }
  // Absent, null, or an object without members: what a record leaves out when empty.
  bool empty() const;
  // The value; must be present.
  const boost::json::value& get() const { return *v_; }
  // The value for changing; an absent value becomes null first.
  boost::json::value& mutable_get();
  // The object when the value is present and an object, else null.
  const boost::json::object* object() const;
  // True when present and an object with at least one member.
  bool NonEmptyObject() const;
  // Compact JSON text; "" when absent.
  std::string Text() const;
  void reset() { v_.reset(); }

  // Members, for a value that is an object (a table of free keys); absent counts as {}.
  size_t size() const;
  bool contains(std::string_view key) const { return Find(key) != nullptr; }
  // The member's value, or null when absent or when this is not an object.
  const boost::json::value* Find(std::string_view key) const;
  // The member when it is text, else "" (absent and other kinds count as empty).
  std::string GetString(std::string_view key) const;
  // Sets a member, making this an object first when it is not one.
  void Set(std::string_view key, const boost::json::value& v);
  void SetString(std::string_view key, std::string_view v);
  void SetBool(std::string_view key, bool v);
  // True when the member was present.
  bool Erase(std::string_view key);
  // The member keys in ascending byte order.
  std::vector<std::string> Keys() const;
  // The members as an object with the keys in ascending byte order; {} when this is not an object.
  boost::json::object ToObject() const;
  // Calls fn(key, value) for every member, in ascending byte order of the keys.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const std::string& k : Keys()) fn(k, *Find(k));
  }

  // Deep equality; objects are equal with the same members in any order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::shared_ptr<boost::json::value> v_;  // shared by copies, never changed while shared
};

// Decoding helpers for explicit per-record mappings. Each reads obj[key] into *out when the key
// is present and not null (absent and null leave *out as it is); a value of the wrong type is an
// error "json: cannot unmarshal <kind> into field <key> of type <type>". A number that does not
// fit the integer type, or has a fraction, reads as kind "number <text>". Strings come out as
// valid UTF-8 (invalid bytes kept by allow_invalid_utf8 become U+FFFD, as Go decodes them).
Status Get(const boost::json::object& obj, std::string_view key, std::string* out);
Status Get(const boost::json::object& obj, std::string_view key, bool* out);
Status Get(const boost::json::object& obj, std::string_view key, int64_t* out);
Status Get(const boost::json::object& obj, std::string_view key, uint64_t* out);
Status Get(const boost::json::object& obj, std::string_view key, int* out);
Status Get(const boost::json::object& obj, std::string_view key, double* out);
// Replaces *out; null elements read as "".
Status Get(const boost::json::object& obj, std::string_view key, std::vector<std::string>* out);
Status Get(const boost::json::object& obj, std::string_view key, std::optional<std::string>* out);
// Optional scalars: set (even to 0 or false) when the key is present and not null.
Status Get(const boost::json::object& obj, std::string_view key, std::optional<int64_t>* out);
Status Get(const boost::json::object& obj, std::string_view key, std::optional<bool>* out);
Status Get(const boost::json::object& obj, std::string_view key, std::optional<double>* out);
// A JSON object of strings (environment tables and the like); replaces *out.
Status Get(const boost::json::object& obj, std::string_view key,
           std::map<std::string, std::string>* out);
// obj[key] as an object/array pointer when present and of that kind; null otherwise.
const boost::json::object* GetObject(const boost::json::object& obj, std::string_view key);
const boost::json::array* GetArray(const boost::json::object& obj, std::string_view key);
// Lenient readers for payloads whose members may be absent or of another kind: such a value
// reads as "", false or 0 instead of an error.
std::string LooseString(const boost::json::object& obj, std::string_view key);
bool LooseBool(const boost::json::object& obj, std::string_view key);
// A number truncated toward zero and clamped to the int64 range; 0 for anything else.
int64_t LooseInt(const boost::json::object& obj, std::string_view key);
// The value as an object, or an error "json: cannot unmarshal <kind> into <what>".
Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what);
// The JSON kind name of a value as decoding errors use it: "string", "number", "bool",
// "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// Every object in v, at any depth, with its keys in ascending byte order (for output that
// must not depend on the order members arrived in).
void SortKeysDeep(boost::json::value& v);
// A copy of obj with its own members in ascending byte order of their keys; nested objects
// keep their order.
boost::json::object SortedKeys(const boost::json::object& obj);
boost::json::object SortedKeys(boost::json::object&& obj);

// Encoding helpers for per-record mappings: the omitempty rule (a key left out when its value
// is empty, zero or false) in one place.
void PutIfNotEmpty(boost::json::object& obj, std::string_view key, std::string_view value);
void PutIfNotEmpty(boost::json::object& obj, std::string_view key,
                   const std::vector<std::string>& value);
void PutIfNotEmpty(boost::json::object& obj, std::string_view key,
                   const boost::json::object& value);
void PutIfNonZero(boost::json::object& obj, std::string_view key, int64_t value);
void PutIfTrue(boost::json::object& obj, std::string_view key, bool value);
// Present when set, even to "" (a pointer field with omitempty).
void PutIfPresent(boost::json::object& obj, std::string_view key,
                  const std::optional<std::string>& value);
// A list of strings as a JSON array; the optional form writes an absent list as null and an
// empty one as [].
boost::json::value StringArray(const std::vector<std::string>& v);
boost::json::value StringArrayOrNull(const std::optional<std::vector<std::string>>& v);

}  // namespace velnor::base::json
