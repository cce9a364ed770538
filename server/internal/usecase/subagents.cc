// Child sessions of a chat turn: every Claude subagent and every Codex receiver thread becomes a
// chat session of its own under the parent, fed with its events, forwarded to the clients under
// its key and stored as its agent exchanges with their auxiliary records. A receiver thread is
// followed by a background subscription that outlives the parent's turn.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace internal {

namespace types = agent::types;

// Routes subagent output into child sessions of the parent chat. A child is found through its
// agent binding or created and bound, then a shared update handler is attached to its runtime: a
// synthetic session that the Claude router feeds by hand, or a pooled Codex session that a
// background thread subscribes to. The handler buffers events under its own lock, forwards them
// under the child's key and stores reply and records at "message_done" or at the final finish.
// Binding comes before attaching, so that later events and turns reach the same child.
const char kClaudeSubagentBindingPrefix[] = "claude-subagent:";

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool isToolEvent(std::string_view type) {
  return type == types::kEventToolCall || type == types::kEventToolUpdate;
}

// The buffering and persistence of one child session's updates, shared by the handler installed
// on the child's agent session and the finish function.
class ChildUpdates {
 public:
  // The sequence starts one after what the child already holds, for example at 5 when HeldSeq() is
  // 4. It is provisional; the store's answer decides the number in the end.
  ChildUpdates(session::SessionPtr child, std::weak_ptr<types::Session> runtime,
               SubagentSessionInput in, ChildPersistence persistence)
      : child_(std::move(child)),
        runtime_(std::move(runtime)),
        in_(std::move(in)),
        persistence_(persistence),
        seq_(child_->exchanges.HeldSeq() + 1) {}

  void Handle(const types::Event& raw);
  // Stores what is buffered unless that already happened for good; announces the end with a
  // "message_done" for the child when asked and the store went through.
  void Finish(bool announce);

 private:
  void BufferLocked(session::ExchangeAux rec);
  void FlushThoughtLocked();
  // final: no later turn of this attachment is stored. True when a reply was stored whole.
  bool FinishLocked(bool final);
  void Forward(const types::Event& ev) const {
    if (in_.on_update) in_.on_update(child_->key, ev);
  }

  const session::SessionPtr child_;
  const std::weak_ptr<types::Session> runtime_;  // weak: the runtime holds this handler
  const SubagentSessionInput in_;
  const ChildPersistence persistence_;

  std::mutex mu_;  // guards the buffers below and the flags
  std::string reply_;
  std::string last_event_type_;
  std::string thought_;
  std::string thought_id_;
  std::vector<session::ExchangeAux> buffered_;
  int64_t seq_;
  bool finished_ = false;  // nothing more is stored
  bool stored_ = false;    // a reply of this attachment has been stored
  bool unstored_ = false;  // events arrived since the last store
};

// The line is taken from the reply as it stands now, so the record remembers where in the text it
// occurred. Buffering later, after more text has arrived, would move it.
void ChildUpdates::BufferLocked(session::ExchangeAux rec) {
  rec.seq = seq_;
  rec.line = CurrentAssistantLine(reply_);
  buffered_.push_back(std::move(rec));
}

// A run of thought chunks becomes one record. A run of blanks leaves no record, but its text and
// id are cleared all the same so that they can't leak into the next run.
void ChildUpdates::FlushThoughtLocked() {
  if (!blank(thought_)) BufferLocked({.thought = thought_, .thought_id = thought_id_});
  thought_.clear();
  thought_id_.clear();
}

