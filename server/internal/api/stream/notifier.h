// The notifications of the live stream as payloads for Web Push and the notification script.
#pragma once

// ws.h holds optional objects by value.
#include <boost/json/object.hpp>

#include "server/internal/api/stream/ws.h"
#include "server/internal/notify/payload.h"

namespace velnor::notifyscript {
class Service;
}
namespace velnor::webpush {
class Service;
}

namespace velnor::api {

// The payload of one notification: a session kind or a scheduled one.
notify::Payload BuildNotificationPayload(const Notification& n);

// Builds each notification's payload and hands it to both senders (either may be null), each of
// which delivers on threads of its own.
class ServiceNotifier final : public Notifier {
 public:
  ServiceNotifier(webpush::Service* push, notifyscript::Service* script)
      : push_(push), script_(script) {}
  void Notify(const base::Context& ctx, const Notification& n) override;

 private:
  webpush::Service* const push_;
  notifyscript::Service* const script_;
};

}  // namespace velnor::api
