// The HTTP API's session routes over a scratch state for the load test: a root "proj" with
// 1,000 sessions (or as many as the second argument says) and, among them, the session "long" with
// 1,000 exchanges, and three configured agents (two installed) with a shell and stored preferences
// for the agents list. Prints the address it listens on, then serves until SIGINT or SIGTERM.
//   http_sessions_server [addr [sessions]]     (default 127.0.0.1:0, a free port; 1,000)
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/http_bench_server.h"
#include "lib/base/files.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/app_context.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/session/manager.h"

namespace velnor {
namespace {

constexpr int kSessions = 1000;
constexpr int kExchanges = 1000;

int Run(const std::string& addr, int sessions) {
  const sigset_t signals = bench::BlockStopSignals();

  agent::Config agents;
  agents.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                   agent::Definition{.name = "codex", .command = "codex-bin"},
                   agent::Definition{.name = "gemini", .command = "gemini", .protocol = "acp"}};
  agents.shells = {agent::Shell{.name = "sh", .command = "/bin/sh", .args = {"-c"}}};
  agent::Pool pool(agents, agent::Runtimes{});
  std::unique_ptr<agent::Prober> prober;
  std::unique_ptr<preferences::Store> prefs;
  auto scratch = bench::ScratchApp::Make(
      "velnor-http-load-", {}, [&](bench::ScratchApp& s, api::AppServices& services) {
        prober = std::make_unique<agent::Prober>(
            s.env, agents, &pool, std::chrono::hours(24),
            agent::ProberOptions{
                .look_path = [](std::string_view name) -> base::Result<std::string> {
                  if (name == "gemini") return base::Unexpected(base::NewError("not found"));
                  return "/usr/bin/" + std::string(name);
                }});
        auto store = preferences::Store::NewAt(s.top + "/state/preferences.json");
        if (!store) return false;
        prefs = std::move(*store);
        (void)prefs->UpdateAgentDefaultsIfChanged("claude", "opus", "high", "");
        services.agents = &pool;
        services.prober = prober.get();
        services.prefs = prefs.get();
        return true;
      });
  if (!scratch) return 1;
  api::AppContext& app = *scratch->app;
  auto store = app.GetSessionManager("proj");
  if (!store) return 1;
  const base::Context ctx = base::Background();
  for (int i = 0; i < sessions; ++i) {
    std::string key = i == 0 ? "long" : "";
    auto s = (*store)->Create(
        ctx,
        {.key = key, .type = "chat", .agent = "claude", .name = "Session " + std::to_string(i)});
    if (!s) return 1;
  }
  for (int i = 0; i < kExchanges; ++i) {
    // A shorter session than the figures name would give the figures of another session.
    auto added = (*store)->AddExchangeForAgent(
        ctx, "long",
        {.role = i % 2 ? "agent" : "user",
         .content = "Refactor the parser so that it keeps the byte offsets of every token.",
         .agent = "claude"});
    if (!added) {
      fprintf(stderr, "http_sessions_server: %s\n", added.error().Message().c_str());
      return 1;
    }
  }

  return bench::ServeUntilStopped("http_sessions_server", signals, app, addr, {});
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  const int sessions = argc > 2 ? std::atoi(argv[2]) : velnor::kSessions;
  if (sessions < 1) return 2;
  return velnor::Run(argc > 1 ? argv[1] : "127.0.0.1:0", sessions);
}
