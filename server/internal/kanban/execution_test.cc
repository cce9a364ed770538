#include <gtest/gtest.h>

#include <atomic>

#include "server/internal/kanban/internal/service_test_env.h"

namespace velnor::kanban {
namespace {

TEST(BoardPrompt, BuildAgentPrompt) {
  const std::map<std::string, std::string> values = {
      {"previous_input", "the login page"}, {"task_initial_input", "start"}, {"task_number", "7"}};
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"Review {previous_input} (#{task_number}) {other}", "Review the login page (#7) {other}"},
      {"{task_initial_input}/{task_initial_input}", "start/start"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildAgentPrompt(c.tmpl, values), c.want) << c.tmpl;
}

class BoardExecutionTest : public ServiceTestBase {
 protected:
  std::vector<AgentStageExecution> Runs() {
    return runner_.Locked<std::vector<AgentStageExecution>>([&] { return runner_.runs; });
  }
};

TEST_F(BoardExecutionTest, OneApprovedUserStageFinishesAtOnce) {
  std::string tmpl = Template("Quick", {User("Only", true)});
  std::string id = Create(tmpl)->task.id;
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "success"; }));
  Idle();
  Task t = Get(id);
  EXPECT_FALSE(t.scheduler_admitted);
  EXPECT_FALSE(t.completed_at.empty());
  EXPECT_EQ(EventPayload(id, "completed"), R"({"reason":""})");
}

TEST_F(BoardExecutionTest, AgentStagesRunBackToBackThenWaitForTheUser) {
  std::string tmpl = Template(
      "Chain", {User("Brief", true), Agent("Plan", "Plan {previous_input} #{task_number}", true),
                Agent("Build", "Build {task_initial_input}", true), User("Check")});
  std::string id = Create(tmpl, "the login page")->task.id;
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "waiting_user"; }));
  Idle();
  Task t = Get(id);
  ASSERT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs()[0].prompt, "Plan the login page #" + std::to_string(t.task_number));
  EXPECT_EQ(Runs()[1].prompt, "Build the login page");
  EXPECT_EQ(Runs()[1].run.session_key, "sess-" + id);
  EXPECT_EQ(Runs()[1].stage.agent, "codex");
  EXPECT_EQ(t.current_stage_index, 3);
  EXPECT_EQ(t.main_session_key, "sess-" + id);
  EXPECT_TRUE(t.scheduler_admitted);  // parked for the user, it keeps its slot
  // The move onto the user stage already parked it: no "waiting_user" event of its own.
  std::vector<std::string> want = {"task_created",    "auto_advanced", "stage_started",
                                   "stage_succeeded", "auto_advanced", "stage_started",
                                   "stage_succeeded", "auto_advanced"};
  EXPECT_EQ(Events(id), want);
  TaskDetail d = Detail(id);
  EXPECT_EQ(d.stage_runs[1].rendered_prompt, Runs()[0].prompt);
  EXPECT_EQ(d.stage_runs[1].status, "success");
  EXPECT_FALSE(d.stage_runs[1].started_at.empty());
}

TEST_F(BoardExecutionTest, AgentStageWithoutAutoAdvanceParks) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});
  std::string id = Create(tmpl)->task.id;
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.status == "waiting_user"; }));
  Idle();
  TaskDetail d = Detail(id);
  EXPECT_EQ(d.stage_runs.back().status, "success");
  EXPECT_EQ(EventPayload(id, "waiting_user"), R"({"reason":"agent_stage_done"})");
  // Starting it again writes another "waiting_user" event and nothing else.
  ASSERT_TRUE(service_->Pause(ctx_, Req(id)).has_value());
  ASSERT_TRUE(service_->Resume(ctx_, Req(id)).has_value());
  Idle();
  d = Detail(id);
  EXPECT_EQ(d.task.status, "waiting_user");
  EXPECT_EQ(d.stage_runs.back().status, "success");
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Events(id).back(), "waiting_user");
}

