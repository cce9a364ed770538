// The JSON forms of the task board's records, in the member order clients rely on.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

// Defines how the board's records look as JSON, and which task statuses are final: success, fail
// and cancelled. Each Describe template names a record's members for a visitor, and the macro
// lines further down tie those templates to the JSON conversion. The order of the calls is part of
// the format, so moving a line changes the output. The group graph is assembled by hand from the
// converted records, and a last helper turns an event's stored payload into readable text.
bool IsFinalTaskStatus(std::string_view status) {
  return status == kStatusSuccess || status == kStatusFail || status == kStatusCancelled;
}

template <class V>
void Describe(V& v, StageTemplate& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("role", r.role);
  v.Field("auto_advance", r.auto_advance);
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("mode", r.mode);
  v.OmitEmpty("effort", r.effort);
  v.OmitEmpty("fast_service", r.fast_service);
  v.OmitEmpty("plan_mode", r.plan_mode);
  v.OmitEmpty("session_reuse_policy", r.session_reuse_policy);
  v.OmitEmpty("prompt_template", r.prompt_template);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

// The snapshot nests the stage's own settings. Task editing and planning read role and name from
// it, not through stage_template_id, so a stage stays usable without that id.
template <class V>
void Describe(V& v, TaskTemplateStage& r) {
  v.Field("id", r.id);
  v.OmitEmpty("stage_template_id", r.stage_template_id);
  v.Field("position", r.position);
  v.Field("snapshot", r.snapshot);
}

template <class V>
void Describe(V& v, TaskTemplate& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("description", r.description);
  v.Field("max_concurrency", r.max_concurrency);
  v.Field("stages", r.stages);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

// Editing a task that failed before it started resets this whole record to its defaults, so a flag
// added here is cleared there too.
template <class V>
void Describe(V& v, TaskAuxFlags& r) {
  v.Field("ask_user_waiting", r.ask_user_waiting);
  v.Field("has_plan", r.has_plan);
  v.Field("has_todos", r.has_todos);
  v.Field("has_task", r.has_task);
  v.OmitEmpty("session_error", r.session_error);
}

// The model is an optional that editing clears when an agent is named, hence IfPresent here where
// the neighbouring texts use OmitEmpty.
template <class V>
void Describe(V& v, Task& r) {
  v.OmitEmpty("group_id", r.group_id);
  v.OmitEmpty("agent", r.agent);
  v.IfPresent("model", r.model);
  v.Field("published", r.published);
  v.OmitEmpty("block_reason", r.block_reason);
  v.OmitEmpty("depends_on", r.depends_on);
  v.Field("id", r.id);
  v.Field("task_number", r.task_number);
  v.Field("root_id", r.root_id);
  v.Field("task_template_id", r.task_template_id);
  v.Field("task_template_name", r.task_template_name);
  v.Field("create_worktree", r.create_worktree);
  v.OmitEmpty("worktree_branch_mode", r.worktree_branch_mode);
  v.OmitEmpty("worktree_branch", r.worktree_branch);
  v.Field("current_stage_index", r.current_stage_index);
  v.Field("status", r.status);
  v.Field("scheduler_admitted", r.scheduler_admitted);
  v.OmitEmpty("main_session_key", r.main_session_key);
  v.OmitEmpty("worktree_root_id", r.worktree_root_id);
  v.OmitEmpty("worktree_path", r.worktree_path);
  v.Field("labels", r.labels);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.OmitEmpty("completed_at", r.completed_at);
  v.OmitEmpty("current_stage_name", r.current_stage_name);
  v.OmitEmpty("current_stage_status", r.current_stage_status);
  v.Field("aux_flags", r.aux_flags);
}

template <class V>
void Describe(V& v, StageRun& r) {
  v.OmitEmpty("trigger", r.trigger);
  v.OmitEmpty("result", r.result);
  v.Field("id", r.id);
  v.Field("task_id", r.task_id);
  v.Field("stage_index", r.stage_index);
  v.Field("stage_name", r.stage_name);
  v.Field("role", r.role);
  v.Field("status", r.status);
  v.OmitEmpty("session_key", r.session_key);
  v.OmitEmpty("input", r.input);
  v.OmitEmpty("rendered_prompt", r.rendered_prompt);
  v.OmitEmpty("started_at", r.started_at);
  v.OmitEmpty("finished_at", r.finished_at);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

// The member payload_json differs in name from its field, payload. Being text, a payload of
// {"input":"x"} reaches the client as a quoted string that needs a second parse.
template <class V>
void Describe(V& v, TaskEvent& r) {
  v.OmitEmpty("receiver_task_id", r.receiver_task_id);
  v.OmitEmpty("handled_at", r.handled_at);
  v.Field("id", r.id);
  v.Field("task_id", r.task_id);
  v.OmitEmpty("stage_run_id", r.stage_run_id);
  v.Field("type", r.type);
  v.OmitEmpty("payload_json", r.payload);  // the text itself, as a JSON string
  v.Field("created_at", r.created_at);
}

// The group graph conversion below overwrites "events" by name. Renaming that member here alone
// would leave the full event list in the graph and add a stray null beside it.
template <class V>
void Describe(V& v, TaskDetail& r) {
  v.Field("task", r.task);
  v.Field("stage_runs", r.stage_runs);
  v.Field("events", r.events);
}

// plan_version is the value a client sends back in a patch to detect that the group has changed
// meanwhile.
template <class V>
void Describe(V& v, TaskGroup& r) {
  v.Field("id", r.id);
  v.Field("root_id", r.root_id);
  v.Field("session_key", r.session_key);
  v.Field("title", r.title);
  v.Field("project_context", r.project_context);
  v.Field("published", r.published);
  v.Field("plan_version", r.plan_version);
  v.Field("status", r.status);
  v.Field("block_reason", r.block_reason);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

template <class V>
void Describe(V& v, GroupMessage& r) {
  v.Field("from", r.from);
  v.Field("to", r.to);
  v.Field("message", r.message);
  v.Field("timestamp", r.timestamp);
}

template <class V>
void Describe(V& v, ManagedInput& r) {
  v.Field("message", r.message);
  v.OmitEmpty("completed", r.completed);
  v.Field("plan_version", r.plan_version);
}

// Beyond describing requests, this shapes stored data: PatchTask writes the converted patch as the
// payload of the task_edited event, so renaming a member also changes what new events contain.
template <class V>
void Describe(V& v, TaskPatch& r) {
  v.Field("input", r.input);
  v.Field("agent", r.agent);
  v.Field("model", r.model);
  v.Field("create_worktree", r.create_worktree);
  v.Field("worktree_branch_mode", r.worktree_branch_mode);
  v.Field("worktree_branch", r.worktree_branch);
  v.Field("depends_on", r.depends_on);
  v.Field("plan_version", r.plan_version);
}

// Every Describe above has its line here, with nested records ahead of those that hold them, such
// as StageTemplate, then TaskTemplateStage, then TaskTemplate.
VELNOR_JSON_RECORD(StageTemplate);
VELNOR_JSON_RECORD(TaskTemplateStage);
VELNOR_JSON_RECORD(TaskTemplate);
VELNOR_JSON_RECORD(TaskAuxFlags);
VELNOR_JSON_RECORD(Task);
VELNOR_JSON_RECORD(StageRun);
VELNOR_JSON_RECORD(TaskEvent);
VELNOR_JSON_RECORD(TaskDetail);
VELNOR_JSON_RECORD(TaskGroup);
VELNOR_JSON_WRITER(GroupMessage);
VELNOR_JSON_RECORD(ManagedInput);
VELNOR_JSON_RECORD(TaskPatch);

// Inserts members in the order they should appear, since a Boost.JSON object keeps insertion
// order. Empty messages still give an empty array, whereas message_history is left out when there
// is none.
boost::json::value ToJson(const GroupGraph& v) {
  boost::json::array tasks;
  for (const TaskDetail& d : v.tasks) {
    boost::json::value one = ToJson(d);
    // Blanks the per-task events but keeps the member, so a task here has the same keys as a
    // TaskDetail on its own. The as_object call throws if the conversion ever yields something
    // other than an object.
    one.as_object()["events"] = nullptr;
    tasks.push_back(std::move(one));
  }
  boost::json::object edges;
  for (const auto& [id, deps] : v.edges) {
    edges[id] = base::json::StringArray(deps);
  }
  boost::json::array messages;
  for (const TaskEvent& e : v.messages) messages.push_back(ToJson(e));
  boost::json::object out{{"group", ToJson(v.group)},
                          {"tasks", std::move(tasks)},
                          {"edges", std::move(edges)},
                          {"messages", std::move(messages)}};
  if (!v.message_history.empty()) {
    boost::json::array history;
    for (const GroupMessage& m : v.message_history) history.push_back(ToJson(m));
    out["message_history"] = std::move(history);
  }
  return out;
}

// Falls back to the raw payload when it does not parse or is not an object, so plain text passes
// through unchanged. An object with neither member gives an empty string.
std::string TaskEventText(std::string_view payload) {
  auto parsed = base::json::Parse(payload, {.allow_invalid_utf8 = true});
  if (!parsed || !parsed->is_object()) return std::string(payload);
  const boost::json::object& obj = parsed->get_object();
  // Both members are texts; a member of another kind makes the payload unreadable as a message.
  std::string message, result;
  // A missing or null member counts as empty text. One wrong kind discards what was already read:
  // {"message":"hi","result":5} returns the whole payload, not "hi".
  for (auto [key, out] : {std::pair{"message", &message}, std::pair{"result", &result}}) {
    const boost::json::value* m = obj.if_contains(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return std::string(payload);
    *out = std::string(m->get_string());
  }
  // {"message":"done","result":"ok"} gives "done", a line break and "Result: ok". With no message,
  // the text starts with that line break.
  if (result.empty()) return message;
  return message + "\nResult: " + result;
}

}  // namespace velnor::kanban
