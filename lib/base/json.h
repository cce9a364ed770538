// JSON on Boost.JSON with the service's output rules: key order as inserted, invalid UTF-8
// replaced by U+FFFD, integers exact, floats in shortest round-trip form as Go writes them,
// optional two-space indentation, and decoding helpers that give clear type errors.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::base::json {

struct ParseOptions {
  // Accept invalid UTF-8 in strings (it is kept as is and replaced on output).
  bool allow_invalid_utf8 = false;
};
// Parses one JSON text; trailing non-space input is an error. Nesting deeper than 10000
// levels is refused, and an escaped surrogate that is not half of a pair ("\ud83d" cut from
// its partner) reads as U+FFFD, both as in Go's decoder.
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
