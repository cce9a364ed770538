/*
 * Turns lines of JSON into typed message records and back. A Describe template names a record's
 * fields for a visitor, and the same description serves reading and writing. ParseMessage probes a
 * line's type, and where needed its subtype, then runs the Make function of the matching kind;
 * ToJson goes the other way, finding the Write function by the record's MessageType(). Both
 * directions share the kind tables, which are built on first use and then never change. A new
 * record kind therefore needs a Describe and an entry in one of the tables.
 */
#include "lib/claudeagent/messages.h"

#include <boost/json.hpp>

#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;
using base::Status;
using base::json::RecordValue;
using internal::kObject;
using internal::kRaw;

// ---- conversation records ----

template <class V>
void Describe(V& v, UserContentBlock& r) {
  v.Field("type", r.type);
  v.OmitEmpty("text", r.text);
}

// The inner message of a UserMessage, nested under its "message" key.
template <class V>
void Describe(V& v, APIUserMessage& r) {
  v.Field("role", r.role);
  v.Field("content", r.content);
}

// The keys are spelled as the peer expects them, whatever the member is called: isSynthetic is in
// camel case while its neighbours use underscores. OmitEmpty drops a key whose value is empty, so
// an empty uuid is not sent, while session_id goes through Field and has no such rule.
template <class V>
void Describe(V& v, UserMessage& r) {
  v.Field("type", r.type);
  v.OmitEmpty("uuid", r.uuid);
  v.Field("session_id", r.session_id);
  v.Field("message", r.message);
  v.Field("parent_tool_use_id", r.parent_tool_use_id);
  v.OmitEmpty("isSynthetic", r.is_synthetic);
  v.IfPresent("tool_use_result", r.tool_use_result);
  v.IfPresent("priority", r.priority);
  v.OmitEmpty("subagent_type", r.subagent_type);
  v.OmitEmpty("task_description", r.task_description);
}

// One struct serves every kind of block, and type tells which of the other fields have a meaning.
// Nothing here checks that they fit the type.
template <class V>
void Describe(V& v, ContentBlock& r) {
  v.Field("type", r.type);
  v.Field("text", r.text);
  v.Field("id", r.id);
  v.Field("name", r.name);
  // The input is passed through as raw JSON, since its shape depends on the tool and no Describe
  // could name its fields.
  v.IfPresent("input", r.input, kRaw);
}

template <class V>
void Describe(V& v, AssistantContent& r) {
  v.Field("role", r.role);
  v.Field("content", r.content);
}

template <class V>
void Describe(V& v, Usage& r) {
  v.Field("input_tokens", r.input_tokens);
  v.Field("output_tokens", r.output_tokens);
  // The total is carried as a field of its own; it is not computed from the two counts above, so
  // code that fills a Usage must set it too.
  v.Field("total_tokens", r.total_tokens);
  v.Field("cost", r.cost);
}

// IfPresent keeps an absent usage apart from one whose counts are all 0, and an absent
// parent_tool_use_id apart from an empty one.
template <class V>
void Describe(V& v, AssistantMessage& r) {
  v.Field("type", r.type);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
  v.Field("message", r.message);
  v.IfPresent("parent_tool_use_id", r.parent_tool_use_id);
  v.IfPresent("usage", r.usage);
  v.Field("request_id", r.request_id);
  v.Field("supersedes", r.supersedes);
  v.Field("subagent_type", r.subagent_type);
  v.Field("task_description", r.task_description);
  v.Field("error", r.error);
}

// ModelUsage below carries the same four counters under camel-case keys. The two spellings belong
// to different places in the protocol and must not be unified.
template <class V>
void Describe(V& v, NonNullableUsage& r) {
  v.Field("input_tokens", r.input_tokens);
  v.Field("output_tokens", r.output_tokens);
  v.Field("cache_read_input_tokens", r.cache_read_input_tokens);
  v.Field("cache_creation_input_tokens", r.cache_creation_input_tokens);
}

template <class V>
void Describe(V& v, ModelUsage& r) {
  v.Field("inputTokens", r.input_tokens);
  v.Field("outputTokens", r.output_tokens);
  v.Field("cacheReadInputTokens", r.cache_read_input_tokens);
  v.Field("cacheCreationInputTokens", r.cache_creation_input_tokens);
  v.Field("webSearchRequests", r.web_search_requests);
  v.Field("costUSD", r.cost_usd);
  v.Field("contextWindow", r.context_window);
  v.Field("maxOutputTokens", r.max_output_tokens);
}

template <class V>
void Describe(V& v, PermissionDenial& r) {
  v.Field("tool_name", r.tool_name);
  // Raw for the same reason as a content block's input: the tool defines its shape.
  v.IfPresent("tool_input", r.tool_input, kRaw);
  v.Field("reason", r.reason);
}

