// Streamed operations of the app server besides turns: review, shell commands, compaction,
// following a thread, goal mode with its continuation turns, and the device-code login.
#include <re2/re2.h>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/slash.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;
using Next = internal::Subscription::Next;

// Given to each pause or interrupt request sent after the caller's context has ended, when that
// context can no longer limit anything.
constexpr auto kBestEffortTimeout = std::chrono::seconds(5);
// How long a cancelled thread stream waits for an event that names the turn to interrupt.
constexpr auto kThreadStreamCancelWait = std::chrono::seconds(5);
// How long goal mode waits for a first "turn/started" before it looks at the goal's status to
// decide whether one is to be expected.
constexpr auto kFirstGoalTurnWait = std::chrono::seconds(2);

// Strict, unlike the routing in Dispatch: an event without a text "threadId" is refused. Dispatch
// also hands over events that name no thread, and this test keeps them out.
bool NamesThread(const internal::AppEvent& ev, const std::string& thread_id) {
  if (ev.params == nullptr || !ev.params->is_object()) return false;
  const bj::object& p = ev.params->as_object();
  auto it = p.find("threadId");
  return it != p.end() && it->value().is_string() && it->value().as_string() == thread_id;
}

// An end without an error, as after Close, becomes success; the end of the child's output becomes
// its error.
base::Status SubscriptionEnd(const internal::SubscriptionPtr& sub) {
  return base::StatusOf(sub->Err());
}

const RE2& MismatchPattern() {
  // Built once, on first use. The backquotes around the ids are optional, and an id runs up to the
  // next backquote or white space.
  static const RE2 re("expected active turn id `?([^`\\s]+)`? but found `?([^`\\s]+)`?");
  return re;
}

}  // namespace

// ---- the goal readers ----

std::optional<std::string> GoalStatusFromEvent(const internal::AppEvent& ev,
                                               const std::string& thread_id) {
  if (ev.method != "thread/goal/updated" || ev.params == nullptr || !ev.params->is_object()) {
    return std::nullopt;
  }
  const bj::object& p = ev.params->as_object();
  const std::string tid = base::json::LooseString(p, "threadId");
  // The event is refused only if both ids are present and differ. No value means "not a status for
  // this thread", which callers must not take for an empty status.
  if (!tid.empty() && !thread_id.empty() && tid != thread_id) return std::nullopt;
  const bj::object* goal = base::json::GetObject(p, "goal");
  if (goal == nullptr) return std::nullopt;
  std::string status = base::json::LooseString(*goal, "status");
  if (status.empty()) return std::nullopt;
  return status;
}

bool GoalClearedFromEvent(const internal::AppEvent& ev, const std::string& thread_id) {
  if (ev.method != "thread/goal/cleared") return false;
  // Missing or null params still count as a clear, as does an object without a thread id. Params
  // of another kind, such as an array, do not.
  if (ev.params != nullptr && !ev.params->is_null() && !ev.params->is_object()) return false;
  std::string tid;
  if (ev.params != nullptr && ev.params->is_object()) {
    tid = base::json::LooseString(ev.params->as_object(), "threadId");
  }
  return tid.empty() || thread_id.empty() || tid == thread_id;
}

// For "expected active turn id `t1` but found `t2`" this gives "t2", the turn that is really
// running. A text of another form gives an empty string.
std::string ActiveTurnIDFromMismatchError(const base::Error& err) {
  std::string first, second;
  if (!RE2::PartialMatch(err.Message(), MismatchPattern(), &first, &second)) return {};
  return base::Trimmed(second);
}

// Compares in lower case and accepts text around the phrase, so a prefix such as the "app server
// error" that Call puts in front does no harm.
bool IsNoActiveTurnToInterruptError(const base::Error& err) {
  return base::ToLower(err.Message()).find("no active turn to interrupt") != std::string::npos;
}

// ---- common start ----

