#include "lib/claudeagent/messages.h"

#include <boost/json.hpp>

#include <functional>
#include <unordered_map>

#include "lib/base/json.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
using base::Status;
using internal::TypeError;

// One overload set for the members of every record, so the decoders below read as tables.
Status F(const bj::object& o, std::string_view k, std::string* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, bool* out) { return base::json::Get(o, k, out); }
Status F(const bj::object& o, std::string_view k, int64_t* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, double* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::vector<std::string>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::map<std::string, std::string>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::optional<std::string>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::optional<int64_t>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::optional<bool>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, std::optional<double>* out) {
  return base::json::Get(o, k, out);
}
Status F(const bj::object& o, std::string_view k, JsonValue* out) {
  return internal::GetAny(o, k, out);
}
Status Raw(const bj::object& o, std::string_view k, std::string* out) {
  return internal::GetRaw(o, k, out);
}
Status Obj(const bj::object& o, std::string_view k, JsonValue* out) {
  return internal::GetObj(o, k, out);
}
Status F(const bj::object& o, std::string_view k, base::Time* out) {
  const bj::value* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Unexpected(TypeError(*v, k, "time.Time"));
  VELNOR_ASSIGN_OR_RETURN(*out, base::ParseTime(std::string_view(v->get_string())));
  return {};
}

#define M(key, field) VELNOR_RETURN_IF_ERROR(F(o, key, &out->field))
#define RAW(key, field) VELNOR_RETURN_IF_ERROR(Raw(o, key, &out->field))
#define OBJ(key, field) VELNOR_RETURN_IF_ERROR(Obj(o, key, &out->field))
#define REC(key, field) VELNOR_RETURN_IF_ERROR(Rec(o, key, &out->field))

template <class T>
Status Decode(const bj::object& o, T* out);

template <class T>
Status Rec(const bj::object& o, std::string_view k, T* out) {
  const bj::value* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Unexpected(TypeError(*v, k, "object"));
  return Decode(v->get_object(), out);
}
template <class T>
Status Rec(const bj::object& o, std::string_view k, std::optional<T>* out) {
  const bj::value* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Unexpected(TypeError(*v, k, "object"));
  T item{};
  VELNOR_RETURN_IF_ERROR(Decode(v->get_object(), &item));
  *out = std::move(item);
  return {};
}
template <class T>
Status Rec(const bj::object& o, std::string_view k, std::vector<T>* out) {
  return internal::GetList(
      o, k, out, [](const bj::object& e, T* item) { return Decode(e, item); }, "[]object");
}
template <class T>
Status Rec(const bj::object& o, std::string_view k, std::map<std::string, T>* out) {
  const bj::value* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Unexpected(TypeError(*v, k, "map"));
  std::map<std::string, T> m;
  for (const auto& kv : v->get_object()) {
    T item{};
    if (!kv.value().is_null()) {
      if (!kv.value().is_object()) return base::Unexpected(TypeError(kv.value(), k, "object"));
      VELNOR_RETURN_IF_ERROR(Decode(kv.value().get_object(), &item));
    }
    m[std::string(kv.key())] = std::move(item);
  }
  *out = std::move(m);
  return {};
}

// ---- nested records ----

