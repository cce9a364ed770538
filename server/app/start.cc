#include "server/app/start.h"

#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "lib/base/log.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/platform/dirs.h"
#include "lib/platform/peer.h"
#include "lib/platform/reaper.h"
#include "server/app/internal/background.h"
#include "server/app/internal/leftovers.h"
#include "server/app/local_cli_token.h"
#include "server/internal/agent/acp/importer.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/runtime.h"
#include "server/internal/agent/codex/importer.h"
#include "server/internal/agent/codex/runtime.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/agents/agent_config_writer.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/schedules/app_scheduled.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/api/transfer/recover.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/e2ee/config.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/fs/registry.h"
#include "server/internal/githubimport/githubimport.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/notifyscript/notifyscript.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/relay/credentials.h"
#include "server/internal/relay/manager.h"
#include "server/internal/relay/tips.h"
#include "server/internal/scheduled/scheduled.h"
#include "server/internal/update/update.h"
#include "server/internal/usecase/service.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::app {
namespace {

constexpr base::Duration kDefaultIdleRelease = std::chrono::hours(72);

// Every way out of start-up ends the service's loops before their owners go.
struct StopOnExit {
  base::CancelFunc stop;  // empty (harmless) until the loops' owners are built
  ~StopOnExit() { stop(); }
};

// What Start builds, in the order it builds it. The members go in the reverse order, on every
// way out: what is built later uses what is built earlier, and the loops that ctx ends are
// stopped (stop_on_exit) before the objects declared before it.
struct StartedServices {
  StartedServices(const base::Context& root_ctx, const config::Environment& environment,
                  const std::string& listen_addr, StartOptions options)
      : env(environment), addr(listen_addr), opts(std::move(options)) {
    std::tie(ctx, stop_service) = base::WithCancel(root_ctx);
  }
  StartedServices(const StartedServices&) = delete;
  StartedServices& operator=(const StartedServices&) = delete;

  const config::Environment& env;
  const std::string& addr;
  StartOptions opts;
  // The service's own root: the caller's, or a self-update that hands over to a replacement
  // process ends it with the same orderly shutdown.
  base::Context ctx;
  base::CancelFunc stop_service;

  // Work that the first start spends milliseconds on (reading the zone database, making keys
  // and ids and syncing them to the disk), done on threads of their own while the steps before
  // their first use run; each is joined before that use.
  std::jthread local_zone;
  // The thread's result before the thread: a start that fails early joins the thread (at its
  // destruction) before the result it writes is destroyed.
  std::optional<base::Result<webpush::Config>> push_config;
  std::jthread push_keys;
  std::jthread device_id;
  // Declared first, it stays until every tree has been closed.
  std::unique_ptr<platform::OrphanReaper> reaper;
  std::unique_ptr<fs::Registry> registry;
  std::unique_ptr<preferences::Store> prefs;
  // The second sweep of leftover temporaries (see SweepLeftoverTemporaries): it reads the
  // registry, so its thread is joined before the registry goes.
  std::optional<DelayedSweep> leftover_sweep;
  std::jthread discovery;

  agent::Config agents_config;
  std::string relay_base;
  std::optional<agent::Pool> pool;
  std::optional<agent::Prober> prober;
  std::jthread hosted;

  std::optional<e2ee::Manager> e2ee_manager;
  std::shared_ptr<webpush::Store> push_store;
  std::optional<webpush::Service> web_push;
  std::unique_ptr<notifyscript::Service> notify_script;
  std::unique_ptr<update::Updater> updater;
  StopOnExit stop_on_exit;

  std::optional<api::AppContext> app_context;
  std::unique_ptr<githubimport::Service> github;
  std::optional<usecase::Service> chat;
  std::optional<api::AppLiveContext> live;
  // The owner of the sessions' turns, which every entry runs its turns through; its turns end
  // before the pool, the live context and the hub go.
  std::optional<api::SessionTurns> turns;

  std::string state_dir;
  std::unique_ptr<kanban::TemplateStore> templates;
  std::optional<api::AppTaskRunner> task_runner;
  std::unique_ptr<kanban::Service> board;

