/*
 * Supplies the transports with cancellation linking, an event queue, id lookup in raw messages and
 * made-up event lines. In Subscription, producers call Offer and End while a reader blocks in
 * Wait; the queue, the end flag and the error are shared under mu_, and cv_ wakes the reader after
 * each change. EventMatchesTurn then tells whether an event belongs to a given thread or turn.
 */
#include "lib/codex/internal/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/messages.h"

namespace velnor::codex::internal {

// The new context ends with parent, and the callback on other cancels it too. The callback holds
// its own copy of cancel, not a pointer into the returned object.
std::unique_ptr<LinkedContext> Link(const base::Context& parent, const base::Context& other) {
  auto out = std::make_unique<LinkedContext>();
  std::tie(out->ctx, out->cancel) = base::WithCancel(parent);
  out->reg = other.OnDone([cancel = out->cancel] { cancel(); });
  return out;
}

// ---- messages ----

base::Result<bj::object> ParamsObject(const AppEvent& ev) {
  if (ev.params == nullptr || ev.params->is_null()) return bj::object();
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(*ev.params, "object"));
  return *o;
}

// The result refers into ev.params or to a shared static null, so it must not be used after the
// event's params are gone.
const bj::value& Params(const AppEvent& ev) {
  static const bj::value kNull;
  return ev.params == nullptr ? kNull : *ev.params;
}

// False means the event was dropped. must_keep lets the queue grow past kCapacity, but not even
// such an event is taken after End.
bool Subscription::Offer(AppEvent ev, bool must_keep) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (queue_.size() >= kCapacity && !must_keep) return false;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_all();
  return true;
}

// The first call wins and later errors are ignored. Queued events are left in place, so Wait still
// hands them out before it reports kEnded.
void Subscription::End(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

base::Error Subscription::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// A finished context outranks queued events, which then stay in the queue; events outrank the end,
// and kTimeout can arise only with a deadline. A null ctx means no cancellation.
Subscription::Next Subscription::Wait(const base::Context* ctx,
                                      std::optional<base::Clock::time_point> deadline,
                                      AppEvent* out) {
  bool ctx_done = false;
  base::Context::Registration reg;
  if (ctx != nullptr) {
    // Registered before this thread takes mu_, because the callback locks mu_ itself.
    reg = ctx->OnDone([&] {
      std::lock_guard lock(mu_);
      ctx_done = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || ended_ || ctx_done; };
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  Next result;
  if (!queue_.empty() && !ctx_done) {
    *out = std::move(queue_.front());
    queue_.pop_front();
    result = Next::kEvent;
  } else if (ctx_done) {
    result = Next::kDone;
  } else if (ended_) {
    result = Next::kEnded;
  } else {
    (void)ok;
    result = Next::kTimeout;
  }
  // Unlock before Stop: a callback already running needs mu_ to finish, so waiting for it with the
  // lock held would deadlock.
  lock.unlock();
  reg.Stop();  // the callback refers to this frame
  return result;
}

// ---- helpers ----

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsApprovalMethod(std::string_view m) {
  return m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
         m == "item/commandExecution/approvalRequested" || m == "item/fileChange/approvalRequested";
}

std::string WriteLine(const bj::value& v) { return base::json::Write(v, {.sort_keys = true}); }

namespace {

// The id of the record under outer when it has a non-empty one, else the text under flat.
std::string NestedId(std::string_view raw, std::string_view outer, std::string_view flat) {
  base::Result<bj::value> v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  const bj::object* o = v ? v->if_object() : nullptr;
  // Text that does not parse, or is not an object, gives an empty id rather than an error.
  if (o == nullptr) return {};
  if (const bj::object* inner = base::json::GetObject(*o, outer)) {
    std::string id = base::json::LooseString(*inner, "id");
    if (!id.empty()) return id;
  }
  return base::json::LooseString(*o, flat);
}

}  // namespace

std::string ExtractThreadID(std::string_view raw) { return NestedId(raw, "thread", "threadId"); }

std::string ExtractTurnID(std::string_view raw) { return NestedId(raw, "turn", "turnId"); }

// With both ids given, an event that names no thread can match on its turn alone, but one naming
// another thread is rejected: for thread a and turn 7, turn 7 without a thread passes and turn 7
// of thread b does not. With only a thread id given, the event must name that thread.
bool EventMatchesTurn(const AppEvent& ev, std::string_view thread_id, std::string_view turn_id) {
  if (thread_id.empty() && turn_id.empty()) return true;
  MessageRef ref;
  if (ev.params == nullptr || !FromJson(*ev.params, &ref)) return false;
  std::string event_turn = ref.turn_id.value_or("");
  if (event_turn.empty() && ref.turn) event_turn = ref.turn->id;
  if (!thread_id.empty() && ref.thread_id && *ref.thread_id != thread_id) return false;
  if (!turn_id.empty()) return event_turn == turn_id;
  return ref.thread_id && *ref.thread_id == thread_id;
}

// The atomic add gives concurrent callers different numbers, from 1 upwards within one process.
int64_t NextSyntheticMessageNumber() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

std::string ThreadStartedLine(std::string_view thread_id) {
  types::ThreadStartedEvent e;
  e.type = "thread.started";
  e.thread_id = thread_id;
  return WriteLine(e.ToJson());
}

// Wraps a text as a complete turn of five lines. The three item lines share one id, so they read
// as one message that starts empty and then holds the full text.
std::vector<std::string> SyntheticMessageLines(std::string_view text) {
  const std::string id = base::Sprintf("msg-synth-%d", NextSyntheticMessageNumber());
  auto line = [](types::ThreadEvent&& e, std::string_view type) {
    e.type = type;
    return WriteLine(e.ToJson());
  };
  auto item = [&](std::string_view text_so_far) {
    auto m = std::make_shared<types::AgentMessageItem>();
    m->type = "agentMessage";
    m->id = id;
    m->text = text_so_far;
    return m;
  };
  types::ItemStartedEvent started;
  started.item = item("");
  types::ItemUpdatedEvent updated;
  updated.item = item(text);
  types::ItemCompletedEvent completed;
  completed.item = updated.item;
  // The order of this list is the order of the events, and a braced list is evaluated left to
  // right.
  return {
      line(types::TurnStartedEvent(), "turn.started"),
      line(std::move(started), "item.started"),
      line(std::move(updated), "item.updated"),
      line(std::move(completed), "item.completed"),
      line(types::TurnCompletedEvent(), "turn.completed"),
  };
}

}  // namespace velnor::codex::internal
