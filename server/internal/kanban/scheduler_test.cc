#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/internal/kanban/internal/service_test_env.h"

namespace velnor::kanban {
namespace {

TEST(BoardSlotRule, HasSlot) {
  auto task = [](std::string id, bool wt, std::string group = "", std::string tmpl = "t1",
                 bool admitted = true, std::string status = "running") {
    Task t;
    t.id = std::move(id);
    t.create_worktree = wt;
    t.group_id = std::move(group);
    t.task_template_id = std::move(tmpl);
    t.scheduler_admitted = admitted;
    t.status = std::move(status);
    return t;
  };
  TaskTemplate three{.max_concurrency = 3}, zero{.max_concurrency = 0};
  struct Case {
    std::string name;
    std::vector<Task> others;
    Task candidate;
    TaskTemplate tmpl;
    bool slot;
  };
  const Case cases[] = {
      {"root slot taken", {task("a", false)}, task("c", false, "", "t1", false), three, false},
      {"root slot taken by another template or group",
       {task("a", false, "g1", "t9")},
       task("c", false, "", "t1", false),
       three,
       false},
      {"paused keeps its slot",
       {task("a", false, "", "t1", true, "paused")},
       task("c", false, "", "t1", false),
       three,
       false},
      {"finished frees it",
       {task("a", false, "", "t1", true, "success")},
       task("c", false, "", "t1", false),
       three,
       true},
      {"unadmitted takes none",
       {task("a", false, "", "t1", false, "queued")},
       task("c", false, "", "t1", false),
       three,
       true},
      {"itself does not count", {task("c", false)}, task("c", false), three, true},
      {"worktree beside root task",
       {task("a", false)},
       task("c", true, "", "t1", false),
       three,
       true},
      {"template limit 3 with 2",
       {task("a", true), task("b", true)},
       task("c", true, "", "t1", false),
       three,
       true},
      {"template limit 3 with 3",
       {task("a", true), task("b", true), task("d", true)},
       task("c", true, "", "t1", false),
       three,
       false},
      {"limit 0 means 1", {task("a", true)}, task("c", true, "", "t1", false), zero, false},
      {"other template does not compete",
       {task("a", true, "", "t2")},
       task("c", true, "", "t1", false),
       zero,
       true},
      {"grouped worktree tasks compete in their group",
       {task("a", true, "g1", "t2"), task("b", true, "g2")},
       task("c", true, "g1", "t1", false),
       zero,
       false},
      {"ungrouped worktree task ignores grouped ones",
       {task("a", true, "g1", "t1")},
       task("c", true, "", "t1", false),
       zero,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasSlot(c.others, c.candidate, c.tmpl), c.slot);
  }
}

TEST(BoardWorktreeNaming, NamesAndBranches) {
  Task t;
  t.id = "task_0123456789abcdef";
  t.task_number = 7;
  t.root_id = "proj";
  t.task_template_name = "Feature";
  EXPECT_EQ(RenderWorktreeName("", t), "task-7");
  EXPECT_EQ(RenderWorktreeName(" {template_name}-{task_number}-{root_id} ", t), "Feature-7-proj");
  t.task_number = 0;
  EXPECT_EQ(RenderWorktreeName("", t), "task_0123456789abcdef");
  t.id = "a/b/task_x";
  EXPECT_EQ(RenderWorktreeName("", t), "task_x");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(NormalizeTaskWorktreeBranch("existing", "   "), P("new", ""));
  EXPECT_EQ(NormalizeTaskWorktreeBranch("NEW", "  feature "), P("new", "feature"));
  EXPECT_EQ(NormalizeTaskWorktreeBranch(" existing ", "b"), P("existing", "b"));
  EXPECT_EQ(NormalizeTaskWorktreeBranch("", ""), P("new", ""));
}

class BoardSchedulerTest : public ServiceTestBase {
 protected:
  // A template whose first stage starts by itself, then one agent stage, then a user stage.
  std::string AutoTemplate(const std::string& name, int64_t max_concurrency = 1) {
    return Template(name, {User("Brief", true), Agent("Build"), User("Check")}, max_concurrency);
  }
  std::string NewTask(const std::string& tmpl, bool worktree = false) {
    auto d = Create(tmpl, "brief", worktree);
    EXPECT_TRUE(d.has_value()) << (d ? "" : Text(d.error()));
    return d ? d->task.id : "";
  }
  // Held turns that, once let go, take a while to end and then set *returned.
  void SlowTurns(std::atomic<bool>* returned) {
    runner_.Hold();
    runner_.on_run = [returned](const AgentStageExecution&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *returned = true;
      return base::Status();
    };
  }
  int Running() {
    return runner_.Locked<int>([&] { return runner_.running_now; });
  }
};

TEST_F(BoardSchedulerTest, OneRootSlotForTasksWithoutWorktree) {
  runner_.Hold();
  std::string tmpl = AutoTemplate("Feature");
  std::string first = NewTask(tmpl);
  std::string second = NewTask(tmpl);
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 1; }));
  Task a = Get(first);
  EXPECT_TRUE(a.scheduler_admitted);
  EXPECT_EQ(a.status, "running");
  EXPECT_EQ(Get(second).status, "queued");

  // Pausing the first does not free the slot.
  ASSERT_TRUE(service_->Pause(ctx_, Req(first)).has_value());
  service_->Schedule(root_.id);
  runner_.Release();
  Idle();
  EXPECT_EQ(Get(second).status, "queued");
  EXPECT_FALSE(Get(second).scheduler_admitted);

  // Cancelling it does.
  runner_.Hold();
  ASSERT_TRUE(service_->Cancel(ctx_, Req(first, "enough")).has_value());
  ASSERT_TRUE(WaitTask(second, [](const Task& t) { return t.scheduler_admitted; }));
  runner_.Release();
  Idle();
  EXPECT_EQ(runner_.Locked<int>([&] { return runner_.max_running; }), 1);
}

