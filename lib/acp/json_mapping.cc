/*
 * Converts single Boost.JSON values to C++ fields and back for the visitors of json_mapping.h. A
 * reader checks the JSON kind before it stores, so a mismatch becomes an error naming the field.
 * The writers return a Result because raw JSON text is parsed again before it joins the output
 * tree, and that parse can fail.
 */
#include "lib/acp/json_mapping.h"

#include <limits>

namespace velnor::acp::internal {

Status ReadInto(const bj::value& v, std::string_view key, std::string* out) {
  if (!v.is_string()) return Unexpected(TypeError(v, key, "string"));
  *out = std::string(v.as_string());
  return {};
}

Status ReadInto(const bj::value& v, std::string_view key, bool* out) {
  if (!v.is_bool()) return Unexpected(TypeError(v, key, "bool"));
  *out = v.as_bool();
  return {};
}

Status ReadInto(const bj::value& v, std::string_view key, int64_t* out) {
  if (v.is_int64()) {
    *out = v.as_int64();
    return {};
  }
  // Boost.JSON keeps large positive integers as uint64. One that still fits is accepted:
  // 9223372036854775807 passes, while 9223372036854775808 falls through to the number error below.
  if (v.is_uint64() &&
      v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.as_uint64());
    return {};
  }
  // A double ends up here even when it is whole, so 1.0 is refused for an int64 field.
  if (v.is_number()) {
    return Unexpected(base::Errorf("json: cannot unmarshal number %s into field %s of type int64",
                                   base::json::Write(v), key));
  }
  return Unexpected(TypeError(v, key, "int64"));
}

Status ReadInto(const bj::value& v, std::string_view key, double* out) {
  if (v.is_double()) {
    *out = v.as_double();
  } else if (v.is_int64()) {
    *out = static_cast<double>(v.as_int64());
  } else if (v.is_uint64()) {
    *out = static_cast<double>(v.as_uint64());
  } else {
    return Unexpected(TypeError(v, key, "float64"));
  }
  return {};
}

Status ReadInto(const bj::value& v, std::string_view, RawJSON* out) {
  out->text = v.is_null() ? std::string() : WriteCompact(v);
  return {};
}

Status ReadInto(const bj::value& v, std::string_view key, JSONObject* out) {
  out->text.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(TypeError(v, key, "object"));
  // An empty object is stored as empty text, so {} and null read alike; WriteValue turns that text
  // back into {}.
  if (!v.as_object().empty()) out->text = WriteCompact(v);
  return {};
}

base::Result<bj::value> WriteValue(const std::string& v) { return bj::value(bj::string(v)); }
base::Result<bj::value> WriteValue(bool v) { return bj::value(v); }
base::Result<bj::value> WriteValue(int64_t v) { return bj::value(v); }
base::Result<bj::value> WriteValue(double v) { return bj::value(v); }

base::Result<bj::value> WriteValue(const RawJSON& v) {
  if (v.empty()) return bj::value(nullptr);
  return base::json::Parse(v.text, {.allow_invalid_utf8 = true});
}

base::Result<bj::value> WriteValue(const JSONObject& v) {
  if (v.empty()) return bj::value(bj::object());
  VELNOR_ASSIGN_OR_RETURN(bj::value parsed,
                          base::json::Parse(v.text, {.allow_invalid_utf8 = true}));
  // The text may have been set by code rather than by ReadInto, so [1], though valid JSON, must
  // still be refused here.
  if (!parsed.is_object()) {
    return Unexpected(base::Errorf("json: %s is not an object", base::json::KindName(parsed)));
  }
  return parsed;
}

Error NotAnObject(const bj::value& v, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into %s", base::json::KindName(v), type);
}

Status ParseForRecord(std::string_view text, bj::value* out) {
  VELNOR_ASSIGN_OR_RETURN(*out, base::json::Parse(text, {.allow_invalid_utf8 = true}));
  return {};
}

std::string WriteCompact(const bj::value& v) { return base::json::Write(v); }

}  // namespace velnor::acp::internal