  std::optional<api::AgentConfigWriter> agent_config_writer;
  std::optional<api::WSHandler> ws;
  std::optional<api::ScheduledBroadcaster> scheduled_broadcaster;
  std::optional<api::ScheduledTurnRunner> scheduled_turns;
  std::unique_ptr<scheduled::TaskService> scheduled_tasks;

  std::unique_ptr<net::HttpServer> server;
  std::optional<api::APIRoutes> http;
  std::unique_ptr<net::Router> router;
  net::ServeMux mux;
  const api::CORSOptions cors{};
  net::Handler layered;
  net::AdmissionTest admit;

  std::unique_ptr<relay::RelayManager> relay_manager;
  std::optional<relay::RelayTipsService> relay_tips;
};

// Helpers that agents and shells detach (a double fork with setsid) become this process's
// children instead of init's, so that their trees still end them; the reaper collects them.
void StartOrphanReaper(StartedServices& s) {
  if (auto r = platform::OrphanReaper::Start(); r) {
    s.reaper = std::move(*r);
  } else {
    base::Logf("[server] subreaper.error err=%v", r.error());
  }
}

// A configuration import cut short by a crash is finished first (put back whole), before the
// registry, the preferences, the agents and the rest read the files it replaces.
void RecoverInterruptedImport(const StartedServices& s) {
  if (auto state_dir = s.env.StateDir(); state_dir) {
    if (auto st = api::RecoverTransferImport(*state_dir); !st) {
      base::Logf("[config] import.recover.error err=%v", st.error());
    }
  }
}

// Temporary siblings of writes that a kill cut short go at start, once the import's recovery has
// taken its own and the registry names the roots. Those of a kill just before this start are too
// young to tell from a write of another service sharing the state directory: a second sweep takes
// them when they are old enough.
void SweepLeftoverTemporaries(StartedServices& s) {
  RemoveLeftoverTemporaries(s.env, s.registry->List());
  s.leftover_sweep.emplace(s.ctx, base::kStaleTempFileAge + std::chrono::seconds(1),
                           [&env = s.env, registry = s.registry.get()] {
                             RemoveLeftoverTemporaries(env, registry->List());
                           });
}

std::string PushSubject(const StartedServices& s) {
  std::string subject = base::Trimmed(s.opts.web_push_subject);
  return subject.empty() ? std::string(webpush::kDefaultSubject) : subject;
}

// Starts the work that start-up can do beside its other steps (see StartedServices): the zone
// database, the Web Push keys and the installation's device id. After the recovery of an import,
// which may replace the files that hold them.
void StartPreparations(StartedServices& s) {
  s.local_zone = std::jthread(scheduled::LoadLocalZone);
  s.push_keys = std::jthread([&s, push_subject = PushSubject(s)] {
    s.push_config = webpush::EnsureConfig(s.env, s.opts.web_push, push_subject);
  });
  if (auto state_dir = s.env.StateDir(); state_dir) {
    // The relay manager reads (or makes) it again; a failure here is its to report.
    s.device_id = std::jthread([dir = *state_dir] { (void)relay::GetOrCreateDeviceID(dir); });
  }
}

// The registry of roots (without it there is nothing to serve) and the preferences (without
// them every reader gets the defaults); projects the agent programs already know become roots,
// now and every minute. This and every other loop below ends with ctx, or when an error return
// of start-up destroys its owner.
base::Status LoadRootsAndPreferences(StartedServices& s) {
  VELNOR_ASSIGN_OR_RETURN(s.registry, fs::NewDefaultRegistry(s.env));
  VELNOR_RETURN_IF_ERROR(s.registry->Load());

  if (auto store = preferences::Store::New(s.env); store) {
    s.prefs = std::move(*store);
  } else {
    base::Logf("[preferences] init.error err=%v", store.error());
  }

  AutoAddExternalProjectRoots(s.env, s.registry.get(), s.prefs.get());
  s.discovery = StartExternalProjectDiscoveryLoop(s.ctx, s.env, s.registry.get(), s.prefs.get());
  return {};
}

// The agents configuration, the pool with every runtime, and the prober; the agent definitions
// published by the relay service, merged under the local ones; and the release of sessions idle
// for longer than the preference.
base::Status StartAgents(StartedServices& s) {
  VELNOR_ASSIGN_OR_RETURN(s.agents_config,
                          agent::LoadConfigWithExtra(s.env, s.opts.agent_config_path));
  s.relay_base =
      s.opts.relay_base_url.empty() ? s.agents_config.relay_base_url : s.opts.relay_base_url;
  agent::Runtimes runtimes;
  agent::acp::RegisterRuntime(&runtimes);
  agent::claude::RegisterRuntime(&runtimes, s.env);
  agent::codex::RegisterRuntime(&runtimes, s.env);
  s.pool.emplace(s.agents_config, std::move(runtimes));
  s.prober.emplace(s.env, s.agents_config, &*s.pool, agent::kDefaultProbeInterval);
  s.prober->Start(s.ctx);

  s.hosted = StartHostedAgentConfigLoop(s.ctx, s.relay_base, &*s.pool, &*s.prober, s.agents_config);

  preferences::Store* prefs_ptr = s.prefs.get();
  s.pool->StartIdleReleaseLoop(s.ctx, [prefs_ptr]() -> base::Duration {
    if (prefs_ptr == nullptr) return kDefaultIdleRelease;
    return std::chrono::hours(prefs_ptr->IdleSessionResourceReleaseHours());
  });
  return {};
}

// The encryption manager (it exists also when encryption is off), Web Push (the subscription
// store and the VAPID keys; without either, push stays off) and the notification script. Both
// senders outlive the context: they wait for their deliveries when they go.
void BuildEncryptionAndNotifiers(StartedServices& s) {
  s.e2ee_manager.emplace(e2ee::Config{.enabled = s.opts.e2ee.enabled,
                                      .node_id = s.opts.e2ee.node_id,
                                      .pairing_secret = s.opts.e2ee.pairing_secret});
  if (s.e2ee_manager->Enabled()) {
    // The pairings accepted before this start stay refused.
    base::Result<std::string> pairings = e2ee::DefaultPairingsPath(s.env);
    base::Status kept = pairings ? s.e2ee_manager->RememberPairingsIn(*pairings)
                                 : base::Status(base::Unexpected(pairings.error()));
    if (!kept) base::Logf("[e2ee] pairings.error err=%v", kept.error());
  }

  if (auto store = webpush::NewStore(s.env); store) {
    s.push_store = std::move(*store);
  } else {
    base::Logf("[webpush] init.error err=%v", store.error());
  }
  webpush::Config push_config{.subject = PushSubject(s)};
  s.push_keys.join();
  if (auto& cfg = *s.push_config; cfg) {
    push_config = std::move(*cfg);
  } else {
    base::Logf("[webpush] config.error err=%v", cfg.error());
  }
  s.web_push.emplace(std::move(push_config), s.push_store);
  s.notify_script = notifyscript::NewService(s.opts.notify_script);
}

// Self-update: a check now and every ten minutes. A run that hands over ends this service
// through the same orderly shutdown as a signal; the replacement waits for this process. From
// here on every way out of start-up ends the service's loops.
void StartUpdater(StartedServices& s) {
  std::string executable;
  if (auto exe = platform::ExecutablePath(); exe) executable = *exe;
  s.updater = update::Updater::New({.repo = update::kReleaseRepo,
                                    .current = s.opts.version,
                                    .executable = executable,
                                    .args = s.opts.args,
                                    .check_interval = update::kCheckInterval,
                                    .settings = s.opts.update_settings,
                                    .handover_result = s.opts.update_handover_result,
                                    .request_shutdown = [stop = s.stop_service] { stop(); }});
  s.stop_on_exit.stop = s.stop_service;
  s.updater->Start(s.ctx);
}

// The application context over the services this build has (the relay, the task board and
// scheduled tasks join it later), repository import, the chat use cases over the context, and
// the live stream's view of both.
void BuildAppContext(StartedServices& s) {
  api::AppContextOptions ctx_opts;
  // A long reply's log for clients that join during it goes to a file there past a few MB.
  ctx_opts.hub_spill_dir = platform::TempDir();
  agent::acp::RegisterImporter(&ctx_opts.importers);
  agent::claude::RegisterImporter(&ctx_opts.importers, s.env);
  agent::codex::RegisterImporter(&ctx_opts.importers, s.env);
  // The composer's completion sources; the prober answers the agents' slash commands, the
  // configured shell names the history that "command" searches besides the recorded commands.
  ctx_opts.new_candidate_registry = [env = s.env, prober = &*s.prober, pool = &*s.pool] {
    return usecase::NewDefaultCandidateRegistry(
        {.env = env,
         .agent_status = [prober](const std::string& name) { return prober->GetStatus(name); },
         .shell_source = usecase::ConfiguredShellSource(pool),
         .command_search = usecase::CommandHistorySearch(env)});
  };
  s.app_context.emplace(s.env,
                        api::AppServices{.dirs = s.registry.get(),
                                         .agents = &*s.pool,
                                         .prober = &*s.prober,
                                         .update = s.updater.get(),
                                         .e2ee = &*s.e2ee_manager,
                                         .web_push = &*s.web_push,
                                         .notify = s.notify_script.get(),
                                         .prefs = s.prefs.get()},
                        std::move(ctx_opts));

  // Repository import registers its clones through the context; it ends its clones and
  // joins their threads before the context goes.
  s.github = githubimport::NewService(&*s.app_context);
  s.app_context->SetGitHubImport(s.github.get());

  s.chat.emplace(&*s.app_context);
  s.live.emplace(&*s.app_context, &*s.chat);
  s.turns.emplace(s.app_context->GetSessionStreamHub(), &*s.live, &*s.chat);
}

// The task board over the templates of the state directory, with the context as its root
// provider and (through the chat use cases and the stream hub) its runner. Its loop ends
// with ctx; its executions end with it before the context and the pool go.
base::Status StartTaskBoard(StartedServices& s) {
  VELNOR_ASSIGN_OR_RETURN(s.state_dir, s.env.StateDir());
  s.templates = kanban::NewTemplateStoreAt(s.state_dir);
  s.task_runner.emplace(&*s.app_context, &*s.chat, s.app_context->GetSessionStreamHub(), &*s.live,
                        &*s.turns);
  s.board = kanban::NewService(s.templates.get(), &*s.app_context);
  s.board->SetRunner(&*s.task_runner);
  s.app_context->SetKanbanService(s.board.get());
  s.board->Start(s.ctx);
  return {};
}

// The WebSocket handler (a provider switch writes the provider into the agent's own
// configuration files) and the scheduled agent prompts: their turns stream through the
// WebSocket's session fan-out; the scheduler stops when ctx ends, and the service waits for its
// runs when it goes.
void StartStreamAndSchedules(StartedServices& s) {
  s.agent_config_writer.emplace(s.env);
  s.ws.emplace(s.app_context->GetSessionStreamHub(), &*s.live, &*s.e2ee_manager,
               api::WSHandlerOptions{}, &*s.turns);

  s.scheduled_broadcaster.emplace(&s.ws->fanout());
  s.scheduled_turns.emplace(&*s.turns);
  if (s.local_zone.joinable()) s.local_zone.join();  // the zone database the tasks read
  s.scheduled_tasks =
      scheduled::NewService(&*s.app_context, &*s.scheduled_broadcaster, &*s.scheduled_turns);
  s.app_context->SetScheduledService(s.scheduled_tasks.get());
  s.scheduled_tasks->Start(s.ctx);
}

// The listener; from here on every way out closes it.
base::Status Listen(StartedServices& s) {
  net::ServerOptions server_opts;
  server_opts.read_header_timeout = std::chrono::seconds(5);
  // Without encryption a loopback peer passes the protection: it must be this user (or root).
  server_opts.loopback_peer_uid = platform::LoopbackPeerUid;
  server_opts.spool_dir = platform::TempDir();
  // Every connection, watched directory and agent pipe takes a descriptor.
  if (auto limit = platform::RaiseOpenFileLimit(); !limit) {
    base::Logf("[server] warning: raise open file limit: %v", limit.error());
  }
  if (s.opts.tls) {
    server_opts.cert_file = s.opts.cert_file;
    server_opts.key_file = s.opts.key_file;
  }
  VELNOR_ASSIGN_OR_RETURN(s.server, net::HttpServer::Listen(s.addr, server_opts));
  if (auto warning = api::RemoteWithoutEncryptionWarning(s.addr, s.opts.e2ee.enabled)) {
    base::Logf("%s", *warning);
  }
  return {};
}

// The HTTP API at "/" and the WebSocket at "/ws", behind the CORS and request-log layers, with
// the local command-line token of this start, set before the first request can arrive.
base::Status BuildRoutes(StartedServices& s) {
  auto token = EnsureLocalCLIToken(s.env, s.addr, s.opts.tls);
  if (!token) {
    s.server->Close();
    return base::Unexpected(token.error());
  }
  s.http.emplace(api::APIOptions{.app = &*s.app_context,
                                 .e2ee = &*s.e2ee_manager,
                                 .local_cli_token = std::move(*token),
                                 .static_dir = ResolveStaticDir(s.env),
                                 .version = s.opts.version,
                                 .ui_title = s.opts.ui_title,
                                 // Session edits and HTTP messages run their turns through
                                 // the owner of the sessions' turns.
                                 .turns = &*s.turns,
                                 .provider_config_writer = &*s.agent_config_writer});
  s.router = s.http->Router();
  s.mux.Handle("/", s.router->AsHandler(), s.router->NeverBlocksTest(),
               s.router->RouteAdmissionTest());
  s.mux.Handle("/ws",
               [ws = &*s.ws](net::Request& req, net::Response& resp) { ws->ServeHTTP(req, resp); });
  s.layered = api::LoggingMiddleware()(api::CORSMiddleware(s.cors)(s.mux.AsHandler()));
  // What the layers refuse from a request's head is refused before its body is read.
  s.admit = s.http->AdmissionTest(s.cors, s.mux.RouteAdmissionTest());
  return {};
}

// The relay: always made (the API reports its status); the tunnel runs once bound, unless
// switched off. Its tasks end with ctx; the tips' first fetch runs on their loop's thread, so a
// slow relay never holds start-up.
base::Status StartRelay(StartedServices& s) {
  if (s.device_id.joinable()) s.device_id.join();
  VELNOR_ASSIGN_OR_RETURN(s.relay_manager,
                          relay::RelayManager::New(relay::ManagerOptions{
                              .state_dir = s.state_dir,
                              .listen_addr = s.addr,
                              .no_relayer = s.opts.no_relayer,
                              .env_relay_base_url = s.env.Get("VELNOR_RELAY_BASE_URL"),
                              .relay_base_url = s.relay_base,
                              .tls = s.opts.tls,
                              .cert_file = s.opts.cert_file,
                              .bound_port = [srv = s.server.get()] { return srv->Port(); },
                              // Relayed requests reach the routes in this process, behind
                              // the same layers and admission as the listener's.
                              .local_handler = s.layered,
                              .local_admit = s.admit}));
  if (s.prefs) s.relay_manager->SetConnectionMode(s.prefs->RelayConnectionMode());
  s.relay_tips.emplace(s.relay_manager.get());
  if (auto st = s.relay_manager->Start(s.ctx); !st) {
    s.server->Close();
    return st;
  }
  s.relay_tips->Start(s.ctx, /*background=*/true);
  s.app_context->SetRelay(s.relay_manager.get(), &*s.relay_tips);

  // Idle encryption sessions are swept every hour.
  s.e2ee_manager->StartCleanup(s.ctx);
  return {};
}

// Starts serving; the board schedules every root and the caller hears that the service is
// ready.
base::Status Serve(StartedServices& s) {
  if (auto started = s.server->Start(s.layered, s.mux.NeverBlocksTest(), s.admit); !started) {
    s.server->Close();
    return started;
  }
  base::Logf("[server] listening addr=%s", s.server->Addr());
  for (const fs::RootInfo& root : s.app_context->ListRoots()) s.board->Schedule(root.id);
  if (s.opts.on_ready)
    s.opts.on_ready(ReadyInfo{.relay_node_url = s.relay_manager->GetStatus().node_url});
  return {};
}

// Shutdown: the prober stops, every agent session and process and every shell is closed
// (ending running turns), then the server stops taking requests and lets those in progress
// finish.
void Shutdown(StartedServices& s) {
  base::Logf("[server] shutdown");
  s.prober->Stop();
  // From here a turn that ends with its context was cut by the stop: it sends no turn-done
  // notification, and a stage's is recorded as interrupted.
  s.turns->Stop();
  // The board's executions learn first that the service ends, so that a turn the pool's close
  // cuts off is recorded as interrupted, not as done.
  s.board->Stop();
  s.pool->CloseAll();
  // The task board's executions end with the turns; its workers are waited for.
  s.board->Close();
  // The long-lived shells of command sessions, with the jobs they left in the background.
  commandexec::CloseAllSessions();
  // The receiver threads' background subscriptions end with the pool; join them before it goes.
  usecase::WaitSubagentSubscriptions(base::Background());
  // Relayed requests are served on the tunnel's threads: they end before the listener's.
  s.relay_manager->Stop();
  (void)s.server->Shutdown(base::Background());
  s.server->Close();
  // The checker and a run still downloading end with the service.
  s.updater->Close();
}

}  // namespace