// Takes one event from the runtime: updates the buffers under the lock, stores the turn if the
// event ends it, and then forwards the compacted event.
void ChildUpdates::Handle(const types::Event& raw) {
  types::Event ev = raw;
  const std::string& type = ev.type;
  types::Event forward;
  {
    std::lock_guard lock(mu_);
    // A "message_done" brings no content, so a second one straight after a store leaves this flag
    // false and nothing is stored twice.
    if (type != types::kEventMessageDone) unstored_ = true;
    // Closing the old thought run comes first, so that its record stands before the record of the
    // event that ended it and carries the line reached before any new text.
    if (EndsThoughtRun(type)) FlushThoughtLocked();
    CollectThoughtChunk(ev, &thought_, &thought_id_);
    // Clients get the compacted copy, while the buffers below take their records from the full
    // event.
    forward = CompactAgentUpdate(ev);
    if (const auto* call = std::get_if<types::ToolCall>(&ev.data);
        call && isToolEvent(type) && ShouldPersistToolCallAux(*call)) {
      // A persisted tool call goes to two places: the buffer, for the turn's final store, and the
      // store's pending records, which FinishLocked reads back and then clears.
      BufferLocked({.tool_call = *call});
      (void)in_.manager->UpsertPendingExchangeAux(base::Background(), child_->key,
                                                  session::ExchangeAux{.tool_call = *call});
    } else if (const auto* plan = std::get_if<types::PlanUpdate>(&ev.data);
               plan && type == types::kEventPlanUpdate && !blank(plan->content)) {
      BufferLocked({.plan = *plan});
    } else if (const auto* todo = std::get_if<types::TodoUpdate>(&ev.data);
               todo && type == types::kEventTodoUpdate && todo->items && !todo->items->empty()) {
      BufferLocked({.todo = *todo});
    } else if (const auto* c = std::get_if<types::CompactNotice>(&ev.data);
               c && type == types::kEventCompactNotice) {
      BufferLocked({.compact = *c});
    }
    if (type == types::kEventMessageChunk) {
      if (const auto* chunk = std::get_if<types::MessageChunk>(&ev.data)) {
        // The type passed in is that of the previous event, which lets the append tell a continued
        // text from one resumed after a tool call or thought. It must therefore be updated only
        // afterwards.
        reply_ = AppendResponseChunk(std::move(reply_), last_event_type_, chunk->content);
        last_event_type_ = type;
      }
    } else if (type == types::kEventThoughtChunk || isToolEvent(type) ||
               type == types::kEventTodoUpdate || type == types::kEventPlanUpdate ||
               type == types::kEventCompactNotice) {
      // Event types not named here leave the last type as it was, so they don't count as a break
      // in the reply.
      last_event_type_ = type;
    }
    // The store is attempted before the event is forwarded, so a client that reloads the child on
    // "message_done" does not get ahead of it.
    if (type == types::kEventMessageDone) FinishLocked(false);
  }
  // Called after the lock is released, so a slow callback does not hold up the buffers and may
  // lead back into this object without a deadlock.
  Forward(forward);
}

