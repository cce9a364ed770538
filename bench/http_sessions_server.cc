// The HTTP API's session routes over a scratch state for the load test: a root "proj" with
// 1,000 sessions and, among them, the session "long" with 1,000 exchanges. Prints the address
// it listens on, then serves until SIGINT or SIGTERM.
//   http_sessions_server [addr]     (default 127.0.0.1:0, a free port)
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench/http_bench_server.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/api/app_context.h"
#include "server/internal/fs/registry.h"
#include "server/internal/session/manager.h"

namespace velnor {
namespace {

constexpr int kSessions = 1000;
constexpr int kExchanges = 1000;

int Run(const std::string& addr) {
  const sigset_t signals = bench::BlockStopSignals();

  auto tmp = base::TempDir::Create("velnor-http-load-");
  if (!tmp) return 1;
  const std::string top = *base::paths::EvalSymlinks(tmp->path());
  const std::string proj = top + "/proj";
  for (const auto& d : {proj, top + "/state", top + "/home"}) (void)base::MkdirAll(d);
  config::Environment env(top + "/state", top + "/home");
  fs::Registry dirs(top + "/state/registry.json", top + "/home");
  if (!dirs.UpsertWithMetaLocation(proj, "project").status) return 1;
  api::AppServices services;
  services.dirs = &dirs;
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

  return bench::ServeUntilStopped("http_sessions_server", signals, app, addr, {});
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) { return velnor::Run(argc > 1 ? argv[1] : "127.0.0.1:0"); }
