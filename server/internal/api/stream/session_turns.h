// The one owner of the sessions' turns: for each session key the running turn with its cancel
// and who asked for it, the send lock and the use cases' record of the running turn (its
// `usecase::TurnTable`, which the chat use cases reach through their registry), the jobs that
// hold the session, the queue of waiting messages (kept in the stream hub, which replays it) and
// the hand-over of an edit. Every entry that runs a turn
// goes through it: the WebSocket, the HTTP message and edit routes, the task board's stages and
// group turns, the scheduled prompts and the slash commands.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/task_group.h"
#include "server/internal/api/stream/turn_runner.h"
#include "server/internal/usecase/turn_table.h"

namespace velnor::api {

// What the board, the schedules and the session routes need of the owner of the turns.
class TurnSubmitter {
 public:
  virtual ~TurnSubmitter() = default;
  // Queues the message while the session is busy or being edited (true); otherwise starts its
  // turn at once on a thread of the owner's (false).
  virtual bool Submit(SessionTurn turn) = 0;
  // Runs the turn on the caller's thread under ctx, through its "session.done", then starts the
  // session's next queued message.
  virtual TurnResult Run(const base::Context& ctx, SessionTurn turn) = 0;
  // Runs a slash command on the caller's thread under ctx as the key's running turn (Running
  // answers for it, Cancel stops it, the key's send lock holds it), then starts the session's
  // next queued message. The command's frames are the caller's to send.
  virtual base::Status RunSlashCommand(const base::Context& ctx,
                                       usecase::RunTransientSlashCommandInput in) = 0;
  // Asks the session's running turn to stop on behalf of by.
  virtual base::Status Cancel(const base::Context& ctx, const std::string& root_id,
                              const std::string& key, TurnCanceller by) = 0;
  // Whether a turn runs in the session, or the session is held for one about to start.
  virtual bool Running(const std::string& root_id, const std::string& key) = 0;
  // The sessions that Running calls busy, but those held only for a turn about to start.
  virtual std::vector<ReplyingSessionState> ListReplying() = 0;
  // An edit of the session's latest message: Begin takes the session (false: another edit has
  // it) and shows its clients the queue that waits meanwhile, Interrupt asks its running turn to
  // stop for the edit, Finish gives it back, to the edited message's turn when there is one
  // (started at once).
  virtual bool BeginEdit(const std::string& root_id, const std::string& key) = 0;
  virtual base::Status InterruptForEdit(const std::string& root_id, const std::string& key) = 0;
  virtual void FinishEdit(const std::string& key, std::optional<SessionTurn> next) = 0;
};

class SessionTurns final : public TurnSubmitter {
 public:
  // hub and live must outlive it; chat null: the live context's. Made before any turn runs, it
  // gives the chat use cases' registry its table of send locks and running turns.
  SessionTurns(StreamHub* hub, LiveContext* live, usecase::Service* chat = nullptr);
  // Joins the threads of the turns it started.
  ~SessionTurns();
  SessionTurns(const SessionTurns&) = delete;
  SessionTurns& operator=(const SessionTurns&) = delete;

  bool Submit(SessionTurn turn) override;
  TurnResult Run(const base::Context& ctx, SessionTurn turn) override;
  base::Status RunSlashCommand(const base::Context& ctx,
                               usecase::RunTransientSlashCommandInput in) override;
  base::Status Cancel(const base::Context& ctx, const std::string& root_id, const std::string& key,
                      TurnCanceller by) override;
  bool Running(const std::string& root_id, const std::string& key) override;
  std::vector<ReplyingSessionState> ListReplying() override;
  bool BeginEdit(const std::string& root_id, const std::string& key) override;
  base::Status InterruptForEdit(const std::string& root_id, const std::string& key) override;
  void FinishEdit(const std::string& key, std::optional<SessionTurn> next) override;

  // Starts the session's next queued message when the session is free.
  void StartNextQueued(const std::string& root_id, const std::string& key);

  // The queue's changes, all made here (the hub keeps the queue and replays it); each change is
  // sent to the session's clients. A cancel freezes it, so that no waiting message starts after
  // the stopped turn (true: it changed), until the cancel fails or the next message is sent.
  bool FreezeQueue(const std::string& root_id, const std::string& key);
  void UnfreezeQueue(const std::string& root_id, const std::string& key);
  void RemoveQueued(const std::string& root_id, const std::string& key, const std::string& id);
  void UpdateQueued(const std::string& root_id, const std::string& key, const std::string& id,
                    const std::string& content);
  // Moves the message to the queue's head; false when the queue holds no such message.
  bool PromoteQueued(const std::string& root_id, const std::string& key, const std::string& id);
  // Runs the queue's head now: at once when no reply runs, else after the running reply, which
  // is asked to stop on the user's behalf (the error of that ask).
  base::Status SendQueuedNow(const base::Context& ctx, const std::string& root_id,
                             const std::string& key);

  // The send locks and running turns of the sessions, those the chat use cases reach.
  const std::shared_ptr<usecase::TurnTable>& Table() const { return table_; }

  // The service stops: a turn whose context ends from now on was cut by the stop, not by the
  // service's own cancel.
  void Stop() { stopping_.store(true); }

 private:
  struct KeyState {
    int jobs = 0;      // turns of the key between their start and their queue's next start
    int running = 0;   // turns inside the runner
    int commands = 0;  // slash commands: busy, but no reply to list
    std::string root_id;
    base::Time since;  // when the first running turn began
    TurnCanceller cancel_by = TurnCanceller::kNone;
  };

  // A message's turn on a thread of its own, under the agent pool's context.
  void Start(SessionTurn turn);
  TurnCanceller CancellerOf(const std::string& key, const base::Context& ctx);
  // Records by as the one who stops the key's running turn, unless someone asked first.
  void MarkCanceller(const std::string& key, TurnCanceller by);
  // Ends one job of the key; its state goes once no job or turn holds it.
  void ReleaseJob(const std::string& key);
  usecase::Service* Chat() const;

  StreamHub* const hub_;
  LiveContext* const live_;
  usecase::Service* const chat_;
  const std::shared_ptr<usecase::TurnTable> table_;
  const TurnRunner runner_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards keys_; never held while a turn or a broadcast runs
  std::unordered_map<std::string, KeyState> keys_;  // by session key

  base::TaskGroup threads_;  // the turns of messages; last, joined first
};

}  // namespace velnor::api