TEST_F(BoardExecutionTest, StageFailuresAreRecordedOnTheTask) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});

  // The session cannot be had: the task keeps running with the error and a "task_error".
  runner_.ensure_error = base::NewError("no session store");
  std::string a = Create(tmpl)->task.id;
  ASSERT_TRUE(WaitTask(a, [](const Task& t) { return !t.aux_flags.session_error.empty(); }));
  Idle();
  Task ta = Get(a);
  EXPECT_EQ(ta.status, "running");
  EXPECT_EQ(ta.aux_flags.session_error, "no session store");
  TaskDetail da = Detail(a);
  ASSERT_FALSE(da.events.empty());
  EXPECT_EQ(da.events.back().type, "task_error");
  EXPECT_EQ(da.events.back().stage_run_id, da.stage_runs.back().id);
  ASSERT_TRUE(service_->Cancel(ctx_, Req(a)).has_value());

  // The turn fails: parked with the trimmed error, the run failed.
  runner_.ensure_error = base::Error();
  runner_.on_run = [](const AgentStageExecution&) {
    return base::Status(base::Unexpected(base::NewError("  boom \n")));
  };
  std::string b = Create(tmpl)->task.id;
  ASSERT_TRUE(WaitTask(b, [](const Task& t) { return t.status == "waiting_user"; }));
  Idle();
  TaskDetail db = Detail(b);
  EXPECT_EQ(db.task.aux_flags.session_error, "boom");
  EXPECT_EQ(db.stage_runs.back().status, "fail");
  EXPECT_FALSE(db.stage_runs.back().finished_at.empty());
  EXPECT_EQ(EventPayload(b, "agent_session_error"), R"({"message":"boom"})");
}

// A change the user makes while a turn runs survives the turn's end, whether it succeeds or
// fails. A pause lets the turn finish and keeps its result; a cancel or a fail ends the turn and
// its run, so that nothing is left running and the task can be moved on.
TEST_F(BoardExecutionTest, ChangesDuringATurnSurviveIt) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});
  struct Case {
    std::string name;
    std::string op;  // "pause", "cancel" or "fail"
    bool turn_fails;
    std::string want_status;
    bool want_admitted;
    std::string want_run;
  };
  const Case cases[] = {
      {"pause, turn succeeds", "pause", false, "paused", true, "success"},
      {"pause, turn fails", "pause", true, "paused", true, "fail"},
      {"cancel, turn fails", "cancel", true, "cancelled", false, "cancelled"},
      {"cancel, turn succeeds", "cancel", false, "cancelled", false, "cancelled"},
      {"fail, turn fails", "fail", true, "fail", false, "fail"},
      {"fail, turn succeeds", "fail", false, "fail", false, "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.Hold();
    runner_.on_run = [fails = c.turn_fails](const AgentStageExecution&) {
      return fails ? base::Status(base::Unexpected(base::NewError("agent died"))) : base::Status();
    };
    const int before = runner_.Locked<int>([&] { return static_cast<int>(runner_.runs.size()); });
    std::string id = Create(tmpl)->task.id;
    ASSERT_TRUE(runner_.WaitFor([&] { return static_cast<int>(runner_.runs.size()) > before; }));
    if (c.op == "pause") {
      ASSERT_TRUE(service_->Pause(ctx_, Req(id)).has_value());
      runner_.Release();
    } else {
      // The cancel or the fail itself ends the held turn.
      auto r = c.op == "cancel" ? service_->Cancel(ctx_, Req(id)) : service_->Fail(ctx_, Req(id));
      ASSERT_TRUE(r.has_value()) << Text(r);
      ASSERT_TRUE(runner_.WaitFor([&] { return runner_.finished > before; }));
      runner_.Release();
    }
    Idle();
    TaskDetail d = Detail(id);
    EXPECT_EQ(d.task.status, c.want_status);
    EXPECT_EQ(d.task.scheduler_admitted, c.want_admitted);
    EXPECT_EQ(d.stage_runs.back().status, c.want_run);
    EXPECT_FALSE(d.stage_runs.back().finished_at.empty());
    if (c.op != "pause") {
      EXPECT_FALSE(d.task.completed_at.empty());
      for (const TaskEvent& e : d.events) {
        EXPECT_NE(e.type, "stage_succeeded");
        EXPECT_NE(e.type, "agent_session_error");
      }
    }
    if (c.op == "fail") {
      // Nothing runs any more: the user moves the failed task on.
      auto next = service_->Next(ctx_, Req(id));
      ASSERT_TRUE(next.has_value()) << Text(next);
      EXPECT_EQ(next->task.current_stage_index, 2);
      Idle();
      ASSERT_TRUE(service_->Cancel(ctx_, Req(id)).has_value());
    }
    if (c.op == "pause") {
      // Resume goes on from the turn's result: a success parks the task without a second turn,
      // a failure runs the stage again.
      const int runs = runner_.Locked<int>([&] { return static_cast<int>(runner_.runs.size()); });
      runner_.on_run = nullptr;
      ASSERT_TRUE(service_->Resume(ctx_, Req(id)).has_value());
      Idle();
      EXPECT_EQ(Get(id).status, "waiting_user");
      EXPECT_EQ(runner_.Locked<int>([&] { return static_cast<int>(runner_.runs.size()); }),
                runs + (c.turn_fails ? 1 : 0));
      EXPECT_EQ(Detail(id).stage_runs.back().status, "success");
      ASSERT_TRUE(service_->Cancel(ctx_, Req(id)).has_value());  // the root's slot, for the next
    }
    Idle();
  }
}

