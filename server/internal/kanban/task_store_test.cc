/*
 * Checks the SQLite task store against real database files, together with the JSON form of its
 * records and the making of identifiers. Store tests write through the TaskStore interface with
 * rows built by the fixture, then look at the file through Sql, so that what was stored is seen
 * apart from how the store reads it back. Sql also plants states the interface would not produce,
 * such as unnumbered rows, broken columns or a failing trigger. The scheduling test goes below the
 * interface, with WithTx and WithRead, and compares narrowed queries with a plain filter over
 * whole lists. Steps inside a test build on the rows left by earlier ones, so their order matters.
 */
#include "server/internal/kanban/internal/task_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "lib/base/json.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/store_test_env.h"
#include "testing/testutil/git_cli.h"
#include "testing/testutil/source_dir.h"

namespace velnor::kanban {
namespace {

using internal::SqliteTaskStore;

// ---- file, schema and migration ----

TEST_F(TaskStoreTest, OpeningCreatesTheSchemaAndReopeningChangesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "stage_runs\ntask_dependencies\ntask_events\ntask_groups\ntasks");
  // The name filter leaves out the indexes SQLite makes by itself for keys and unique constraints,
  // whose names begin with sqlite_autoindex_.
  EXPECT_EQ(Sql("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                "ORDER BY name"),
            "idx_dependencies_upstream\nidx_events_inbox\nidx_events_unhandled\n"
            "idx_groups_session\nidx_groups_status\nidx_stage_runs_task_stage\n"
            "idx_task_events_task_created\nidx_tasks_admitted\nidx_tasks_created_page\n"
            "idx_tasks_group\nidx_tasks_group_open\nidx_tasks_number\nidx_tasks_status_created");
  // The names are joined in the order of the table's columns, so a column that is added, renamed
  // or moved fails here, and not just one that is missing.
  EXPECT_EQ(Sql("SELECT group_concat(name, ',') FROM pragma_table_info('tasks')"),
            "id,task_number,root_id,task_template_id,task_template_name,create_worktree,"
            "worktree_branch_mode,worktree_branch,current_stage_index,status,scheduler_admitted,"
            "main_session_key,worktree_root_id,worktree_path,aux_ask_user_waiting,aux_has_plan,"
            "aux_has_todos,aux_has_task,aux_session_error,labels_json,created_at,updated_at,"
            "completed_at,agent_override,model_override,group_id,published,block_reason");
  EXPECT_EQ(Sql("SELECT group_concat(name, ',') FROM pragma_table_info('stage_runs')"),
            "id,task_id,stage_index,stage_name,role,status,session_key,input,rendered_prompt,"
            "started_at,finished_at,created_at,updated_at,trigger,result");
  EXPECT_EQ(Sql("SELECT group_concat(name, ',') FROM pragma_table_info('task_events')"),
            "id,task_id,stage_run_id,type,payload_json,created_at,receiver_task_id,handled_at");
  ASSERT_TRUE(Create(store.get(), Rows("task_1", At("2025-03-01T08:00:00Z"))).has_value());
  // Taken with a row already in the file and compared after the second opening: a migration step
  // that ran again and rebuilt a table or index differently would show up as changed text.
  const std::string schema = Sql(".schema");
  ASSERT_TRUE(store->Close().has_value());

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Sql(".schema"), schema);
  auto t = again->GetTask(ctx_, "task_1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->task_number, 1);
}

// A board used before its root became a repository keeps its database out of git from the
// next task on: the database stays open, and no other metadata file is written meanwhile.
TEST_F(TaskStoreTest, TheBoardOfARootThatBecomesARepositoryStaysOutOfItsGit) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(Create(store.get(), Rows("task_1", At("2025-03-01T08:00:00Z"))).has_value());
  // The repository is made while the store is already open, so nothing done at opening can account
  // for the exclusion. The status right after it still lists .velnor/, which shows that it is the
  // next creation that brings the change.
  ASSERT_TRUE(testutil::Git(root_dir_, {"init", "-q"}));
  EXPECT_EQ(testutil::Git(root_dir_, {"status", "--porcelain"}).value_or("<failed>"),
            "?? .velnor/\n");
  for (int i = 2; i <= 4; ++i) {
    const std::string id = "task_" + std::to_string(i);
    ASSERT_TRUE(Create(store.get(), Rows(id, At("2025-03-01T08:00:0" + std::to_string(i) + "Z"))));
    // Listing untracked files one by one also shows single files inside .velnor, and an empty
    // result is asked for after the first creation that follows the init, not just at the end of
    // the loop.
    EXPECT_EQ(testutil::Git(root_dir_, {"status", "--porcelain", "--untracked-files=all"})
                  .value_or("<failed>"),
              "")
        << id;
  }
  auto exclude = base::ReadFile(base::paths::Join({root_dir_, ".git", "info", "exclude"}));
  ASSERT_TRUE(exclude);
  EXPECT_TRUE(exclude->ends_with("\n/.velnor/\n")) << *exclude;
  // The first and the last occurrence are the same one, so three creations in the repository left
  // a single entry. An append without a look at what is there would leave three.
  EXPECT_EQ(exclude->find("/.velnor/"), exclude->rfind("/.velnor/")) << *exclude;
}

// A scheduling pass reads only part of the root, through indexes. On a board of tasks in every
// state, in groups of every state, with dependencies and messages handled and not, that part is
// exactly the tasks a pass acts on or decides by (queued, pending in a group, holding a slot,
// receiving an unhandled message, and what those depend on) as the whole list has them, in its
// order; the groups are the live ones, and the finished ones are those whose tasks all let the
// group be accepted.
TEST_F(TaskStoreTest, APassReadsEveryTaskItActsOnAsTheWholeListHasThem) {
  auto store = Open();
  ASSERT_TRUE(store);
  // WithTx and WithRead belong to the concrete store. They hand out the raw connection that the
  // internal functions used below take as their argument.
  auto* sql = static_cast<SqliteTaskStore*>(store.get());
  const char* const statuses[] = {"pending", "queued",  "running", "waiting_user",
                                  "paused",  "success", "fail",    "cancelled"};
  // Indexed by g % 7 over 14 groups, which makes groups 0 to 3 and 7 to 10 live (active, paused or
  // coordinating) and 4 to 6 and 11 to 13 not.
  const char* const group_statuses[] = {"active",  "paused",  "coordinating", "active",
                                        "blocked", "success", "cancelled"};
  // The fixed seed gives the same board on each run with the same standard library, so a failure
  // can be repeated. Adding or moving a call of pick shifts the values drawn after it and so
  // changes the whole board.
  std::mt19937 rng(20261218);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const base::Time start = At("2026-03-01T00:00:00Z");
  constexpr int kGroups = 14, kTasks = 600;
  std::vector<int> updated(kTasks);
  // A shuffled permutation gives each task its own update time, unrelated to its creation order.
  // Without ties, a list sorted by update time has just one right order, which the comparison of
  // lists below depends on.
  std::iota(updated.begin(), updated.end(), 0);
  std::shuffle(updated.begin(), updated.end(), rng);
  auto st = sql->WithTx(ctx_, [&](sqlite::Db* db) -> base::Status {
    for (int g = 0; g < kGroups; ++g) {
      const base::Time at = start.Add(std::chrono::seconds(g));
      VELNOR_RETURN_IF_ERROR(internal::SaveGroup(db, TaskGroup{.id = "group_" + std::to_string(g),
                                                               .root_id = root_.id,
                                                               .session_key = "parent",
                                                               .published = g % 5 != 4,
                                                               .status = group_statuses[g % 7],
                                                               .created_at = at,
                                                               .updated_at = at}));
    }
    std::vector<std::string> ids;
    // Records which of groups 7 to 10 already hold their one odd task; indexing a group not yet in
    // the map adds it as false.
    std::map<size_t, bool> spoiled;
    for (int i = 0; i < kTasks; ++i) {
      Task t;
      t.id = "task_" + std::to_string(i);
      t.task_number = i + 1;
      t.root_id = root_.id;
      t.task_template_id = "tmpl_a";
      t.task_template_name = "Feature";
      t.status = statuses[pick(8)];
      t.scheduler_admitted = pick(4) == 0;
      t.published = pick(3) != 0;
      t.block_reason = pick(6) == 0 ? "publish_approval" : "";
      // Picks from 0 to 17: the values 14 to 17 leave the task without a group, so about two tasks
      // in nine have none.
      const size_t g = pick(kGroups + 4);
      if (g < kGroups) t.group_id = "group_" + std::to_string(g);
      // Three live groups hold finished work only; four more do but for one task each that
      // misses one of the conditions of being effectively complete.
      if (g < 3 || (g >= 7 && g <= 10)) {
        t.status = pick(3) == 0 ? "cancelled" : "success";
        t.published = true;
        t.scheduler_admitted = false;
        t.block_reason.clear();
        // Just the first task to land in such a group is changed. Its status is set to success
        // first, so that a single condition is missed: for group 8 the task is finished and
        // published but still admitted. A query that forgets that condition would report group 8
        // as finished and be caught by name.
        if (g >= 7 && !spoiled[g]) {
          spoiled[g] = true;
          t.status = "success";
          if (g == 7) t.block_reason = "publish_approval";
          if (g == 8) t.scheduler_admitted = true;
          if (g == 9) t.published = false;
          if (g == 10) t.status = "fail";
        }
      }
      t.created_at = start.Add(std::chrono::milliseconds(1500) * i);
      t.updated_at = start.Add(std::chrono::milliseconds(500) * updated[static_cast<size_t>(i)]);
      VELNOR_RETURN_IF_ERROR(internal::InsertTask(db, t));
      if (!t.group_id.empty() && !ids.empty() && pick(2) == 0) {
        // Upstream tasks come from those already inserted, so the dependencies cannot form a
        // cycle. The set merges two equal picks, since a repeated dependency breaks the table's
        // unique key.
        std::set<std::string> upstream = {ids[pick(ids.size())], ids[pick(ids.size())]};
        VELNOR_RETURN_IF_ERROR(internal::ReplaceDependencies(
            db, t.id, std::vector<std::string>(upstream.begin(), upstream.end())));
      }
      if (pick(5) == 0) {
        TaskEvent m;
        m.id = "message_" + std::to_string(i);
        m.task_id = "sender";
        m.stage_run_id = pick(2) == 0 ? "" : "turn_1";
        m.type = "message";
        m.created_at = t.created_at;
        // About a quarter of the messages are addressed to a group. No task has such an id, so an
        // unhandled message of this kind must not bring a task into the pass.
        m.receiver_task_id = pick(4) == 0 ? "group_" + std::to_string(pick(kGroups)) : t.id;
        // An empty time marks the message as unhandled. About half are handled and must not count
        // as a reason to read their receiver.
        m.handled_at = pick(2) == 0 ? "" : "2026-03-02T00:00:00Z";
        VELNOR_RETURN_IF_ERROR(internal::InsertTaskEvent(db, m));
      }
      ids.push_back(t.id);
    }
    return {};
  });
  ASSERT_TRUE(st.has_value()) << ErrText(st.error());

  std::vector<Task> all, part;
  std::vector<TaskGroup> groups;
  internal::PassGroups live;
  std::map<std::string, std::vector<TaskEvent>> inboxes;
  std::map<std::string, std::vector<std::string>> deps, part_deps;
  st = sql->WithRead(ctx_, [&](sqlite::Db* db) -> base::Status {
    // Whole and narrowed reads stand side by side: PassTasksOn is judged against ListAllTasksOn,
    // PassGroupsOn against ListGroupsOn, and DependenciesOfOn against DependenciesByTaskOn.
    VELNOR_ASSIGN_OR_RETURN(all, internal::ListAllTasksOn(db));
    VELNOR_ASSIGN_OR_RETURN(part, internal::PassTasksOn(db));
    VELNOR_ASSIGN_OR_RETURN(groups, internal::ListGroupsOn(db));
    VELNOR_ASSIGN_OR_RETURN(live, internal::PassGroupsOn(db));
    VELNOR_ASSIGN_OR_RETURN(inboxes, internal::InboxesOn(db));
    VELNOR_ASSIGN_OR_RETURN(deps, internal::DependenciesByTaskOn(db));
    std::vector<std::string> ids;
    for (const Task& t : part) ids.push_back(t.id);
    VELNOR_ASSIGN_OR_RETURN(part_deps, internal::DependenciesOfOn(db, ids));
    return {};
  });
  ASSERT_TRUE(st.has_value()) << ErrText(st.error());

  std::set<std::string> acted_on, needed;
  // States the selection rule a second time, in plain code over the whole list, so that the query
  // is compared with something that shares none of its SQL.
  for (const Task& t : all) {
    if (t.status == "queued" || (t.status == "pending" && !t.group_id.empty()) ||
        (t.scheduler_admitted && !IsFinalTaskStatus(t.status)) || inboxes.contains(t.id)) {
      acted_on.insert(t.id);
    }
  }
  needed = acted_on;
  // Walks acted_on while adding to needed, so dependencies are followed one step only. If A is
  // queued and depends on B, which depends on C, then B is needed, but C is not unless it is acted
  // on itself or is upstream of another such task.
  for (const std::string& id : acted_on) {
    for (const std::string& d : deps[id]) needed.insert(d);
  }
  std::vector<Task> want;
  // Filtering the whole list keeps its order, so the comparison below checks the order of the
  // narrowed read as well as its contents.
  for (const Task& t : all) {
    if (needed.contains(t.id)) want.push_back(t);
  }
  // Guards against a board that would prove nothing: of 600 tasks more than 200 must be wanted and
  // more than 100 left out, otherwise a query returning nearly everything or nearly nothing could
  // pass.
  EXPECT_GT(want.size(), 200u);
  EXPECT_LT(want.size(), all.size() - 100);
  EXPECT_EQ(part, want);
  for (const Task& t : part) {
    // Tasks without dependencies have no entry in the whole map and are passed over. For the
    // others operator[] yields an empty list if the narrowed read missed them, which then fails
    // the comparison.
    if (auto it = deps.find(t.id); it != deps.end()) {
      EXPECT_EQ(part_deps[t.id], it->second);
    }
  }

  std::vector<TaskGroup> want_groups;
  std::set<std::string> want_finished;
  for (const TaskGroup& g : groups) {
    if (g.status != "active" && g.status != "paused" && g.status != "coordinating") continue;
    want_groups.push_back(g);
    // GroupAcceptable works on a graph in memory and serves as the reference here, while
    // live.finished is what the pass read from the database. Both have to name the same groups.
    GroupGraph graph{.group = g};
    graph.group.published = true;  // the group's own flag is the pass's to check
    for (const Task& t : all) {
      if (t.group_id == g.id) graph.tasks.push_back(TaskDetail{.task = t});
    }
    if (GroupAcceptable(graph)) want_finished.insert(g.id);
  }
  EXPECT_EQ(live.groups, want_groups);
  EXPECT_EQ(live.finished, want_finished);
  // Pins the reference too. If the rule and the query were wrong in the same way, the line above
  // would still pass, but one of groups 7 to 10 would then appear in this set or one of the first
  // three be absent from it.
  EXPECT_EQ(want_finished, (std::set<std::string>{"group_0", "group_1", "group_2"}));
}

// Builds an old database from a script at the path the store will use, before any store has opened
// it, so that the first Open meets existing tables and has to migrate them with their three tasks
// in place.
TEST_F(TaskStoreTest, LegacyDatabaseLosesOnlyItsLegacyColumnsAndGetsNumbered) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(DBPath())).has_value());
  const std::string fixture = base::paths::Join(
      {testutil::SourceDir(), "server/internal/kanban/testdata", "legacy_task_kanban.sql"});
  Sql(".read " + fixture);
  ASSERT_EQ(Sql("SELECT count(*) FROM tasks"), "3");

  auto store = Open();
  ASSERT_TRUE(store);
  const std::string columns = Sql("SELECT group_concat(name, ',') FROM pragma_table_info('tasks')");
  // A search for part of the text is enough, because none of the columns that stay contains one of
  // these names.
  for (const char* gone : {"template_snapshot_json", "is_parent_task", "parent_task_id",
                           "plan_version", "project_context"}) {
    EXPECT_EQ(columns.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name='idx_tasks_parent'"), "0");
  // Numbers in creation order; every other value as it was.
  EXPECT_EQ(Sql("SELECT id, task_number, status, labels_json, main_session_key FROM tasks "
                "ORDER BY task_number"),
            "task_a|1|running|[\"ui\",\"backend\"]|1735812001-abcdefabcdef\n"
            "task_b|2|success|[]|\ntask_c|3|queued|[]|");

  auto a = store->GetDetail(ctx_, "task_a");
  ASSERT_TRUE(a.has_value()) << ErrText(a.error());
  EXPECT_EQ(a->task.labels, (std::vector<std::string>{"ui", "backend"}));
  // The stage's name and status are not columns of tasks. They are taken from the stage run, so
  // this also shows that migrated tasks and runs still belong together.
  EXPECT_EQ(a->task.current_stage_name, "Build");
  EXPECT_EQ(a->task.current_stage_status, "running");
  EXPECT_FALSE(a->task.model.has_value());
  ASSERT_EQ(a->stage_runs.size(), 1u);
  EXPECT_EQ(a->stage_runs[0].input, "make it so");
  ASSERT_EQ(a->events.size(), 1u);
  EXPECT_EQ(a->events[0].payload, R"({"stage_index":1})");

  // The next task continues after the backfilled numbers.
  auto next = Create(store.get(), Rows("task_d", At("2025-03-01T08:00:00Z")));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->task_number, 4);
}

