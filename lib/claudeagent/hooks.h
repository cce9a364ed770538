// Hook callbacks: application functions that the program runs at fixed points of its work
// (before a tool, when a prompt is submitted, ...). Each event comes with a typed input
// record; the callback's HookResult becomes the answer the program expects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::claudeagent {

using HookType = std::string;

struct HookEffort {
  std::string level;
};

// The fields common to every event.
struct BaseHookInput {
  // The text members hold "" when the program sent nothing usable.
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string permission_mode;
  std::string agent_id;
  std::string agent_type;
  std::optional<HookEffort> effort;  // present when "effort" has a non-empty "level"
};

// What a callback receives. It gets the common fields through Base(); for the rest it compares
// HookType() with the event name and casts to the matching record, for instance to PreToolUseInput
// when the name is "PreToolUse".
class HookInput {
 public:
  // Must stay virtual: records are owned and destroyed through a pointer to this base.
  virtual ~HookInput() = default;
  virtual const BaseHookInput& Base() const = 0;
  // The event name ("PreToolUse", ...).
  virtual std::string_view HookType() const = 0;
};

// Keeps the common fields in a member instead of inheriting them, so that a record may have
// members of the same name, as SubagentStartInput does with agent_id, without hiding any.
struct HookInputCommon : HookInput {
  const BaseHookInput& Base() const override { return base; }
  BaseHookInput base;
};

// Raw members hold JSON text; "null" when the key was absent or null.

struct PostToolBatchToolCall {
  std::string tool_name;
  // The default equals what the reader stores for a missing key, so the member is valid JSON text
  // in a fresh record too.
  std::string tool_input = "null";  // raw
  std::string tool_use_id;
  std::optional<std::string> tool_response;  // raw; absent when the element lacks the key
};

// Nothing here is optional: a member that doesn't apply to a task is "".
struct BackgroundTaskSummary {
  std::string id, type, status, description, command, agent_type, server, tool, name;
};

struct SessionCronSummary {
  std::string id;
  std::string schedule;
  bool recurring = false;
  std::string prompt;
};

