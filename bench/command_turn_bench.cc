// A command printing 100 MB through a long-lived bash into a command turn: the throughput of
// the shell's pipe, the marker reader, the output limiter and the stream updates together, and
// the memory the turn needs while it runs (bounded by the limiter's rings and the output queue,
// whatever the command prints).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/platform/procinfo.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace {

using namespace velnor;

constexpr int64_t kBytes = 100 * 1024 * 1024;

void BM_CommandTurn100MB(benchmark::State& state) {
  agent::Config cfg = usecase::testing::TestAgents();
  cfg.shells = {agent::Shell{
      .name = "bash", .command = "bash", .long_shell_args = {"--noediting", "--norc", "-i"}}};
  usecase::testing::Workspace ws(cfg);
  if (!ws.ok()) {
    state.SkipWithError("no workspace");
    return;
  }
  auto created = ws.store->Create(base::Background(), session::CreateInput{.type = "command"});
  if (!created) {
    state.SkipWithError("create failed");
    return;
  }
  const std::string key = (*created)->key;
  usecase::Service svc(ws.registry.get());
  // Lines of 80 bytes, as a build log or a test run prints them.
  const std::string command =
      "yes '" + std::string(78, 'o') + "' | head -c " + std::to_string(kBytes);
  auto run = [&](int64_t* updates) {
    usecase::SendMessageInput in{.root_id = "proj", .key = key, .content = command};
    in.on_update = [updates](const agent::types::Event&) { ++*updates; };
    return svc.SendMessage(base::Background(), in);
  };
  int64_t warm = 0;
  (void)run(&warm);  // the shell starts outside the measurement

  const uint64_t base_rss = platform::ResidentMemoryBytes(platform::SelfPid()).value_or(0);
  std::atomic<uint64_t> peak_rss{base_rss};
  std::atomic<bool> sampling{true};
  std::jthread sampler([&] {
    while (sampling) {
      uint64_t rss = platform::ResidentMemoryBytes(platform::SelfPid()).value_or(0);
      uint64_t prev = peak_rss.load();
      while (rss > prev && !peak_rss.compare_exchange_weak(prev, rss)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int64_t updates = 0;
  for (auto _ : state) {
    if (auto st = run(&updates); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  sampling = false;
  sampler.join();
  commandexec::CloseSession("proj", key);
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["updates_per_turn"] =
      static_cast<double>(updates) / std::max<int64_t>(1, state.iterations());
  state.counters["rss_growth_KiB"] = static_cast<double>(peak_rss.load() - base_rss) / 1024.0;
}
BENCHMARK(BM_CommandTurn100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The shell layer alone: the same output read straight from the command's Process, one-shot
// (range 0) or through the long-lived shell's marker reader (range 1).
void BM_ShellOutput100MB(benchmark::State& state) {
  auto tmp = base::TempDir::Create("velnor-shell-bench-");
  if (!tmp) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const bool long_lived = state.range(0) != 0;
  commandexec::StartRequest req{
      .command = "yes '" + std::string(78, 'o') + "' | head -c " + std::to_string(kBytes),
      .cwd = tmp->path(),
      .shells = {{.command = "bash",
                  .args = {"-c"},
                  .long_shell_args = std::vector<std::string>{"--noediting", "--norc", "-i"}}}};
  if (long_lived) {
    req.root_id = "bench";
    req.session_key = "raw";
  }
  for (auto _ : state) {
    auto p = commandexec::StartInSession(base::Background(), req);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    int64_t got = 0;
    for (auto out = (*p)->Output();;) {
      auto chunk = out->Recv(base::Background());
      if (!chunk || !*chunk) break;
      got += static_cast<int64_t>((*chunk)->size());
    }
    (void)(*p)->Wait(base::Background());
    if (got < kBytes) state.SkipWithError("output lost");
  }
  commandexec::CloseSession("bench", "raw");
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ShellOutput100MB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
