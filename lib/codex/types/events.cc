#include "lib/codex/types/events.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/codex/types/internal/json_util.h"

namespace velnor::codex::types {
namespace {

namespace bj = boost::json;
using base::json::Get;
using internal::GetArrayStrict;
using internal::GetObjectStrict;
using internal::GetRaw;
using internal::Member;

base::Result<const bj::object*> RequireObject(const bj::value& v) {
  if (v.is_null()) {
    static const bj::object kEmpty;
    return &kEmpty;
  }
  return base::json::AsObject(v, "object");
}

base::Status DecodeCommandAction(const bj::value& v, CommandAction* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, RequireObject(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "type", &out->type));
  VELNOR_RETURN_IF_ERROR(Get(*o, "command", &out->command));
  VELNOR_RETURN_IF_ERROR(Get(*o, "name", &out->name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "path", &out->path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "query", &out->query));
  return {};
}

base::Status DecodeMcpError(const bj::object& o, std::string_view key,
                            std::optional<McpToolCallError>* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* e, GetObjectStrict(o, key));
  if (e == nullptr) return {};
  McpToolCallError err;
  VELNOR_RETURN_IF_ERROR(Get(*e, "message", &err.message));
  *out = err;
  return {};
}

template <class Fn>
base::Status EachElement(const bj::object& o, std::string_view key, Fn fn) {
  VELNOR_ASSIGN_OR_RETURN(const bj::array* arr, GetArrayStrict(o, key));
  if (arr == nullptr) return {};
  for (const bj::value& e : *arr) VELNOR_RETURN_IF_ERROR(fn(e));
  return {};
}

base::Status DecodeItemInto(const bj::object& o, ThreadItem* item);

// Makes an empty record of the kind a type selects; nullptr for an unknown type.
ThreadItemPtr NewThreadItem(std::string_view t) {
  if (t == "agentMessage" || t == "agent_message") return std::make_shared<AgentMessageItem>();
  if (t == "reasoning") return std::make_shared<ReasoningItem>();
  if (t == "commandExecution" || t == "command_execution") {
    return std::make_shared<CommandExecutionItem>();
  }
  if (t == "fileChange" || t == "file_change") return std::make_shared<FileChangeItem>();
  if (t == "mcpToolCall" || t == "mcp_tool_call") return std::make_shared<McpToolCallItem>();
  if (t == "webSearch" || t == "web_search") return std::make_shared<WebSearchItem>();
  if (t == "todoList" || t == "todo_list") return std::make_shared<TodoListItem>();
  if (t == "error") return std::make_shared<ErrorItem>();
  if (t == "userMessage" || t == "user_message") return std::make_shared<UserMessageItem>();
  if (t == "imageView" || t == "image_view") return std::make_shared<ImageViewItem>();
  if (t == "enteredReviewMode" || t == "entered_review_mode") {
    return std::make_shared<EnteredReviewModeItem>();
  }
  if (t == "exitedReviewMode" || t == "exited_review_mode") {
    return std::make_shared<ExitedReviewModeItem>();
  }
  if (t == "compacted" || t == "contextCompaction") return std::make_shared<CompactedItem>();
  if (t == "collabToolCall" || t == "collab_tool_call" || t == "collabAgentToolCall") {
    return std::make_shared<CollabToolCallItem>();
  }
  return nullptr;
}

// The first spelling wins when present and not null.
const char* PickKey(const bj::object& o, const char* first, const char* second) {
  return Member(o, first) != nullptr ? first : second;
}