// Stores one turn: the reply as an agent exchange, then its records, then the agent state. With
// kOnce the first call is also the last; with kPerTurn each "message_done" stores its turn and
// only the final call closes the attachment.
bool ChildUpdates::FinishLocked(bool final) {
  if (finished_) return false;
  if (final || persistence_ == ChildPersistence::kOnce) finished_ = true;
  // A later turn of a subscription that brought nothing since the last store has nothing to add.
  if (stored_ && !unstored_) return false;
  session::Manager* m = in_.manager.get();
  const std::string& key = child_->key;
  // Stored under a background context: a subscription ended by its context still keeps what
  // its thread said, as a cancelled chat turn does.
  const base::Context bg = base::Background();
  // Deferred to the function's end, since the loop below still needs the pending tool calls to
  // complete the buffered ones. It also runs on the error returns.
  Defer clear_pending([&] { m->ClearPendingExchangeAux(bg, key); });
  // A thought that no other event has ended is still outside the buffer and would otherwise be
  // missing from this turn.
  FlushThoughtLocked();
  auto stored = m->AddExchangeForAgent(bg, key,
                                       session::ExchangeInput{.role = "agent",
                                                              .content = reply_,
                                                              .agent = in_.agent,
                                                              .mode = in_.mode,
                                                              .effort = in_.effort,
                                                              .fast_service = in_.fast_service});
  // The buffers are emptied before the result is checked, so the text of a turn whose store failed
  // does not show up in the next turn's reply.
  std::vector<session::ExchangeAux> records = std::move(buffered_);
  reply_.clear();
  last_event_type_.clear();
  buffered_.clear();
  stored_ = true;
  unstored_ = false;
  if (!stored) {
    base::Logf("[subagent] persist.agent.error root=%s session=%s err=%v", in_.root_id, key,
               stored.error());
    return false;
  }
  // The store returns the reply's real number. If that is 7, the buffered records are all set to
  // 7, whatever they were given, and the next turn starts at 8.
  seq_ = *stored + 1;
  // Updates of one tool call were buffered one by one, so the list is reduced first and each
  // remaining record is completed from its pending counterpart.
  for (auto& rec : DedupeExchangeAuxBuffer(records)) {
    rec.seq = *stored;  // the reply's records go with it, whatever seq it was given
    rec = HydratePendingToolCallAux(bg, m, key, std::move(rec));
    if (auto st = m->AddExchangeAux(bg, key, rec); !st) {
      base::Logf("[subagent] persist.aux.error root=%s session=%s err=%v", in_.root_id, key,
                 st.error());
      return false;
    }
  }
  // Read again after the reply was added, so the agent's position includes it; if the session
  // can't be read, the count stays 0.
  int64_t count = 0;
  if (auto now = m->Get(bg, key)) count = static_cast<int64_t>((*now)->exchanges.size());
  std::string agent_session_id;
  // The runtime may already be gone, in which case the id stays empty. For a Claude child this is
  // the synthetic session's id, which carries no binding prefix.
  if (auto rt = runtime_.lock()) agent_session_id = rt->SessionID();
  if (auto st = m->UpdateAgentState(bg, key, in_.agent, count, agent_session_id); !st) {
    base::Logf("[subagent] persist.agent_state.error root=%s session=%s err=%v", in_.root_id, key,
               st.error());
  }
  return true;
}

// Announces only what this very call stored. If the runtime's own "message_done" already stored
// the reply, FinishLocked returns false and clients don't see a second end.
void ChildUpdates::Finish(bool announce) {
  bool stored;
  {
    std::lock_guard lock(mu_);
    stored = FinishLocked(true);
  }
  if (announce && stored) {
    Forward(
        types::Event{.type = std::string(types::kEventMessageDone), .data = types::MessageDone{}});
  }
}

}  // namespace

void SyntheticAgentSession::OnUpdate(types::UpdateHandler handler) {
  std::lock_guard lock(mu_);
  on_update_ = std::move(handler);
}

// The handler is copied under the lock and called without it, so it may itself call OnUpdate, and
// replacing it does not have to wait for a running event.
void SyntheticAgentSession::Emit(const types::Event& ev) {
  types::UpdateHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_update_;
  }
  if (h) h(ev.type, ev.session_id, ev.data);
}

// Installs the handler as the runtime's only route to the child and returns the function that ends
// the attachment. The handler and that function share one ChildUpdates, so the buffers live as
// long as either is held. The context plays no part; ending is up to the caller.
std::function<void()> AttachBackgroundSessionUpdates(const base::Context&,
                                                     const session::SessionPtr& child,
                                                     const agent::SessionPtr& runtime,
                                                     const SubagentSessionInput& in,
                                                     ChildPersistence persistence) {
  auto updates = std::make_shared<ChildUpdates>(child, runtime, in, persistence);
  runtime->OnUpdate([updates](const types::EventType& type, const std::string& sid,
                              const types::EventData& data) {
    updates->Handle(types::Event{.type = type, .session_id = sid, .data = data});
  });
  return [updates] { updates->Finish(true); };
}

