// JSON helpers shared by the library's .cc files: raw members, free-form members and list
// members (optional scalars, lenient readers and the deep key sort are base::json's). Not
// part of the public interface.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/claudeagent/json_value.h"

namespace velnor::claudeagent::internal {

namespace bj = boost::json;

// The member's value as compact JSON text; null gives "null", absent leaves *out.
base::Status GetRaw(const bj::object& obj, std::string_view key, std::string* out);
// Any JSON value; absent and null leave *out absent.
base::Status GetAny(const bj::object& obj, std::string_view key, JsonValue* out);
// An object member; another kind is an error.
base::Status GetObj(const bj::object& obj, std::string_view key, JsonValue* out);
// A list member whose elements are objects, each decoded by fn(const bj::object&, T*).
template <class T, class F>
base::Status GetList(const bj::object& obj, std::string_view key, std::vector<T>* out, F fn,
                     std::string_view type_name);
// The error of a member of the wrong kind, in the decoder's words.
base::Error TypeError(const bj::value& v, std::string_view key, std::string_view type);

// The value re-encoded as JSON text with map keys ascending; absent or null give "null".
std::string Reencode(const bj::value* v);

// Writers.
void PutOpt(bj::object& obj, std::string_view key, const std::optional<int64_t>& v);
void PutOpt(bj::object& obj, std::string_view key, const std::optional<bool>& v);
void PutOpt(bj::object& obj, std::string_view key, const std::optional<double>& v);
void PutOpt(bj::object& obj, std::string_view key, const std::optional<std::string>& v);
// A free-form value when present.
void PutAny(bj::object& obj, std::string_view key, const JsonValue& v);
// A map of texts as an object (keys ascending, as std::map holds them); left out when empty.
void PutMapIfNotEmpty(bj::object& obj, std::string_view key,
                      const std::map<std::string, std::string>& m);
bj::object MapToObject(const std::map<std::string, std::string>& m);
// A copy of v with every object's keys in ascending byte order (base::json::SortKeysDeep).
bj::value SortedCopy(const bj::value& v);
// Parses raw JSON text kept in a record back into a value; "" gives null.
bj::value RawToValue(std::string_view raw);

template <class T, class F>
base::Status GetList(const bj::object& obj, std::string_view key, std::vector<T>* out, F fn,
                     std::string_view type_name) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Unexpected(TypeError(*v, key, type_name));
  std::vector<T> items;
  for (const bj::value& e : v->get_array()) {
    T item{};
    if (e.is_null()) {
      items.push_back(std::move(item));
      continue;
    }
    if (!e.is_object()) return base::Unexpected(TypeError(e, key, type_name));
    VELNOR_RETURN_IF_ERROR(fn(e.get_object(), &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return {};
}

}  // namespace velnor::claudeagent::internal
