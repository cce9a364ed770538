// The task board at a realistic size: a root of groups whose tasks have mostly finished, one
// waiting for the user in each group. Reports the latency of the user's writes while each of
// them asks for a scheduling pass (1,000 tasks in 100 groups: p50 and p99, beside the same writes
// on a board of one task), what a pass after one change costs at 100 and at 100,000 tasks, and
// the CPU that an idle board of 10,000 and of 100,000 tasks in 100 groups uses over a span of
// its scheduling loop (beside an empty board's).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kanban_bench_roots.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/sqlite/db.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/internal/task_store.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {
namespace {

using Clock = std::chrono::steady_clock;

// Turns end at once; parent sessions are never busy.
class QuietRunner final : public Runner, public GroupRunner {
 public:
  base::Result<WorktreeInfo> CreateTaskWorktree(const base::Context&, const std::string& root,
                                                const std::string& name, const std::string&,
                                                const std::string&) override {
    return WorktreeInfo{root, "/wt/" + name};
  }
  base::Result<std::string> EnsureAgentSession(const base::Context&,
                                               const AgentStageExecution& exec) override {
    return "sess-" + exec.task.id;
  }
  base::Status RunAgentStage(const base::Context&, const AgentStageExecution&) override {
    return {};
  }
  void TaskUpdated(const std::string&, const TaskDetail&) override {}
  bool GroupSessionBusy(const std::string&, const std::string&) override { return false; }
  base::Status RunGroupTurn(const base::Context&, const TaskGroup&, const std::string&) override {
    return {};
  }
  base::Status ValidateGroupSession(const base::Context&, const std::string&,
                                    const std::string&) override {
    return {};
  }
};

// One root with the given number of groups of tasks each, written straight into the database
// in one transaction (made one by one, 100,000 tasks would take most of an hour of syncs): every
// group published and active, each task depending on the one before it in its group, all of a
// group's tasks delivered and accepted but the newest, which waits for the user at its agent
// stage. Then one ungrouped task, made through the service, waits at its first stage, for the
// writes.
struct Board {
  std::optional<base::TempDir> tmp;
  Roots roots;
  std::unique_ptr<TemplateStore> templates;
  std::string root_id = "proj";
  std::string tmpl_id;
  std::string plain_task;