// The prompt names the child, cut to 48 runes; without a call or a prompt the first 16 runes of
// the agent's session id have to do.
std::string SubagentSessionName(std::string_view agent_session_id, const types::ToolCall* call) {
  if (call != nullptr) {
    if (std::string prompt = StringMeta(call->meta, "prompt"); !prompt.empty()) {
      return TruncateRunes(prompt, 48);
    }
  }
  return TruncateRunes(agent_session_id, 16);
}

// ---- Claude subagents ----

bool ClaudeSubagentRef::HasRef() const { return !blank(parent_tool_use_id) || !blank(task_id); }

// The prefixes keep a tool use id and a task id with the same text apart. The tool key comes first
// and therefore wins in FindLocked.
std::vector<std::string> ClaudeSubagentRef::Keys() const {
  std::vector<std::string> keys;
  if (!blank(parent_tool_use_id)) keys.push_back("tool:" + base::Trimmed(parent_tool_use_id));
  if (!blank(task_id)) keys.push_back("task:" + base::Trimmed(task_id));
  return keys;
}

// Text, thought and done events carry the reference in fields of their own, tool calls carry it in
// their metadata, and every other kind yields an empty reference.
ClaudeSubagentRef ClaudeSubagentRefFromUpdate(const types::EventData& data) {
  return std::visit(
      [](const auto& d) -> ClaudeSubagentRef {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, types::MessageChunk> ||
                      std::is_same_v<T, types::ThoughtChunk> ||
                      std::is_same_v<T, types::MessageDone>) {
          return {d.parent_tool_use_id, d.task_id, d.subagent_type, d.task_description};
        } else if constexpr (std::is_same_v<T, types::ToolCall>) {
          return {StringMeta(d.meta, "parentToolUseId"), StringMeta(d.meta, "taskId"),
                  StringMeta(d.meta, "subagentType"), StringMeta(d.meta, "taskDescription")};
        } else {
          return {};
        }
      },
      data);
}

// The first non-empty candidate wins: with no description but a title "Search" and a long prompt,
// the name is "Search". The ids are a last resort and are cut shorter.
std::string ClaudeSubagentSessionName(const ClaudeSubagentRef& ref, const types::ToolCall* call) {
  std::vector<std::string> candidates = {base::Trimmed(ref.task_description)};
  if (call != nullptr) {
    candidates.push_back(base::Trimmed(call->title));
    candidates.push_back(StringMeta(call->meta, "prompt"));
  }
  candidates.push_back(base::Trimmed(ref.subagent_type));
  for (const auto& c : candidates) {
    if (!c.empty()) return TruncateRunes(c, 48);
  }
  return TruncateRunes(FirstNonEmptyString({ref.parent_tool_use_id, ref.task_id}), 16);
}

namespace {
std::string sourceModel(const types::ToolCall* call) {
  return call != nullptr ? StringMeta(call->meta, "model") : "";
}
}  // namespace

std::shared_ptr<ClaudeSubagentRouter::Child> ClaudeSubagentRouter::FindLocked(
    const ClaudeSubagentRef& ref) {
  for (const auto& k : ref.Keys()) {
    if (auto it = by_ref_.find(k); it != by_ref_.end()) return it->second;
  }
  return nullptr;
}

// The synthetic session takes the subagent's own id, falling back to the child's key. That id
// matters beyond this turn, because the update handler writes it into the binding when it stores
// the reply.
std::shared_ptr<ClaudeSubagentRouter::Child> ClaudeSubagentRouter::AttachLocked(
    const session::SessionPtr& s, const ClaudeSubagentRef& ref) {
  auto runtime = std::make_shared<SyntheticAgentSession>(
      FirstNonEmptyString({ref.parent_tool_use_id, ref.task_id, s->key}));
  auto child = std::make_shared<Child>(Child{
      .key = s->key,
      .child = s,
      .runtime = runtime,
      .done = AttachBackgroundSessionUpdates(base::Background(), s, runtime, in_,
                                             ChildPersistence::kOnce),
  });
  children_.push_back(child);
  return child;
}

