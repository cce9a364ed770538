// The task board's scheduler under load: 1,000 queued tasks across 10 roots, each with one
// agent stage that a scripted runner ends at once, run to the end. Reports the time from a
// task's admission to the start of its stage (mean and worst) and scheduling passes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/kanban_bench_roots.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {
namespace {

using Clock = std::chrono::steady_clock;

// Stages end at once; records when each task was admitted and when its stage started.
class InstantRunner final : public Runner {
 public:
  base::Result<WorktreeInfo> CreateTaskWorktree(const base::Context&, const std::string& root,
                                                const std::string& name, const std::string&,
                                                const std::string&) override {
    // The path is only a string: no worktree is made on disk, so git and file costs stay out of
    // the figures.
    return WorktreeInfo{root, "/wt/" + name};
  }
  base::Result<std::string> EnsureAgentSession(const base::Context&,
                                               const AgentStageExecution& exec) override {
    return "sess-" + exec.task.id;
  }
  base::Status RunAgentStage(const base::Context&, const AgentStageExecution& exec) override {
    std::lock_guard lock(mu);
    // The map keeps the first start of a task, as emplace leaves an existing entry alone.
    started.emplace(exec.task.id, Clock::now());
    return {};
  }
  void TaskUpdated(const std::string&, const TaskDetail& d) override {
    std::lock_guard lock(mu);
    // Updates of a task that is already admitted come here too; emplace keeps the time of the
    // first one, which is the admission the wait is measured from.
    if (d.task.scheduler_admitted) admitted.emplace(d.task.id, Clock::now());
    // This counts updates, not tasks, so the benchmark's wait relies on one success update for
    // each task.
    if (d.task.status == kStatusSuccess) ++finished;
  }
  std::mutex mu;
  std::map<std::string, Clock::time_point> admitted, started;
  int finished = 0;
};

void BM_ThousandQueuedTasks(benchmark::State& state) {
  constexpr int kRoots = 10, kTasks = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = base::TempDir::Create("velnor-kanban-bench-");
    Roots roots;
    // The ids must match those given to CreateTask below: task 57 goes to "root7", and each root
    // gets 100 tasks.
    for (int i = 0; i < kRoots; ++i) {
      std::string dir = base::paths::Join({tmp->path(), "root" + std::to_string(i)});
      (void)base::MkdirAll(dir);
      fs::RootInfo r = fs::NewRootInfo("root" + std::to_string(i), "root", dir);
      r.home_dir = tmp->path();
      roots.roots[r.id] = r;
    }
    auto templates = NewTemplateStoreAt(base::paths::Join({tmp->path(), "state"}),
                                        {.seed_paths = std::vector<std::string>{}});
    TaskTemplate t{.name = "Bench", .max_concurrency = 1};
    // Both stages advance by themselves, since nobody is here to answer the user stage and the
    // wait below needs all tasks to reach success.
    t.stages = {
        {.position = 0, .snapshot = {.name = "Brief", .role = "user", .auto_advance = true}},
        {.position = 1,
         .snapshot = {.name = "Build",
                      .role = "agent",
                      .auto_advance = true,
                      .agent = "codex",
                      .prompt_template = "build {task_number}"}}};
    auto saved = templates->SaveTaskTemplate(t);
    if (!saved) return state.SkipWithError(saved.error().Message().c_str());
    auto service = NewService(templates.get(), &roots);
    // Queued before the runner is set, so that nothing starts while they are made.
    for (int i = 0; i < kTasks; ++i) {
      auto made =
          service->CreateTask(base::Background(), {.root_id = "root" + std::to_string(i % kRoots),
                                                   .task_template_id = saved->id,
                                                   .input = "task " + std::to_string(i)});
      // The stages would never end: the wait below would not either.
      if (!made) return state.SkipWithError(made.error().Message().c_str());
    }
    InstantRunner runner;
    service->SetRunner(&runner);
    // Read after the tasks are made, so that passes run while queueing them are subtracted from
    // the result.
    const uint64_t passes_before = service->Stats().passes;
    state.ResumeTiming();

    const auto begin = Clock::now();
    for (const auto& [id, r] : roots.roots) service->Schedule(id);
    while (true) {
      {
        // The lock ends with this inner block, before the sleep; held through it, it would stall
        // the runner's callbacks and distort the times.
        std::lock_guard lock(runner.mu);
        if (runner.finished >= kTasks) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before WaitIdle, so the rates leave out the time the service needs to come to rest.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    state.PauseTiming();
    (void)service->WaitIdle(base::Background());
    double sum = 0, worst = 0;
    int n = 0;
    // The maps are read without the mutex, so no runner call may still be under way here. A task
    // admitted at 10 ms and started at 12.5 ms adds 2.5 to the sum.
    for (const auto& [id, at] : runner.started) {
      auto a = runner.admitted.find(id);
      if (a == runner.admitted.end()) continue;
      double ms = std::chrono::duration<double, std::milli>(at - a->second).count();
      sum += ms;
      worst = std::max(worst, ms);
      ++n;
    }
    const double passes = static_cast<double>(service->Stats().passes - passes_before);
    // Assigned anew in each iteration, so the counters reported are those of the last one.
    state.counters["admit_to_start_mean_ms"] = n > 0 ? sum / n : 0;
    state.counters["admit_to_start_max_ms"] = worst;
    state.counters["passes"] = passes;
    state.counters["passes_per_s"] = passes / seconds;
    state.counters["tasks_per_s"] = kTasks / seconds;
    // The service holds a plain pointer to the runner, which is declared later and so destroyed
    // first; closing comes before that.
    service->Close();
    state.ResumeTiming();
  }
}
// Real time, because this thread mostly sleeps while others do the work, and its CPU time would
// show little of it.
BENCHMARK(BM_ThousandQueuedTasks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velnor::kanban