// To change the arguments, answer with HookResult::modify, which replaces the input and also
// allows the call.
struct PreToolUseInput final : HookInputCommon {
  // Inside the records this name is the method, hiding the string alias of the same name in the
  // namespace. It must return a literal, because the builder table keeps the view after the record
  // is gone.
  std::string_view HookType() const override { return "PreToolUse"; }
  std::string tool_name;
  std::string tool_input = "null";
};
// HookResult::updated_tool_output is the answer that replaces tool_response.
struct PostToolUseInput final : HookInputCommon {
  std::string_view HookType() const override { return "PostToolUse"; }
  std::string tool_name;
  std::string tool_input = "null";
  std::string tool_response = "null";
};
struct PostToolUseFailureInput final : HookInputCommon {
  std::string_view HookType() const override { return "PostToolUseFailure"; }
  std::string tool_name;
  std::string tool_input = "null";
  std::string error;
  bool is_interrupt = false;
};
struct PostToolBatchInput final : HookInputCommon {
  std::string_view HookType() const override { return "PostToolBatch"; }
  std::vector<PostToolBatchToolCall> tool_calls;
};
// A non-empty HookResult::modify allows the request with the changed input.
struct PermissionRequestInput final : HookInputCommon {
  std::string_view HookType() const override { return "PermissionRequest"; }
  std::string tool_name;
  std::string tool_input = "null";
  // Not read from the input; always absent.
  std::optional<std::vector<base::json::Value>> permission_suggestions;
};
struct PermissionDeniedInput final : HookInputCommon {
  std::string_view HookType() const override { return "PermissionDenied"; }
  std::string tool_name;
  std::string tool_input = "null";
  std::string tool_use_id, reason;
};
// HookResult::suppress_original_prompt is sent for this event only.
struct UserPromptSubmitInput final : HookInputCommon {
  std::string_view HookType() const override { return "UserPromptSubmit"; }
  std::string prompt;
  std::optional<std::string> session_title;
};
struct UserPromptExpansionInput final : HookInputCommon {
  std::string_view HookType() const override { return "UserPromptExpansion"; }
  std::string expansion_type, command_name, command_args, command_source, prompt;
};
// HookResult::display_content is sent for this event only.
struct MessageDisplayInput final : HookInputCommon {
  std::string_view HookType() const override { return "MessageDisplay"; }
  std::string turn_id, message_id;
  // 0 is both the first index and what a missing or non-numeric value reads as.
  int64_t index = 0;
  // "final" is special only in certain positions, so it is a legal member name here.
  bool final = false;
  std::string delta;
};
struct NotificationInput final : HookInputCommon {
  std::string_view HookType() const override { return "Notification"; }
  std::string message, title;
};
struct StopInput final : HookInputCommon {
  std::string_view HookType() const override { return "Stop"; }
  bool stop_hook_active = false;
  std::string last_assistant_message;
  std::vector<BackgroundTaskSummary> background_tasks;
  std::vector<SessionCronSummary> session_crons;
};
struct StopFailureInput final : HookInputCommon {
  std::string_view HookType() const override { return "StopFailure"; }
  std::string error, error_details, last_assistant_message;
};
struct SubagentStartInput final : HookInputCommon {
  std::string_view HookType() const override { return "SubagentStart"; }
  // Hold the same values as base.agent_id and base.agent_type when built from a request.
  std::string agent_id, agent_type;
};
struct SubagentStopInput final : HookInputCommon {
  std::string_view HookType() const override { return "SubagentStop"; }
  std::string agent_name, status, result;
  bool stop_hook_active = false;
  std::string agent_transcript_path, last_assistant_message;
  std::vector<BackgroundTaskSummary> background_tasks;
  std::vector<SessionCronSummary> session_crons;
};
// Its answer may carry watch_paths, additional_context and reload_skills, the last for this event
// only.
struct SessionStartInput final : HookInputCommon {
  std::string_view HookType() const override { return "SessionStart"; }
  std::string source;
  std::optional<std::string> session_title;
};
struct SessionEndInput final : HookInputCommon {
  std::string_view HookType() const override { return "SessionEnd"; }
  std::string reason;
};
struct SetupInput final : HookInputCommon {
  std::string_view HookType() const override { return "Setup"; }
  std::string trigger;
};
struct PreCompactInput final : HookInputCommon {
  std::string_view HookType() const override { return "PreCompact"; }
  std::string trigger;
  std::optional<std::string> custom_instructions;  // not read; always absent
  // 0 when the program sent no number.
  int64_t message_count = 0;
};
struct PostCompactInput final : HookInputCommon {
  std::string_view HookType() const override { return "PostCompact"; }
  std::string trigger, compact_summary;
};
// HookResult::watch_paths is sent for this event, as it is for FileChanged and SessionStart.
struct CwdChangedInput final : HookInputCommon {
  std::string_view HookType() const override { return "CwdChanged"; }
  std::string old_cwd, new_cwd;
};
struct FileChangedInput final : HookInputCommon {
  std::string_view HookType() const override { return "FileChanged"; }
  std::string file_path, event;
};
struct ConfigChangeInput final : HookInputCommon {
  std::string_view HookType() const override { return "ConfigChange"; }
  std::string source, file_path;
};
struct InstructionsLoadedInput final : HookInputCommon {
  std::string_view HookType() const override { return "InstructionsLoaded"; }
  std::string file_path, memory_type, load_reason;
  std::vector<std::string> globs;
  std::string trigger_file_path, parent_file_path;
};
struct ElicitationInput final : HookInputCommon {
  std::string_view HookType() const override { return "Elicitation"; }
  std::string mcp_server_name, message, mode, url, elicitation_id;
  base::json::Value requested_schema;  // an object
};
struct ElicitationResultInput final : HookInputCommon {
  std::string_view HookType() const override { return "ElicitationResult"; }
  std::string mcp_server_name, elicitation_id, mode, action;
  base::json::Value content;  // an object
};
struct TaskCreatedInput final : HookInputCommon {
  std::string_view HookType() const override { return "TaskCreated"; }
  std::string task_id, task_subject, task_description, teammate_name, team_name;
};
struct TaskCompletedInput final : HookInputCommon {
  std::string_view HookType() const override { return "TaskCompleted"; }
  std::string task_id, task_subject, task_description, teammate_name, team_name;
};
struct TeammateIdleInput final : HookInputCommon {
  std::string_view HookType() const override { return "TeammateIdle"; }
  std::string teammate_name, team_name;
};
struct WorktreeCreateInput final : HookInputCommon {
  std::string_view HookType() const override { return "WorktreeCreate"; }
  std::string name;
};
struct WorktreeRemoveInput final : HookInputCommon {
  std::string_view HookType() const override { return "WorktreeRemove"; }
  std::string worktree_path;
};

// What a hook callback answers. An optional member counts as set when present.
struct HookResult {
  // Named with an underscore because "continue" is a keyword. It is sent whenever decision is
  // empty, and false is sent as such, so a callback that wants to answer true has to set it.
  bool continue_ = false;
  // Used only when it has at least one key and neither updated_tool_output nor
  // hook_specific_output is set. How it is sent depends on the event: as the new tool input for
  // PreToolUse and PermissionRequest, as a plain "modify" for the others.
  base::json::Value modify;  // an object
  std::vector<std::string> watch_paths;
  // When not empty, it is sent in place of continue_.
  std::string decision;
  // Sent only together with a decision, as is system_message.
  std::string reason;
  std::string system_message;
  // Sent for any event when not empty, with or without a decision.
  std::string terminal_sequence;
  // Absent means the key is left out; true and false are both sent. The same holds for
  // reload_skills.
  std::optional<bool> suppress_original_prompt;
  std::optional<bool> reload_skills;
  std::optional<std::string> display_content;
  // Empty means unset. It is added to the "hookSpecificOutput" object of the events that accept
  // it, even when hook_specific_output supplied that object.
  std::string additional_context;
  base::json::Value updated_tool_output;   // any value
  // Takes precedence over updated_tool_output and modify. The members specific to an event, such
  // as watch_paths, are still merged into it and replace keys of the same name.
  base::json::Value hook_specific_output;  // an object
};

using HookCallback =
    std::function<base::Result<HookResult>(const base::Context& ctx, const HookInput& input)>;

// One registered hook: announced at initialize under its map key with its matcher and
// time-out (passed through unchanged).
struct HookConfig {
  HookType type;  // not read: the map key names the event
  std::string matcher;
  int64_t timeout = 0;
  // Gets the input by reference for the length of the call only. A failed Result turns into an
  // error answer with its message, and so does a callback left empty once its event arrives.
  HookCallback callback;
};

}  // namespace velnor::claudeagent
