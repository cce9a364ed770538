#include <gtest/gtest.h>

#include <atomic>

#include "server/internal/kanban/internal/group_test_env.h"
#include "server/internal/kanban/internal/service.h"

namespace velnor::kanban {
namespace {

class BoardOrchestrationTest : public GroupTestBase {
 public:
  // For the scripts of the agents' turns.
  using GroupTestBase::Managed;
  using ServiceTestBase::Sql;

 protected:
  // Runs script on the first agent turn only; later turns end without doing anything.
  void FirstTurn(std::function<base::Status(const AgentStageExecution&)> script) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    group_runner_.Locked<int>([&] {
      group_runner_.on_run = [script, calls](const AgentStageExecution& e) -> base::Status {
        if (calls->fetch_add(1) == 0) return script(e);
        return {};
      };
      return 0;
    });
  }
  std::vector<AgentStageExecution> Runs() {
    return G<std::vector<AgentStageExecution>>([&] { return group_runner_.runs; });
  }
  // The type, receiver and payload of the task's end-of-turn events, oldest first.
  std::string TurnEnds(const std::string& id) {
    return Sql(
        "SELECT type||'|'||receiver_task_id||'|'||payload_json FROM task_events WHERE "
        "task_id='" +
        id +
        "' AND type IN ('execution_fail','execution_cancel','execution_waiting',"
        "'execution_complete','execution_followup','execution_stage_done',"
        "'stage_confirmation_required') ORDER BY created_at,id");
  }
};

TEST_F(BoardOrchestrationTest, TheOutcomeOfATurn) {
  const std::string final_t = Template("Final", {User("Brief"), Agent("Build")});
  const std::string waits_t = Template("Waits", {User("Brief"), Agent("One"), Agent("Two")});
  const std::string to_user_t =
      Template("ToUser", {User("Brief"), Agent("One", "do it", true), User("Review")});
  const std::string to_agent_t =
      Template("ToAgent", {User("Brief"), Agent("One", "do it", true), Agent("Two")});
  using Script = std::function<base::Status(BoardOrchestrationTest*, const std::string& task,
                                            const AgentStageExecution&)>;
  const Script nothing = [](auto*, const std::string&, const auto&) { return base::Status(); };
  const Script complete = [](BoardOrchestrationTest* t, const std::string& id, const auto&) {
    EXPECT_TRUE(t->Managed(id, "from-task", {.message = "done", .completed = true}).has_value());
    return base::Status();
  };
  const Script report = [](BoardOrchestrationTest* t, const std::string& id, const auto&) {
    EXPECT_TRUE(t->Managed(id, "from-task", {.message = "progress"}).has_value());
    return base::Status();
  };
  const Script crash = [](auto*, const std::string&, const auto&) -> base::Status {
    return base::Unexpected(base::NewError("agent crashed"));
  };
  const Script cancel = [](BoardOrchestrationTest* t, const std::string& id, const auto&) {
    EXPECT_TRUE(t->Managed(id, "cancel", {.message = "stop"}).has_value());
    return base::Status();
  };
  const Script complete_then_cancel = [=](BoardOrchestrationTest* t, const std::string& id,
                                          const AgentStageExecution& e) {
    (void)complete(t, id, e);
    return cancel(t, id, e);
  };
  // Reports that the operations refuse or that name another run, written as they would lie in
  // the database.
  auto raw_report = [](std::string run) {
    return [run](BoardOrchestrationTest* t, const std::string& id,
                 const AgentStageExecution& e) -> base::Status {
      t->Sql(
          "INSERT INTO task_events(id,task_id,stage_run_id,type,payload_json,created_at,"
          "receiver_task_id,handled_at) VALUES('event_raw_" +
          e.run.id + "','" + id + "','','from-task','{\"completed\":true,\"execution_id\":\"" +
          (run.empty() ? e.run.id : run) +
          "\",\"message\":\"late\"}','2999-01-01T00:00:00Z','','')");
      return base::Status();
    };
  };
  const Script cancel_then_report = [=](BoardOrchestrationTest* t, const std::string& id,
                                        const AgentStageExecution& e) {
    (void)cancel(t, id, e);
    return raw_report("")(t, id, e);
  };
  const Script another_run = raw_report("run_earlier");
  const Script message = [](BoardOrchestrationTest* t, const std::string& id, const auto&) {
    EXPECT_TRUE(t->Managed(id, "to-task", {.message = "one more thing"}).has_value());
    return base::Status();
  };
  const std::string waiting = R"({"message":"执行已结束，但未提交结果；请检查会话后继续"})";

  struct Case {
    std::string name, tmpl;
    Script script;
    std::string want_ends;  // with "G" for the group id
    std::string want_status;
    int64_t want_stage;
    std::string want_block = "";
  };
  const Case cases[] = {
      {"completion at the final stage", final_t, complete,
       "execution_complete||{\"message\":\"done\"}", "success", 1},
      {"no report at the final stage", final_t, nothing, "execution_waiting|G|" + waiting,
       "waiting_user", 1},
      {"a report to the parent during the turn", final_t, report, "execution_waiting||" + waiting,
       "waiting_user", 1},
      {"the agent fails", final_t, crash, "execution_fail|G|{\"message\":\"agent crashed\"}",
       "fail", 1, "agent crashed"},
      {"cancel", final_t, cancel, "execution_cancel||{\"message\":\"stop\"}", "cancelled", 1},
      {"cancel after a completion", final_t, complete_then_cancel,
       "execution_cancel||{\"message\":\"stop\"}", "cancelled", 1},
      {"a completion after a cancel", final_t, cancel_then_report,
       "execution_cancel||{\"message\":\"stop\"}", "cancelled", 1},
      {"a completion of another run", final_t, another_run, "execution_waiting|G|" + waiting,
       "waiting_user", 1},
      {"a message during the turn", final_t, message,
       "execution_followup||" + waiting + "\nexecution_waiting|G|" + waiting, "waiting_user", 1},
      {"a stage done without automatic advance", waits_t, nothing,
       "stage_confirmation_required|G|{\"message\":\"当前阶段已完成，等待用户明确要求或手动推进；"
       "不要自行推进阶段。\",\"result\":\"\"}",
       "waiting_user", 1},
      {"a completed stage without automatic advance", waits_t, complete,
       "stage_confirmation_required|G|{\"message\":\"当前阶段已完成，等待用户明确要求或手动推进；"
       "不要自行推进阶段。\",\"result\":\"done\"}",
       "waiting_user", 1},
      {"automatic advance to a user stage", to_user_t, complete,
       "stage_confirmation_required|G|{\"message\":\"任务已进入人工输入阶段，等待用户提交输入并"
       "确认。\",\"result\":\"done\"}",
       "waiting_user", 2},
      {"automatic advance to an agent stage", to_agent_t, nothing,
       "execution_stage_done||{\"message\":\"\"}\nexecution_waiting|G|" + waiting, "waiting_user",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup g = NewGroup(c.name);
    std::vector<std::string> ids = Plan(g, {Item("a", c.tmpl)});
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    FirstTurn([this, &c, id](const AgentStageExecution& e) { return c.script(this, id, e); });
    Approve(g.id);
    Idle();
    std::string want = c.want_ends;
    for (size_t p = 0; (p = want.find("|G|", p)) != std::string::npos; p += g.id.size()) {
      want.replace(p + 1, 1, g.id);
    }
    EXPECT_EQ(TurnEnds(id), want);
    Task t = Get(id);
    EXPECT_EQ(t.status, c.want_status);
    EXPECT_EQ(t.current_stage_index, c.want_stage);
    EXPECT_EQ(t.block_reason, c.want_block);
    EXPECT_FALSE(t.scheduler_admitted);
    group_runner_.Locked<int>([&] {
      group_runner_.on_run = nullptr;
      group_runner_.runs.clear();
      return 0;
    });
  }
}

TEST_F(BoardOrchestrationTest, WhatATurnLeavesOnItsRunsAndMessages) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  const std::string id = Plan(g, {Item("a", tmpl)})[0];
  ASSERT_TRUE(Managed(id, "to-task", {.message = "before"}).has_value());
  FirstTurn([&](const AgentStageExecution&) {
    // The first turn took the message; a second one arrives meanwhile.
    EXPECT_TRUE(Managed(id, "to-task", {.message = "during"}).has_value());
    EXPECT_TRUE(Managed(id, "from-task", {.message = "mid", .completed = true}).has_value());
    return base::Status();
  });
  Approve(g.id);
  Idle();
  TaskDetail d = Detail(id);
  // Stage 0 was approved on the task's behalf; the followup then ran in the same session.
  EXPECT_EQ(d.stage_runs[0].status, "approved");
  EXPECT_EQ(
      Sql("SELECT count(*) FROM task_events WHERE task_id='" + id + "' AND type='input_approved'"),
      "1");
  ASSERT_EQ(d.stage_runs.size(), 3u);
  EXPECT_EQ(d.stage_runs[1].status, "success");
  EXPECT_EQ(d.stage_runs[1].result, "mid");
  EXPECT_EQ(d.stage_runs[2].trigger, "events");
  EXPECT_EQ(d.stage_runs[2].session_key, d.stage_runs[1].session_key);
  std::vector<AgentStageExecution> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The message turn carries only the new message.
  EXPECT_EQ(runs[1].prompt, "during");
  EXPECT_EQ(
      Sql("SELECT count(*) FROM task_events WHERE receiver_task_id='" + id + "' AND handled_at=''"),
      "0");
  EXPECT_EQ(Sql("SELECT group_concat(stage_run_id) FROM (SELECT stage_run_id FROM task_events "
                "WHERE receiver_task_id='" +
                id + "' ORDER BY created_at)"),
            d.stage_runs[1].id + "," + d.stage_runs[2].id);
}

TEST_F(BoardOrchestrationTest, TurnPromptsGolden) {
  const std::string first = Template("First", {User("Brief"), Agent("Do", "Do A")});
  const std::string golden =
      Template("Golden", {User("Brief"), Agent("Build", "Build: {task_initial_input}", true),
                          Agent("Polish", "Polish #{task_number}")});
  TaskGroup g = NewGroup();
  std::vector<std::string> ids =
      Plan(g, {Item("a", first), Item("b", golden, {"a"}, "the b brief")});
  const std::string a = ids[0], b = ids[1];
  ASSERT_TRUE(service_->UpdateGroupContext(ctx_, root_.id, g.id, "Shared facts", 1).has_value());
  ASSERT_TRUE(Managed(b, "to-task", {.message = "Mind the tests"}).has_value());
  std::atomic<int> b_turns = 0;
  group_runner_.Locked<int>([&] {
    group_runner_.on_run = [&](const AgentStageExecution& e) -> base::Status {
      if (e.task.id == a) {
        EXPECT_TRUE(Managed(a, "from-task", {.message = "A result", .completed = true}));
      } else if (b_turns.fetch_add(1) == 0) {
        EXPECT_TRUE(Managed(b, "from-task", {.message = "built it", .completed = true}));
      } else {
        EXPECT_TRUE(Managed(b, "from-task", {.message = "polished", .completed = true}));
      }
      return base::Status();
    };
    group_runner_.on_group_turn = [&](const TaskGroup& group, const std::string&) {
      auto done = Act(group, "complete", {.message = "all good", .plan_version = 3});
      EXPECT_TRUE(done.has_value()) << done.error().Message();
      return base::Status();
    };
    return 0;
  });
  Approve(g.id);
  Idle();
  std::vector<AgentStageExecution> runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  const std::string hint =
      "Read velnor -orchestration for CLI usage. Report with -from-task; set completed: true "
      "when the current stage is complete.";
  EXPECT_EQ(runs[0].prompt, "Do A\n\n" + hint + "\n\n## 共享上下文\nShared facts");
  EXPECT_EQ(runs[1].prompt, "Build: the b brief\n\n" + hint +
                                "\n\n## 共享上下文\nShared facts\n\n## 前置任务 " + a +
                                " (success)\nA result\n\n## 父会话消息\nMind the tests");
  EXPECT_EQ(runs[2].prompt, "Polish #2\n\n" + hint +
                                "\n\n## 本轮要求\nbuilt it\n\n## 共享上下文\nShared facts\n\n## "
                                "前置任务 " +
                                a + " (success)\nA result");
  // The acceptance notice went to the parent once, and its turn completed the group.
  std::vector<std::string> turns =
      G<std::vector<std::string>>([&] { return group_runner_.group_turns; });
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0], "Velnor task group: root_id=proj group_id=" + g.id +
                          " plan_version=3\n\nAll tasks completed. Perform overall acceptance, "
                          "then complete this group or send instructions to specific tasks with "
                          "-to-task.\n\nTask #2 id=" +
                          b + " status=success\nTask #1 id=" + a + " status=success");
  EXPECT_EQ(Group(g.id).status, "success");
  EXPECT_EQ(EventRows("type='acceptance_ready'"),
            g.id + " " + g.id +
                " acceptance_ready {\"message\":\"All tasks completed. Perform overall acceptance, "
                "then complete this group or send instructions to specific tasks with "
                "-to-task.\",\"plan_version\":3}");
}