// Looks in this turn's table, then in the stored bindings, and creates a child only when both
// fail. A null child means that the reference holds no id; an error comes from the store.
base::Result<std::shared_ptr<ClaudeSubagentRouter::Child>> ClaudeSubagentRouter::EnsureLocked(
    const base::Context& ctx, const ClaudeSubagentRef& ref, const types::ToolCall* call) {
  // Files the child under every key of the reference. Once an event has named both tool "a" and
  // task "b", a later event with only task "b" finds the same child.
  auto remember = [&](std::shared_ptr<Child> c) {
    for (const auto& k : ref.Keys()) by_ref_[k] = c;
    return c;
  };
  if (auto found = FindLocked(ref)) return remember(found);
  const std::string id = FirstNonEmptyString({ref.parent_tool_use_id, ref.task_id});
  if (id.empty()) return std::shared_ptr<Child>();
  session::Manager* m = in_.manager.get();
  const std::string bound_id = kClaudeSubagentBindingPrefix + id;
  VELNOR_ASSIGN_OR_RETURN(auto binding,
                          m->FindAgentBindingByAgentSession(ctx, in_.agent, bound_id));
  if (!binding) {
    // Once the child's reply is stored its binding holds the subagent's id without the prefix
    // (the synthetic session's id), so a subagent that speaks again in a later turn is found
    // under that form.
    VELNOR_ASSIGN_OR_RETURN(binding, m->FindAgentBindingByAgentSession(ctx, in_.agent, id));
  }
  if (binding) {
    // An earlier turn's child is attached again, so its history goes on. It isn't new to the
    // clients, and on_created is not called.
    VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, m->Get(ctx, binding->session_key));
    return remember(AttachLocked(s, ref));
  }
  VELNOR_ASSIGN_OR_RETURN(
      session::SessionPtr s,
      m->Create(ctx, session::CreateInput{
                         .type = "chat",
                         .parent_session_key = in_.parent->key,
                         .parent_tool_call_id = FirstNonEmptyString(
                             {ref.parent_tool_use_id, call ? call->call_id : "", ref.task_id}),
                         .agent = in_.agent,
                         .model = FirstNonEmptyString({sourceModel(call), in_.model}),
                         .name = ClaudeSubagentSessionName(ref, call)}));
  // Bound before the first event is emitted, so a later turn finds this child even if no reply of
  // it gets stored.
  VELNOR_RETURN_IF_ERROR(m->UpsertAgentBinding(
      ctx, session::AgentBinding{
               .session_key = s->key, .agent = in_.agent, .agent_session_id = bound_id}));
  auto child = remember(AttachLocked(s, ref));
  // Runs before Handle emits the event that caused the creation, so clients hear of the session
  // before its first update.
  if (in_.on_created) in_.on_created(s);
  return child;
}

// Recognizes the two tool updates that end a subagent: its result, or a "claude_task" whose
// subtype is "task_notification". The summary is played to the child as a last text chunk followed
// by a done. True means that a child was ended.
bool ClaudeSubagentRouter::HandleTerminalSummaryLocked(const types::Event& ev,
                                                       const ClaudeSubagentRef& ref) {
  if (ev.type != types::kEventToolUpdate) return false;
  const auto* call = std::get_if<types::ToolCall>(&ev.data);
  if (call == nullptr) return false;
  std::string summary;
  const bool result = call->raw_type == "subagent_result";
  if (result) {
    // The first text that isn't blank is the summary; later content items are ignored.
    for (const auto& item : call->content) {
      if (!blank(item.text)) {
        summary = item.text;
        break;
      }
    }
  } else if (call->raw_type == "claude_task") {
    if (StringMeta(call->meta, "subtype") != "task_notification") return false;
    summary = StringMeta(call->meta, "summary");
  } else {
    return false;
  }
  std::shared_ptr<Child> child = FindLocked(ref);
  // Only a result may do without a matching reference. With one child open it goes to that child;
  // with two open the loop gives up, as it can't tell whose result it is.
  if (!child && result) {
    for (const auto& c : children_) {
      if (c->closed) continue;
      if (child) return false;  // more than one open: none is meant for sure
      child = c;
    }
  }
  if (!child) return false;
  // A blank summary adds no text, but the child is still ended by the done below.
  if (!blank(summary)) {
    child->runtime->Emit(types::Event{.type = std::string(types::kEventMessageChunk),
                                      .session_id = ev.session_id,
                                      .data = types::MessageChunk{.content = summary}});
  }
  child->runtime->Emit(types::Event{.type = std::string(types::kEventMessageDone),
                                    .session_id = ev.session_id,
                                    .data = types::MessageDone{}});
  // Handle and FinishAll skip closed children, so late events are not routed here and the end is
  // not repeated.
  child->closed = true;
  return true;
}

