/*
 * Finishes waiting tool calls with the results the program reports for them. A call is tracked
 * under its tool-use id; ToolResultUpdate takes the id from the message or the result, pops the
 * matching call and either fills in a text output or, for task-list tools, hands it to
 * TaskListToolResultUpdate, which moves it onto a card shared by the calls on one task. The pop
 * comes before the result is interpreted, so a call is used up even when no update comes of it.
 * Only the map of pending calls is shared state, and a mutex guards it; the readers of result
 * values keep none.
 */
#include "server/internal/agent/claude/internal/tool_results.h"

#include <boost/json.hpp>

#include <cmath>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/tools.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;
namespace bj = boost::json;
namespace json = base::json;

namespace {

// Joined with a task id to form the card's call id, so creating, reading and updating task 7 all
// yield claude-task-list:7.
constexpr std::string_view kTaskListCardPrefix = "claude-task-list:";

// The two members read from a command result. When both are blank or decoding fails,
// SummarizeToolResult falls back to the generic summary.
struct ExecuteResult {
  std::string stdout_text;
  std::string stderr_text;
};

template <class V>
void Describe(V& v, ExecuteResult& r) {
  v.Field("stdout", r.stdout_text);
  v.Field("stderr", r.stderr_text);
}

struct EditResult {
  std::string content;
};

template <class V>
void Describe(V& v, EditResult& r) {
  v.Field("content", r.content);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The text form of one loose value, as StringField gives it.
std::string ValueText(const bj::value& v) {
  // Trimmed, so an id given as " 9 " equals "9".
  if (const auto* s = v.if_string()) return std::string(base::TrimSpace(*s));
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    // A whole double prints as an integer, so the id 12.0 becomes "12" and matches the same id
    // sent as 12. The finite check and the 1e18 bound keep the cast within the range of int64_t,
    // outside which it is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return json::FormatNumber(d);
  }
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return json::Write(v);  // "null", a list or an object: never empty
}

// Declared ahead because the two functions call each other: a string may hold JSON, whose members
// may again be strings.
std::string GenericValueText(const bj::value& v);

// Opens text that is itself JSON and summarizes what is inside. Where parsing fails or finds no
// text, the original comes back untrimmed: " 42 " parses as a number, which gives no text, so the
// spaces stay.
std::string GenericText(std::string_view text) {
  if (Blank(text)) return "";
  if (auto parsed = json::Parse(base::TrimSpace(text), {.allow_invalid_utf8 = true})) {
    std::string inner = GenericValueText(*parsed);
    if (!inner.empty()) return inner;
  }
  return std::string(text);
}

// The key order is a ranking: the first member with non-blank text wins, so stderr counts only
// when stdout gives nothing. Lists join their non-empty parts with newlines; numbers, booleans and
// null give "".
std::string GenericValueText(const bj::value& v) {
  if (const auto* o = v.if_object()) {
    for (std::string_view key : {"stdout", "stderr", "output", "content", "text", "error"}) {
      auto it = o->find(key);
      if (it == o->end()) continue;
      std::string text = GenericValueText(it->value());
      if (!text.empty()) return text;
    }
    return "";
  }
  if (const auto* a = v.if_array()) {
    std::vector<std::string> parts;
    for (const auto& e : *a) {
      std::string text = GenericValueText(e);
      if (!text.empty()) parts.push_back(std::move(text));
    }
    return base::JoinStrings(parts, "\n");
  }
  if (const auto* s = v.if_string()) return GenericText(*s);
  return "";
}

const bj::object* ObjectMember(const bj::object& o, std::string_view key) {
  return json::GetObject(o, key);
}

// Takes nullptr so that the outcome of ObjectMember can be passed straight in.
std::string FirstNonEmptyField(const bj::object* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr) return "";
  for (std::string_view key : keys) {
    std::string s = StringField(*o, key);
    if (!s.empty()) return s;
  }
  return "";
}

// Looks at the object's own status, then statusChange.to, then task.status. A status that
// normalizes to "" counts as missing and lets the next place decide.
std::string NormalizedStatusOf(const bj::object* o) {
  if (o == nullptr) return "";
  std::string s = NormalizeTaskListStatus(StringField(*o, "status"));
  if (!s.empty()) return s;
  if (const auto* change = ObjectMember(*o, "statusChange")) {
    s = NormalizeTaskListStatus(StringField(*change, "to"));
    if (!s.empty()) return s;
  }
  if (const auto* task = ObjectMember(*o, "task")) {
    s = NormalizeTaskListStatus(StringField(*task, "status"));
  }
  return s;
}

// The key a call waits under.
std::string PendingKey(const types::ToolCall& call) {
  // The tool-use id goes before call_id because results name the former, and the two can differ.
  // StringMeta trims it, as Has and Pop trim the ids they look up.
  std::string id = StringMeta(call.meta, "toolUseId");
  return id.empty() ? call.call_id : id;
}

}  // namespace

// ---- pending calls ----

