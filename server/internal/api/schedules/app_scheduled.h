// What scheduled runs tell the browsers: the scheduled-task service's broadcaster over the live
// stream's session fan-out, and its turn runner, so that a scheduled turn streams like a user's
// own.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "server/internal/api/stream/session_turns.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/scheduled/scheduled.h"

namespace velnor::api {

// Lets the scheduled-task service work without knowing the live stream: one class implements the
// service's broadcaster interface over a SessionFanout, the other its turn runner over a
// TurnSubmitter. Each holds one borrowed pointer and no state of a run. The service is itself
// given both objects as plain pointers, so it must go first, then these adapters, then the stream
// objects behind them.
class ScheduledBroadcaster final : public scheduled::SessionActivityBroadcaster {
 public:
  // fanout must outlive this.
  explicit ScheduledBroadcaster(SessionFanout* fanout) : fanout_(fanout) {}

  void BroadcastAgentStatusChanged(const std::string& agent) override;
  // Names both the task and the session its run used, so that a client can tie the notice to the
  // schedule as well as to the conversation.
  void BroadcastScheduledTaskDone(const std::string& root_id, const std::string& task_id,
                                  const std::string& task_name, const std::string& session_key,
                                  const std::string& result) override;
  void BroadcastScheduledTaskFailed(const std::string& root_id, const std::string& task_id,
                                    const std::string& task_name, const std::string& session_key,
                                    const std::string& error_text) override;
  void BroadcastSessionDone(const std::string& root_id, const std::string& session_key,
                            const std::string& request_id) override;
  void BroadcastSessionError(const std::string& root_id, const std::string& session_key,
                             const std::string& message) override;
  void BroadcastSessionMetaUpdated(const std::string& root_id,
                                   const session::SessionPtr& session) override;
  // The one broadcast that returns a status: its caller can see that an update failed, while the
  // others give no sign.
  base::Status BroadcastSessionUpdate(const std::string& root_id, const std::string& session_key,
                                      const agent::types::Event& event) override;
  // Nothing calls it; it does nothing.
  void BroadcastSessionUserMessage(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&, bool,
                                   const std::string&) override {}
  // The form that counts for user messages, since the override without a time is empty. An absent
  // base_exchange_seq says that there is no number, which a plain 0 could not say.
  void BroadcastSessionUserMessageAt(const std::string& root_id, const std::string& session_key,
                                     const std::string& session_type,
                                     const std::string& session_name, const std::string& agent,
                                     const std::string& model, const std::string& mode,
                                     const std::string& effort, const std::string& fast_service,
                                     bool plan_mode, const std::string& content, base::Time at,
                                     std::optional<int64_t> base_exchange_seq) override;
  void SetSessionPendingReply(const std::string& root_id, const std::string& session_key,
                              const std::string& session_name) override;

 private:
  // The pointer is fixed at construction, but what it points to is not const, so the broadcasts
  // can still change the fan-out.
  SessionFanout* const fanout_;
};

// A scheduled run's turn through the owner of the sessions' turns.
class ScheduledTurnRunner final : public scheduled::SessionTurnRunner {
 public:
  // turns must outlive the runner.
  explicit ScheduledTurnRunner(TurnSubmitter* turns) : turns_(turns) {}

  // Callbacks handed out for the turn can fire after this has returned and the runner is gone,
  // when the turn started a receiver thread. They must therefore own what they use and not refer
  // to turn, ctx or this.
  scheduled::SessionTurnResult RunSessionTurn(const base::Context& ctx,
                                              const scheduled::SessionTurn& turn) override;

 private:
  TurnSubmitter* const turns_;
};

}  // namespace velnor::api
