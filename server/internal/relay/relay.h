// The relay binding, its tunnel, its tips and the local services it publishes, as the HTTP API
// and start-up see them: the status records and the two services' interfaces (made by
// NewManager of manager.h and NewTipsService of tips.h).
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/relay/services.h"

namespace velnor::relay {

// The relay binding as the API reports it.
struct Status {
  bool bound = false;  // "relay_bound"
  bool no_relayer = false;
  bool quillet_bound = false;
  std::string pending_code;
  std::string node_name;
  std::string node_id;
  std::string e2ee_node_id;  // left out when empty; filled by the API
  std::string relay_base_url;
  std::string node_url;
  std::string last_error;      // left out when empty
  bool e2ee_required = false;  // filled by the API
};
boost::json::object ToJson(const Status& s);

// The Quillet binding.
struct QuilletStatus {
  bool bound = false;
  std::string pending_code;  // left out when empty
  std::string relay_base_url;
  std::string topup_url;
  std::string last_error;  // left out when empty
};
boost::json::object ToJson(const QuilletStatus& s);

// One notice published by the relay.
struct Tip {
  std::string id;
  std::string badge;
  std::string eyebrow;
  std::string title;
  std::string description;
  std::string cta_label;
  std::string href;
  std::string target;
  bool dismissible = false;
};
boost::json::object ToJson(const Tip& t);
// Reads a tip; unknown keys are ignored, a wrong type is an error.
base::Status FromJson(const boost::json::value& v, Tip* out);

boost::json::object ToJson(const LocalService& s);

// The relay binding and tunnel. The defaults answer as a manager that is switched off and
// stores nothing (what tests that need only one operation build on).
class Manager {
 public:
  virtual ~Manager() = default;
  // Starts the relay once: drops credentials of another relay base, then the tunnel when bound.
  virtual base::Status Start(const base::Context& ctx) {
    (void)ctx;
    return {};
  }
  // The current status (the encryption fields empty).
  virtual Status GetStatus() { return Status{.no_relayer = true}; }
  virtual bool NoRelayer() const { return true; }
  // Starts a binding when needed; the status then carries the pending code.
  virtual base::Result<Status> StartBinding() { return GetStatus(); }
  virtual base::Result<QuilletStatus> StartQuilletBinding() { return QuilletStatus{}; }
  // The Quillet account object.
  virtual base::Result<boost::json::object> QuilletUserInfo(const base::Context& ctx,
                                                            std::string_view purpose);
  // Switches the tunnel's connection mode ("auto", "direct" or "system").
  virtual void SetConnectionMode(const std::string& mode) = 0;
  // Local services: told to the relay first, then stored.
  virtual base::Result<LocalService> SaveService(const base::Context& ctx, std::string_view slug,
                                                 std::string_view name, std::string_view local_url,
                                                 bool enabled);
  virtual base::Status DeleteService(const base::Context& ctx, std::string_view slug);
  virtual base::Result<std::vector<LocalService>> ListServices() {
    return std::vector<LocalService>{};
  }
};

// The relay's tips.
class TipsService {
 public:
  virtual ~TipsService() = default;
  // The first fetch on the caller's thread unless `background`, then a refresh every 30 min.
  virtual void Start(const base::Context& ctx, bool background) {
    (void)ctx;
    (void)background;
  }
  // The tips of the last successful fetch.
  virtual std::vector<Tip> Get() const { return {}; }
};

}  // namespace velnor::relay
