// Costs of reading Claude Code's own transcripts: listing a root that holds 1,000 recorded
// conversations (the first page and every one), and importing a 10,000-line transcript in
// full, unchanged since the last import, and grown by a few lines.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "bench/importer_bench.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"

namespace velnor::agent::claude {
namespace {

constexpr int kSessions = 1000;
// A lower bound, not an exact length, since TranscriptLines adds whole turns: turns 0 to 1999
// follow the opening line, which makes 10,001 lines.
constexpr int kTranscriptLines = 10000;

std::string Quote(std::string_view s) { return base::json::QuoteString(s); }

// Turns lie 10 seconds apart, so the time of one turn separates it from the next; the incremental
// import below depends on that. Widening to int64_t before the multiplication keeps a large turn
// number from overflowing int.
base::Time TurnTime(int i) { return base::Time::FromUnix(1'796'000'000 + int64_t{i} * 10); }

// One turn in lines shaped like the program's: an attachment, the user's text, an assistant
// message with text and a Bash call, its result, and the closing reply.
std::string Turn(const std::string& head, int i) {
  static const std::string padding(1500, 'p');
  const std::string ts = Quote(TurnTime(i).Format());
  const std::string n = std::to_string(i);
  // The turn number goes into each uuid and into the tool id, so that ids don't repeat within a
  // transcript and the result names its own call. The four lines after the attachment share one
  // timestamp.
  return R"({"type":"attachment","attachment":{"type":"skill_listing","content":")" + padding +
         R"("},"uuid":"at)" + n + R"(",)" + head + "}\n" +
         R"({"type":"user","message":{"role":"user","content":"Please look at file )" + n +
         R"( and fix the failing test"},"uuid":"u)" + n + R"(","timestamp":)" + ts + "," + head +
         "}\n" +
         R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text",)"
         R"("text":"Let me run the tests first."},{"type":"tool_use","id":"toolu_)" +
         n +
         R"(","name":"Bash","input":{"command":"go test ./...","description":"run"}}]},)"
         R"("uuid":"a)" +
         n + R"(","timestamp":)" + ts + "," + head + "}\n" +
         R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
         R"("tool_use_id":"toolu_)" +
         n +
         R"(","content":"ok  \tpkg\t0.5s"}]},"toolUseResult":{"stdout":"ok  \tpkg\t0.5s",)"
         R"("stderr":""},"uuid":"r)" +
         n + R"(","timestamp":)" + ts + "," + head + "}\n" +
         R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text",)"
         R"("text":"All tests pass now; the fix was in the parser."}]},"uuid":"b)" +
         n + R"(","timestamp":)" + ts + "," + head + "}\n";
}

// The fields common to a turn's lines, without braces or outer commas: Turn puts them last in each
// object and adds both itself. Quote escapes the values and supplies their quotation marks.
std::string Head(const std::string& id, const std::string& cwd) {
  return R"("sessionId":)" + Quote(id) + R"(,"cwd":)" + Quote(cwd) +
         R"(,"version":"2.1.348","gitBranch":"main")";
}

// A transcript of about lines lines: a queue notice, then whole turns.
std::string TranscriptLines(const std::string& id, const std::string& cwd, int lines) {
  std::string out =
      R"({"type":"queue-operation","operation":"enqueue","sessionId":)" + Quote(id) + "}\n";
  const std::string head = Head(id, cwd);
  // The 5 must match the number of lines Turn writes. For lines = 40 the last turn is i = 7, as 1
  // + 5 * 7 = 36 is below 40 and the next value, 41, isn't: 8 turns, 41 lines in all.
  for (int i = 0; 1 + 5 * i < lines; ++i) out += Turn(head, i);
  return out;
}

// The directory tree the importer is pointed at: a home, a work root and a state directory side by
// side in one temporary directory. The importer is declared last, so it is destroyed before the
// directory it reads.
struct Scratch {
  Scratch() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-claude-history-bench-")));
    home = dir->path() + "/home";
    root = dir->path() + "/work";
    (void)base::MkdirAll(root);
    // The project directory's name is derived from the root's path, so root has to be set first.
    project = home + "/.claude/projects/" + claudeagent::ClaudeProjectDirName(root);
    (void)base::MkdirAll(project);
    importer = NewImporter("claude", config::Environment(dir->path() + "/state", home));
  }
  std::optional<base::TempDir> dir;
  std::string home, root, project;
  std::shared_ptr<Importer> importer;
};

