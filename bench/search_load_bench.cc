// Searches of one root under load: the rate of one client searching in a loop against the rate
// of 64 clients searching the same root at once, in alternating rounds of the same run, with
// the 64-client latencies. The root holds 2,000 sessions of 50 exchanges; a word found in 1% of
// them, a word found in none and a session name are searched in turn.
//   search_load_bench [seconds per round (default 3)] [rounds (default 3)] [clients (default 64)]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/search_root.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::session {
namespace {

constexpr int kSessions = 2000;
constexpr int kExchanges = 50;
constexpr int kRareEvery = 100;

struct Query {
  std::string text;
  size_t want;
};
const Query kQueries[] = {
    {"QUUXIFICATION", kSessions / kRareEvery},
    {"frobnicate", 0},
    {"Session 1234", 1},
};

using Clock = std::chrono::steady_clock;

struct Round {
  double rate = 0;  // searches per second
  double p50_ms = 0;
  double p99_ms = 0;
  double cores = 0;  // CPU time of the process over the round's wall time
  bool failed = false;
};

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// clients threads search in a loop for the duration; every answer is checked.
Round Run(Manager& m, int clients, std::chrono::milliseconds duration) {
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  const double cpu0 = CPUSeconds();
  const auto start = Clock::now();
  const auto end = start + duration;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const base::Context ctx = base::Background();
      for (size_t i = c; Clock::now() < end; ++i) {
        const Query& q = kQueries[i % std::size(kQueries)];
        const auto t0 = Clock::now();
        auto hits = m.Search(ctx, q.text, 0);
        const auto t1 = Clock::now();
        if (!hits || hits->size() != q.want) failed = true;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Round r;
  r.failed = failed;
  r.rate = static_cast<double>(all.size()) / secs;
  r.cores = (CPUSeconds() - cpu0) / secs;
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const int clients = argc > 3 ? atoi(argv[3]) : 64;

  auto tmp = base::TempDir::Create("velnor-search-load-");
  if (!tmp) return 1;
  const std::string proj = base::paths::Join({tmp->path(), "proj"});
  if (!base::MkdirAll(proj)) return 1;
  config::Environment env(base::paths::Join({tmp->path(), "state"}), tmp->path());
  fs::RootInfo root = fs::NewRootInfo("proj", "proj", proj);
  Manager m(root, env);
  if (!bench::FillSearchRoot(m, root, kSessions, kExchanges, kRareEvery)) return 1;
  (void)Run(m, 1, std::chrono::milliseconds(500));  // warm: digests and the metadata cache

  std::vector<double> one, many, p50, p99, ratio, cores, per_cpu;
  for (int r = 0; r < rounds; ++r) {
    Round a = Run(m, 1, std::chrono::seconds(seconds));
    Round b = Run(m, clients, std::chrono::seconds(seconds));
    if (a.failed || b.failed) {
      fprintf(stderr, "search_load_bench: a search gave a wrong answer\n");
      return 1;
    }
    one.push_back(a.rate);
    many.push_back(b.rate);
    p50.push_back(b.p50_ms);
    p99.push_back(b.p99_ms);
    ratio.push_back(b.rate / a.rate);
    cores.push_back(b.cores);
    // Searches per CPU second with many clients against one: below 1 when they get in each
    // other's way (locks, shared cache lines) rather than only sharing the cores they got.
    per_cpu.push_back((b.rate / b.cores) / (a.rate / a.cores));
    printf(
        "round %d: 1 client %.0f searches/s (p50 %.2f ms, %.2f cores); %d clients %.0f "
        "searches/s (p50 %.2f ms, p99 %.2f ms, %.2f cores): %.2fx; per CPU second %.2fx\n",
        r + 1, a.rate, a.p50_ms, a.cores, clients, b.rate, b.p50_ms, b.p99_ms, b.cores,
        b.rate / a.rate, per_cpu.back());
    fflush(stdout);
  }
  printf(
      "search of %d sessions, medians of %d rounds: 1 client %.0f/s, %d clients %.0f/s "
      "(p50 %.2f ms, p99 %.2f ms, %.2f cores busy): %.2fx the one-client rate (goal: at least "
      "4x on 8 cores; %u cores here); searches per CPU second %.2fx the one-client's\n",
      kSessions, rounds, Median(one), clients, Median(many), Median(p50), Median(p99),
      Median(cores), Median(ratio), std::thread::hardware_concurrency(), Median(per_cpu));
  return 0;
}

}  // namespace
}  // namespace velnor::session

int main(int argc, char** argv) { return velnor::session::Main(argc, argv); }
