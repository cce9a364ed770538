// What a user waits for in the git view: the status of a large repository (20,000 or 100,000
// tracked files, 500 changed, 200 untracked), of one where all 20,000 are changed, and one page of
// history with its remote marks. The yardsticks are git's own "status --porcelain", and for the
// status with line counts git's status followed by its "diff --numstat", timed in alternation
// with the git view's status in the same run (the "ratio" counter).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/history.h"
#include "server/internal/gitview/status.h"
#include "server/internal/usecase/service.h"

namespace velnor::gitview {
namespace {

namespace paths = base::paths;

constexpr int kTracked = 20000;
constexpr int kChanged = 500;
constexpr int kUntracked = 200;
constexpr int kCommits = 120;  // on top of the big one; the newest 20 are not pushed
constexpr int kPushed = 100;

// Runs git in the repository; aborts the benchmark on failure.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.email=b@example.com", "-c", "user.name=b",
                                   "-c", "init.defaultBranch=main"};
  full.insert(full.end(), args.begin(), args.end());
  // Setting up 20,000 files can outlast git's default time-out on a busy machine.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(10));
  auto out = RunGit(ctx, dir, full);
  if (!out) {
    fprintf(stderr, "git %s: %s\n", args[0].c_str(), out.error().Message().c_str());
    std::abort();
  }
  return *out;
}

std::string Lines(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += base::Sprintf("line %d of file %d\n", i, seed);
  return s;
}

// The number of directories for n tracked files: 100 files each.
int Dirs(int tracked) { return tracked / 100; }

// The place of tracked file i of n: the directories filled in turn.
std::string TrackedPath(const std::string& top, int i, int tracked = kTracked) {
  return paths::Join({top, base::Sprintf("d%03d/f%06d.txt", i % Dirs(tracked), i)});
}

// Writes the tracked files and commits them.
void ImportTracked(const std::string& top, int tracked = kTracked) {
  for (int i = 0; i < tracked; ++i) {
    std::string p = TrackedPath(top, i, tracked);
    if (i < Dirs(tracked)) (void)base::MkdirAll(paths::Dir(p));
    (void)base::WriteFile(p, Lines(20, i));
  }
  Git(top, {"add", "-A"});
  Git(top, {"commit", "-q", "-m", "import"});
}

struct Repo {
  explicit Repo(int tracked = kTracked) {
    dir.emplace(std::move(*base::TempDir::Create("velnor-git-bench-")));
    remote = paths::Join({dir->path(), "remote.git"});
    top = paths::Join({dir->path(), "repo"});
    (void)base::MkdirAll(top);
    Git(dir->path(), {"init", "-q", "--bare", remote});
    Git(top, {"init", "-q"});
    Git(top, {"remote", "add", "origin", remote});
    ImportTracked(top, tracked);
    (void)base::MkdirAll(paths::Join({top, "log"}));
    for (int c = 0; c < kCommits; ++c) {
      (void)base::WriteFile(paths::Join({top, base::Sprintf("log/c%03d.txt", c)}), Lines(3, c));
      Git(top, {"add", "-A"});
      Git(top, {"commit", "-q", "-m", base::Sprintf("change %d", c)});
      if (c + 1 == kPushed) Git(top, {"push", "-q", "-u", "origin", "main"});
    }
    // 500 changed, spread over the tree: every other one staged, a fifth of those changed again
    // after staging.
    const int stride = tracked / kChanged - 3;
    std::vector<std::string> stage = {"add", "--"};
    for (int i = 0; i < kChanged; ++i) {
      std::string p = TrackedPath(top, i * stride, tracked);
      (void)base::WriteFile(p, Lines(22, i + 100000));
      if (i % 2 == 0) stage.push_back(p);
    }
    Git(top, stage);
    for (int i = 0; i < kChanged; i += 10) {
      (void)base::WriteFile(TrackedPath(top, i * stride, tracked), Lines(25, i + 200000));
    }
    for (int i = 0; i < kUntracked; ++i) {
      std::string p = paths::Join({top, base::Sprintf("d%03d/n%03d.txt", i % 200, i)});
      if (i == 0) (void)base::MkdirAll(paths::Dir(p));
      (void)base::WriteFile(p, Lines(200, i));
    }
  }
  std::optional<base::TempDir> dir;
  std::string remote, top;
};

Repo& R() {
  static Repo r;
  return r;
}

Repo& R100k() {
  static Repo r(100000);
  return r;
}

// A change set as large as the repository: all 20,000 tracked files changed, every other one
// staged.
struct AllChanged {
  AllChanged() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-git-bench-all-")));
    top = dir->path();
    Git(top, {"init", "-q"});
    ImportTracked(top);
    for (int i = 0; i < kTracked; ++i) (void)base::WriteFile(TrackedPath(top, i), Lines(21, i));
    // The even directories staged.
    std::vector<std::string> stage = {"add", "--"};
    for (int d = 0; d < 200; d += 2) stage.push_back(base::Sprintf("d%03d", d));
    Git(top, stage);
  }
  std::optional<base::TempDir> dir;
  std::string top;
};