TEST_F(BoardOrchestrationTest, MessagesAndReportsOfATask) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl), Item("b", tmpl)});
  const std::string a = ids[0], b = ids[1];
  struct Refusal {
    std::string task, op;
    ManagedInput in;
    std::string want;
  };
  const Refusal refusals[] = {
      {a, "to-task", {.message = " "}, "message required"},
      {a, "from-task", {.message = ""}, "message required"},
      {a,
       "to-task",
       {.message = "x", .completed = true},
       "completed is only supported by from-task"},
      {a,
       "from-task",
       {.message = "x", .completed = true},
       "completion requires an active task execution"},
      {a, "cancel", {.message = "  "}, "reason required"},
      {a, "bump", {.message = "x"}, "unsupported task operation; use to-task, from-task or cancel"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.op + " " + r.want);
    EXPECT_EQ(Text(Managed(r.task, r.op, r.in)), r.want);
  }
  // A report carries the run current at its stage.
  ASSERT_TRUE(Managed(a, "from-task", {.message = "note", .plan_version = 4}).has_value());
  const std::string run0 = Detail(a).stage_runs[0].id;
  EXPECT_EQ(EventRows("type='from-task'"), a + " " + g.id + " from-task {\"execution_id\":\"" +
                                               run0 +
                                               "\",\"message\":\"note\",\"plan_version\":4}");

  // to-task reopens a finished task at its last agent stage: with a main session it waits for
  // delivery there.
  Sql("UPDATE tasks SET status='success',current_stage_index=1,main_session_key='sess-a',"
      "completed_at='x',block_reason='r',aux_has_plan=1 WHERE id='" +
      a + "'");
  Sql("UPDATE tasks SET status='fail',current_stage_index=1 WHERE id='" + b + "'");
  for (const std::string& id : {a, b}) {
    Sql("INSERT INTO stage_runs(id,task_id,stage_index,stage_name,role,status,created_at,"
        "updated_at) VALUES('run_1" +
        id + "','" + id +
        "',1,'Build','agent','success','2030-01-01T00:00:00Z','2030-01-01T00:00:00Z')");
  }
  const int64_t v = Group(g.id).plan_version;
  auto reopened = Managed(a, "to-task", {.message = "again"});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ(reopened->task.status, "waiting_user");
  EXPECT_EQ(reopened->task.completed_at, "");
  EXPECT_EQ(reopened->task.block_reason, "");
  EXPECT_FALSE(reopened->task.aux_flags.has_plan);
  EXPECT_EQ(Group(g.id).plan_version, v + 1);
  auto failed = Managed(b, "to-task", {.message = "retry"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->task.status, "pending");
  EXPECT_EQ(Sql("SELECT task_id||' '||receiver_task_id FROM task_events WHERE type='to-task' AND "
                "payload_json LIKE '%retry%'"),
            g.id + " " + b);

  // Cancel of an idle task of any status.
  auto cancelled = Managed(b, "cancel", {.message = "enough"});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->task.status, "cancelled");
  EXPECT_EQ(Text(Managed(b, "to-task", {.message = "hey"})), "recipient task is cancelled");
  // The group's end closes the task operations except cancel. The message turn that the
  // reopening started ends first: its moves would make the group active again.
  Idle();
  Sql("UPDATE task_groups SET status='success'");
  EXPECT_EQ(Text(Managed(a, "to-task", {.message = "x"})), "task group is terminal");
  EXPECT_TRUE(Managed(a, "cancel", {.message = "x"}).has_value());

  // An ungrouped task takes messages, which change nothing else on it, and a cancel, which is
  // the user's cancel move with the message as its reason.
  auto plain = Create(tmpl);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Text(Managed(plain->task.id, "from-task", {.message = "x"})),
            "not an orchestrated task");
  auto sent = Managed(plain->task.id, "to-task", {.message = "note"});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->task.status, "waiting_user");
  EXPECT_EQ(Sql("SELECT task_id||' '||receiver_task_id FROM task_events WHERE type='to-task' AND "
                "payload_json LIKE '%note%'"),
            plain->task.id + " " + plain->task.id);
  auto plain_cancel = Managed(plain->task.id, "cancel", {.message = " not needed "});
  ASSERT_TRUE(plain_cancel.has_value()) << Text(plain_cancel);
  EXPECT_EQ(plain_cancel->task.status, "cancelled");
  EXPECT_EQ(EventPayload(plain->task.id, "cancelled"), R"({"reason":"not needed"})");
  // Announced as every stored change is, so that no client keeps showing it running.
  EXPECT_EQ(G<std::string>([&] { return group_runner_.updates.back(); }),
            root_.id + " " + plain->task.id + " cancelled");
}