// The inner block ends the first store's life before rows are added behind its back; the numbering
// is then the work of the second Open.
TEST_F(TaskStoreTest, UnnumberedRowsFollowTheHighestNumberInCreationOrder) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    auto r = Rows("task_seven", At("2025-01-01T00:00:00Z"));
    // A number set beforehand is kept by the creation, which puts the highest number at 7 although
    // the table holds a single row. Numbering by a count of rows would continue with 2.
    r.task.task_number = 7;
    ASSERT_TRUE(Create(store.get(), r).has_value());
  }
  // Inserted in the order late, early, mid, with 0 standing for no number. Only ordering by
  // creation time gives early 8, mid 9 and late 10; the order of insertion would give late 8.
  Sql("INSERT INTO tasks (id, task_number, root_id, task_template_id, task_template_name, "
      "created_at, updated_at) VALUES "
      "('task_late', 0, 'proj', 't', 'T', '2025-02-03T00:00:00Z', '2025-02-03T00:00:00Z'),"
      "('task_early', 0, 'proj', 't', 'T', '2025-02-01T00:00:00Z', '2025-02-01T00:00:00Z'),"
      "('task_mid', 0, 'proj', 't', 'T', '2025-02-02T00:00:00Z', '2025-02-02T00:00:00Z')");
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Sql("SELECT id || '=' || task_number FROM tasks ORDER BY task_number"),
            "task_seven=7\ntask_early=8\ntask_mid=9\ntask_late=10");
}

