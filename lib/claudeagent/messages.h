// The stream-JSON lines of the Claude Code program: one record per kind of line, classified by
// "type" (and "subtype" for system lines) and decoded by ParseMessage. Integers are exact
// 64-bit values; raw JSON members hold the value's compact JSON text ("" when absent).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/claudeagent/agents.h"

namespace velnor::claudeagent {

// The common base of every record of a line.
class Message {
 public:
  virtual ~Message() = default;
  // A name of the record's kind ("user", "system/status", "control_request", ...).
  virtual std::string_view MessageType() const = 0;
};
using MessagePtr = std::shared_ptr<Message>;

// The record as T, or null when it is another kind.
template <class T>
const T* MessageAs(const MessagePtr& m) {
  return dynamic_cast<const T*>(m.get());
}

// ---- conversation records ----

struct UserContentBlock {
  std::string type;
  std::string text;  // omitted when empty
};

struct APIUserMessage {
  std::string role;
  std::vector<UserContentBlock> content;
};

struct UserMessage final : Message {
  std::string_view MessageType() const override { return "user"; }
  std::string type;
  std::string uuid;        // omitted when empty
  std::string session_id;  // always written
  APIUserMessage message;
  std::optional<std::string> parent_tool_use_id;  // null when absent
  bool is_synthetic = false;                      // "isSynthetic"
  base::json::Value tool_use_result;
  std::optional<std::string> priority;
  std::string subagent_type;
  std::string task_description;
};

struct ContentBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  std::string input;  // raw JSON
};

struct AssistantContent {
  std::string role;
  std::vector<ContentBlock> content;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  double cost = 0;
};

struct AssistantMessage final : Message {
  std::string_view MessageType() const override { return "assistant"; }
  std::string type;
  std::string uuid;
  std::string session_id;
  AssistantContent message;
  std::optional<std::string> parent_tool_use_id;
  std::optional<Usage> usage;
  std::string request_id;
  std::vector<std::string> supersedes;
  std::string subagent_type;
  std::string task_description;
  std::string error;
};

struct NonNullableUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

struct ModelUsage {
  int64_t input_tokens = 0;                 // "inputTokens"
  int64_t output_tokens = 0;                // "outputTokens"
  int64_t cache_read_input_tokens = 0;      // "cacheReadInputTokens"
  int64_t cache_creation_input_tokens = 0;  // "cacheCreationInputTokens"
  int64_t web_search_requests = 0;          // "webSearchRequests"
  double cost_usd = 0;                      // "costUSD"
  int64_t context_window = 0;               // "contextWindow"
  int64_t max_output_tokens = 0;            // "maxOutputTokens"
};

struct PermissionDenial {
  std::string tool_name;
  std::string tool_input;  // raw JSON
  std::string reason;
};

struct MessageOrigin {
  std::string kind;
  std::string server;
  std::string from;
  std::string name;
};

struct ResultMessage final : Message {
  std::string_view MessageType() const override { return "result"; }
  std::string type;
  std::string status;
  std::string subtype;
  std::string uuid;
  std::string session_id;
  std::string result;
  std::vector<std::string> errors;
  int64_t duration_ms = 0;
  int64_t duration_api_ms = 0;
  int64_t ttft_ms = 0;
  std::optional<int64_t> ttft_stream_ms;
  std::optional<int64_t> time_to_request_ms;
  std::optional<int64_t> time_to_request_from_spawn_ms;
  std::optional<bool> warm_spare_claimed;
  bool is_error = false;
  int64_t num_turns = 0;
  double total_cost_usd = 0;
  std::optional<NonNullableUsage> usage;
  std::map<std::string, ModelUsage> model_usage;  // "modelUsage"
  std::vector<PermissionDenial> permission_denials;
  base::json::Value structured_output;
  std::optional<std::string> stop_reason;
  std::optional<std::string> terminal_reason;
  std::optional<MessageOrigin> origin;
  std::optional<std::string> fast_mode_state;
};

// A streaming event of the model's answer ("stream_event" with a uuid).
struct PartialAssistantMessage final : Message {
  std::string_view MessageType() const override { return "stream_event"; }
  std::string type;
  std::string event;  // raw JSON
  std::optional<std::string> parent_tool_use_id;
  std::string uuid;
  std::string session_id;
};

// The older "stream_event" form, without a uuid.
struct StreamEvent final : Message {
  std::string_view MessageType() const override { return "stream_event/plain"; }
  std::string type;
  std::string event;
  std::string delta;  // omitted when empty
  base::Time timestamp;
};

