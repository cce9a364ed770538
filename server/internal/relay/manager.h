// The relay manager: which relay base applies, binding by a pending code the user confirms at
// the relay, the stored credentials, the tunnel (started, restarted after a connection-mode
// change, stopped when the relay refuses the device token), the Quillet binding, and local
// services registered at the relay before they are stored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "server/internal/relay/relay.h"
#include "server/internal/relay/service.h"

namespace velnor::relay {

// The relay base of this build (the build setting VELNOR_DEFAULT_RELAY_BASE_URL), used when
// neither the environment nor start-up names one; empty in a build that sets none, which then
// reaches no relay until one is configured.
std::string_view DefaultRelayBaseURL();

struct ManagerOptions {
  std::string state_dir;
  std::string listen_addr;
  bool no_relayer = false;
  // VELNOR_RELAY_BASE_URL as start-up read it; wins over relay_base_url when not blank.
  std::string env_relay_base_url;
  // Start-up's option, else the agents configuration's "relayBaseURL"; the default when blank.
  std::string relay_base_url;
  bool tls = false;
  std::string cert_file;  // the local server's certificate (see ServiceOptions)
  // The tunnel's reconnection waits (tests shorten them).
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  // The local server's bound port (see ServiceOptions).
  std::function<int()> bound_port;
  // The local server's handler and admission test, through which relayed requests are served
  // in this process (see ServiceOptions).
  net::Handler local_handler;
  net::AdmissionTest local_admit;
};

class RelayManager final : public Manager {
 public:
  static base::Result<std::unique_ptr<RelayManager>> New(ManagerOptions opts);
  // Ends the tunnel and the poll tasks and waits for them (Stop).
  ~RelayManager() override;
  // Ends the tunnel and the poll tasks and waits for them: relayed requests being served
  // through the local handlers have returned then. Nothing starts again afterwards.
  void Stop();

  base::Status Start(const base::Context& ctx) override;
  Status GetStatus() override;
  bool NoRelayer() const override { return no_relayer_; }
  base::Result<Status> StartBinding() override;
  base::Result<QuilletStatus> StartQuilletBinding() override;
  base::Result<boost::json::object> QuilletUserInfo(const base::Context& ctx,
                                                    std::string_view purpose) override;
  void SetConnectionMode(const std::string& mode) override;
  base::Result<LocalService> SaveService(const base::Context& ctx, std::string_view slug,
                                         std::string_view name, std::string_view local_url,
                                         bool enabled) override;
  base::Status DeleteService(const base::Context& ctx, std::string_view slug) override;
  base::Result<std::vector<LocalService>> ListServices() override;

  // The relay base in force, without a trailing "/".
  std::string RelayBase();
  Service& service() { return *service_; }

 private:
  RelayManager(ManagerOptions opts, std::unique_ptr<Service> service);
  Status StatusLocked();
  QuilletStatus QuilletStatusLocked();
  bool QuilletBoundLocked();
  std::string ResolveRelayBaseLocked();
  void StartLocked(const base::Context& ctx);
  void Restart();
  void HandlePermanentRelayError(const base::Error& err);
  void StartPollingLocked(const std::string& code);
  void StartQuilletPollingLocked(const std::string& code);
  struct PollCallbacks {
    std::function<base::Status(const BindPollResult&)> confirmed;
    std::function<void(const std::string&)> failed;
    std::function<void(const std::string&)> ended;
  };
  void RunBindPollLoop(const base::Context& ctx, const std::string& code, std::string_view purpose,
                       const PollCallbacks& cb);
  base::Status RelayServiceCall(const base::Context& ctx, std::string_view method,
                                std::string_view slug, std::string_view body,
                                std::string_view failure);

  const std::unique_ptr<Service> service_;
  const bool no_relayer_;
  const std::string relay_base_;

  std::mutex mu_;  // guards the fields below
  std::optional<base::Context> ctx_;
  std::optional<base::CancelFunc> cancel_;
  bool started_ = false;
  bool polling_ = false;
  std::string pending_code_;
  base::Time pending_since_;
  std::string node_name_;
  std::string last_error_;
  std::string quillet_pending_code_;
  bool quillet_polling_ = false;
  std::string quillet_last_error_;
  // Ends every task of the manager when it goes.
  base::CancelFunc stop_tasks_;

  base::TaskGroup tasks_;  // the tunnel and the poll tasks; last, so it is joined first
};

// "pc_" and 18 random bytes in unpadded base64url.
std::string GeneratePendingCode();
// The machine's host name, trimmed; "localhost" when there is none.
std::string DefaultNodeName();
// Both non-empty and different after trimming and dropping one trailing "/".
bool RelayBaseMismatch(std::string_view base, std::string_view endpoint);

}  // namespace velnor::relay
