// The task board at a realistic size: a root of groups whose tasks have mostly finished, one
// waiting for the user in each group. Reports the latency of the user's writes while each of
// them asks for a scheduling pass (1,000 tasks in 100 groups: p50 and p99), and the CPU that an
// idle board of 10,000 tasks in 100 groups uses over a span of its scheduling loop.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/kanban_bench_roots.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/sqlite/db.h"
#include "server/internal/fs/root.h"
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

// One root with the given number of groups of tasks each, made through the service without a
// runner (so that nothing runs meanwhile) and then put in their states in the database: every
// group published and active, all its tasks delivered and accepted but one, which waits for the
// user at its agent stage. Also one ungrouped task waiting at its first stage, for the writes.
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

    auto service = NewService(templates.get(), &roots);
    const base::Context ctx = base::Background();
    (void)service->GetTask(ctx, root_id, "none");  // opens and migrates the database
    auto db = sqlite::Db::Open(*TaskDBPath(r), 5000);
    for (int g = 0; g < groups; ++g) {
      (void)(*db)->Exec(
          "INSERT INTO task_groups(id,root_id,session_key,title,published,plan_version,status,"
          "created_at,updated_at) VALUES(?,?,?,?,1,1,'active','2026-01-01T00:00:00Z',"
          "'2026-01-01T00:00:00Z')",
          {"group_" + std::to_string(g), root_id, "parent-" + std::to_string(g), "g"});
    }
    for (int g = 0; g < groups; ++g) {
      std::string previous;
      for (int i = 0; i < per_group; ++i) {
        CreateTaskInput in{.group_id = "group_" + std::to_string(g),
                           .root_id = root_id,
                           .task_template_id = tmpl_id,
                           .input = "part " + std::to_string(i)};
        if (!previous.empty()) in.depends_on = {previous};
        auto made = service->CreateTask(ctx, in);
        if (made) previous = made->task.id;
      }
    }
    (void)(*db)->Exec(
        "UPDATE tasks SET published=1,status='success',current_stage_index=2,"
        "main_session_key='sess-'||id,completed_at='2026-01-01T00:00:00Z'");
    (void)(*db)->Exec("UPDATE stage_runs SET status='approved',finished_at='2026-01-01T00:00:00Z'");
    // The newest task of each group waits for the user at its agent stage.
    (void)(*db)->Exec(
        "UPDATE tasks SET status='waiting_user',current_stage_index=1,completed_at='' WHERE id IN "
        "(SELECT id FROM tasks t WHERE task_number=(SELECT MAX(task_number) FROM tasks u WHERE "
        "u.group_id=t.group_id))");
    plain_task =
        service
            ->CreateTask(ctx, {.root_id = root_id, .task_template_id = tmpl_id, .input = "by hand"})
            ->task.id;
    service->Close();
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The user pauses and resumes a task, 200 times: each write waits for the operation lock that a
// scheduling pass holds, and each resume asks for another pass.
void BM_WritesAtAThousandTasks(benchmark::State& state) {
  Board board(100, 10);
  auto service = NewService(board.templates.get(), &board.roots);
  QuietRunner runner;
  service->SetRunner(&runner);
  const base::Context ctx = base::Background();
  service->Schedule(board.root_id);
  (void)service->WaitIdle(ctx);
  // What one pass asked for by a change costs on this board, alone.
  std::vector<double> pass_ms;
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    service->Schedule(board.root_id);
    (void)service->WaitIdle(ctx);
    pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  state.counters["pass_p50_ms"] = Percentile(pass_ms, 0.5);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      for (bool pause : {true, false}) {
        TaskMoveRequest r{.root_id = board.root_id, .task_id = board.plain_task};
        const auto begin = Clock::now();
        auto done = pause ? service->Pause(ctx, r) : service->Resume(ctx, r);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!done) state.SkipWithError(done.error().Message().c_str());
      }
    }
  }
  (void)service->WaitIdle(ctx);
  state.counters["write_p50_ms"] = Percentile(ms, 0.5);
  state.counters["write_p99_ms"] = Percentile(ms, 0.99);
  state.counters["passes"] = static_cast<double>(service->Stats().passes);
  service->Close();
}
BENCHMARK(BM_WritesAtAThousandTasks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The service's own loop over an idle board of 10,000 tasks, at its default period, for 30 s.
void BM_IdleBoardOfTenThousandTasks(benchmark::State& state) {
  Board board(100, 100);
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
BENCHMARK(BM_IdleBoardOfTenThousandTasks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velnor::kanban
