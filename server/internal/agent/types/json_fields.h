// Helpers for the explicit JSON mappings of records: writing keys that are left out when empty,
// and reading nested objects and lists with clear type errors. Invalid UTF-8 is not cleaned here:
// base::json::Write replaces it on output. Includes Boost.JSON in full, so it
// is for .cc files only (the agent types and the session store), never for a public header.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::agent::types::jsonf {

inline const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

inline base::Error TypeError(const boost::json::value& v, std::string_view key,
                             std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), key, type);
}

// The record as an object; a non-object is an error naming what was expected.
inline base::Result<const boost::json::object*> ObjectOf(const boost::json::value& v,
                                                         std::string_view what) {
  if (const auto* o = v.if_object()) return o;
  return base::Unexpected(
      base::Errorf("json: cannot unmarshal %s into value of type %s", KindName(v), what));
}

// Writers that leave the key out when the value is empty.
inline void PutStr(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void PutBool(boost::json::object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}
inline void PutInt(boost::json::object& o, std::string_view key, int64_t v) {
  if (v != 0) o[key] = v;
}
// Always-written string.
inline void Str(boost::json::object& o, std::string_view key, const std::string& v) { o[key] = v; }

// obj[key] as an object or array: null when absent or null, an error for another kind.
inline base::Result<const boost::json::object*> OptObject(const boost::json::object& obj,
                                                          std::string_view key,
                                                          std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  if (const auto* o = it->value().if_object()) return o;
  return base::Unexpected(TypeError(it->value(), key, type));
}
inline base::Result<const boost::json::array*> OptArray(const boost::json::object& obj,
                                                        std::string_view key,
                                                        std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  if (const auto* a = it->value().if_array()) return a;
  return base::Unexpected(TypeError(it->value(), key, type));
}

// A list of records decoded with FromJson(value, T*); absent or null leaves *out unchanged.
template <class T, class Decode>
base::Status GetList(const boost::json::object& obj, std::string_view key, std::vector<T>* out,
                     Decode&& decode) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::array* arr, OptArray(obj, key, "array"));
  if (arr == nullptr) return {};
  std::vector<T> items;
  items.reserve(arr->size());
  for (const auto& el : *arr) {
    T item;
    if (!el.is_null()) VELNOR_RETURN_IF_ERROR(decode(el, &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return {};
}

// A nested record; absent or null leaves *out unchanged.
template <class T, class Decode>
base::Status GetRecord(const boost::json::object& obj, std::string_view key, T* out,
                       Decode&& decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  return decode(it->value(), out);
}
// An optional nested record: present (and not null) makes *out hold it.
template <class T, class Decode>
base::Status GetOptRecord(const boost::json::object& obj, std::string_view key,
                          std::optional<T>* out, Decode&& decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  T v;
  VELNOR_RETURN_IF_ERROR(decode(it->value(), &v));
  *out = std::move(v);
  return {};
}

// An optional integer: present (and not null) makes *out hold it.
inline base::Status GetOptInt(const boost::json::object& obj, std::string_view key,
                              std::optional<int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  int64_t v = 0;
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, key, &v));
  *out = v;
  return {};
}

// A table of text to text; absent or null leaves *out unchanged.
inline base::Status GetStringMap(const boost::json::object& obj, std::string_view key,
                                 std::map<std::string, std::string>* out) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* m, OptObject(obj, key, "map[string]string"));
  if (m == nullptr) return {};
  std::map<std::string, std::string> res;
  for (const auto& kv : *m) {
    if (kv.value().is_null()) {
      res[std::string(kv.key())] = "";
      continue;
    }
    const auto* s = kv.value().if_string();
    if (s == nullptr) return base::Unexpected(TypeError(kv.value(), key, "string"));
    res[std::string(kv.key())] = std::string(*s);
  }
  *out = std::move(res);
  return {};
}

inline boost::json::object StringMapJson(const std::map<std::string, std::string>& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <class T>
boost::json::array ListJson(const std::vector<T>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

}  // namespace velnor::agent::types::jsonf