base::Result<AppServerExec::StreamStart> AppServerExec::BeginThreadStream(
    const ExecQueue& out, const CodexExecArgs& args, bool announce_new_thread) {
  // The steps shared by review, shell, compaction and goal runs: start the child, get the thread,
  // announce it if it is new, subscribe. The caller must arrange the unsubscribe itself, right
  // after this returns.
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  StreamStart s;
  s.ctx = args.context.value_or(base::Background());
  VELNOR_ASSIGN_OR_RETURN(ThreadRef thread, EnsureThread(s.ctx, args));
  s.thread_id = thread.id;
  if (thread.created && announce_new_thread) {
    VELNOR_RETURN_IF_ERROR(SendLine(out, internal::ThreadStartedLine(thread.id)));
  }
  // Subscribed before the caller sends its request, so that notifications which overtake the reply
  // are kept.
  s.sub = Subscribe(thread.id);
  return s;
}

namespace {
// Gives the subscription back on every way out of a body, including the early returns hidden in
// the error macros. Without it Dispatch would go on filling a queue that nobody reads.
struct UnsubOnExit {
  AppServerExec* self;
  internal::SubscriptionPtr sub;
  ~UnsubOnExit() {
    if (sub) self->Unsubscribe(sub);
  }
};
}  // namespace

// ---- review ----

ExecQueue AppServerExec::RunReview(CodexExecArgs args, types::ReviewStartParams params) {
  return StartTask([this, args = std::move(args), params = std::move(params)](
                       const ExecQueue& out) { return RunReviewBody(out, args, params); });
}

base::Status AppServerExec::RunReviewBody(const ExecQueue& out, const CodexExecArgs& args,
                                          types::ReviewStartParams params) {
  VELNOR_ASSIGN_OR_RETURN(StreamStart s, BeginThreadStream(out, args, true));
  UnsubOnExit unsub{this, s.sub};
  // The thread found or created above replaces whatever thread id the caller had put into params.
  params.thread_id = s.thread_id;
  bj::value p = types::ToJson(params);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(s.ctx, "review/start", &p));
  const std::string turn_id = internal::ExtractTurnID(raw);
  // A missing turn id does not stop the review; StreamTurn is then called with an empty one.
  if (turn_id.empty()) Logf("app server: missing review turn id in response");
  return StreamTurn(s.ctx, s.thread_id, turn_id, s.sub, out, args);
}

// ---- shell commands ----

ExecQueue AppServerExec::RunShellCommand(CodexExecArgs args, std::string command) {
  return StartTask([this, args = std::move(args), command = std::move(command)](
                       const ExecQueue& out) { return RunShellBody(out, args, command); });
}

base::Status AppServerExec::RunShellBody(const ExecQueue& out, const CodexExecArgs& args,
                                         const std::string& command) {
  VELNOR_ASSIGN_OR_RETURN(StreamStart s, BeginThreadStream(out, args, true));
  UnsubOnExit unsub{this, s.sub};
  bj::value p = types::ToJson(types::ThreadShellCommandParams{s.thread_id, command});
  // Only the success of the call matters; the command's output arrives as events on the
  // subscription.
  VELNOR_RETURN_IF_ERROR(Call(s.ctx, "thread/shellCommand", &p));
  internal::LegacyLineState state;
  while (true) {
    internal::AppEvent ev;
    // No deadline is given, so the wait ends with an event, the end of the subscription or the end
    // of the caller's context.
    switch (s.sub->Wait(&s.ctx, std::nullopt, &ev)) {
      case Next::kDone:
        return base::Unexpected(s.ctx.Err());
      case Next::kEnded:
        return SubscriptionEnd(s.sub);
      case Next::kTimeout:
        continue;
      case Next::kEvent:
        break;
    }
    // No turn id is known for a shell command, so an empty one is passed. HandleTurnEvent reports
    // through done when the stream is over.
    VELNOR_ASSIGN_OR_RETURN(bool done,
                            HandleTurnEvent(s.ctx, ev, s.thread_id, "", args, state, out));
    if (done) return {};
  }
}

// ---- compaction ----

ExecQueue AppServerExec::RunCompact(CodexExecArgs args) {
  return StartTask(
      [this, args = std::move(args)](const ExecQueue& out) { return RunCompactBody(out, args); });
}

