/*
 * Gives the event payloads their JSON form and answers two questions about a tool call. Every
 * record has one Describe that lists its keys in output order, and records that can belong to a
 * subagent share DescribeSubagent for their last four keys. PayloadToJson picks the conversion
 * that fits the payload an event holds. Stored logs use these forms, so a renamed or reordered key
 * changes the stored format.
 */
#include "server/internal/agent/types/events.h"

#include "lib/base/json_mapping.h"

namespace velnor::agent::types {

// ---- ToolCall queries ----

bool ToolCall::IsWriteOperation() const {
  // Judged by kind alone: an "execute" call gives false even if its command changes files.
  return kind == kToolKindEdit || kind == kToolKindDelete || kind == kToolKindMove;
}

std::vector<std::string> ToolCall::GetAffectedPaths() const {
  std::vector<std::string> paths;
  for (const auto& loc : locations) {
    // Locations "a.cc", "" and "a.cc" give two entries, both "a.cc".
    if (!loc.path.empty()) paths.push_back(loc.path);
  }
  return paths;
}

// ---- JSON ----

// The members that name the subagent a payload belongs to.
template <class V, class R>
void DescribeSubagent(V& v, R& r) {
  v.OmitEmpty("parentToolUseId", r.parent_tool_use_id);
  v.OmitEmpty("taskId", r.task_id);
  v.OmitEmpty("subagentType", r.subagent_type);
  v.OmitEmpty("taskDescription", r.task_description);
}

template <class V>
void Describe(V& v, MessageChunk& r) {
  v.Field("content", r.content);
  DescribeSubagent(v, r);
}

template <class V>
void Describe(V& v, ThoughtChunk& r) {
  v.OmitEmpty("id", r.id);
  v.Field("content", r.content);
  DescribeSubagent(v, r);
}

template <class V>
void Describe(V& v, ToolCallContentItem& r) {
  v.Field("type", r.type);
  v.OmitEmpty("text", r.text);
  v.OmitEmpty("path", r.path);
  v.OmitEmpty("changeKind", r.change_kind);
  // Keeps two cases apart: a previously empty file writes "oldText" as "", a file without previous
  // content writes no key. OmitEmpty would merge them.
  v.IfPresent("oldText", r.old_text);
  v.OmitEmpty("newText", r.new_text);
}

template <class V>
void Describe(V& v, ToolCallLocation& r) {
  v.Field("path", r.path);
  v.IfPresent("line", r.line);
}

template <class V>
void Describe(V& v, ToolCall& r) {
  v.Field("callId", r.call_id);
  v.OmitEmpty("title", r.title);
  v.Field("status", r.status);
  v.Field("kind", r.kind);
  v.OmitEmpty("content", r.content);
  v.OmitEmpty("locations", r.locations);
  v.OmitEmpty("rawType", r.raw_type);
  // Sorted keys make the text independent of the order in which the agent sent them.
  v.OmitEmpty("meta", r.meta, {.type = "map[string]any", .object = true, .sort_keys = true});
}

template <class V>
void Describe(V& v, PlanUpdate& r) {
  v.OmitEmpty("id", r.id);
  v.Field("content", r.content);
  v.OmitEmpty("delta", r.delta);
}

template <class V>
void Describe(V& v, TodoItem& r) {
  v.Field("content", r.content);
  v.OmitEmpty("activeForm", r.active_form);
  v.Field("status", r.status);
}

template <class V>
void Describe(V& v, TodoUpdate& r) {
  // Field rather than IfPresent, so an absent list still writes its key, with null as the value.
  v.Field("items", r.items);
}

template <class V>
void Describe(V& v, TokenUsage& r) {
  v.Field("inputTokens", r.input_tokens);
  v.Field("outputTokens", r.output_tokens);
  // A reported count of 0 is written, which sets it apart from no count at all.
  v.IfPresent("cacheReadTokens", r.cache_read_tokens);
  v.IfPresent("cacheWriteTokens", r.cache_write_tokens);
}

template <class V>
void Describe(V& v, MessageDone& r) {
  // A nested object, written even when both of its numbers are 0.
  v.Field("contextWindow", r.context_window);
  v.IfPresent("tokenUsage", r.token_usage);
  DescribeSubagent(v, r);
}

template <class V>
void Describe(V& v, CompactNotice& r) {
  v.OmitEmpty("id", r.id);
  v.OmitEmpty("status", r.status);
  v.OmitEmpty("summary", r.summary);
}

template <class V>
void Describe(V& v, LoginNotice& r) {
  v.Field("status", r.status);
  v.OmitEmpty("loginId", r.login_id);
  v.OmitEmpty("verificationUrl", r.verification_url);
  v.OmitEmpty("userCode", r.user_code);
  v.OmitEmpty("error", r.error);
  v.OmitEmpty("authMode", r.auth_mode);
  v.OmitEmpty("planType", r.plan_type);
}

template <class V>
void Describe(V& v, RecoveryStatus& r) {
  v.Field("message", r.message);
}

VELNOR_JSON_RECORD(MessageChunk);
VELNOR_JSON_RECORD(ThoughtChunk);
VELNOR_JSON_RECORD(ToolCallContentItem);
VELNOR_JSON_RECORD(ToolCallLocation);
VELNOR_JSON_RECORD(ToolCall);
VELNOR_JSON_RECORD(PlanUpdate);
VELNOR_JSON_RECORD(TodoItem);
VELNOR_JSON_RECORD(TodoUpdate);
VELNOR_JSON_RECORD(TokenUsage);
VELNOR_JSON_RECORD(MessageDone);
VELNOR_JSON_RECORD(CompactNotice);
VELNOR_JSON_RECORD(LoginNotice);
VELNOR_JSON_RECORD(RecoveryStatus);

// The result does not say which alternative it came from, so a reader needs the event type to
// choose the matching FromJson. A new alternative in EventData needs its own ToJson, or this visit
// does not compile.
boost::json::value PayloadToJson(const EventData& data) {
  return std::visit(
      [](const auto& p) -> boost::json::value {
        // monostate has no ToJson, so this must be decided at compile time; a plain if would still
        // compile the other branch for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return nullptr;
        } else {
          return ToJson(p);
        }
      },
      data);
}

}  // namespace velnor::agent::types
