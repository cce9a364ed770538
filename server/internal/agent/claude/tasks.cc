// Background tasks and subagents as the program reports them (task_started, task_progress,
// task_updated, task_notification). Their task cards are not shown yet: the dispatcher logs
// these messages raw until this handler takes them.
#include "server/internal/agent/claude/internal/session.h"

namespace velnor::agent::claude {

bool Session::HandleTaskMessage(const ::velnor::claudeagent::Message&) { return false; }

}  // namespace velnor::agent::claude
