// A test fixture for the task board service: a temporary root, a template store in a temporary
// state directory, a root provider over that root, and a scripted runner that records its
// calls, fails where told, holds stages open and reports how many ran at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/sqlite3_cli.h"

namespace velnor::kanban {

// An error's text, for comparisons in tests.
inline std::string Text(const base::Error& e) { return e.Message(); }
// The error's text of a call that should fail; a call that succeeded says so.
template <class T>
std::string Text(const base::Result<T>& r) {
  return r ? "(no error)" : r.error().Message();
}

class FakeRoots final : public RootProvider {
 public:
  void Add(const fs::RootInfo& r) {
    std::lock_guard lock(mu_);
    roots_[r.id] = r;
  }
  base::Result<fs::RootInfo> GetRoot(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (fail_gets > 0) {
      --fail_gets;
      return base::Unexpected(base::NewError("root provider busy"));
    }
    auto it = roots_.find(id);
    if (it == roots_.end()) return base::Unexpected(base::NewError("root not found"));
    return it->second;
  }
  // The next n lookups fail, as a provider that is briefly unavailable does.
  void FailGets(int n) {
    std::lock_guard lock(mu_);
    fail_gets = n;
  }
  std::vector<fs::RootInfo> ListRoots() override {
    std::lock_guard lock(mu_);
    std::vector<fs::RootInfo> out;
    for (const auto& [id, r] : roots_) out.push_back(r);
    return out;
  }

