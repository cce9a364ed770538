// Hook callbacks: the typed input of each event, the call, and the answer the program expects.
#include <boost/json.hpp>

#include <unordered_map>
#include <unordered_set>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;
using internal::kLoose;
using internal::kLooseList;
using internal::kLooseObject;
using internal::kSortedRaw;

// The input records of the hook events, read by the lenient rules of hook inputs: a text,
// flag or number of another kind reads as "", false or 0, an object of another kind as absent,
// a list keeps only its elements of the right kind, and a raw member is the value re-encoded
// ("null" when absent or null).

template <class V>
void Describe(V& v, BaseHookInput& r) {
  // A missing key and a value of the wrong kind both leave "", so a callback can't tell them
  // apart. Field is given the JSON key and the member separately; renaming the member is free,
  // while changing the key changes what is read.
  v.Field("session_id", r.session_id, kLoose);
  v.Field("transcript_path", r.transcript_path, kLoose);
  v.Field("cwd", r.cwd, kLoose);
  v.Field("permission_mode", r.permission_mode, kLoose);
  v.Field("agent_id", r.agent_id, kLoose);
  v.Field("agent_type", r.agent_type, kLoose);
  // The effort counts only as an object with a non-empty level.
  if constexpr (!V::kWriting) {
    // Done by hand on reading only, so a writing visitor emits no "effort" from here.
    // {"effort":{"level":"high"}} sets the level to "high"; {"effort":"high"}, {"effort":{}} and
    // {"effort":{"level":""}} all leave r.effort absent.
    if (const bj::object* e = json::GetObject(v.object(), "effort")) {
      std::string level = json::LooseString(*e, "level");
      if (!level.empty()) r.effort = HookEffort{std::move(level)};
    }
  }
}

// Applied to the elements of "tool_calls", not to an event, which is why this record has no common
// part and no entry in the builder table.
template <class V>
void Describe(V& v, PostToolBatchToolCall& r) {
  v.Field("tool_name", r.tool_name, kLoose);
  v.Field("tool_input", r.tool_input, kSortedRaw);
  v.Field("tool_use_id", r.tool_use_id, kLoose);
  // Unlike the raw members read with Field, a lacking key leaves the optional empty instead of
  // storing "null", so a callback can see that a call came without a response.
  v.IfPresent("tool_response", r.tool_response, kSortedRaw);
}

// Applied to the elements of "background_tasks" that StopFields reads. A member that a task
// doesn't carry reads as "".
template <class V>
void Describe(V& v, BackgroundTaskSummary& r) {
  v.Field("id", r.id, kLoose);
  v.Field("type", r.type, kLoose);
  v.Field("status", r.status, kLoose);
  v.Field("description", r.description, kLoose);
  v.Field("command", r.command, kLoose);
  v.Field("agent_type", r.agent_type, kLoose);
  v.Field("server", r.server, kLoose);
  v.Field("tool", r.tool, kLoose);
  v.Field("name", r.name, kLoose);
}

// Applied to the elements of "session_crons". A missing "recurring" reads as false.
template <class V>
void Describe(V& v, SessionCronSummary& r) {
  v.Field("id", r.id, kLoose);
  v.Field("schedule", r.schedule, kLoose);
  v.Field("recurring", r.recurring, kLoose);
  v.Field("prompt", r.prompt, kLoose);
}

// The tool a tool event names, with its input.
template <class V, class T>
void Tool(V& v, T& r) {
  // T is any record with these two member names; no base type ties them together, so renaming one
  // in a single record stops that record's Describe from compiling. The input stays JSON text,
  // which a callback has to parse itself.
  v.Field("tool_name", r.tool_name, kLoose);
  v.Field("tool_input", r.tool_input, kSortedRaw);
}

template <class V>
void Describe(V& v, PreToolUseInput& r) {
  Tool(v, r);
}

template <class V>
void Describe(V& v, PostToolUseInput& r) {
  Tool(v, r);
  // "null" stands for both a missing response and one that is null.
  v.Field("tool_response", r.tool_response, kSortedRaw);
}

template <class V>
void Describe(V& v, PostToolUseFailureInput& r) {
  Tool(v, r);
  v.Field("error", r.error, kLoose);
  v.Field("is_interrupt", r.is_interrupt, kLoose);
}