template <>
Status Decode(const bj::object& o, UserContentBlock* out) {
  M("type", type);
  M("text", text);
  return {};
}
template <>
Status Decode(const bj::object& o, APIUserMessage* out) {
  M("role", role);
  REC("content", content);
  return {};
}
template <>
Status Decode(const bj::object& o, ContentBlock* out) {
  M("type", type);
  M("text", text);
  M("id", id);
  M("name", name);
  RAW("input", input);
  return {};
}
template <>
Status Decode(const bj::object& o, AssistantContent* out) {
  M("role", role);
  REC("content", content);
  return {};
}
template <>
Status Decode(const bj::object& o, Usage* out) {
  M("input_tokens", input_tokens);
  M("output_tokens", output_tokens);
  M("total_tokens", total_tokens);
  M("cost", cost);
  return {};
}
template <>
Status Decode(const bj::object& o, NonNullableUsage* out) {
  M("input_tokens", input_tokens);
  M("output_tokens", output_tokens);
  M("cache_read_input_tokens", cache_read_input_tokens);
  M("cache_creation_input_tokens", cache_creation_input_tokens);
  return {};
}
template <>
Status Decode(const bj::object& o, ModelUsage* out) {
  M("inputTokens", input_tokens);
  M("outputTokens", output_tokens);
  M("cacheReadInputTokens", cache_read_input_tokens);
  M("cacheCreationInputTokens", cache_creation_input_tokens);
  M("webSearchRequests", web_search_requests);
  M("costUSD", cost_usd);
  M("contextWindow", context_window);
  M("maxOutputTokens", max_output_tokens);
  return {};
}
template <>
Status Decode(const bj::object& o, PermissionDenial* out) {
  M("tool_name", tool_name);
  RAW("tool_input", tool_input);
  M("reason", reason);
  return {};
}
template <>
Status Decode(const bj::object& o, MessageOrigin* out) {
  M("kind", kind);
  M("server", server);
  M("from", from);
  M("name", name);
  return {};
}
template <>
Status Decode(const bj::object& o, TodoItem* out) {
  M("content", content);
  M("activeForm", active_form);
  M("status", status);
  return {};
}
template <>
Status Decode(const bj::object& o, RateLimitInfo* out) {
  M("status", status);
  M("resetsAt", resets_at);
  M("rateLimitType", rate_limit_type);
  M("utilization", utilization);
  M("overageStatus", overage_status);
  M("overageResetsAt", overage_resets_at);
  M("overageDisabledReason", overage_disabled_reason);
  M("isUsingOverage", is_using_overage);
  M("overageInUse", overage_in_use);
  M("surpassedThreshold", surpassed_threshold);
  return {};
}
template <>
Status Decode(const bj::object& o, MCPServerInfo* out) {
  M("name", name);
  M("status", status);
  return {};
}
template <>
Status Decode(const bj::object& o, SystemPlugin* out) {
  M("name", name);
  M("path", path);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskUpdatePatch* out) {
  M("status", status);
  M("description", description);
  M("end_time", end_time);
  M("total_paused_ms", total_paused_ms);
  M("error", error);
  M("is_backgrounded", is_backgrounded);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskUsage* out) {
  M("total_tokens", total_tokens);
  M("tool_uses", tool_uses);
  M("duration_ms", duration_ms);
  return {};
}
template <>
Status Decode(const bj::object& o, MirrorErrorKey* out) {
  M("projectKey", project_key);
  M("sessionId", session_id);
  M("subpath", subpath);
  return {};
}
template <>
Status Decode(const bj::object& o, MemoryRecallEntry* out) {
  M("path", path);
  M("scope", scope);
  M("content", content);
  return {};
}
template <>
Status Decode(const bj::object& o, FilesPersistedSuccess* out) {
  M("filename", filename);
  M("file_id", file_id);
  return {};
}
template <>
Status Decode(const bj::object& o, FilesPersistedFailure* out) {
  M("filename", filename);
  M("error", error);
  return {};
}
template <>
Status Decode(const bj::object& o, SlashCommand* out) {
  M("name", name);
  M("description", description);
  M("argumentHint", argument_hint);
  M("aliases", aliases);
  return {};
}
template <>
Status Decode(const bj::object& o, PreservedMessages* out) {
  M("anchor_uuid", anchor_uuid);
  M("uuids", uuids);
  return {};
}
template <>
Status Decode(const bj::object& o, CompactMetadata* out) {
  M("trigger", trigger);
  M("pre_tokens", pre_tokens);
  REC("preserved_messages", preserved_messages);
  return {};
}
template <>
Status Decode(const bj::object& o, ProtocolError* out) {
  M("code", code);
  M("message", message);
  return {};
}
template <>
Status Decode(const bj::object& o, SDKHookCallbackMatcher* out) {
  M("matcher", matcher);
  M("hookCallbackIds", hook_callback_ids);
  M("timeout", timeout);
  return {};
}
template <>
Status Decode(const bj::object& o, MCPServerConfig* out) {
  return FromJson(bj::value(o), out);
}

