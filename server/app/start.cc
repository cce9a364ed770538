#include "server/app/start.h"

#include <memory>
#include <optional>
#include <thread>

#include "lib/base/log.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/platform/dirs.h"
#include "lib/platform/peer.h"
#include "lib/platform/reaper.h"
#include "server/app/internal/background.h"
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
#include "server/internal/relay/manager.h"
#include "server/internal/relay/tips.h"
#include "server/internal/scheduled/scheduled.h"
#include "server/internal/update/update.h"
#include "server/internal/usecase/service.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::app {
namespace {

constexpr base::Duration kDefaultIdleRelease = std::chrono::hours(72);

}  // namespace

base::Status Start(const base::Context& root_ctx, const config::Environment& env,
                   const std::string& addr, StartOptions opts) {
  // The service's own root: the caller's, or a self-update that hands over to a replacement
  // process ends it with the same orderly shutdown.
  auto [ctx, stop_service] = base::WithCancel(root_ctx);
  // Helpers that agents and shells detach (a double fork with setsid) become this process's
  // children instead of init's, so that their trees still end them; the reaper collects them.
  // Declared first, it stays until every tree has been closed.
  std::unique_ptr<platform::OrphanReaper> reaper;
  if (auto r = platform::OrphanReaper::Start(); r) {
    reaper = std::move(*r);
  } else {
    base::Logf("[server] subreaper.error err=%v", r.error());
  }

  // A configuration import cut short by a crash is finished first (put back whole), before the
  // registry, the preferences, the agents and the rest read the files it replaces.
  if (auto state_dir = env.StateDir(); state_dir) {
    if (auto st = api::RecoverTransferImport(*state_dir); !st) {
      base::Logf("[config] import.recover.error err=%v", st.error());
    }
  }

  // The registry of roots: without it there is nothing to serve.
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<fs::Registry> registry, fs::NewDefaultRegistry(env));
  VELNOR_RETURN_IF_ERROR(registry->Load());

  // Preferences; without them every reader gets the defaults.
  std::unique_ptr<preferences::Store> prefs;
  if (auto store = preferences::Store::New(env); store) {
    prefs = std::move(*store);
  } else {
    base::Logf("[preferences] init.error err=%v", store.error());
  }

  // Projects the agent programs already know become roots, now and every minute. This and every
  // other loop below ends with ctx, or when an error return of start-up destroys its owner.
  AutoAddExternalProjectRoots(env, registry.get(), prefs.get());
  std::jthread discovery = StartExternalProjectDiscoveryLoop(ctx, env, registry.get(), prefs.get());

  // The agents configuration, the pool with every runtime, and the prober.
  VELNOR_ASSIGN_OR_RETURN(agent::Config agents_config,
                          agent::LoadConfigWithExtra(env, opts.agent_config_path));
  const std::string relay_base =
      opts.relay_base_url.empty() ? agents_config.relay_base_url : opts.relay_base_url;
  agent::Runtimes runtimes;
  agent::acp::RegisterRuntime(&runtimes);
  agent::claude::RegisterRuntime(&runtimes, env);
  agent::codex::RegisterRuntime(&runtimes, env);
  agent::Pool pool(agents_config, std::move(runtimes));
  agent::Prober prober(env, agents_config, &pool, agent::kDefaultProbeInterval);
  prober.Start(ctx);

  // Agent definitions published by the relay service, merged under the local ones.
  std::jthread hosted = StartHostedAgentConfigLoop(ctx, relay_base, &pool, &prober, agents_config);

  // Sessions idle for longer than the preference are released.
  preferences::Store* prefs_ptr = prefs.get();
  pool.StartIdleReleaseLoop(ctx, [prefs_ptr]() -> base::Duration {
    if (prefs_ptr == nullptr) return kDefaultIdleRelease;
    return std::chrono::hours(prefs_ptr->IdleSessionResourceReleaseHours());
  });

  // The encryption manager exists also when encryption is off.
  e2ee::Manager e2ee_manager(e2ee::Config{.enabled = opts.e2ee.enabled,
                                          .node_id = opts.e2ee.node_id,
                                          .pairing_secret = opts.e2ee.pairing_secret});

  // Web Push: the subscription store and the VAPID keys; without either, push stays off.
  std::shared_ptr<webpush::Store> push_store;
  if (auto store = webpush::NewStore(env); store) {
    push_store = std::move(*store);
  } else {
    base::Logf("[webpush] init.error err=%v", store.error());
  }
  std::string push_subject = base::Trimmed(opts.web_push_subject);
  if (push_subject.empty()) push_subject = webpush::kDefaultSubject;
  webpush::Config push_config{.subject = push_subject};
  if (auto cfg = webpush::EnsureConfig(env, opts.web_push, push_subject); cfg) {
    push_config = std::move(*cfg);
  } else {
    base::Logf("[webpush] config.error err=%v", cfg.error());
  }
  // Both senders outlive the context: they wait for their deliveries when they go.
  webpush::Service web_push(std::move(push_config), push_store);
  std::unique_ptr<notifyscript::Service> notify_script =
      notifyscript::NewService(opts.notify_script);

  // Self-update: a check now and every ten minutes. A run that hands over ends this service
  // through the same orderly shutdown as a signal; the replacement waits for this process.
  std::string executable;
  if (auto exe = platform::ExecutablePath(); exe) executable = *exe;
  std::unique_ptr<update::Updater> updater =
      update::Updater::New({.repo = update::kReleaseRepo,
                            .current = opts.version,
                            .executable = executable,
                            .args = opts.args,
                            .check_interval = update::kCheckInterval,
                            .settings = opts.update_settings,
                            .handover_result = opts.update_handover_result,
                            .request_shutdown = [stop = stop_service] { stop(); }});
  // Every way out of start-up ends the service's loops before their owners go.
  struct StopOnExit {
    base::CancelFunc stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{stop_service};
  updater->Start(ctx);

  // The application context over the services this build has (the relay, the task board and
  // scheduled tasks join it below).
  api::AppContextOptions ctx_opts;
  agent::acp::RegisterImporter(&ctx_opts.importers);
  agent::claude::RegisterImporter(&ctx_opts.importers, env);
  agent::codex::RegisterImporter(&ctx_opts.importers, env);
  // The composer's completion sources; the prober answers the agents' slash commands, the
  // configured shell names the history that "command" searches besides the recorded commands.
  ctx_opts.new_candidate_registry = [env, &prober, &pool] {
    return usecase::NewDefaultCandidateRegistry(
        {.env = env,
         .agent_status = [&prober](const std::string& name) { return prober.GetStatus(name); },
         .shell_source = usecase::ConfiguredShellSource(&pool),
         .command_search = usecase::CommandHistorySearch(env)});
  };
  api::AppContext app_context(env,
                              api::AppServices{.dirs = registry.get(),
                                               .agents = &pool,
                                               .prober = &prober,
                                               .update = updater.get(),
                                               .e2ee = &e2ee_manager,
                                               .web_push = &web_push,
                                               .notify = notify_script.get(),
                                               .prefs = prefs.get()},
                              std::move(ctx_opts));

  // Repository import registers its clones through the context; it ends its clones and
  // joins their threads before the context goes.
  std::unique_ptr<githubimport::Service> github = githubimport::NewService(&app_context);
  app_context.SetGitHubImport(github.get());

  // The chat use cases over the context, and the live stream's view of both.
  usecase::Service chat(&app_context);
  api::AppLiveContext live(&app_context, &chat);

  // The task board over the templates of the state directory, with the context as its root
  // provider and (through the chat use cases and the stream hub) its runner. Its loop ends
  // with ctx; its executions end with it before the context and the pool go.
  VELNOR_ASSIGN_OR_RETURN(std::string state_dir, env.StateDir());
  std::unique_ptr<kanban::TemplateStore> templates = kanban::NewTemplateStoreAt(state_dir);
  api::AppTaskRunner task_runner(&app_context, &chat, app_context.GetSessionStreamHub(), &live);
  std::unique_ptr<kanban::Service> board = kanban::NewService(templates.get(), &app_context);
  board->SetRunner(&task_runner);
  app_context.SetKanbanService(board.get());
  board->Start(ctx);

  // The HTTP API at "/" and the WebSocket at "/ws", behind the CORS and request-log layers.
  // A provider switch writes the provider into the agent's own configuration files.
  api::AgentConfigWriter agent_config_writer(env);
  api::WSHandler ws(app_context.GetSessionStreamHub(), &live, &e2ee_manager);

  // Scheduled agent prompts: their turns stream through the WebSocket's session fan-out; the
  // scheduler stops when ctx ends, and the service waits for its runs when it goes.
  api::ScheduledBroadcaster scheduled_broadcaster(&ws.fanout());
  std::unique_ptr<scheduled::TaskService> scheduled_tasks =
      scheduled::NewService(&app_context, &scheduled_broadcaster);
  app_context.SetScheduledService(scheduled_tasks.get());
  scheduled_tasks->Start(ctx);
  // The listener; from here on every way out closes it.
  net::ServerOptions server_opts;
  server_opts.read_header_timeout = std::chrono::seconds(5);
  // Without encryption a loopback peer passes the protection: it must be this user (or root).
  server_opts.loopback_peer_uid = platform::LoopbackPeerUid;
  server_opts.spool_dir = platform::TempDir();
  // Every connection, watched directory and agent pipe takes a descriptor.
  if (auto limit = platform::RaiseOpenFileLimit(); !limit) {
    base::Logf("[server] warning: raise open file limit: %v", limit.error());
  }
  if (opts.tls) {
    server_opts.cert_file = opts.cert_file;
    server_opts.key_file = opts.key_file;
  }
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<net::HttpServer> server,
                          net::HttpServer::Listen(addr, server_opts));
  if (auto warning = api::RemoteWithoutEncryptionWarning(addr, opts.e2ee.enabled)) {
    base::Logf("%s", *warning);
  }

  // The local command-line token of this start, set before the first request can arrive.
  auto token = EnsureLocalCLIToken(env, addr, opts.tls);
  if (!token) {
    server->Close();
    return base::Unexpected(token.error());
  }
  api::APIRoutes http({.app = &app_context,
                       .e2ee = &e2ee_manager,
                       .local_cli_token = std::move(*token),
                       .static_dir = ResolveStaticDir(env),
                       .version = opts.version,
                       .ui_title = opts.ui_title,
                       // Session edits and HTTP messages run their turns through the
                       // WebSocket's message runner.
                       .message_runner = &ws,
                       .provider_config_writer = &agent_config_writer});
  std::unique_ptr<net::Router> router = http.Router();
  net::ServeMux mux;
  mux.Handle("/", router->AsHandler(), router->NeverBlocksTest(), router->RouteAdmissionTest());
  mux.Handle("/ws", [&ws](net::Request& req, net::Response& resp) { ws.ServeHTTP(req, resp); });
  const api::CORSOptions cors;
  net::Handler layered = api::LoggingMiddleware()(api::CORSMiddleware(cors)(mux.AsHandler()));
  // What the layers refuse from a request's head is refused before its body is read.
  net::AdmissionTest admit = http.AdmissionTest(cors, mux.RouteAdmissionTest());

  // The relay: always made (the API reports its status); the tunnel runs once bound, unless
  // switched off. Its tasks end with ctx; the tips' first fetch runs on their loop's thread, so a
  // slow relay never holds start-up.
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<relay::RelayManager> relay_manager,
                          relay::RelayManager::New(relay::ManagerOptions{
                              .state_dir = state_dir,
                              .listen_addr = addr,
                              .no_relayer = opts.no_relayer,
                              .env_relay_base_url = env.Get("VELNOR_RELAY_BASE_URL"),
                              .relay_base_url = relay_base,
                              .tls = opts.tls,
                              .cert_file = opts.cert_file,
                              .bound_port = [srv = server.get()] { return srv->Port(); }}));
  if (prefs) relay_manager->SetConnectionMode(prefs->RelayConnectionMode());
  relay::RelayTipsService relay_tips(relay_manager.get());
  if (auto st = relay_manager->Start(ctx); !st) {
    server->Close();
    return st;
  }
  relay_tips.Start(ctx, /*background=*/true);
  app_context.SetRelay(relay_manager.get(), &relay_tips);

  // Idle encryption sessions are swept every hour.
  e2ee_manager.StartCleanup(ctx);

  // Serve until ctx ends.
  if (auto started = server->Start(layered, mux.NeverBlocksTest(), admit); !started) {
    server->Close();
    return started;
  }
  base::Logf("[server] listening addr=%s", server->Addr());
  for (const fs::RootInfo& root : app_context.ListRoots()) board->Schedule(root.id);
  if (opts.on_ready)
    opts.on_ready(ReadyInfo{.relay_node_url = relay_manager->GetStatus().node_url});
  ctx.Wait();

  // Shutdown: the prober stops, every agent session and process and every shell is closed
  // (ending running turns), then the server stops taking requests and lets those in progress
  // finish.
  base::Logf("[server] shutdown");
  prober.Stop();
  pool.CloseAll();
  // The task board's executions end with the turns; its workers are waited for.
  board->Close();
  // The long-lived shells of command sessions, with the jobs they left in the background.
  commandexec::CloseAllSessions();
  // The receiver threads' background subscriptions end with the pool; join them before it goes.
  usecase::WaitSubagentSubscriptions(base::Background());
  (void)server->Shutdown(base::Background());
  server->Close();
  // The checker and a run still downloading end with the service.
  updater->Close();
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