TEST_F(TaskStoreTest, OpeningFailsCleanlyOnAFileThatIsNoDatabase) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(DBPath())).has_value());
  // Has to be a file with contents that do not start with SQLite's header: an empty file would be
  // accepted as a new database, and the opening would succeed.
  ASSERT_TRUE(base::WriteFile(DBPath(), std::string(4096, 'x')).has_value());
  auto store = NewTaskStore(root_);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(ErrText(store.error()), "file is not a database");
}

TEST_F(TaskStoreTest, OpeningReportsAMissingMetadataDirectoryOrABlockedTasksDirectory) {
  auto no_root = NewTaskStore(fs::RootInfo{});
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(ErrText(no_root.error()), "root required");

  ASSERT_TRUE(base::MkdirAll(base::paths::Join({root_dir_, ".velnor"})).has_value());
  // A plain file now sits where the directory of the database belongs, so that directory can
  // neither be made nor entered.
  ASSERT_TRUE(base::WriteFile(base::paths::Dir(DBPath()), "not a directory").has_value());
  auto blocked = NewTaskStore(root_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(ErrText(blocked.error()).find("not a directory"), std::string::npos)
      << ErrText(blocked.error());
}

TEST_F(TaskStoreTest, ClosedStoreRefusesAndClosingTwiceIsHarmless) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_TRUE(store->Close().has_value());
  // After closing, a read has to come back as an ordinary error. A caller that still holds the
  // store can therefore tell it is closed from the result.
  auto t = store->GetTask(ctx_, "task_1");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(ErrText(t.error()), "sql: database is closed");
}

// ---- records ----

