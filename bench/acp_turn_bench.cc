// A chat turn's end against the agent's own: the same echo ACP agent (testing/peers/acp) answers
// prompts sent through its pooled session alone, and whole chat turns sent over the WebSocket
// ("session.message" to "session.done" through the real handler, hub, chat use cases, ACP runtime
// and session store). Prints both medians and their difference, which is what the service adds
// to a turn; the turn's end used to wait a 50 ms quiet period on top of the agent's end.
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/echo_acp_agent.h"
#include "bench/turn_failures.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "testing/testutil/source_dir.h"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

double g_alone_ms = 0;  // the last median of the agent alone, for the turn's difference

// The agent alone: one prompt through the pooled ACP session, to the end of its turn.
void BM_EchoAgentAlone(benchmark::State& state) {
  g_alone_ms = bench::EchoAgentAloneMs(state, testutil::SourceDir());
  state.counters["p50_ms"] = g_alone_ms;
}
BENCHMARK(BM_EchoAgentAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The whole chat turn over the WebSocket, message to "session.done".
void BM_EchoChatTurn(benchmark::State& state) {
  agent::Config cfg;
  cfg.agents = {bench::EchoAgent(testutil::SourceDir())};
  api::testing::LiveStack st(std::move(cfg), bench::AcpRuntimes());
  auto created =
      st.store->Create(base::Background(), session::CreateInput{.type = "chat", .agent = "echo"});
  if (!created) return state.SkipWithError("create session failed");
  std::string key = (*created)->key;
  api::testing::HubClient c(st.URL("bench"));
  auto turn = [&](const std::string& id) {
    auto msg = api::testing::ChatMessageRequest(id, key, "echo", "hello");
    if (!c.Send(msg)) return false;
    return c.WaitForFrame("session.done", id);
  };
  // The first turn starts the agent program.
  if (!turn("warm-up")) return state.SkipWithError("no session.done");
  std::vector<double> lat;
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!turn("t" + std::to_string(n++))) return state.SkipWithError("no session.done");
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (std::string failure = bench::FirstFailure(c.Frames()); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  double turn_ms = bench::Median(lat);
  state.counters["p50_ms"] = turn_ms;
  state.counters["agent_alone_p50_ms"] = g_alone_ms;
  state.counters["added_ms"] = turn_ms - g_alone_ms;
  if (g_alone_ms > 0) state.counters["ratio"] = turn_ms / g_alone_ms;
  st.pool->CloseAll();
}
BENCHMARK(BM_EchoChatTurn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