// A turn cut off by the service's stop is not a stage done: whatever the cut turn returns, the run
// fails, the task is paused with its slot given back and an "execution_interrupted" event, and
// nothing advances. The service opened again leaves it so, and a resume runs the stage again.
TEST_F(BoardExecutionTest, AStopCutsTheTurnOffAsAnInterruption) {
  struct Case {
    std::string name;
    bool auto_advance, turn_fails;
  };
  const Case cases[] = {
      {"auto advance, the cut turn returns no error", true, false},
      {"auto advance, the cut turn returns an error", true, true},
      {"no auto advance, the cut turn returns no error", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl =
        Template(c.name, {User("Brief", true), Agent("Build", "do it", c.auto_advance),
                          Agent("Ship", "ship it", true)});
    runner_.Hold();
    runner_.on_run = [fails = c.turn_fails](const AgentStageExecution&) {
      return fails ? base::Status(base::Unexpected(base::NewError("agent went away")))
                   : base::Status();
    };
    const size_t before = Runs().size();
    const std::string id = Create(tmpl)->task.id;
    ASSERT_TRUE(runner_.WaitFor([&] { return runner_.runs.size() > before; }));
    service_->Stop();
    Idle();
    service_->Close();
    runner_.Release();
    runner_.on_run = nullptr;
    EXPECT_EQ(Runs().size(), before + 1);

    service_ = NewService(templates_.get(), &roots_);
    service_->SetRunner(&runner_);
    TaskDetail d = Detail(id);
    EXPECT_EQ(d.task.status, "paused");
    EXPECT_FALSE(d.task.scheduler_admitted);
    EXPECT_EQ(d.task.current_stage_index, 1);
    ASSERT_EQ(d.stage_runs.size(), 2u);
    EXPECT_EQ(d.stage_runs.back().status, "fail");
    EXPECT_FALSE(d.stage_runs.back().finished_at.empty());
    std::vector<std::string> events = Events(id);
    EXPECT_EQ(std::count(events.begin(), events.end(), "execution_interrupted"), 1);
    for (const std::string& e : events) {
      EXPECT_NE(e, "stage_succeeded");
      EXPECT_NE(e, "agent_session_error");
    }
    EXPECT_EQ(
        EventPayload(id, "execution_interrupted"),
        R"({"message":"execution_interrupted: inspect the existing session, then resume or move the task"})");

    ASSERT_TRUE(service_->Resume(ctx_, Req(id)).has_value());
    ASSERT_TRUE(WaitTask(id, [](const Task& t) {
      return t.status == "success" || (t.status == "waiting_user" && t.current_stage_index == 1);
    }));
    Idle();
    EXPECT_EQ(Runs().size(), before + (c.auto_advance ? 3 : 2));
    ASSERT_TRUE(service_->Cancel(ctx_, Req(id)).has_value());
    Idle();
  }
}

// A pause or a cancel made at any step of an execution stays: neither the start of the stage
// nor any write after it undoes it, and a cancelled task never runs on.
TEST_F(BoardExecutionTest, PauseAndCancelAtEveryStepOfAnExecutionStay) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});
  enum class At { kEnsure, kStarted, kTurn, kSucceeded };
  struct Case {
    std::string name;
    At at;
    std::string op;
  };
  const Case cases[] = {
      {"pause in the session lookup", At::kEnsure, "pause"},
      {"cancel in the session lookup", At::kEnsure, "cancel"},
      {"pause when the stage has started", At::kStarted, "pause"},
      {"cancel when the stage has started", At::kStarted, "cancel"},
      {"pause during the turn", At::kTurn, "pause"},
      {"cancel during the turn", At::kTurn, "cancel"},
      {"pause when the stage has succeeded", At::kSucceeded, "pause"},
      {"cancel when the stage has succeeded", At::kSucceeded, "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string id;
    std::atomic<bool> done{false};
    auto act = [&](const std::string& task_id) {
      {
        std::lock_guard lock(mu);
        if (task_id != id || done.exchange(true)) return;
      }
      auto r = c.op == "pause" ? service_->Pause(ctx_, Req(task_id))
                               : service_->Cancel(ctx_, Req(task_id));
      EXPECT_TRUE(r.has_value());
    };
    runner_.on_ensure = nullptr;
    runner_.on_run = nullptr;
    runner_.on_update = nullptr;
    if (c.at == At::kEnsure) {
      runner_.on_ensure = [&](const AgentStageExecution& e) { act(e.task.id); };
    } else if (c.at == At::kTurn) {
      runner_.on_run = [&](const AgentStageExecution& e) {
        act(e.task.id);
        return base::Status();
      };
    } else {
      const std::string want = c.at == At::kStarted ? "running" : "success";
      runner_.on_update = [&, want](const TaskDetail& d) {
        if (d.task.current_stage_index == 1 && !d.stage_runs.empty() &&
            d.stage_runs.back().status == want) {
          act(d.task.id);
        }
      };
    }
    // Made without a runner, so that the execution starts only once the id is known.
    service_->SetRunner(nullptr);
    const std::string created = Create(tmpl)->task.id;
    {
      std::lock_guard lock(mu);
      id = created;
    }
    service_->SetRunner(&runner_);
    service_->Schedule(root_.id);
    ASSERT_TRUE(testutil::Eventually([&] { return done.load(); }));
    Idle();
    TaskDetail d = Detail(created);
    const StageRun& run = d.stage_runs.back();
    if (c.op == "pause") {
      EXPECT_EQ(d.task.status, "paused");
      EXPECT_TRUE(d.task.scheduler_admitted);
      EXPECT_EQ(run.status, c.at == At::kEnsure ? "pending" : "success");
    } else {
      EXPECT_EQ(d.task.status, "cancelled");
      EXPECT_FALSE(d.task.scheduler_admitted);
      EXPECT_FALSE(d.task.completed_at.empty());
      EXPECT_EQ(run.status, c.at == At::kSucceeded ? "success" : "cancelled");
    }
    EXPECT_EQ(d.task.current_stage_index, 1);
    for (const TaskEvent& e : d.events) EXPECT_NE(e.type, "waiting_user");
    // The session made for a start that was not made is removed again; one that a turn ran in
    // stays.
    const std::vector<std::string> removed =
        runner_.Locked<std::vector<std::string>>([&] { return runner_.removed; });
    const bool was_removed =
        std::find(removed.begin(), removed.end(), root_.id + " sess-" + created) != removed.end();
    EXPECT_EQ(was_removed, c.at == At::kEnsure);
    if (c.at == At::kEnsure) {
      for (const TaskEvent& e : d.events) EXPECT_NE(e.type, "stage_started");
      EXPECT_EQ(d.task.main_session_key, "");
    }
    if (d.task.status == "paused") {
      ASSERT_TRUE(service_->Cancel(ctx_, Req(created)).has_value());
    }
    runner_.on_ensure = nullptr;
    runner_.on_run = nullptr;
    runner_.on_update = nullptr;
    Idle();
  }
}