TEST_F(TaskStoreTest, RecordsRoundTripWithTheirQuirks) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto none = Rows("task_none", At("2025-03-01T08:00:00.5Z"));
  none.task.labels = {"a", "b"};
  // Spaces and the line break around the text are removed on writing, as both the column and the
  // record read back show.
  none.task.aux_flags.session_error = "  boom \n";
  auto empty = Rows("task_empty", At("2025-03-01T08:00:01Z"));
  // An empty model and an unset one are different values: this one is stored as '' while the other
  // task's unset model is stored as NULL. Treating them alike would lose the difference when a
  // record is read and saved.
  empty.task.model = "";
  empty.task.agent = "codex";
  ASSERT_TRUE(Create(store.get(), none).has_value());
  ASSERT_TRUE(Create(store.get(), empty).has_value());
  // quote() is what tells the two apart in the output, since NULL and '' would otherwise both
  // print as nothing.
  EXPECT_EQ(Sql("SELECT id, quote(model_override), aux_session_error, labels_json FROM tasks "
                "ORDER BY id"),
            "task_empty|''||[]\ntask_none|NULL|boom|[\"a\",\"b\"]");

  auto n = store->GetTask(ctx_, "task_none");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->model.has_value());
  EXPECT_EQ(n->aux_flags.session_error, "boom");
  EXPECT_EQ(n->created_at, At("2025-03-01T08:00:00.5Z"));
  auto e = store->GetTask(ctx_, "task_empty");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->model.has_value());
  EXPECT_EQ(*e->model, "");
  // Written back unchanged: NULL stays NULL and '' stays ''.
  ASSERT_TRUE(store->UpdateTask(ctx_, *n).has_value());
  ASSERT_TRUE(store->UpdateTask(ctx_, *e).has_value());
  EXPECT_EQ(Sql("SELECT quote(model_override) FROM tasks ORDER BY id"), "''\nNULL");
}

TEST_F(TaskStoreTest, UnreadableColumnsReadAsDefaultsButABrokenFlagFailsTheRow) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(Create(store.get(), Rows("task_1", At("2025-03-01T08:00:00Z"))).has_value());
  // Neither value can be parsed, yet the task is still returned: the labels become an empty list
  // and the time becomes the zero time. A caller therefore cannot tell damaged labels from a task
  // that has none.
  Sql("UPDATE tasks SET labels_json = 'not json', created_at = 'yesterday'");
  auto t = store->GetTask(ctx_, "task_1");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->labels.empty());
  EXPECT_TRUE(t->created_at.IsZero());

  // 2 is neither 0 nor 1. Here the whole read fails, and the error names the column, instead of
  // the value being taken for true or false.
  Sql("UPDATE tasks SET published = 2");
  auto broken = store->GetTask(ctx_, "task_1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(ErrText(broken.error()).find("published"), std::string::npos);
}

TEST(TaskRecordsJson, KeysInOrderListsNeverNullAndThePayloadAsText) {
  TaskDetail d;
  d.task.id = "task_1";
  d.task.task_number = 3;
  d.task.status = "queued";
  // The second argument is nanoseconds, so this is half past the second. It appears as 30.5Z
  // below, without the trailing zeros of the fraction.
  d.task.created_at = base::Time::FromUnix(1740816930, 500000000);
  d.task.updated_at = d.task.created_at;
  // The whole text is compared, so the order of keys counts. Unset fields such as group_id, agent
  // and model have no key at all, while empty lists are written as [] and false flags are written
  // out.
  EXPECT_EQ(
      base::json::Write(ToJson(d)),
      R"({"task":{"published":false,"id":"task_1","task_number":3,"root_id":"",)"
      R"("task_template_id":"","task_template_name":"","create_worktree":false,)"
      R"("current_stage_index":0,"status":"queued","scheduler_admitted":false,)"
      R"("labels":[],"created_at":"2025-03-01T08:15:30.5Z",)"
      R"("updated_at":"2025-03-01T08:15:30.5Z","aux_flags":{"ask_user_waiting":false,)"
      R"("has_plan":false,"has_todos":false,"has_task":false}},"stage_runs":[],"events":[]})");

  Task full = d.task;
  full.group_id = "group_1";
  full.agent = "codex";
  // An empty model that is set must still get its key. The comparison below expects "model":""
  // here, where the unset model of the record above left no key.
  full.model = "";
  full.block_reason = "publish_approval";
  full.depends_on = {"task_0"};
  full.current_stage_name = "Build";
  full.current_stage_status = "running";
  full.aux_flags.session_error = "boom";
  const std::string text = base::json::Write(ToJson(full));
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with these keys in this order.
  EXPECT_EQ(text.rfind(R"({"group_id":"group_1","agent":"codex","model":"","published":false,)"
                       R"("block_reason":"publish_approval","depends_on":["task_0"],"id":)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("current_stage_name":"Build","current_stage_status":"running",)"
                      R"("aux_flags":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("session_error":"boom"})"), std::string::npos);

  TaskEvent e;
  e.id = "event_1";
  e.task_id = "task_1";
  e.type = "to-task";
  e.receiver_task_id = "task_2";
  // The payload is already JSON text, and it goes out as a string with its quotes escaped, not as
  // a nested object. A reader has to parse payload_json a second time.
  e.payload = R"({"message":"hi"})";
  // The creation time was never set and is written as year 1, while the empty stage_run_id and
  // handled_at are left out.
  EXPECT_EQ(base::json::Write(ToJson(e)),
            R"({"receiver_task_id":"task_2","id":"event_1","task_id":"task_1","type":"to-task",)"
            R"("payload_json":"{\"message\":\"hi\"}","created_at":"0001-01-01T00:00:00Z"})");

  Task back;
  // The full record is used for the way back because it has the optional fields set, among them
  // the empty model, which must return as set and empty and not as absent.
  ASSERT_TRUE(FromJson(ToJson(full), &back).has_value());
  EXPECT_EQ(back, full);
}

TEST(EventPayload, KeysSortedAtEveryLevelAndEmptyAsBraces) {
  boost::json::object obj;
  // The keys go in unsorted at both levels, and a boost::json::object keeps the order of
  // insertion. The sorted text must therefore be the work of EventPayload, down into the nested
  // object.
  obj["reason"] = "user";
  obj["aux_flags"] = boost::json::object{{"has_plan", true}, {"ask_user_waiting", false}};
  obj["stage_index"] = 2;
  EXPECT_EQ(internal::EventPayload(obj),
            R"({"aux_flags":{"ask_user_waiting":false,"has_plan":true},"reason":"user",)"
            R"("stage_index":2})");
  EXPECT_EQ(internal::EventPayload({}), "{}");
}

// ---- identifiers ----

