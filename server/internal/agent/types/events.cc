#include "server/internal/agent/types/events.h"

#include <map>

#include "server/internal/agent/types/json_fields.h"

namespace velnor::agent::types {

namespace json = boost::json;
using base::json::Get;
using namespace jsonf;

// ---- JsonMap ----

struct JsonMap::Impl {
  std::map<std::string, json::value, std::less<>> m;
};

JsonMap::JsonMap() = default;
JsonMap::~JsonMap() = default;
JsonMap::JsonMap(const JsonMap& o)
    : impl_(o.impl_ && !o.impl_->m.empty() ? std::make_unique<Impl>(*o.impl_) : nullptr) {}
JsonMap::JsonMap(JsonMap&& o) noexcept = default;
JsonMap& JsonMap::operator=(const JsonMap& o) {
  if (this != &o) {
    impl_ = o.impl_ && !o.impl_->m.empty() ? std::make_unique<Impl>(*o.impl_) : nullptr;
  }
  return *this;
}
JsonMap& JsonMap::operator=(JsonMap&& o) noexcept = default;

bool JsonMap::empty() const { return !impl_ || impl_->m.empty(); }
size_t JsonMap::size() const { return impl_ ? impl_->m.size() : 0; }
bool JsonMap::contains(std::string_view key) const {
  return impl_ && impl_->m.find(key) != impl_->m.end();
}
const json::value* JsonMap::Find(std::string_view key) const {
  if (!impl_) return nullptr;
  auto it = impl_->m.find(key);
  return it == impl_->m.end() ? nullptr : &it->second;
}
std::string JsonMap::GetString(std::string_view key) const {
  const json::value* v = Find(key);
  if (v == nullptr) return "";
  if (const auto* s = v->if_string()) return std::string(*s);
  return "";
}
void JsonMap::Set(std::string_view key, const json::value& v) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  auto it = impl_->m.find(key);
  if (it != impl_->m.end()) {
    it->second = v;
  } else {
    impl_->m.emplace(std::string(key), v);
  }
}
void JsonMap::SetString(std::string_view key, std::string_view v) { Set(key, json::string(v)); }
void JsonMap::SetBool(std::string_view key, bool v) { Set(key, json::value(v)); }
bool JsonMap::Erase(std::string_view key) {
  if (!impl_) return false;
  auto it = impl_->m.find(key);
  if (it == impl_->m.end()) return false;
  impl_->m.erase(it);
  return true;
}
std::vector<std::string> JsonMap::Keys() const {
  std::vector<std::string> keys;
  if (!impl_) return keys;
  keys.reserve(impl_->m.size());
  for (const auto& kv : impl_->m) keys.push_back(kv.first);
  return keys;
}
json::object JsonMap::ToObject() const {
  json::object o;
  if (!impl_) return o;
  o.reserve(impl_->m.size());
  for (const auto& [k, v] : impl_->m) o[k] = v;
  return o;
}
JsonMap JsonMap::FromObject(const json::object& o) {
  JsonMap m;
  for (const auto& kv : o) m.Set(kv.key(), kv.value());
  return m;
}
bool operator==(const JsonMap& a, const JsonMap& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a.impl_->m == b.impl_->m;
}

// ---- ToolCall queries ----

bool ToolCall::IsWriteOperation() const {
  return kind == kToolKindEdit || kind == kToolKindDelete || kind == kToolKindMove;
}

std::vector<std::string> ToolCall::GetAffectedPaths() const {
  std::vector<std::string> paths;
  for (const auto& loc : locations) {
    if (!loc.path.empty()) paths.push_back(loc.path);
  }
  return paths;
}

// ---- writers ----

namespace {
void PutSubagent(json::object& o, const std::string& parent, const std::string& task,
                 const std::string& type, const std::string& desc) {
  PutStr(o, "parentToolUseId", parent);
  PutStr(o, "taskId", task);
  PutStr(o, "subagentType", type);
  PutStr(o, "taskDescription", desc);
}
}  // namespace

json::value ToJson(const MessageChunk& v) {
  json::object o;
  Str(o, "content", v.content);
  PutSubagent(o, v.parent_tool_use_id, v.task_id, v.subagent_type, v.task_description);
  return o;
}

json::value ToJson(const ThoughtChunk& v) {
  json::object o;
  PutStr(o, "id", v.id);
  Str(o, "content", v.content);
  PutSubagent(o, v.parent_tool_use_id, v.task_id, v.subagent_type, v.task_description);
  return o;
}