void PendingToolCalls::Track(const types::ToolCall& call) {
  if (Blank(call.call_id)) return;
  std::lock_guard lock(calls_mu_);
  // A later call with the same key replaces the earlier one.
  calls_.insert_or_assign(PendingKey(call), call);
}

// The answer holds only while the lock does; to claim a call, use what Pop returns.
bool PendingToolCalls::Has(std::string_view id) const {
  std::string_view key = base::TrimSpace(id);
  if (key.empty()) return false;
  std::lock_guard lock(calls_mu_);
  return calls_.find(key) != calls_.end();
}

// Lookup and removal share one lock, so two threads with the same id cannot both get the call.
std::optional<types::ToolCall> PendingToolCalls::Pop(std::string_view id) {
  std::string_view key = base::TrimSpace(id);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(calls_mu_);
  auto it = calls_.find(key);
  if (it == calls_.end()) return std::nullopt;
  types::ToolCall call = std::move(it->second);
  calls_.erase(it);
  return call;
}

std::optional<types::ToolCall> PendingToolCalls::PopOnly() {
  std::lock_guard lock(calls_mu_);
  // With several calls waiting the choice would be a guess, so the map is left untouched.
  if (calls_.size() != 1) return std::nullopt;
  types::ToolCall call = std::move(calls_.begin()->second);
  calls_.clear();
  return call;
}

std::optional<types::ToolCall> PendingToolCalls::Cancel(std::string_view id,
                                                        std::string_view message) {
  // Popping first means that a result arriving later under this id finds no call to finish.
  std::optional<types::ToolCall> call = Pop(id);
  if (!call) return std::nullopt;
  return CancelledToolCall(*std::move(call), message);
}

types::ToolCall CancelledToolCall(types::ToolCall call, std::string_view message) {
  call.status = "failed";
  call.meta.SetString("error", message);
  call.meta.SetBool("canceled", true);
  // Content already there, such as an edit's diff, is kept; the message then shows only in the
  // meta.
  if (call.content.empty() && !Blank(message))
    call.content.push_back(TextContentItem(std::string(message)));
  return call;
}

// ---- results ----

std::optional<types::ToolCall> ToolResultUpdate(PendingToolCalls& pending,
                                                const claudelib::UserMessage& msg) {
  const json::Value& result = msg.tool_use_result;
  // Returns before any pop, so the call goes on waiting for a real result.
  if (!result.present() || result.get().is_null()) return std::nullopt;
  std::string id;
  // The id on the message outranks one inside the result.
  if (msg.parent_tool_use_id) id = std::string(base::TrimSpace(*msg.parent_tool_use_id));
  if (id.empty()) id = ExtractToolResultCallID(result);
  std::optional<types::ToolCall> call = pending.Pop(id);
  // Only a result without any id may go to the sole waiting call. One whose id matches nothing is
  // dropped, or it would finish an unrelated call.
  if (!call && id.empty()) call = pending.PopOnly();
  if (!call) return std::nullopt;
  if (IsTaskListToolCall(*call)) return TaskListToolResultUpdate(result, *call);

  std::string output = SummarizeToolResult(call->kind, result);
  // Kinds other than execute and edit get "" from SummarizeToolResult, so a read's output comes
  // from the message blocks here.
  if (output.empty()) output = SummarizeUserToolResultMessage(msg);
  return FinishedToolCall(*std::move(call), "complete", output);
}

types::ToolCall FinishedToolCall(types::ToolCall call, std::string_view status,
                                 std::string_view output) {
  call.status = std::string(status);
  if (!output.empty()) {
    call.meta.SetString("output", output);
    // An edit that has content keeps it, and the output goes to the meta alone; replacing it would
    // lose the diff.
    if (!(call.kind == types::kToolKindEdit && !call.content.empty())) {
      call.content = {TextContentItem(std::string(output))};
    }
  }
  return call;
}

bool IsTaskListToolCall(const types::ToolCall& call) {
  return call.kind == types::kToolKindTask && IsTaskListToolName(StringMeta(call.meta, "taskTool"));
}

