// Small decoding and encoding helpers shared by the record mappings of the Codex library.
// Internal: included only by .cc files of lib/codex and lib/codex/types.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::codex::types::internal {

namespace bj = boost::json;

// Present and not null.
inline const bj::value* Member(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Any JSON value as its compact text; absent and null give "".
inline std::string GetRaw(const bj::object& obj, std::string_view key) {
  const bj::value* v = Member(obj, key);
  return v == nullptr ? std::string() : base::json::Write(*v);
}

// The value of a raw JSON text; null for the empty text or text that does not parse.
inline bj::value ParseRawOrNull(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  return v ? std::move(*v) : bj::value(nullptr);
}

// The object at obj[key], an error when present with another kind.
inline base::Result<const bj::object*> GetObjectStrict(const bj::object& obj,
                                                       std::string_view key) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return static_cast<const bj::object*>(nullptr);
  if (!v->is_object()) {
    return base::Unexpected(base::Errorf("json: cannot unmarshal %s into field %s of type object",
                                         base::json::KindName(*v), key));
  }
  return &v->as_object();
}

inline base::Result<const bj::array*> GetArrayStrict(const bj::object& obj, std::string_view key) {
  const bj::value* v = Member(obj, key);
  if (v == nullptr) return static_cast<const bj::array*>(nullptr);
  if (!v->is_array()) {
    return base::Unexpected(base::Errorf("json: cannot unmarshal %s into field %s of type array",
                                         base::json::KindName(*v), key));
  }
  return &v->as_array();
}

// A text member read leniently: the text when obj[key] is a string, else "".
inline std::string TextOr(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// The params object of a message for readers that accept only that shape.
inline const bj::object* AsObjectOrNull(const bj::value* v) {
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace velnor::codex::types::internal
