/*
 * Builds one payload from a notification and hands it to whichever of web push and the notify
 * script is present and enabled.
 */
#include "server/internal/api/stream/notifier.h"

#include "server/internal/notifyscript/notifyscript.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::api {

notify::Payload BuildNotificationPayload(const Notification& n) {
  // Both scheduled kinds share a builder; the flag is true for "scheduled.done" and false for
  // "scheduled.failed".
  if (n.kind == "scheduled.done" || n.kind == "scheduled.failed") {
    return notify::BuildScheduledPayload(n.root_id, n.root_title, n.task_id, n.task_name,
                                         n.session_key, n.summary, n.error_text,
                                         n.kind == "scheduled.done", n.event_id);
  }
  // Any other kind, even an unknown one, ends here, without its task fields and error_text.
  return notify::BuildSessionPayload(n.kind, n.root_id, n.root_title, n.session_key,
                                     n.session_title, n.summary, n.event_id);
}

void ServiceNotifier::Notify(const base::Context& ctx, const Notification& n) {
  // Either service may be null. Each is asked once, so the early return and the sends agree.
  const bool push = push_ != nullptr && push_->Enabled();
  const bool script = script_ != nullptr && script_->Enabled();
  if (!push && !script) return;
  notify::Payload payload = BuildNotificationPayload(n);
  if (push) push_->NotifyPayload(ctx, n.event_id, payload);
  if (script) script_->NotifyPayload(ctx, payload);
}

}  // namespace velnor::api