// The kind says how to read the other three fields; the description accepts them in any
// combination.
template <class V>
void Describe(V& v, MessageOrigin& r) {
  v.Field("kind", r.kind);
  v.Field("server", r.server);
  v.Field("from", r.from);
  v.Field("name", r.name);
}

// Closes a turn with its outcome, timings and cost. Values that may not have been measured go
// through IfPresent, so a reported 0 or false stays different from no report at all.
template <class V>
void Describe(V& v, ResultMessage& r) {
  v.Field("type", r.type);
  v.Field("status", r.status);
  v.Field("subtype", r.subtype);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
  v.Field("result", r.result);
  v.Field("errors", r.errors);
  v.Field("duration_ms", r.duration_ms);
  v.Field("duration_api_ms", r.duration_api_ms);
  v.Field("ttft_ms", r.ttft_ms);
  v.IfPresent("ttft_stream_ms", r.ttft_stream_ms);
  v.IfPresent("time_to_request_ms", r.time_to_request_ms);
  v.IfPresent("time_to_request_from_spawn_ms", r.time_to_request_from_spawn_ms);
  v.IfPresent("warm_spare_claimed", r.warm_spare_claimed);
  v.Field("is_error", r.is_error);
  v.Field("num_turns", r.num_turns);
  v.Field("total_cost_usd", r.total_cost_usd);
  v.IfPresent("usage", r.usage);
  // The one camel-case key of this record.
  v.Field("modelUsage", r.model_usage);
  v.Field("permission_denials", r.permission_denials);
  v.Field("structured_output", r.structured_output);
  v.Field("stop_reason", r.stop_reason);
  v.IfPresent("terminal_reason", r.terminal_reason);
  v.IfPresent("origin", r.origin);
  v.IfPresent("fast_mode_state", r.fast_mode_state);
}