TEST(NewID, RandomHexOrTheTimeWhenTheSourceFails) {
  const std::string id = NewID("task");
  // Five characters for "task_" and 16 hex digits after them.
  ASSERT_EQ(id.size(), 5u + 16u);
  EXPECT_EQ(id.substr(0, 5), "task_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(NewID("task"), id);

  // Stands in for a random source that gives an error. NewID has no way to report one, so it must
  // still return an identifier, built from the clock.
  const RandomSource failing = [](size_t) -> base::Result<std::string> {
    return base::Unexpected(base::NewError("no entropy"));
  };
  const Clock clock = [] { return base::Time::FromUnix(1740816930, 1234); };
  // The digits are the UTC time 2025-03-01 08:15:30 followed by the nanoseconds padded to nine
  // places, 000001234. That makes 14 + 9 = 23 digits, the length expected of the next identifier
  // too.
  EXPECT_EQ(NewID("run", failing, clock), "run_20250301081530000001234");
  EXPECT_EQ(NewID("tmpl_stage", failing, clock).size(), std::string("tmpl_stage_").size() + 23);
}

// ---- numbering ----

TEST_F(TaskStoreTest, NumbersAreMaxPlusOneAndADeletedHighestComesBack) {
  auto store = Open();
  ASSERT_TRUE(store);
  for (const char* id : {"task_1", "task_2", "task_3"}) {
    auto t = Create(store.get(), Rows(id, At("2025-03-01T08:00:00Z")));
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_EQ(Sql("SELECT group_concat(task_number) FROM tasks"), "1,2,3");
  Sql("DELETE FROM tasks WHERE id = 'task_3'");
  auto again = Create(store.get(), Rows("task_4", At("2025-03-01T08:00:00Z")));
  ASSERT_TRUE(again.has_value());
  // With task_3 gone the highest number left is 2, so 3 is given out again. A task number can thus
  // name different tasks over time; what stays with a task is its id.
  EXPECT_EQ(again->task_number, 3);
}

// Two connections to one file (two service processes, or a store and a tool) creating at once:
// every creation succeeds and no number is taken twice.
TEST_F(TaskStoreTest, ConcurrentCreationOverTwoConnectionsNeverSharesANumber) {
  // The engine's wait for a lock polls, so that the connection whose threads take turns can
  // hold the file for seconds on a busy machine while the other waits: the wait here is as long
  // as any wait of the tests, since how long a creation waits is not what this test checks.
  auto a = Open({.busy_timeout_ms = 60000});
  auto b = Open({.busy_timeout_ms = 60000});
  ASSERT_TRUE(a && b);
  constexpr int kPerThread = 25;
  // One list for each thread, so the threads can record errors without a lock.
  std::vector<std::string> errors[4];
  {
    // A jthread joins when it is destroyed, so at the end of this block the writers are done and
    // the lists can be read.
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w) {
      // Workers 0 and 2 share one store, 1 and 3 the other, so that creations compete both inside
      // a store and between the two connections.
      TaskStore* store = (w % 2 == 0 ? a : b).get();
      threads.emplace_back([&, w, store] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = "task_" + std::to_string(w) + "_" + std::to_string(i);
          auto t = Create(store, Rows(id, At("2025-03-01T08:00:00Z")));
          if (!t) errors[w].push_back(ErrText(t.error()));
        }
      });
    }
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  for (auto& errs : errors) EXPECT_TRUE(errs.empty()) << errs.front();
  // Four threads with 25 tasks make 100. With 100 distinct numbers between 1 and 100, there are
  // neither duplicates nor gaps.
  EXPECT_EQ(Sql("SELECT count(*), count(DISTINCT task_number), min(task_number), "
                "max(task_number) FROM tasks"),
            "100|100|1|100");
}

TEST_F(TaskStoreTest, AFailedCreationLeavesNoTraceAndConsumesNoNumber) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(Create(store.get(), Rows("task_1", At("2025-03-01T08:00:00Z"))).has_value());
  // The group starts finished, with plan version 4 and a block reason, so that it shows whether
  // adding a task has touched it: first not at all, later exactly once.
  Sql("INSERT INTO task_groups (id, root_id, session_key, status, plan_version, block_reason, "
      "created_at, updated_at) VALUES ('group_1', 'proj', 's', 'success', 4, 'x', '', '')");
  // A repeated dependency breaks the table's key after the task, run and event are written.
  auto r = Rows("task_2", At("2025-03-01T08:00:01Z"));
  r.task.group_id = "group_1";
  auto t = Create(store.get(), r, {"task_1", "task_1"});
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(ErrText(t.error()).find("UNIQUE constraint failed"), std::string::npos);
  // The counts are joined into one string: one task, one run, one event and no dependency, which
  // is what task_1 alone left. Had the failed creation kept its first writes, the string would
  // begin with 2.
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM tasks) || (SELECT count(*) FROM stage_runs) || "
                "(SELECT count(*) FROM task_events) || (SELECT count(*) FROM task_dependencies)"),
            "1110");
  EXPECT_EQ(Sql("SELECT status, plan_version, block_reason FROM task_groups"), "success|4|x");

  // The same rows are used again. This would fail on a taken id had the first attempt left a task,
  // run or event behind, and the number 2 shows that none was used up.
  auto ok = Create(store.get(), r, {"task_1"});
  ASSERT_TRUE(ok.has_value()) << ErrText(ok.error());
  EXPECT_EQ(ok->task_number, 2);
  // The finished group is reopened and its plan changed once.
  EXPECT_EQ(Sql("SELECT status, plan_version, block_reason, updated_at <> '' FROM task_groups"),
            "active|5||1");
}

// ---- lists ----

class TaskListTest : public TaskStoreTest {
 protected:
  // The base class comes first, since Open works on the root that it prepares.
  void SetUp() override {
    TaskStoreTest::SetUp();
    store_ = Open();
    ASSERT_TRUE(store_);
  }
  // Ids of a list, in order.
  std::vector<std::string> Ids(const TaskListFilter& f) {
    auto list = store_->ListTasks(ctx_, f);
    // An EXPECT and not an ASSERT, which can be used only in functions returning void. After a
    // failure the list stays empty and is returned as such.
    EXPECT_TRUE(list.has_value()) << ErrText(list.error());
    std::vector<std::string> out;
    if (list) {
      for (const Task& t : *list) out.push_back(t.id);
    }
    return out;
  }
  std::unique_ptr<TaskStore> store_;
};

