// The HTTP API's route table: every family's routes joined in one router, the protected ones
// behind the protection, the browser application for every path no route takes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "lib/net/router.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/route.h"

namespace velnor::agent::providers {
class ConfigWriter;
}  // namespace velnor::agent::providers

namespace velnor::api {

class AppContext;
class TurnSubmitter;
class FrontendRoutes;
class FileRoutes;
class GitRoutes;
class DirRoutes;
class PromptRoutes;
class PreferenceRoutes;
class ImportRoutes;
class SessionRoutes;
class ScheduleRoutes;
class TaskRoutes;
class GroupRoutes;
class PairingRoutes;
class RelayRoutes;
class WebPushRoutes;
class AgentRoutes;
class TransferRoutes;

// What the route families need of the running service, handed to each family as it needs.
struct APIOptions {
  // Borrowed, may be null (the routes that need it answer 503): the application context every
  // family reaches the services through.
  AppContext* app = nullptr;
  // Borrowed, may be null: the encryption manager of the protection (the application
  // context's when null) and of pairing. None at all means encryption is off.
  e2ee::Manager* e2ee = nullptr;
  // The local command-line token of this start; empty admits no command-line request.
  std::string local_cli_token;
  // The browser application's directory (empty when none was found), the service's version
  // and the title given on the command line.
  std::string static_dir;
  std::string version;
  std::string ui_title;
  // Borrowed, may be null: the owner of the sessions' turns, which runs the turns of session
  // edits and HTTP messages.
  TurnSubmitter* turns = nullptr;
  // Borrowed, may be null: the writers of the agents' own configuration that a provider
  // switch calls; and the limits of the provider probes.
  agent::providers::ConfigWriter* provider_config_writer = nullptr;
  agent::providers::ProbeOptions provider_probe;
  // The time that pairing and session edits read; the wall clock when empty.
  std::function<base::Time()> clock;
  // How a session edit waits for the running reply to stop (SessionRoutes::Deps).
  base::Duration edit_poll = std::chrono::milliseconds(50);
  base::Duration edit_timeout = std::chrono::seconds(45);
  std::function<bool(const base::Context& ctx, base::Duration d)> edit_sleep;
};

class APIRoutes {
 public:
  explicit APIRoutes(APIOptions opts);
  ~APIRoutes();
  APIRoutes(const APIRoutes&) = delete;
  APIRoutes& operator=(const APIRoutes&) = delete;

  // Every route of the API as the families give it, grouped by family, not yet protected.
  // This must outlive the handlers.
  std::vector<Route> Entries();
  // A new router with every route of the API and the not-found handler. Protected routes are
  // wrapped by the protection. This must outlive the router.
  std::unique_ptr<net::Router> Router();
  // The server's admission test (Protection::AdmissionTest); this must outlive it.
  net::AdmissionTest AdmissionTest(CORSOptions cors, net::AdmissionTest routes) const;

  const Protection& protection() const { return protection_; }

 private:
  const Protection protection_;
  std::unique_ptr<FrontendRoutes> frontend_;
  std::unique_ptr<FileRoutes> files_;
  std::unique_ptr<GitRoutes> git_;
  std::unique_ptr<DirRoutes> dirs_;
  std::unique_ptr<ImportRoutes> imports_;
  std::unique_ptr<PromptRoutes> prompts_;
  std::unique_ptr<SessionRoutes> sessions_;
  std::unique_ptr<ScheduleRoutes> schedules_;
  std::unique_ptr<TaskRoutes> tasks_;
  std::unique_ptr<GroupRoutes> groups_;
  std::unique_ptr<PairingRoutes> pairing_;
  std::unique_ptr<RelayRoutes> relay_;
  std::unique_ptr<PreferenceRoutes> preferences_;
  std::unique_ptr<AgentRoutes> agents_;
  std::unique_ptr<TransferRoutes> transfer_;
  std::unique_ptr<WebPushRoutes> web_push_;
};

// Registers the routes on the router with their body options, as they are (unprotected).
void RegisterRoutes(net::Router& router, std::vector<Route> routes);

}  // namespace velnor::api