TEST_F(BoardSchedulerTest, WorktreeSlotsPerTemplate) {
  runner_.Hold();
  std::string three = AutoTemplate("Three", 3);
  std::string other = AutoTemplate("Other", 0);
  std::string plain = AutoTemplate("Plain");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(NewTask(three, true));
  std::string other_id = NewTask(other, true);
  std::string plain_id = NewTask(plain, false);
  // Three of the first template, one of the other, one without worktree: five at once.
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 5; }));
  EXPECT_EQ(Get(ids[3]).status, "queued");
  EXPECT_TRUE(Get(other_id).scheduler_admitted);
  EXPECT_TRUE(Get(plain_id).scheduler_admitted);
  // Each admitted worktree task got its worktree "task-<n>" before its stage ran.
  Task first = Get(ids[0]);
  EXPECT_EQ(first.worktree_path, "/wt/task-" + std::to_string(first.task_number));
  EXPECT_EQ(runner_.Locked<size_t>([&] { return runner_.worktrees.size(); }), 4u);
  runner_.Release();
  Idle();
  EXPECT_EQ(runner_.Locked<int>([&] { return runner_.max_running; }), 5);
}

TEST_F(BoardSchedulerTest, OnePassAdmitsEveryTaskThatFits) {
  runner_.Hold();
  std::string tmpl = AutoTemplate("Wide", 5);
  // Queued before the board sees them, so that one pass finds all five.
  service_->SetRunner(nullptr);
  for (int i = 0; i < 5; ++i) NewTask(tmpl, true);
  service_->SetRunner(&runner_);
  const uint64_t reads_before = service_->Stats().task_reads;
  const uint64_t passes_before = service_->Stats().passes;
  service_->Schedule(root_.id);
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 5; }));
  // The pass that admitted all five read the root once, not once per admission or per group;
  // every pass after it reads it once too.
  Service::SchedulerStats s = service_->Stats();
  EXPECT_EQ(s.admissions, 5u);
  EXPECT_EQ(s.task_reads - reads_before, s.passes - passes_before);
  runner_.Release();
  Idle();
}