// A map of lists of records ("hooks").
Status HookMap(const bj::object& o, std::string_view k,
               std::map<std::string, std::vector<SDKHookCallbackMatcher>>* out) {
  const bj::value* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Unexpected(TypeError(*v, k, "map"));
  std::map<std::string, std::vector<SDKHookCallbackMatcher>> m;
  for (const auto& kv : v->get_object()) {
    bj::object holder;
    holder["list"] = kv.value();
    VELNOR_RETURN_IF_ERROR(Rec(holder, "list", &m[std::string(kv.key())]));
  }
  *out = std::move(m);
  return {};
}

template <>
Status Decode(const bj::object& o, SDKControlRequestBody* out) {
  M("subtype", subtype);
  VELNOR_RETURN_IF_ERROR(HookMap(o, "hooks", &out->hooks));
  M("sdkMcpServers", sdk_mcp_servers);
  REC("mcpServers", mcp_servers);
  OBJ("jsonSchema", json_schema);
  M("systemPrompt", system_prompt);
  M("appendSystemPrompt", append_system_prompt);
  M("planModeInstructions", plan_mode_instructions);
  M("excludeDynamicSections", exclude_dynamic_sections);
  // Agents are only ever written by the library; an incoming value must still be an object.
  if (const bj::value* a = o.if_contains("agents"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return base::Unexpected(TypeError(*a, "agents", "map"));
  }
  M("title", title);
  M("skills", skills);
  M("promptSuggestions", prompt_suggestions);
  M("agentProgressSummaries", agent_progress_summaries);
  M("forwardSubagentText", forward_subagent_text);
  M("toolAliases", tool_aliases);
  M("supportedDialogKinds", supported_dialog_kinds);
  M("tool_name", tool_name);
  OBJ("input", input);
  M("tool_use_id", tool_use_id);
  M("agent_id", agent_id);
  M("callback_id", callback_id);
  M("mode", mode);
  M("model", model);
  M("max_thinking_tokens", max_thinking_tokens);
  M("directory", directory);
  M("reload_claude_md", reload_claude_md);
  M("reload_plugins", reload_plugins);
  M("reload_skills", reload_skills);
  M("user_message_id", user_message_id);
  M("dry_run", dry_run);
  M("path", path);
  M("max_bytes", max_bytes);
  M("encoding", encoding);
  M("mtime", mtime);
  OBJ("settings", settings);
  M("description", description);
  M("surface", surface);
  M("task_id", task_id);
  M("server_name", server_name);
  M("serverName", server_name_camel);
  M("enabled", enabled);
  if (const bj::value* s = o.if_contains("servers"); s != nullptr && !s->is_null()) {
    std::map<std::string, MCPServerConfig> servers;
    VELNOR_RETURN_IF_ERROR(Rec(o, "servers", &servers));
    out->servers = std::move(servers);
  }
  OBJ("message", message);
  return {};
}

// ---- top-level records ----

template <>
Status Decode(const bj::object& o, UserMessage* out) {
  M("type", type);
  M("uuid", uuid);
  M("session_id", session_id);
  REC("message", message);
  M("parent_tool_use_id", parent_tool_use_id);
  M("isSynthetic", is_synthetic);
  M("tool_use_result", tool_use_result);
  M("priority", priority);
  M("subagent_type", subagent_type);
  M("task_description", task_description);
  return {};
}
template <>
Status Decode(const bj::object& o, AssistantMessage* out) {
  M("type", type);
  M("uuid", uuid);
  M("session_id", session_id);
  REC("message", message);
  M("parent_tool_use_id", parent_tool_use_id);
  REC("usage", usage);
  M("request_id", request_id);
  M("supersedes", supersedes);
  M("subagent_type", subagent_type);
  M("task_description", task_description);
  M("error", error);
  return {};
}
template <>
Status Decode(const bj::object& o, ResultMessage* out) {
  M("type", type);
  M("status", status);
  M("subtype", subtype);
  M("uuid", uuid);
  M("session_id", session_id);
  M("result", result);
  M("errors", errors);
  M("duration_ms", duration_ms);
  M("duration_api_ms", duration_api_ms);
  M("ttft_ms", ttft_ms);
  M("ttft_stream_ms", ttft_stream_ms);
  M("time_to_request_ms", time_to_request_ms);
  M("time_to_request_from_spawn_ms", time_to_request_from_spawn_ms);
  M("warm_spare_claimed", warm_spare_claimed);
  M("is_error", is_error);
  M("num_turns", num_turns);
  M("total_cost_usd", total_cost_usd);
  REC("usage", usage);
  REC("modelUsage", model_usage);
  REC("permission_denials", permission_denials);
  M("structured_output", structured_output);
  M("stop_reason", stop_reason);
  M("terminal_reason", terminal_reason);
  REC("origin", origin);
  M("fast_mode_state", fast_mode_state);
  return {};
}
template <>
Status Decode(const bj::object& o, PartialAssistantMessage* out) {
  M("type", type);
  RAW("event", event);
  M("parent_tool_use_id", parent_tool_use_id);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}
template <>
Status Decode(const bj::object& o, StreamEvent* out) {
  M("type", type);
  M("event", event);
  M("delta", delta);
  M("timestamp", timestamp);
  return {};
}
template <>
Status Decode(const bj::object& o, ToolProgressMessage* out) {
  M("type", type);
  M("tool_use_id", tool_use_id);
  M("tool_name", tool_name);
  M("parent_tool_use_id", parent_tool_use_id);
  M("elapsed_time_seconds", elapsed_time_seconds);
  M("task_id", task_id);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}
template <>
Status Decode(const bj::object& o, ToolUseSummaryMessage* out) {
  M("type", type);
  M("summary", summary);
  M("preceding_tool_use_ids", preceding_tool_use_ids);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}
template <>
Status Decode(const bj::object& o, TodoUpdateMessage* out) {
  M("type", type);
  REC("items", items);
  return {};
}
template <>
Status Decode(const bj::object& o, SubagentResultMessage* out) {
  M("type", type);
  M("agent_name", agent_name);
  M("status", status);
  M("result", result);
  return {};
}
template <>
Status Decode(const bj::object& o, PromptSuggestionMessage* out) {
  M("type", type);
  M("suggestion", suggestion);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}
template <>
Status Decode(const bj::object& o, AuthStatusMessage* out) {
  M("type", type);
  M("isAuthenticating", is_authenticating);
  M("output", output);
  M("error", error);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}
template <>
Status Decode(const bj::object& o, RateLimitEventMessage* out) {
  M("type", type);
  REC("rate_limit_info", rate_limit_info);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}

Status DecodeSystemBase(const bj::object& o, SystemBase* out) {
  M("type", type);
  M("subtype", subtype);
  M("uuid", uuid);
  M("session_id", session_id);
  return {};
}

template <>
Status Decode(const bj::object& o, SystemMessage* out) {
  M("apiKeySource", api_key_source);
  M("cwd", cwd);
  M("tools", tools);
  REC("mcp_servers", mcp_servers);
  M("model", model);
  M("permissionMode", permission_mode);
  M("slash_commands", slash_commands);
  M("output_style", output_style);
  M("claude_code_version", claude_code_version);
  M("skills", skills);
  REC("plugins", plugins);
  M("agents", agents);
  M("betas", betas);
  M("fast_mode_state", fast_mode_state);
  return {};
}
template <>
Status Decode(const bj::object& o, StatusMessage* out) {
  M("status", status);
  M("permissionMode", permission_mode);
  M("compact_result", compact_result);
  M("compact_error", compact_error);
  return {};
}
template <>
Status Decode(const bj::object& o, APIRetryMessage* out) {
  M("attempt", attempt);
  M("max_retries", max_retries);
  M("retry_delay_ms", retry_delay_ms);
  M("error_status", error_status);
  M("error", error);
  return {};
}
template <>
Status Decode(const bj::object& o, NotificationMessage* out) {
  M("key", key);
  M("text", text);
  M("priority", priority);
  M("color", color);
  M("timeout_ms", timeout_ms);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskStartedMessage* out) {
  M("task_id", task_id);
  M("tool_use_id", tool_use_id);
  M("description", description);
  M("subagent_type", subagent_type);
  M("task_type", task_type);
  M("workflow_name", workflow_name);
  M("prompt", prompt);
  M("skip_transcript", skip_transcript);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskUpdatedMessage* out) {
  M("task_id", task_id);
  REC("patch", patch);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskProgressMessage* out) {
  M("task_id", task_id);
  M("tool_use_id", tool_use_id);
  M("description", description);
  M("subagent_type", subagent_type);
  REC("usage", usage);
  M("last_tool_name", last_tool_name);
  M("summary", summary);
  return {};
}
template <>
Status Decode(const bj::object& o, TaskNotificationMessage* out) {
  M("task_id", task_id);
  M("tool_use_id", tool_use_id);
  M("status", status);
  M("output_file", output_file);
  M("summary", summary);
  REC("usage", usage);
  M("skip_transcript", skip_transcript);
  return {};
}
template <>
Status Decode(const bj::object& o, HookStartedMessage* out) {
  M("hook_id", hook_id);
  M("hook_name", hook_name);
  M("hook_event", hook_event);
  return {};
}
template <>
Status Decode(const bj::object& o, HookProgressMessage* out) {
  M("hook_id", hook_id);
  M("hook_name", hook_name);
  M("hook_event", hook_event);
  M("stdout", stdout_text);
  M("stderr", stderr_text);
  M("output", output);
  return {};
}
template <>
Status Decode(const bj::object& o, HookResponseMessage* out) {
  M("hook_id", hook_id);
  M("hook_name", hook_name);
  M("hook_event", hook_event);
  M("output", output);
  M("stdout", stdout_text);
  M("stderr", stderr_text);
  M("exit_code", exit_code);
  M("outcome", outcome);
  return {};
}
template <>
Status Decode(const bj::object& o, MirrorErrorMessage* out) {
  M("error", error);
  REC("key", key);
  return {};
}
template <>
Status Decode(const bj::object& o, MemoryRecallMessage* out) {
  M("mode", mode);
  REC("memories", memories);
  return {};
}
template <>
Status Decode(const bj::object& o, PluginInstallMessage* out) {
  M("status", status);
  M("name", name);
  M("error", error);
  return {};
}
template <>
Status Decode(const bj::object& o, FilesPersistedEvent* out) {
  REC("files", files);
  REC("failed", failed);
  M("processed_at", processed_at);
  return {};
}
template <>
Status Decode(const bj::object& o, ThinkingTokensMessage* out) {
  M("estimated_tokens", estimated_tokens);
  M("estimated_tokens_delta", estimated_tokens_delta);
  return {};
}
template <>
Status Decode(const bj::object& o, CommandsChangedMessage* out) {
  REC("commands", commands);
  return {};
}
template <>
Status Decode(const bj::object& o, CompactBoundaryMessage* out) {
  REC("compact_metadata", compact_metadata);
  return {};
}
template <>
Status Decode(const bj::object& o, PermissionDeniedMessage* out) {
  M("tool_name", tool_name);
  M("tool_use_id", tool_use_id);
  M("agent_id", agent_id);
  M("decision_reason_type", decision_reason_type);
  M("decision_reason", decision_reason);
  M("message", message);
  return {};
}
template <>
Status Decode(const bj::object& o, ElicitationCompleteMessage* out) {
  M("mcp_server_name", mcp_server_name);
  M("elicitation_id", elicitation_id);
  return {};
}
template <>
Status Decode(const bj::object& o, LocalCommandOutputMessage* out) {
  M("content", content);
  return {};
}
template <>
Status Decode(const bj::object& o, SessionStateChangedMessage* out) {
  M("state", state);
  return {};
}
template <>
Status Decode(const bj::object& o, ModelRefusalFallbackMessage* out) {
  M("trigger", trigger);
  M("direction", direction);
  M("original_model", original_model);
  M("fallback_model", fallback_model);
  M("request_id", request_id);
  M("api_refusal_category", api_refusal_category);
  M("api_refusal_explanation", api_refusal_explanation);
  M("retracted_message_uuids", retracted_message_uuids);
  M("content", content);
  return {};
}
template <>
Status Decode(const bj::object& o, ControlRequest* out) {
  M("type", type);
  M("subtype", subtype);
  M("requestId", request_id);
  OBJ("payload", payload);
  return {};
}
template <>
Status Decode(const bj::object& o, ControlResponse* out) {
  M("type", type);
  M("requestId", request_id);
  OBJ("result", result);
  REC("error", error);
  return {};
}
template <>
Status Decode(const bj::object& o, SDKControlCancelRequest* out) {
  M("type", type);
  M("request_id", request_id);
  return {};
}
template <>
Status Decode(const bj::object& o, SDKControlRequest* out) {
  M("type", type);
  M("request_id", request_id);
  REC("request", request);
  return {};
}
template <>
Status Decode(const bj::object& o, SDKControlResponseBody* out) {
  M("subtype", subtype);
  M("request_id", request_id);
  OBJ("response", response);
  M("error", error);
  REC("pending_permission_requests", pending_permission_requests);
  REC("pending_user_dialog_requests", pending_user_dialog_requests);
  return {};
}
template <>
Status Decode(const bj::object& o, SDKControlResponse* out) {
  M("type", type);
  REC("response", response);
  return {};
}

#undef M
#undef RAW
#undef OBJ
#undef REC

template <class T>
base::Result<MessagePtr> Make(const bj::object& o) {
  auto m = std::make_shared<T>();
  VELNOR_RETURN_IF_ERROR(Decode(o, m.get()));
  return MessagePtr(std::move(m));
}

template <class T>
base::Result<MessagePtr> MakeSystem(const bj::object& o) {
  auto m = std::make_shared<T>();
  VELNOR_RETURN_IF_ERROR(DecodeSystemBase(o, m.get()));
  VELNOR_RETURN_IF_ERROR(Decode(o, m.get()));
  return MessagePtr(std::move(m));
}

using Maker = base::Result<MessagePtr> (*)(const bj::object&);

const std::unordered_map<std::string_view, Maker>& TypeTable() {
  static const std::unordered_map<std::string_view, Maker> table = {
      {"user", &Make<UserMessage>},
      {"assistant", &Make<AssistantMessage>},
      {"result", &Make<ResultMessage>},
      {"tool_progress", &Make<ToolProgressMessage>},
      {"tool_use_summary", &Make<ToolUseSummaryMessage>},
      {"todo_update", &Make<TodoUpdateMessage>},
      {"subagent_result", &Make<SubagentResultMessage>},
      {"prompt_suggestion", &Make<PromptSuggestionMessage>},
      {"auth_status", &Make<AuthStatusMessage>},
      {"rate_limit_event", &Make<RateLimitEventMessage>},
      {"control_request", &Make<SDKControlRequest>},
      {"control_response", &Make<SDKControlResponse>},
      {"control_cancel_request", &Make<SDKControlCancelRequest>},
  };
  return table;
}

const std::unordered_map<std::string_view, Maker>& SubtypeTable() {
  static const std::unordered_map<std::string_view, Maker> table = {
      {"status", &MakeSystem<StatusMessage>},
      {"api_retry", &MakeSystem<APIRetryMessage>},
      {"notification", &MakeSystem<NotificationMessage>},
      {"task_started", &MakeSystem<TaskStartedMessage>},
      {"task_updated", &MakeSystem<TaskUpdatedMessage>},
      {"task_progress", &MakeSystem<TaskProgressMessage>},
      {"task_notification", &MakeSystem<TaskNotificationMessage>},
      {"hook_started", &MakeSystem<HookStartedMessage>},
      {"hook_progress", &MakeSystem<HookProgressMessage>},
      {"hook_response", &MakeSystem<HookResponseMessage>},
      {"mirror_error", &MakeSystem<MirrorErrorMessage>},
      {"memory_recall", &MakeSystem<MemoryRecallMessage>},
      {"plugin_install", &MakeSystem<PluginInstallMessage>},
      {"files_persisted", &MakeSystem<FilesPersistedEvent>},
      {"thinking_tokens", &MakeSystem<ThinkingTokensMessage>},
      {"commands_changed", &MakeSystem<CommandsChangedMessage>},
      {"compact_boundary", &MakeSystem<CompactBoundaryMessage>},
      {"permission_denied", &MakeSystem<PermissionDeniedMessage>},
      {"elicitation_complete", &MakeSystem<ElicitationCompleteMessage>},
      {"local_command_output", &MakeSystem<LocalCommandOutputMessage>},
      {"session_state_changed", &MakeSystem<SessionStateChangedMessage>},
      {"model_refusal_fallback", &MakeSystem<ModelRefusalFallbackMessage>},
  };
  return table;
}

// ---- writers ----

bj::value MatcherJson(const SDKHookCallbackMatcher& m) {
  bj::object o;
  base::json::PutIfNotEmpty(o, "matcher", m.matcher);
  o["hookCallbackIds"] = base::json::StringArray(m.hook_callback_ids);
  base::json::PutIfNonZero(o, "timeout", m.timeout);
  return o;
}

}  // namespace