// Returns true when a child has taken the event, and false when it stays with the parent. Failures
// to find or create a child are logged and count as false, so the parent's turn goes on.
bool ClaudeSubagentRouter::Handle(const base::Context& ctx, const types::Event& ev) {
  if (!in_.parent || !in_.manager) return false;
  // Held through the emit as well, so events reach the children in the order they arrive. The
  // callbacks run under this lock and must not wait for another call of this router.
  std::lock_guard lock(mu_);
  const ClaudeSubagentRef ref = ClaudeSubagentRefFromUpdate(ev.data);
  // The summary reaches the child and stays with the parent as an ordinary update too.
  if (HandleTerminalSummaryLocked(ev, ref)) return false;
  if (!ref.HasRef()) return false;
  const auto* call = std::get_if<types::ToolCall>(&ev.data);
  if (call != nullptr && isToolEvent(ev.type) && call->kind == types::kToolKindTask &&
      call->raw_type == "claude_task") {
    return false;  // the task's own card belongs to the parent
  }
  // A task id alone never creates a child; it only leads to one that an earlier event has filed
  // under it. Creating takes a tool use id.
  if (blank(ref.parent_tool_use_id) && !FindLocked(ref)) return false;
  auto child = EnsureLocked(ctx, ref, call);
  if (!child) {
    base::Logf("[subagent/claude] session.ensure.error root=%s parent=%s ref=%s err=%v",
               in_.root_id, in_.parent->key,
               FirstNonEmptyString({ref.parent_tool_use_id, ref.task_id}), child.error());
    return false;
  }
  // Two checks in one: no child for this reference, or one that has already ended. Either way the
  // event is the parent's.
  if (!*child || (*child)->closed) return false;
  (*child)->runtime->Emit(ev);
  if (ev.type == types::kEventMessageDone) (*child)->closed = true;
  return true;
}

// Ends the children whose own end never arrived in this turn. Each stores what it has buffered and
// announces "message_done" if the store went through; children already closed are left alone.
void ClaudeSubagentRouter::FinishAll() {
  std::lock_guard lock(mu_);
  for (const auto& c : children_) {
    if (c->closed) continue;
    c->done();
    c->closed = true;
  }
}

// ---- Codex receiver threads ----

namespace {

// The running subscriptions by key, and the threads that run them. A thread that ended is
// joined by the next start or wait.
class Subscriptions {
 public:
  static Subscriptions& Get() {
    static auto* s = new Subscriptions;  // lives for the process, as the other use-case tables
    return *s;
  }

  // Runs body on a thread of its own unless key runs already.
  bool Start(const std::string& key, std::function<void()> body) {
    std::vector<std::jthread> ended;
    std::lock_guard lock(mu_);
    // The insert doubles as the check: a second start for a key that is still running changes
    // nothing, so repeated updates of one tool call don't subscribe twice.
    if (!keys_.insert(key).second) return false;
    ended = TakeEndedLocked();
    const uint64_t id = ++next_id_;
    // The thread's End waits for this lock, so it finds its own entry.
    threads_.emplace(id, std::jthread([this, key, id, body = std::move(body)] {
                       body();
                       End(key, id);
                     }));
    return true;
    // ended joins here, after the lock is released (members destruct in reverse order).
  }

