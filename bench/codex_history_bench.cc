// Costs of reading the Codex program's recorded sessions: listing a Codex home that holds
// 1,000 session files (the first page and every one), and importing a 10,000-line session file
// in full, unchanged since the last import, and grown by one turn.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/importer_bench.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/codex/importer.h"

namespace velnor::agent::codex {
namespace {

constexpr int kSessions = 1000;
// A lower bound: 1,667 whole turns of six lines follow the opening record, which makes 10,003
// lines.
constexpr int kSessionLines = 10000;
// Must equal the number of records Turn writes, since SessionLines works out from it when to stop.
constexpr int kLinesPerTurn = 6;

std::string Quote(std::string_view s) { return base::json::QuoteString(s); }

base::Time TurnTime(int i) { return base::Time::FromUnix(1'796'000'000 + int64_t{i} * 10); }

// Writes one record as one line. The payload goes in as it is, so it must already be valid JSON,
// and the type is not escaped, so it must be a plain word.
std::string Rec(const base::Time& at, std::string_view type, const std::string& payload) {
  return R"({"timestamp":)" + Quote(at.Format()) + R"(,"type":")" + std::string(type) +
         R"(","payload":)" + payload + "}\n";
}

// One turn in lines shaped like the program's: the user's text, a token count, a shell call and
// its output, a reasoning item and the closing reply.
std::string Turn(int i) {
  // Goes into two records of each turn, the token count and the reasoning item, giving the
  // importer 1,600 bytes a turn to get past besides the conversation itself.
  static const std::string padding(800, 'p');
  const base::Time at = TurnTime(i);
  const std::string n = std::to_string(i);
  // The six records share one time, and the call and its output are paired by the turn's number in
  // call_id. The call's arguments are JSON text held in a string, which is why their quotes stay
  // escaped even inside a raw literal.
  return Rec(at, "response_item",
             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at file )" +
                 n + R"( and fix the failing test"}]})") +
         Rec(at, "event_msg",
             R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + n +
                 R"(}},"rate_limits":")" + padding + R"("})") +
         Rec(at, "response_item",
             R"({"type":"function_call","name":"exec_command","call_id":"call_)" + n +
                 R"(","arguments":"{\"cmd\":\"go test ./...\"}"})") +
         Rec(at, "response_item",
             R"({"type":"function_call_output","call_id":"call_)" + n +
                 R"(","output":"Wall time: 0.5 seconds\nOutput:\nok  \tpkg\t0.5s\n"})") +
         Rec(at, "response_item",
             R"({"type":"reasoning","summary":[],"encrypted_content":")" + padding + R"("})") +
         Rec(at, "response_item",
             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"All tests pass now; the fix was in the parser."}]})");
}

// The session_meta record comes first and is where the id and working directory are given; the
// turns don't repeat them. For lines = 40 the last turn is i = 6, as 1 + 6 * 6 = 37 is below 40
// and 43 isn't: 7 turns, 43 lines.
std::string SessionLines(const std::string& id, const std::string& cwd, int lines) {
  std::string out = Rec(TurnTime(0), "session_meta",
                        R"({"id":)" + Quote(id) + R"(,"cwd":)" + Quote(cwd) +
                            R"(,"cli_version":"0.177.3","source":"vscode"})");
  for (int i = 0; 1 + kLinesPerTurn * i < lines; ++i) out += Turn(i);
  return out;
}

struct Scratch {
  Scratch() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-codex-history-bench-")));
    codex_home = dir->path() + "/codex";
    root = dir->path() + "/work";
    (void)base::MkdirAll(root);
    // The environment carries CODEX_HOME, so that the sessions come from the temporary directory
    // and not from the home of whoever runs the benchmark.
    importer = NewImporter("codex", config::Environment(dir->path() + "/state", dir->path(),
                                                        {{"CODEX_HOME", codex_home}}));
  }
  // Spreads the files over 20 day directories, 10 to 29, so the day is always two digits and
  // valid: 0 gives 10, 19 gives 29 and 20 gives 10 again. With 1,000 sessions each directory gets
  // 50. The same id with another day may be another path.
  std::string PathOf(const std::string& id, int day) const {
    return codex_home + "/sessions/2026/12/" + std::to_string(10 + day % 20) + "/rollout-" + id +
           ".jsonl";
  }
  void Write(const std::string& path, const std::string& data) const {
    (void)base::MkdirAll(base::paths::Dir(path));
    (void)base::WriteFile(path, data);
  }
  std::optional<base::TempDir> dir;
  std::string codex_home, root;
  std::shared_ptr<Importer> importer;
};

