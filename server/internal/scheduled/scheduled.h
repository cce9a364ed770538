// Scheduled agent prompts as the rest of the service sees them: the service's root operations
// and the callbacks through which its runs report to the browsers.
#pragma once

#include <optional>
#include <string>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/session/records.h"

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

// The cron service of scheduled agent prompts.
class Service {
 public:
  virtual ~Service() = default;
  // Registers the root's enabled scheduled tasks again, its old entries removed first.
  virtual base::Status ReloadRoot(const std::string& root_id) = 0;
  // Removes all cron entries of the root; its task file stays.
  virtual void RemoveRoot(const std::string& root_id) = 0;
};

}  // namespace velnor::scheduled