std::optional<types::ToolCall> TaskListToolResultUpdate(const json::Value& result,
                                                        const types::ToolCall& call) {
  std::string tool = NormalizeToolName(StringMeta(call.meta, "taskTool"));
  if (!IsTaskListToolName(tool)) return std::nullopt;
  // For the task kind this gives "", so a card's text comes from the generic summary.
  std::string output = SummarizeToolResult(call.kind, result);
  if (output.empty()) output = SummarizeGenericToolResult(result);
  std::string_view trimmed = base::TrimSpace(output);
  // A result that is the string "{}" or "[]" comes back from the summary as that text; it counts
  // as no output.
  if (trimmed == "{}" || trimmed == "[]") trimmed = "";
  bool has_output = !trimmed.empty();
  std::string id = ExtractTaskListResultID(result);
  // The result's id wins; an update often names its task only in the call's input.
  if (id.empty()) id = StringMeta(call.meta, "taskId");

  types::ToolCall update = call;
  std::string card_id = id.empty() ? call.call_id : std::string(kTaskListCardPrefix) + id;
  if (tool == "taskget") {
    if (!has_output) return std::nullopt;
    update.status = "complete";
    update.call_id = card_id;
    update.content = {TextContentItem(output)};
    if (!id.empty()) update.meta.SetString("taskId", id);
    update.meta.SetString("output", output);
  } else if (tool == "tasklist") {
    // A list concerns no single task, so it keeps its own call_id instead of moving to a card.
    if (!has_output) return std::nullopt;
    update.status = "complete";
    update.content = {TextContentItem(output)};
    update.meta.SetString("output", output);
  } else if (tool == "taskcreate") {
    // A created task stays open: the card runs until an update on the same id changes its status.
    update.status = "running";
    update.call_id = card_id;
    if (!id.empty()) update.meta.SetString("taskId", id);
  } else {  // taskupdate
    std::string status = ExtractTaskListResultStatus(result);
    // The result decides first, then the status asked for in the call, then "complete".
    if (status.empty()) status = StringMeta(call.meta, "taskStatus");
    if (status.empty()) status = "complete";
    update.status = status;
    update.call_id = card_id;
    update.title.clear();
    update.content.clear();
    update.meta.SetString("taskStatus", status);
    if (!id.empty()) update.meta.SetString("taskId", id);
  }
  return update;
}

// Searches from the outside in: the object, its task, its result, then result.task. So
// {"id":12.0,"task":{"id":"x"}} gives "12".
std::string ExtractTaskListResultID(const json::Value& result) {
  json::Value v = NormalizeToolResultValue(result);
  const bj::object* o = v.object();
  if (o == nullptr) return "";
  std::string id = FirstNonEmptyField(o, {"taskId", "id"});
  if (id.empty()) id = FirstNonEmptyField(ObjectMember(*o, "task"), {"taskId", "id"});
  const bj::object* inner = ObjectMember(*o, "result");
  if (id.empty()) id = FirstNonEmptyField(inner, {"taskId", "id"});
  if (id.empty() && inner != nullptr) {
    id = FirstNonEmptyField(ObjectMember(*inner, "task"), {"taskId", "id"});
  }
  return id;
}

std::string ExtractTaskListResultStatus(const json::Value& result) {
  json::Value v = NormalizeToolResultValue(result);
  const bj::object* o = v.object();
  if (o == nullptr) return "";
  std::string status = NormalizedStatusOf(o);
  if (status.empty()) status = NormalizedStatusOf(ObjectMember(*o, "result"));
  return status;
}

// The checks use trimmed text but the text returned is untouched, so "hi\n" keeps its newline.
std::string SummarizeToolResult(std::string_view kind, const json::Value& result) {
  if (kind == types::kToolKindExecute) {
    ExecuteResult r;
    if (result.present() && json::Decode(result.get(), &r)) {
      if (!Blank(r.stdout_text)) return r.stdout_text;
      if (!Blank(r.stderr_text)) return r.stderr_text;
    }
    return SummarizeGenericToolResult(result);
  }
  if (kind == types::kToolKindEdit) {
    EditResult r;
    if (result.present() && json::Decode(result.get(), &r) && !Blank(r.content)) return r.content;
    return SummarizeGenericToolResult(result);
  }
  return "";
}

std::string SummarizeGenericToolResult(const json::Value& result) {
  if (!result.present()) return "";
  return GenericValueText(result.get());
}

std::string SummarizeUserToolResultMessage(const claudelib::UserMessage& msg) {
  const auto& blocks = msg.message.content;
  for (const auto& b : blocks) {
    // Among several blocks only a tool_result counts; a lone block may be of any type. The first
    // match is the answer, and later blocks are not joined to it.
    if (Blank(b.text) || (b.type != "tool_result" && blocks.size() != 1)) continue;
    std::string text = GenericText(b.text);
    return Blank(text) ? b.text : text;
  }
  return "";
}

std::string ExtractToolResultCallID(const json::Value& result) {
  const bj::object* o = result.object();
  if (o == nullptr) return "";
  for (std::string_view key : {"parent_tool_use_id", "tool_use_id", "toolUseId", "id"}) {
    auto it = o->find(key);
    // Unlike StringField this accepts only strings, so a numeric tool_use_id is passed over for
    // the next key.
    if (it == o->end() || !it->value().is_string()) continue;
    std::string_view id = base::TrimSpace(it->value().get_string());
    if (!id.empty()) return std::string(id);
  }
  return "";
}

// Opens one level of JSON held in a string, so the id and status readers can look for members in
// it. Text that does not parse is returned as it came.
json::Value NormalizeToolResultValue(const json::Value& result) {
  if (!result.present()) return result;
  if (const auto* s = result.get().if_string()) {
    if (auto parsed = json::Parse(*s, {.allow_invalid_utf8 = true})) return *std::move(parsed);
  }
  return result;
}

std::string StringField(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return ValueText(it->value());
}

std::string StringMeta(const base::json::Value& meta, std::string_view key) {
  const bj::value* v = meta.Find(key);
  return v == nullptr ? "" : ValueText(*v);
}

}  // namespace velnor::agent::claude
