#include "lib/claudeagent/json_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velnor::claude::internal {

base::Error TypeError(const bj::value& v, std::string_view key, std::string_view type) {
  std::string kind(base::json::KindName(v));
  if (v.is_number()) kind = "number " + base::json::Write(v);
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", kind, key, type);
}

base::Status GetOpt(const bj::object& obj, std::string_view key, std::optional<int64_t>* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  int64_t n = 0;
  RETURN_IF_ERROR(base::json::Get(obj, key, &n));
  *out = n;
  return {};
}

base::Status GetOpt(const bj::object& obj, std::string_view key, std::optional<bool>* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  bool b = false;
  RETURN_IF_ERROR(base::json::Get(obj, key, &b));
  *out = b;
  return {};
}

base::Status GetOpt(const bj::object& obj, std::string_view key, std::optional<double>* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  double d = 0;
  RETURN_IF_ERROR(base::json::Get(obj, key, &d));
  *out = d;
  return {};
}

base::Status GetOpt(const bj::object& obj, std::string_view key, std::optional<std::string>* out) {
  return base::json::Get(obj, key, out);
}

base::Status GetRaw(const bj::object& obj, std::string_view key, std::string* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr) return {};
  *out = base::json::Write(*v);
  return {};
}

base::Status GetAny(const bj::object& obj, std::string_view key, JsonValue* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  *out = JsonValue(*v);
  return {};
}

base::Status GetObj(const bj::object& obj, std::string_view key, JsonValue* out) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Unexpected(TypeError(*v, key, "map[string]interface {}"));
  *out = JsonValue(*v);
  return {};
}

std::string LooseString(const bj::object& obj, std::string_view key) {
  std::string s;
  const bj::value* v = obj.if_contains(key);
  if (v != nullptr && v->is_string()) (void)base::json::Get(obj, key, &s);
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

const bj::object* LooseObject(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string Reencode(const bj::value* v) {
  if (v == nullptr || v->is_null()) return "null";
  return base::json::Write(*v, {.sort_keys = true});
}

void PutOpt(bj::object& obj, std::string_view key, const std::optional<int64_t>& v) {
  if (v) obj[key] = *v;
}
void PutOpt(bj::object& obj, std::string_view key, const std::optional<bool>& v) {
  if (v) obj[key] = *v;
}
void PutOpt(bj::object& obj, std::string_view key, const std::optional<double>& v) {
  if (v) obj[key] = *v;
}
void PutOpt(bj::object& obj, std::string_view key, const std::optional<std::string>& v) {
  if (v) obj[key] = bj::string(*v);
}

void PutAny(bj::object& obj, std::string_view key, const JsonValue& v) {
  if (v) obj[key] = v.get();
}

bj::object MapToObject(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = bj::string(v);
  return o;
}

void PutMapIfNotEmpty(bj::object& obj, std::string_view key,
                      const std::map<std::string, std::string>& m) {
  if (!m.empty()) obj[key] = MapToObject(m);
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

bj::value SortedCopy(const bj::value& v) {
  bj::value c = v;
  SortKeysDeep(c);
  return c;
}

bj::value RawToValue(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  if (!v) return nullptr;
  return std::move(*v);
}

}  // namespace velnor::claude::internal