TEST_F(BoardOrchestrationTest, TheUsersMovesOnATaskOfAGroup) {
  const std::string tmpl = Template("Waits", {User("Brief"), Agent("One"), Agent("Two")});
  TaskGroup g = NewGroup();
  const std::string id = Plan(g, {Item("a", tmpl)})[0];
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id))), "task is not published");
  EXPECT_EQ(Text(service_->Prev(ctx_, Req(id))),
            "unsupported task operation; use to-task, from-task or cancel");
  Approve(g.id);
  Idle();
  ASSERT_EQ(Get(id).status, "waiting_user");
  Sql("UPDATE stage_runs SET status='fail' WHERE task_id='" + id + "' AND stage_index=1");
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id))), "agent stage has not delivered");
  Sql("UPDATE stage_runs SET status='success' WHERE task_id='" + id + "' AND stage_index=1");
  auto moved = service_->Next(ctx_, Req(id, "looks fine"));
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->task.current_stage_index, 2);
  Idle();
  Task t = Get(id);
  EXPECT_EQ(t.current_stage_index, 2);
  EXPECT_EQ(t.status, "waiting_user");
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id))),
            "final agent stage requires a delivery message with completed: true");
  // Cancel by the user goes to the orchestration with its default reason.
  auto cancelled = service_->Cancel(ctx_, Req(id));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(EventPayload(id, "intent_cancel"),
            "{\"message\":\"Cancelled by user\",\"plan_version\":null}");
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id))), "task is not ready to advance");
}