TEST_F(BoardSchedulerTest, RequestsDuringAPassCoalesceIntoOne) {
  std::string tmpl = AutoTemplate("Feature");
  service_->SetRunner(nullptr);
  NewTask(tmpl, true);
  service_->SetRunner(&runner_);
  // The admission's worktree creation holds the first pass open, then fails, so that no
  // execution asks for passes of its own.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false, entered = false;
  runner_.on_worktree = [&]() -> base::Result<WorktreeInfo> {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    return base::Unexpected(base::NewError("no git here"));
  };
  const uint64_t before = service_->Stats().passes;
  service_->Schedule(root_.id);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  for (int i = 0; i < 3; ++i) service_->Schedule(root_.id);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  Idle();
  EXPECT_EQ(service_->Stats().passes - before, 2u);
}

TEST_F(BoardSchedulerTest, FailedWorktreeKeepsTheTaskQueuedWithItsError) {
  runner_.on_worktree = [] {
    return base::Result<WorktreeInfo>(base::Unexpected(base::NewError("git says no")));
  };
  std::string tmpl = AutoTemplate("Feature");
  std::string id = NewTask(tmpl, true);
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return !t.aux_flags.session_error.empty(); }));
  Idle();
  Task t = Get(id);
  EXPECT_EQ(t.status, "queued");
  EXPECT_FALSE(t.scheduler_admitted);
  EXPECT_EQ(t.aux_flags.session_error, "git says no");
  EXPECT_EQ(EventPayload(id, "task_error"), R"({"message":"git says no"})");
  // Later passes leave it alone; run-now admits it anyway.
  const size_t tries = runner_.Locked<size_t>([&] { return runner_.worktrees.size(); });
  service_->Schedule(root_.id);
  Idle();
  EXPECT_EQ(runner_.Locked<size_t>([&] { return runner_.worktrees.size(); }), tries);
  runner_.on_worktree = nullptr;
  auto now = service_->RunNow(ctx_, Req(id, " go "));
  ASSERT_TRUE(now.has_value()) << Text(now.error());
  EXPECT_TRUE(now->task.scheduler_admitted);
  EXPECT_EQ(EventPayload(id, "run_now"), R"({"reason":"go"})");
  Idle();
  EXPECT_EQ(Get(id).status, "waiting_user");
}

TEST_F(BoardSchedulerTest, RunNowRules) {
  std::string manual = Template("Manual", {User("Brief"), Agent("Build")});
  std::string waiting = NewTask(manual);
  EXPECT_EQ(Text(service_->RunNow(ctx_, Req(waiting)).error()), "task is not queued");
  ASSERT_TRUE(service_->Cancel(ctx_, Req(waiting)).has_value());
  auto done = service_->RunNow(ctx_, Req(waiting));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->task.status, "cancelled");
  EXPECT_FALSE(service_->RunNow(ctx_, Req("task_none")).has_value());
}

// A Next that makes the task's worktree must not interleave with a scheduling pass: the pass
// would admit the task meanwhile and make a second worktree, and the move's write of the row it
// read before would then drop the admission.
TEST_F(BoardSchedulerTest, MovesDoNotInterleaveWithAdmission) {
  std::string tmpl = AutoTemplate("Feature");
  service_->SetRunner(nullptr);
  std::string id = NewTask(tmpl, true);  // queued at stage 0, not yet admitted
  service_->SetRunner(&runner_);
  std::atomic<int> calls{0};
  runner_.on_worktree = [&]() -> base::Result<WorktreeInfo> {
    if (calls.fetch_add(1) == 0) {
      service_->Schedule(root_.id);
      // A pass that could run now would reach the worktree creation within this wait.
      runner_.WaitFor([&] { return runner_.worktrees.size() > 1; }, std::chrono::seconds(2));
    }
    return WorktreeInfo{root_.id, "/wt/task-1"};
  };
  auto moved = service_->Next(ctx_, Req(id));
  ASSERT_TRUE(moved.has_value()) << Text(moved.error());
  Idle();
  EXPECT_EQ(calls.load(), 1);
  Task t = Get(id);
  EXPECT_TRUE(t.scheduler_admitted);
  EXPECT_EQ(t.worktree_path, "/wt/task-1");
}