base::Status AppServerExec::RunCompactBody(const ExecQueue& out, const CodexExecArgs& args) {
  VELNOR_ASSIGN_OR_RETURN(StreamStart s, BeginThreadStream(out, args, true));
  UnsubOnExit unsub{this, s.sub};
  bj::value p = bj::object{{"threadId", s.thread_id}};
  VELNOR_RETURN_IF_ERROR(Call(s.ctx, "thread/compact/start", &p));
  internal::LegacyLineState state;
  // The id of the first compaction item seen. It stays empty until then, and both ways to finish
  // depend on it.
  std::string compaction_id;
  while (true) {
    internal::AppEvent ev;
    switch (s.sub->Wait(&s.ctx, std::nullopt, &ev)) {
      case Next::kDone:
        return base::Unexpected(s.ctx.Err());
      case Next::kEnded:
        return SubscriptionEnd(s.sub);
      case Next::kTimeout:
        continue;
      case Next::kEvent:
        break;
    }
    if (!internal::EventMatchesTurn(ev, s.thread_id, "")) continue;
    VELNOR_ASSIGN_OR_RETURN(internal::Translated tr, Translate(ev, state));
    // Some events have no line form; they are not sent on but still count for the checks below.
    if (!tr.line.empty()) VELNOR_RETURN_IF_ERROR(SendLine(out, std::move(tr.line)));
    auto [item_id, is_compaction] = internal::ContextCompactionItemID(ev);
    if (is_compaction) {
      if (compaction_id.empty()) compaction_id = item_id;
      // Ends at the completion of the remembered item. If the first item was "c1", the completion
      // of "c2" does not end the stream.
      if (ev.method == "item/completed" && item_id == compaction_id) return {};
    }
    // A second way to finish, for a turn that ends without completing the item. A turn's end that
    // comes before any compaction item belongs to something else and is passed over.
    if (tr.done && !compaction_id.empty()) return {};
  }
}

// ---- thread streams ----

ExecQueue AppServerExec::SubscribeThreadEvents(CodexExecArgs args) {
  // Subscribed before this returns, so that a request the caller sends next (a settings
  // change) cannot be answered by a notification that nobody receives.
  internal::SubscriptionPtr sub = Subscribe(base::Trimmed(args.thread_id.value_or("")));
  // The task holds its own reference to the subscription and gives it back when the body returns,
  // even if the start fails.
  return StartTask([this, args = std::move(args), sub](const ExecQueue& out) {
    UnsubOnExit unsub{this, sub};
    return SubscribeThreadEventsBody(out, args, sub);
  });
}

