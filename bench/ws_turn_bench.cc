// Whole chat turns over the WebSocket: a browser-like client sends "session.message" and waits for
// its "session.done", against agent sessions that answer at once, through the real handler, hub,
// chat use cases, pool and session store.
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "bench/turn_failures.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

// Runs n turns on the client's session; appends each turn's latency in microseconds.
bool RunTurns(api::testing::HubClient& c, const std::string& key, const std::string& prefix, int n,
              std::vector<double>* lat) {
  for (int i = 0; i < n; ++i) {
    std::string id = prefix + std::to_string(i);
    auto msg = api::testing::ChatMessageRequest(id, key, "claude", "hello");
    auto start = Clock::now();
    if (!c.Send(msg)) return false;
    bool ok = c.WaitForFrame("session.done", id);
    if (!ok) return false;
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return true;
}

void Report(benchmark::State& state, std::vector<double> lat, int64_t turns) {
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) return;
  state.counters["p50_ms"] = lat[lat.size() / 2] / 1000;
  state.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000;
  state.counters["turns_per_s"] =
      benchmark::Counter(static_cast<double>(turns), benchmark::Counter::kIsRate);
}

// One connection, one session, turns one after the other.
void BM_WsTurnOneConnection(benchmark::State& state) {
  api::testing::LiveStack st;
  std::string key = st.NewSession();
  api::testing::HubClient c(st.URL("bench"));
  std::vector<double> lat;
  int round = 0;
  for (auto _ : state) {
    if (!RunTurns(c, key, "t" + std::to_string(round++) + "-", 1, &lat)) {
      state.SkipWithError("turn failed");
      return;
    }
  }
  if (std::string failure = bench::FirstFailure(c.Frames()); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  Report(state, lat, state.iterations());
}
BENCHMARK(BM_WsTurnOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// 16 sessions, each with its own connection, running turns at the same time; one iteration is
// one turn on every session.
void BM_WsTurn16Sessions(benchmark::State& state) {
  constexpr int kSessions = 16;
  api::testing::LiveStack st;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<api::testing::HubClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    keys.push_back(st.NewSession());
    clients.push_back(std::make_unique<api::testing::HubClient>(st.URL("c" + std::to_string(i))));
  }
  std::vector<std::vector<double>> lat(kSessions);
  int round = 0;
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < kSessions; ++i) {
        ts.emplace_back([&, i] {
          // Request ids are one namespace for every client: each client has its own.
          std::string prefix = "c" + std::to_string(i) + "-r" + std::to_string(round) + "-";
          if (!RunTurns(*clients[i], keys[i], prefix, 1, &lat[i])) {
            ok = false;
          }
        });
      }
    }
    ++round;
    if (!ok) {
      state.SkipWithError("turn failed");
      return;
    }
  }
  for (auto& c : clients) {
    if (std::string failure = bench::FirstFailure(c->Frames()); !failure.empty()) {
      return state.SkipWithError(failure.c_str());
    }
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Report(state, all, state.iterations() * kSessions);
}
BENCHMARK(BM_WsTurn16Sessions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