// Every benchmark here goes through this function, so the 1,000 session files exist even when only
// an import is run, and the imports work on a home that is already full. The scratch must be
// constructed before the files are written, hence the order of the two statics.
Scratch& S() {
  static Scratch s;
  static bool made = [] {
    for (int i = 0; i < kSessions; ++i) {
      std::string id = "01a2828c-0000-7000-8000-" + std::to_string(100000000000 + i);
      s.Write(s.PathOf(id, i), SessionLines(id, s.root, 40));
    }
    return true;
  }();
  (void)made;
  return s;
}

void BM_ListSessions1000(benchmark::State& state) {
  Scratch& s = S();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // No root is given here, only the limit. Once the import benchmarks have added their own
    // files, the home holds more than 1,000 sessions and the limit keeps the count exact.
    auto got = s.importer->ListExternalSessions(base::Background(), {.limit = limit});
    if (!got || static_cast<int>(got->items.size()) != limit) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(kSessions),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListSessions1000)->Arg(20)->Arg(kSessions)->Unit(benchmark::kMillisecond);

// Writes the large session once, into the directory for day 10, and returns its id. As callers
// pass the result as an argument, the writing is over before the import helper starts.
const std::string& BigSession() {
  static const std::string id = "01a2828c-9999-7000-8000-000000000001";
  static bool made = [&] {
    Scratch& s = S();
    s.Write(s.PathOf(id, 0), SessionLines(id, s.root, kSessionLines));
    return true;
  }();
  (void)made;
  return id;
}

void BM_ImportSession10kLines(benchmark::State& state) {
  bench::FullImport(state, *S().importer, S().root, BigSession());
}
BENCHMARK(BM_ImportSession10kLines)->Unit(benchmark::kMillisecond);

void BM_ImportSession10kLinesUnchanged(benchmark::State& state) {
  bench::UnchangedImport(state, *S().importer, S().root, BigSession());
}
BENCHMARK(BM_ImportSession10kLinesUnchanged)->Unit(benchmark::kMillisecond);

// Each iteration appends one turn and imports what came after the previous turn.
void BM_ImportSession10kLinesGrown(benchmark::State& state) {
  Scratch& s = S();
  const std::string id = "01a2828c-9999-7000-8000-000000000002";
  const std::string path = s.PathOf(id, 1);
  // Written again on every call of the function, because an earlier call has appended turns and
  // the numbering below starts over.
  s.Write(path, SessionLines(id, s.root, kSessionLines));
  // This full import stays outside the timing; it supplies the cursor that the first pass
  // continues from.
  auto prev = s.importer->ImportExternalSession(base::Background(),
                                                {.root_path = s.root, .agent_session_id = id});
  if (!prev) {
    state.SkipWithError("import failed");
    return;
  }
  // Far above the last turn in the file, 1666, so the first pass has a clear gap to cut at: it
  // asks for what follows turn 9999's time, 1,796,099,990, and the appended turn is at
  // 1,796,100,000.
  int next = kSessionLines;
  // The append is timed along with the import, so the figure includes writing six records.
  for (auto _ : state) {
    (void)base::AppendFile(path, Turn(next));
    auto got = s.importer->ImportExternalSession(base::Background(),
                                                 {.root_path = s.root,
                                                  .agent_session_id = id,
                                                  .after_timestamp = TurnTime(next - 1),
                                                  .cursor = prev->cursor});
    // Of the six appended records, just two exchanges are expected back. A larger count would mean
    // that turns before the cursor were returned again.
    if (!got || got->exchanges.size() != 2) {
      state.SkipWithError("incremental import returned another count");
      return;
    }
    // Keeps the cursor in step with the growing file; with the old one, the next import would
    // start from before the turn just read.
    prev = std::move(got);
    ++next;
  }
}
BENCHMARK(BM_ImportSession10kLinesGrown)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::agent::codex
