// The task board's reads as a user with a large board waits for them: one page of 20 of a
// root's 10,000 tasks with their current stages (as the summary listing asks for them: 21 rows
// after a cursor), and the detail of one task with 100 stage runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {
namespace {

constexpr int kTasks = 10000;
constexpr int kPage = 20;
constexpr int kRuns = 100;

class Board {
 public:
  Board() {
    dir_.emplace(std::move(*base::TempDir::Create("velnor-kanban-bench-")));
    const std::string path = base::paths::Join({dir_->path(), "proj"});
    (void)base::MkdirAll(path);
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", path);
    root.home_dir = dir_->path();
    auto opened = NewTaskStore(root);
    if (!opened) std::abort();
    store_ = std::move(*opened);
    auto* sql = static_cast<internal::SqliteTaskStore*>(store_.get());
    const base::Time start = base::Time::FromUnix(1740816930);
    // Filled in one transaction: the creations one by one would spend minutes on syncs.
    auto st = sql->WithTx(ctx_, [&](sqlite::Db* db) -> base::Status {
      for (int i = 0; i < kTasks; ++i) {
        const base::Time at = start.Add(std::chrono::milliseconds(1500) * i);
        Task t;
        t.id = NewID("task");
        t.task_number = i + 1;
        t.root_id = "proj";
        t.task_template_id = "tmpl_a";
        t.task_template_name = "Feature";
        t.status = i % 3 == 0 ? "success" : "waiting_user";
        t.current_stage_index = i % 3;
        t.labels = {"bench"};
        t.created_at = at;
        t.updated_at = at;
        VELNOR_RETURN_IF_ERROR(internal::InsertTask(db, t));
        const int runs = i == kTasks / 2 ? kRuns : 3;
        if (i == kTasks / 2) detail_id_ = t.id;
        for (int r = 0; r < runs; ++r) {
          StageRun run;
          run.id = NewID("run");
          run.task_id = t.id;
          run.stage_index = r % 3;
          run.stage_name = "Stage " + std::to_string(r % 3);
          run.role = r % 3 == 1 ? "agent" : "user";
          run.status = "success";
          run.input = "some input text for the stage";
          run.rendered_prompt = std::string(400, 'p');
          run.created_at = at.Add(std::chrono::milliseconds(r + 1));
          run.updated_at = run.created_at;
          VELNOR_RETURN_IF_ERROR(internal::InsertStageRun(db, run));
          TaskEvent e;
          e.id = NewID("event");
          e.task_id = t.id;
          e.stage_run_id = run.id;
          e.type = "stage_started";
          e.payload = R"({"stage_index":1})";
          e.created_at = run.created_at;
          VELNOR_RETURN_IF_ERROR(internal::InsertTaskEvent(db, e));
        }
      }
      return {};
    });
    if (!st) std::abort();
    // The cursors a client walking every page hands back: the 20th task of each page.
    int64_t cursor = 0;
    while (true) {
      cursors_.push_back(cursor);
      auto page = store_->ListTasks(ctx_, {.limit = kPage + 1, .paged = true, .cursor = cursor});
      if (!page || page->size() <= kPage) break;
      cursor = (*page)[kPage - 1].task_number;
    }
  }
  TaskStore* store() { return store_.get(); }
  const std::vector<int64_t>& cursors() const { return cursors_; }
  const std::string& detail_id() const { return detail_id_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> dir_;
  std::unique_ptr<TaskStore> store_;
  std::vector<int64_t> cursors_;
  std::string detail_id_;
};

Board& TheBoard() {
  static Board* board = new Board();
  return *board;
}

// Every page in turn, as a client walking the whole board gets them.
void BM_ListPage(benchmark::State& state) {
  Board& b = TheBoard();
  size_t i = 0;
  for (auto _ : state) {
    const int64_t cursor = b.cursors()[i++ % b.cursors().size()];
    auto page =
        b.store()->ListTasks(b.ctx(), {.limit = kPage + 1, .paged = true, .cursor = cursor});
    if (!page || page->empty()) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["pages"] = static_cast<double>(b.cursors().size());
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond);

// The first page (no cursor) and the last one (the cursor furthest in).
void BM_ListFirstPage(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    auto page = b.store()->ListTasks(b.ctx(), {.limit = kPage + 1, .paged = true});
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListLastPage(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    auto page = b.store()->ListTasks(
        b.ctx(), {.limit = kPage + 1, .paged = true, .cursor = b.cursors().back()});
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListLastPage)->Unit(benchmark::kMillisecond);

// A page of 20 with every task's runs and events.
void BM_ListDetailsPage(benchmark::State& state) {
  Board& b = TheBoard();
  size_t i = 0;
  for (auto _ : state) {
    const int64_t cursor = b.cursors()[i++ % b.cursors().size()];
    auto page =
        b.store()->ListTaskDetails(b.ctx(), {.limit = kPage + 1, .paged = true, .cursor = cursor});
    if (!page || page->empty()) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListDetailsPage)->Unit(benchmark::kMillisecond);

void BM_Detail100Runs(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    auto d = b.store()->GetDetail(b.ctx(), b.detail_id());
    if (!d || d->stage_runs.size() != kRuns) state.SkipWithError("detail failed");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Detail100Runs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::kanban