json::value ToJson(const ToolCallContentItem& v) {
  json::object o;
  Str(o, "type", v.type);
  PutStr(o, "text", v.text);
  PutStr(o, "path", v.path);
  PutStr(o, "changeKind", v.change_kind);
  if (v.old_text) o["oldText"] = *v.old_text;
  PutStr(o, "newText", v.new_text);
  return o;
}

json::value ToJson(const ToolCallLocation& v) {
  json::object o;
  Str(o, "path", v.path);
  if (v.line) o["line"] = *v.line;
  return o;
}

json::value ToJson(const ToolCall& v) {
  json::object o;
  Str(o, "callId", v.call_id);
  PutStr(o, "title", v.title);
  Str(o, "status", v.status);
  Str(o, "kind", v.kind);
  if (!v.content.empty()) o["content"] = ListJson(v.content);
  if (!v.locations.empty()) o["locations"] = ListJson(v.locations);
  PutStr(o, "rawType", v.raw_type);
  if (!v.meta.empty()) o["meta"] = v.meta.ToObject();
  return o;
}

json::value ToJson(const PlanUpdate& v) {
  json::object o;
  PutStr(o, "id", v.id);
  Str(o, "content", v.content);
  PutBool(o, "delta", v.delta);
  return o;
}

json::value ToJson(const TodoItem& v) {
  json::object o;
  Str(o, "content", v.content);
  PutStr(o, "activeForm", v.active_form);
  Str(o, "status", v.status);
  return o;
}

json::value ToJson(const TodoUpdate& v) {
  json::object o;
  if (v.items) {
    o["items"] = ListJson(*v.items);
  } else {
    o["items"] = nullptr;
  }
  return o;
}

json::value ToJson(const TokenUsage& v) {
  json::object o;
  o["inputTokens"] = v.input_tokens;
  o["outputTokens"] = v.output_tokens;
  if (v.cache_read_tokens) o["cacheReadTokens"] = *v.cache_read_tokens;
  if (v.cache_write_tokens) o["cacheWriteTokens"] = *v.cache_write_tokens;
  return o;
}

json::value ToJson(const MessageDone& v) {
  json::object o;
  o["contextWindow"] = ToJson(v.context_window);
  if (v.token_usage) o["tokenUsage"] = ToJson(*v.token_usage);
  PutSubagent(o, v.parent_tool_use_id, v.task_id, v.subagent_type, v.task_description);
  return o;
}

json::value ToJson(const CompactNotice& v) {
  json::object o;
  PutStr(o, "id", v.id);
  PutStr(o, "status", v.status);
  PutStr(o, "summary", v.summary);
  return o;
}

json::value ToJson(const LoginNotice& v) {
  json::object o;
  Str(o, "status", v.status);
  PutStr(o, "loginId", v.login_id);
  PutStr(o, "verificationUrl", v.verification_url);
  PutStr(o, "userCode", v.user_code);
  PutStr(o, "error", v.error);
  PutStr(o, "authMode", v.auth_mode);
  PutStr(o, "planType", v.plan_type);
  return o;
}

json::value ToJson(const RecoveryStatus& v) {
  json::object o;
  Str(o, "message", v.message);
  return o;
}

json::value PayloadToJson(const EventData& data) {
  return std::visit(
      [](const auto& p) -> json::value {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return nullptr;
        } else {
          return ToJson(p);
        }
      },
      data);
}

// ---- readers ----

namespace {
template <class T>
base::Status Decode(const json::value& j, T* out) {
  return FromJson(j, out);
}

base::Status GetSubagent(const json::object& o, std::string* parent, std::string* task,
                         std::string* type, std::string* desc) {
  VELNOR_RETURN_IF_ERROR(Get(o, "parentToolUseId", parent));
  VELNOR_RETURN_IF_ERROR(Get(o, "taskId", task));
  VELNOR_RETURN_IF_ERROR(Get(o, "subagentType", type));
  VELNOR_RETURN_IF_ERROR(Get(o, "taskDescription", desc));
  return {};
}
}  // namespace

base::Status FromJson(const json::value& j, MessageChunk* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "MessageChunk"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "content", &out->content));
  return GetSubagent(*o, &out->parent_tool_use_id, &out->task_id, &out->subagent_type,
                     &out->task_description);
}

base::Status FromJson(const json::value& j, ThoughtChunk* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ThoughtChunk"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "content", &out->content));
  return GetSubagent(*o, &out->parent_tool_use_id, &out->task_id, &out->subagent_type,
                     &out->task_description);
}

