// What a user with a large history waits for, warm (the stores' caches filled by a first call):
// the list of one root with 10,000 sessions, the list over 20 roots of 500 sessions each, and
// the search across those 20 roots.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

constexpr int kBigRoot = 10000;
constexpr int kRoots = 20;
constexpr int kPerRoot = 500;

// Roots in a scratch directory, filled in parallel. With replies, each session holds one reply,
// every 50th of which mentions the searched word.
class Fixture {
 public:
  Fixture(int roots, int per_root, bool replies) {
    dir_.emplace(std::move(*base::TempDir::Create("velnor-bench-")));
    env_.emplace(base::paths::Join({dir_->path(), "state"}), dir_->path());
    std::vector<std::pair<fs::RootInfo, std::shared_ptr<session::Manager>>> made(roots);
    {
      std::vector<std::jthread> fillers;
      for (int r = 0; r < roots; ++r) {
        fillers.emplace_back(
            [&, r] { made[r] = Fill("root" + std::to_string(r), per_root, replies); });
      }
    }
    for (auto& [root, store] : made) {
      if (!registry_) {
        registry_ = std::make_unique<testing::MultiRootRegistry>(root, store);
      } else {
        registry_->Add(root, store);
      }
    }
  }
  Service Svc() { return Service(registry_.get()); }

 private:
  std::pair<fs::RootInfo, std::shared_ptr<session::Manager>> Fill(const std::string& id,
                                                                  int per_root, bool replies) {
    const base::Context ctx = base::Background();
    const std::string path = base::paths::Join({dir_->path(), id});
    (void)base::MkdirAll(path);
    fs::RootInfo root = fs::NewRootInfo(id, id, path);
    root.home_dir = dir_->path();
    auto store = session::NewManager(root, *env_);
    for (int i = 0; i < per_root; ++i) {
      auto s = store->Create(
          ctx, {.type = "chat", .agent = "claude", .name = "Session " + std::to_string(i)});
      if (!s) abort();
      if (!replies) continue;
      (void)store->AddExchangeForAgent(
          ctx, (*s)->key,
          {.role = "agent",
           .content = i % 50 == 0 ? "Done: the lexer now records offsets." : "Done.",
           .agent = "claude"});
    }
    return {root, store};
  }

  std::optional<base::TempDir> dir_;
  std::optional<config::Environment> env_;
  std::unique_ptr<testing::MultiRootRegistry> registry_;
};

Fixture& BigRoot() {
  // Destroyed at exit, which removes its scratch directory.
  static Fixture f(1, kBigRoot, false);
  return f;
}
Fixture& ManyRoots() {
  static Fixture f(kRoots, kPerRoot, true);
  return f;
}

void BM_ListOneRoot10000(benchmark::State& state) {
  Service svc = BigRoot().Svc();
  const base::Context ctx = base::Background();
  const ListSessionsInput in{.root_id = "root0", .limit = state.range(0), .top_level_only = true};
  if (!svc.ListSessions(ctx, in)) state.SkipWithError("list failed");  // warm the cache
  for (auto _ : state) {
    auto out = svc.ListSessions(ctx, in);
    if (!out || out->total_count != kBigRoot) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(out);
  }
}
// All 10,000, and the page of 50 that the browser asks for.
BENCHMARK(BM_ListOneRoot10000)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ListMultiRoot20x500(benchmark::State& state) {
  Service svc = ManyRoots().Svc();
  const base::Context ctx = base::Background();
  if (!svc.ListMultiRootSessions(ctx, 6)) state.SkipWithError("list failed");
  for (auto _ : state) {
    auto groups = svc.ListMultiRootSessions(ctx, 6);
    if (!groups || groups->size() != kRoots) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_ListMultiRoot20x500)->Unit(benchmark::kMillisecond);

void BM_SearchAllRoots20x500(benchmark::State& state) {
  Service svc = ManyRoots().Svc();
  const base::Context ctx = base::Background();
  if (!svc.SearchSessions(ctx, "", "lexer", 50, true)) state.SkipWithError("search failed");
  for (auto _ : state) {
    auto hits = svc.SearchSessions(ctx, "", "lexer", 50, true);
    if (!hits || hits->empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchAllRoots20x500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::usecase
