/*
 * Connects scheduled tasks to the parts that serve live sessions: their events go out through the
 * fan-out, and their prompts run as ordinary session turns. ScheduledBroadcaster passes each call
 * straight to fanout_ and adapts only what differs in form, namely the session pointer, the status
 * of an update and the user message. ScheduledTurnRunner builds a full session turn from the
 * shorter scheduled one, hands it to turns_ and reduces the result to a status and a cancelled
 * flag. Both pointers are used without a null check, so they must be set before the first call.
 */
#include "server/internal/api/schedules/app_scheduled.h"

#include "server/internal/api/stream/hub.h"

namespace velnor::api {

void ScheduledBroadcaster::BroadcastAgentStatusChanged(const std::string& agent) {
  fanout_->BroadcastAgentStatusChanged(agent);
}

// The arguments are all strings passed by position, so the compiler will not notice two of them
// swapped. Keep the order equal to the fan-out's.
void ScheduledBroadcaster::BroadcastScheduledTaskDone(const std::string& root_id,
                                                      const std::string& task_id,
                                                      const std::string& task_name,
                                                      const std::string& session_key,
                                                      const std::string& result) {
  fanout_->BroadcastScheduledTaskDone(root_id, task_id, task_name, session_key, result);
}

void ScheduledBroadcaster::BroadcastScheduledTaskFailed(const std::string& root_id,
                                                        const std::string& task_id,
                                                        const std::string& task_name,
                                                        const std::string& session_key,
                                                        const std::string& error_text) {
  fanout_->BroadcastScheduledTaskFailed(root_id, task_id, task_name, session_key, error_text);
}

void ScheduledBroadcaster::BroadcastSessionDone(const std::string& root_id,
                                                const std::string& session_key,
                                                const std::string& request_id) {
  fanout_->BroadcastSessionDone(root_id, session_key, request_id);
}

void ScheduledBroadcaster::BroadcastSessionError(const std::string& root_id,
                                                 const std::string& session_key,
                                                 const std::string& message) {
  fanout_->BroadcastSessionError(root_id, session_key, message);
}

// The fan-out gets a bare pointer and no share in the session; the caller's reference has to keep
// the session alive during the call.
void ScheduledBroadcaster::BroadcastSessionMetaUpdated(const std::string& root_id,
                                                       const session::SessionPtr& session) {
  fanout_->BroadcastSessionMetaUpdated(root_id, session.get());
}

// The fan-out's result is not looked at and success is returned every time, so a caller cannot
// conclude from it that a client received the update.
base::Status ScheduledBroadcaster::BroadcastSessionUpdate(const std::string& root_id,
                                                          const std::string& session_key,
                                                          const agent::types::Event& event) {
  fanout_->BroadcastSessionUpdate(root_id, session_key, event);
  return {};
}

// Gathers the loose settings into the one message that the fan-out takes. An absent
// base_exchange_seq is passed on as absent, not replaced by a number.
void ScheduledBroadcaster::BroadcastSessionUserMessageAt(
    const std::string& root_id, const std::string& session_key, const std::string& session_type,
    const std::string& session_name, const std::string& agent, const std::string& model,
    const std::string& mode, const std::string& effort, const std::string& fast_service,
    bool plan_mode, const std::string& content, base::Time at,
    std::optional<int64_t> base_exchange_seq) {
  // Designated initializers must follow the order in which the struct declares its fields. The
  // timestamp is the caller's time, not the moment of broadcasting.
  PendingUserMessage message{.agent = agent,
                             .model = model,
                             .mode = mode,
                             .effort = effort,
                             .fast_service = fast_service,
                             .plan_mode = plan_mode,
                             .content = content,
                             .timestamp = at};
  fanout_->BroadcastSessionUserMessageAt(root_id, session_key, session_type, session_name, message,
                                         base_exchange_seq);
}

void ScheduledBroadcaster::SetSessionPendingReply(const std::string& root_id,
                                                  const std::string& session_key,
                                                  const std::string& session_name) {
  fanout_->SetSessionPendingReply(root_id, session_key, session_name);
}

// The session type is fixed to "chat", and the client context names the turn's own root. The
// message leaves plan_mode at its default, which is why apply_plan_mode has to be false: the two
// belong together. The scheduled time becomes the timestamp of the prompt.
scheduled::SessionTurnResult ScheduledTurnRunner::RunSessionTurn(
    const base::Context& ctx, const scheduled::SessionTurn& turn) {
  // Plan mode stays as the session has it; the prompt shows without it.
  TurnResult r =
      turns_->Run(ctx, SessionTurn{.root_id = turn.root_id,
                                   .key = turn.session_key,
                                   .request_id = turn.request_id,
                                   .session_type = "chat",
                                   .session_name = turn.session_name,
                                   .user = PendingUserMessage{.agent = turn.agent,
                                                              .model = turn.model,
                                                              .mode = turn.mode,
                                                              .effort = turn.effort,
                                                              .fast_service = turn.fast_service,
                                                              .content = turn.prompt,
                                                              .timestamp = turn.at},
                                   .client_ctx = {.current_root = turn.root_id},
                                   .apply_plan_mode = false,
                                   .entry = SessionTurn::Entry::kSchedule});
  return {.status = std::move(r.status), .cancelled = r.cancelled()};
}

}  // namespace velnor::api