TEST_F(TaskListTest, FiltersApplyOnlyWhenSet) {
  struct Seed {
    const char* id;
    const char* tmpl;
    const char* status;
    int64_t stage;
    const char* updated;
  };
  // The creation time is shared and the update times rise in the order a, c, b. The default order
  // is therefore b, c, a, while the paged order has nothing but ids to go by and gives c, b, a, so
  // the two cannot be mistaken for each other.
  for (const Seed& s : {Seed{"task_a", "tmpl_a", "queued", 0, "2025-03-01T10:00:00Z"},
                        Seed{"task_b", "tmpl_b", "running", 1, "2025-03-01T12:00:00Z"},
                        Seed{"task_c", "tmpl_a", "running", 2, "2025-03-01T11:00:00Z"}}) {
    auto r = Rows(s.id, At("2025-03-01T09:00:00Z"), s.status);
    r.task.task_template_id = s.tmpl;
    r.task.current_stage_index = s.stage;
    r.task.updated_at = At(s.updated);
    ASSERT_TRUE(Create(store_.get(), r).has_value());
  }
  struct Case {
    const char* name;
    TaskListFilter filter;
    std::vector<std::string> want;
  };
  // A filter counts as set by being given, not by its value: stage 0 selects task_a, whereas an
  // empty filter returns the three tasks. Number 2 is task_b because it was created second.
  const Case cases[] = {
      {"empty: most recently updated first", {}, {"task_b", "task_c", "task_a"}},
      {"template, trimmed", {.template_id = " tmpl_a "}, {"task_c", "task_a"}},
      {"status", {.status = "running"}, {"task_b", "task_c"}},
      {"task number", {.task_number = 2}, {"task_b"}},
      {"stage 0 when set", {.stage_index = 0}, {"task_a"}},
      {"updated after", {.updated_after = "2025-03-01T10:30:00Z"}, {"task_b", "task_c"}},
      {"updated before", {.updated_before = "2025-03-01T11:30:00Z"}, {"task_c", "task_a"}},
      {"limit", {.limit = 1}, {"task_b"}},
      {"paged: newest created first, ties by id", {.paged = true}, {"task_c", "task_b", "task_a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.filter), c.want) << c.name;
}

TEST_F(TaskListTest, PagesFollowTheCursorAcrossWholeSecondsAndTies) {
  // 25 tasks a quarter second apart, so that some fall on whole seconds; two share a time.
  for (int i = 0; i < 25; ++i) {
    base::Time created = At("2025-03-01T08:00:00Z").Add(std::chrono::milliseconds(250 * i));
    // Task 23 is created 23 * 250 ms = 5.75 s after the start; without this line task 24 would
    // follow at 6 s.
    if (i == 24) created = At("2025-03-01T08:00:05.75Z");  // the same time as task 23
    char id[16];
    // Padding with zeros makes the order of ids as text agree with the order of the tasks, which
    // the tie relies on.
    std::snprintf(id, sizeof id, "task_%02d", i);
    ASSERT_TRUE(Create(store_.get(), Rows(id, created)).has_value());
  }
  auto first = store_->ListTasks(ctx_, {.limit = 21, .paged = true});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 21u);
  // The tie: the greater id first. Then 08:00:05.5 before the whole second 08:00:05 before 4.75.
  EXPECT_EQ((*first)[0].id, "task_24");
  EXPECT_EQ((*first)[1].id, "task_23");
  EXPECT_EQ((*first)[2].id, "task_22");
  // Whole seconds are the delicate case. As plain text 08:00:05Z sorts after 08:00:05.5Z, because
  // '.' comes before 'Z', and newest first would then put this task ahead of tasks 21 and 22.
  EXPECT_EQ((*first)[4].id, "task_20");  // created exactly 08:00:05
  EXPECT_EQ((*first)[5].id, "task_19");

  // The cursor is the number of the 20th row, task_05. The next page starts right after it, with
  // the row already seen as the 21st, task_04, and holds the five tasks that are left.
  auto second =
      store_->ListTasks(ctx_, {.limit = 21, .paged = true, .cursor = (*first)[19].task_number});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ((*second)[0].id, (*first)[20].id);
  EXPECT_EQ(second->back().id, "task_00");

  // A cursor inside a tie continues with the smaller id.
  auto tie =
      store_->ListTasks(ctx_, {.limit = 2, .paged = true, .cursor = (*first)[0].task_number});
  ASSERT_TRUE(tie.has_value());
  ASSERT_EQ(tie->size(), 2u);
  // A cursor that compared times alone would skip this task, as it has the same time as the one
  // the cursor names.
  EXPECT_EQ((*tie)[0].id, "task_23");

  // No task has this number. The answer is an error and not an empty page, which a caller would
  // take for the end of the list.
  auto gone = store_->ListTasks(ctx_, {.paged = true, .cursor = 999});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(ErrText(gone.error()), "cursor task not found; restart pagination without -cursor");
}

TEST_F(TaskListTest, DecorationNamesTheNewestRunOfTheCurrentStage) {
  auto r = Rows("task_1", At("2025-03-01T08:00:00Z"));
  ASSERT_TRUE(Create(store_.get(), r).has_value());
  ASSERT_TRUE(Create(store_.get(), Rows("task_2", At("2025-03-01T08:00:01Z"))).has_value());
  // Task 1 moves to stage 1 and runs it twice; task 2 is put on a stage without a run.
  Task t = r.task;
  t.current_stage_index = 1;
  StageRun run = r.run;
  run.id = "run_old";
  run.stage_index = 1;
  run.stage_name = "Build";
  run.status = "fail";
  run.created_at = At("2025-03-01T09:00:00Z");
  TaskEvent ev = r.event;
  ev.id = "event_moved";
  // Each move adds a run under its own id and leaves the earlier one in place, so stage 1 ends up
  // with two runs: a failed one from 09:00 and a running one from 10:00.
  ASSERT_TRUE(store_->MoveTask(ctx_, t, run, ev).has_value());
  run.id = "run_new";
  run.status = "running";
  run.created_at = At("2025-03-01T10:00:00Z");
  ev.id = "event_moved2";
  ASSERT_TRUE(store_->MoveTask(ctx_, t, run, ev).has_value());
  // Set directly in the table, since a move would normally bring a run for the new stage with it.
  Sql("UPDATE tasks SET current_stage_index = 3 WHERE id = 'task_2'");

  auto list = store_->ListTasks(ctx_, {.paged = true});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // Newest created first puts task_2 at 0 and task_1 at 1. The decoration takes the run from
  // 10:00, so the failed one no longer shows.
  EXPECT_EQ((*list)[1].current_stage_name, "Build");
  EXPECT_EQ((*list)[1].current_stage_status, "running");
  EXPECT_EQ((*list)[0].current_stage_name, "");
  const std::string json = base::json::Write(ToJson((*list)[0]));
  EXPECT_EQ(json.find("current_stage_name"), std::string::npos);
  EXPECT_EQ(json.find("current_stage_status"), std::string::npos);

  // A page is decorated the same way.
  auto page =
      store_->ListTasks(ctx_, {.limit = 1, .paged = true, .cursor = (*list)[0].task_number});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].current_stage_status, "running");

  auto latest = store_->LatestStageRun(ctx_, " task_1 ", 1);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, "run_new");
  // Having no run is reported as kErrNoRows, so a caller has to tell this case from a real
  // failure.
  auto none = store_->LatestStageRun(ctx_, "task_2", 3);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), kErrNoRows));
}

TEST_F(TaskListTest, QueueCountsAndLookups) {
  struct Seed {
    const char* id;
    const char* status;
    const char* created;
  };
  // The second queued task is inserted before the first. The queue must still come out oldest
  // first, by creation time, which is the reverse of a paged list.
  for (const Seed& s : {Seed{"task_q2", "queued", "2025-03-01T08:00:02Z"},
                        Seed{"task_q1", "queued", "2025-03-01T08:00:01Z"},
                        Seed{"task_p", "paused", "2025-03-01T08:00:03Z"},
                        Seed{"task_w", "waiting_user", "2025-03-01T08:00:04Z"},
                        Seed{"task_s", "success", "2025-03-01T08:00:05Z"},
                        Seed{"task_c", "cancelled", "2025-03-01T08:00:06Z"}}) {
    ASSERT_TRUE(Create(store_.get(), Rows(s.id, At(s.created), s.status)).has_value());
  }
  auto queued = store_->ListQueuedTasks(ctx_);
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].id, "task_q1");
  EXPECT_EQ((*queued)[0].current_stage_name, "Brief");

  // Two queued, one paused and one waiting for the user make four; success and cancelled are
  // finished. The fallback of -1 keeps a failed query from passing as a count of zero.
  EXPECT_EQ(store_->CountUnfinishedTasksByTemplate(ctx_, " tmpl_a ").value_or(-1), 4);
  // A blank template id counts nothing. If it were taken for no filter, the answer would be 4.
  EXPECT_EQ(store_->CountUnfinishedTasksByTemplate(ctx_, " ").value_or(-1), 0);
  EXPECT_EQ(store_->CountUnfinishedTasksByTemplate(ctx_, "tmpl_zz").value_or(-1), 0);

  auto found = store_->GetTask(ctx_, "  task_p\t");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, "paused");
  auto missing = store_->GetTask(ctx_, "task_nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kErrNoRows));
  EXPECT_EQ(ErrText(missing.error()), "sql: no rows in result set");
  auto detail = store_->GetDetail(ctx_, "task_nope");
  ASSERT_FALSE(detail.has_value());
  EXPECT_TRUE(base::Is(detail.error(), kErrNoRows));
  // Unlike the lookups above, the list of runs for an unknown task is simply empty, so it does not
  // tell whether the task exists.
  auto runs = store_->ListStageRuns(ctx_, "task_nope");
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());
}

