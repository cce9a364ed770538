/*
 * Builds the route families from one set of options and joins their routes into a single router.
 * Entries collects the routes as the families give them, Router wraps those not marked open with
 * the protection, and RegisterRoutes puts them on the router with their limits. Paths that no
 * route takes go to the browser application's handler. The families and the protection belong to
 * APIRoutes, while the handlers on the router point back into it.
 */
#include "server/internal/api/http/http_routes.h"

#include "server/internal/api/agents/agent_routes.h"
#include "server/internal/api/files/file_routes.h"
#include "server/internal/api/http/frontend.h"
#include "server/internal/api/remote/remote_routes.h"
#include "server/internal/api/schedules/schedule_routes.h"
#include "server/internal/api/sessions/session_routes.h"
#include "server/internal/api/tasks/task_routes.h"
#include "server/internal/api/transfer/transfer_routes.h"
#include "server/internal/api/workspace/workspace_routes.h"

namespace velnor::api {

// The protection is the first member, so it is complete when the file and relay families take its
// address, and it is destroyed after them. Keep it first in the class.
APIRoutes::APIRoutes(APIOptions opts)
    : protection_({.app = opts.app, .e2ee = opts.e2ee, .local_cli_token = opts.local_cli_token}),
      frontend_(std::make_unique<FrontendRoutes>(FrontendRoutes::Options{
          .static_dir = opts.static_dir, .version = opts.version, .ui_title = opts.ui_title})),
      files_(std::make_unique<FileRoutes>(
          FileRoutes::Deps{.app = opts.app, .protection = &protection_})),
      git_(std::make_unique<GitRoutes>(AppDeps{.app = opts.app})),
      dirs_(std::make_unique<DirRoutes>(AppDeps{.app = opts.app})),
      imports_(std::make_unique<ImportRoutes>(AppDeps{.app = opts.app})),
      prompts_(std::make_unique<PromptRoutes>(AppDeps{.app = opts.app})),
      sessions_(
          std::make_unique<SessionRoutes>(SessionRoutes::Deps{.app = opts.app,
                                                              .turns = opts.turns,
                                                              .clock = opts.clock,
                                                              .edit_poll = opts.edit_poll,
                                                              .edit_timeout = opts.edit_timeout,
                                                              .edit_sleep = opts.edit_sleep})),
      schedules_(std::make_unique<ScheduleRoutes>(AppDeps{.app = opts.app})),
      tasks_(std::make_unique<TaskRoutes>(AppDeps{.app = opts.app})),
      groups_(std::make_unique<GroupRoutes>(AppDeps{.app = opts.app})),
      pairing_(std::make_unique<PairingRoutes>(
          PairingRoutes::Deps{.e2ee = opts.e2ee, .clock = opts.clock})),
      relay_(std::make_unique<RelayRoutes>(
          RelayRoutes::Deps{.app = opts.app, .protection = &protection_})),
      preferences_(std::make_unique<PreferenceRoutes>(AppDeps{.app = opts.app})),
      agents_(std::make_unique<AgentRoutes>(
          AgentRoutes::Deps{.app = opts.app,
                            .provider_config_writer = opts.provider_config_writer,
                            .provider_probe = opts.provider_probe})),
      transfer_(std::make_unique<TransferRoutes>(AppDeps{.app = opts.app})),
      web_push_(std::make_unique<WebPushRoutes>(AppDeps{.app = opts.app})) {}

// Defined here because the header only declares the family classes, and a unique_ptr can delete
// its object only where the full type is known.
APIRoutes::~APIRoutes() = default;

std::vector<Route> APIRoutes::Entries() {
  std::vector<Route> all;
  for (std::vector<Route> family :
       {frontend_->Routes(), files_->Routes(), git_->Routes(), dirs_->Routes(), imports_->Routes(),
        prompts_->Routes(), sessions_->Routes(), schedules_->Routes(), tasks_->Routes(),
        groups_->Routes(), pairing_->Routes(), relay_->Routes(), preferences_->Routes(),
        agents_->Routes(), transfer_->Routes(), web_push_->Routes()}) {
    // The elements of an initializer list are const, so family is a copy of its vector, and its
    // routes can be moved on without touching the list.
    for (Route& r : family) all.push_back(std::move(r));
  }
  return all;
}

// Takes the routes by value and uses them up, since the handlers and gates are moved into the
// router. It adds no protection, so a caller that wants it must wrap the handlers first.
void RegisterRoutes(net::Router& router, std::vector<Route> routes) {
  for (Route& r : routes) {
    router.Handle(r.method, r.path, std::move(r.handler),
                  net::RouteOptions{.max_body_bytes = r.max_body_bytes,
                                    .never_blocks = r.never_blocks,
                                    .body_timeout = r.body_timeout,
                                    .gate = std::move(r.gate)});
  }
}

std::unique_ptr<net::Router> APIRoutes::Router() {
  auto router = std::make_unique<net::Router>();
  std::vector<Route> routes = Entries();
  for (Route& r : routes) {
    // An open route keeps its bare handler, which then has to make whatever checks it needs by
    // itself. The wrapping comes before the registration, which moves the handlers away.
    if (!r.open) r.handler = protection_.Wrap(std::move(r.handler));
  }
  RegisterRoutes(*router, std::move(routes));
  // Set without Wrap, so the protection's wrapper does not run for paths outside the table.
  router->NotFound(Bind(frontend_.get(), &FrontendRoutes::HandleNotFound));
  return router;
}

// The routes' own test comes from the caller, because Router gives its router away and this class
// keeps no hold on it.
net::AdmissionTest APIRoutes::AdmissionTest(CORSOptions cors, net::AdmissionTest routes) const {
  return protection_.AdmissionTest(std::move(cors), std::move(routes));
}

}  // namespace velnor::api
