// Background tasks and subagents as the program reports them (task_started, task_progress,
// task_updated, task_notification): each task is one card, a "task" call of raw type
// "claude_task", shown running when the task starts and updated until it ends.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/session.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

namespace {

// The same word goes into the card's raw_type and into its meta under "rawType". Only the meta
// entry can be replaced by a caller's extra keys.
constexpr std::string_view kTaskRawType = "claude_task";

}  // namespace

// The whole word must match once blanks and case are gone: " LOCAL_Bash\t" is ignored,
// "local_bash_x" is not. An empty type is not ignored, so a task with no recorded type still gets
// a card.
bool IsIgnoredClaudeTaskType(std::string_view task_type) {
  return base::ToLower(base::TrimSpace(task_type)) == "local_bash";
}

// Any word other than these three, the empty one included, counts as running, so an update that
// carries no status shows the card as running.
std::string ClaudeTaskRunStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "failed" || s == "killed") return "failed";
  if (s == "completed") return "complete";
  return "running";
}

// Builds the card for all four messages. Blank arguments are allowed, because id, title and status
// each fall back to something that is never blank. The ref supplies both fallbacks and the first
// meta keys.
types::ToolCall ClaudeTaskToolCall(std::string_view id, std::string_view status,
                                   std::string_view title, std::string_view detail,
                                   const base::json::Value& extra, const SubagentMeta& ref) {
  types::ToolCall call{.kind = std::string(types::kToolKindTask),
                       .raw_type = std::string(kTaskRawType)};
  call.call_id = base::FirstNonBlank({id, ref.task_id, "claude-task"});
  // This must follow the call id, which is the last resort for the title. With id "", task id "t1"
  // and detail "Detail", the id is "t1" and the title "Detail"; without the detail the title would
  // be "t1".
  call.title = base::FirstNonBlank({title, detail, ref.subagent_type, ref.task_id, call.call_id});
  call.status = base::FirstNonBlank({status, "running"});
  const std::string text = base::Trimmed(detail);
  // A detail that already serves as the title is not repeated as content. Both sides are trimmed,
  // so the detail " Scan " equals the title "Scan".
  if (!text.empty() && text != call.title) {
    call.content.push_back(types::ToolCallContentItem{.type = "text", .text = text});
  }
  boost::json::object meta;
  const base::json::Value ref_meta = ref.ToMap();
  if (const boost::json::object* m = ref_meta.object()) meta = *m;
  // Set after the ref's keys and before the extra ones, so that an extra "rawType" wins over this
  // value.
  meta["rawType"] = kTaskRawType;
  if (const boost::json::object* e = extra.object()) {
    for (const auto& [k, v] : *e) meta[k] = v;
  }
  call.meta = base::json::Value(std::move(meta));
  return call;
}

// Adds what a message tells to the task's record. Blank fields leave the stored ones alone, so a
// later message without a task type cannot wipe the type that decides whether the task is ignored.
void Session::TrackTaskInfo(std::string_view task_id, const ClaudeTaskInfo& info) {
  const std::string id = base::Trimmed(task_id);
  if (id.empty()) return;
  auto merge = [](std::string& stored, std::string_view incoming) {
    if (std::string_view t = base::TrimSpace(incoming); !t.empty()) stored = std::string(t);
  };
  std::lock_guard lock(task_mu_);
  // The first message of a task creates an empty record here, which is then filled under the same
  // lock.
  ClaudeTaskInfo& r = task_infos_[id];
  merge(r.tool_use_id, info.tool_use_id);
  merge(r.task_type, info.task_type);
  merge(r.description, info.description);
  merge(r.subagent_type, info.subagent_type);
  merge(r.task_description, info.task_description);
}

// Returns a copy made under the lock, so callers can read it without holding task_mu_ and may call
// TrackTaskInfo afterwards. An unknown id gives an empty record and adds none.
ClaudeTaskInfo Session::TaskInfo(std::string_view task_id) {
  const std::string_view id = base::TrimSpace(task_id);
  if (id.empty()) return {};
  std::lock_guard lock(task_mu_);
  auto it = task_infos_.find(id);
  return it == task_infos_.end() ? ClaudeTaskInfo{} : it->second;
}

// Returns false, with nothing flushed, for a message that is not about a task. Ignored tasks still
// return true: their messages count as handled although no card appears.
bool Session::HandleTaskMessage(const claudelib::Message& m) {
  const auto* started = dynamic_cast<const claudelib::TaskStartedMessage*>(&m);
  const auto* progress = dynamic_cast<const claudelib::TaskProgressMessage*>(&m);
  const auto* updated = dynamic_cast<const claudelib::TaskUpdatedMessage*>(&m);
  const auto* notification = dynamic_cast<const claudelib::TaskNotificationMessage*>(&m);
  if (!started && !progress && !updated && !notification) return false;
  // Text buffered so far comes before the card.
  FlushAllDeltas();
  if (started) HandleTaskStartedMessage(*started);
  if (progress) HandleTaskProgressMessage(*progress);
  if (updated) HandleTaskUpdatedMessage(*updated);
  if (notification) HandleTaskNotificationMessage(*notification);
  return true;
}