base::Result<MessagePtr> ParseMessage(std::string_view line) {
  VELNOR_ASSIGN_OR_RETURN(bj::object o,
                          base::json::ParseObject(line, {.allow_invalid_utf8 = true}));
  std::string type;
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "type", &type));
  if (type == "keep_alive") {
    auto m = std::make_shared<KeepAliveMessage>();
    m->type = "keep_alive";
    return MessagePtr(std::move(m));
  }
  if (type == "system") {
    std::string subtype;
    VELNOR_RETURN_IF_ERROR(base::json::Get(o, "subtype", &subtype));
    const auto& table = SubtypeTable();
    if (auto it = table.find(subtype); it != table.end()) return it->second(o);
    return MakeSystem<SystemMessage>(o);
  }
  if (type == "control") {
    std::string subtype, request_id, result;
    VELNOR_RETURN_IF_ERROR(base::json::Get(o, "subtype", &subtype));
    VELNOR_RETURN_IF_ERROR(base::json::Get(o, "requestId", &request_id));
    VELNOR_RETURN_IF_ERROR(internal::GetRaw(o, "result", &result));
    if (!subtype.empty()) return Make<ControlRequest>(o);
    return Make<ControlResponse>(o);
  }
  if (type == "stream_event") {
    auto partial = Make<PartialAssistantMessage>(o);
    if (partial && !static_cast<PartialAssistantMessage&>(**partial).uuid.empty()) return partial;
    return Make<StreamEvent>(o);
  }
  const auto& table = TypeTable();
  if (auto it = table.find(type); it != table.end()) return it->second(o);
  return base::Unexpected(UnknownMessageType(type));
}