// A summary page's items: the tasks of the list, in its order and after its cursor (without the
// current stage's name and status), each with the input of its oldest stage 0 run, whatever runs
// of later stages or later runs of stage 0 it has; a task without one has none.
TEST_F(TaskListTest, ItemsCarryTheInputOfTheFirstRunOfTheFirstStage) {
  for (int i = 1; i <= 4; ++i) {
    auto r = Rows("task_" + std::to_string(i), At("2025-03-01T08:00:0" + std::to_string(i) + "Z"));
    r.run.input = "input " + std::to_string(i);
    ASSERT_TRUE(Create(store_.get(), r).has_value());
  }
  // Task 2 gets a later stage 0 run and a stage 1 run; task 3 a stage 1 run older than its
  // first; task 4 loses its runs.
  auto r = Rows("task_2", At("2025-03-01T08:00:02Z"));
  for (auto [id, stage] : {std::pair{"run_again", 0}, std::pair{"run_next", 1}}) {
    r.run.id = id;
    r.run.stage_index = stage;
    r.run.input = std::string("later ") + id;
    r.run.created_at = At("2025-03-01T09:00:00Z");
    r.event.id = std::string("event_") + id;
    ASSERT_TRUE(store_->MoveTask(ctx_, r.task, r.run, r.event).has_value());
  }
  // The planted run is older than anything else of task 3 but belongs to stage 1. A query for the
  // oldest run of any stage would return "old" in place of "input 3".
  Sql("INSERT INTO stage_runs(id,task_id,stage_index,stage_name,role,input,created_at,updated_at) "
      "VALUES('run_old','task_3',1,'Build','agent','old','2025-01-01T00:00:00Z','2025-01-01T00:"
      "00:00Z'); DELETE FROM stage_runs WHERE task_id='task_4'");
  // Cursor 4 is the number of task_4, the newest, so the page holds tasks 3, 2 and 1.
  auto items = store_->ListTaskItems(ctx_, {.limit = 3, .paged = true, .cursor = 4});
  ASSERT_TRUE(items.has_value()) << ErrText(items.error());
  auto tasks = store_->ListTasks(ctx_, {.limit = 3, .paged = true, .cursor = 4});
  ASSERT_TRUE(tasks.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < items->size(); ++i) {
    // The stage's name and status are cleared from the listed task before comparing, as the items
    // come without them; every other field has to agree.
    Task bare = (*tasks)[i];
    bare.current_stage_name.clear();
    bare.current_stage_status.clear();
    EXPECT_EQ((*items)[i].task, bare);
    got.emplace_back((*items)[i].task.id, (*items)[i].first_input);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"task_3", "input 3"}, {"task_2", "input 2"}, {"task_1", "input 1"}}));
  auto first = store_->ListTaskItems(ctx_, {.limit = 1, .paged = true});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].task.id, "task_4");
  // A task without runs stays in the result with an empty input. A join that demanded a matching
  // run would drop it from the page.
  EXPECT_EQ((*first)[0].first_input, "");
}

TEST_F(TaskListTest, DetailsCarryRunsAndEventsAndOnlyTheSingleDetailItsDependencies) {
  ASSERT_TRUE(Create(store_.get(), Rows("task_1", At("2025-03-01T08:00:00Z"))).has_value());
  ASSERT_TRUE(Create(store_.get(), Rows("task_2", At("2025-03-01T08:00:01Z")), {"task_1"}));
  ASSERT_TRUE(Create(store_.get(), Rows("task_3", At("2025-03-01T08:00:02Z"))).has_value());
  // Task 1 gains a second run and event, older ones first; task 3's rows are removed.
  auto r = Rows("task_1", At("2025-03-01T08:00:00Z"));
  r.run.id = "run_later";
  r.run.created_at = At("2025-03-01T09:00:00Z");
  r.event.id = "event_later";
  r.event.created_at = At("2025-03-01T09:00:00Z");
  ASSERT_TRUE(store_->MoveTask(ctx_, r.task, r.run, r.event).has_value());
  Sql("DELETE FROM stage_runs WHERE task_id = 'task_3'; DELETE FROM task_events WHERE task_id = "
      "'task_3'");
  auto list = store_->ListTaskDetails(ctx_, {.paged = true});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].task.id, "task_3");
  // Rows for several tasks are read together here, so a task with none must still get its own
  // empty lists and not those of a neighbour.
  EXPECT_TRUE((*list)[0].stage_runs.empty());
  EXPECT_TRUE((*list)[0].events.empty());
  EXPECT_EQ((*list)[1].task.id, "task_2");
  // This task does depend on task_1, as the single detail below shows. In a list an empty
  // depends_on therefore does not mean that there are no dependencies.
  EXPECT_TRUE((*list)[1].task.depends_on.empty());
  ASSERT_EQ((*list)[1].stage_runs.size(), 1u);
  EXPECT_EQ((*list)[1].stage_runs[0].id, "run_task_2");
  ASSERT_EQ((*list)[1].events.size(), 1u);
  EXPECT_EQ((*list)[1].events[0].payload, R"({"auto_advance":false,"input":"x"})");
  ASSERT_EQ((*list)[2].stage_runs.size(), 2u);
  // Runs and events come oldest first inside a detail, although the details themselves are listed
  // newest first.
  EXPECT_EQ((*list)[2].stage_runs[0].id, "run_task_1");
  EXPECT_EQ((*list)[2].stage_runs[1].id, "run_later");
  ASSERT_EQ((*list)[2].events.size(), 2u);
  EXPECT_EQ((*list)[2].events[1].id, "event_later");
  EXPECT_TRUE(base::json::Write(ToJson((*list)[0])).ends_with(R"("stage_runs":[],"events":[]})"));

  auto d = store_->GetDetail(ctx_, "task_2");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->task.depends_on, std::vector<std::string>{"task_1"});
}

// ---- updates ----