void Session::HandleTaskStartedMessage(const claudelib::TaskStartedMessage& m) {
  // Ignored tasks are recorded too, so that their later messages are known to be ignored.
  TrackTaskInfo(m.task_id, {.tool_use_id = m.tool_use_id,
                            .task_type = m.task_type,
                            .description = m.description,
                            .subagent_type = m.subagent_type,
                            .task_description = m.description});
  // Leaving here keeps an ignored task out of pending_tool_calls_.
  if (IsIgnoredClaudeTaskType(m.task_type)) return;
  types::ToolCall card = ClaudeTaskToolCall(
      base::FirstNonBlank({m.tool_use_id, m.task_id}), "running", m.description, m.prompt,
      boost::json::object{
          {"subtype", m.subtype}, {"taskType", m.task_type}, {"workflowName", m.workflow_name}},
      {.parent_tool_use_id = m.tool_use_id,
       .task_id = m.task_id,
       .subagent_type = m.subagent_type,
       .task_description = m.description});
  // Keyed by the tool-use id of the call that started the task, the card takes that call's
  // place: the call's result finishes the card.
  pending_tool_calls_.Track(card);
  // Comes after Track because the card is moved away here.
  Emit(types::kEventToolCall, std::move(card));
}

void Session::HandleTaskProgressMessage(const claudelib::TaskProgressMessage& m) {
  // The type comes from the record, since only the start's type is ever stored.
  if (IsIgnoredClaudeTaskType(TaskInfo(m.task_id).task_type)) return;
  TrackTaskInfo(m.task_id, {.tool_use_id = m.tool_use_id,
                            .description = m.description,
                            .subagent_type = m.subagent_type,
                            .task_description = m.description});
  const std::string id = base::FirstNonBlank({m.tool_use_id, m.task_id});
  types::ToolCall card = ClaudeTaskToolCall(
      id, "running", m.description, m.summary,
      boost::json::object{{"subtype", m.subtype},
                          {"lastToolName", m.last_tool_name},
                          {"progress", base::FirstNonBlank({m.summary, m.description})}},
      {.parent_tool_use_id = m.tool_use_id,
       .task_id = m.task_id,
       .subagent_type = m.subagent_type,
       .task_description = m.description});
  // The title shown since the start stays.
  if (pending_tool_calls_.Has(id)) card.title.clear();
  Emit(types::kEventToolUpdate, std::move(card));
}

void Session::HandleTaskUpdatedMessage(const claudelib::TaskUpdatedMessage& m) {
  const ClaudeTaskInfo rec = TaskInfo(m.task_id);
  if (IsIgnoredClaudeTaskType(rec.task_type)) return;
  const claudelib::TaskUpdatePatch& patch = m.patch;
  const std::string title =
      base::FirstNonBlank({patch.description, rec.task_description, rec.description});
  // Null stands for a patch that does not say, which keeps it apart from an explicit false.
  boost::json::value backgrounded = nullptr;
  if (patch.is_backgrounded) backgrounded = *patch.is_backgrounded;
  // The patch brings no tool-use id, so the recorded one leads the update to the card shown at the
  // start; without a record the task id is used.
  Emit(types::kEventToolUpdate,
       ClaudeTaskToolCall(base::FirstNonBlank({rec.tool_use_id, m.task_id}),
                          ClaudeTaskRunStatus(patch.status), title, patch.error,
                          boost::json::object{{"subtype", m.subtype},
                                              {"error", patch.error},
                                              {"isBackgrounded", std::move(backgrounded)}},
                          {.parent_tool_use_id = rec.tool_use_id,
                           .task_id = m.task_id,
                           .subagent_type = rec.subagent_type,
                           .task_description = title}));
}

void Session::HandleTaskNotificationMessage(const claudelib::TaskNotificationMessage& m) {
  const ClaudeTaskInfo rec = TaskInfo(m.task_id);
  if (IsIgnoredClaudeTaskType(rec.task_type)) return;
  // Words are compared exactly as sent, unlike in ClaudeTaskRunStatus, and whatever is not listed
  // below stays "complete".
  std::string_view status = "complete";
  if (m.status == "failed") status = "failed";
  if (m.status == "stopped") status = "cancelled";
  boost::json::object extra{{"subtype", m.subtype}, {"outputFile", m.output_file}};
  if (!base::TrimSpace(m.summary).empty()) extra["summary"] = m.summary;
  // The summary is both title and detail, so these cards never have content. If it is blank, the
  // title falls to the recorded subagent type, then to the task id.
  Emit(types::kEventToolUpdate,
       ClaudeTaskToolCall(
           base::FirstNonBlank({m.tool_use_id, rec.tool_use_id, m.task_id}), status, m.summary,
           m.summary, extra,
           {.parent_tool_use_id = base::FirstNonBlank({m.tool_use_id, rec.tool_use_id}),
            .task_id = m.task_id,
            .subagent_type = rec.subagent_type,
            .task_description = m.summary}));
}

}  // namespace velnor::agent::claude
