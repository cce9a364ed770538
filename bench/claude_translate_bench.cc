// How fast the Claude session turns the program's messages into agent events: one typical
// streamed turn (text and thinking deltas, a tool call and its result, the whole assistant
// message and the result) dispatched again and again, with a handler that only counts.
// Messages per second, with and without decoding the program's lines first.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/claudeagent/messages.h"
#include "server/internal/agent/claude/internal/session.h"

namespace {

using namespace velnor;
namespace claudelib = ::velnor::claudeagent;

// Builds one streamed delta line. The key is the field that carries the text, and differs with the
// type: "text_delta" puts it under "text", "thinking_delta" under "thinking".
std::string Delta(std::string_view type, std::string_view key, std::string_view text) {
  boost::json::object delta{{"type", type}, {std::string(key), text}};
  boost::json::object event{{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}};
  boost::json::object line{{"type", "stream_event"},
                           {"uuid", "u"},
                           {"session_id", "s-1"},
                           {"parent_tool_use_id", nullptr},
                           {"event", std::move(event)}};
  return base::json::Write(line);
}

// The lines of one turn of about 60 messages.
std::vector<std::string> TurnLines() {
  // Comes to 64 lines: 8 thinking deltas, 4 rounds of 13 text deltas, then the usage, the
  // assistant message, the tool result and the final result.
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) lines.push_back(Delta("thinking_delta", "thinking", "let me see "));
  const std::string words[] = {"Here ", "is ",  "the ", "change", ". ",  "It ", "edits ",
                               "one ",  "file", ": ",   "main",   ".cc", "\n"};
  for (int i = 0; i < 4; ++i) {
    for (const std::string& w : words) lines.push_back(Delta("text_delta", "text", w));
  }
  lines.push_back(
      R"({"type":"stream_event","uuid":"u","session_id":"s-1","event":{"type":"message_delta",)"
      R"("usage":{"input_tokens":1200,"cache_read_input_tokens":300,"output_tokens":80}}})");
  // The tool call's id, toolu_1, is repeated in the tool result below; the two must stay equal for
  // the result to refer to this call.
  lines.push_back(
      R"({"type":"assistant","uuid":"a","session_id":"s-1","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"Here is the change."},{"type":"tool_use",)"
      R"("id":"toolu_1","name":"Bash","input":{"command":"make test","description":"run"}}]}})");
  lines.push_back(R"({"type":"user","session_id":"s-1","message":{"role":"user","content":[]},)"
                  R"("tool_use_result":{"tool_use_id":"toolu_1","stdout":"ok\n","stderr":""}})");
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-1",)"
      R"("result":"done","usage":{"input_tokens":1200,"output_tokens":80,)"
      R"("cache_read_input_tokens":300,"cache_creation_input_tokens":0},)"
      R"("modelUsage":{"m":{"inputTokens":1200,"outputTokens":80,"contextWindow":200000}}})");
  return lines;
}

agent::claude::SessionConfig Config() {
  return agent::claude::SessionConfig{.agent_name = "claude", .session_key = "bench"};
}

void BM_DispatchTurn(benchmark::State& state) {
  // Log capture is process-wide state, so it is switched off again at the end. The loop takes the
  // captured lines on each pass, so that they don't pile up over the iterations; that call is part
  // of the measured time.
  base::CaptureLogs(true);
  std::vector<claudelib::MessagePtr> msgs;
  // Parsed before the loop, so the timing covers dispatch without decoding.
  for (const std::string& l : TurnLines()) msgs.push_back(*claudelib::ParseMessage(l));
  // Declared before the session because the handler holds a reference to it, and so outlives the
  // session.
  int64_t events = 0;
  // One session takes the same turn on every pass, ids included, so whatever state it keeps
  // carries over from one pass to the next.
  agent::claude::Session s(Config());
  s.OnUpdate([&events](const std::string&, const std::string&, const agent::types::EventData&) {
    ++events;
  });
  for (auto _ : state) {
    for (const auto& m : msgs) s.Dispatch(m);
    (void)base::TakeCapturedLogs();
  }
  // Items are messages, not events: 100 passes over 64 messages count as 6,400.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(msgs.size()));
  state.counters["events_per_turn"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
  base::CaptureLogs(false);
}
BENCHMARK(BM_DispatchTurn);

// The same turn and handler as BM_DispatchTurn, but each line is parsed inside the loop. Both
// count messages as items, so the difference in time per message is the cost of ParseMessage.
void BM_ParseAndDispatchTurn(benchmark::State& state) {
  base::CaptureLogs(true);
  const std::vector<std::string> lines = TurnLines();
  int64_t events = 0;
  agent::claude::Session s(Config());
  s.OnUpdate([&events](const std::string&, const std::string&, const agent::types::EventData&) {
    ++events;
  });
  for (auto _ : state) {
    for (const std::string& l : lines) s.Dispatch(*claudelib::ParseMessage(l));
    (void)base::TakeCapturedLogs();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  base::CaptureLogs(false);
}
BENCHMARK(BM_ParseAndDispatchTurn);

}  // namespace