bj::value ToJson(const UserMessage& m) {
  bj::object o;
  o["type"] = m.type;
  base::json::PutIfNotEmpty(o, "uuid", m.uuid);
  o["session_id"] = m.session_id;
  bj::object msg;
  msg["role"] = m.message.role;
  bj::array content;
  for (const auto& b : m.message.content) {
    bj::object block;
    block["type"] = b.type;
    base::json::PutIfNotEmpty(block, "text", b.text);
    content.push_back(std::move(block));
  }
  msg["content"] = std::move(content);
  o["message"] = std::move(msg);
  if (m.parent_tool_use_id) {
    o["parent_tool_use_id"] = *m.parent_tool_use_id;
  } else {
    o["parent_tool_use_id"] = nullptr;
  }
  base::json::PutIfTrue(o, "isSynthetic", m.is_synthetic);
  internal::PutAny(o, "tool_use_result", m.tool_use_result);
  internal::PutOpt(o, "priority", m.priority);
  base::json::PutIfNotEmpty(o, "subagent_type", m.subagent_type);
  base::json::PutIfNotEmpty(o, "task_description", m.task_description);
  return o;
}

bj::value ToJson(const SDKControlRequestBody& b) {
  using base::json::PutIfNotEmpty;
  bj::object o;
  o["subtype"] = b.subtype;
  if (!b.hooks.empty()) {
    bj::object hooks;
    for (const auto& [event, matchers] : b.hooks) {
      bj::array a;
      for (const auto& m : matchers) a.push_back(MatcherJson(m));
      hooks[event] = std::move(a);
    }
    o["hooks"] = std::move(hooks);
  }
  PutIfNotEmpty(o, "sdkMcpServers", b.sdk_mcp_servers);
  if (!b.mcp_servers.empty()) {
    bj::object servers;
    for (const auto& [name, c] : b.mcp_servers) servers[name] = ToJson(c);
    o["mcpServers"] = std::move(servers);
  }
  if (b.json_schema.NonEmptyObject()) o["jsonSchema"] = b.json_schema.get();
  PutIfNotEmpty(o, "systemPrompt", b.system_prompt);
  PutIfNotEmpty(o, "appendSystemPrompt", b.append_system_prompt);
  PutIfNotEmpty(o, "planModeInstructions", b.plan_mode_instructions);
  internal::PutOpt(o, "excludeDynamicSections", b.exclude_dynamic_sections);
  if (!b.agents.empty()) {
    bj::object agents;
    for (const auto& [name, d] : b.agents) agents[name] = ToJson(d);
    o["agents"] = std::move(agents);
  }
  PutIfNotEmpty(o, "title", b.title);
  PutIfNotEmpty(o, "skills", b.skills);
  internal::PutOpt(o, "promptSuggestions", b.prompt_suggestions);
  internal::PutOpt(o, "agentProgressSummaries", b.agent_progress_summaries);
  internal::PutOpt(o, "forwardSubagentText", b.forward_subagent_text);
  internal::PutMapIfNotEmpty(o, "toolAliases", b.tool_aliases);
  PutIfNotEmpty(o, "supportedDialogKinds", b.supported_dialog_kinds);
  PutIfNotEmpty(o, "tool_name", b.tool_name);
  if (b.input.NonEmptyObject()) o["input"] = b.input.get();
  PutIfNotEmpty(o, "tool_use_id", b.tool_use_id);
  PutIfNotEmpty(o, "agent_id", b.agent_id);
  PutIfNotEmpty(o, "callback_id", b.callback_id);
  PutIfNotEmpty(o, "mode", b.mode);
  PutIfNotEmpty(o, "model", b.model);
  internal::PutOpt(o, "max_thinking_tokens", b.max_thinking_tokens);
  PutIfNotEmpty(o, "directory", b.directory);
  internal::PutOpt(o, "reload_claude_md", b.reload_claude_md);
  internal::PutOpt(o, "reload_plugins", b.reload_plugins);
  internal::PutOpt(o, "reload_skills", b.reload_skills);
  PutIfNotEmpty(o, "user_message_id", b.user_message_id);
  internal::PutOpt(o, "dry_run", b.dry_run);
  PutIfNotEmpty(o, "path", b.path);
  internal::PutOpt(o, "max_bytes", b.max_bytes);
  PutIfNotEmpty(o, "encoding", b.encoding);
  internal::PutOpt(o, "mtime", b.mtime);
  if (b.settings.object() != nullptr) o["settings"] = b.settings.get();
  PutIfNotEmpty(o, "description", b.description);
  PutIfNotEmpty(o, "surface", b.surface);
  PutIfNotEmpty(o, "task_id", b.task_id);
  PutIfNotEmpty(o, "server_name", b.server_name);
  PutIfNotEmpty(o, "serverName", b.server_name_camel);
  internal::PutOpt(o, "enabled", b.enabled);
  if (b.servers) {
    bj::object servers;
    for (const auto& [name, c] : *b.servers) servers[name] = ToJson(c);
    o["servers"] = std::move(servers);
  }
  if (b.message.NonEmptyObject()) o["message"] = b.message.get();
  return o;
}