TEST_F(BoardOrchestrationTest, ReadinessWaitsForPublicationGroupAndDependencies) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl), Item("b", tmpl, {"a"})});
  const std::string a = ids[0], b = ids[1];
  Sql("UPDATE task_groups SET status='paused'");
  Approve(g.id);
  Idle();
  EXPECT_EQ(Runs().size(), 0u);
  EXPECT_EQ(Get(a).status, "pending");
  EXPECT_EQ(Text(service_->RunNow(ctx_, Req(a))), "task is not queued");
  // A dependency that succeeded but still holds its slot or a block reason holds b back.
  Sql("UPDATE tasks SET status='success',scheduler_admitted=1 WHERE id='" + a + "'");
  Sql("UPDATE task_groups SET status='active'");
  Sql("UPDATE tasks SET status='queued' WHERE id='" + b + "'");
  EXPECT_EQ(Text(service_->RunNow(ctx_, Req(b))),
            "task cannot start: publication, group state or dependencies are not ready");
  Sql("UPDATE tasks SET scheduler_admitted=0,block_reason='x' WHERE id='" + a + "'");
  EXPECT_FALSE(service_->RunNow(ctx_, Req(b)).has_value());
  Sql("UPDATE tasks SET block_reason='' WHERE id='" + a + "'");
  auto now = service_->RunNow(ctx_, Req(b));
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  Idle();
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(BoardOrchestrationTest, FailuresToStartATurn) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl)});
  group_runner_.Locked<int>([&] {
    group_runner_.ensure_error = base::NewError("no session for you");
    return 0;
  });
  Approve(g.id);
  Idle();
  Task t = Get(ids[0]);
  EXPECT_EQ(t.status, "fail");
  EXPECT_EQ(t.block_reason, "no session for you");
  EXPECT_EQ(EventRows("type='execution_fail'"),
            ids[0] + " " + g.id + " execution_fail {\"message\":\"no session for you\"}");
  // The run for which no session was found is still pending.
  EXPECT_EQ(Detail(ids[0]).stage_runs.back().status, "pending");

  // A worktree that cannot be made fails the task the same way.
  std::vector<std::string> more = Plan(g, {Item("b", tmpl)});
  Sql("UPDATE tasks SET create_worktree=1 WHERE id='" + more[0] + "'");
  group_runner_.Locked<int>([&] {
    group_runner_.ensure_error = base::Error();
    group_runner_.on_worktree = []() -> base::Result<WorktreeInfo> {
      return base::Unexpected(base::NewError("git says no"));
    };
    return 0;
  });
  TaskGroup cur = Group(g.id);
  ASSERT_TRUE(Act(cur, "publish", {.plan_version = cur.plan_version}).has_value());
  Idle();
  EXPECT_EQ(Get(more[0]).status, "fail");
  EXPECT_EQ(Get(more[0]).block_reason, "git says no");
}

