// The cost of a chat turn itself: a turn on one session whose agent answers at once, through the
// real pool and a real session store in a temporary root. Turns per second is the floor of every
// chat; the time per iteration is what the service adds to each turn.
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace {

using namespace velnor;

void BM_ChatTurnOneSession(benchmark::State& state) {
  auto tmp = base::TempDir::Create("velnor-turn-bench-");
  if (!tmp) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string root_dir = base::paths::Join({tmp->path(), "proj"});
  (void)base::MkdirAll(root_dir);
  fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir);
  root.home_dir = tmp->path();
  auto store = session::NewManager(
      root, config::Environment(base::paths::Join({tmp->path(), "state"}), tmp->path()));
  usecase::testing::FakeRegistry registry(root, store);
  registry.with_watcher = state.range(0) != 0;

  auto book = std::make_shared<usecase::testing::ScriptBook>();
  agent::testing::FakeRuntimes runtimes;
  runtimes.claude->opener.SetMaker([book](const agent::testing::FakeOpenRequest& r) {
    return std::make_shared<usecase::testing::ScriptedSession>("claude", r.key, r.serial, book,
                                                               "model-a");
  });
  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"}};
  agent::Pool pool(cfg, runtimes.Make());
  registry.pool = &pool;

  auto created =
      store->Create(base::Background(), session::CreateInput{.type = "chat", .agent = "claude"});
  if (!created) {
    state.SkipWithError("create failed");
    return;
  }
  std::string key = (*created)->key;
  usecase::Service svc(&registry);
  for (auto _ : state) {
    usecase::SendMessageInput in;
    in.root_id = "proj";
    in.key = key;
    in.agent = "claude";
    in.content = "hello";
    // The default script answers "ok" and ends the turn at once.
    if (auto st = svc.SendMessage(base::Background(), in); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["turns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  pool.CloseAll();
}
// Argument: 1 with the root's file watcher, 0 without.
BENCHMARK(BM_ChatTurnOneSession)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