struct ToolProgressMessage final : Message {
  std::string_view MessageType() const override { return "tool_progress"; }
  std::string type;
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> parent_tool_use_id;
  double elapsed_time_seconds = 0;
  std::optional<std::string> task_id;
  std::string uuid;
  std::string session_id;
};

struct ToolUseSummaryMessage final : Message {
  std::string_view MessageType() const override { return "tool_use_summary"; }
  std::string type;
  std::string summary;
  std::vector<std::string> preceding_tool_use_ids;
  std::string uuid;
  std::string session_id;
};

struct TodoItem {
  std::string content;
  std::string active_form;  // "activeForm"
  std::string status;
};

struct TodoUpdateMessage final : Message {
  std::string_view MessageType() const override { return "todo_update"; }
  std::string type;
  std::vector<TodoItem> items;
};

struct SubagentResultMessage final : Message {
  std::string_view MessageType() const override { return "subagent_result"; }
  std::string type;
  std::string agent_name;
  std::string status;
  std::string result;
};

struct PromptSuggestionMessage final : Message {
  std::string_view MessageType() const override { return "prompt_suggestion"; }
  std::string type;
  std::string suggestion;
  std::string uuid;
  std::string session_id;
};

struct AuthStatusMessage final : Message {
  std::string_view MessageType() const override { return "auth_status"; }
  std::string type;
  bool is_authenticating = false;  // "isAuthenticating"
  std::vector<std::string> output;
  std::string error;
  std::string uuid;
  std::string session_id;
};

struct RateLimitInfo {
  std::string status;
  std::optional<int64_t> resets_at;            // "resetsAt"
  std::optional<std::string> rate_limit_type;  // "rateLimitType"
  std::optional<double> utilization;
  std::optional<std::string> overage_status;           // "overageStatus"
  std::optional<int64_t> overage_resets_at;            // "overageResetsAt"
  std::optional<std::string> overage_disabled_reason;  // "overageDisabledReason"
  std::optional<bool> is_using_overage;                // "isUsingOverage"
  std::optional<bool> overage_in_use;                  // "overageInUse"
  std::optional<double> surpassed_threshold;           // "surpassedThreshold"
};

struct RateLimitEventMessage final : Message {
  std::string_view MessageType() const override { return "rate_limit_event"; }
  std::string type;
  RateLimitInfo rate_limit_info;
  std::string uuid;
  std::string session_id;
};

// Where the program stands with one user message that carried a uuid: "queued" when it is
// read, "started" when a turn takes it in (its own turn, or a running one it is folded into),
// then "completed" or "cancelled". idle says the program has nothing more to do.
struct CommandLifecycleMessage final : Message {
  std::string_view MessageType() const override { return "command_lifecycle"; }
  std::string type;
  std::string command_uuid;
  std::string state;
  bool idle = false;
  std::string uuid;
  std::string session_id;
};

struct KeepAliveMessage final : Message {
  std::string_view MessageType() const override { return "keep_alive"; }
  std::string type;
};

// ---- system records: "type" "system", told apart by "subtype" ----

struct SystemBase : Message {
  std::string type;
  std::string subtype;
  std::string uuid;
  std::string session_id;
};

struct MCPServerInfo {
  std::string name;
  std::string status;
};

struct SystemPlugin {
  std::string name;
  std::string path;
};

// "init" and every subtype without a record of its own.
struct SystemMessage final : SystemBase {
  std::string_view MessageType() const override { return "system"; }
  std::string api_key_source;  // "apiKeySource"
  std::string cwd;
  std::vector<std::string> tools;
  std::vector<MCPServerInfo> mcp_servers;
  std::string model;
  PermissionMode permission_mode;  // "permissionMode"
  std::vector<std::string> slash_commands;
  std::string output_style;
  std::string claude_code_version;
  std::vector<std::string> skills;
  std::vector<SystemPlugin> plugins;
  std::vector<std::string> agents;
  std::vector<std::string> betas;
  std::optional<std::string> fast_mode_state;
};

struct StatusMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/status"; }
  std::optional<std::string> status;
  PermissionMode permission_mode;  // "permissionMode"
  std::string compact_result;
  std::string compact_error;
};

struct APIRetryMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/api_retry"; }
  int64_t attempt = 0;
  int64_t max_retries = 0;
  int64_t retry_delay_ms = 0;
  std::optional<int64_t> error_status;
  std::string error;
};

struct NotificationMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/notification"; }
  std::string key;
  std::string text;
  std::string priority;
  std::string color;
  std::optional<int64_t> timeout_ms;
};

struct TaskStartedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/task_started"; }
  std::string task_id;
  std::string tool_use_id;
  std::string description;
  std::string subagent_type;
  std::string task_type;
  std::string workflow_name;
  std::string prompt;
  std::optional<bool> skip_transcript;
};

