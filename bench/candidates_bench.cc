// What the composer waits for when it completes a file name: a walk of a root holding 100,000
// files (and a node_modules of 20,000 more that the walk prunes), warm, for a query that matches
// everything, one that matches a tenth of the files, and one that matches a single file.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"
#include "server/internal/usecase/candidates.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

constexpr int kTop = 100, kSub = 10, kFiles = 100;  // 100,000 files

struct Root {
  Root() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-candidates-bench-")));
    const std::string top = paths::Join({dir->path(), "proj"});
    std::vector<std::jthread> fillers;
    for (int t = 0; t < kTop; ++t) {
      fillers.emplace_back([&, t] {
        for (int s = 0; s < kSub; ++s) {
          const std::string d =
              paths::Join({top, "pkg" + std::to_string(t), "mod" + std::to_string(s)});
          (void)base::MkdirAll(d);
          for (int f = 0; f < kFiles; ++f) {
            (void)base::WriteFile(paths::Join({d, "file_" + std::to_string(f) + ".ts"}), "");
          }
        }
        if (t < 20) {
          const std::string nm = paths::Join({top, "node_modules", "dep" + std::to_string(t)});
          (void)base::MkdirAll(nm);
          for (int f = 0; f < 1000; ++f) {
            (void)base::WriteFile(paths::Join({nm, "file_" + std::to_string(f) + ".js"}), "");
          }
        }
      });
    }
    fillers.clear();
    root = fs::NewRootInfo("proj", "proj", top);
  }
  std::optional<base::TempDir> dir;
  fs::RootInfo root;
};

Root& R() {
  static Root r;
  return r;
}

void Run(benchmark::State& state, const std::string& query, size_t want) {
  Root& r = R();
  FileCandidateProvider files;
  (void)files.Search(base::Background(), r.root, "", query);  // warm the cache
  for (auto _ : state) {
    auto got = files.Search(base::Background(), r.root, "", query);
    if (!got || got->size() != want) {
      state.SkipWithError("unexpected answer");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

void BM_FileCandidatesAllMatch(benchmark::State& state) { Run(state, "", kCandidateLimit); }
void BM_FileCandidatesTenthMatch(benchmark::State& state) { Run(state, "file_5", kCandidateLimit); }
void BM_FileCandidatesOneMatch(benchmark::State& state) { Run(state, "pkg42/mod7/file_99.ts", 1); }

BENCHMARK(BM_FileCandidatesAllMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileCandidatesTenthMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileCandidatesOneMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velnor::usecase
