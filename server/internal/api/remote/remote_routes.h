// The routes of remote access: pairing (opening an encryption session), the relay and
// Quillet, and Web Push.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::e2ee {
class Manager;
}  // namespace velnor::e2ee

namespace velnor::relay {
class Manager;
struct Status;
}  // namespace velnor::relay

namespace velnor::api {

class AppContext;
class Protection;

// Time a pairing request has for its whole body.
inline constexpr std::chrono::milliseconds kPairingBodyTimeout{10000};

// Admission of pairing attempts, for all clients together: attempts are admitted at least 3 s
// apart, and while 4 or more admitted attempts still run every new one waits at least 1 s more.
class PairingLimiter {
 public:
  struct Decision {
    bool admitted = false;
    std::chrono::nanoseconds wait{0};  // how long a refused attempt has to wait
  };
  // Admits the attempt (moving the next admission 3 s past now) or refuses it with the wait;
  // a refusal changes nothing.
  Decision Begin(base::Time now);
  // Ends an admitted attempt.
  void Finish();

 private:
  std::mutex mu_;    // guards next_ and in_flight_
  base::Time next_;  // the zero time admits at once
  int in_flight_ = 0;
};

class PairingRoutes {
 public:
  struct Deps {
    // Borrowed, may be null: the encryption manager; pairing answers 403 "e2ee_required"
    // without one or while it is off.
    e2ee::Manager* e2ee = nullptr;
    // The time the pairing limiter reads; the wall clock when empty.
    std::function<base::Time()> clock;
  };
  explicit PairingRoutes(Deps deps) : deps_(std::move(deps)) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  // POST /api/e2ee/open: opens an encryption session for a client that proves the pairing secret.
  void HandleE2EEOpen(net::Request& req, net::Response& resp);

  const Deps deps_;
  // Admission of POST /api/e2ee/open.
  PairingLimiter pairing_limiter_;
};

class RelayRoutes {
 public:
  struct Deps {
    AppContext* app = nullptr;  // borrowed, may be null: the routes answer 503
    // Borrowed: the protection, which the open status route applies itself.
    const Protection* protection = nullptr;
  };
  explicit RelayRoutes(Deps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleRelayStatus(net::Request& req, net::Response& resp);
  void HandleRelayBindStart(net::Request& req, net::Response& resp);
  void HandleRelayTips(net::Request& req, net::Response& resp);
  void HandleRelayServicesList(net::Request& req, net::Response& resp);
  void HandleRelayServiceSave(net::Request& req, net::Response& resp);
  void HandleRelayServiceDelete(net::Request& req, net::Response& resp);
  void HandleQuilletUserInfo(net::Request& req, net::Response& resp);
  void HandleQuilletBindStart(net::Request& req, net::Response& resp);
  // The application context's relay manager, or the 503 answered and null.
  relay::Manager* RelayManager(net::Response& resp) const;
  // "e2ee_required" and "e2ee_node_id" from the encryption manager.
  void SetRelayEncryptionFields(relay::Status& s) const;
  // The agents configuration's "quillet_url", else the built-in top-up page.
  std::string QuilletTopUpURL() const;

  const Deps deps_;
};

class WebPushRoutes {
 public:
  explicit WebPushRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  // {"enabled": false} alone without a Web Push service; the others answer 503 then.
  void HandleWebPushStatus(net::Request& req, net::Response& resp);
  void HandleWebPushSubscriptionSave(net::Request& req, net::Response& resp);
  void HandleWebPushSubscriptionDelete(net::Request& req, net::Response& resp);
  void HandleWebPushTest(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

}  // namespace velnor::api