bj::value ToJson(const SDKControlRequest& r) {
  bj::object o;
  o["type"] = r.type;
  o["request_id"] = r.request_id;
  o["request"] = ToJson(r.request);
  return o;
}

bj::value ToJson(const SDKControlResponse& r) {
  bj::object body;
  body["subtype"] = r.response.subtype;
  body["request_id"] = r.response.request_id;
  if (r.response.response.NonEmptyObject()) body["response"] = r.response.response.get();
  base::json::PutIfNotEmpty(body, "error", r.response.error);
  auto pending = [&](std::string_view key, const std::vector<SDKControlRequest>& list) {
    if (list.empty()) return;
    bj::array a;
    for (const auto& req : list) a.push_back(ToJson(req));
    body[key] = std::move(a);
  };
  pending("pending_permission_requests", r.response.pending_permission_requests);
  pending("pending_user_dialog_requests", r.response.pending_user_dialog_requests);
  bj::object o;
  o["type"] = r.type;
  o["response"] = std::move(body);
  return o;
}

bj::value ToJson(const ControlResponse& r) {
  bj::object o;
  o["type"] = r.type;
  o["requestId"] = r.request_id;
  if (r.result.NonEmptyObject()) o["result"] = r.result.get();
  if (r.error) o["error"] = bj::object{{"code", r.error->code}, {"message", r.error->message}};
  return o;
}

base::Status FromJson(const bj::object& o, SDKControlRequest* out) { return Decode(o, out); }
base::Status FromJson(const bj::object& o, SDKControlResponse* out) { return Decode(o, out); }

}  // namespace velnor::claudeagent
