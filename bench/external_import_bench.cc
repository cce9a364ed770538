// Importing one external session of 10,000 exchanges (every reply with a tool call) through the
// use case, into a real session store in a temporary root: the appends of the whole session go
// to the store as one batch.
#include <benchmark/benchmark.h>

#include <memory>

#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace {

using namespace velnor;
namespace types = agent::types;

constexpr int kExchanges = 10000;

// Even indexes are user prompts and odd ones agent replies, so 10,000 exchanges make 5,000 pairs.
// Timestamps rise by one second per exchange, which keeps them distinct and in order.
types::ImportedExternalSession LongSession() {
  types::ImportedExternalSession s{.agent = "claude", .agent_session_id = "ext", .title = "long"};
  const base::Time t0 = base::Time::FromUnix(1'800'000'000);
  for (int i = 0; i < kExchanges; ++i) {
    types::ImportedExchange ex{
        .role = i % 2 ? "agent" : "user",
        .content =
            "Refactor the parser so that it keeps the byte offsets of every token; the "
            "formatter needs them to report errors at the right column.",
        .timestamp = t0.Add(std::chrono::seconds(i))};
    // Replies alone carry a tool call, and the index in its id (call-1, call-3, up to call-9999)
    // keeps the ids unique within the session.
    if (i % 2) {
      ex.aux.push_back({.line = 1,
                        .tool_call = types::ToolCall{.call_id = "call-" + std::to_string(i),
                                                     .title = "go test ./...",
                                                     .status = "complete",
                                                     .kind = "execute"}});
    }
    s.exchanges.push_back(std::move(ex));
  }
  return s;
}

void BM_ImportExternalSession(benchmark::State& state) {
  auto importer = std::make_shared<usecase::testing::ScriptedImporter>();
  importer->sessions["ext"] = LongSession();
  for (auto _ : state) {
    // Each iteration gets its own workspace, so no import meets what the previous one stored;
    // building it stays off the clock.
    state.PauseTiming();
    auto ws = std::make_unique<usecase::testing::Workspace>(usecase::testing::TestAgents());
    if (!ws->ok()) {
      state.SkipWithError("no workspace");
      return;
    }
    // The keys "claude" and "ext" must match the arguments of the import call below.
    ws->registry->importers["claude"] = importer;
    usecase::Service svc(ws->registry.get());
    state.ResumeTiming();

    auto out = svc.ImportExternalSession(base::Background(), "proj", "claude", "ext");
    // A partial import would look like a faster one, so any count other than kExchanges ends the
    // run with an error.
    if (!out || out->imported_count != kExchanges) {
      state.SkipWithError(out ? "short import" : out.error().Message().c_str());
      return;
    }
    // Tearing down the workspace is not part of the import's cost.
    state.PauseTiming();
    ws.reset();
    state.ResumeTiming();
  }
  state.counters["exchanges"] = kExchanges;
}
// Wall time also covers waits, such as those on the disk, that the CPU time of this thread leaves
// out.
BENCHMARK(BM_ImportExternalSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