base::Status DecodeItemInto(const bj::object& o, ThreadItem* item) {
  if (auto* it = dynamic_cast<AgentMessageItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return Get(o, "text", &it->text);
  }
  if (auto* it = dynamic_cast<ReasoningItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return Get(o, "summary", &it->summary);
  }
  if (auto* it = dynamic_cast<CommandExecutionItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "command", &it->command));
    VELNOR_RETURN_IF_ERROR(EachElement(o, PickKey(o, "commandActions", "command_actions"),
                                       [&](const bj::value& e) -> base::Status {
                                         CommandAction a;
                                         VELNOR_RETURN_IF_ERROR(DecodeCommandAction(e, &a));
                                         it->command_actions.push_back(std::move(a));
                                         return {};
                                       }));
    VELNOR_RETURN_IF_ERROR(
        Get(o, PickKey(o, "aggregatedOutput", "aggregated_output"), &it->aggregated_output));
    VELNOR_RETURN_IF_ERROR(base::json::Get(o, PickKey(o, "exitCode", "exit_code"), &it->exit_code));
    VELNOR_RETURN_IF_ERROR(Get(o, "source", &it->source));
    return Get(o, "status", &it->status);
  }
  if (auto* it = dynamic_cast<FileChangeItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(EachElement(o, "changes", [&](const bj::value& e) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(const bj::object* c, RequireObject(e));
      FileUpdateChange ch;
      VELNOR_RETURN_IF_ERROR(Get(*c, "path", &ch.path));
      if (const bj::value* k = Member(*c, "kind")) VELNOR_RETURN_IF_ERROR(FromJson(*k, &ch.kind));
      VELNOR_RETURN_IF_ERROR(Get(*c, "diff", &ch.diff));
      it->changes.push_back(std::move(ch));
      return {};
    }));
    VELNOR_RETURN_IF_ERROR(Get(o, "status", &it->status));
    return Get(o, "output", &it->output);
  }
  if (auto* it = dynamic_cast<McpToolCallItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "server", &it->server));
    VELNOR_RETURN_IF_ERROR(Get(o, "tool", &it->tool));
    it->arguments = GetRaw(o, "arguments");
    VELNOR_ASSIGN_OR_RETURN(const bj::object* r, GetObjectStrict(o, "result"));
    if (r != nullptr) {
      it->result = McpToolCallResult{GetRaw(*r, "content"), GetRaw(*r, "structuredContent")};
    }
    VELNOR_RETURN_IF_ERROR(DecodeMcpError(o, "error", &it->error));
    return Get(o, "status", &it->status);
  }
  if (auto* it = dynamic_cast<WebSearchItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return Get(o, "query", &it->query);
  }
  if (auto* it = dynamic_cast<TodoListItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return EachElement(o, "items", [&](const bj::value& e) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(const bj::object* t, RequireObject(e));
      TodoItem todo;
      VELNOR_RETURN_IF_ERROR(Get(*t, "text", &todo.text));
      VELNOR_RETURN_IF_ERROR(Get(*t, "completed", &todo.completed));
      it->items.push_back(std::move(todo));
      return {};
    });
  }
  if (auto* it = dynamic_cast<ErrorItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return Get(o, "message", &it->message);
  }
  if (auto* it = dynamic_cast<UserMessageItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    return Get(o, "text", &it->text);
  }
  if (auto* it = dynamic_cast<ImageViewItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "url", &it->url));
    return Get(o, "path", &it->path);
  }
  if (auto* it = dynamic_cast<EnteredReviewModeItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    return Get(o, "type", &it->type);
  }
  if (auto* it = dynamic_cast<ExitedReviewModeItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    return Get(o, "type", &it->type);
  }
  if (auto* it = dynamic_cast<CompactedItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "summary", &it->summary));
    return Get(o, "status", &it->status);
  }
  if (auto* it = dynamic_cast<CollabToolCallItem*>(item)) {
    VELNOR_RETURN_IF_ERROR(Get(o, "id", &it->id));
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &it->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "tool", &it->tool));
    VELNOR_RETURN_IF_ERROR(Get(o, "status", &it->status));
    VELNOR_RETURN_IF_ERROR(Get(o, "senderThreadId", &it->sender_thread_id));
    VELNOR_RETURN_IF_ERROR(Get(o, "receiverThreadIds", &it->receiver_thread_ids));
    VELNOR_RETURN_IF_ERROR(Get(o, "prompt", &it->prompt));
    VELNOR_RETURN_IF_ERROR(Get(o, "model", &it->model));
    VELNOR_RETURN_IF_ERROR(Get(o, "reasoningEffort", &it->reasoning_effort));
    VELNOR_ASSIGN_OR_RETURN(const bj::object* states, GetObjectStrict(o, "agentsStates"));
    if (states != nullptr) {
      for (const auto& kv : *states) {
        VELNOR_ASSIGN_OR_RETURN(const bj::object* s, RequireObject(kv.value()));
        CollabAgentState st;
        VELNOR_RETURN_IF_ERROR(Get(*s, "status", &st.status));
        VELNOR_RETURN_IF_ERROR(Get(*s, "message", &st.message));
        it->agents_states[std::string(kv.key())] = std::move(st);
      }
    }
    it->arguments = GetRaw(o, "arguments");
    it->result = GetRaw(o, "result");
    return DecodeMcpError(o, "error", &it->error);
  }
  return {};
}

