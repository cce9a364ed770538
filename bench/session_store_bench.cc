// Costs of the session store's main road: appending exchanges, creating and listing many
// sessions (first listing and cached), and reading one long session.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::session {
namespace {

constexpr int kAppends = 10000;
constexpr int kSessions = 10000;
constexpr int kLongSession = 5000;

const std::string kContent =
    "Refactor the parser so that it keeps the byte offsets of every token; the formatter needs "
    "them to report errors at the right column. Keep the public interface unchanged.";

// A scratch root with its own state and home directories, removed when it goes.
struct Scratch {
  Scratch() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-bench-")));
    std::string proj = base::paths::Join({dir->path(), "proj"});
    (void)base::MkdirAll(proj);
    setenv("XDG_CONFIG_HOME", base::paths::Join({dir->path(), "config"}).c_str(), 1);
    setenv("HOME", dir->path().c_str(), 1);
    root = fs::NewRootInfo("proj", "proj", proj);
  }
  std::optional<base::TempDir> dir;
  fs::RootInfo root;
};

ExchangeInput Message(int i) {
  return {.role = i % 2 ? "agent" : "user", .content = kContent, .agent = "claude"};
}

void BM_AppendExchanges(benchmark::State& state) {
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch s;
    Manager m(s.root);
    if (!m.Create(ctx, {.key = "long", .type = "chat"})) state.SkipWithError("create failed");
    state.ResumeTiming();
    for (int i = 0; i < kAppends; ++i) {
      if (!m.AddExchangeForAgent(ctx, "long", Message(i))) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    m.Shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_AppendExchanges)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreateSessions(benchmark::State& state) {
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch s;
    Manager m(s.root);
    state.ResumeTiming();
    for (int i = 0; i < kSessions; ++i) {
      if (!m.Create(ctx, {.type = "chat"})) state.SkipWithError("create failed");
    }
    state.PauseTiming();
    m.Shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_CreateSessions)->Unit(benchmark::kMillisecond)->Iterations(1);

// One root with many sessions, each with two exchanges, made once for the listing benchmarks.
Scratch& ManySessions() {
  static Scratch* s = [] {
    auto* sc = new Scratch();
    const base::Context ctx = base::Background();
    Manager m(sc->root);
    for (int i = 0; i < kSessions; ++i) {
      auto created = m.Create(ctx, {.type = "chat"});
      if (!created) abort();
      (void)m.AddExchangeForAgent(ctx, (*created)->key, Message(0));
      (void)m.AddExchangeForAgent(ctx, (*created)->key, Message(1));
    }
    return sc;
  }();
  return *s;
}

void BM_ListFirst(benchmark::State& state) {
  Scratch& s = ManySessions();
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    Manager m(s.root);  // a fresh store: every log is read
    auto list = m.List(ctx, {});
    if (!list || list->size() != kSessions) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_ListFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListCached(benchmark::State& state) {
  Scratch& s = ManySessions();
  const base::Context ctx = base::Background();
  Manager m(s.root);
  (void)m.List(ctx, {});
  for (auto _ : state) {
    auto list = m.List(ctx, {});
    if (!list || list->size() != kSessions) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_ListCached)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadLongSession(benchmark::State& state) {
  static Scratch* s = [] {
    auto* sc = new Scratch();
    const base::Context ctx = base::Background();
    Manager m(sc->root);
    if (!m.Create(ctx, {.key = "long", .type = "chat"})) abort();
    for (int i = 0; i < kLongSession; ++i) (void)m.AddExchangeForAgent(ctx, "long", Message(i));
    return sc;
  }();
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    Manager m(s->root);  // a fresh store: the log is read and parsed
    auto got = m.Get(ctx, "long");
    if (!got || (*got)->exchanges.size() != kLongSession) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kLongSession);
}
BENCHMARK(BM_ReadLongSession)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::session
