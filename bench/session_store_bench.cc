// Costs of the session store's main road: appending exchanges, creating and listing many
// sessions (first listing and cached), reading one long session, and searching a root's logs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/search_root.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "lib/sqlite/db.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::session {
namespace {

// The allocator as the service's main sets it (cli/cmd/main.cc): blocks of 256 KiB and more
// are mapped on their own, so a path that takes a fresh one per log pays for it here as it does
// in the service.
[[maybe_unused]] const int kMmapThreshold = mallopt(M_MMAP_THRESHOLD, 256 << 10);

constexpr int kAppends = 10000;
constexpr int kSessions = 10000;
constexpr int kLongSession = 5000;
// The search root: this many sessions of this many exchanges; every kRareEvery-th session holds
// the rare word once, in a reply halfway through (1% of the sessions).
constexpr int kSearchSessions = 2000;
constexpr int kSearchExchanges = 50;
constexpr int kRareEvery = 100;

const std::string kContent =
    "Refactor the parser so that it keeps the byte offsets of every token; the formatter needs "
    "them to report errors at the right column. Keep the public interface unchanged.";

// A scratch root with its own state and home directories, removed when it goes.
struct Scratch {
  Scratch() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-bench-")));
    std::string proj = base::paths::Join({dir->path(), "proj"});
    (void)base::MkdirAll(proj);
    setenv("HOME", dir->path().c_str(), 1);
    env.emplace(base::paths::Join({dir->path(), "config", "velnor"}), dir->path());
    root = fs::NewRootInfo("proj", "proj", proj);
  }
  std::optional<base::TempDir> dir;
  std::optional<config::Environment> env;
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
    Manager m(s.root, *s.env);
    if (!m.Create(ctx, {.key = "long", .type = "chat"})) state.SkipWithError("create failed");
    state.ResumeTiming();
    for (int i = 0; i < kAppends; ++i) {
      if (!m.AddExchangeForAgent(ctx, "long", Message(i))) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    if (!m.Shutdown()) state.SkipWithError("shutdown failed");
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
    Manager m(s.root, *s.env);
    state.ResumeTiming();
    for (int i = 0; i < kSessions; ++i) {
      if (!m.Create(ctx, {.type = "chat"})) state.SkipWithError("create failed");
    }
    state.PauseTiming();
    if (!m.Shutdown()) state.SkipWithError("shutdown failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_CreateSessions)->Unit(benchmark::kMillisecond)->Iterations(1);

// A new session and its first exchange in a root whose sessions folder already holds this many
// session logs (written directly: what counts here is the folder's size): the cost should not
// grow with the folder.
void BM_NewSessionBesideOthers(benchmark::State& state) {
  const base::Context ctx = base::Background();
  Scratch s;
  const std::string folder = base::paths::Join({s.root.MetaDir(), "sessions"});
  if (!base::MkdirAll(folder)) state.SkipWithError("mkdir failed");
  for (int64_t i = 0; i < state.range(0); ++i) {
    (void)base::WriteFile(base::paths::Join({folder, "old-" + std::to_string(i) + ".jsonl"}), "");
  }
  Manager m(s.root, *s.env);
  for (auto _ : state) {
    auto created = m.Create(ctx, {.type = "chat"});
    if (!created || !m.AddExchangeForAgent(ctx, (*created)->key, Message(0))) {
      state.SkipWithError("new session failed");
    }
  }
  if (!m.Shutdown()) state.SkipWithError("shutdown failed");
}
BENCHMARK(BM_NewSessionBesideOthers)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same in a root that already holds this many sessions, rows and logs (the rows written in
// one transaction beside the store), followed by the count of the first page of the list, as
// the browser asks for it after a new session: neither should grow with the root.
void BM_NewSessionInRoot(benchmark::State& state) {
  const base::Context ctx = base::Background();
  Scratch s;
  const std::string folder = base::paths::Join({s.root.MetaDir(), "sessions"});
  {
    Manager m(s.root, *s.env);  // makes the database and its schema
    if (!m.Count(ctx, {})) state.SkipWithError("open failed");
  }
  {
    auto db = sqlite::Db::Open(base::paths::Join({folder, "session-list.db"}), 5000);
    if (!db || !(*db)->Begin()) return state.SkipWithError("open failed");
    const base::Time start = base::Time::FromUnix(1740816930);
    for (int64_t i = 0; i < state.range(0); ++i) {
      const std::string key = "old-" + std::to_string(i);
      const std::string at = start.Add(std::chrono::milliseconds(i)).Format();
      if (!(*db)->Exec("INSERT INTO sessions (key, type, name, related_files_json, created_at, "
                       "updated_at) VALUES (?, 'chat', ?, '[]', ?, ?)",
                       {key, "Session " + std::to_string(i), at, at})) {
        return state.SkipWithError("insert failed");
      }
      (void)base::WriteFile(base::paths::Join({folder, key + ".jsonl"}), "");
    }
    if (!(*db)->Commit()) return state.SkipWithError("commit failed");
  }
  Manager m(s.root, *s.env);
  if (auto n = m.Count(ctx, {.top_level_only = true}); !n || *n != state.range(0)) {
    return state.SkipWithError("count failed");
  }
  for (auto _ : state) {
    auto created = m.Create(ctx, {.type = "chat"});
    if (!created || !m.AddExchangeForAgent(ctx, (*created)->key, Message(0)) ||
        !m.Count(ctx, {.top_level_only = true})) {
      state.SkipWithError("new session failed");
    }
  }
  if (!m.Shutdown()) state.SkipWithError("shutdown failed");
}
BENCHMARK(BM_NewSessionInRoot)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One root with many sessions, each with two exchanges, made once for the listing benchmarks.
Scratch& ManySessions() {
  static Scratch* s = [] {
    auto* sc = new Scratch();
    const base::Context ctx = base::Background();
    Manager m(sc->root, *sc->env);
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
    Manager m(s.root, *s.env);  // a fresh store: every log is read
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
  Manager m(s.root, *s.env);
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
    Manager m(sc->root, *sc->env);
    if (!m.Create(ctx, {.key = "long", .type = "chat"})) abort();
    for (int i = 0; i < kLongSession; ++i) (void)m.AddExchangeForAgent(ctx, "long", Message(i));
    return sc;
  }();
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    Manager m(s->root, *s->env);  // a fresh store: the log is read and parsed
    auto got = m.Get(ctx, "long");
    if (!got || (*got)->exchanges.size() != kLongSession) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kLongSession);
}
BENCHMARK(BM_ReadLongSession)->Unit(benchmark::kMillisecond);

// One root for the search benchmarks. The sessions are made through the store; their logs are
// written in the store's own line format directly, which is much quicker than 100,000 appends
// with an index write each and gives the same files.
Scratch& SearchRoot() {
  static Scratch* s = [] {
    auto* sc = new Scratch();
    Manager m(sc->root, *sc->env);
    if (!bench::FillSearchRoot(m, sc->root, kSearchSessions, kSearchExchanges, kRareEvery)) abort();
    return sc;
  }();
  return *s;
}

void SearchFor(benchmark::State& state, const std::string& query, size_t want) {
  Scratch& s = SearchRoot();
  const base::Context ctx = base::Background();
  Manager m(s.root, *s.env);
  for (auto _ : state) {
    auto hits = m.Search(ctx, query, 0);
    if (!hits || hits->size() != want) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kSearchSessions);
}

// The goal: under 100 ms for a word in 1% of 2,000 sessions of 50 exchanges. The hits are spread
// over the whole list, so nearly every log is read before the limit fills.
void BM_SearchRareWord(benchmark::State& state) {
  SearchFor(state, "QUUXIFICATION", kSearchSessions / kRareEvery);
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);

// A word found nowhere: every log is read to its end.
void BM_SearchAbsentWord(benchmark::State& state) { SearchFor(state, "frobnicate", 0); }
BENCHMARK(BM_SearchAbsentWord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::session