struct TaskUpdatePatch {
  std::string status;
  std::string description;
  std::optional<int64_t> end_time;
  std::optional<int64_t> total_paused_ms;
  std::string error;
  std::optional<bool> is_backgrounded;
};

struct TaskUpdatedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/task_updated"; }
  std::string task_id;
  TaskUpdatePatch patch;
};

struct TaskUsage {
  int64_t total_tokens = 0;
  int64_t tool_uses = 0;
  int64_t duration_ms = 0;
};

struct TaskProgressMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/task_progress"; }
  std::string task_id;
  std::string tool_use_id;
  std::string description;
  std::string subagent_type;
  TaskUsage usage;
  std::string last_tool_name;
  std::string summary;
};

struct TaskNotificationMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/task_notification"; }
  std::string task_id;
  std::string tool_use_id;
  std::string status;
  std::string output_file;
  std::string summary;
  std::optional<TaskUsage> usage;
  std::optional<bool> skip_transcript;
};

struct HookStartedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/hook_started"; }
  std::string hook_id;
  std::string hook_name;
  std::string hook_event;
};

struct HookProgressMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/hook_progress"; }
  std::string hook_id;
  std::string hook_name;
  std::string hook_event;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::string output;
};

struct HookResponseMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/hook_response"; }
  std::string hook_id;
  std::string hook_name;
  std::string hook_event;
  std::string output;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::optional<int64_t> exit_code;
  std::string outcome;
};

struct MirrorErrorKey {
  std::string project_key;  // "projectKey"
  std::string session_id;   // "sessionId"
  std::string subpath;
};

struct MirrorErrorMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/mirror_error"; }
  std::string error;
  MirrorErrorKey key;
};

struct MemoryRecallEntry {
  std::string path;
  std::string scope;
  std::string content;
};

struct MemoryRecallMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/memory_recall"; }
  std::string mode;
  std::vector<MemoryRecallEntry> memories;
};

struct PluginInstallMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/plugin_install"; }
  std::string status;
  std::string name;
  std::string error;
};

struct FilesPersistedSuccess {
  std::string filename;
  std::string file_id;
};
struct FilesPersistedFailure {
  std::string filename;
  std::string error;
};

struct FilesPersistedEvent final : SystemBase {
  std::string_view MessageType() const override { return "system/files_persisted"; }
  std::vector<FilesPersistedSuccess> files;
  std::vector<FilesPersistedFailure> failed;
  std::string processed_at;
};

struct ThinkingTokensMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/thinking_tokens"; }
  int64_t estimated_tokens = 0;
  int64_t estimated_tokens_delta = 0;
};

struct SlashCommand {
  std::string name;
  std::string description;
  std::string argument_hint;         // "argumentHint"
  std::vector<std::string> aliases;  // omitted when empty
};

struct CommandsChangedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/commands_changed"; }
  std::vector<SlashCommand> commands;
};

struct PreservedMessages {
  std::string anchor_uuid;
  std::vector<std::string> uuids;
};

struct CompactMetadata {
  std::string trigger;
  int64_t pre_tokens = 0;
  std::optional<PreservedMessages> preserved_messages;
};

struct CompactBoundaryMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/compact_boundary"; }
  CompactMetadata compact_metadata;
};

struct PermissionDeniedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/permission_denied"; }
  std::string tool_name;
  std::string tool_use_id;
  std::string agent_id;
  std::string decision_reason_type;
  std::string decision_reason;
  std::string message;
};

struct ElicitationCompleteMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/elicitation_complete"; }
  std::string mcp_server_name;
  std::string elicitation_id;
};

struct LocalCommandOutputMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/local_command_output"; }
  std::string content;
};

struct SessionStateChangedMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/session_state_changed"; }
  std::string state;
};

struct ModelRefusalFallbackMessage final : SystemBase {
  std::string_view MessageType() const override { return "system/model_refusal_fallback"; }
  std::string trigger;
  std::string direction;
  std::string original_model;
  std::string fallback_model;
  std::optional<std::string> request_id;
  std::optional<std::string> api_refusal_category;
  std::optional<std::string> api_refusal_explanation;
  std::vector<std::string> retracted_message_uuids;
  std::string content;
};

// ---- control frames ----

struct ProtocolError {
  std::string code;
  std::string message;
};

// A plain control request ("type" "control" with a subtype).
struct ControlRequest final : Message {
  std::string_view MessageType() const override { return "control/request"; }
  std::string type;
  std::string subtype;
  std::string request_id;     // "requestId"
  base::json::Value payload;  // an object, omitted when empty
};

