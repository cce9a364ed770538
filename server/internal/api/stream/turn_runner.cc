// One turn of a session and its stream to the clients: the runner of the owner of the sessions'
// turns (session_turns.cc), through which every entry runs its turns.
#include "server/internal/api/stream/turn_runner.h"

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/stream/internal/ws_internal.h"

namespace velnor::api {

namespace types = agent::types;

namespace {

const base::Error kErrTurnWithoutChat = base::NewError("chat use cases not configured");

// What the callbacks of one turn use. They share it with the runner, so that a callback that
// comes after the turn (a receiver thread's later turn) still finds all of it.
struct TurnShared {
  TurnShared(SessionTurn t, SessionFanout f, StreamHub* h, base::Context c)
      : turn(std::move(t)), fanout(f), hub(h), ctx(std::move(c)) {}

  const SessionTurn turn;
  SessionFanout fanout;
  StreamHub* const hub;
  const base::Context ctx;       // the turn's; a child's end waits under it while the turn lasts
  TurnUpdateTracker tracker;     // the turn's own events
  std::atomic<bool> live{true};  // until SendMessage returns
  std::mutex children_mu;        // guards children
  std::map<std::string, std::shared_ptr<TurnUpdateTracker>> children;
};

// "session.meta.updated" for a child session, in the form the entry's clients know: the
// message runner's (with pinned_at) or the application context's (with the inferred agent).
void BroadcastChildMeta(TurnShared& sh, const session::Session* child) {
  if (sh.turn.entry != SessionTurn::Entry::kMessage) {
    sh.fanout.BroadcastSessionMetaUpdated(sh.turn.root_id, child);
    return;
  }
  if (child == nullptr) {
    sh.hub->BroadcastAll({.type = "session.meta.updated"});
    return;
  }
  boost::json::object p{{"root_id", sh.turn.root_id}, {"session", SessionMetaShapeA(*child)}};
  sh.hub->BroadcastAll({.type = "session.meta.updated", .payload = MakeJson(std::move(p))});
}

// An event of a child session after its parent's turn ended: it comes from the child's own
// background subscription, one event at a time on the subscription's thread, so it goes to the
// hub under the child's key at once. The first event of a turn marks the child replying again;
// its "message_done" ends that turn with one "session.done" with an empty id.
void ForwardBackgroundChildUpdate(TurnShared& sh, const std::string& child_key,
                                  const types::Event& ev) {
  if (!UpdateToEvent(ev.type, ev.session_id, ev.data)) return;
  const std::string& root_id = sh.turn.root_id;
  const bool done = ev.type == types::kEventMessageDone;
  if (!done && !sh.hub->IsSessionReplying(child_key)) {
    sh.fanout.SetSessionPendingReply(root_id, child_key,
                                     sh.fanout.SessionTitle(root_id, child_key));
  }
  sh.fanout.BroadcastSessionUpdate(root_id, child_key, ev);
  if (done) sh.fanout.BroadcastSessionDone(root_id, child_key, "");
}

// An event of a child session: while the turn lasts, its "message_done" waits for the child's
// stream to go quiet before the child's "session.done"; after the turn, as it comes.
void ForwardChildUpdate(TurnShared& sh, const std::string& child_key, const types::Event& ev) {
  if (!sh.live.load()) return ForwardBackgroundChildUpdate(sh, child_key, ev);
  const std::string& root_id = sh.turn.root_id;
  std::shared_ptr<TurnUpdateTracker> t;
  {
    std::lock_guard lock(sh.children_mu);
    auto& slot = sh.children[child_key];
    if (!slot) slot = std::make_shared<TurnUpdateTracker>();
    t = slot;
  }
  t->Begin();
  if (UpdateToEvent(ev.type, ev.session_id, ev.data)) {
    sh.fanout.BroadcastSessionUpdate(root_id, child_key, ev);
    if (ev.type == types::kEventMessageDone) {
      t->End();
      if (!t->WaitIdle(sh.ctx, std::chrono::milliseconds(50), std::chrono::seconds(2))) {
        base::Logf("[ws] sub-session.done.wait_timeout root=%s session=%s", root_id, child_key);
      }
      sh.fanout.BroadcastSessionDone(root_id, child_key, "");
      return;
    }
  }
  t->End();
}

}  // namespace

bool TurnDoneNotifies(TurnCanceller by) {
  return by != TurnCanceller::kServiceStop && by != TurnCanceller::kService;
}

TurnResult TurnRunner::Run(const base::Context& ctx, SessionTurn turn_in,
                           const std::function<TurnCanceller()>& canceller) const {
  auto sh = std::make_shared<TurnShared>(std::move(turn_in), fanout_, hub_, ctx);
  const SessionTurn& turn = sh->turn;
  const std::string request_id(base::TrimSpace(turn.request_id));

  usecase::SendMessageInput in;
  in.root_id = turn.root_id;
  in.runtime_root_path = turn.runtime_root_path;
  in.key = turn.key;
  in.agent = turn.user.agent;
  in.model = turn.user.model;
  in.mode = turn.user.mode;
  in.effort = turn.user.effort;
  in.fast_service = turn.user.fast_service;
  if (turn.apply_plan_mode) in.plan_mode = turn.user.plan_mode;
  in.shell = turn.shell;
  in.terminal_cols = turn.terminal_cols;
  in.content = turn.user.content;
  in.user_timestamp = turn.user.timestamp;
  in.client_ctx = turn.client_ctx;
  in.on_start = [sh](const usecase::MessageStart& st) {
    const SessionTurn& t = sh->turn;
    PendingUserMessage m = t.user;
    m.model = st.model;
    m.mode = st.mode;
    m.effort = st.effort;
    m.fast_service = st.fast_service;
    sh->fanout.BroadcastSessionUserMessageAt(t.root_id, t.key, t.session_type, t.session_name, m,
                                             st.base_exchange_seq, t.exclude_client_id, t.queued);
  };
  in.on_update = [sh](const types::Event& ev) {
    if (!sh->tracker.Begin()) return;  // the turn has ended
    sh->fanout.BroadcastSessionUpdate(sh->turn.root_id, sh->turn.key, ev);
    sh->tracker.End();
  };
  in.on_agent_defaults_changed = [sh](const std::string& agent) {
    sh->fanout.BroadcastAgentStatusChanged(agent);
  };
  in.on_sub_session_created = [sh](const session::SessionPtr& child) {
    BroadcastChildMeta(*sh, child.get());
    if (child) sh->fanout.SetSessionPendingReply(sh->turn.root_id, child->key, child->name);
  };
  in.on_sub_session_update = [sh](const std::string& child_key, const types::Event& ev) {
    ForwardChildUpdate(*sh, child_key, ev);
  };

  usecase::Service* chat = chat_ != nullptr ? chat_ : live_ != nullptr ? live_->Chat() : nullptr;
  const base::Status sent = chat != nullptr ? chat->SendMessage(ctx, std::move(in))
                                            : base::Status(base::Unexpected(kErrTurnWithoutChat));
  sh->live.store(false);
  {
    std::lock_guard lock(sh->children_mu);
    sh->children.clear();  // a callback still running holds its own tracker
  }
  // Cancelled is who asked, not what the error says: a cancel cuts the turn short wherever it
  // lands (while the agent answers, the use case then returns no error; while the turn is set
  // up, the opening reports it as its own error), and an agent's error whose text reads as a
  // cancel in a turn nobody cancelled is that agent's failure.
  TurnResult result;
  result.cancelled_by = canceller    ? canceller()
                        : ctx.Done() ? TurnCanceller::kServiceStop
                                     : TurnCanceller::kNone;
  if (result.cancelled_by != TurnCanceller::kNone) {
    result.end = TurnEnd::kCancelled;
  } else if (!sent) {
    result.end = TurnEnd::kFailed;
    result.status = sent;
  }
  if (result.end == TurnEnd::kFailed) {
    if (turn.entry == SessionTurn::Entry::kMessage) {
      base::Logf("[ws] session.message.error root=%s session=%s request=%s err=%v", turn.root_id,
                 turn.key, request_id, sent.error());
    }
    // What a chat shows: a failure that reads as a cancel shows as one, with no error.
    if (!usecase::IsCanceledTurn(sent.error())) {
      sh->fanout.BroadcastSessionError(turn.root_id, turn.key, sent.error().Message());
    }
  }
  // The agent adapters deliver every event of the turn before SendMessage returns, so none of
  // the turn's events is still to come: "session.done" needs no quiet period, only the end of
  // an event callback that is still sending (an agent's late event) and the closing of the
  // stream to any later one, so that it follows every "session.stream" of the turn.
  if (!sh->tracker.CloseAndDrain(std::chrono::seconds(2))) {
    switch (turn.entry) {
      case SessionTurn::Entry::kMessage:
        base::Logf("[ws] session.done.wait_timeout root=%s session=%s request=%s", turn.root_id,
                   turn.key, request_id);
        break;
      case SessionTurn::Entry::kTaskStage:
        base::Logf("[kanban] session.done.wait_timeout root=%s session=%s task=%s", turn.root_id,
                   turn.key, turn.task_id);
        break;
      case SessionTurn::Entry::kSchedule:
        break;
    }
  }
  if (turn.entry == SessionTurn::Entry::kMessage) {
    base::Logf("[ws] session.done root=%s session=%s request=%s", turn.root_id, turn.key,
               request_id);
  }
  // A turn the service cut is not done: nobody is told that it is.
  result.notified = TurnDoneNotifies(result.cancelled_by);
  sh->fanout.BroadcastSessionDone(turn.root_id, turn.key, request_id, result.notified);
  return result;
}

}  // namespace velnor::api