AllChanged& A() {
  static AllChanged a;
  return a;
}

// CPU seconds of the reaped children (git) so far: a figure the machine's load does not inflate
// as it does the wall time.
double ChildCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reports the git CPU per iteration in milliseconds.
class ChildCpuCounter {
 public:
  explicit ChildCpuCounter(benchmark::State& state) : state_(state), start_(ChildCpu()) {}
  ~ChildCpuCounter() {
    state_.counters["git_cpu_ms"] =
        (ChildCpu() - start_) * 1000 / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  double start_;
};

// git's own status of the repository at top.
void GitStatusAlone(benchmark::State& state, const std::string& top) {
  ChildCpuCounter cpu(state);
  for (auto _ : state) {
    auto out = RunGit(base::Background(), top, {"status", "--porcelain"});
    if (!out) return state.SkipWithError(out.error().Message().substr(0, 200).c_str());
    benchmark::DoNotOptimize(out);
  }
}

// The git view's status of the repository at top, with the number of its items and of the lines
// they add.
void GetGitStatus(benchmark::State& state, const std::string& top) {
  usecase::Service svc(nullptr);
  size_t items = 0;
  int64_t additions = 0;
  ChildCpuCounter cpu(state);
  for (auto _ : state) {
    auto st = svc.GetGitStatus(base::Background(), "", top);
    if (!st) {
      state.SkipWithError(st.error().Message().substr(0, 200).c_str());
      break;
    }
    items = st->items.size();
    additions = 0;
    for (const StatusItem& it : st->items) additions += it.additions;
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["additions"] = static_cast<double>(additions);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The git view's status against git's status, followed by its numstat of the unstaged changes
// when with_numstat (what a user of git alone would run for the same picture), the two taking
// turns at going first: medians in milliseconds and their ratio.
void StatusAgainstGit(benchmark::State& state, const std::string& top, bool with_numstat) {
  usecase::Service svc(nullptr);
  std::vector<double> ours, git;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto run_ours = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto st = svc.GetGitStatus(base::Background(), "", top);
    if (!st) state.SkipWithError(st.error().Message().substr(0, 200).c_str());
    ours.push_back(ms(std::chrono::steady_clock::now() - t0));
  };
  auto run_git = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto a = RunGit(base::Background(), top, {"status", "--porcelain"});
    benchmark::DoNotOptimize(a);
    if (with_numstat) {
      auto b = RunGit(base::Background(), top, {"diff", "--numstat"});
      benchmark::DoNotOptimize(b);
    }
    git.push_back(ms(std::chrono::steady_clock::now() - t0));
  };
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      run_ours();
      run_git();
    } else {
      run_git();
      run_ours();
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms"] = Median(ours);
  state.counters["git_ms"] = Median(git);
  state.counters["ratio"] = Median(git) > 0 ? Median(ours) / Median(git) : 0;
}

void BM_StatusAgainstGitStatus20k(benchmark::State& state) {
  StatusAgainstGit(state, R().top, false);
}
BENCHMARK(BM_StatusAgainstGitStatus20k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_StatusAgainstGit20k(benchmark::State& state) { StatusAgainstGit(state, R().top, true); }
BENCHMARK(BM_StatusAgainstGit20k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_StatusAgainstGit100k(benchmark::State& state) {
  StatusAgainstGit(state, R100k().top, true);
}
BENCHMARK(BM_StatusAgainstGit100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_GitStatusPorcelainAlone(benchmark::State& state) { GitStatusAlone(state, R().top); }
BENCHMARK(BM_GitStatusPorcelainAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetGitStatus(benchmark::State& state) { GetGitStatus(state, R().top); }
BENCHMARK(BM_GetGitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPorcelainAloneAllChanged(benchmark::State& state) {
  GitStatusAlone(state, A().top);
}
BENCHMARK(BM_GitStatusPorcelainAloneAllChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// One added line per file: 20,000 additions, or counts went missing.
void BM_GetGitStatusAllChanged(benchmark::State& state) { GetGitStatus(state, A().top); }
BENCHMARK(BM_GetGitStatusAllChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryPage100(benchmark::State& state) {
  Repo& r = R();
  ChildCpuCounter cpu(state);
  for (auto _ : state) {
    auto page = ListHistory(base::Background(), r.top, 100, "", "");
    if (!page || page->items.size() != 100) state.SkipWithError("history page");
  }
}
BENCHMARK(BM_HistoryPage100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The remote marks as one "branch -r --contains" per listed commit would take them.
void BM_RemoteMarksOneRunPerCommit(benchmark::State& state) {
  Repo& r = R();
  auto page = ListHistory(base::Background(), r.top, 100, "", "");
  if (!page || page->items.size() != 100) return state.SkipWithError("history page");
  ChildCpuCounter cpu(state);
  for (auto _ : state) {
    for (const HistoryItem& it : page->items) {
      auto out = RunGit(base::Background(), r.top,
                        {"branch", "-r", "--contains", it.hash, "--format=%(refname:short)"});
      if (!out) return state.SkipWithError(out.error().Message().substr(0, 200).c_str());
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_RemoteMarksOneRunPerCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velnor::gitview