// Follows one thread until a turn ends. If the context ends first, a watch_only stream just stops,
// while any other stream interrupts the running turn and then reads on to that turn's end, so that
// its last lines still reach the caller.
base::Status AppServerExec::SubscribeThreadEventsBody(const ExecQueue& out,
                                                      const CodexExecArgs& args,
                                                      const internal::SubscriptionPtr& sub) {
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  StreamStart s;
  s.ctx = args.context.value_or(base::Background());
  VELNOR_ASSIGN_OR_RETURN(ThreadRef thread, EnsureThread(s.ctx, args));
  s.thread_id = thread.id;
  // The subscription was made from the id the caller gave, which may have been empty and so match
  // every thread. NamesThread narrows the events to the thread found here.
  s.sub = sub;
  internal::LegacyLineState state;
  std::string active;
  bool watch = true, cancel_requested = false, interrupt_tried = false, interrupted = false;
  std::optional<base::Clock::time_point> cancel_deadline;
  // Marked as tried before the request goes out, so there is one attempt at most. The deadline is
  // dropped because the turn's own end now finishes the stream. It needs a fresh context, since
  // the caller's has already ended.
  auto interrupt = [&]() -> base::Status {
    interrupt_tried = true;
    cancel_deadline.reset();
    auto [ictx, cancel] = base::WithTimeout(base::Background(), kBestEffortTimeout);
    VELNOR_RETURN_IF_ERROR(InterruptTurn(ictx, s.thread_id, active));
    interrupted = true;
    return {};
  };
  while (true) {
    internal::AppEvent ev;
    // Once the context has ended it is no longer watched; otherwise each further wait would return
    // kDone at once and the turn's last events would never be read.
    switch (s.sub->Wait(watch ? &s.ctx : nullptr, cancel_deadline, &ev)) {
      case Next::kDone:
        if (args.watch_only) return base::Unexpected(s.ctx.Err());
        watch = false;
        cancel_requested = true;
        if (!active.empty()) {
          VELNOR_RETURN_IF_ERROR(interrupt());
        } else {
          // No turn is known yet, so there is nothing to name in an interrupt. The loop waits 5
          // more seconds for an event that carries a turn id.
          cancel_deadline = base::Clock::now() + kThreadStreamCancelWait;
        }
        continue;
      case Next::kTimeout:
        // The deadline exists only after a cancel, so a timeout means that no turn showed up and
        // the cancel is reported.
        return base::Unexpected(s.ctx.Err());
      case Next::kEnded:
        if (base::Error e = s.sub->Err()) return base::Unexpected(e);
        // A turn that was interrupted reports the context's error even though its stream ended in
        // good order, so the caller can tell a cancel from a normal finish.
        return interrupted ? base::Status(base::Unexpected(s.ctx.Err())) : base::Status();
      case Next::kEvent:
        break;
    }
    if (!NamesThread(ev, s.thread_id)) continue;
    // Taken from the first event that carries a turn id, which also serves a caller that joins in
    // the middle of a turn.
    if (active.empty()) active = internal::EventTurnID(ev);
    // Makes up for a cancel that came before the turn was known: the first event that names it
    // triggers the interrupt.
    if (cancel_requested && !interrupt_tried && !active.empty())
      VELNOR_RETURN_IF_ERROR(interrupt());
    if (args.approval_handler && internal::IsApprovalMethod(ev.method)) {
      SubmitApproval(s.ctx, ev, args.approval_handler);
    }
    if (args.ask_user_handler && ev.method == "item/tool/requestUserInput") {
      SubmitAskUserResponse(ev, args.ask_user_handler);
    }
    VELNOR_ASSIGN_OR_RETURN(internal::Translated tr, Translate(ev, state));
    if (!tr.line.empty()) VELNOR_RETURN_IF_ERROR(SendLine(out, std::move(tr.line)));
    if (tr.done) {
      return interrupted ? base::Status(base::Unexpected(s.ctx.Err())) : base::Status();
    }
  }
}

// ---- goal mode ----

ExecQueue AppServerExec::RunGoalSet(CodexExecArgs args, types::ThreadGoalSetParams params) {
  return StartTask([this, args = std::move(args), params = std::move(params)](
                       const ExecQueue& out) { return RunGoalSetBody(out, args, params); });
}

base::Status AppServerExec::RunGoalSetBody(const ExecQueue& out, const CodexExecArgs& args,
                                           types::ThreadGoalSetParams params) {
  VELNOR_ASSIGN_OR_RETURN(StreamStart s, BeginThreadStream(out, args, true));
  UnsubOnExit unsub{this, s.sub};
  params.thread_id = s.thread_id;
  bj::value p = types::ToJson(params);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(s.ctx, "thread/goal/set", &p));
  std::optional<types::ThreadGoalSetResponse> resp;
  // An empty or null reply leaves resp without a value, and the goal's status then starts out
  // empty until an event supplies it.
  if (!raw.empty() && raw != "null")
    VELNOR_RETURN_IF_ERROR(internal::DecodeResult(raw, &resp.emplace()));
  return StreamGoalContinuation(s.ctx, s.thread_id, resp, s.sub, out, args);
}

