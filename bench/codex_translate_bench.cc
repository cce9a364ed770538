// Throughput of the Codex adapter's event translation: a turn's thread events (streamed agent
// text, tool items with growing output, plan deltas, token usage) turned into agent events and
// delivered to a handler that only counts them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/codex/thread.h"
#include "server/internal/agent/codex/internal/session.h"

namespace {

namespace ct = velnor::codex::types;
using velnor::agent::codex::Session;
using velnor::agent::codex::SessionInit;

// One turn of n events of a mix of kinds, parsed once as the library would deliver them.
std::vector<ct::ThreadEventPtr> Turn(int n) {
  std::vector<ct::ThreadEventPtr> out;
  std::string text, output;
  for (int i = 0; out.size() + 1 < static_cast<size_t>(n); ++i) {
    std::string line;
    switch (i % 4) {
      case 0:
        text += "word ";
        line = R"({"type":"item.updated","item":{"type":"agentMessage","id":"m","text":")" + text +
               R"("}})";
        break;
      case 1:
        output += "line of output\\n";
        line =
            R"({"type":"item.updated","item":{"type":"commandExecution","id":"c","command":"ls -la",)"
            R"("commandActions":[{"type":"listFiles","path":"src"}],"aggregatedOutput":")" +
            output + R"("}})";
        break;
      case 2:
        line = R"({"type":"item.plan.delta","itemId":"p","delta":"step\n"})";
        break;
      default:
        line = R"({"type":"thread.tokenUsage.updated","tokenUsage":{"last":{"totalTokens":)" +
               std::to_string(i) + R"(},"modelContextWindow":200000}})";
    }
    out.push_back(*velnor::codex::ParseThreadEvent(line));
  }
  out.push_back(*velnor::codex::ParseThreadEvent(
      R"({"type":"turn.completed","usage":{"inputTokens":10,"outputTokens":5}})"));
  return out;
}

void BM_TranslateTurn(benchmark::State& state) {
  const std::vector<ct::ThreadEventPtr> events = Turn(static_cast<int>(state.range(0)));
  auto session = std::make_shared<Session>(SessionInit{.session_key = "bench"});
  int64_t delivered = 0;
  session->OnUpdate([&](const std::string&, const std::string&, const auto&) { ++delivered; });
  for (auto _ : state) {
    auto ch = std::make_shared<velnor::base::Chan<ct::ThreadEventPtr>>(events.size());
    for (const auto& e : events) (void)ch->TrySend(e);
    ch->Close();
    benchmark::DoNotOptimize(session->HandleStreamedEvents(ct::StreamedTurn{ch}));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["delivered_per_turn"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TranslateTurn)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
