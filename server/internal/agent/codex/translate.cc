// Thread events of a turn or a subscription become agent events, delivered on the caller's
// thread in arrival order.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/session.h"
#include "server/internal/agent/codex/internal/tool_items.h"

namespace velnor::agent::codex {

namespace {

namespace bj = boost::json;
namespace ct = codexlib::types;

// Bytes of the encoded event kept in a log line; the "...(truncated)" mark comes on top of them.
constexpr size_t kUnhandledLimit = 1024;

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Brings both spellings of an event type to one form, "item/plan/delta" to "item.plan.delta", so
// HandleRawEvent has to compare with the dotted form only.
std::string NormalizeEventType(std::string_view type) {
  return base::ReplaceAll(base::TrimSpace(type), "/", ".");
}

void LogUnhandledEvent(std::string_view kind, const ct::ThreadEvent& ev) {
  std::string raw = ct::EncodeThreadEvent(ev);
  if (raw.size() > kUnhandledLimit) raw = raw.substr(0, kUnhandledLimit) + "...(truncated)";
  base::Logf("[agent/codex] unhandled.%s raw=%s", kind, raw);
}

// A text member: true when absent, null or text; false for another kind.
bool TextAt(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  // out is left as it was here, so callers start from an empty string and read absent and null
  // alike as "".
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

// Gives 0 for a missing member, a member of another kind and a number out of range, fractions
// included. ParseContextWindow therefore reads 0 as "not known".
int64_t IntAt(const bj::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const bj::value* v = o->if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  // A value above INT64_MAX would turn negative in the cast, so it counts as not known.
  if (v->is_uint64()) return v->as_uint64() > INT64_MAX ? 0 : static_cast<int64_t>(v->as_uint64());
  return 0;
}

// Takes null and gives null, so lookups can be chained without a check at each step. The result
// points into the given object and is valid only as long as that is.
const bj::object* ObjectAt(const bj::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

struct PlanDelta {
  std::string id, delta;
};

// Only an empty delta counts as absent: a delta of white space (a line break between the
// plan's lines) is part of the plan.
std::optional<PlanDelta> ParsePlanDelta(const base::json::Value& raw) {
  const bj::object* top = raw.object();
  if (top == nullptr) return std::nullopt;
  // The members may stand at the top level or inside a nested "raw" object; both places are
  // searched.
  const bj::object* inner = ObjectAt(top, "raw");
  PlanDelta out;
  bool have_delta = false;
  // The top level comes first and wins. Id and delta are settled separately, so an id at the top
  // can pair with a delta from "raw". A member of the wrong kind in either place rejects the whole
  // event.
  for (const bj::object* o : {top, inner}) {
    if (o == nullptr) continue;
    std::string id, delta;
    if (!TextAt(*o, "itemId", &id) || !TextAt(*o, "delta", &delta)) return std::nullopt;
    if (out.id.empty() && !IsBlank(id)) out.id = id;
    if (!have_delta && !delta.empty()) {
      out.delta = delta;
      have_delta = true;
    }
  }
  // One of the two is enough: a delta of two spaces without an id passes, and so does an id
  // without a delta, which repeats the plan text unchanged.
  if (IsBlank(out.id) && !have_delta) return std::nullopt;
  return out;
}

std::optional<std::vector<types::TodoItem>> ParseTurnPlanUpdate(const base::json::Value& raw) {
  const bj::object* top = raw.object();
  if (top == nullptr) return std::nullopt;
  auto plan_of = [](const bj::object* o) -> const bj::array* {
    if (o == nullptr) return nullptr;
    const bj::value* v = o->if_contains("plan");
    return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
  };
  const bj::array* plan = plan_of(top);
  // An empty array at the top also leads to the nested one. If that is missing, plan becomes null
  // and the event is refused.
  if (plan == nullptr || plan->empty()) plan = plan_of(ObjectAt(top, "raw"));
  if (plan == nullptr) return std::nullopt;
  std::vector<types::TodoItem> items;
  for (const bj::value& step : *plan) {
    // A malformed step is skipped on its own and the rest of the plan still counts, unlike in
    // ParsePlanDelta, where one bad member refuses the event.
    if (!step.is_object()) continue;
    std::string text, status;
    if (!TextAt(step.as_object(), "step", &text) || !TextAt(step.as_object(), "status", &status)) {
      continue;
    }
    if (IsBlank(text)) continue;
    items.push_back(types::TodoItem{.content = std::string(base::TrimSpace(text)),
                                    .status = NormalizeTodoStatus(status)});
  }
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<types::ContextWindow> ParseContextWindow(const base::json::Value& raw) {
  const bj::object* usage = ObjectAt(raw.object(), "tokenUsage");
  if (usage == nullptr) return std::nullopt;
  types::ContextWindow w;
  w.total_tokens = IntAt(ObjectAt(usage, "last"), "totalTokens");
  // The total stands in when the last count is 0 or missing: last 0, total 40 and a window of 1000
  // give 40 of 1000.
  if (w.total_tokens == 0) w.total_tokens = IntAt(ObjectAt(usage, "total"), "totalTokens");
  w.model_context_window = IntAt(usage, "modelContextWindow");
  // With both numbers unknown the caller keeps the window it has stored instead of overwriting it
  // with zeros.
  if (w.total_tokens == 0 && w.model_context_window == 0) return std::nullopt;
  return w;
}

// A missing id or text comes back as ""; only a member of another kind gives nullopt. The caller
// checks for blank text.
std::optional<std::pair<std::string, std::string>> ParseUnknownPlan(const base::json::Value& raw) {
  const bj::object* o = raw.object();
  if (o == nullptr) return std::nullopt;
  std::string id, text;
  if (!TextAt(*o, "id", &id) || !TextAt(*o, "text", &text)) return std::nullopt;
  return std::pair{id, text};
}

}  // namespace

// Finds what to append to the text already sent. After "Hel", "Hello" gives "lo" and a second
// "Hello" gives "".
std::string MessageDelta(std::string_view previous, std::string_view text) {
  if (text.empty()) return "";
  if (previous.empty()) return std::string(text);
  if (text.size() >= previous.size() && text.starts_with(previous)) {
    return std::string(text.substr(previous.size()));
  }
  // The text was rewritten, not extended. Chunks can only add, so the new text goes out whole:
  // "Hello" followed by "Help" gives "Help".
  return std::string(text);
}

// Lower case first, so "inProgress" and "InProgress" both match "inprogress". Any other word, and
// an empty status, counts as pending.
std::string NormalizeTodoStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "done" || s == "complete" || s == "completed") return "completed";
  if (s == "running" || s == "inprogress" || s == "in_progress") return "in_progress";
  return "pending";
}

// Negative counts are taken as 0. If nothing is left the result is nullopt, which tells "no usage
// reported" from a real count.
std::optional<types::TokenUsage> CodexTokenUsage(const ct::Usage& usage) {
  const int64_t in = std::max<int64_t>(usage.input_tokens, 0);
  const int64_t cached = std::max<int64_t>(usage.cached_input_tokens, 0);
  const int64_t out = std::max<int64_t>(usage.output_tokens, 0);
  if (in == 0 && cached == 0 && out == 0) return std::nullopt;
  // Input is raised to the cached count when that is larger, so cache reads never exceed the
  // input: 3 in and 5 cached give 5 and 5.
  return types::TokenUsage{
      .input_tokens = std::max(in, cached), .output_tokens = out, .cache_read_tokens = cached};
}

// Calls the handler on the caller's thread with the thread id held at this moment. Callers must
// not hold mu_, since it is locked here.
void Session::Emit(std::string_view type, types::EventData data) {
  types::UpdateHandler handler;
  std::string id;
  {
    // Handler and id are copied under the lock and the call is made after its release, so a
    // handler that comes back into the session for mu_ does not deadlock.
    std::shared_lock lock(mu_);
    handler = on_update_;
    id = thread_id_;
  }
  if (handler) handler(std::string(type), id, data);
}

// Writes the item as decoded, before any mapping, so a tool item that MapToolItem cannot map is in
// the debug log too.
void Session::LogRawToolItem(const ct::ThreadItem& item) {
  if (!debug_log_ || !IsToolItem(item)) return;
  debug_log_->AppendRaw(base::json::Write(item.ToJson()));
}

// Turns deltas into whole texts: "a", "\n", "b" for one id go out as "a", "a\n", "a\nb", each with
// delta false. The texts belong to the session, not to one stream.
types::PlanUpdate Session::AccumulatePlanUpdate(std::string id, std::string delta) {
  const std::string key(base::TrimSpace(id));
  // Without an id there is no text to add to, so the piece goes out alone, marked as a delta.
  if (key.empty()) return types::PlanUpdate{.id = id, .content = delta, .delta = true};
  std::unique_lock lock(mu_);
  std::string& text = plan_text_by_id_[key];
  text += delta;
  return types::PlanUpdate{.id = id, .content = text, .delta = false};
}

// False means not handled, and the caller then logs the event. That covers unknown types as well
// as known ones whose body does not parse.
bool Session::HandleRawEvent(const ct::RawEvent& ev) {
  const std::string type = NormalizeEventType(ev.type);
  if (type == "item.plan.delta") {
    std::optional<PlanDelta> d = ParsePlanDelta(ev.raw);
    if (!d) return false;
    // The argument is evaluated first, so AccumulatePlanUpdate has released mu_ by the time Emit
    // locks it.
    Emit(types::kEventPlanUpdate, AccumulatePlanUpdate(d->id, d->delta));
    return true;
  }
  if (type == "turn.plan.updated") {
    auto items = ParseTurnPlanUpdate(ev.raw);
    if (!items) return false;
    Emit(types::kEventTodoUpdate, types::TodoUpdate{.items = std::move(*items)});
    return true;
  }
  // Known, with nothing to show; true keeps it out of the unhandled log.
  if (type == "thread.status.changed") return true;
  if (type == "thread.tokenUsage.updated") {
    std::optional<types::ContextWindow> w = ParseContextWindow(ev.raw);
    if (!w) return false;
    // No event is sent here. The window is kept until TurnCompleted puts it into the message_done
    // event.
    std::unique_lock lock(mu_);
    context_window_ = *w;
    return true;
  }
  return false;
}

// True means the kind was recognised, even if nothing was sent, as for a blank plan. Agent
// messages give false and are left to the caller.
bool Session::HandleNonToolItem(const ct::ThreadItem& item, bool started) {
  if (auto* todo = dynamic_cast<const ct::TodoListItem*>(&item)) {
    std::vector<types::TodoItem> items;
    for (const ct::TodoItem& e : todo->items) {
      if (IsBlank(e.text)) continue;
      items.push_back(types::TodoItem{.content = std::string(base::TrimSpace(e.text)),
                                      .status = e.completed ? "completed" : "pending"});
    }
    Emit(types::kEventTodoUpdate, types::TodoUpdate{.items = std::move(items)});
    return true;
  }
  // Plan items have no class of their own here and are told by the type string. Their text is
  // complete, so it goes out directly and leaves plan_text_by_id_ alone.
  if (auto* u = dynamic_cast<const ct::UnknownItem*>(&item); u && u->type == "plan") {
    auto plan = ParseUnknownPlan(u->raw);
    if (plan && !IsBlank(plan->second)) {
      Emit(types::kEventPlanUpdate,
           types::PlanUpdate{.id = plan->first,
                             .content = std::string(base::TrimSpace(plan->second))});
    }
    return true;
  }
  if (auto* c = dynamic_cast<const ct::CompactedItem*>(&item)) {
    Emit(types::kEventCompactNotice,
         types::CompactNotice{
             .id = c->id, .status = started ? "running" : "complete", .summary = c->summary});
    return true;
  }
  if (auto* r = dynamic_cast<const ct::ReasoningItem*>(&item)) {
    // Thoughts wait for an update or the completion. The parts are joined first and trimmed after,
    // so " a" and "b " become "a\nb".
    if (started) return true;
    const std::string text(base::TrimSpace(base::JoinStrings(r->summary, "\n")));
    if (!text.empty())
      Emit(types::kEventThoughtChunk, types::ThoughtChunk{.id = r->id, .content = text});
    return true;
  }
  return false;
}

// The event's own message comes first, then the nested one. Details follow in brackets unless they
// repeat it: "gone" with details "503" gives "gone (503)". If all are blank, the result is empty.
std::string ThreadErrorText(const ct::ThreadErrorEvent& e) {
  std::string msg(base::TrimSpace(e.message));
  if (msg.empty() && e.error) msg = std::string(base::TrimSpace(e.error->message));
  if (e.error) {
    const std::string details(base::TrimSpace(e.error->additional_details));
    if (!details.empty() && details != msg)
      msg = msg.empty() ? details : msg + " (" + details + ")";
  }
  return msg;
}

void Session::EmitMessageDelta(const ct::AgentMessageItem& item,
                               std::map<std::string, std::string>* texts) {
  // A reference into the map, empty for an id not seen before, so the first text of a message is
  // sent whole.
  std::string& previous = (*texts)[item.id];
  std::string piece = MessageDelta(previous, item.text);
  // Must come after MessageDelta, which compares with the old text. It is stored even when the
  // text was rewritten, so the next piece is measured against the newest version.
  previous = item.text;
  if (!piece.empty())
    Emit(types::kEventMessageChunk, types::MessageChunk{.content = std::move(piece)});
}

void Session::TurnCompleted(const ct::TurnCompletedEvent& ev) {
  // Comes before Emit, which stamps message_done with the thread id held at that time.
  UpdateThreadIDFromThread();
  base::Logf("[agent/codex] output.done session=%s", session_key_);
  types::ContextWindow window;
  {
    // The inner scope drops the lock before Emit takes mu_ again.
    std::shared_lock lock(mu_);
    window = context_window_;
  }
  Emit(types::kEventMessageDone,
       types::MessageDone{.context_window = window, .token_usage = CodexTokenUsage(ev.usage)});
}

// Reads until the queue closes or the turn fails. A completed turn does not end the loop, but a
// failure returns at once and leaves later events unread.
base::Status Session::HandleStreamedEvents(const ct::StreamedTurn& stream) {
  if (!stream.events) return {};
  std::map<std::string, std::string> texts;  // agent-message id -> whole text last seen
  while (true) {
    // The library closes the queue when the turn ends or its context does.
    auto got = stream.events->Recv(base::Background());
    if (!got) return base::Unexpected(got.error());
    if (!got->has_value()) return {};
    // Keeps the event alive for this round; the item and message pointers below point into it.
    const ct::ThreadEventPtr ev = std::move(**got);
    if (!ev) continue;
    const ct::ThreadEvent& e = *ev;
    if (auto* s = dynamic_cast<const ct::ThreadStartedEvent*>(&e)) {
      SetThreadID(s->thread_id);
    } else if (dynamic_cast<const ct::TurnStartedEvent*>(&e) ||
               dynamic_cast<const ct::TurnDiffUpdatedEvent*>(&e)) {
      // nothing to show
    } else if (auto* g = dynamic_cast<const ct::ThreadGoalUpdatedEvent*>(&e)) {
      SetThreadID(g->thread_id);
    } else if (auto* gc = dynamic_cast<const ct::ThreadGoalClearedEvent*>(&e)) {
      SetThreadID(gc->thread_id);
    } else if (auto* item_ev = dynamic_cast<const ct::ItemEvent*>(&e)) {
      // An item event that is neither started nor updated is treated as completed. Updated and
      // completed ones take the same path and differ only in the log name.
      const bool started = dynamic_cast<const ct::ItemStartedEvent*>(&e) != nullptr;
      const bool updated = dynamic_cast<const ct::ItemUpdatedEvent*>(&e) != nullptr;
      if (!item_ev->item) {
        LogUnhandledEvent("event", e);
        continue;
      }
      const ct::ThreadItem& item = *item_ev->item;
      LogRawToolItem(item);
      const auto* message = dynamic_cast<const ct::AgentMessageItem*>(&item);
      if (started) {
        // A starting message is passed over without being stored in texts: "Hi" at the start and
        // "Hel" in the first update give the chunk "Hel".
        if (message != nullptr || HandleNonToolItem(item, true)) continue;
        if (auto tc = MapToolItem(item, true)) {
          Emit(types::kEventToolCall, std::move(*tc));
        } else {
          LogUnhandledEvent("item.started", e);
        }
        continue;
      }
      // Tools are tried first. The empty branch below is intended: HandleNonToolItem has already
      // sent what there was to send.
      if (auto tc = MapToolItem(item, false)) {
        Emit(types::kEventToolUpdate, std::move(*tc));
      } else if (HandleNonToolItem(item, false)) {
      } else if (message != nullptr) {
        EmitMessageDelta(*message, &texts);
      } else {
        LogUnhandledEvent(updated ? "item.updated" : "item.completed", e);
      }
    } else if (auto* done = dynamic_cast<const ct::TurnCompletedEvent*>(&e)) {
      TurnCompleted(*done);
    } else if (auto* failed = dynamic_cast<const ct::TurnFailedEvent*>(&e)) {
      base::Logf("[agent/codex] send.error session=%s err=%s", session_key_, failed->error.message);
      return base::Unexpected(base::NewError("codex turn failed: " + failed->error.message));
    } else if (auto* err = dynamic_cast<const ct::ThreadErrorEvent*>(&e)) {
      const std::string msg = ThreadErrorText(*err);
      if (err->will_retry) {
        // The app server tries again by itself (a model it cannot reach, say): the user hears
        // of every attempt, and the turn goes on until the server gives up.
        base::Logf("[agent/codex] send.retry session=%s err=%s", session_key_, msg);
        Emit(types::kEventRecovery, types::RecoveryStatus{.message = msg});
        continue;
      }
      base::Logf("[agent/codex] send.error session=%s err=%s", session_key_, msg);
      return base::Unexpected(base::NewError("codex thread error: " + msg));
    } else if (auto* raw = dynamic_cast<const ct::RawEvent*>(&e)) {
      if (!HandleRawEvent(*raw)) LogUnhandledEvent("raw_event", e);
    } else {
      LogUnhandledEvent("event", e);
    }
  }
}

}  // namespace velnor::agent::codex
