// What the benchmarks of whole turns share about the echo ACP agent (testing/peers/acp, Node),
// which answers at once: its definition, the ACP runtime, and the agent's own time, a prompt
// through its pooled session alone.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/pool.h"

namespace velnor::bench {

inline agent::Definition EchoAgent(const std::string& source_dir) {
  return agent::Definition{.name = "echo",
                           .command = "node",
                           .protocol = "acp",
                           .args = {source_dir + "/testing/peers/acp/echo_agent.mjs"}};
}

inline agent::Runtimes AcpRuntimes() {
  agent::Runtimes runtimes;
  agent::acp::RegisterRuntime(&runtimes);
  return runtimes;
}

inline base::Context CallContext() {
  return base::WithTimeout(base::Background(), std::chrono::seconds(120)).first;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prompts through the pooled ACP session alone, one per iteration; the median in milliseconds
// (0 when the benchmark was skipped with an error).
inline double EchoAgentAloneMs(benchmark::State& state, const std::string& source_dir) {
  agent::Config cfg;
  cfg.agents = {EchoAgent(source_dir)};
  agent::Pool pool(std::move(cfg), AcpRuntimes());
  auto tmp = base::TempDir::Create("velnor-acp-bench-");
  auto s = pool.GetOrCreate(
      CallContext(), agent::OpenSessionInput{
                         .session_key = "alone", .agent_name = "echo", .root_path = tmp->path()});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return 0;
  }
  agent::SessionPtr session = *s;
  session->OnUpdate([](const std::string&, const std::string&, const agent::types::EventData&) {});
  if (!session->SendMessage(CallContext(), "warm-up")) {
    state.SkipWithError("prompt failed");
    return 0;
  }
  std::vector<double> lat;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!session->SendMessage(CallContext(), "hello")) {
      state.SkipWithError("prompt failed");
      break;
    }
    lat.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  pool.CloseAll();
  if (state.error_occurred()) return 0;
  return Median(lat);
}

}  // namespace velnor::bench