template <class V>
void Describe(V& v, PostToolBatchInput& r) {
  // Elements that aren't objects are dropped, so positions may differ from what was sent:
  // [{"tool_name":"A"}, 7, {"tool_name":"B"}] gives two calls, with B at index 1.
  v.Field("tool_calls", r.tool_calls, kLooseList);
}

template <class V>
void Describe(V& v, PermissionRequestInput& r) {
  Tool(v, r);
}

template <class V>
void Describe(V& v, PermissionDeniedInput& r) {
  Tool(v, r);
  v.Field("tool_use_id", r.tool_use_id, kLoose);
  v.Field("reason", r.reason, kLoose);
}

template <class V>
void Describe(V& v, UserPromptSubmitInput& r) {
  v.Field("prompt", r.prompt, kLoose);
  v.Field("session_title", r.session_title, kLooseList);
}

template <class V>
void Describe(V& v, UserPromptExpansionInput& r) {
  v.Field("expansion_type", r.expansion_type, kLoose);
  v.Field("command_name", r.command_name, kLoose);
  v.Field("command_args", r.command_args, kLoose);
  v.Field("command_source", r.command_source, kLoose);
  v.Field("prompt", r.prompt, kLoose);
}

template <class V>
void Describe(V& v, MessageDisplayInput& r) {
  v.Field("turn_id", r.turn_id, kLoose);
  v.Field("message_id", r.message_id, kLoose);
  v.Field("index", r.index, kLoose);
  v.Field("final", r.final, kLoose);
  v.Field("delta", r.delta, kLoose);
}

template <class V>
void Describe(V& v, NotificationInput& r) {
  v.Field("message", r.message, kLoose);
  v.Field("title", r.title, kLoose);
}

// What both stop events report of the work still running.
template <class V, class T>
void StopFields(V& v, T& r) {
  // Works on any record that has these four members. Both lists come out empty, not absent, when
  // the program sends none.
  v.Field("stop_hook_active", r.stop_hook_active, kLoose);
  v.Field("last_assistant_message", r.last_assistant_message, kLoose);
  v.Field("background_tasks", r.background_tasks, kLooseList);
  v.Field("session_crons", r.session_crons, kLooseList);
}

template <class V>
void Describe(V& v, StopInput& r) {
  StopFields(v, r);
}

template <class V>
void Describe(V& v, StopFailureInput& r) {
  v.Field("error", r.error, kLoose);
  v.Field("error_details", r.error_details, kLoose);
  v.Field("last_assistant_message", r.last_assistant_message, kLoose);
}

template <class V>
void Describe(V& v, SubagentStartInput& r) {
  // These two keys are also read into base.agent_id and base.agent_type, because Build reads the
  // same object once for the common part and once for the event's own members.
  v.Field("agent_id", r.agent_id, kLoose);
  v.Field("agent_type", r.agent_type, kLoose);
}

template <class V>
void Describe(V& v, SubagentStopInput& r) {
  v.Field("agent_name", r.agent_name, kLoose);
  v.Field("status", r.status, kLoose);
  v.Field("result", r.result, kLoose);
  v.Field("agent_transcript_path", r.agent_transcript_path, kLoose);
  StopFields(v, r);
}

template <class V>
void Describe(V& v, SessionStartInput& r) {
  v.Field("source", r.source, kLoose);
  v.Field("session_title", r.session_title, kLooseList);
}

template <class V>
void Describe(V& v, SessionEndInput& r) {
  v.Field("reason", r.reason, kLoose);
}

template <class V>
void Describe(V& v, SetupInput& r) {
  v.Field("trigger", r.trigger, kLoose);
}

template <class V>
void Describe(V& v, PreCompactInput& r) {
  v.Field("trigger", r.trigger, kLoose);
  v.Field("message_count", r.message_count, kLoose);
}

template <class V>
void Describe(V& v, PostCompactInput& r) {
  v.Field("trigger", r.trigger, kLoose);
  v.Field("compact_summary", r.compact_summary, kLoose);
}

template <class V>
void Describe(V& v, CwdChangedInput& r) {
  v.Field("old_cwd", r.old_cwd, kLoose);
  v.Field("new_cwd", r.new_cwd, kLoose);
}

