#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent::internal {

base::Error TypeError(const bj::value& v, std::string_view key, std::string_view type) {
  std::string kind(base::json::KindName(v));
  if (v.is_number()) kind = "number " + base::json::Write(v);
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", kind, key, type);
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

bj::value SortedCopy(const bj::value& v) {
  bj::value c = v;
  base::json::SortKeysDeep(c);
  return c;
}

bj::value RawToValue(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  if (!v) return nullptr;
  return std::move(*v);
}

}  // namespace velnor::claudeagent::internal