base::Status AppServerExec::StreamGoalContinuation(
    const base::Context& ctx, const std::string& thread_id,
    const std::optional<types::ThreadGoalSetResponse>& resp, const internal::SubscriptionPtr& sub,
    const ExecQueue& out, const CodexExecArgs& args) {
  // Joins the turns of one goal into a single stream. status and cleared follow the goal, while
  // in_turn and active follow the current turn. The stream ends when a turn finishes with the goal
  // no longer active, or between turns once the goal is cleared or in a final state.
  internal::LegacyLineState state;
  std::string status = resp ? resp->goal.status : std::string();
  bool cleared = false, turn_seen = false, in_turn = false;
  std::string active;
  std::optional<base::Clock::time_point> first_turn_deadline =
      base::Clock::now() + kFirstGoalTurnWait;
  // The states in which no further turn is expected. An empty or unknown status is not among them,
  // so it does not end the stream between turns.
  auto terminal = [](const std::string& st) {
    return st == "paused" || st == "blocked" || st == "complete" || st == "usageLimited" ||
           st == "budgetLimited";
  };
  while (true) {
    internal::AppEvent ev;
    switch (sub->Wait(&ctx, first_turn_deadline, &ev)) {
      case Next::kDone:
        // The goal is paused before its turn is interrupted; an active goal could otherwise follow
        // the interrupted turn with a new one.
        PauseGoalBestEffort(thread_id);
        InterruptGoalTurnBestEffort(thread_id, active);
        return base::Unexpected(ctx.Err());
      case Next::kTimeout:
        first_turn_deadline.reset();
        // With an active goal, or after a first turn, the wait goes on without a deadline.
        // Otherwise, for example after setting the goal to "paused", no turn is coming, so the
        // caller gets a made-up message with the goal's state and the stream ends.
        if (turn_seen || status == "active") continue;
        for (std::string& line : internal::SyntheticMessageLines(
                 FormatGoalUpdatedMessage(resp ? &resp->goal : nullptr))) {
          VELNOR_RETURN_IF_ERROR(SendLine(out, std::move(line)));
        }
        return {};
      case Next::kEnded:
        return SubscriptionEnd(sub);
      case Next::kEvent:
        break;
    }
    if (ev.method == "turn/started" && NamesThread(ev, thread_id)) {
      first_turn_deadline.reset();
      turn_seen = in_turn = true;
      // An event without a turn id leaves the previous value, so that a known id is not lost.
      if (std::string t = internal::EventTurnID(ev); !t.empty()) active = t;
    }
    const bool goal_message =
        ev.method == "thread/goal/updated" || ev.method == "thread/goal/cleared";
    // An update after a clear makes the goal count as present again, so the order of the two
    // events decides.
    if (auto st = GoalStatusFromEvent(ev, thread_id)) {
      status = *st;
      cleared = false;
    }
    if (GoalClearedFromEvent(ev, thread_id)) cleared = true;
    // Tested after the status has been brought up to date. If the goal turns "complete" during the
    // turn, this is false, and the turn's end goes through HandleTurnEvent below and closes the
    // stream.
    if ((ev.method == "turn/completed" || ev.method == "turn/failed") &&
        internal::EventMatchesTurn(ev, thread_id, active) && status == "active" && !cleared) {
      // The goal goes on: the caller sees one long turn, so this turn's end is withheld.
      active.clear();
      in_turn = false;
      continue;
    }
    VELNOR_ASSIGN_OR_RETURN(bool done,
                            HandleTurnEvent(ctx, ev, thread_id, active, args, state, out));
    if (done) {
      // A finished turn ends the stream only if the goal is not active any more. Otherwise the
      // turn's state is reset and the next turn is awaited.
      if (status != "active" || cleared) return {};
      active.clear();
      in_turn = false;
    } else if (!in_turn && (cleared || terminal(status)) &&
               internal::EventMatchesTurn(ev, thread_id, "") && (turn_seen || goal_message)) {
      // Only a message of this thread ends the goal between turns; before the first turn the
      // 2-second mark decides, so that a stray notification cannot swallow the goal's answer.
      return {};
    }
  }
}

void AppServerExec::PauseGoalBestEffort(const std::string& thread_id) {
  // A blank thread id would name no goal, so nothing is sent. The result of the call is dropped
  // because the caller is already reporting its cancel.
  if (base::Trimmed(thread_id).empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBestEffortTimeout);
  bj::value p =
      types::ToJson(types::ThreadGoalSetParams{.thread_id = thread_id, .status = "paused"});
  (void)Call(ctx, "thread/goal/set", &p);
}

// Tries the known turn first. If the server says that another turn is active, that one is
// interrupted in a single second attempt, whose result is ignored.
void AppServerExec::InterruptGoalTurnBestEffort(const std::string& thread_id,
                                                const std::string& turn_id) {
  const std::string turn = base::Trimmed(turn_id);
  if (turn.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBestEffortTimeout);
  base::Status st = InterruptTurn(ctx, thread_id, turn);
  // No active turn counts as done: the turn ended by itself before the request arrived.
  if (st || IsNoActiveTurnToInterruptError(st.error())) return;
  const std::string other = ActiveTurnIDFromMismatchError(st.error());
  // Asked for "t1" and told that "t2" is running, the code goes on with "t2". If no id was found
  // or it is the same one, a second attempt would change nothing.
  if (other.empty() || other == turn) return;
  // The first attempt may have used up its time, so the second gets 5 seconds of its own.
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), kBestEffortTimeout);
  (void)InterruptTurn(ctx2, thread_id, other);
}