template <class V>
void Describe(V& v, FileChangedInput& r) {
  v.Field("file_path", r.file_path, kLoose);
  v.Field("event", r.event, kLoose);
}

template <class V>
void Describe(V& v, ConfigChangeInput& r) {
  v.Field("source", r.source, kLoose);
  v.Field("file_path", r.file_path, kLoose);
}

template <class V>
void Describe(V& v, InstructionsLoadedInput& r) {
  v.Field("file_path", r.file_path, kLoose);
  v.Field("memory_type", r.memory_type, kLoose);
  v.Field("load_reason", r.load_reason, kLoose);
  // Elements that aren't strings are left out, so the list may be shorter than the one sent.
  v.Field("globs", r.globs, kLooseList);
  v.Field("trigger_file_path", r.trigger_file_path, kLoose);
  v.Field("parent_file_path", r.parent_file_path, kLoose);
}

template <class V>
void Describe(V& v, ElicitationInput& r) {
  v.Field("mcp_server_name", r.mcp_server_name, kLoose);
  v.Field("message", r.message, kLoose);
  v.Field("mode", r.mode, kLoose);
  v.Field("url", r.url, kLoose);
  v.Field("elicitation_id", r.elicitation_id, kLoose);
  // Anything but an object counts as absent here; the callback never has to handle a schema that
  // is an array or a text.
  v.Field("requested_schema", r.requested_schema, kLooseObject);
}

template <class V>
void Describe(V& v, ElicitationResultInput& r) {
  v.Field("mcp_server_name", r.mcp_server_name, kLoose);
  v.Field("elicitation_id", r.elicitation_id, kLoose);
  v.Field("mode", r.mode, kLoose);
  v.Field("action", r.action, kLoose);
  v.Field("content", r.content, kLooseObject);
}

// The task that a task event names.
template <class V, class T>
void TaskFields(V& v, T& r) {
  // Shared by the created and completed events, whose records carry the same five members; a key
  // added here needs a member in both.
  v.Field("task_id", r.task_id, kLoose);
  v.Field("task_subject", r.task_subject, kLoose);
  v.Field("task_description", r.task_description, kLoose);
  v.Field("teammate_name", r.teammate_name, kLoose);
  v.Field("team_name", r.team_name, kLoose);
}

template <class V>
void Describe(V& v, TaskCreatedInput& r) {
  TaskFields(v, r);
}

template <class V>
void Describe(V& v, TaskCompletedInput& r) {
  TaskFields(v, r);
}

template <class V>
void Describe(V& v, TeammateIdleInput& r) {
  v.Field("teammate_name", r.teammate_name, kLoose);
  v.Field("team_name", r.team_name, kLoose);
}

template <class V>
void Describe(V& v, WorktreeCreateInput& r) {
  v.Field("name", r.name, kLoose);
}

template <class V>
void Describe(V& v, WorktreeRemoveInput& r) {
  v.Field("worktree_path", r.worktree_path, kLoose);
}

