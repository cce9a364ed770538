// Scheduled agent prompts as the rest of the service sees them: the task records, the service's
// operations and the callbacks through which its runs report to the browsers.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/session/records.h"

namespace date {
class time_zone;
}
namespace velnor::usecase {
class Registry;
}

namespace velnor::scheduled {

// How a scheduled run reports; the application context implements it.
class SessionActivityBroadcaster {
 public:
  virtual ~SessionActivityBroadcaster() = default;
  virtual void BroadcastAgentStatusChanged(const std::string& agent) = 0;
  virtual void BroadcastScheduledTaskDone(const std::string& root_id, const std::string& task_id,
                                          const std::string& task_name,
                                          const std::string& session_key,
                                          const std::string& result) = 0;
  virtual void BroadcastScheduledTaskFailed(const std::string& root_id, const std::string& task_id,
                                            const std::string& task_name,
                                            const std::string& session_key,
                                            const std::string& error_text) = 0;
  virtual void BroadcastSessionDone(const std::string& root_id, const std::string& session_key,
                                    const std::string& request_id) = 0;
  virtual void BroadcastSessionError(const std::string& root_id, const std::string& session_key,
                                     const std::string& message) = 0;
  virtual void BroadcastSessionMetaUpdated(const std::string& root_id,
                                           const session::SessionPtr& session) = 0;
  virtual base::Status BroadcastSessionUpdate(const std::string& root_id,
                                              const std::string& session_key,
                                              const agent::types::Event& event) = 0;
  virtual void BroadcastSessionUserMessage(
      const std::string& root_id, const std::string& session_key, const std::string& session_type,
      const std::string& session_name, const std::string& agent, const std::string& model,
      const std::string& mode, const std::string& effort, const std::string& fast_service,
      bool plan_mode, const std::string& content) = 0;
  virtual void BroadcastSessionUserMessageAt(
      const std::string& root_id, const std::string& session_key, const std::string& session_type,
      const std::string& session_name, const std::string& agent, const std::string& model,
      const std::string& mode, const std::string& effort, const std::string& fast_service,
      bool plan_mode, const std::string& content, base::Time at,
      std::optional<int64_t> base_exchange_seq) = 0;
  virtual void SetSessionPendingReply(const std::string& root_id, const std::string& session_key,
                                      const std::string& session_name) = 0;
};

// The chat turn of a run: the task's prompt and settings in the chosen session.
struct SessionTurn {
  std::string root_id;
  std::string session_key;
  std::string session_name;  // the task's name, shown with its prompt
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string prompt;
  base::Time at;           // the message's time
  std::string request_id;  // the id of the session's "session.done"
};

// How a run's turn ended. A cancelled turn (its context ended, or the agent reported the
// cancel) carries no error.
struct SessionTurnResult {
  base::Status status;
  bool cancelled = false;
};

// Runs a run's chat turn as a user's message would be run, streamed live to the browsers: the
// user message, every event of the turn and of the child sessions it starts (also after the
// turn), a failure's error event, and the session's "session.done" with the turn's request id.
// The application context implements it.
class SessionTurnRunner {
 public:
  virtual ~SessionTurnRunner() = default;
  // Returns when the turn has ended and its "session.done" has gone out.
  virtual SessionTurnResult RunSessionTurn(const base::Context& ctx, const SessionTurn& turn) = 0;
};

// One scheduled task as stored in the root's "scheduled-agent-tasks.json" and as returned.
struct Task {
  std::string id;
  std::string root_id;
  std::string name;
  bool enabled = false;
  std::string task_cron;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string prompt;
  std::string new_session_cron;   // empty: keep the current session
  std::string session_key;        // the session the task writes into now
  std::string fixed_session_key;  // when set, every run goes there
  std::optional<base::Time> last_run_at;
  std::optional<base::Time> last_success_at;
  std::string last_error;
  std::optional<base::Time> last_session_reset_at;
  // Computed on every returned task, never stored. The zones say how the two times are
  // written: the local offset for the task's schedule, the zone the search started in for the
  // new-session one.
  std::optional<base::Time> next_run_at;
  std::optional<base::Time> next_new_session_at;
  bool running = false;
  const date::time_zone* next_run_zone = nullptr;          // null: UTC
  const date::time_zone* next_new_session_zone = nullptr;  // null: UTC
  base::Time created_at;
  base::Time updated_at;
};

// The stored keys in order, the computed ones with them when present; empty ones left out.
boost::json::value ToJson(const Task& t);
base::Status FromJson(const boost::json::value& v, Task* out);

// A create or replace request.
struct SaveInput {
  std::string id;  // ignored by Create
  std::string root_id;
  std::string name;
  bool enabled = false;
  std::string task_cron;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string prompt;
  std::string new_session_cron;
  std::string fixed_session_key;
};

base::Status FromJson(const boost::json::value& v, SaveInput* out);

// "scheduled service not configured", "task not found", "previous run still active".
extern const base::Error kErrNotConfigured;
extern const base::Error kErrTaskNotFound;
extern const base::Error kErrPreviousRunActive;

// The service of scheduled agent prompts. The operations of a service that keeps no tasks (the
// defaults) fail with "scheduled service not configured".
class Service {
 public:
  virtual ~Service() = default;
  // The root's tasks in file order, each with its computed fields.
  virtual base::Result<std::vector<Task>> List(const base::Context& ctx,
                                               const std::string& root_id);
  virtual base::Result<Task> Create(const base::Context& ctx, const SaveInput& in);
  virtual base::Result<Task> Update(const base::Context& ctx, const SaveInput& in);
  virtual base::Status Delete(const base::Context& ctx, const std::string& root_id,
                              const std::string& task_id);
  // Runs the task now on the caller's thread (also a disabled one) and returns it as stored
  // after the turn; the run's own failure is recorded on the task, not returned.
  virtual base::Result<Task> RunNow(const base::Context& ctx, const std::string& root_id,
                                    const std::string& task_id);
  // Registers the root's enabled scheduled tasks again, its old entries removed first.
  virtual base::Status ReloadRoot(const std::string& root_id) = 0;
  // Removes all cron entries of the root; its task file stays.
  virtual void RemoveRoot(const std::string& root_id) = 0;
};

// How the service reads the clock; the defaults are the wall clock and the machine's zone.
struct ServiceOptions {
  std::function<base::Time()> now;
  const date::time_zone* local_zone = nullptr;  // used only with use_local_zone false
  bool use_local_zone = true;
  // Test hook: called by every rewrite of a task file between its read and its write, with
  // "record" for a run's outcome and "edit" for Create, Update and Delete; and with "reload"
  // by ReloadRoot between removing a root's entries and adding them again.
  std::function<void(std::string_view step)> between_read_and_write;
};

// The service with its scheduler; Start runs it.
class TaskService : public Service {
 public:
  // Stops the scheduler and waits for the activations still running.
  ~TaskService() override = default;
  // Starts the scheduler, registers every root's tasks and stops the scheduler when ctx ends
  // (waiting for the activations still running).
  virtual void Start(const base::Context& ctx) = 0;
};

// registry, broadcaster and turns must outlive the service; broadcaster may be null (runs then
// fail with "session activity broadcaster not configured"), and so may turns (runs then fail
// with "session turn runner not configured").
std::unique_ptr<TaskService> NewService(usecase::Registry* registry,
                                        SessionActivityBroadcaster* broadcaster,
                                        SessionTurnRunner* turns, ServiceOptions opts = {});

// Finds the system's time zone, which a service that keeps local time (the default) needs when
// it is made. The zone database takes milliseconds to read: start-up has another thread do it
// meanwhile, and the service then finds it done.
void LoadLocalZone();

}  // namespace velnor::scheduled