base::Status FromJson(const json::value& j, ToolCallContentItem* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ToolCallContentItem"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "type", &out->type));
  VELNOR_RETURN_IF_ERROR(Get(*o, "text", &out->text));
  VELNOR_RETURN_IF_ERROR(Get(*o, "path", &out->path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "changeKind", &out->change_kind));
  VELNOR_RETURN_IF_ERROR(Get(*o, "oldText", &out->old_text));
  VELNOR_RETURN_IF_ERROR(Get(*o, "newText", &out->new_text));
  return {};
}

base::Status FromJson(const json::value& j, ToolCallLocation* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ToolCallLocation"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "path", &out->path));
  VELNOR_RETURN_IF_ERROR(GetOptInt(*o, "line", &out->line));
  return {};
}

base::Status FromJson(const json::value& j, ToolCall* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ToolCall"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "callId", &out->call_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "title", &out->title));
  VELNOR_RETURN_IF_ERROR(Get(*o, "status", &out->status));
  VELNOR_RETURN_IF_ERROR(Get(*o, "kind", &out->kind));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "content", &out->content, Decode<ToolCallContentItem>));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "locations", &out->locations, Decode<ToolCallLocation>));
  VELNOR_RETURN_IF_ERROR(Get(*o, "rawType", &out->raw_type));
  VELNOR_ASSIGN_OR_RETURN(const json::object* meta, OptObject(*o, "meta", "map[string]any"));
  if (meta != nullptr) out->meta = JsonMap::FromObject(*meta);
  return {};
}

base::Status FromJson(const json::value& j, PlanUpdate* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "PlanUpdate"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "content", &out->content));
  VELNOR_RETURN_IF_ERROR(Get(*o, "delta", &out->delta));
  return {};
}

base::Status FromJson(const json::value& j, TodoItem* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "TodoItem"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "content", &out->content));
  VELNOR_RETURN_IF_ERROR(Get(*o, "activeForm", &out->active_form));
  VELNOR_RETURN_IF_ERROR(Get(*o, "status", &out->status));
  return {};
}

base::Status FromJson(const json::value& j, TodoUpdate* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "TodoUpdate"));
  VELNOR_ASSIGN_OR_RETURN(const json::array* arr, OptArray(*o, "items", "[]TodoItem"));
  if (arr == nullptr) return {};
  std::vector<TodoItem> items;
  VELNOR_RETURN_IF_ERROR(GetList(*o, "items", &items, Decode<TodoItem>));
  out->items = std::move(items);
  return {};
}

base::Status FromJson(const json::value& j, TokenUsage* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "TokenUsage"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "inputTokens", &out->input_tokens));
  VELNOR_RETURN_IF_ERROR(Get(*o, "outputTokens", &out->output_tokens));
  VELNOR_RETURN_IF_ERROR(GetOptInt(*o, "cacheReadTokens", &out->cache_read_tokens));
  VELNOR_RETURN_IF_ERROR(GetOptInt(*o, "cacheWriteTokens", &out->cache_write_tokens));
  return {};
}

base::Status FromJson(const json::value& j, MessageDone* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "MessageDone"));
  VELNOR_RETURN_IF_ERROR(
      GetRecord(*o, "contextWindow", &out->context_window, Decode<ContextWindow>));
  VELNOR_RETURN_IF_ERROR(GetOptRecord(*o, "tokenUsage", &out->token_usage, Decode<TokenUsage>));
  return GetSubagent(*o, &out->parent_tool_use_id, &out->task_id, &out->subagent_type,
                     &out->task_description);
}

base::Status FromJson(const json::value& j, CompactNotice* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "CompactNotice"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "status", &out->status));
  VELNOR_RETURN_IF_ERROR(Get(*o, "summary", &out->summary));
  return {};
}

base::Status FromJson(const json::value& j, LoginNotice* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "LoginNotice"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "status", &out->status));
  VELNOR_RETURN_IF_ERROR(Get(*o, "loginId", &out->login_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "verificationUrl", &out->verification_url));
  VELNOR_RETURN_IF_ERROR(Get(*o, "userCode", &out->user_code));
  VELNOR_RETURN_IF_ERROR(Get(*o, "error", &out->error));
  VELNOR_RETURN_IF_ERROR(Get(*o, "authMode", &out->auth_mode));
  VELNOR_RETURN_IF_ERROR(Get(*o, "planType", &out->plan_type));
  return {};
}

base::Status FromJson(const json::value& j, RecoveryStatus* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "RecoveryStatus"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "message", &out->message));
  return {};
}

}  // namespace velnor::agent::types