// Shares the type "stream_event" with StreamEvent. ParseMessage tells them apart by whether uuid
// is filled after reading, so the uuid field must stay in this description.
template <class V>
void Describe(V& v, PartialAssistantMessage& r) {
  v.Field("type", r.type);
  v.IfPresent("event", r.event, kRaw);
  v.Field("parent_tool_use_id", r.parent_tool_use_id);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

// The form of a "stream_event" line that carries no uuid; ParseMessage falls back to it.
template <class V>
void Describe(V& v, StreamEvent& r) {
  v.Field("type", r.type);
  v.Field("event", r.event);
  v.OmitEmpty("delta", r.delta);
  v.Field("timestamp", r.timestamp);
}

template <class V>
void Describe(V& v, ToolProgressMessage& r) {
  v.Field("type", r.type);
  v.Field("tool_use_id", r.tool_use_id);
  v.Field("tool_name", r.tool_name);
  v.Field("parent_tool_use_id", r.parent_tool_use_id);
  v.Field("elapsed_time_seconds", r.elapsed_time_seconds);
  // Absent when the progress does not belong to a task, which an empty string would not make
  // clear.
  v.IfPresent("task_id", r.task_id);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

template <class V>
void Describe(V& v, ToolUseSummaryMessage& r) {
  v.Field("type", r.type);
  v.Field("summary", r.summary);
  // Links the summary to several tool calls at once, where other records name a single
  // parent_tool_use_id.
  v.Field("preceding_tool_use_ids", r.preceding_tool_use_ids);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

template <class V>
void Describe(V& v, TodoItem& r) {
  v.Field("content", r.content);
  v.Field("activeForm", r.active_form);
  v.Field("status", r.status);
}

// Unlike most records told apart by type, this one carries neither uuid nor session_id; the same
// holds for SubagentResultMessage.
template <class V>
void Describe(V& v, TodoUpdateMessage& r) {
  v.Field("type", r.type);
  v.Field("items", r.items);
}

template <class V>
void Describe(V& v, SubagentResultMessage& r) {
  v.Field("type", r.type);
  v.Field("agent_name", r.agent_name);
  v.Field("status", r.status);
  v.Field("result", r.result);
}

template <class V>
void Describe(V& v, PromptSuggestionMessage& r) {
  v.Field("type", r.type);
  v.Field("suggestion", r.suggestion);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

// Only isAuthenticating is in camel case; the record's other keys are in lower case with
// underscores.
template <class V>
void Describe(V& v, AuthStatusMessage& r) {
  v.Field("type", r.type);
  v.Field("isAuthenticating", r.is_authenticating);
  v.Field("output", r.output);
  v.Field("error", r.error);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

template <class V>
void Describe(V& v, CommandLifecycleMessage& r) {
  v.Field("type", r.type);
  // Names the command whose state is reported; the uuid further down names this record itself.
  v.Field("command_uuid", r.command_uuid);
  v.Field("state", r.state);
  v.OmitEmpty("idle", r.idle);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

// Only the status goes through Field. The rest is optional, so a utilization of 0 or an
// isUsingOverage of false can be sent and is not confused with a value that was not given.
template <class V>
void Describe(V& v, RateLimitInfo& r) {
  v.Field("status", r.status);
  v.IfPresent("resetsAt", r.resets_at);
  v.IfPresent("rateLimitType", r.rate_limit_type);
  v.IfPresent("utilization", r.utilization);
  v.IfPresent("overageStatus", r.overage_status);
  v.IfPresent("overageResetsAt", r.overage_resets_at);
  v.IfPresent("overageDisabledReason", r.overage_disabled_reason);
  v.IfPresent("isUsingOverage", r.is_using_overage);
  v.IfPresent("overageInUse", r.overage_in_use);
  v.IfPresent("surpassedThreshold", r.surpassed_threshold);
}

template <class V>
void Describe(V& v, RateLimitEventMessage& r) {
  v.Field("type", r.type);
  v.Field("rate_limit_info", r.rate_limit_info);
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

// ParseMessage fills a keep-alive record without reading it through this description, so the
// description matters when such a record is written.
template <class V>
void Describe(V& v, KeepAliveMessage& r) {
  v.Field("type", r.type);
}

// ---- system records ----

// A system record opens with its type and subtype and, but for the two that carry them in
// front, closes with its uuid and session id.
template <class V>
void Head(V& v, SystemBase& r) {
  // Both are written as the record holds them. The subtype key in the kind table is used for
  // reading only and is not filled in on writing.
  v.Field("type", r.type);
  v.Field("subtype", r.subtype);
}
// Kept apart from Head so that a record can put its own fields between the two.
template <class V>
void Tail(V& v, SystemBase& r) {
  v.Field("uuid", r.uuid);
  v.Field("session_id", r.session_id);
}

template <class V>
void Describe(V& v, MCPServerInfo& r) {
  v.Field("name", r.name);
  v.Field("status", r.status);
}

template <class V>
void Describe(V& v, SystemPlugin& r) {
  v.Field("name", r.name);
  v.Field("path", r.path);
}

// Also the fallback for system lines whose subtype is not in SubtypeKinds. The subtype is kept as
// text, so a caller can still see which one arrived.
template <class V>
void Describe(V& v, SystemMessage& r) {
  Head(v, r);
  Tail(v, r);
  v.Field("apiKeySource", r.api_key_source);
  v.Field("cwd", r.cwd);
  v.Field("tools", r.tools);
  v.Field("mcp_servers", r.mcp_servers);
  v.Field("model", r.model);
  v.Field("permissionMode", r.permission_mode);
  v.Field("slash_commands", r.slash_commands);
  v.Field("output_style", r.output_style);
  v.Field("claude_code_version", r.claude_code_version);
  v.Field("skills", r.skills);
  v.Field("plugins", r.plugins);
  v.Field("agents", r.agents);
  v.Field("betas", r.betas);
  v.IfPresent("fast_mode_state", r.fast_mode_state);
}

template <class V>
void Describe(V& v, StatusMessage& r) {
  Head(v, r);
  // An absent status is kept apart from an empty one.
  v.IfPresent("status", r.status);
  v.Field("permissionMode", r.permission_mode);
  v.Field("compact_result", r.compact_result);
  v.Field("compact_error", r.compact_error);
  Tail(v, r);
}

template <class V>
void Describe(V& v, APIRetryMessage& r) {
  Head(v, r);
  v.Field("attempt", r.attempt);
  v.Field("max_retries", r.max_retries);
  v.Field("retry_delay_ms", r.retry_delay_ms);
  // Optional, so a retry can be reported with an error text alone.
  v.IfPresent("error_status", r.error_status);
  v.Field("error", r.error);
  Tail(v, r);
}

template <class V>
void Describe(V& v, NotificationMessage& r) {
  Head(v, r);
  v.Field("key", r.key);
  v.Field("text", r.text);
  v.Field("priority", r.priority);
  v.Field("color", r.color);
  // Optional, so that a timeout of 0 can be told from no timeout given.
  v.IfPresent("timeout_ms", r.timeout_ms);
  Tail(v, r);
}

// The started, updated, progress and notification records of a task all carry task_id, which ties
// them together. The updated record has no tool_use_id, so task_id is the field to match on.
template <class V>
void Describe(V& v, TaskStartedMessage& r) {
  Head(v, r);
  v.Field("task_id", r.task_id);
  v.Field("tool_use_id", r.tool_use_id);
  v.Field("description", r.description);
  v.Field("subagent_type", r.subagent_type);
  v.Field("task_type", r.task_type);
  v.Field("workflow_name", r.workflow_name);
  v.Field("prompt", r.prompt);
  v.IfPresent("skip_transcript", r.skip_transcript);
  Tail(v, r);
}

// Carries changes to a task and not its whole state. An absent end_time, total_paused_ms or
// is_backgrounded means that the patch says nothing about it, which 0 or false would not express.
template <class V>
void Describe(V& v, TaskUpdatePatch& r) {
  v.Field("status", r.status);
  v.Field("description", r.description);
  v.IfPresent("end_time", r.end_time);
  v.IfPresent("total_paused_ms", r.total_paused_ms);
  v.Field("error", r.error);
  v.IfPresent("is_backgrounded", r.is_backgrounded);
}

template <class V>
void Describe(V& v, TaskUpdatedMessage& r) {
  Head(v, r);
  v.Field("task_id", r.task_id);
  v.Field("patch", r.patch);
  Tail(v, r);
}

// Counts for a task; unlike Usage, it has no split into input and output tokens.
template <class V>
void Describe(V& v, TaskUsage& r) {
  v.Field("total_tokens", r.total_tokens);
  v.Field("tool_uses", r.tool_uses);
  v.Field("duration_ms", r.duration_ms);
}

template <class V>
void Describe(V& v, TaskProgressMessage& r) {
  Head(v, r);
  v.Field("task_id", r.task_id);
  v.Field("tool_use_id", r.tool_use_id);
  v.Field("description", r.description);
  v.Field("subagent_type", r.subagent_type);
  v.Field("usage", r.usage);
  v.Field("last_tool_name", r.last_tool_name);
  v.Field("summary", r.summary);
  Tail(v, r);
}

template <class V>
void Describe(V& v, TaskNotificationMessage& r) {
  Head(v, r);
  v.Field("task_id", r.task_id);
  v.Field("tool_use_id", r.tool_use_id);
  v.Field("status", r.status);
  v.Field("output_file", r.output_file);
  v.Field("summary", r.summary);
  // Optional here, while a progress record names its usage with Field. A reader of both records
  // has to allow for a notification without usage.
  v.IfPresent("usage", r.usage);
  v.IfPresent("skip_transcript", r.skip_transcript);
  Tail(v, r);
}

// The hook that a hook record reports on, after the record's type and subtype.
template <class V, class T>
void HookHead(V& v, T& r) {
  // T must derive from SystemBase, for Head, and have the three hook fields; it is a template
  // parameter because those fields are not part of what Head and Tail use.
  Head(v, r);
  v.Field("hook_id", r.hook_id);
  v.Field("hook_name", r.hook_name);
  v.Field("hook_event", r.hook_event);
}

// A start has nothing to report beyond the hook itself, so only the shared parts appear.
template <class V>
void Describe(V& v, HookStartedMessage& r) {
  HookHead(v, r);
  Tail(v, r);
}

template <class V>
void Describe(V& v, HookProgressMessage& r) {
  HookHead(v, r);
  // The members end in _text because stdout and stderr are macros in the C library and cannot be
  // relied on as member names. The keys keep the plain names.
  v.Field("stdout", r.stdout_text);
  v.Field("stderr", r.stderr_text);
  v.Field("output", r.output);
  Tail(v, r);
}

template <class V>
void Describe(V& v, HookResponseMessage& r) {
  HookHead(v, r);
  v.Field("output", r.output);
  v.Field("stdout", r.stdout_text);
  v.Field("stderr", r.stderr_text);
  // An exit code of 0 is sent as 0; a hook that gave no exit code leaves the key out.
  v.IfPresent("exit_code", r.exit_code);
  v.Field("outcome", r.outcome);
  Tail(v, r);
}

// Its sessionId belongs to the key that failed and is in camel case; the record around it has its
// own session_id from Tail. The two are separate values.
template <class V>
void Describe(V& v, MirrorErrorKey& r) {
  v.Field("projectKey", r.project_key);
  v.Field("sessionId", r.session_id);
  v.Field("subpath", r.subpath);
}

template <class V>
void Describe(V& v, MirrorErrorMessage& r) {
  Head(v, r);
  v.Field("error", r.error);
  v.Field("key", r.key);
  Tail(v, r);
}

template <class V>
void Describe(V& v, MemoryRecallEntry& r) {
  v.Field("path", r.path);
  v.Field("scope", r.scope);
  v.Field("content", r.content);
}

// The mode applies to the whole recall, while each entry brings its own path, scope and content.
template <class V>
void Describe(V& v, MemoryRecallMessage& r) {
  Head(v, r);
  v.Field("mode", r.mode);
  v.Field("memories", r.memories);
  Tail(v, r);
}

template <class V>
void Describe(V& v, PluginInstallMessage& r) {
  Head(v, r);
  v.Field("status", r.status);
  v.Field("name", r.name);
  v.Field("error", r.error);
  Tail(v, r);
}

template <class V>
void Describe(V& v, FilesPersistedSuccess& r) {
  v.Field("filename", r.filename);
  v.Field("file_id", r.file_id);
}

template <class V>
void Describe(V& v, FilesPersistedFailure& r) {
  v.Field("filename", r.filename);
  v.Field("error", r.error);
}

// Files that were stored and files that failed travel in separate fields, so one record can report
// a partial success.
template <class V>
void Describe(V& v, FilesPersistedEvent& r) {
  Head(v, r);
  v.Field("files", r.files);
  v.Field("failed", r.failed);
  v.Field("processed_at", r.processed_at);
  Tail(v, r);
}

// The running estimate and its latest change are both carried as given; neither is worked out from
// the other here.
template <class V>
void Describe(V& v, ThinkingTokensMessage& r) {
  Head(v, r);
  v.Field("estimated_tokens", r.estimated_tokens);
  v.Field("estimated_tokens_delta", r.estimated_tokens_delta);
  Tail(v, r);
}

template <class V>
void Describe(V& v, CommandsChangedMessage& r) {
  Head(v, r);
  v.Field("commands", r.commands);
  Tail(v, r);
}

template <class V>
void Describe(V& v, PreservedMessages& r) {
  v.Field("anchor_uuid", r.anchor_uuid);
  v.Field("uuids", r.uuids);
}

template <class V>
void Describe(V& v, CompactMetadata& r) {
  v.Field("trigger", r.trigger);
  v.Field("pre_tokens", r.pre_tokens);
  // Left out when the compaction names no preserved messages, which differs from sending an empty
  // set.
  v.IfPresent("preserved_messages", r.preserved_messages);
}

template <class V>
void Describe(V& v, CompactBoundaryMessage& r) {
  Head(v, r);
  // Tail comes before the metadata on purpose; moving it to the end would change the order in
  // which the keys are described.
  Tail(v, r);
  v.Field("compact_metadata", r.compact_metadata);
}

// Reports a single denial as it happens and names the call by tool_use_id. PermissionDenial above
// is a different shape, with the tool's input and no call id.
template <class V>
void Describe(V& v, PermissionDeniedMessage& r) {
  Head(v, r);
  v.Field("tool_name", r.tool_name);
  v.Field("tool_use_id", r.tool_use_id);
  v.Field("agent_id", r.agent_id);
  v.Field("decision_reason_type", r.decision_reason_type);
  v.Field("decision_reason", r.decision_reason);
  v.Field("message", r.message);
  Tail(v, r);
}

template <class V>
void Describe(V& v, ElicitationCompleteMessage& r) {
  Head(v, r);
  v.Field("mcp_server_name", r.mcp_server_name);
  v.Field("elicitation_id", r.elicitation_id);
  Tail(v, r);
}

template <class V>
void Describe(V& v, LocalCommandOutputMessage& r) {
  Head(v, r);
  v.Field("content", r.content);
  Tail(v, r);
}

template <class V>
void Describe(V& v, SessionStateChangedMessage& r) {
  Head(v, r);
  v.Field("state", r.state);
  Tail(v, r);
}

// Tells of a switch from original_model to fallback_model. The category and explanation are
// optional, so a fallback can be reported without them.
template <class V>
void Describe(V& v, ModelRefusalFallbackMessage& r) {
  Head(v, r);
  v.Field("trigger", r.trigger);
  v.Field("direction", r.direction);
  v.Field("original_model", r.original_model);
  v.Field("fallback_model", r.fallback_model);
  v.Field("request_id", r.request_id);
  v.IfPresent("api_refusal_category", r.api_refusal_category);
  v.IfPresent("api_refusal_explanation", r.api_refusal_explanation);
  // Names the messages withdrawn by the switch; a caller that has already shown them needs this
  // list to take them back.
  v.Field("retracted_message_uuids", r.retracted_message_uuids);
  v.Field("content", r.content);
  Tail(v, r);
}

// ---- control frames ----

template <class V>
void Describe(V& v, ProtocolError& r) {
  v.Field("code", r.code);
  v.Field("message", r.message);
}

// Requests and responses of this family share the type "control", and a filled subtype is what
// marks a request. One sent with an empty subtype would be read back as a ControlResponse.
template <class V>
void Describe(V& v, ControlRequest& r) {
  v.Field("type", r.type);
  v.Field("subtype", r.subtype);
  // Camel case here, but request_id in the SDK control frames below; the two families are not
  // interchangeable.
  v.Field("requestId", r.request_id);
  v.OmitEmpty("payload", r.payload, kObject);
}

// Has no subtype, and must not get one, because ParseMessage recognises a control response by the
// empty subtype.
template <class V>
void Describe(V& v, ControlResponse& r) {
  v.Field("type", r.type);
  v.Field("requestId", r.request_id);
  v.OmitEmpty("result", r.result, kObject);
  v.IfPresent("error", r.error);
}

template <class V>
void Describe(V& v, SDKControlCancelRequest& r) {
  v.Field("type", r.type);
  v.Field("request_id", r.request_id);
}

template <class V>
void Describe(V& v, SDKHookCallbackMatcher& r) {
  v.OmitEmpty("matcher", r.matcher);
  v.Field("hookCallbackIds", r.hook_callback_ids);
  // A timeout that is empty or zero is left out and not sent as a limit of 0.
  v.OmitEmpty("timeout", r.timeout);
}

// One struct holds the parameters of every request subtype, so all but the subtype are left out
// when unset. A new parameter must use OmitEmpty or IfPresent as well, or it would turn up in
// requests it has nothing to do with.
template <class V>
void Describe(V& v, SDKControlRequestBody& r) {
  v.Field("subtype", r.subtype);
  v.OmitEmpty("hooks", r.hooks);
  v.OmitEmpty("sdkMcpServers", r.sdk_mcp_servers);
  v.OmitEmpty("mcpServers", r.mcp_servers);
  v.OmitEmpty("jsonSchema", r.json_schema, kObject);
  v.OmitEmpty("systemPrompt", r.system_prompt);
  v.OmitEmpty("appendSystemPrompt", r.append_system_prompt);
  v.OmitEmpty("planModeInstructions", r.plan_mode_instructions);
  v.IfPresent("excludeDynamicSections", r.exclude_dynamic_sections);
  v.OmitEmpty("agents", r.agents);
  v.OmitEmpty("title", r.title);
  v.OmitEmpty("skills", r.skills);
  v.IfPresent("promptSuggestions", r.prompt_suggestions);
  v.IfPresent("agentProgressSummaries", r.agent_progress_summaries);
  v.IfPresent("forwardSubagentText", r.forward_subagent_text);
  v.OmitEmpty("toolAliases", r.tool_aliases);
  v.OmitEmpty("supportedDialogKinds", r.supported_dialog_kinds);
  v.OmitEmpty("tool_name", r.tool_name);
  v.OmitEmpty("input", r.input, kObject);
  v.OmitEmpty("tool_use_id", r.tool_use_id);
  v.OmitEmpty("agent_id", r.agent_id);
  v.OmitEmpty("callback_id", r.callback_id);
  v.OmitEmpty("mode", r.mode);
  v.OmitEmpty("model", r.model);
  // IfPresent and not OmitEmpty, so that an explicit 0 is still sent. The same goes for the
  // switches in this record, where false is a real value.
  v.IfPresent("max_thinking_tokens", r.max_thinking_tokens);
  v.OmitEmpty("directory", r.directory);
  v.IfPresent("reload_claude_md", r.reload_claude_md);
  v.IfPresent("reload_plugins", r.reload_plugins);
  v.IfPresent("reload_skills", r.reload_skills);
  v.OmitEmpty("user_message_id", r.user_message_id);
  v.IfPresent("dry_run", r.dry_run);
  v.OmitEmpty("path", r.path);
  v.IfPresent("max_bytes", r.max_bytes);
  v.OmitEmpty("encoding", r.encoding);
  v.IfPresent("mtime", r.mtime);
  // Unlike the other objects here, settings is tested for presence and not for emptiness, so an
  // empty object can be sent.
  v.IfPresent("settings", r.settings, kObject);
  v.OmitEmpty("description", r.description);
  v.OmitEmpty("surface", r.surface);
  v.OmitEmpty("task_id", r.task_id);
  v.OmitEmpty("server_name", r.server_name);
  // A second key for a server name, held in its own member. HandleSDKMCPMessage looks up
  // server_name, so filling this one does not reach it.
  v.OmitEmpty("serverName", r.server_name_camel);
  v.IfPresent("enabled", r.enabled);
  v.IfPresent("servers", r.servers);
  v.OmitEmpty("message", r.message, kObject);
}

// Here request_id stands beside the body; in SDKControlResponse it is inside the body.
template <class V>
void Describe(V& v, SDKControlRequest& r) {
  v.Field("type", r.type);
  v.Field("request_id", r.request_id);
  v.Field("request", r.request);
}

// The request_id repeats that of the request being answered, which is how the peer pairs them. An
// empty response or error is left out.
template <class V>
void Describe(V& v, SDKControlResponseBody& r) {
  v.Field("subtype", r.subtype);
  v.Field("request_id", r.request_id);
  v.OmitEmpty("response", r.response, kObject);
  v.OmitEmpty("error", r.error);
  v.OmitEmpty("pending_permission_requests", r.pending_permission_requests);
  v.OmitEmpty("pending_user_dialog_requests", r.pending_user_dialog_requests);
}

template <class V>
void Describe(V& v, SDKControlResponse& r) {
  v.Field("type", r.type);
  v.Field("response", r.response);
}

namespace {

// The first probes of a line: its "type", and for "system" and "control" lines its "subtype".
struct TypeProbe {
  std::string type;
};
template <class V>
void Describe(V& v, TypeProbe& r) {
  v.Field("type", r.type);
}
struct SubtypeProbe {
  std::string subtype;
};
template <class V>
void Describe(V& v, SubtypeProbe& r) {
  v.Field("subtype", r.subtype);
}

using Maker = base::Result<MessagePtr> (*)(const bj::value&);
using Writer = Status (*)(const Message&, bj::value*);

template <class T>
base::Result<MessagePtr> Make(const bj::value& v) {
  auto m = std::make_shared<T>();
  // A failed read returns its error here, and the half-filled record is dropped with m.
  VELNOR_RETURN_IF_ERROR(json::ReadRecord(v, m.get(), "object"));
  return MessagePtr(std::move(m));
}

template <class T>
Status Write(const Message& m, bj::value* out) {
  // The cast is unchecked. It holds because WriterOf chooses the entry by MessageType(), so two
  // record types must never report the same name.
  return json::WriteRecord(static_cast<const T&>(m), out);
}

// One record kind: the "type" (or, for system records, the "subtype") that selects it, and
// its MessageType, by which a record finds its writer.
struct Kind {
  std::string_view key;
  // A view, so the text returned by MessageType() must outlive the temporary record that KindOf
  // asks for it.
  std::string_view name;
  Maker make;
  Writer write;
};

// Builds a T just to ask for its MessageType, so T must be default-constructible. The key stays
// empty for records that are not chosen through a table.
template <class T>
Kind KindOf(std::string_view key = {}) {
  return Kind{key, T().MessageType(), &Make<T>, &Write<T>};
}

// Records told apart by "type".
const std::vector<Kind>& TypeKinds() {
  // Allocated once and never freed, so the entries stay valid even while static objects are
  // destroyed at exit. The types "system", "control", "stream_event" and "keep_alive" are not
  // listed because ParseMessage handles them before it searches here.
  static const auto* kinds = new std::vector<Kind>{
      KindOf<UserMessage>("user"),
      KindOf<AssistantMessage>("assistant"),
      KindOf<ResultMessage>("result"),
      KindOf<ToolProgressMessage>("tool_progress"),
      KindOf<ToolUseSummaryMessage>("tool_use_summary"),
      KindOf<TodoUpdateMessage>("todo_update"),
      KindOf<SubagentResultMessage>("subagent_result"),
      KindOf<PromptSuggestionMessage>("prompt_suggestion"),
      KindOf<AuthStatusMessage>("auth_status"),
      KindOf<RateLimitEventMessage>("rate_limit_event"),
      KindOf<CommandLifecycleMessage>("command_lifecycle"),
      KindOf<SDKControlRequest>("control_request"),
      KindOf<SDKControlResponse>("control_response"),
      KindOf<SDKControlCancelRequest>("control_cancel_request"),
  };
  return *kinds;
}

// "system" records told apart by "subtype".
const std::vector<Kind>& SubtypeKinds() {
  // A subtype added here stops arriving as a plain SystemMessage and is given as its own record
  // type, which callers may notice.
  static const auto* kinds = new std::vector<Kind>{
      KindOf<StatusMessage>("status"),
      KindOf<APIRetryMessage>("api_retry"),
      KindOf<NotificationMessage>("notification"),
      KindOf<TaskStartedMessage>("task_started"),
      KindOf<TaskUpdatedMessage>("task_updated"),
      KindOf<TaskProgressMessage>("task_progress"),
      KindOf<TaskNotificationMessage>("task_notification"),
      KindOf<HookStartedMessage>("hook_started"),
      KindOf<HookProgressMessage>("hook_progress"),
      KindOf<HookResponseMessage>("hook_response"),
      KindOf<MirrorErrorMessage>("mirror_error"),
      KindOf<MemoryRecallMessage>("memory_recall"),
      KindOf<PluginInstallMessage>("plugin_install"),
      KindOf<FilesPersistedEvent>("files_persisted"),
      KindOf<ThinkingTokensMessage>("thinking_tokens"),
      KindOf<CommandsChangedMessage>("commands_changed"),
      KindOf<CompactBoundaryMessage>("compact_boundary"),
      KindOf<PermissionDeniedMessage>("permission_denied"),
      KindOf<ElicitationCompleteMessage>("elicitation_complete"),
      KindOf<LocalCommandOutputMessage>("local_command_output"),
      KindOf<SessionStateChangedMessage>("session_state_changed"),
      KindOf<ModelRefusalFallbackMessage>("model_refusal_fallback"),
  };
  return *kinds;
}

// Records that ParseMessage chooses by rules of their own.
const std::vector<Kind>& OtherKinds() {
  // The keys are empty, so this table is searched by name only, when a record is written.
  static const auto* kinds = new std::vector<Kind>{
      KindOf<SystemMessage>(),   KindOf<KeepAliveMessage>(),        KindOf<ControlRequest>(),
      KindOf<ControlResponse>(), KindOf<PartialAssistantMessage>(), KindOf<StreamEvent>(),
  };
  return *kinds;
}

// Returns a pointer into the table, which stays valid because the tables never change once built.
// The first match wins, so a key must be unique within its table.
const Kind* FindKind(const std::vector<Kind>& kinds, std::string_view key) {
  for (const Kind& k : kinds) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// Searches all three tables by MessageType name, since a record to be written does not say which
// table it belongs to.
const Kind* WriterOf(std::string_view name) {
  for (const auto* kinds : {&TypeKinds(), &SubtypeKinds(), &OtherKinds()}) {
    for (const Kind& k : *kinds) {
      if (k.name == name) return &k;
    }
  }
  return nullptr;
}

}  // namespace

// Parses the line once and uses the same value for the probes and for the final read. Any failed
// step returns its error at once, and no partial record is given out.
base::Result<MessagePtr> ParseMessage(std::string_view line) {
  // Invalid UTF-8 is let through, so one bad byte in some quoted output does not cost the whole
  // line.
  VELNOR_ASSIGN_OR_RETURN(bj::value v, json::Parse(line, {.allow_invalid_utf8 = true}));
  if (!v.is_object()) return base::Unexpected(json::NotAnObject(v, "object"));
  TypeProbe probe;
  VELNOR_RETURN_IF_ERROR(json::Decode(v, &probe));
  // Answered from the type alone, so other fields in a keep-alive line cannot make it fail.
  if (probe.type == "keep_alive") {
    auto m = std::make_shared<KeepAliveMessage>();
    m->type = "keep_alive";
    return MessagePtr(std::move(m));
  }
  if (probe.type == "system" || probe.type == "control") {
    SubtypeProbe sub;
    VELNOR_RETURN_IF_ERROR(json::Decode(v, &sub));
    if (probe.type == "control") {
      return sub.subtype.empty() ? Make<ControlResponse>(v) : Make<ControlRequest>(v);
    }
    // With subtype "task_started" this gives a TaskStartedMessage; with one that is not in the
    // table the search returns null and the line becomes a SystemMessage.
    if (const Kind* k = FindKind(SubtypeKinds(), sub.subtype)) return k->make(v);
    return Make<SystemMessage>(v);
  }
  if (probe.type == "stream_event") {
    // Tries the richer form first. A failed read is not reported here: like an empty uuid, it
    // leads to the StreamEvent reading, whose own error is the one returned.
    auto partial = Make<PartialAssistantMessage>(v);
    if (partial && !static_cast<PartialAssistantMessage&>(**partial).uuid.empty()) return partial;
    return Make<StreamEvent>(v);
  }
  if (const Kind* k = FindKind(TypeKinds(), probe.type)) return k->make(v);
  // An unknown type is an error, unlike an unknown system subtype, which has a general record to
  // fall back on.
  return base::Unexpected(UnknownMessageType(probe.type));
}

Status ToJson(const Message& m, bj::value* out) {
  const Kind* k = WriterOf(m.MessageType());
  // Reached when a record type is in none of the tables. The compiler does not catch that, so it
  // shows only when such a record is written.
  if (k == nullptr) {
    return base::Unexpected(base::Errorf("json: no JSON form for message %s", m.MessageType()));
  }
  return k->write(m, out);
}

base::Result<std::string> EncodeMessage(const Message& m) {
  bj::value v;
  VELNOR_RETURN_IF_ERROR(ToJson(m, &v));
  return json::Write(v);
}

// A content block is not a Message and has no kind entry, so it is written directly by its
// Describe.
Status ToJson(const ContentBlock& b, bj::value* out) { return json::WriteRecord(b, out); }

// These overloads are chosen by the static type and skip the table search. Code that holds only a
// Message reference must use the two-argument form, which also reports errors through its Status.
bj::value ToJson(const UserMessage& m) { return base::json::RecordValue(m); }
bj::value ToJson(const SDKControlRequestBody& b) { return base::json::RecordValue(b); }
bj::value ToJson(const SDKControlRequest& r) { return base::json::RecordValue(r); }
bj::value ToJson(const SDKControlResponse& r) { return base::json::RecordValue(r); }
bj::value ToJson(const ControlResponse& r) { return base::json::RecordValue(r); }

}  // namespace velnor::claudeagent