 private:
  std::mutex mu_;
  int fail_gets = 0;
  std::map<std::string, fs::RootInfo> roots_;
};

// The runner as the board sees it. Stages end at once with success unless told otherwise.
class FakeRunner : public Runner,
                   public TaskAgentValidator,
                   public GroupUpdatedNotifier,
                   public AgentSessionRemover {
 public:
  base::Result<WorktreeInfo> CreateTaskWorktree(const base::Context& ctx,
                                                const std::string& root_id, const std::string& name,
                                                const std::string& mode,
                                                const std::string& branch) override {
    std::function<base::Result<WorktreeInfo>()> hook;
    {
      std::lock_guard lock(mu_);
      worktrees.push_back(name + " " + mode + " " + branch);
      hook = on_worktree;
    }
    cv_.notify_all();
    if (hook) return hook();
    (void)ctx;
    return WorktreeInfo{root_id, "/wt/" + name};
  }
  base::Result<std::string> EnsureAgentSession(const base::Context&,
                                               const AgentStageExecution& exec) override {
    std::function<void(const AgentStageExecution&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_ensure;
    }
    if (hook) hook(exec);
    std::lock_guard lock(mu_);
    ensured.push_back(exec.task.id);
    if (ensure_error) return base::Unexpected(ensure_error);
    if (!base::TrimSpace(exec.task.main_session_key).empty()) return exec.task.main_session_key;
    return "sess-" + exec.task.id;
  }
  base::Status RunAgentStage(const base::Context& ctx, const AgentStageExecution& exec) override {
    // Registered before the lock: a context already done runs the callback at once.
    auto wake = ctx.OnDone([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    runs.push_back(exec);
    ++running_now;
    max_running = std::max(max_running, running_now);
    cv_.notify_all();
    if (hold) {
      cv_.wait(lock, [&] { return !hold || ctx.Done(); });
    }
    std::function<base::Status(const AgentStageExecution&)> hook = on_run;
    lock.unlock();
    base::Status st = hook ? hook(exec) : base::Status();
    lock.lock();
    --running_now;
    ++finished;
    cv_.notify_all();
    if (ctx.Done() && st) return base::Status();
    return st;
  }
  void TaskUpdated(const std::string& root_id, const TaskDetail& detail) override {
    std::function<void(const TaskDetail&)> hook;
    {
      std::lock_guard lock(mu_);
      updates.push_back(root_id + " " + detail.task.id + " " + detail.task.status);
      hook = on_update;
    }
    if (hook) hook(detail);
  }
  base::Status ValidateTaskAgent(const StageTemplate& stage) override {
    if (stage.agent == "nobody") {
      return base::Unexpected(
          base::Errorf("unknown agent %q; query available agents first", stage.agent));
    }
    return {};
  }
  base::Status RemoveAgentSession(const base::Context&, const std::string& root_id,
                                  const std::string& key) override {
    std::lock_guard lock(mu_);
    removed.push_back(root_id + " " + key);
    return {};
  }
  void GroupUpdated(const TaskGroup& g) override {
    std::lock_guard lock(mu_);
    groups_updated.push_back(g.id);
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      hold = false;
    }
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold = true;
  }
  // Waits until cond (called under the lock) holds; false after a generous limit.
  bool WaitFor(const std::function<bool()>& cond,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, cond);
  }
  template <class T>
  T Locked(const std::function<T()>& read) {
    std::lock_guard lock(mu_);
    return read();
  }

  // Under mu_.
  std::vector<std::string> worktrees;
  std::vector<std::string> ensured;
  std::vector<AgentStageExecution> runs;
  std::vector<std::string> updates;
  std::vector<std::string> groups_updated;
  std::vector<std::string> removed;  // "root key" of the sessions removed
  int running_now = 0, max_running = 0, finished = 0;
  bool hold = false;
  base::Error ensure_error;
  std::function<base::Result<WorktreeInfo>()> on_worktree;
  std::function<base::Status(const AgentStageExecution&)> on_run;
  std::function<void(const TaskDetail&)> on_update;           // called without the lock
  std::function<void(const AgentStageExecution&)> on_ensure;  // called without the lock

  std::mutex mu_;
  std::condition_variable cv_;
};

class ServiceTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-board-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    root_dir_ = base::paths::Join({tmp_->path(), "proj"});
    ASSERT_TRUE(base::MkdirAll(root_dir_).has_value());
    root_ = fs::NewRootInfo("proj", "proj", root_dir_);
    root_.home_dir = base::paths::Join({tmp_->path(), "home"});
    roots_.Add(root_);
    templates_ = NewTemplateStoreAt(base::paths::Join({tmp_->path(), "state"}),
                                    {.seed_paths = std::vector<std::string>{}});
    service_ = NewService(templates_.get(), &roots_);
    service_->SetRunner(&runner_);
  }
  void TearDown() override {
    if (service_) service_->Close();
  }

  static StageTemplate User(std::string name, bool auto_advance = false) {
    return StageTemplate{.name = std::move(name), .role = "user", .auto_advance = auto_advance};
  }
  static StageTemplate Agent(std::string name, std::string prompt = "do it",
                             bool auto_advance = false, std::string agent = "codex") {
    return StageTemplate{.name = std::move(name),
                         .role = "agent",
                         .auto_advance = auto_advance,
                         .agent = std::move(agent),
                         .model = "m1",
                         .prompt_template = std::move(prompt)};
  }
  // Saves a template of these stages; its id.
  std::string Template(const std::string& name, std::vector<StageTemplate> stages,
                       int64_t max_concurrency = 1) {
    TaskTemplate t{.name = name, .max_concurrency = max_concurrency};
    for (size_t i = 0; i < stages.size(); ++i) {
      t.stages.push_back({.position = static_cast<int64_t>(i), .snapshot = stages[i]});
    }
    auto saved = templates_->SaveTaskTemplate(t);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    return saved ? saved->id : "";
  }
  base::Result<TaskDetail> Create(const std::string& tmpl, std::string input = "the brief",
                                  bool worktree = false) {
    return service_->CreateTask(ctx_, {.root_id = root_.id,
                                       .task_template_id = tmpl,
                                       .input = std::move(input),
                                       .create_worktree = worktree});
  }
  Task Get(const std::string& id) {
    auto d = service_->GetTask(ctx_, root_.id, id);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
    return d ? d->task : Task{};
  }
  TaskDetail Detail(const std::string& id) {
    auto d = service_->GetTask(ctx_, root_.id, id);
    EXPECT_TRUE(d.has_value());
    return d ? *d : TaskDetail{};
  }
  // The event types of the task, oldest first.
  std::vector<std::string> Events(const std::string& id) {
    std::vector<std::string> out;
    for (const TaskEvent& e : Detail(id).events) out.push_back(e.type);
    return out;
  }
  std::string EventPayload(const std::string& id, const std::string& type) {
    for (const TaskEvent& e : Detail(id).events) {
      if (e.type == type) return e.payload;
    }
    return "";
  }
  // Waits until the task satisfies pred.
  bool WaitTask(const std::string& id, const std::function<bool(const Task&)>& pred) {
    return testutil::Eventually([&] { return pred(Get(id)); });
  }
  void Idle() { ASSERT_TRUE(service_->WaitIdle(ctx_).has_value()); }
  TaskMoveRequest Req(const std::string& id, std::string reason = "") {
    return {.root_id = root_.id, .task_id = id, .reason = std::move(reason)};
  }
  // Expects the task of a group failed as an execution cut off under its turn leaves it: its
  // slot given back, the interruption as its block reason, the run of its stage failed.
  void ExpectInterruptedInGroup(const std::string& id) {
    Task t = Get(id);
    EXPECT_EQ(t.status, "fail");
    EXPECT_FALSE(t.scheduler_admitted);
    EXPECT_EQ(t.block_reason,
              "execution_interrupted: inspect the existing session, then send instructions with "
              "-to-task");
    TaskDetail d = Detail(id);
    ASSERT_FALSE(d.stage_runs.empty());
    EXPECT_EQ(d.stage_runs.back().status, "fail");
  }
  // Makes the root's database exist (the service opens it on first use).
  void OpenDatabase() { (void)service_->GetTask(ctx_, root_.id, "none"); }
  std::string DBPath() const {
    return base::paths::Join({root_dir_, ".velnor", "tasks", "task-kanban.db"});
  }
  std::string Sql(const std::string& sql) const {
    auto out = testutil::Sqlite3Query(DBPath(), sql);
    EXPECT_TRUE(out.has_value()) << sql;
    return out ? std::string(base::TrimSpace(*out)) : "";
  }

  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> tmp_;
  std::string root_dir_;
  fs::RootInfo root_;
  FakeRoots roots_;
  FakeRunner runner_;
  std::unique_ptr<TemplateStore> templates_;
  std::unique_ptr<Service> service_;
};

}  // namespace velnor::kanban