TEST_F(BoardOrchestrationTest, AMessageTurnThatCannotStartIsNotRetriedAtOnce) {
  // A grouped task waits with a message in its main session, but its group's row is gone: the
  // message turn fails before it takes the message. The failure must not start the next pass
  // at once (which would find the same message and fail again, for ever, adding a stage run
  // each time); the next tick tries again.
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  const std::string a = Plan(g, {Item("a", tmpl)})[0];
  Idle();
  service_->SetRunner(nullptr);  // nothing runs until the data is in place
  Sql("UPDATE tasks SET status='success',current_stage_index=1,main_session_key='sess-a' "
      "WHERE id='" +
      a + "'");
  ASSERT_TRUE(Managed(a, "to-task", {.message = "again"}).has_value());
  ASSERT_EQ(Get(a).status, "waiting_user");
  Sql("DELETE FROM task_groups WHERE id='" + g.id + "'");

  service_->SetRunner(&group_runner_);
  const uint64_t passes = service_->Stats().passes;
  service_->Schedule(root_.id);
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(20));
  ASSERT_TRUE(service_->WaitIdle(ctx).has_value()) << "the failed delivery kept rescheduling";
  cancel();
  EXPECT_LE(service_->Stats().passes - passes, 2u);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM stage_runs WHERE task_id='" + a + "'"), "1");
  // The message is still waiting for the next try.
  EXPECT_EQ(
      Sql("SELECT COUNT(*) FROM task_events WHERE receiver_task_id='" + a + "' AND handled_at=''"),
      "1");
}