TEST_F(BoardSchedulerTest, SlotCountHoldsUnderConcurrentMoves) {
  runner_.Hold();
  std::string tmpl = AutoTemplate("Feature");
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(NewTask(tmpl));
  std::vector<std::jthread> movers;
  for (const std::string& id : ids) {
    movers.emplace_back([&, id] {
      for (int round = 0; round < 3; ++round) {
        TaskMoveRequest r = Req(id);
        r.stage_index = 1;
        (void)service_->Jump(ctx_, r);
        service_->Schedule(root_.id);
      }
    });
  }
  movers.clear();
  runner_.Release();
  service_->Schedule(root_.id);
  Idle();
  // The first task ran and parked for the user with the root's one slot; no other was admitted.
  int admitted = 0;
  for (const std::string& id : ids) admitted += Get(id).scheduler_admitted ? 1 : 0;
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(runner_.Locked<int>([&] { return runner_.max_running; }), 1);
}

TEST_F(BoardSchedulerTest, CloseWaitsForEveryExecution) {
  std::atomic<bool> returned{false};
  SlowTurns(&returned);
  std::string id = NewTask(AutoTemplate("Feature"));
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 1; }));
  service_->Close();
  EXPECT_TRUE(returned.load());
  // Nothing starts after Close.
  const size_t runs = runner_.Locked<size_t>([&] { return runner_.runs.size(); });
  service_->Schedule(root_.id);
  EXPECT_FALSE(service_->RunNow(ctx_, Req(id)).has_value());
  EXPECT_EQ(runner_.Locked<size_t>([&] { return runner_.runs.size(); }), runs);
}

// The loop closes the service when its context ends; a Close called meanwhile returns only once
// that close has finished, so that its caller may tear down what the executions use.
TEST_F(BoardSchedulerTest, ACloseWaitsForTheCloseUnderWay) {
  service_->Close();
  service_ = NewService(templates_.get(), &roots_);
  service_->SetRunner(&runner_);
  std::atomic<bool> returned{false};
  SlowTurns(&returned);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  service_->Start(ctx);
  std::string id = NewTask(AutoTemplate("Feature"));
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 1; }));
  cancel();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto d = service_->GetTask(ctx_, root_.id, id);
    return !d && d.error().Message() == "task service is closed";
  }));
  service_->Close();
  EXPECT_TRUE(returned.load());
}

// A task whose messages cannot be delivered (its template is gone) carries the error; the other
// tasks of its root are admitted and run as before.
TEST_F(BoardSchedulerTest, ATaskWithoutItsTemplateDoesNotStopItsRoot) {
  std::string gone = Template("Gone", {User("Brief"), Agent("Build")});
  std::string broken = NewTask(gone);
  auto sent = service_->ManagedAction(ctx_, root_.id, broken, "to-task", {.message = "hello"});
  ASSERT_TRUE(sent.has_value()) << Text(sent.error());
  Idle();
  ASSERT_TRUE(templates_->DeleteTaskTemplate(gone).has_value());
  std::string id = NewTask(AutoTemplate("Feature"));
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "waiting_user"; }));
  Idle();
  Task t = Get(broken);
  EXPECT_NE(t.aux_flags.session_error, "");
  EXPECT_EQ(
      Sql("SELECT COUNT(*) FROM task_events WHERE type='task_error' AND task_id='" + broken + "'"),
      "1");
  // Later passes do not record it again.
  service_->Schedule(root_.id);
  Idle();
  EXPECT_EQ(
      Sql("SELECT COUNT(*) FROM task_events WHERE type='task_error' AND task_id='" + broken + "'"),
      "1");
}

