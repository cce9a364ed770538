// A test fixture for the task store: a temporary project root with its metadata directory, a
// settable clock, the sqlite3 program's view of the database, and records to create tasks with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"
#include "testing/testutil/sqlite3_cli.h"

namespace velnor::kanban {

// An error's text, for comparisons in tests.
inline std::string ErrText(const base::Error& e) { return e.Message(); }

// One task, its first run and its creation event, as task creation hands them to the store.
struct NewTaskRows {
  Task task;
  StageRun run;
  TaskEvent event;
};

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-kanban-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    root_dir_ = base::paths::Join({tmp_->path(), "proj"});
    ASSERT_TRUE(base::MkdirAll(root_dir_).has_value());
    root_ = fs::NewRootInfo("proj", "proj", root_dir_);
    root_.home_dir = base::paths::Join({tmp_->path(), "home"});
  }

  std::unique_ptr<TaskStore> Open(TaskStoreOptions opts = {}) {
    if (!opts.clock) opts.clock = [this] { return Tick(); };
    auto store = NewTaskStore(root_, std::move(opts));
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // The fake clock: each reading advances it by one second.
  base::Time Tick() {
    std::lock_guard lock(clock_mu_);  // stores on several threads share the clock
    now_ = now_.Add(std::chrono::seconds(1));
    return now_;
  }

  std::string DBPath() const {
    return base::paths::Join({root_dir_, ".velnor", "tasks", "task-kanban.db"});
  }

  // What the sqlite3 program prints for sql on the database, trimmed ("|" between columns).
  std::string Sql(const std::string& sql) const { return SqlOn(DBPath(), sql); }
  static std::string SqlOn(const std::string& db, const std::string& sql) {
    auto out = testutil::Sqlite3Query(db, sql);
    EXPECT_TRUE(out.has_value()) << "sqlite3 failed: " << sql;
    return out ? std::string(base::TrimSpace(*out)) : std::string();
  }

  // A task of template "tmpl_a" at stage 0 created at `created`, with its run and event.
  NewTaskRows Rows(std::string id, base::Time created, std::string status = "waiting_user") {
    NewTaskRows r;
    r.task.id = id;
    r.task.root_id = root_.id;
    r.task.task_template_id = "tmpl_a";
    r.task.task_template_name = "Feature";
    r.task.status = std::move(status);
    r.task.created_at = created;
    r.task.updated_at = created;
    r.run.id = "run_" + id;
    r.run.task_id = id;
    r.run.stage_name = "Brief";
    r.run.role = "user";
    r.run.status = "waiting_user";
    r.run.created_at = created;
    r.run.updated_at = created;
    r.event.id = "event_" + id;
    r.event.task_id = id;
    r.event.stage_run_id = r.run.id;
    r.event.type = "task_created";
    r.event.payload = R"({"auto_advance":false,"input":"x"})";
    r.event.created_at = created;
    return r;
  }

  base::Result<Task> Create(TaskStore* store, const NewTaskRows& r,
                            const std::vector<std::string>& deps = {}) {
    return store->CreateTaskWithDependencies(ctx_, r.task, r.run, r.event, deps);
  }

  static base::Time At(std::string_view text) {
    auto t = base::ParseTime(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : base::Time();
  }

  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> tmp_;
  std::string root_dir_;
  fs::RootInfo root_;
  std::mutex clock_mu_;
  base::Time now_ = base::Time::FromUnix(1740816930);  // 2025-03-01T08:15:30Z
};

}  // namespace velnor::kanban