  explicit Board(int groups, int per_group) {
    tmp.emplace(*base::TempDir::Create("velnor-board-bench-"));
    const std::string dir = base::paths::Join({tmp->path(), "proj"});
    (void)base::MkdirAll(dir);
    fs::RootInfo r = fs::NewRootInfo(root_id, "proj", dir);
    r.home_dir = tmp->path();
    roots.roots[r.id] = r;
    templates = NewTemplateStoreAt(base::paths::Join({tmp->path(), "state"}),
                                   {.seed_paths = std::vector<std::string>{}});
    TaskTemplate t{.name = "Default", .max_concurrency = 1};
    t.stages = {{.position = 0, .snapshot = {.name = "Brief", .role = "user"}},
                {.position = 1,
                 .snapshot = {.name = "Build",
                              .role = "agent",
                              .agent = "codex",
                              .prompt_template = "build {task_initial_input}"}},
                {.position = 2, .snapshot = {.name = "Check", .role = "user"}}};
    tmpl_id = templates->SaveTaskTemplate(t)->id;

    auto opened = NewTaskStore(r);
    if (!opened) std::abort();
    auto* sql = static_cast<internal::SqliteTaskStore*>(opened->get());
    const base::Time start = base::Time::FromUnix(1767225600);
    int number = 0;
    auto st = sql->WithTx(base::Background(), [&](sqlite::Db* db) -> base::Status {
      for (int g = 0; g < groups; ++g) {
        const std::string group_id = "group_" + std::to_string(g);
        VELNOR_RETURN_IF_ERROR(
            internal::SaveGroup(db, TaskGroup{.id = group_id,
                                              .root_id = root_id,
                                              .session_key = "parent-" + std::to_string(g),
                                              .title = "g",
                                              .published = true,
                                              .plan_version = 1,
                                              .status = "active",
                                              .created_at = start,
                                              .updated_at = start}));
        std::string previous;
        for (int i = 0; i < per_group; ++i) {
          const bool waiting = i == per_group - 1;
          const base::Time at = start.Add(std::chrono::milliseconds(10) * ++number);
          Task task;
          task.id = "task_" + std::to_string(number);
          task.task_number = number;
          task.root_id = root_id;
          task.task_template_id = tmpl_id;
          task.task_template_name = "Default";
          task.group_id = group_id;
          task.published = true;
          task.status = waiting ? "waiting_user" : "success";
          task.current_stage_index = waiting ? 1 : 2;
          task.main_session_key = "sess-" + task.id;
          task.completed_at = waiting ? "" : "2026-01-01T00:00:00Z";
          task.created_at = at;
          task.updated_at = at;
          VELNOR_RETURN_IF_ERROR(internal::InsertTask(db, task));
          VELNOR_RETURN_IF_ERROR(
              internal::InsertStageRun(db, StageRun{.id = "run_" + std::to_string(number),
                                                    .task_id = task.id,
                                                    .stage_name = "Brief",
                                                    .role = "user",
                                                    .status = "approved",
                                                    .input = "part " + std::to_string(i),
                                                    .finished_at = "2026-01-01T00:00:00Z",
                                                    .created_at = at,
                                                    .updated_at = at}));
          TaskEvent created;
          created.id = "event_" + std::to_string(number);
          created.task_id = task.id;
          created.type = "task_created";
          created.payload = R"({"auto_advance":false})";
          created.created_at = at;
          VELNOR_RETURN_IF_ERROR(internal::InsertTaskEvent(db, created));
          if (!previous.empty()) {
            VELNOR_RETURN_IF_ERROR(internal::ReplaceDependencies(db, task.id, {previous}));
          }
          previous = task.id;
        }
      }
      return {};
    });
    if (!st) std::abort();
    (void)(*opened)->Close();

    auto service = NewService(templates.get(), &roots);
    plain_task =
        service
            ->CreateTask(base::Background(),
                         {.root_id = root_id, .task_template_id = tmpl_id, .input = "by hand"})
            ->task.id;
    service->Close();
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// A board's service with the quiet runner, after its first pass.
struct Running {
  QuietRunner runner;
  std::unique_ptr<Service> service;
  explicit Running(Board& board) : service(NewService(board.templates.get(), &board.roots)) {
    service->SetRunner(&runner);
    service->Schedule(board.root_id);
    (void)service->WaitIdle(base::Background());
  }
};

double MsSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pause or a resume of the board's ungrouped task, in ms.
double TimedWrite(Service* service, const Board& board, bool pause, benchmark::State& state) {
  TaskMoveRequest r{.root_id = board.root_id, .task_id = board.plain_task};
  const base::Context ctx = base::Background();
  const auto begin = Clock::now();
  auto done = pause ? service->Pause(ctx, r) : service->Resume(ctx, r);
  const double ms = MsSince(begin);
  if (!done) state.SkipWithError(done.error().Message().c_str());
  return ms;
}

// The user pauses and resumes a task, 100 times each, on the board of 1,000 tasks in 100 groups
// and, turn about, on a board of that task alone (the reference, under the same load): each
// write waits for the operation lock that a scheduling pass holds, and each resume asks for
// another pass.
void BM_WritesAtAThousandTasks(benchmark::State& state) {
  Board board(100, 10), alone(0, 0);
  Running big(board), ref(alone);
  const base::Context ctx = base::Background();
  // What one pass asked for by a change costs on this board, alone.
  std::vector<double> pass_ms;
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    big.service->Schedule(board.root_id);
    (void)big.service->WaitIdle(ctx);
    pass_ms.push_back(MsSince(begin));
  }
  state.counters["pass_p50_ms"] = Percentile(pass_ms, 0.5);
  std::vector<double> ms, ref_ms;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      for (bool pause : {true, false}) {
        ms.push_back(TimedWrite(big.service.get(), board, pause, state));
        ref_ms.push_back(TimedWrite(ref.service.get(), alone, pause, state));
      }
    }
  }
  (void)big.service->WaitIdle(ctx);
  (void)ref.service->WaitIdle(ctx);
  state.counters["write_p50_ms"] = Percentile(ms, 0.5);
  state.counters["write_p99_ms"] = Percentile(ms, 0.99);
  state.counters["ref_p50_ms"] = Percentile(ref_ms, 0.5);
  state.counters["ref_p99_ms"] = Percentile(ref_ms, 0.99);
  state.counters["passes"] = static_cast<double>(big.service->Stats().passes);
}
BENCHMARK(BM_WritesAtAThousandTasks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What a pass after one change costs at 100 tasks and at 100,000 (10 groups each), turn about:
// the task is paused, then a pass is asked for and waited for; its CPU (the process's, which
// does nothing else meanwhile) and its time. The task is resumed between rounds.
void BM_PassAfterOneChange(benchmark::State& state) {
  Board small(10, 10), large(10, 10000);
  Running at_small(small), at_large(large);
  const base::Context ctx = base::Background();
  std::vector<double> cpu_small, cpu_large, ms_small, ms_large;
  auto round = [&](Board& board, Running& run, std::vector<double>* cpu, std::vector<double>* ms) {
    (void)TimedWrite(run.service.get(), board, /*pause=*/true, state);
    (void)run.service->WaitIdle(ctx);
    const double cpu_begin = CpuSeconds();
    const auto begin = Clock::now();
    run.service->Schedule(board.root_id);
    (void)run.service->WaitIdle(ctx);
    ms->push_back(MsSince(begin));
    cpu->push_back(1000 * (CpuSeconds() - cpu_begin));
    (void)TimedWrite(run.service.get(), board, /*pause=*/false, state);
    (void)run.service->WaitIdle(ctx);
  };
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      round(small, at_small, &cpu_small, &ms_small);
      round(large, at_large, &cpu_large, &ms_large);
    }
  }
  state.counters["pass_cpu_ms_100"] = Percentile(cpu_small, 0.5);
  state.counters["pass_cpu_ms_100k"] = Percentile(cpu_large, 0.5);
  state.counters["pass_ms_100"] = Percentile(ms_small, 0.5);
  state.counters["pass_ms_100k"] = Percentile(ms_large, 0.5);
  state.counters["cpu_ratio"] = Percentile(cpu_large, 0.5) / Percentile(cpu_small, 0.5);
}
BENCHMARK(BM_PassAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The service's own loop over an idle board of 0 (the reference), 10,000 and 100,000 tasks in 100
// groups, at its default period, for 30 s.
void BM_IdleBoard(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Board board(tasks == 0 ? 0 : 100, tasks / 100);
  auto service = NewService(board.templates.get(), &board.roots);
  QuietRunner runner;
  service->SetRunner(&runner);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  service->Start(ctx);
  // The first pass of the opened board is not idle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)service->WaitIdle(base::Background());
  for (auto _ : state) {
    const uint64_t passes = service->Stats().passes;
    const double cpu = CpuSeconds();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double span = std::chrono::duration<double>(Clock::now() - begin).count();
    state.counters["idle_cpu_percent"] = 100 * (CpuSeconds() - cpu) / span;
    state.counters["passes"] = static_cast<double>(service->Stats().passes - passes);
  }
  cancel();
  service->Close();
}
BENCHMARK(BM_IdleBoard)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace velnor::kanban