base::Status Start(const base::Context& root_ctx, const config::Environment& env,
                   const std::string& addr, StartOptions opts) {
  StartedServices s(root_ctx, env, addr, std::move(opts));
  StartOrphanReaper(s);
  RecoverInterruptedImport(s);
  StartPreparations(s);
  VELNOR_RETURN_IF_ERROR(LoadRootsAndPreferences(s));
  SweepLeftoverTemporaries(s);
  VELNOR_RETURN_IF_ERROR(StartAgents(s));
  BuildEncryptionAndNotifiers(s);
  StartUpdater(s);
  BuildAppContext(s);
  VELNOR_RETURN_IF_ERROR(StartTaskBoard(s));
  StartStreamAndSchedules(s);
  VELNOR_RETURN_IF_ERROR(Listen(s));
  VELNOR_RETURN_IF_ERROR(BuildRoutes(s));
  VELNOR_RETURN_IF_ERROR(StartRelay(s));
  VELNOR_RETURN_IF_ERROR(Serve(s));
  // Serve until ctx ends.
  s.ctx.Wait();
  Shutdown(s);
  return {};
}

update::Settings UpdateSettingsFor(const config::Environment& env) {
  update::Settings s = update::Settings::FromBuild();
#ifdef VELNOR_UPDATE_TEST_HOOKS
  for (const auto& [name, field] : {std::pair{"VELNOR_TEST_UPDATE_WEB_BASE", &s.web_base},
                                    std::pair{"VELNOR_TEST_UPDATE_RAW_BASE", &s.raw_base},
                                    std::pair{"VELNOR_TEST_UPDATE_DOWNLOAD_BASE", &s.download_base},
                                    std::pair{"VELNOR_TEST_UPDATE_PUBLIC_KEY", &s.public_key}}) {
    if (auto v = env.Lookup(name)) *field = *v;
  }
#else
  (void)env;
#endif
  return s;
}

base::Result<E2EEEnsureResult> EnsureE2EEConfig(const config::Environment& env, bool enabled) {
  VELNOR_ASSIGN_OR_RETURN(e2ee::EnsureResult r, e2ee::EnsureConfig(env, enabled));
  return E2EEEnsureResult{
      .config = {.enabled = r.config.enabled,
                 .node_id = r.config.node_id,
                 .pairing_secret = r.config.pairing_secret},
      .generated = r.written,
  };
}

base::Status RemoveManagedDirFromRegistry(const config::Environment& env, const std::string& path) {
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<fs::Registry> registry, fs::NewDefaultRegistry(env));
  VELNOR_RETURN_IF_ERROR(registry->Load());
  VELNOR_RETURN_IF_ERROR(registry->Remove(path));
  return {};
}

}  // namespace velnor::app