// ---- login ----

LoginQueue AppServerExec::LoginChatGPTDeviceCode(const base::Context& ctx) {
  // Without a buffer, each event waits until the caller takes it, so the caller should read until
  // the queue is closed.
  auto out = std::make_shared<base::Chan<types::LoginEvent>>(0);
  tasks_.Go([this, ctx, out] {
    base::Status st = LoginFlow(ctx, out);
    // Only failures of the flow itself are turned into an event here. A login that the server
    // refused has already been sent by LoginFlow, which then returns success, so the caller does
    // not see two errors.
    if (!st) {
      types::LoginEvent e;
      e.status = "error";
      e.error = st.error().Message();
      (void)out->Send(lifetime_, std::move(e));
    }
    out->Close();
  });
  return out;
}

base::Status AppServerExec::LoginFlow(const base::Context& ctx, const LoginQueue& out) {
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  // The empty id takes events of all threads, since account messages are not tied to one.
  // Subscribing before the call keeps a completion that arrives right after the reply.
  internal::SubscriptionPtr sub = Subscribe("");
  UnsubOnExit unsub{this, sub};
  bj::value p = bj::object{{"type", "chatgptDeviceCode"}};
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "account/login/start", &p));
  types::LoginAccountDeviceCodeResponse resp;
  VELNOR_RETURN_IF_ERROR(internal::DecodeResult(raw, &resp));
  const std::string login_id = base::Trimmed(resp.login_id);
  // Without an id the completion could not be matched below, and the loop would never finish.
  if (login_id.empty())
    return base::Unexpected(base::NewError("app server did not return login id"));
  auto send = [&](types::LoginEvent e) { return out->Send(lifetime_, std::move(e)); };
  // Gives the caller the address and the code to show to the user; the flow then waits for as long
  // as ctx allows.
  VELNOR_RETURN_IF_ERROR(send(types::LoginEvent{.status = "pending",
                                                .login_id = login_id,
                                                .verification_url = resp.verification_url,
                                                .user_code = resp.user_code}));
  while (true) {
    internal::AppEvent ev;
    switch (sub->Wait(&ctx, std::nullopt, &ev)) {
      case Next::kDone:
        return base::Unexpected(ctx.Err());
      case Next::kEnded:
        return SubscriptionEnd(sub);
      case Next::kTimeout:
        continue;
      case Next::kEvent:
        break;
    }
    // Passed on without ending the flow. The event carries the id of this login because the loop
    // serves just one.
    if (ev.method == "account/updated") {
      types::AccountUpdatedNotification n;
      VELNOR_RETURN_IF_ERROR(types::FromJson(internal::Params(ev), &n));
      VELNOR_RETURN_IF_ERROR(send(types::LoginEvent{
          .status = "account_updated", .login_id = login_id, .account_updated = n}));
    } else if (ev.method == "account/login/completed") {
      types::AccountLoginCompletedNotification n;
      VELNOR_RETURN_IF_ERROR(types::FromJson(internal::Params(ev), &n));
      // A completion without an id or with another id belongs to a different login and is skipped.
      // The id is trimmed as login_id was, so that stray blanks do not prevent the match.
      if (!n.login_id || base::Trimmed(*n.login_id) != login_id) continue;
      if (n.success) {
        VELNOR_RETURN_IF_ERROR(send(types::LoginEvent{.status = "success", .login_id = login_id}));
      } else {
        std::string err = base::Trimmed(n.error.value_or(""));
        // Makes sure that an error event has a text even if the server gave none or only blanks.
        if (err.empty()) err = "login failed";
        VELNOR_RETURN_IF_ERROR(
            send(types::LoginEvent{.status = "error", .login_id = login_id, .error = err}));
      }
      return {};
    }
  }
}

}  // namespace velnor::codex
