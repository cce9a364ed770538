/*
 * Reads JSON objects into typed event and item records and writes them back. A record's Describe
 * names its members once and serves both directions, depending on the visitor passed in. Two
 * tables tie "type" names to records: decoding looks up the name, makes the record and fills it,
 * while writing picks the entry by the record's C++ type. Item events reach the item table through
 * the FromJson and ToJson overloads for ThreadItemPtr. An unknown item type is kept as an
 * UnknownItem, but an unknown event type gives a null pointer.
 */
#include "lib/codex/types/events.h"

#include <typeinfo>

#include <boost/json/value.hpp>

#include "lib/base/json_mapping.h"

namespace velnor::codex::types {
namespace {

namespace bj = boost::json;
namespace json = base::json;

// A text under key, or under second when that gives none: the two transports spell some
// members both ways. Written under key alone, left out when empty if omit_empty.
template <class V>
void EitherSpelling(V& v, std::string_view key, std::string_view second, std::string& m,
                    bool omit_empty = false) {
  // Writing settles on the first spelling: a record read from "thread_id" is written with
  // "threadId".
  if constexpr (V::kWriting) {
    if (omit_empty) {
      v.OmitEmpty(key, m);
    } else {
      v.Field(key, m);
    }
  } else {
    v.Field(key, m);
    // The second spelling is tried only while the text is still empty, so a non-empty value under
    // the first wins if both are there.
    if (m.empty()) v.Field(second, m);
  }
}

}  // namespace

// ---- records inside events and items ----

template <class V>
void Describe(V& v, Usage& u) {
  // Counters are written even at zero, so a completion that reported inputTokens alone gains the
  // other two as 0.
  v.Field("inputTokens", u.input_tokens);
  v.Field("cachedInputTokens", u.cached_input_tokens);
  v.Field("outputTokens", u.output_tokens);
}

template <class V>
void Describe(V& v, ThreadError& e) {
  v.Field("message", e.message);
  // Left out of the written record when there are no details, whereas the message is written in
  // any case.
  v.OmitEmpty("additionalDetails", e.additional_details);
}

template <class V>
void Describe(V& v, ThreadGoal& g) {
  v.Field("threadId", g.thread_id);
  v.Field("objective", g.objective);
  v.Field("status", g.status);
  v.Field("tokenBudget", g.token_budget);
  v.Field("tokensUsed", g.tokens_used);
  v.Field("timeUsedSeconds", g.time_used_seconds);
  v.Field("createdAt", g.created_at);
  v.Field("updatedAt", g.updated_at);
}

template <class V>
void Describe(V& v, CommandAction& a) {
  v.Field("type", a.type);
  v.Field("command", a.command);
  v.OmitEmpty("name", a.name);
  v.IfPresent("path", a.path);
  v.IfPresent("query", a.query);
}

template <class V>
void Describe(V& v, PatchChangeKind& k) {
  // Some senders call this member "kind"; it is written as "type". A change kind given as a bare
  // string does not come here when read, see its FromJson below.
  EitherSpelling(v, "type", "kind", k.type);
  v.IfPresent("move_path", k.move_path, {.alias = "movePath"});
}

template <class V>
void Describe(V& v, FileUpdateChange& c) {
  v.Field("path", c.path);
  v.Field("kind", c.kind);
  v.OmitEmpty("diff", c.diff);
}

template <class V>
void Describe(V& v, TodoItem& t) {
  v.Field("text", t.text);
  v.Field("completed", t.completed);
}

template <class V>
void Describe(V& v, McpToolCallResult& r) {
  v.Field("content", r.content);
  v.Field("structuredContent", r.structured_content);
}

template <class V>
void Describe(V& v, McpToolCallError& e) {
  v.Field("message", e.message);
}

template <class V>
void Describe(V& v, CollabAgentState& s) {
  v.Field("status", s.status);
  v.IfPresent("message", s.message);
}

// ---- items ----

template <class V>
void Describe(V& v, AgentMessageItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  // The translator gathers agent message deltas under this same key, so renaming it in one place
  // would lose the text.
  v.Field("text", it.text);
}

template <class V>
void Describe(V& v, ReasoningItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("summary", it.summary);
}

template <class V>
void Describe(V& v, CommandExecutionItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("command", it.command);
  // The aliases are the snake_case spellings, matching the "command_execution" form of the item
  // type.
  v.OmitEmpty("commandActions", it.command_actions, {.alias = "command_actions"});
  // Filled by the translator from output deltas. An item first seen through such a delta carries
  // its id, type and this text, but no command or status.
  v.IfPresent("aggregatedOutput", it.aggregated_output, {.alias = "aggregated_output"});
  v.IfPresent("exitCode", it.exit_code, {.alias = "exit_code"});
  v.OmitEmpty("source", it.source);
  v.Field("status", it.status);
}

template <class V>
void Describe(V& v, FileChangeItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("changes", it.changes);
  v.Field("status", it.status);
  // Also grown by deltas, under the key the translator uses for file changes.
  v.OmitEmpty("output", it.output);
}

template <class V>
void Describe(V& v, McpToolCallItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("server", it.server);
  v.Field("tool", it.tool);
  v.Field("arguments", it.arguments);
  v.IfPresent("result", it.result);
  v.IfPresent("error", it.error);
  v.Field("status", it.status);
}

template <class V>
void Describe(V& v, WebSearchItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("query", it.query);
}

template <class V>
void Describe(V& v, TodoListItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("items", it.items);
}

template <class V>
void Describe(V& v, ErrorItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.Field("message", it.message);
}

template <class V>
void Describe(V& v, UserMessageItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.OmitEmpty("text", it.text);
}

template <class V>
void Describe(V& v, ImageViewItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.OmitEmpty("url", it.url);
  v.OmitEmpty("path", it.path);
}

template <class V>
void Describe(V& v, EnteredReviewModeItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
}

template <class V>
void Describe(V& v, ExitedReviewModeItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
}

// Serves both "compacted" and "contextCompaction". The type member keeps the name that was read,
// so writing does not turn one into the other. For the latter, the translator sets the status to
// "running" or "complete".
template <class V>
void Describe(V& v, CompactedItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.OmitEmpty("summary", it.summary);
  v.OmitEmpty("status", it.status);
}

// Beyond id and type, members are written only if they hold something, so a sparse call does not
// come out padded with empty ones.
template <class V>
void Describe(V& v, CollabToolCallItem& it) {
  v.Field("id", it.id);
  v.Field("type", it.type);
  v.OmitEmpty("tool", it.tool);
  v.OmitEmpty("status", it.status);
  v.OmitEmpty("senderThreadId", it.sender_thread_id);
  v.OmitEmpty("receiverThreadIds", it.receiver_thread_ids);
  v.IfPresent("prompt", it.prompt);
  v.IfPresent("model", it.model);
  v.IfPresent("reasoningEffort", it.reasoning_effort);
  v.OmitEmpty("agentsStates", it.agents_states);
  v.IfPresent("arguments", it.arguments);
  v.IfPresent("result", it.result);
  v.IfPresent("error", it.error);
}

// The raw item is kept by the decoder and never written.
template <class V>
void Describe(V& v, UnknownItem& it) {
  // Used for writing alone: no name selects this record, and DecodeThreadItem fills it by hand. An
  // item of type "foo" is written as {"type":"foo"}.
  v.Field("type", it.type);
}

// An item member of an event.
base::Status FromJson(const bj::value& v, ThreadItemPtr* out) {
  VELNOR_ASSIGN_OR_RETURN(*out, DecodeThreadItem(v));
  return {};
}

// An event may hold no item; it is written as null instead of being dereferenced.
bj::value ToJson(const ThreadItemPtr& item) {
  return item == nullptr ? bj::value(nullptr) : item->ToJson();
}

// ---- events ----

template <class V>
void Describe(V& v, ThreadStartedEvent& e) {
  v.Field("type", e.type);
  // Written even when empty, unlike the ids of the diff event below, which are left out then.
  EitherSpelling(v, "threadId", "thread_id", e.thread_id);
}

template <class V>
void Describe(V& v, TurnStartedEvent& e) {
  // The type is all this record keeps, so a "turn" object in the line is not carried into the
  // written event.
  v.Field("type", e.type);
}

template <class V>
void Describe(V& v, TurnCompletedEvent& e) {
  v.Field("type", e.type);
  v.Field("usage", e.usage);
}

template <class V>
void Describe(V& v, TurnFailedEvent& e) {
  v.Field("type", e.type);
  v.Field("error", e.error);
}

template <class V>
void Describe(V& v, TurnDiffUpdatedEvent& e) {
  v.Field("type", e.type);
  // Omitting empty ids keeps a diff that named no thread or turn from gaining blank ones when
  // written.
  EitherSpelling(v, "threadId", "thread_id", e.thread_id, /*omit_empty=*/true);
  EitherSpelling(v, "turnId", "turn_id", e.turn_id, /*omit_empty=*/true);
  v.Field("diff", e.diff);
}

template <class V>
void Describe(V& v, ThreadGoalUpdatedEvent& e) {
  v.Field("type", e.type);
  v.Field("threadId", e.thread_id);
  v.Field("turnId", e.turn_id);
  v.Field("goal", e.goal);
}

template <class V>
void Describe(V& v, ThreadGoalClearedEvent& e) {
  v.Field("type", e.type);
  v.Field("threadId", e.thread_id);
  v.Field("turnId", e.turn_id);
}

// An item event needs its item: a missing one is an error of its own, and an explicit null
// reaches the item decoder (which fails it as an item without type).
template <class V>
void Describe(V& v, ItemEvent& e) {
  v.Field("type", e.type);
  // Compiled for readers alone, so a writer needs neither object() nor Fail().
  if constexpr (!V::kWriting) {
    if (!v.object().contains("item")) v.Fail(base::NewError("missing item payload"));
  }
  v.Field("item", e.item, {.keep_null = true});
}

// A message left empty takes the nested error's message.
template <class V>
void Describe(V& v, ThreadErrorEvent& e) {
  v.Field("type", e.type);
  v.Field("message", e.message);
  v.IfPresent("error", e.error);
  v.OmitEmpty("willRetry", e.will_retry);
  // Has to follow the reading of both members. {"error":{"message":"bad"}} gives the message
  // "bad", while a message of its own is kept. The copy is part of the record from then on, so
  // writing puts the text in both places.
  if constexpr (!V::kWriting) {
    if (e.message.empty() && e.error) e.message = e.error->message;
  }
}

template <class V>
void Describe(V& v, RawEvent& e) {
  v.Field("type", e.type);
  v.Field("raw", e.raw);
}

namespace {

// How the records of one family (items or events) are made, read and written: one entry per
// record, with the "type" values that select it when reading.
template <class Base>
struct Kind {
  std::vector<std::string_view> names;  // none: never chosen by name
  // The key for writing, compared with the dynamic type of the record.
  const std::type_info* type;
  std::shared_ptr<Base> (*make)();
  // Expects a record that this same entry made; the cast inside is unchecked.
  base::Status (*read)(const bj::object& o, Base& into);
  base::Status (*write)(const Base& record, bj::value* out);
};

// Builds the entry for record T, which must derive from Base. The lambdas capture nothing, so they
// convert to the plain function pointers in Kind. Their static_casts hold because read is handed
// what make returned, and write runs after the typeid comparison.
template <class Base, class T>
Kind<Base> KindOf(std::vector<std::string_view> names) {
  return Kind<Base>{
      .names = std::move(names),
      .type = &typeid(T),
      .make = [] { return std::shared_ptr<Base>(std::make_shared<T>()); },
      .read = [](const bj::object& o, Base& into) -> base::Status {
        json::Reader r(o);
        Describe(r, static_cast<T&>(into));
        // Failures met inside Describe, such as a missing item payload, come out here.
        return r.status();
      },
      .write = [](const Base& record, bj::value* out) -> base::Status {
        return json::WriteRecord(static_cast<const T&>(record), out);
      },
  };
}

// Takes the first entry listing the name, or returns null. The pointer leads into the table, so
// the table must outlive its use; the two tables here last for the whole program.
template <class Base>
const Kind<Base>* KindNamed(const std::vector<Kind<Base>>& kinds, std::string_view name) {
  for (const Kind<Base>& k : kinds) {
    for (std::string_view n : k.names) {
      if (n == name) return &k;
    }
  }
  return nullptr;
}

template <class Base>
bj::value WriteByKind(const std::vector<Kind<Base>>& kinds, const Base& record) {
  for (const Kind<Base>& k : kinds) {
    bj::value out;
    // The C++ type decides, not the type text, and it must match exactly: a class derived from a
    // listed record does not match. A failed write also ends at the fallback below, which keeps
    // the type alone.
    if (*k.type == typeid(record) && k.write(record, &out)) return out;
  }
  return bj::object{{"type", record.type}};  // a record of another library
}

// Item types are compared as exact, case-sensitive texts.
const std::vector<Kind<ThreadItem>>& ItemKinds() {
  // Built on first use and not freed, so references to the table stay valid even while other
  // statics are destroyed at exit. A new item record needs an entry here, or it can be neither
  // chosen by name nor written in full.
  static const auto* kinds = new std::vector<Kind<ThreadItem>>{
      KindOf<ThreadItem, AgentMessageItem>({"agentMessage", "agent_message"}),
      KindOf<ThreadItem, ReasoningItem>({"reasoning"}),
      KindOf<ThreadItem, CommandExecutionItem>({"commandExecution", "command_execution"}),
      KindOf<ThreadItem, FileChangeItem>({"fileChange", "file_change"}),
      KindOf<ThreadItem, McpToolCallItem>({"mcpToolCall", "mcp_tool_call"}),
      KindOf<ThreadItem, WebSearchItem>({"webSearch", "web_search"}),
      KindOf<ThreadItem, TodoListItem>({"todoList", "todo_list"}),
      KindOf<ThreadItem, ErrorItem>({"error"}),
      KindOf<ThreadItem, UserMessageItem>({"userMessage", "user_message"}),
      KindOf<ThreadItem, ImageViewItem>({"imageView", "image_view"}),
      KindOf<ThreadItem, EnteredReviewModeItem>({"enteredReviewMode", "entered_review_mode"}),
      KindOf<ThreadItem, ExitedReviewModeItem>({"exitedReviewMode", "exited_review_mode"}),
      KindOf<ThreadItem, CompactedItem>({"compacted", "contextCompaction"}),
      KindOf<ThreadItem, CollabToolCallItem>(
          {"collabToolCall", "collab_tool_call", "collabAgentToolCall"}),
      KindOf<ThreadItem, UnknownItem>({}),
  };
  return *kinds;
}

// Event types as normalised by the line parser ("/" replaced by ".").
const std::vector<Kind<ThreadEvent>>& EventKinds() {
  // RawEvent has no names, so a lookup cannot return it, but it needs its entry for WriteByKind to
  // find how it is written.
  static const auto* kinds = new std::vector<Kind<ThreadEvent>>{
      KindOf<ThreadEvent, ThreadStartedEvent>({"thread.started"}),
      KindOf<ThreadEvent, TurnStartedEvent>({"turn.started"}),
      KindOf<ThreadEvent, TurnCompletedEvent>({"turn.completed"}),
      KindOf<ThreadEvent, TurnFailedEvent>({"turn.failed"}),
      KindOf<ThreadEvent, TurnDiffUpdatedEvent>({"turn.diff.updated"}),
      KindOf<ThreadEvent, ThreadGoalUpdatedEvent>({"thread.goal.updated"}),
      KindOf<ThreadEvent, ThreadGoalClearedEvent>({"thread.goal.cleared"}),
      KindOf<ThreadEvent, ItemStartedEvent>({"item.started"}),
      KindOf<ThreadEvent, ItemUpdatedEvent>({"item.updated"}),
      KindOf<ThreadEvent, ItemCompletedEvent>({"item.completed"}),
      KindOf<ThreadEvent, ThreadErrorEvent>({"error"}),
      KindOf<ThreadEvent, RawEvent>({}),
  };
  return *kinds;
}

}  // namespace

base::Status FromJson(const bj::value& v, Usage* out) { return json::ReadRecord(v, out, "object"); }

base::Status FromJson(const bj::value& v, ThreadGoal* out) {
  return json::ReadRecord(v, out, "object");
}

base::Status FromJson(const bj::value& v, PatchChangeKind* out) {
  // The short form: "add" is read as a kind of type "add". The move path is cleared because the
  // short form has none and out may hold an earlier value.
  if (v.is_string()) {
    out->move_path.reset();
    return json::Decode(v, &out->type);
  }
  return json::ReadRecord(v, out, "object");
}

bj::value ToJson(const ThreadGoal& g) { return base::json::RecordValue(g); }
bj::value ToJson(const Usage& u) { return base::json::RecordValue(u); }

base::Result<ThreadItemPtr> UnmarshalThreadItem(std::string_view raw) {
  // Checked before parsing so that absent data gets an error of its own and not a syntax error.
  if (raw.empty()) return base::Unexpected(base::NewError("missing item data"));
  // Texts with invalid UTF-8 are let through here, so one bad byte does not cost the whole item.
  VELNOR_ASSIGN_OR_RETURN(bj::value v, json::Parse(raw, {.allow_invalid_utf8 = true}));
  return DecodeThreadItem(v);
}

base::Result<ThreadItemPtr> DecodeThreadItem(const bj::value& v) {
  // Stands in for a null item, which then fails below with "missing item type" and not as a value
  // of the wrong kind.
  static const bj::object kEmpty;
  const bj::object* o = v.is_null() ? &kEmpty : v.if_object();
  if (o == nullptr) return base::Unexpected(json::NotAnObject(v, "object"));
  // A first pass for the type alone, since the record to fill is not known until then; kind->read
  // goes over the object again with its own reader.
  json::Reader head(*o);
  std::string type;
  head.Field("type", type);
  VELNOR_RETURN_IF_ERROR(head.status());
  // An absent type and an empty one end here alike.
  if (type.empty()) return base::Unexpected(base::NewError("missing item type"));
  const Kind<ThreadItem>* kind = KindNamed(ItemKinds(), type);
  // A new item type is not an error. The whole value is kept in raw, so a caller can still look at
  // members this library has no record for.
  if (kind == nullptr) {
    auto unknown = std::make_shared<UnknownItem>();
    unknown->type = std::move(type);
    unknown->raw = v;
    return ThreadItemPtr(std::move(unknown));
  }
  ThreadItemPtr item = kind->make();
  // On failure the partly filled item is dropped and the caller gets the error alone.
  VELNOR_RETURN_IF_ERROR(kind->read(*o, *item));
  return item;
}

bj::value ThreadItem::ToJson() const { return WriteByKind(ItemKinds(), *this); }

// The name t selects the record and must be in the dotted form, while the event's type member is
// read from o. A null pointer inside a successful result means that no record has this name, so
// callers must test the pointer as well as the status.
base::Result<ThreadEventPtr> DecodeTypedEvent(std::string_view t, const bj::object& o) {
  const Kind<ThreadEvent>* kind = KindNamed(EventKinds(), t);
  if (kind == nullptr) return ThreadEventPtr();
  ThreadEventPtr e = kind->make();
  VELNOR_RETURN_IF_ERROR(kind->read(o, *e));
  return e;
}

bj::value ThreadEvent::ToJson() const { return WriteByKind(EventKinds(), *this); }

// Members appear in the order Describe names them, so usage starts with inputTokens, not in the
// ascending key order of the translated lines.
std::string EncodeThreadEvent(const ThreadEvent& event) { return json::Write(event.ToJson()); }

}  // namespace velnor::codex::types
