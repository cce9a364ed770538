// The task board's reads as a user with a large board waits for them: one page of 20 of a
// root's 10,000 tasks with their current stages (as the summary listing asks for them: 21 rows
// after a cursor), the detail of one task with 100 stage runs, and the summary page itself at
// 10,000 and 100,000 tasks: the page's details with each item's template (agent and model), as
// the list route builds it, beside the same page without the templates. The CPU column is the
// goal's figure (under 0.3 ms a page).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/kanban_bench_roots.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {
namespace {

constexpr int kTasks = 10000;
constexpr int kPage = 20;
constexpr int kRuns = 100;

// The user's templates: five of four stages, saved long before (their file has settled).
std::vector<std::string> SaveTemplates(TemplateStore* templates, const std::string& state) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    TaskTemplate t{.name = "Template " + std::to_string(i), .max_concurrency = 2};
    t.stages = {{.position = 0, .snapshot = {.name = "Brief", .role = "user"}},
                {.position = 1,
                 .snapshot = {.name = "Plan",
                              .role = "agent",
                              .agent = "codex",
                              .model = "gpt-5",
                              .prompt_template = "plan {task_initial_input}"}},
                {.position = 2,
                 .snapshot = {.name = "Build",
                              .role = "agent",
                              .agent = "claude",
                              .prompt_template = "build {task_initial_input}"}},
                {.position = 3, .snapshot = {.name = "Check", .role = "user"}}};
    auto saved = templates->SaveTaskTemplate(t);
    if (!saved) std::abort();
    ids.push_back(saved->id);
  }
  const std::string file = base::paths::Join({state, "task_template.json"});
  const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  (void)::utimensat(AT_FDCWD, file.c_str(), hour_ago, 0);
  return ids;
}