  // Returns true once no subscription is running, or false if the context ends first. It only
  // waits and does not stop anything.
  bool Wait(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      // Taking the lock before notifying closes the gap between the waiter's check of the context
      // and its going to sleep, in which the wake-up would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::vector<std::jthread> ended;
    bool idle;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return keys_.empty() || ctx.Done(); });
      idle = keys_.empty();
      // Collected under the lock but joined when the vector is destroyed on return, so the threads
      // that had ended are fully gone by the time the caller goes on.
      ended = TakeEndedLocked();
    }
    reg.Stop();
    return idle;
  }

 private:
  // Runs on the subscription's own thread, which can't join itself. It only notes its id, and a
  // later Start or Wait takes the handle and joins it.
  void End(const std::string& key, uint64_t id) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
    ended_.push_back(id);
    cv_.notify_all();
  }

  std::vector<std::jthread> TakeEndedLocked() {
    std::vector<std::jthread> out;
    for (uint64_t id : ended_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        out.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    ended_.clear();
    return out;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::set<std::string> keys_;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> ended_;
  uint64_t next_id_ = 0;
};

// The body of a subscription thread: opens the receiver thread as a pooled session of the child,
// attaches the update handler and blocks until the event stream ends.
void runSubscription(const session::SessionPtr& child, const std::string& thread_id,
                     const SubagentSessionInput& in) {
  // Derived from the pool's context and not from the parent turn's, so the end of that turn leaves
  // the subscription running while the pool's end stops it.
  auto [ctx, cancel] = base::WithCancel(in.pool->Context());
  const std::shared_ptr<TurnTable> turns = in.turns;
  // The subscription counts as the child's active turn, so canceling the child by its key ends it.
  if (turns) turns->Register(in.root_id, child->key, [cancel] { cancel(); });
  Defer unregister([&] {
    if (turns) turns->Unregister(in.root_id, child->key);
    cancel();
  });

  const std::string pool_key = AgentPoolSessionKey(child->key, in.agent);
  // Stays 0 when this agent has no recorded position in the child.
  int64_t ctx_seq = 0;
  if (auto it = child->agent_ctx_seq.find(in.agent); it != child->agent_ctx_seq.end()) {
    ctx_seq = it->second;
  }
  const types::ToolCall& call = in.tool_call;
  // Passing the thread's id attaches to the thread that the parent's agent started. Model and
  // effort come from the tool call first and from the parent's input only where the call names
  // none.
  auto opened = in.pool->GetOrCreate(
      ctx, agent::OpenSessionInput{
               .session_key = pool_key,
               .agent_name = in.agent,
               .model = FirstNonEmptyString({StringMeta(call.meta, "model"), in.model}),
               .mode = in.mode,
               .effort = FirstNonEmptyString({StringMeta(call.meta, "reasoningEffort"), in.effort}),
               .fast_service = in.fast_service,
               .root_path = in.root_abs,
               .agent_session_id = thread_id,
               .agent_ctx_seq = ctx_seq});
  if (!opened) {
    base::Logf("[subagent] subscription.open.error root=%s session=%s receiver=%s err=%v",
               in.root_id, child->key, thread_id, opened.error());
    return;
  }
  // From here on the session is marked as in use, so both ways out below have to call release.
  agent::ReleaseFunc release = in.pool->BeginSessionUse(pool_key);
  if (turns) turns->SetSession(in.root_id, child->key, *opened);
  auto* subscriber = types::Capability<types::ThreadEventSubscriber>(opened->get());
  if (subscriber == nullptr) {
    base::Logf("[subagent] subscription.unsupported root=%s session=%s receiver=%s", in.root_id,
               child->key, thread_id);
    release();
    return;
  }
  // Attached before subscribing, since events that arrive without the handler would reach neither
  // the clients nor the store.
  auto finish = AttachBackgroundSessionUpdates(ctx, child, *opened, in, ChildPersistence::kPerTurn);
  // An error after the context has ended is just the cancellation and is not worth a log line.
  if (auto st = subscriber->SubscribeThreadEvents(ctx); !st && !ctx.Done()) {
    base::Logf("[subagent] subscription.error root=%s session=%s receiver=%s err=%v", in.root_id,
               child->key, thread_id, st.error());
  }
  // Stores what the last turn left unfinished while the session is still in use; releasing first
  // would let the pool treat it as idle too early.
  finish();
  release();
}

}  // namespace