// A plain control answer ("type" "control" without a subtype).
struct ControlResponse final : Message {
  std::string_view MessageType() const override { return "control/response"; }
  std::string type;
  std::string request_id;    // "requestId"
  base::json::Value result;  // an object, omitted when empty
  std::optional<ProtocolError> error;
};

struct SDKControlCancelRequest final : Message {
  std::string_view MessageType() const override { return "control_cancel_request"; }
  std::string type;
  std::string request_id;
};

struct SDKHookCallbackMatcher {
  std::string matcher;                         // omitted when empty
  std::vector<std::string> hook_callback_ids;  // "hookCallbackIds", always written
  int64_t timeout = 0;                         // omitted when 0
};

// The body of an SDK control request: the subtype and the fields of every subtype, each
// omitted when empty.
struct SDKControlRequestBody {
  std::string subtype;
  std::map<std::string, std::vector<SDKHookCallbackMatcher>> hooks;
  std::vector<std::string> sdk_mcp_servers;            // "sdkMcpServers"
  std::map<std::string, MCPServerConfig> mcp_servers;  // "mcpServers"
  base::json::Value json_schema;                       // "jsonSchema", an object
  std::string system_prompt;                           // "systemPrompt"
  std::string append_system_prompt;                    // "appendSystemPrompt"
  std::string plan_mode_instructions;                  // "planModeInstructions"
  std::optional<bool> exclude_dynamic_sections;        // "excludeDynamicSections"
  std::map<std::string, AgentDefinition> agents;
  std::string title;
  std::vector<std::string> skills;
  std::optional<bool> prompt_suggestions;           // "promptSuggestions"
  std::optional<bool> agent_progress_summaries;     // "agentProgressSummaries"
  std::optional<bool> forward_subagent_text;        // "forwardSubagentText"
  std::map<std::string, std::string> tool_aliases;  // "toolAliases"
  std::vector<std::string> supported_dialog_kinds;  // "supportedDialogKinds"
  std::string tool_name;
  base::json::Value input;  // an object
  std::string tool_use_id;
  std::string agent_id;
  std::string callback_id;
  std::string mode;
  std::string model;
  std::optional<int64_t> max_thinking_tokens;
  std::string directory;
  std::optional<bool> reload_claude_md;
  std::optional<bool> reload_plugins;
  std::optional<bool> reload_skills;
  std::string user_message_id;
  std::optional<bool> dry_run;
  std::string path;
  std::optional<int64_t> max_bytes;
  std::string encoding;
  std::optional<int64_t> mtime;
  base::json::Value settings;  // an object
  std::string description;
  std::string surface;
  std::string task_id;
  std::string server_name;
  std::string server_name_camel;  // "serverName"
  std::optional<bool> enabled;
  std::optional<std::map<std::string, MCPServerConfig>> servers;
  base::json::Value message;  // an object
};

struct SDKControlRequest final : Message {
  std::string_view MessageType() const override { return "control_request"; }
  std::string type;
  std::string request_id;
  SDKControlRequestBody request;
};

struct SDKControlResponseBody {
  std::string subtype;         // "success" or "error"
  std::string request_id;      // always written
  base::json::Value response;  // an object, omitted when empty
  std::string error;           // omitted when empty
  std::vector<SDKControlRequest> pending_permission_requests;
  std::vector<SDKControlRequest> pending_user_dialog_requests;
};

struct SDKControlResponse final : Message {
  std::string_view MessageType() const override { return "control_response"; }
  std::string type;
  SDKControlResponseBody response;
};

// ---- reading and writing ----

// Classifies one output line by its "type" (and "subtype") and decodes it into its record.
// Fails for invalid JSON, a value of the wrong kind and an unknown type
// (UnknownMessageTypeError).
base::Result<MessagePtr> ParseMessage(std::string_view line);

// The JSON form of any record of a line, keys in the record's field order: fields marked
// omitted when empty and optional fields left out when empty or absent, every other field
// written. ParseMessage reads it back into an equal record; for the records the library sends
// (user messages and control frames) it is exactly what goes to the program. Fails only for
// a raw JSON member that does not hold JSON text, or a record kind of another library.
base::Status ToJson(const Message& m, boost::json::value* out);
// The same as compact text, without a line feed.
base::Result<std::string> EncodeMessage(const Message& m);
// One content block of an assistant message (the debug log's form of a tool use).
base::Status ToJson(const ContentBlock& b, boost::json::value* out);

// The forms the library writes, as values.
boost::json::value ToJson(const UserMessage& m);
boost::json::value ToJson(const SDKControlRequestBody& b);
boost::json::value ToJson(const SDKControlRequest& r);
boost::json::value ToJson(const SDKControlResponse& r);
boost::json::value ToJson(const ControlResponse& r);

}  // namespace velnor::claudeagent