// Every change the execution stores is announced: the last announcement of a task that moved on
// by itself onto a user stage shows it waiting there.
TEST_F(BoardExecutionTest, AnAutoAdvanceOntoAUserStageIsAnnounced) {
  std::string tmpl =
      Template("Chain", {User("Brief", true), Agent("Build", "do it", true), User("Check")});
  std::string id = Create(tmpl)->task.id;
  ASSERT_TRUE(WaitTask(id, [](const Task& t) { return t.current_stage_index == 2; }));
  Idle();
  EXPECT_EQ(Get(id).status, "waiting_user");
  std::vector<std::string> updates =
      runner_.Locked<std::vector<std::string>>([&] { return runner_.updates; });
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), root_.id + " " + id + " waiting_user");
}

// A move made while the task's execution is finishing starts the execution again once it has
// ended, instead of being dropped because one was still running.
TEST_F(BoardExecutionTest, AStartAskedWhileAnExecutionEndsIsNotLost) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});
  std::atomic<bool> jumped{false};
  std::string id;
  std::mutex id_mu;
  runner_.on_update = [&](const TaskDetail& d) {
    std::string want;
    {
      std::lock_guard lock(id_mu);
      want = id;
    }
    // The execution announces the parked task and has not yet let go of its key.
    if (d.task.id != want || d.task.status != "waiting_user" || jumped.exchange(true)) return;
    TaskMoveRequest r = Req(id);
    r.stage_index = 1;
    EXPECT_TRUE(service_->Jump(ctx_, r).has_value());
  };
  // Made without a runner, so that no update reaches the callback before the id is known. The
  // service is never called under id_mu: updates may come under the service's own lock.
  service_->SetRunner(nullptr);
  const std::string created = Create(tmpl)->task.id;
  {
    std::lock_guard lock(id_mu);
    id = created;
  }
  service_->SetRunner(&runner_);
  service_->Schedule(root_.id);
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.finished == 2; }));
  Idle();
  TaskDetail d = Detail(id);
  EXPECT_EQ(d.task.status, "waiting_user");
  EXPECT_EQ(d.stage_runs.back().status, "success");
}