void PutRaw(bj::object& o, std::string_view key, const RawJson& raw) {
  if (!raw.empty()) o[key] = internal::ParseRawOrNull(raw);
}

bj::object ErrorObject(const McpToolCallError& e) { return {{"message", e.message}}; }

// Decodes the envelope of an item event and its item.
base::Status DecodeItemEvent(const bj::object& line, std::string* type, ThreadItemPtr* item) {
  VELNOR_RETURN_IF_ERROR(Get(line, "type", type));
  auto it = line.find("item");
  if (it == line.end()) return base::Unexpected(base::NewError("missing item payload"));
  VELNOR_ASSIGN_OR_RETURN(*item, DecodeThreadItem(it->value()));
  return {};
}

// A non-empty text under the first key, else the second key's text.
base::Status GetEither(const bj::object& o, const char* first, const char* second,
                       std::string* out) {
  std::string a;
  VELNOR_RETURN_IF_ERROR(Get(o, first, &a));
  if (!a.empty()) {
    *out = std::move(a);
    return {};
  }
  return Get(o, second, out);
}

}  // namespace

base::Status FromJson(const bj::value& v, Usage* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, RequireObject(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "inputTokens", &out->input_tokens));
  VELNOR_RETURN_IF_ERROR(Get(*o, "cachedInputTokens", &out->cached_input_tokens));
  return Get(*o, "outputTokens", &out->output_tokens);
}

bj::value ToJson(const Usage& u) {
  return bj::object{{"inputTokens", u.input_tokens},
                    {"cachedInputTokens", u.cached_input_tokens},
                    {"outputTokens", u.output_tokens}};
}

base::Status FromJson(const bj::value& v, ThreadGoal* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, RequireObject(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "threadId", &out->thread_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "objective", &out->objective));
  VELNOR_RETURN_IF_ERROR(Get(*o, "status", &out->status));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "tokenBudget", &out->token_budget));
  VELNOR_RETURN_IF_ERROR(Get(*o, "tokensUsed", &out->tokens_used));
  VELNOR_RETURN_IF_ERROR(Get(*o, "timeUsedSeconds", &out->time_used_seconds));
  VELNOR_RETURN_IF_ERROR(Get(*o, "createdAt", &out->created_at));
  return Get(*o, "updatedAt", &out->updated_at);
}

bj::value ToJson(const ThreadGoal& g) {
  bj::object o{{"threadId", g.thread_id}, {"objective", g.objective}, {"status", g.status}};
  o["tokenBudget"] = g.token_budget ? bj::value(*g.token_budget) : bj::value(nullptr);
  o["tokensUsed"] = g.tokens_used;
  o["timeUsedSeconds"] = g.time_used_seconds;
  o["createdAt"] = g.created_at;
  o["updatedAt"] = g.updated_at;
  return o;
}

base::Status FromJson(const bj::value& v, PatchChangeKind* out) {
  if (v.is_string()) {
    out->type = std::string(v.as_string());
    out->move_path.reset();
    return {};
  }
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, RequireObject(v));
  VELNOR_RETURN_IF_ERROR(GetEither(*o, "type", "kind", &out->type));
  return Get(*o, PickKey(*o, "move_path", "movePath"), &out->move_path);
}

base::Result<ThreadItemPtr> UnmarshalThreadItem(std::string_view raw) {
  if (raw.empty()) return base::Unexpected(base::NewError("missing item data"));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw, {.allow_invalid_utf8 = true}));
  return DecodeThreadItem(v);
}

base::Result<ThreadItemPtr> DecodeThreadItem(const bj::value& v) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, RequireObject(v));
  std::string type;
  VELNOR_RETURN_IF_ERROR(Get(*o, "type", &type));
  if (type.empty()) return base::Unexpected(base::NewError("missing item type"));
  ThreadItemPtr item = NewThreadItem(type);
  if (item == nullptr) {
    auto unknown = std::make_shared<UnknownItem>();
    unknown->type = type;
    unknown->raw = base::json::Write(v);
    return ThreadItemPtr(unknown);
  }
  VELNOR_RETURN_IF_ERROR(DecodeItemInto(*o, item.get()));
  return item;
}