// A task queued behind one that waits for the user in the root's one slot says which task
// holds it, once for as long as the same task holds it.
TEST_F(BoardSchedulerTest, AWaitingTaskNamesTheTaskThatHoldsItsSlot) {
  std::string tmpl = AutoTemplate("Feature");
  std::string first = NewTask(tmpl);
  ASSERT_TRUE(WaitTask(first, [](const Task& t) { return t.status == "waiting_user"; }));
  std::string second = NewTask(tmpl);
  Idle();
  service_->Schedule(root_.id);
  Idle();
  EXPECT_EQ(Get(second).status, "queued");
  EXPECT_EQ(EventPayload(second, "waiting_for_slot"),
            R"({"holder_task_id":")" + first + R"(","message":"waiting for a slot held by task #)" +
                std::to_string(Get(first).task_number) + R"("})");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM task_events WHERE type='waiting_for_slot'"), "1");
  // Once the slot is free, the task is admitted.
  ASSERT_TRUE(service_->Cancel(ctx_, Req(first)).has_value());
  ASSERT_TRUE(WaitTask(second, [](const Task& t) { return t.status == "waiting_user"; }));
}

TEST_F(BoardSchedulerTest, LoopSchedulesEveryRoot) {
  service_->Close();
  service_ = NewService(templates_.get(), &roots_, {.tick = std::chrono::milliseconds(50)});
  std::string tmpl = AutoTemplate("Feature");
  std::string id = NewTask(tmpl);  // no runner yet: nothing runs
  EXPECT_EQ(Get(id).status, "queued");
  service_->SetRunner(&runner_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  service_->Start(ctx);
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "waiting_user"; }));
  cancel();
  // The loop closes the service when its context ends.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto d = service_->GetTask(ctx_, root_.id, id);
    return !d && d.error().Message() == "task service is closed";
  }));
}

class BoardMovesTest : public ServiceTestBase {};

TEST_F(BoardMovesTest, RelativeMovesAndTheirRules) {
  std::string tmpl = Template(
      "Feature", {User("Brief"), Agent("Build", "Use {task_initial_input}"), User("Check")});
  auto d = Create(tmpl, "  ");
  ASSERT_TRUE(d.has_value());
  const std::string id = d->task.id;
  EXPECT_EQ(Text(service_->Prev(ctx_, Req(id)).error()), "target stage out of range");
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id)).error()), "current stage input required");
  ASSERT_TRUE(service_->UpdateCurrentInput(
      ctx_, {.root_id = root_.id, .task_id = id, .input = "login page"}));
  runner_.Hold();
  auto next = service_->Next(ctx_, Req(id, " ok "));
  ASSERT_TRUE(next.has_value()) << Text(next.error());
  EXPECT_EQ(next->task.current_stage_index, 1);
  EXPECT_EQ(next->stage_runs.front().status, "approved");
  EXPECT_FALSE(next->stage_runs.front().finished_at.empty());
  EXPECT_EQ(EventPayload(id, "user_approved"), R"({"reason":"ok","stage_index":1})");
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.running_now == 1; }));
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id)).error()), "current stage is running");
  // Going back while the stage runs is accepted; the turn goes on.
  auto prev = service_->Prev(ctx_, Req(id));
  ASSERT_TRUE(prev.has_value()) << Text(prev.error());
  EXPECT_EQ(prev->task.current_stage_index, 0);
  EXPECT_EQ(prev->task.status, "waiting_user");
  runner_.Release();
  Idle();
  Task t = Get(id);
  EXPECT_EQ(t.current_stage_index, 0);
  EXPECT_EQ(Events(id).back(), "user_rejected");
}