// A start asked for while a turn runs (here a resume of the running task; on a busy machine the
// user's move racing the admission's execution) runs the execution once more after the turn. A
// turn that failed parked the task for the user: that rerun leaves it parked instead of sending
// the stage's prompt again.
TEST_F(BoardExecutionTest, AStartAskedDuringAFailingTurnDoesNotRunItAgain) {
  std::string tmpl = Template("Feature", {User("Brief", true), Agent("Build"), User("Check")});
  runner_.Hold();
  runner_.on_run = [](const AgentStageExecution&) {
    return base::Status(base::Unexpected(base::NewError("model overloaded")));
  };
  std::string id = Create(tmpl)->task.id;
  ASSERT_TRUE(runner_.WaitFor([&] { return runner_.runs.size() == 1; }));
  ASSERT_TRUE(service_->Resume(ctx_, Req(id)).has_value());
  runner_.Release();
  Idle();
  EXPECT_EQ(Runs().size(), 1u);
  TaskDetail d = Detail(id);
  EXPECT_EQ(d.task.status, "waiting_user");
  EXPECT_EQ(d.task.aux_flags.session_error, "model overloaded");
  EXPECT_EQ(d.stage_runs.back().status, "fail");
  // Resuming the parked task is the user's retry: the stage runs again.
  runner_.on_run = nullptr;
  ASSERT_TRUE(service_->Resume(ctx_, Req(id)).has_value());
  Idle();
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Detail(id).stage_runs.back().status, "success");
}

TEST_F(BoardExecutionTest, AuxFlags) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  std::string id = Create(tmpl)->task.id;
  auto d = service_->UpdateTaskAuxFlags(ctx_, root_.id, id, "aux_plan_seen",
                                        {.has_plan = true, .session_error = " oops "});
  ASSERT_TRUE(d.has_value()) << Text(d.error());
  EXPECT_TRUE(d->task.aux_flags.has_plan);
  EXPECT_EQ(d->task.aux_flags.session_error, "oops");
  EXPECT_EQ(EventPayload(id, "aux_plan_seen"),
            R"({"aux_flags":{"has_plan":true,"session_error":"oops"}})");
  EXPECT_EQ(d->events.back().stage_run_id, d->stage_runs.back().id);
  const size_t events = d->events.size();
  d = service_->UpdateTaskAuxFlags(ctx_, root_.id, id, " ", {.has_todos = true});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->task.aux_flags.has_todos);
  EXPECT_EQ(d->events.size(), events);  // a blank type writes no event

  ASSERT_TRUE(service_->Cancel(ctx_, Req(id)).has_value());
  const size_t updates = runner_.Locked<size_t>([&] { return runner_.updates.size(); });
  d = service_->UpdateTaskAuxFlags(ctx_, root_.id, id, "aux_ask_user_waiting",
                                   {.ask_user_waiting = true, .has_task = true});
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->task.aux_flags.ask_user_waiting);
  EXPECT_FALSE(d->task.aux_flags.has_task);  // the whole patch is dropped
  EXPECT_EQ(runner_.Locked<size_t>([&] { return runner_.updates.size(); }), updates);
  d = service_->UpdateTaskAuxFlags(ctx_, root_.id, id, "aux_task_seen", {.has_task = true});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->task.aux_flags.has_task);
  EXPECT_FALSE(service_->UpdateTaskAuxFlags(ctx_, root_.id, "task_none", "x", {}).has_value());
}

}  // namespace
}  // namespace velnor::kanban
