// One turn of a session and its stream to the clients, and how the turn ended. The session's
// turns are owned by `SessionTurns` (session_turns.h), which every entry goes through and which
// hands each turn to this runner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {

// One message to run as a turn of a session, and how its turn shows to the clients.
struct SessionTurn {
  std::string root_id;
  std::string runtime_root_path;  // the directory the agent works in; "" the root's own
  std::string key;
  std::string request_id;    // the message id of the turn's "session.done"; may be ""
  std::string session_type;  // shown with the user message
  std::string session_name;  // the title of the pending state and of the user message
  std::string shell;         // of a command session
  int64_t terminal_cols = 0;
  PendingUserMessage user;
  usecase::ClientContext client_ctx;
  std::string exclude_client_id;  // the sender, who has its own message already
  bool queued = false;            // taken out of the session's queue
  // False: the turn leaves the session's stored plan mode alone (user.plan_mode only shows).
  bool apply_plan_mode = true;
  // Who runs it, for its log lines: the message runner's ("[ws] ...") or a task stage's
  // ("[kanban] ...", with the task's id); a scheduled run logs nothing here.
  enum class Entry { kMessage, kTaskStage, kSchedule };
  Entry entry = Entry::kMessage;
  std::string task_id;
};

// Who asked a running turn to stop.
enum class TurnCanceller {
  kNone,
  kUser,         // "session.cancel", or a queued message sent at once
  kEdit,         // an edit of the session's latest message
  kServiceStop,  // the service stops
  kService,      // the service's own cancel: a task cancelled, its turn's context ended
};

// How a turn ended.
enum class TurnEnd { kCompleted, kFailed, kCancelled };

// The ending is decided by who asked for a cancel, never by an error's text: an agent's error
// that reads "cancelled" in a turn nobody cancelled is a failure. What a chat shows keeps the
// chat's own rule: a cancelled turn, and a failure whose text reads as a cancel, stream no
// "error" event.
struct TurnResult {
  TurnEnd end = TurnEnd::kCompleted;
  base::Status status;  // kFailed: the error; otherwise ok
  TurnCanceller cancelled_by = TurnCanceller::kNone;
  bool notified = false;  // the turn-done notification was sent
  bool cancelled() const { return end == TurnEnd::kCancelled; }
};

// The turn-done notification: every ending but one the service cut (its stop, its own cancel),
// whichever entry ran the turn.
bool TurnDoneNotifies(TurnCanceller by);

// Runs one turn through the chat use cases and streams it: the user message, every event, a
// failure's "error" event, then exactly one "session.done" after the last event of the turn.
// A child session's events (a Codex receiver thread) go to the child's clients, also those that
// come after the turn: the callbacks own everything they use, and reach only the fan-out, whose
// hub and live context outlive every turn.
class TurnRunner {
 public:
  // hub must outlive the callbacks of every turn (the service's hub does); live may be null;
  // chat null: the live context's chat use cases, read for each turn.
  TurnRunner(StreamHub* hub, LiveContext* live, usecase::Service* chat = nullptr)
      : fanout_(hub, live), hub_(hub), live_(live), chat_(chat) {}

  // Runs the turn under ctx on the caller's thread; returns after its "session.done".
  // canceller, asked once the use case has returned, says who asked the turn to stop; without
  // it a turn whose ctx ended was cut by the service's stop.
  TurnResult Run(const base::Context& ctx, SessionTurn turn,
                 const std::function<TurnCanceller()>& canceller = nullptr) const;

 private:
  SessionFanout fanout_;
  StreamHub* const hub_;
  LiveContext* const live_;
  usecase::Service* const chat_;
};

}  // namespace velnor::api
