// Idle WebSockets: 3,000 connections that send nothing, held open against the live stream's
// test stack (handler, hub, server), with the process's threads and resident memory before and
// after they connect. Both ends live in this process; a client end is a bare socket, so what
// grows is the server's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>

#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"

namespace {

using namespace velnor;

// A field of /proc/self/status ("Threads:", "VmRSS:" in kB).
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

void BM_IdleWebSockets(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised = lim;
  raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * n + 1024);
  ::setrlimit(RLIMIT_NOFILE, &raised);
  for (auto _ : state) {
    api::testing::LiveStack st;
    long threads0 = StatusField("Threads:"), rss0 = StatusField("VmRSS:");
    std::vector<std::unique_ptr<api::testing::StalledClient>> idle;
    for (int i = 0; i < n; ++i) {
      idle.push_back(
          std::make_unique<api::testing::StalledClient>(st.port(), "idle-" + std::to_string(i)));
      if (!idle.back()->ok()) return state.SkipWithError("connection refused");
    }
    while (st.hub.GetAllClientIDs().size() < static_cast<size_t>(n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["threads_before"] = static_cast<double>(threads0);
    state.counters["threads_open"] = static_cast<double>(StatusField("Threads:"));
    state.counters["rss_before_MB"] = rss0 / 1024.0;
    state.counters["rss_open_MB"] = StatusField("VmRSS:") / 1024.0;
    state.counters["rss_per_conn_kB"] = static_cast<double>(StatusField("VmRSS:") - rss0) / n;
  }
  ::setrlimit(RLIMIT_NOFILE, &lim);
}
BENCHMARK(BM_IdleWebSockets)
    ->Arg(3000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
