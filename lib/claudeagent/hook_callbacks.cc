// Hook callbacks: the typed input of each event, the call, and the answer the program expects.
#include <boost/json.hpp>

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent::internal {
namespace {

namespace bj = boost::json;

std::string S(const bj::object& in, std::string_view k) { return base::json::LooseString(in, k); }
std::string R(const bj::object& in, std::string_view k) { return Reencode(in.if_contains(k)); }
std::optional<std::string> OptS(const bj::object& in, std::string_view k) {
  const bj::value* v = in.if_contains(k);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return base::json::LooseString(in, k);
}
JsonValue O(const bj::object& in, std::string_view k) {
  if (const bj::object* o = base::json::GetObject(in, k)) return JsonValue(*o);
  return JsonValue();
}

BaseHookInput ReadBase(const bj::object& in) {
  BaseHookInput b;
  b.session_id = S(in, "session_id");
  b.transcript_path = S(in, "transcript_path");
  b.cwd = S(in, "cwd");
  b.permission_mode = S(in, "permission_mode");
  b.agent_id = S(in, "agent_id");
  b.agent_type = S(in, "agent_type");
  if (const bj::object* e = base::json::GetObject(in, "effort")) {
    std::string level = S(*e, "level");
    if (!level.empty()) b.effort = HookEffort{std::move(level)};
  }
  return b;
}

template <class F>
void EachObject(const bj::object& in, std::string_view key, F fn) {
  const bj::value* v = in.if_contains(key);
  if (v == nullptr || !v->is_array()) return;
  for (const bj::value& e : v->get_array()) {
    if (e.is_object()) fn(e.get_object());
  }
}

std::vector<PostToolBatchToolCall> GetPostToolBatchToolCalls(const bj::object& in) {
  std::vector<PostToolBatchToolCall> out;
  EachObject(in, "tool_calls", [&](const bj::object& e) {
    PostToolBatchToolCall c;
    c.tool_name = S(e, "tool_name");
    c.tool_input = R(e, "tool_input");
    c.tool_use_id = S(e, "tool_use_id");
    if (e.contains("tool_response")) c.tool_response = R(e, "tool_response");
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<BackgroundTaskSummary> GetBackgroundTaskSummaries(const bj::object& in,
                                                              std::string_view key) {
  std::vector<BackgroundTaskSummary> out;
  EachObject(in, key, [&](const bj::object& e) {
    out.push_back({S(e, "id"), S(e, "type"), S(e, "status"), S(e, "description"), S(e, "command"),
                   S(e, "agent_type"), S(e, "server"), S(e, "tool"), S(e, "name")});
  });
  return out;
}

std::vector<SessionCronSummary> GetSessionCronSummaries(const bj::object& in,
                                                        std::string_view key) {
  std::vector<SessionCronSummary> out;
  EachObject(in, key, [&](const bj::object& e) {
    out.push_back(
        {S(e, "id"), S(e, "schedule"), base::json::LooseBool(e, "recurring"), S(e, "prompt")});
  });
  return out;
}

std::vector<std::string> TextElements(const bj::object& in, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = in.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& e : v->get_array()) {
    if (e.is_string()) {
      bj::object holder;
      holder["v"] = e;
      out.push_back(base::json::LooseString(holder, "v"));
    }
  }
  return out;
}

using Builder = std::function<std::unique_ptr<HookInputCommon>(const bj::object&)>;

template <class T, class F>
Builder Make(F fill) {
  return [fill](const bj::object& in) -> std::unique_ptr<HookInputCommon> {
    auto r = std::make_unique<T>();
    fill(in, *r);
    return r;
  };
}

const std::unordered_map<std::string_view, Builder>& Builders() {
  static const auto* table = new std::unordered_map<std::string_view, Builder>{
      {"PreToolUse", Make<PreToolUseInput>([](const bj::object& in, PreToolUseInput& r) {
         r.tool_name = S(in, "tool_name");
         r.tool_input = R(in, "tool_input");
       })},
      {"PostToolUse", Make<PostToolUseInput>([](const bj::object& in, PostToolUseInput& r) {
         r.tool_name = S(in, "tool_name");
         r.tool_input = R(in, "tool_input");
         r.tool_response = R(in, "tool_response");
       })},
      {"PostToolUseFailure",
       Make<PostToolUseFailureInput>([](const bj::object& in, PostToolUseFailureInput& r) {
         r.tool_name = S(in, "tool_name");
         r.tool_input = R(in, "tool_input");
         r.error = S(in, "error");
         r.is_interrupt = base::json::LooseBool(in, "is_interrupt");
       })},
      {"PostToolBatch", Make<PostToolBatchInput>([](const bj::object& in, PostToolBatchInput& r) {
         r.tool_calls = GetPostToolBatchToolCalls(in);
       })},
      {"PermissionRequest",
       Make<PermissionRequestInput>([](const bj::object& in, PermissionRequestInput& r) {
         r.tool_name = S(in, "tool_name");
         r.tool_input = R(in, "tool_input");
       })},
      {"PermissionDenied",
       Make<PermissionDeniedInput>([](const bj::object& in, PermissionDeniedInput& r) {
         r.tool_name = S(in, "tool_name");
         r.tool_input = R(in, "tool_input");
         r.tool_use_id = S(in, "tool_use_id");
         r.reason = S(in, "reason");
       })},
      {"UserPromptSubmit",
       Make<UserPromptSubmitInput>([](const bj::object& in, UserPromptSubmitInput& r) {
         r.prompt = S(in, "prompt");
         r.session_title = OptS(in, "session_title");
       })},
      {"UserPromptExpansion",
       Make<UserPromptExpansionInput>([](const bj::object& in, UserPromptExpansionInput& r) {
         r.expansion_type = S(in, "expansion_type");
         r.command_name = S(in, "command_name");
         r.command_args = S(in, "command_args");
         r.command_source = S(in, "command_source");
         r.prompt = S(in, "prompt");
       })},
      {"MessageDisplay",
       Make<MessageDisplayInput>([](const bj::object& in, MessageDisplayInput& r) {
         r.turn_id = S(in, "turn_id");
         r.message_id = S(in, "message_id");
         r.index = base::json::LooseInt(in, "index");
         r.final = base::json::LooseBool(in, "final");
         r.delta = S(in, "delta");
       })},
      {"Notification", Make<NotificationInput>([](const bj::object& in, NotificationInput& r) {
         r.message = S(in, "message");
         r.title = S(in, "title");
       })},
      {"Stop", Make<StopInput>([](const bj::object& in, StopInput& r) {
         r.stop_hook_active = base::json::LooseBool(in, "stop_hook_active");
         r.last_assistant_message = S(in, "last_assistant_message");
         r.background_tasks = GetBackgroundTaskSummaries(in, "background_tasks");
         r.session_crons = GetSessionCronSummaries(in, "session_crons");
       })},
      {"StopFailure", Make<StopFailureInput>([](const bj::object& in, StopFailureInput& r) {
         r.error = S(in, "error");
         r.error_details = S(in, "error_details");
         r.last_assistant_message = S(in, "last_assistant_message");
       })},
      {"SubagentStart", Make<SubagentStartInput>([](const bj::object& in, SubagentStartInput& r) {
         r.agent_id = S(in, "agent_id");
         r.agent_type = S(in, "agent_type");
       })},
      {"SubagentStop", Make<SubagentStopInput>([](const bj::object& in, SubagentStopInput& r) {
         r.agent_name = S(in, "agent_name");
         r.status = S(in, "status");
         r.result = S(in, "result");
         r.stop_hook_active = base::json::LooseBool(in, "stop_hook_active");
         r.agent_transcript_path = S(in, "agent_transcript_path");
         r.last_assistant_message = S(in, "last_assistant_message");
         r.background_tasks = GetBackgroundTaskSummaries(in, "background_tasks");
         r.session_crons = GetSessionCronSummaries(in, "session_crons");
       })},
      {"SessionStart", Make<SessionStartInput>([](const bj::object& in, SessionStartInput& r) {
         r.source = S(in, "source");
         r.session_title = OptS(in, "session_title");
       })},
      {"SessionEnd", Make<SessionEndInput>([](const bj::object& in, SessionEndInput& r) {
         r.reason = S(in, "reason");
       })},
      {"Setup",
       Make<SetupInput>([](const bj::object& in, SetupInput& r) { r.trigger = S(in, "trigger"); })},
      {"PreCompact", Make<PreCompactInput>([](const bj::object& in, PreCompactInput& r) {
         r.trigger = S(in, "trigger");
         r.message_count = base::json::LooseInt(in, "message_count");
       })},
      {"PostCompact", Make<PostCompactInput>([](const bj::object& in, PostCompactInput& r) {
         r.trigger = S(in, "trigger");
         r.compact_summary = S(in, "compact_summary");
       })},
      {"CwdChanged", Make<CwdChangedInput>([](const bj::object& in, CwdChangedInput& r) {
         r.old_cwd = S(in, "old_cwd");
         r.new_cwd = S(in, "new_cwd");
       })},
      {"FileChanged", Make<FileChangedInput>([](const bj::object& in, FileChangedInput& r) {
         r.file_path = S(in, "file_path");
         r.event = S(in, "event");
       })},
      {"ConfigChange", Make<ConfigChangeInput>([](const bj::object& in, ConfigChangeInput& r) {
         r.source = S(in, "source");
         r.file_path = S(in, "file_path");
       })},
      {"InstructionsLoaded",
       Make<InstructionsLoadedInput>([](const bj::object& in, InstructionsLoadedInput& r) {
         r.file_path = S(in, "file_path");
         r.memory_type = S(in, "memory_type");
         r.load_reason = S(in, "load_reason");
         r.globs = TextElements(in, "globs");
         r.trigger_file_path = S(in, "trigger_file_path");
         r.parent_file_path = S(in, "parent_file_path");
       })},
      {"Elicitation", Make<ElicitationInput>([](const bj::object& in, ElicitationInput& r) {
         r.mcp_server_name = S(in, "mcp_server_name");
         r.message = S(in, "message");
         r.mode = S(in, "mode");
         r.url = S(in, "url");
         r.elicitation_id = S(in, "elicitation_id");
         r.requested_schema = O(in, "requested_schema");
       })},
      {"ElicitationResult",
       Make<ElicitationResultInput>([](const bj::object& in, ElicitationResultInput& r) {
         r.mcp_server_name = S(in, "mcp_server_name");
         r.elicitation_id = S(in, "elicitation_id");
         r.mode = S(in, "mode");
         r.action = S(in, "action");
         r.content = O(in, "content");
       })},
      {"TaskCreated", Make<TaskCreatedInput>([](const bj::object& in, TaskCreatedInput& r) {
         r.task_id = S(in, "task_id");
         r.task_subject = S(in, "task_subject");
         r.task_description = S(in, "task_description");
         r.teammate_name = S(in, "teammate_name");
         r.team_name = S(in, "team_name");
       })},
      {"TaskCompleted", Make<TaskCompletedInput>([](const bj::object& in, TaskCompletedInput& r) {
         r.task_id = S(in, "task_id");
         r.task_subject = S(in, "task_subject");
         r.task_description = S(in, "task_description");
         r.teammate_name = S(in, "teammate_name");
         r.team_name = S(in, "team_name");
       })},
      {"TeammateIdle", Make<TeammateIdleInput>([](const bj::object& in, TeammateIdleInput& r) {
         r.teammate_name = S(in, "teammate_name");
         r.team_name = S(in, "team_name");
       })},
      {"WorktreeCreate",
       Make<WorktreeCreateInput>(
           [](const bj::object& in, WorktreeCreateInput& r) { r.name = S(in, "name"); })},
      {"WorktreeRemove",
       Make<WorktreeRemoveInput>([](const bj::object& in, WorktreeRemoveInput& r) {
         r.worktree_path = S(in, "worktree_path");
       })},
  };
  return *table;
}

// "hookSpecificOutput" of the payload, made with the event's name when there is none yet.
bj::object& SpecificOutput(bj::object& payload, std::string_view event) {
  bj::value& v = payload["hookSpecificOutput"];
  if (!v.is_object()) v = bj::object{{"hookEventName", event}};
  return v.get_object();
}

SDKControlResponse Serve(const base::Context& ctx, const HookTable& hooks,
                         const std::string& request_id, const std::string& callback_id,
                         const bj::object& input, std::string_view event_key, bool sdk) {
  auto it = hooks.find(callback_id);
  if (it == hooks.end()) {
    return ErrorAnswer(request_id,
                       (sdk ? "unknown hook callback ID: " : "unknown hook ID: ") + callback_id);
  }
  const std::string event = base::json::LooseString(input, event_key);
  std::unique_ptr<HookInput> record = BuildHookInput(event, input);
  if (record == nullptr) {
    return ErrorAnswer(request_id,
                       (sdk ? "unknown hook event name: " : "unknown hook type: ") + event);
  }
  if (!it->second) return ErrorAnswer(request_id, "hook callback is not set: " + callback_id);
  auto result = it->second(ctx, *record);
  if (!result) return ErrorAnswer(request_id, result.error().Message());
  return SuccessAnswer(request_id, BuildHookResponse(event, *result));
}

}  // namespace

std::unique_ptr<HookInput> BuildHookInput(std::string_view event, const bj::object& in) {
  const auto& table = Builders();
  auto it = table.find(event);
  if (it == table.end()) return nullptr;
  std::unique_ptr<HookInputCommon> r = it->second(in);
  r->base = ReadBase(in);
  return r;
}

bj::object BuildHookResponse(std::string_view event, const HookResult& r) {
  bj::object out;
  if (!r.decision.empty()) {
    out["decision"] = r.decision;
    if (!r.reason.empty()) out["reason"] = r.reason;
    if (!r.system_message.empty()) out["systemMessage"] = r.system_message;
  } else {
    out["continue"] = r.continue_;
  }
  if (!r.terminal_sequence.empty()) out["terminalSequence"] = r.terminal_sequence;
  if (r.hook_specific_output.object() != nullptr) {
    out["hookSpecificOutput"] = *r.hook_specific_output.object();
  } else if (r.updated_tool_output) {
    out["hookSpecificOutput"] = bj::object{{"hookEventName", "PostToolUse"},
                                           {"updatedToolOutput", r.updated_tool_output.get()}};
  } else if (r.modify.NonEmptyObject()) {
    const bj::value& modify = r.modify.get();
    if (event == "PreToolUse") {
      out["hookSpecificOutput"] = bj::object{{"hookEventName", "PreToolUse"},
                                             {"permissionDecision", "allow"},
                                             {"updatedInput", modify}};
    } else if (event == "PermissionRequest") {
      out["hookSpecificOutput"] =
          bj::object{{"hookEventName", "PermissionRequest"},
                     {"decision", bj::object{{"behavior", "allow"}, {"updatedInput", modify}}}};
    } else {
      out["modify"] = modify;
    }
  }
  if (!r.watch_paths.empty() &&
      (event == "CwdChanged" || event == "FileChanged" || event == "SessionStart")) {
    SpecificOutput(out, event)["watchPaths"] = base::json::StringArray(r.watch_paths);
  }
  static const std::unordered_set<std::string_view> kContextEvents = {"Stop",
                                                                      "Setup",
                                                                      "PreToolUse",
                                                                      "PostToolUse",
                                                                      "PostToolUseFailure",
                                                                      "PostToolBatch",
                                                                      "Notification",
                                                                      "SessionStart",
                                                                      "SubagentStart",
                                                                      "SubagentStop",
                                                                      "UserPromptSubmit",
                                                                      "UserPromptExpansion"};
  if (!r.additional_context.empty() && kContextEvents.contains(event)) {
    SpecificOutput(out, event)["additionalContext"] = r.additional_context;
  }
  if (r.suppress_original_prompt && event == "UserPromptSubmit") {
    SpecificOutput(out, event)["suppressOriginalPrompt"] = *r.suppress_original_prompt;
  }
  if (r.reload_skills && event == "SessionStart") {
    SpecificOutput(out, event)["reloadSkills"] = *r.reload_skills;
  }
  if (r.display_content && event == "MessageDisplay") {
    SpecificOutput(out, event)["displayContent"] = *r.display_content;
  }
  return out;
}

SDKControlResponse HandleSDKHookCallback(const base::Context& ctx, const HookTable& hooks,
                                         const SDKControlRequest& req) {
  static const bj::object kEmpty;
  const bj::object* input = req.request.input.object();
  return Serve(ctx, hooks, req.request_id, req.request.callback_id, input ? *input : kEmpty,
               "hook_event_name", /*sdk=*/true);
}

SDKControlResponse HandleHookCallback(const base::Context& ctx, const HookTable& hooks,
                                      const std::string& request_id, const bj::object& payload) {
  static const bj::object kEmpty;
  const bj::object* input = base::json::GetObject(payload, "input");
  return Serve(ctx, hooks, request_id, base::json::LooseString(payload, "callback_id"),
               input ? *input : kEmpty, "hook_event", /*sdk=*/false);
}

}  // namespace velnor::claudeagent::internal