// Built on first use and shared by the benchmarks of this file, so transcripts written by one are
// still there for the next.
Scratch& S() {
  static Scratch s;
  return s;
}

void BM_ListSessions1000(benchmark::State& state) {
  Scratch& s = S();
  // The library may call this function several times to settle the iteration count, and calls it
  // for each argument; the static initializer writes the files just once.
  static bool made = [&] {
    for (int i = 0; i < kSessions; ++i) {
      // Adding to 100000000000 keeps the last group at 12 digits, as in a UUID: i = 7 gives
      // 100000000007.
      std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      (void)base::WriteFile(s.project + "/" + id + ".jsonl", TranscriptLines(id, s.root, 40));
    }
    return true;
  }();
  (void)made;
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto got =
        s.importer->ListExternalSessions(base::Background(), {.root_path = s.root, .limit = limit});
    // An exact count works for both page sizes, since at least 1,000 transcripts exist; later
    // files can't raise it above the limit.
    if (!got || static_cast<int>(got->items.size()) != limit) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  // Counts the 1,000 recorded sessions for each pass, whatever the page size: 10 passes in 0.5 s
  // show as 20,000 per second even when each returned 20.
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(kSessions),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListSessions1000)->Arg(20)->Arg(kSessions)->Unit(benchmark::kMillisecond);

// Writes the large transcript on the first call and returns its id. The growing benchmark appends
// to a file under another id, so this one keeps its length for the two benchmarks that share it.
const std::string& BigTranscript() {
  static const std::string id = "99999999-0000-4000-8000-000000000001";
  static bool made = [&] {
    Scratch& s = S();
    (void)base::WriteFile(s.project + "/" + id + ".jsonl",
                          TranscriptLines(id, s.root, kTranscriptLines));
    return true;
  }();
  (void)made;
  return id;
}

void BM_ImportTranscript10kLines(benchmark::State& state) {
  bench::FullImport(state, *S().importer, S().root, BigTranscript());
}
BENCHMARK(BM_ImportTranscript10kLines)->Unit(benchmark::kMillisecond);

void BM_ImportTranscript10kLinesUnchanged(benchmark::State& state) {
  bench::UnchangedImport(state, *S().importer, S().root, BigTranscript());
}
BENCHMARK(BM_ImportTranscript10kLinesUnchanged)->Unit(benchmark::kMicrosecond);

// Each iteration appends one turn (5 lines) and imports what came after the previous turn.
void BM_ImportTranscript10kLinesGrown(benchmark::State& state) {
  Scratch& s = S();
  const std::string id = "99999999-0000-4000-8000-000000000002";
  const std::string path = s.project + "/" + id + ".jsonl";
  (void)base::WriteFile(path, TranscriptLines(id, s.root, kTranscriptLines));
  auto prev = s.importer->ImportExternalSession(base::Background(),
                                                {.root_path = s.root, .agent_session_id = id});
  if (!prev) {
    state.SkipWithError("import failed");
    return;
  }
  const std::string head = Head(id, s.root);
  // A turn number well above the 1999 already in the file, so no id repeats. The first appended
  // turn is at 1,796,100,000 and the import asks for what follows 1,796,099,990, while the last
  // written turn is at 1,796,019,990.
  int next = kTranscriptLines;
  for (auto _ : state) {
    (void)base::AppendFile(path, Turn(head, next));
    auto got = s.importer->ImportExternalSession(base::Background(),
                                                 {.root_path = s.root,
                                                  .agent_session_id = id,
                                                  .after_timestamp = TurnTime(next - 1),
                                                  .cursor = prev->cursor});
    // The five appended lines must come back as two exchanges; any other count means that old
    // turns were read again or new ones missed.
    if (!got || got->exchanges.size() != 2) {
      state.SkipWithError("incremental import returned another count");
      return;
    }
    // The next pass continues from this import's cursor, which has to advance together with the
    // turn number used for after_timestamp.
    prev = std::move(got);
    ++next;
  }
}
BENCHMARK(BM_ImportTranscript10kLinesGrown)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velnor::agent::claude