// ---- item encodings (omit-empty as each record says) ----

bj::value AgentMessageItem::ToJson() const {
  return bj::object{{"id", id}, {"type", type}, {"text", text}};
}

bj::value ReasoningItem::ToJson() const {
  return bj::object{{"id", id}, {"type", type}, {"summary", base::json::StringArray(summary)}};
}

bj::value CommandExecutionItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}, {"command", command}};
  if (!command_actions.empty()) {
    bj::array arr;
    for (const CommandAction& a : command_actions) {
      bj::object ao{{"type", a.type}, {"command", a.command}};
      base::json::PutIfNotEmpty(ao, "name", a.name);
      base::json::PutIfPresent(ao, "path", a.path);
      base::json::PutIfPresent(ao, "query", a.query);
      arr.push_back(std::move(ao));
    }
    o["commandActions"] = std::move(arr);
  }
  base::json::PutIfPresent(o, "aggregatedOutput", aggregated_output);
  if (exit_code) o["exitCode"] = *exit_code;
  base::json::PutIfNotEmpty(o, "source", source);
  o["status"] = status;
  return o;
}

bj::value FileChangeItem::ToJson() const {
  bj::array arr;
  for (const FileUpdateChange& c : changes) {
    bj::object kind{{"type", c.kind.type}};
    base::json::PutIfPresent(kind, "move_path", c.kind.move_path);
    bj::object co{{"path", c.path}, {"kind", std::move(kind)}};
    base::json::PutIfNotEmpty(co, "diff", c.diff);
    arr.push_back(std::move(co));
  }
  bj::object o{{"id", id}, {"type", type}, {"changes", std::move(arr)}, {"status", status}};
  base::json::PutIfNotEmpty(o, "output", output);
  return o;
}

bj::value McpToolCallItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}, {"server", server}, {"tool", tool}};
  o["arguments"] = internal::ParseRawOrNull(arguments);
  if (result) {
    o["result"] =
        bj::object{{"content", internal::ParseRawOrNull(result->content)},
                   {"structuredContent", internal::ParseRawOrNull(result->structured_content)}};
  }
  if (error) o["error"] = ErrorObject(*error);
  o["status"] = status;
  return o;
}

bj::value WebSearchItem::ToJson() const {
  return bj::object{{"id", id}, {"type", type}, {"query", query}};
}

bj::value TodoListItem::ToJson() const {
  bj::array arr;
  for (const TodoItem& t : items)
    arr.push_back(bj::object{{"text", t.text}, {"completed", t.completed}});
  return bj::object{{"id", id}, {"type", type}, {"items", std::move(arr)}};
}

bj::value ErrorItem::ToJson() const {
  return bj::object{{"id", id}, {"type", type}, {"message", message}};
}

bj::value UserMessageItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}};
  base::json::PutIfNotEmpty(o, "text", text);
  return o;
}

bj::value ImageViewItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}};
  base::json::PutIfNotEmpty(o, "url", url);
  base::json::PutIfNotEmpty(o, "path", path);
  return o;
}

bj::value EnteredReviewModeItem::ToJson() const { return bj::object{{"id", id}, {"type", type}}; }
bj::value ExitedReviewModeItem::ToJson() const { return bj::object{{"id", id}, {"type", type}}; }

bj::value CompactedItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}};
  base::json::PutIfNotEmpty(o, "summary", summary);
  base::json::PutIfNotEmpty(o, "status", status);
  return o;
}

bj::value CollabToolCallItem::ToJson() const {
  bj::object o{{"id", id}, {"type", type}};
  base::json::PutIfNotEmpty(o, "tool", tool);
  base::json::PutIfNotEmpty(o, "status", status);
  base::json::PutIfNotEmpty(o, "senderThreadId", sender_thread_id);
  base::json::PutIfNotEmpty(o, "receiverThreadIds", receiver_thread_ids);
  base::json::PutIfPresent(o, "prompt", prompt);
  base::json::PutIfPresent(o, "model", model);
  base::json::PutIfPresent(o, "reasoningEffort", reasoning_effort);
  if (!agents_states.empty()) {
    bj::object states;
    for (const auto& [k, s] : agents_states) {
      bj::object so{{"status", s.status}};
      base::json::PutIfPresent(so, "message", s.message);
      states[k] = std::move(so);
    }
    o["agentsStates"] = std::move(states);
  }
  PutRaw(o, "arguments", arguments);
  PutRaw(o, "result", result);
  if (error) o["error"] = ErrorObject(*error);
  return o;
}