TEST_F(BoardMovesTest, JumpStatusChangesAndComplete) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build"), User("Check")});
  std::string id = Create(tmpl)->task.id;
  TaskMoveRequest jump = Req(id);
  jump.stage_index = 3;
  EXPECT_EQ(Text(service_->Jump(ctx_, jump).error()), "stage_index out of range");
  jump.stage_index = 0;
  auto same = service_->Jump(ctx_, jump);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->stage_runs.size(), 2u);  // a fresh run of the same stage
  EXPECT_EQ(same->stage_runs.front().status, "waiting_user");

  EXPECT_EQ(Text(service_->Complete(ctx_, Req(id)).error()), "task is not in final stage");
  jump.stage_index = 2;
  ASSERT_TRUE(service_->Jump(ctx_, jump).has_value());
  Idle();
  ASSERT_TRUE(service_->Pause(ctx_, Req(id)).has_value());
  EXPECT_EQ(Text(service_->Complete(ctx_, Req(id)).error()), "task is not waiting for user");
  auto resumed = service_->Resume(ctx_, Req(id));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->task.status, "queued");  // never admitted
  Idle();
  Sql("UPDATE tasks SET status='waiting_user' WHERE id='" + id + "'");
  auto done = service_->Complete(ctx_, Req(id, " shipped "));
  ASSERT_TRUE(done.has_value()) << Text(done.error());
  EXPECT_EQ(done->task.status, "success");
  EXPECT_FALSE(done->task.completed_at.empty());
  EXPECT_EQ(done->stage_runs.back().status, "approved");
  EXPECT_EQ(EventPayload(id, "completed"), R"({"reason":"shipped"})");
  // Finished: Complete changes nothing; Pause then Resume queues it again.
  auto again = service_->Complete(ctx_, Req(id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->events.size(), done->events.size());
  ASSERT_TRUE(service_->Pause(ctx_, Req(id)).has_value());
  EXPECT_EQ(service_->Resume(ctx_, Req(id))->task.status, "queued");

  for (auto op : {&Service::Pause, &Service::Fail, &Service::Cancel, &Service::Next}) {
    EXPECT_FALSE((service_.get()->*op)(ctx_, Req("task_none")).has_value());
  }
  Idle();
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE task_id='task_none'"), "0");
}

// Every move puts the task on a stage afresh and clears the error that stopped its work.
TEST_F(BoardMovesTest, AMoveClearsTheSessionError) {
  std::string tmpl = Template("Chore", {User("Brief"), User("Review"), User("Check")});
  for (const std::string op : {"next", "prev", "jump"}) {
    SCOPED_TRACE(op);
    std::string id = Create(tmpl)->task.id;
    if (op == "prev") {
      ASSERT_TRUE(service_->Next(ctx_, Req(id)).has_value());
    }
    ASSERT_TRUE(service_
                    ->UpdateTaskAuxFlags(ctx_, root_.id, id, "agent_session_error",
                                         {.session_error = "boom"})
                    .has_value());
    ASSERT_EQ(Get(id).aux_flags.session_error, "boom");
    TaskMoveRequest r = Req(id);
    r.stage_index = 2;
    auto moved = op == "next"   ? service_->Next(ctx_, r)
                 : op == "prev" ? service_->Prev(ctx_, r)
                                : service_->Jump(ctx_, r);
    ASSERT_TRUE(moved.has_value()) << Text(moved.error());
    EXPECT_EQ(moved->task.aux_flags.session_error, "");
    EXPECT_EQ(Get(id).aux_flags.session_error, "");
  }
}

