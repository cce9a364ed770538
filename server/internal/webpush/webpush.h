// Web Push delivery as the rest of the service calls it.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "server/internal/notify/payload.h"

namespace velnor::webpush {

class Service {
 public:
  virtual ~Service() = default;
  // Delivers the payload to the stored subscriptions on a thread of its own; an id accepted in
  // the last 30 minutes is dropped. Does nothing unless enabled and configured.
  virtual void NotifyPayload(const base::Context& ctx, const std::string& event_id,
                             const notify::Payload& payload) = 0;
};

}  // namespace velnor::webpush