TEST_F(TaskListTest, UpdatesWriteWhatTheyNameAndNothingElse) {
  auto r = Rows("task_1", At("2025-03-01T08:00:00Z"));
  ASSERT_TRUE(Create(store_.get(), r).has_value());
  auto updated = [&] { return Sql("SELECT updated_at FROM tasks"); };

  const std::string before = updated();
  // With no flag given nothing is written, not even the update time, so the call does not make the
  // task look recently changed.
  ASSERT_TRUE(store_->UpdateTaskAuxFlags(ctx_, "task_1", {}).has_value());
  EXPECT_EQ(updated(), before);
  ASSERT_TRUE(
      store_->UpdateTaskAuxFlags(ctx_, " task_1 ", {.has_plan = true, .session_error = " oops "})
          .has_value());
  EXPECT_EQ(Sql("SELECT aux_ask_user_waiting, aux_has_plan, aux_session_error FROM tasks"),
            "0|1|oops");
  EXPECT_NE(updated(), before);

  // Raised by hand to see which status change lowers it: the move to running leaves it alone, the
  // one that completes the task clears it.
  Sql("UPDATE tasks SET aux_ask_user_waiting = 1");
  ASSERT_TRUE(store_->UpdateTaskStatus(ctx_, "task_1", " running ", true, false).has_value());
  EXPECT_EQ(Sql("SELECT status, scheduler_admitted, completed_at, aux_ask_user_waiting FROM tasks"),
            "running|1||1");
  // The last argument marks the task as completed. The completion time is then the same value as
  // the update time, not a second reading of the clock.
  ASSERT_TRUE(store_->UpdateTaskStatus(ctx_, "task_1", "fail", false, true).has_value());
  EXPECT_EQ(Sql("SELECT status, scheduler_admitted, completed_at = updated_at, "
                "aux_ask_user_waiting FROM tasks"),
            "fail|0|1|0");

  ASSERT_TRUE(store_->UpdateStageRunStatus(ctx_, "run_task_1", "running").has_value());
  EXPECT_EQ(Sql("SELECT status, finished_at FROM stage_runs"), "running|");
  // A final status such as rejected also stamps finished_at, with the value of updated_at, while
  // running above left it empty.
  ASSERT_TRUE(store_->UpdateStageRunStatus(ctx_, " run_task_1 ", "rejected").has_value());
  EXPECT_EQ(Sql("SELECT status, finished_at = updated_at FROM stage_runs"), "rejected|1");
  // The input is kept exactly as given, unlike ids and statuses, which are trimmed.
  ASSERT_TRUE(store_->UpdateStageRunInput(ctx_, "run_task_1", "  spaced  ").has_value());
  EXPECT_EQ(Sql("SELECT '[' || input || ']' FROM stage_runs"), "[  spaced  ]");

  // Blank ids: MoveTask writes no run, UpdateTaskAndStageRun no event.
  StageRun no_run;
  no_run.id = "  ";
  TaskEvent ev = r.event;
  ev.id = "event_2";
  ASSERT_TRUE(store_->MoveTask(ctx_, r.task, no_run, ev).has_value());
  StageRun run = r.run;
  run.status = "success";
  run.rendered_prompt = "do it";
  TaskEvent no_event;
  // The run's id already exists, so its row is changed and none is added. The counts below are
  // still one run, and two events: the one from the creation and event_2 from the move.
  ASSERT_TRUE(store_->UpdateTaskAndStageRun(ctx_, r.task, run, no_event).has_value());
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM stage_runs) || '/' || "
                "(SELECT count(*) FROM task_events)"),
            "1/2");
  EXPECT_EQ(Sql("SELECT status, rendered_prompt FROM stage_runs"), "success|do it");

  // With their event: both in one transaction, the event also without flags; an event that
  // cannot be written (its id is taken) is left out and the flags are written.
  TaskEvent aux = r.event;
  aux.id = "event_aux";
  aux.type = "aux_plan_seen";
  ASSERT_TRUE(store_->UpdateTaskAuxFlagsWithEvent(ctx_, "task_1", {.has_todos = true}, aux));
  aux.id = "event_aux_none";
  ASSERT_TRUE(store_->UpdateTaskAuxFlagsWithEvent(ctx_, "task_1", {}, aux));
  EXPECT_EQ(Sql("SELECT aux_has_todos || '|' || (SELECT COUNT(*) FROM task_events WHERE id "
                "LIKE 'event_aux%') FROM tasks"),
            "1|2");
  // The event still carries the id event_aux_none from the call before, so it cannot be inserted.
  // The count stays at 2 while the flag goes back to 0.
  ASSERT_TRUE(store_->UpdateTaskAuxFlagsWithEvent(ctx_, "task_1", {.has_todos = false}, aux));
  EXPECT_EQ(Sql("SELECT aux_has_todos || '|' || (SELECT COUNT(*) FROM task_events WHERE id "
                "LIKE 'event_aux%') FROM tasks"),
            "0|2");
  // The same for a task written whole with its event.
  Task renamed = r.task;
  renamed.status = "success";
  ASSERT_TRUE(store_->UpdateTaskWithEvent(ctx_, renamed, aux));
  EXPECT_EQ(Sql("SELECT status FROM tasks"), "success");
  aux.id = "event_finish";
  renamed.status = "fail";
  ASSERT_TRUE(store_->UpdateTaskWithEvent(ctx_, renamed, aux));
  EXPECT_EQ(Sql("SELECT status || '|' || (SELECT COUNT(*) FROM task_events WHERE id = "
                "'event_finish') FROM tasks"),
            "fail|1");
  aux.id = "event_aux";

  // A move from a run: the run's status goes with the move, and a move that cannot be written
  // (its event's id is taken) leaves the run as it was.
  StageRun next_run = r.run;
  next_run.id = "run_next";
  next_run.status = "pending";
  // Here the taken event id fails the whole call, unlike in the two updates above, which drop the
  // event and go on. The run keeps its status success because its change is undone together with
  // the move.
  EXPECT_FALSE(store_->MoveTaskFrom(ctx_, "run_task_1", "approved", r.task, next_run, aux));
  EXPECT_EQ(Sql("SELECT status FROM stage_runs"), "success");
  aux.id = "event_move";
  ASSERT_TRUE(store_->MoveTaskFrom(ctx_, "run_task_1", "approved", r.task, next_run, aux));
  EXPECT_EQ(Sql("SELECT group_concat(id || ':' || status, ',') FROM stage_runs ORDER BY id"),
            "run_task_1:approved,run_next:pending");
  // A status of the left run that cannot be set does not stop the move.
  Sql("CREATE TRIGGER no_status BEFORE UPDATE OF status ON stage_runs BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  // The trigger fires on updates of a run's status and not on inserts, so the new run can still be
  // added. RAISE(ABORT) undoes just the failing statement and leaves the transaction open, which
  // is what lets the move be committed while run_next stays pending.
  next_run.id = "run_third";
  aux.id = "event_move_2";
  ASSERT_TRUE(store_->MoveTaskFrom(ctx_, "run_next", "approved", r.task, next_run, aux));
  Sql("DROP TRIGGER no_status");
  EXPECT_EQ(Sql("SELECT group_concat(id || ':' || status, ',') FROM stage_runs ORDER BY id"),
            "run_task_1:approved,run_next:pending,run_third:pending");

  // Ids that no row has change nothing and report nothing.
  EXPECT_TRUE(store_->UpdateTaskStatus(ctx_, "task_nope", "queued", {}, false).has_value());
  // Success here means that the statement ran, not that a row was changed; a caller who needs to
  // know whether the row exists has to look it up.
  EXPECT_TRUE(store_->UpdateStageRunStatus(ctx_, "run_nope", "success").has_value());
}

TEST_F(TaskListTest, ACancelledContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the store must notice it before it writes; the empty table below
  // confirms that nothing was inserted.
  cancel();
  auto t = store_->CreateTaskWithDependencies(ctx, Rows("task_1", At("2025-03-01T08:00:00Z")).task,
                                              {}, {}, {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(ErrText(t.error()), "context canceled");
  EXPECT_EQ(Sql("SELECT count(*) FROM tasks"), "0");
}

}  // namespace
}  // namespace velnor::kanban