// Pause and Resume look at no status: a task that has succeeded is paused, and its resume queues
// it (its admission went when it finished) and asks for a pass, which admits and runs it again.
TEST_F(BoardMovesTest, PauseAndResumeOfAFinishedTask) {
  std::string id = Create(Template("Quick", {User("Only", true)}))->task.id;
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "success"; }));
  Idle();
  auto paused = service_->Pause(ctx_, Req(id, "hold"));
  ASSERT_TRUE(paused.has_value()) << Text(paused);
  EXPECT_EQ(paused->task.status, "paused");
  EXPECT_EQ(Get(id).status, "paused");
  EXPECT_EQ(Events(id).back(), "paused");
  auto resumed = service_->Resume(ctx_, Req(id));
  ASSERT_TRUE(resumed.has_value()) << Text(resumed);
  EXPECT_EQ(resumed->task.status, "queued");
  EXPECT_FALSE(resumed->task.scheduler_admitted);
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "success"; }));
  Idle();
  const std::vector<std::string> events = Events(id);
  EXPECT_EQ(std::count(events.begin(), events.end(), "completed"), 2) << events.size();
}

// The second write of a paired change is not worth the first: the status of the run a move leaves,
// the event of a finish and the event of new flags may fail, and the change still stands.
TEST_F(BoardMovesTest, ASecondWriteThatFailsDoesNotUndoTheChange) {
  std::string id = Create(Template("Chore", {User("Brief"), User("Check")}))->task.id;
  Idle();
  Sql("CREATE TRIGGER no_status BEFORE UPDATE OF status ON stage_runs BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  auto next = service_->Next(ctx_, Req(id));
  ASSERT_TRUE(next.has_value()) << Text(next);
  EXPECT_EQ(next->task.current_stage_index, 1);
  ASSERT_EQ(next->stage_runs.size(), 2u);
  EXPECT_EQ(next->stage_runs.front().status, "waiting_user");  // left as it was
  EXPECT_EQ(Events(id).back(), "user_approved");
  Idle();
  Sql("DROP TRIGGER no_status");

  Sql("CREATE TRIGGER no_events BEFORE INSERT ON task_events BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  const size_t events = Events(id).size();
  auto flags =
      service_->UpdateTaskAuxFlags(ctx_, root_.id, id, "aux_plan_seen", {.has_plan = true});
  ASSERT_TRUE(flags.has_value()) << Text(flags);
  EXPECT_TRUE(Get(id).aux_flags.has_plan);
  auto done = service_->Complete(ctx_, Req(id, "shipped"));
  ASSERT_TRUE(done.has_value()) << Text(done);
  EXPECT_EQ(done->task.status, "success");
  EXPECT_EQ(Get(id).status, "success");
  EXPECT_EQ(Events(id).size(), events);
  Sql("DROP TRIGGER no_events");
}

TEST_F(BoardMovesTest, GroupedTasksAreRefusedWithTheirTexts) {
  OpenDatabase();
  Sql("INSERT INTO task_groups(id,root_id,session_key,status,created_at,updated_at) VALUES "
      "('group_a','proj','parent','active','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')");
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  auto d = service_->CreateTask(
      ctx_,
      {.group_id = "group_a", .root_id = root_.id, .task_template_id = tmpl, .input = "child"});
  ASSERT_TRUE(d.has_value()) << Text(d.error());
  const std::string id = d->task.id;
  struct Case {
    base::Result<TaskDetail> (Service::*op)(const base::Context&, const TaskMoveRequest&);
    std::string error;
  };
  const Case cases[] = {
      {&Service::Prev, "unsupported task operation; use to-task, from-task or cancel"},
      {&Service::Jump, "unsupported task operation; use to-task, from-task or cancel"},
      {&Service::Pause, "individual orchestrated tasks do not support pause"},
      {&Service::Resume, "individual orchestrated tasks do not support resume"},
      {&Service::Fail, "report task problems with -from-task"},
      {&Service::Complete,
       "orchestrated tasks deliver results through -from-task with completed: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Text((service_.get()->*c.op)(ctx_, Req(id)).error()), c.error);
  }
  Sql("UPDATE task_groups SET status='success'");
  EXPECT_EQ(Text(service_->Prev(ctx_, Req(id)).error()), "task group is terminal");
  EXPECT_EQ(Get(id).status, "pending");
}

}  // namespace
}  // namespace velnor::kanban