// Finds the child bound to the thread or creates and binds one, so repeated calls for one thread
// give the same session. Only a newly created child is announced through on_created, after its
// binding is in place.
base::Result<session::SessionPtr> EnsureSubagentSession(const base::Context& ctx,
                                                        const std::string& thread_id,
                                                        const SubagentSessionInput& in) {
  session::Manager* m = in.manager.get();
  VELNOR_ASSIGN_OR_RETURN(auto binding,
                          m->FindAgentBindingByAgentSession(ctx, in.agent, thread_id));
  if (binding) return m->Get(ctx, binding->session_key);
  VELNOR_ASSIGN_OR_RETURN(
      session::SessionPtr s,
      m->Create(ctx, session::CreateInput{.type = "chat",
                                          .parent_session_key = in.parent->key,
                                          .parent_tool_call_id = in.tool_call.call_id,
                                          .agent = in.agent,
                                          .model = FirstNonEmptyString(
                                              {StringMeta(in.tool_call.meta, "model"), in.model}),
                                          .name = SubagentSessionName(thread_id, &in.tool_call)}));
  VELNOR_RETURN_IF_ERROR(m->UpsertAgentBinding(
      ctx, session::AgentBinding{
               .session_key = s->key, .agent = in.agent, .agent_session_id = thread_id}));
  if (in.on_created) in.on_created(s);
  return s;
}

void StartSubagentSubscription(const session::SessionPtr& child, const std::string& thread_id,
                               const SubagentSessionInput& in) {
  // Root, child and thread together identify a subscription, as in "root:child:thread", so several
  // threads of one parent are followed side by side.
  const std::string key = in.root_id + ":" + child->key + ":" + thread_id;
  Subscriptions::Get().Start(key,
                             [child, thread_id, in] { runSubscription(child, thread_id, in); });
}

// Works on "collabToolCall" calls alone and does nothing without a parent, pool or manager. Each
// receiver thread named in the call gets its child session and its subscription.
void EnsureSubagentSessions(const base::Context& ctx, const SubagentSessionInput& in) {
  if (!in.parent || in.pool == nullptr || !in.manager ||
      in.tool_call.raw_type != "collabToolCall") {
    return;
  }
  for (const std::string& raw : StringSliceMeta(in.tool_call.meta, "receiverThreadIds")) {
    const std::string id = base::Trimmed(raw);
    if (id.empty()) continue;
    auto child = EnsureSubagentSession(ctx, id, in);
    if (!child) {
      base::Logf("[subagent] session.ensure.error root=%s parent=%s receiver=%s err=%v", in.root_id,
                 in.parent->key, id, child.error());
      // One thread that fails does not keep the remaining ones from being followed.
      continue;
    }
    StartSubagentSubscription(*child, id, in);
  }
}

}  // namespace internal

// Covers the subscriptions of the whole process, whatever their root. They end through their
// pool's context, a cancel of the child's turn or the end of their stream; without one of these
// the wait lasts until ctx is done.
bool WaitSubagentSubscriptions(const base::Context& ctx) {
  return internal::Subscriptions::Get().Wait(ctx);
}

}  // namespace velnor::usecase