bj::value UnknownItem::ToJson() const { return bj::object{{"type", type}}; }

// ---- events ----

base::Result<ThreadEventPtr> DecodeTypedEvent(std::string_view t, const bj::object& o) {
  if (t == "thread.started") {
    auto e = std::make_shared<ThreadStartedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_RETURN_IF_ERROR(GetEither(o, "threadId", "thread_id", &e->thread_id));
    return ThreadEventPtr(e);
  }
  if (t == "turn.started") {
    auto e = std::make_shared<TurnStartedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    return ThreadEventPtr(e);
  }
  if (t == "turn.completed") {
    auto e = std::make_shared<TurnCompletedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    if (const bj::value* u = Member(o, "usage")) VELNOR_RETURN_IF_ERROR(FromJson(*u, &e->usage));
    return ThreadEventPtr(e);
  }
  if (t == "turn.failed") {
    auto e = std::make_shared<TurnFailedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_ASSIGN_OR_RETURN(const bj::object* err, GetObjectStrict(o, "error"));
    if (err != nullptr) VELNOR_RETURN_IF_ERROR(Get(*err, "message", &e->error.message));
    return ThreadEventPtr(e);
  }
  if (t == "turn.diff.updated") {
    auto e = std::make_shared<TurnDiffUpdatedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_RETURN_IF_ERROR(GetEither(o, "threadId", "thread_id", &e->thread_id));
    VELNOR_RETURN_IF_ERROR(GetEither(o, "turnId", "turn_id", &e->turn_id));
    VELNOR_RETURN_IF_ERROR(Get(o, "diff", &e->diff));
    return ThreadEventPtr(e);
  }
  if (t == "thread.goal.updated") {
    auto e = std::make_shared<ThreadGoalUpdatedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "threadId", &e->thread_id));
    VELNOR_RETURN_IF_ERROR(Get(o, "turnId", &e->turn_id));
    if (const bj::value* g = Member(o, "goal")) VELNOR_RETURN_IF_ERROR(FromJson(*g, &e->goal));
    return ThreadEventPtr(e);
  }
  if (t == "thread.goal.cleared") {
    auto e = std::make_shared<ThreadGoalClearedEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "threadId", &e->thread_id));
    VELNOR_RETURN_IF_ERROR(Get(o, "turnId", &e->turn_id));
    return ThreadEventPtr(e);
  }
  if (t == "item.started") {
    auto e = std::make_shared<ItemStartedEvent>();
    VELNOR_RETURN_IF_ERROR(DecodeItemEvent(o, &e->type, &e->item));
    return ThreadEventPtr(e);
  }
  if (t == "item.updated") {
    auto e = std::make_shared<ItemUpdatedEvent>();
    VELNOR_RETURN_IF_ERROR(DecodeItemEvent(o, &e->type, &e->item));
    return ThreadEventPtr(e);
  }
  if (t == "item.completed") {
    auto e = std::make_shared<ItemCompletedEvent>();
    VELNOR_RETURN_IF_ERROR(DecodeItemEvent(o, &e->type, &e->item));
    return ThreadEventPtr(e);
  }
  if (t == "error") {
    auto e = std::make_shared<ThreadErrorEvent>();
    VELNOR_RETURN_IF_ERROR(Get(o, "type", &e->type));
    VELNOR_RETURN_IF_ERROR(Get(o, "message", &e->message));
    VELNOR_ASSIGN_OR_RETURN(const bj::object* err, GetObjectStrict(o, "error"));
    if (err != nullptr) {
      ThreadError te;
      VELNOR_RETURN_IF_ERROR(Get(*err, "message", &te.message));
      e->error = te;
    }
    VELNOR_RETURN_IF_ERROR(Get(o, "willRetry", &e->will_retry));
    if (e->message.empty() && e->error) e->message = e->error->message;
    return ThreadEventPtr(e);
  }
  return ThreadEventPtr();
}

}  // namespace velnor::codex::types