namespace internal {
namespace {

using Builder = std::unique_ptr<HookInputCommon> (*)(const bj::object&);

// Makes the record for one event. Common and specific keys lie side by side in the same object, so
// it is read twice, each time with the Describe chosen by the target's type. The two reads fill
// separate structs, and the caller gets sole ownership.
template <class T>
std::unique_ptr<HookInputCommon> Build(const bj::object& in) {
  auto r = std::make_unique<T>();
  ReadLenient(&in, &r->base);
  ReadLenient(&in, r.get());
  return r;
}

// Each record is made once, only to ask for its HookType, so the event name is written in a single
// place. The keys are views, which stay valid after that temporary is gone because HookType
// returns string literals. Two records with the same name would leave just one entry, without a
// warning.
template <class... T>
std::unordered_map<std::string_view, Builder>* Table() {
  return new std::unordered_map<std::string_view, Builder>{{T().HookType(), &Build<T>}...};
}

// The events that can be served. A new event needs its record, its Describe and an entry in this
// list; without the entry BuildHookInput gives null and Serve answers with an error. The table is
// built on first use, under the language's guarantee for local statics, and is never destroyed, so
// it stays usable while the process exits.
const std::unordered_map<std::string_view, Builder>& Builders() {
  static const auto* table =
      Table<PreToolUseInput, PostToolUseInput, PostToolUseFailureInput, PostToolBatchInput,
            PermissionRequestInput, PermissionDeniedInput, UserPromptSubmitInput,
            UserPromptExpansionInput, MessageDisplayInput, NotificationInput, StopInput,
            StopFailureInput, SubagentStartInput, SubagentStopInput, SessionStartInput,
            SessionEndInput, SetupInput, PreCompactInput, PostCompactInput, CwdChangedInput,
            FileChangedInput, ConfigChangeInput, InstructionsLoadedInput, ElicitationInput,
            ElicitationResultInput, TaskCreatedInput, TaskCompletedInput, TeammateIdleInput,
            WorktreeCreateInput, WorktreeRemoveInput>();
  return *table;
}

// "hookSpecificOutput" of the payload, made with the event's name when there is none yet.
bj::object& SpecificOutput(bj::object& payload, std::string_view event) {
  // operator[] inserts a null when the key is missing, so the test below covers both a new member
  // and one that is no object. An object already there keeps its contents, including its own
  // "hookEventName". Use the returned reference at once: a later insertion into the payload may
  // move its members.
  bj::value& v = payload["hookSpecificOutput"];
  if (!v.is_object()) v = bj::object{{"hookEventName", event}};
  return v.get_object();
}

// The path both entry points share: find the callback, build the typed input, call, encode the
// answer. Every failure becomes an error frame for the same request_id. The sdk flag changes only
// the wording of two errors, and event_key says where the event name is in the input.
SDKControlResponse Serve(const base::Context& ctx, const HookTable& hooks,
                         const std::string& request_id, const std::string& callback_id,
                         const bj::object& input, std::string_view event_key, bool sdk) {
  auto it = hooks.find(callback_id);
  if (it == hooks.end()) {
    // For an ID "h7" outside the table the text is "unknown hook callback ID: h7" with sdk set,
    // else "unknown hook ID: h7".
    return ErrorAnswer(request_id,
                       (sdk ? "unknown hook callback ID: " : "unknown hook ID: ") + callback_id);
  }
  // A missing or non-text name gives "", which is no key of the builder table, so it ends in the
  // unknown event error below.
  const std::string event = json::LooseString(input, event_key);
  std::unique_ptr<HookInput> record = BuildHookInput(event, input);
  if (record == nullptr) {
    return ErrorAnswer(request_id,
                       (sdk ? "unknown hook event name: " : "unknown hook type: ") + event);
  }
  // Calling an empty std::function would throw std::bad_function_call. This comes after the event
  // check, so a request with both problems reports the event name.
  if (!it->second) return ErrorAnswer(request_id, "hook callback is not set: " + callback_id);
  // The callback runs synchronously on this thread, and the record is destroyed when Serve
  // returns. A callback that needs the input later must copy what it keeps, not hold the
  // reference.
  auto result = it->second(ctx, *record);
  if (!result) return ErrorAnswer(request_id, result.error().Message());
  return SuccessAnswer(request_id, BuildHookResponse(event, *result));
}

}  // namespace

// Names match exactly, with case: "PreToolUse" finds a builder, "pretooluse" doesn't. The record
// returned therefore has a HookType equal to the event asked for.
std::unique_ptr<HookInput> BuildHookInput(std::string_view event, const bj::object& in) {
  const auto& table = Builders();
  auto it = table.find(event);
  if (it == table.end()) return nullptr;
  return it->second(in);
}

// Builds the answer in two stages: first the top-level keys and at most one source of
// "hookSpecificOutput", then single members merged into that object. Members that the event
// doesn't support are dropped without an error.
bj::object BuildHookResponse(std::string_view event, const HookResult& r) {
  bj::object out;
  // A decision takes the place of "continue", and the reason and system message travel only with
  // it. Decision "block" with reason "no" gives {"decision":"block","reason":"no"}; the same
  // reason without a decision gives just "continue".
  if (!r.decision.empty()) {
    out["decision"] = r.decision;
    if (!r.reason.empty()) out["reason"] = r.reason;
    if (!r.system_message.empty()) out["systemMessage"] = r.system_message;
  } else {
    out["continue"] = r.continue_;
  }
  if (!r.terminal_sequence.empty()) out["terminalSequence"] = r.terminal_sequence;
  // The first source that is set wins: the callback's complete object, then a replaced tool
  // output, then modify. A modify set beside either of the others is not sent at all.
  if (r.hook_specific_output.object() != nullptr) {
    out["hookSpecificOutput"] = *r.hook_specific_output.object();
  } else if (r.updated_tool_output) {
    out["hookSpecificOutput"] = bj::object{{"hookEventName", "PostToolUse"},
                                           {"updatedToolOutput", r.updated_tool_output.get()}};
  } else if (r.modify.NonEmptyObject()) {
    // An empty object counts as no change, so it doesn't bring along the "allow" that the branches
    // below add.
    const bj::value& modify = r.modify.get();
    if (event == "PreToolUse") {
      // Changing the input also approves the call: modify {"command":"ls"} gives
      // "permissionDecision":"allow" and "updatedInput":{"command":"ls"}.
      out["hookSpecificOutput"] = bj::object{{"hookEventName", "PreToolUse"},
                                             {"permissionDecision", "allow"},
                                             {"updatedInput", modify}};
    } else if (event == "PermissionRequest") {
      // Same meaning as for PreToolUse, but this event nests the approval and the new input in a
      // "decision" object of its own.
      out["hookSpecificOutput"] =
          bj::object{{"hookEventName", "PermissionRequest"},
                     {"decision", bj::object{{"behavior", "allow"}, {"updatedInput", modify}}}};
    } else {
      // Other events get the changes as a top-level "modify", outside "hookSpecificOutput".
      out["modify"] = modify;
    }
  }
  // From here on members are added to the object chosen above. These steps must stay after it,
  // since those branches assign "hookSpecificOutput" as a whole and would wipe out what was
  // merged.
  if (!r.watch_paths.empty() &&
      (event == "CwdChanged" || event == "FileChanged" || event == "SessionStart")) {
    (void)json::Encode(r.watch_paths, &SpecificOutput(out, event)["watchPaths"]);
  }
  // Events whose answer may carry additional context. For others, such as PreCompact, the text is
  // dropped. The set is built once, and its views point to string literals.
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
    // Replaces an "additionalContext" that the callback put into its own hook_specific_output; the
    // other keys there are kept.
    SpecificOutput(out, event)["additionalContext"] = r.additional_context;
  }
  // The optional is tested for presence, not for its value, so an explicit false is sent too.
  if (r.suppress_original_prompt && event == "UserPromptSubmit") {
    SpecificOutput(out, event)["suppressOriginalPrompt"] = *r.suppress_original_prompt;
  }
  if (r.reload_skills && event == "SessionStart") {
    SpecificOutput(out, event)["reloadSkills"] = *r.reload_skills;
  }
  // An empty text that is set is still sent, whereas an empty additional_context counts as unset.
  if (r.display_content && event == "MessageDisplay") {
    SpecificOutput(out, event)["displayContent"] = *r.display_content;
  }
  return out;
}

SDKControlResponse HandleSDKHookCallback(const base::Context& ctx, const HookTable& hooks,
                                         const SDKControlRequest& req) {
  // Serve takes the input by reference, so the stand-by object for a request without input needs
  // to outlive the call. With it, a known callback ID still ends in the unknown event error, as
  // the event name reads as "".
  static const bj::object kEmpty;
  const bj::object* input = req.request.input.object();
  return Serve(ctx, hooks, req.request_id, req.request.callback_id, input ? *input : kEmpty,
               "hook_event_name", /*sdk=*/true);
}

// Differs from the SDK variant in reading the raw payload, where a missing "callback_id" becomes
// "" and is looked up as such, and in taking the event name from "hook_event" instead of
// "hook_event_name".
SDKControlResponse HandleHookCallback(const base::Context& ctx, const HookTable& hooks,
                                      const std::string& request_id, const bj::object& payload) {
  static const bj::object kEmpty;
  const bj::object* input = json::GetObject(payload, "input");
  return Serve(ctx, hooks, request_id, json::LooseString(payload, "callback_id"),
               input ? *input : kEmpty, "hook_event", /*sdk=*/false);
}

}  // namespace internal
}  // namespace velnor::claudeagent
