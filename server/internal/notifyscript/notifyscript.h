// The user's notification script as the rest of the service calls it.
#pragma once

#include "lib/base/context.h"
#include "server/internal/notify/payload.h"

namespace velnor::notifyscript {

class Service {
 public:
  virtual ~Service() = default;
  // Runs the script with the payload as JSON on its standard input, on a thread of its own; an
  // event id accepted in the last 30 minutes is dropped. Nothing without a configured script.
  virtual void NotifyPayload(const base::Context& ctx, const notify::Payload& payload) = 0;
};

}  // namespace velnor::notifyscript