// A grouped task admitted but whose turn has not started yet is cancelled for good: its
// admission goes at once (no turn's outcome would release it), and a restart leaves it as it is.
TEST_F(BoardOrchestrationTest, ACancelBeforeTheTurnStartsReleasesTheAdmission) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  const std::string a = Plan(g, {Item("a", tmpl)})[0];
  Approve(g.id);
  Idle();
  service_->SetRunner(nullptr);  // the turn never starts
  Sql("UPDATE tasks SET status='running',scheduler_admitted=1,current_stage_index=1 WHERE id='" +
      a + "'");
  Sql("UPDATE stage_runs SET status='pending' WHERE task_id='" + a + "' AND stage_index=1");
  auto cancelled = Managed(a, "cancel", {.message = "not needed"});
  ASSERT_TRUE(cancelled.has_value()) << Text(cancelled);
  EXPECT_EQ(cancelled->task.status, "cancelled");
  EXPECT_FALSE(cancelled->task.scheduler_admitted);
  service_->Close();
  service_ = NewService(templates_.get(), &roots_);
  service_->SetRunner(&group_runner_);
  Task t = Get(a);
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(t.block_reason, "");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM task_events WHERE type='execution_interrupted'"), "0");
  EXPECT_TRUE(GroupAcceptable(*service_->GetGroupGraph(ctx_, root_.id, g.id)).has_value());
}

// A grouped turn cut off by the service's stop is not a turn without a result: the task fails as
// the recovery at the next start would fail it, its group hears of the interruption, and that
// start leaves it so.
TEST_F(BoardOrchestrationTest, AStopCutsAGroupedTurnOffAsAnInterruption) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  const std::string a = Plan(g, {Item("a", tmpl)})[0];
  group_runner_.Hold();
  Approve(g.id);
  ASSERT_TRUE(group_runner_.WaitFor([&] { return group_runner_.runs.size() == 1; }));
  service_->Stop();
  Idle();
  service_->Close();
  group_runner_.Release();
  service_ = NewService(templates_.get(), &roots_);
  service_->SetRunner(&group_runner_);
  ExpectInterruptedInGroup(a);
  EXPECT_EQ(TurnEnds(a), "");
  EXPECT_EQ(Sql("SELECT receiver_task_id FROM task_events WHERE type='execution_interrupted'"),
            g.id);
}

