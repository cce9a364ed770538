// Temporary: the hand-written JSON helpers that the session store's records still use until
// they move to the describe-once mapping of lib/base/json_mapping.h, as the agent types have.
// Nothing else may use them; the file goes with that move. Includes Boost.JSON in full, so it is
// for .cc files only.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::agent::types::jsonf {

// The record as an object; a non-object is an error naming what was expected.
inline base::Result<const boost::json::object*> ObjectOf(const boost::json::value& v,
                                                         std::string_view what) {
  return base::json::AsObject(v, "value of type " + std::string(what));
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

// obj[key] as an object: null when absent or null, an error for another kind.
inline base::Result<const boost::json::object*> OptObject(const boost::json::object& obj,
                                                          std::string_view key,
                                                          std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  if (const auto* o = it->value().if_object()) return o;
  return base::Unexpected(base::json::TypeError(it->value(), key, type));
}

// A list of records decoded with decode(value, T*); absent or null leaves *out unchanged.
template <class T, class Decode>
base::Status GetList(const boost::json::object& obj, std::string_view key, std::vector<T>* out,
                     Decode&& decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  const boost::json::array* arr = it->value().if_array();
  if (arr == nullptr) return base::Unexpected(base::json::TypeError(it->value(), key, "array"));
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

template <class T>
boost::json::array ListJson(const std::vector<T>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

}  // namespace velnor::agent::types::jsonf
