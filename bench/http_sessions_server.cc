// The HTTP API's session routes over a scratch state for the load test: a root "proj" with
// 1,000 sessions and, among them, the session "long" with 1,000 exchanges, and three configured
// agents (two installed) with a shell and stored preferences for the agents list. Prints the
// address it listens on, then serves until SIGINT or SIGTERM.
//   http_sessions_server [addr]     (default 127.0.0.1:0, a free port)
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http_handler.h"
#include "server/internal/fs/registry.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/session/manager.h"

namespace velnor {
namespace {

constexpr int kSessions = 1000;
constexpr int kExchanges = 1000;

int Run(const std::string& addr) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto tmp = base::TempDir::Create("velnor-http-load-");
  if (!tmp) return 1;
  const std::string top = *base::paths::EvalSymlinks(tmp->path());
  const std::string proj = top + "/proj";
  for (const auto& d : {proj, top + "/state", top + "/home"}) (void)base::MkdirAll(d);
  config::Environment env(top + "/state", top + "/home");
  fs::Registry dirs(top + "/state/registry.json", top + "/home");
  if (!dirs.UpsertWithMetaLocation(proj, "project").status) return 1;
  agent::Config agents;
  agents.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                   agent::Definition{.name = "codex", .command = "codex-bin"},
                   agent::Definition{.name = "gemini", .command = "gemini", .protocol = "acp"}};
  agents.shells = {agent::Shell{.name = "sh", .command = "/bin/sh", .args = {"-c"}}};
  agent::Pool pool(agents, agent::Runtimes{});
  agent::Prober prober(
      env, agents, &pool, std::chrono::hours(24),
      agent::ProberOptions{.look_path = [](std::string_view name) -> base::Result<std::string> {
        if (name == "gemini") return base::Unexpected(base::NewError("not found"));
        return "/usr/bin/" + std::string(name);
      }});
  auto prefs = preferences::Store::NewAt(top + "/state/preferences.json");
  if (!prefs) return 1;
  (void)(*prefs)->UpdateAgentDefaultsIfChanged("claude", "opus", "high", "");
  api::AppServices services;
  services.dirs = &dirs;
  services.agents = &pool;
  services.prober = &prober;
  services.prefs = prefs->get();
  api::AppContext app(env, services);
  auto store = app.GetSessionManager("proj");
  if (!store) return 1;
  const base::Context ctx = base::Background();
  for (int i = 0; i < kSessions; ++i) {
    std::string key = i == 0 ? "long" : "";
    auto s = (*store)->Create(
        ctx,
        {.key = key, .type = "chat", .agent = "claude", .name = "Session " + std::to_string(i)});
    if (!s) return 1;
  }
  for (int i = 0; i < kExchanges; ++i) {
    (void)(*store)->AddExchangeForAgent(
        ctx, "long",
        {.role = i % 2 ? "agent" : "user",
         .content = "Refactor the parser so that it keeps the byte offsets of every token.",
         .agent = "claude"});
  }

  api::HTTPHandler handler;
  handler.app_context = &app;
  std::unique_ptr<net::Router> router = handler.Routes();
  auto server = net::HttpServer::Listen(addr, {});
  if (!server) {
    std::fprintf(stderr, "http_sessions_server: %s\n", server.error().Message().c_str());
    return 1;
  }
  if (auto st = (*server)->Start(router->AsHandler(), router->NeverBlocksTest()); !st) return 1;
  std::printf("%s\n", (*server)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)(*server)->Shutdown(base::Background());
  (*server)->Close();
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) { return velnor::Run(argc > 1 ? argv[1] : "127.0.0.1:0"); }