class Board {
 public:
  explicit Board(int tasks = kTasks) {
    dir_.emplace(std::move(*base::TempDir::Create("velnor-kanban-bench-")));
    const std::string path = base::paths::Join({dir_->path(), "proj"});
    (void)base::MkdirAll(path);
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", path);
    root.home_dir = dir_->path();
    roots_.roots[root.id] = root;
    const std::string state = base::paths::Join({dir_->path(), "state"});
    templates_ = NewTemplateStoreAt(state, {.seed_paths = std::vector<std::string>{}});
    const std::vector<std::string> tmpl_ids = SaveTemplates(templates_.get(), state);
    template_file_ = base::paths::Join({state, "task_template.json"});
    auto opened = NewTaskStore(root);
    if (!opened) std::abort();
    store_ = std::move(*opened);
    auto* sql = static_cast<internal::SqliteTaskStore*>(store_.get());
    const base::Time start = base::Time::FromUnix(1740816930);
    // Filled in one transaction: the creations one by one would spend minutes on syncs.
    auto st = sql->WithTx(ctx_, [&](sqlite::Db* db) -> base::Status {
      for (int i = 0; i < tasks; ++i) {
        const base::Time at = start.Add(std::chrono::milliseconds(1500) * i);
        Task t;
        t.id = NewID("task");
        t.task_number = i + 1;
        t.root_id = "proj";
        t.task_template_id = tmpl_ids[static_cast<size_t>(i) % tmpl_ids.size()];
        t.task_template_name = "Feature";
        t.status = i % 3 == 0 ? "success" : "waiting_user";
        t.current_stage_index = i % 3;
        t.labels = {"bench"};
        t.created_at = at;
        t.updated_at = at;
        VELNOR_RETURN_IF_ERROR(internal::InsertTask(db, t));
        const int runs = i == tasks / 2 ? kRuns : 3;
        if (i == tasks / 2) detail_id_ = t.id;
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
  // Marks the template file as just changed, so that the store reads and parses it anew at each
  // use (as it did before it kept the parsed templates).
  void TouchTemplates() const { (void)::utimensat(AT_FDCWD, template_file_.c_str(), nullptr, 0); }
  // The board's service, on the same file (its own connection).
  Service* service() {
    if (!service_) service_ = NewService(templates_.get(), &roots_);
    return service_.get();
  }
  const std::vector<int64_t>& cursors() const { return cursors_; }
  const std::string& detail_id() const { return detail_id_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> dir_;
  Roots roots_;
  std::unique_ptr<TemplateStore> templates_;
  std::unique_ptr<TaskStore> store_;
  std::unique_ptr<Service> service_;
  std::string template_file_;
  std::vector<int64_t> cursors_;
  std::string detail_id_;
};

Board& TheBoard(int tasks = kTasks) {
  static auto* boards = new std::map<int, Board*>();
  Board*& board = (*boards)[tasks];
  if (board == nullptr) board = new Board(tasks);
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
    if (!page || page->empty()) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListLastPage(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    auto page = b.store()->ListTasks(
        b.ctx(), {.limit = kPage + 1, .paged = true, .cursor = b.cursors().back()});
    if (!page || page->empty()) state.SkipWithError("page failed");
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

// The summary page of 20 as the list route builds it: the page's tasks with
// their first inputs, then each item's template for its agent and model. Beside it, in the same
// run: the same page without the templates, and the page as the route built it before (every
// task's runs and events, and the template file read and parsed for each item, as a cold cache
// here: the file changed within the last seconds).
enum class Page { kItems, kItemsWithoutTemplates, kDetails };
void SummaryPage(benchmark::State& state, Page kind) {
  Board& b = TheBoard(static_cast<int>(state.range(0)));
  Service* svc = b.service();
  size_t i = 0;
  for (auto _ : state) {
    // Every page in turn (each read from the file), or the first page again and again.
    const int64_t cursor = state.range(1) != 0 ? b.cursors()[i++ % b.cursors().size()] : 0;
    const TaskListFilter filter{.limit = kPage + 1, .paged = true, .cursor = cursor};
    std::vector<Task> tasks;
    if (kind == Page::kDetails) {
      auto page = svc->ListTaskDetails(b.ctx(), "proj", filter);
      if (!page || page->empty()) state.SkipWithError("page failed");
      for (TaskDetail& d : *page) tasks.push_back(std::move(d.task));
    } else {
      auto page = svc->ListTaskItems(b.ctx(), "proj", filter);
      if (!page || page->empty()) state.SkipWithError("page failed");
      for (TaskListItem& item : *page) tasks.push_back(std::move(item.task));
    }
    if (tasks.size() > kPage) tasks.resize(kPage);
    size_t stages = 0;
    if (kind == Page::kDetails) {
      b.TouchTemplates();
      for (const Task& t : tasks) {
        auto tmpl = svc->TaskExecutionTemplate(t);
        if (!tmpl) state.SkipWithError("template failed");
        stages += tmpl->stages.size();
      }
    } else if (kind == Page::kItems) {
      // As the route does: each template and overrides once a page.
      std::map<std::tuple<std::string, std::string, std::optional<std::string>>, size_t> seen;
      for (const Task& t : tasks) {
        auto key = std::tuple(t.task_template_id, t.agent, t.model);
        if (auto it = seen.find(key); it != seen.end()) {
          stages += it->second;
          continue;
        }
        auto tmpl = svc->TaskExecutionTemplate(t);
        if (!tmpl) state.SkipWithError("template failed");
        stages += tmpl->stages.size();
        seen.emplace(std::move(key), tmpl->stages.size());
      }
    }
    benchmark::DoNotOptimize(stages);
    benchmark::DoNotOptimize(tasks);
  }
}
void BM_SummaryPage(benchmark::State& state) { SummaryPage(state, Page::kItems); }
void BM_SummaryPageWithoutTemplates(benchmark::State& state) {
  SummaryPage(state, Page::kItemsWithoutTemplates);
}
void BM_SummaryPageAsBefore(benchmark::State& state) { SummaryPage(state, Page::kDetails); }
// Arguments: the board's tasks, and 1 to walk every page or 0 for the first page only.
BENCHMARK(BM_SummaryPage)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"tasks", "walk"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPageWithoutTemplates)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"tasks", "walk"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPageAsBefore)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->ArgNames({"tasks", "walk"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::kanban
