// JSON on Boost.JSON with the service's output rules: key order as inserted, invalid UTF-8
// replaced by U+FFFD, integers exact, floats in shortest round-trip form as Go writes them,
// optional two-space indentation, and decoding helpers that give clear type errors.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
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
// Parses one JSON text; trailing non-space input is an error.
Result<boost::json::value> Parse(std::string_view text, ParseOptions opts = {});

struct WriteOptions {
  // Indentation unit; empty writes compactly. "  " for the service's indented files.
  std::string_view indent;
  // Go's HTML-safe escaping of <, > and & as \u003c, \u003e, \u0026 (for files that keep it).
  bool escape_html = false;
};
// Serialises; never fails. No final newline.
std::string Write(const boost::json::value& v, WriteOptions opts = {});
inline std::string WriteIndent(const boost::json::value& v) { return Write(v, {.indent = "  "}); }
// A JSON string literal of s (quotes included), with the same escaping rules.
std::string QuoteString(std::string_view s, bool escape_html = false);
// Go's encoding/json text of a float64 ("1.5", "1e+21", "1e-7").
std::string FormatNumber(double v);

// Decoding helpers for explicit per-record mappings. Each reads obj[key] into *out when the key
// is present and not null (absent and null leave *out as it is); a value of the wrong type is an
// error "json: cannot unmarshal <kind> into field <key> of type <type>".
Status Get(const boost::json::object& obj, std::string_view key, std::string* out);
Status Get(const boost::json::object& obj, std::string_view key, bool* out);
Status Get(const boost::json::object& obj, std::string_view key, int64_t* out);
Status Get(const boost::json::object& obj, std::string_view key, int* out);
Status Get(const boost::json::object& obj, std::string_view key, double* out);
Status Get(const boost::json::object& obj, std::string_view key, std::vector<std::string>* out);
Status Get(const boost::json::object& obj, std::string_view key,
           std::optional<std::string>* out);
// obj[key] as an object/array pointer when present and of that kind; null otherwise.
const boost::json::object* GetObject(const boost::json::object& obj, std::string_view key);
const boost::json::array* GetArray(const boost::json::object& obj, std::string_view key);
// The value as an object, or an error "json: cannot unmarshal <kind> into <what>".
Result<const boost::json::object*> AsObject(const boost::json::value& v, std::string_view what);

}  // namespace velnor::base::json