// The user's next on a grouped task decides once, under the operation lock, which path it takes,
// and leaves that lock before the orchestrated advance takes it: a root the provider cannot give
// at once is an error, not a deadlock.
TEST_F(BoardOrchestrationTest, NextAfterATransientFailureDoesNotDeadlock) {
  const std::string tmpl = Template("Waits", {User("Brief"), Agent("One"), Agent("Two")});
  TaskGroup g = NewGroup();
  const std::string id = Plan(g, {Item("a", tmpl)})[0];
  Approve(g.id);
  Idle();
  ASSERT_EQ(Get(id).status, "waiting_user");
  service_->Close();
  // A new service opens the root on first use; the first lookup fails.
  service_ = NewService(templates_.get(), &roots_);
  service_->SetRunner(&group_runner_);
  roots_.FailGets(1);
  EXPECT_EQ(Text(service_->Next(ctx_, Req(id))), "root provider busy");
  auto moved = service_->Next(ctx_, Req(id));
  ASSERT_TRUE(moved.has_value()) << Text(moved);
  EXPECT_EQ(moved->task.current_stage_index, 2);
}

// A template that ends in a user stage ends with the acceptance there, by next or complete; at a
// user stage the refusals of what needs an agent's turn answer with their own texts.
TEST_F(BoardOrchestrationTest, ATaskIsAcceptedAtItsFinalUserStage) {
  const std::string tmpl = Template("Default", {User("Brief"), Agent("Build"), User("Check")});
  for (const std::string op : {"next", "complete"}) {
    SCOPED_TRACE(op);
    TaskGroup g = NewGroup();
    const std::string id = Plan(g, {Item("a", tmpl)})[0];
    Approve(g.id);
    Idle();
    ASSERT_EQ(Get(id).current_stage_index, 1);
    EXPECT_EQ(Text(service_->Complete(ctx_, Req(id))),
              "orchestrated tasks deliver results through -from-task with completed: true");
    ASSERT_TRUE(service_->Next(ctx_, Req(id)).has_value());
    Task t = Get(id);
    ASSERT_EQ(t.current_stage_index, 2);
    ASSERT_EQ(t.status, "waiting_user");
    EXPECT_EQ(Text(Managed(id, "from-task", {.message = "done", .completed = true})),
              "completion requires an active task execution");
    TaskGroup cur = Group(g.id);
    EXPECT_EQ(Text(Act(cur, "complete", {.message = "ok", .plan_version = cur.plan_version})),
              "task #" + std::to_string(t.task_number) + " is not effectively complete");
    auto accepted = op == "next" ? service_->Next(ctx_, Req(id, "fine"))
                                 : service_->Complete(ctx_, Req(id, "fine"));
    ASSERT_TRUE(accepted.has_value()) << Text(accepted);
    EXPECT_EQ(accepted->task.status, "success");
    EXPECT_FALSE(accepted->task.scheduler_admitted);
    EXPECT_EQ(accepted->stage_runs.back().status, "approved");
    EXPECT_EQ(EventPayload(id, "completed"), R"({"reason":"fine"})");
    EXPECT_EQ(Text(service_->Next(ctx_, Req(id))), "task is not ready to advance");
    Idle();
    cur = Group(g.id);
    auto done = Act(cur, "complete", {.message = "ok", .plan_version = cur.plan_version});
    ASSERT_TRUE(done.has_value()) << Text(done);
    EXPECT_EQ(done->status, "success");
  }
}

// At a user stage in the middle, what needs an agent's turn is refused with its own text.
TEST_F(BoardOrchestrationTest, RefusalsAtAUserStageInTheMiddle) {
  const std::string tmpl =
      Template("Review", {User("Brief"), Agent("Build"), User("Review"), Agent("Ship")});
  const std::string id = GroupedTaskAtSecondUserStage(tmpl);
  EXPECT_EQ(Text(service_->Complete(ctx_, Req(id))),
            "orchestrated tasks deliver results through -from-task with completed: true");
  EXPECT_EQ(Text(Managed(id, "from-task", {.message = "done", .completed = true})),
            "completion requires an active task execution");
  EXPECT_EQ(Get(id).status, "waiting_user");
}

}  // namespace
}  // namespace velnor::kanban
