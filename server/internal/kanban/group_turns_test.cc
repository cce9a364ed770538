#include <gtest/gtest.h>

#include <future>

#include "server/internal/kanban/internal/group_test_env.h"
#include "server/internal/kanban/internal/service.h"

namespace velnor::kanban {
namespace {

class BoardGroupTurnsTest : public GroupTestBase {
 protected:
  // A message from a task of the group to its parent, as a task's report lies in the database.
  void Report(const TaskGroup& g, const std::string& from, const std::string& id,
              const std::string& payload, const std::string& at = "2030-01-01T00:00:00Z") {
    Sql("INSERT INTO task_events(id,task_id,stage_run_id,type,payload_json,created_at,"
        "receiver_task_id,handled_at) VALUES('" +
        id + "','" + from + "','','from-task','" + payload + "','" + at + "','" + g.id + "','')");
  }
  std::vector<std::string> Turns() {
    return G<std::vector<std::string>>([&] { return group_runner_.group_turns; });
  }
  std::string Inbox(const TaskGroup& g) {
    return Sql("SELECT group_concat(id) FROM (SELECT id FROM task_events WHERE receiver_task_id='" +
               g.id + "' AND handled_at='' ORDER BY created_at,id)");
  }
  void Pass() {
    service_->Schedule(root_.id);
    Idle();
  }
};

TEST_F(BoardGroupTurnsTest, PromptFormGolden) {
  const TaskGroup g{.id = "group_1", .root_id = "proj", .plan_version = 4};
  const std::vector<TaskEvent> messages = {
      {.id = "e1",
       .task_id = "task_a",
       .type = "from-task",
       .payload = R"({"message":"A is done","result":"see a.txt"})"},
      {.id = "e2", .task_id = "task_b", .type = "execution_fail", .payload = "not json"},
  };
  EXPECT_EQ(GroupTurnPrompt(g, messages, {}),
            "Velnor task group: root_id=proj group_id=group_1 plan_version=4\n"
            "\ntask_id=task_a\nA is done\nResult: see a.txt\n"
            "\ntask_id=task_b\nnot json\n");
  std::vector<TaskDetail> tasks(2);
  tasks[0].task = {.id = "task_b", .task_number = 2, .status = "cancelled"};
  tasks[1].task = {.id = "task_a", .task_number = 1, .status = "success"};
  const std::vector<TaskEvent> ready = {{.id = "e3",
                                         .task_id = "group_1",
                                         .type = "acceptance_ready",
                                         .payload = R"({"message":"All done.","plan_version":4})"}};
  EXPECT_EQ(GroupTurnPrompt(g, ready, tasks),
            "Velnor task group: root_id=proj group_id=group_1 plan_version=4\n"
            "\nAll done.\n"
            "\nTask #2 id=task_b status=cancelled\nTask #1 id=task_a status=success");
  // Direct deliveries join the texts with a blank line.
  EXPECT_EQ(TaskMessagesPrompt({messages[0], messages[1]}),
            "A is done\nResult: see a.txt\n\nnot json");
  EXPECT_EQ(TaskMessagesPrompt({}), "");
}

TEST_F(BoardGroupTurnsTest, TurnsFollowTheGroupsStatusAndTheParentsTurns) {
  TaskGroup g = NewGroup();
  Report(g, "task_x", "event_1", R"({"message":"hello"})");
  struct Case {
    std::string name, status;
    bool busy;
    bool want_turn;
    std::string want_status;
  };
  const Case cases[] = {
      {"blocked groups wait to be resumed", "blocked", false, false, "blocked"},
      {"a busy parent session", "active", true, false, "active"},
      {"a paused group still talks to its parent", "paused", false, true, "paused"},
      {"an active group", "active", false, true, "active"},
  };
  size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("UPDATE task_events SET handled_at='',stage_run_id=''");
    Sql("UPDATE task_groups SET status='" + c.status + "'");
    group_runner_.Locked<int>([&] {
      group_runner_.busy.clear();
      if (c.busy) group_runner_.busy.insert("parent");
      return 0;
    });
    Pass();
    if (c.want_turn) ++turns;
    EXPECT_EQ(Turns().size(), turns);
    EXPECT_EQ(Group(g.id).status, c.want_status);
    EXPECT_EQ(Inbox(g), c.want_turn ? "" : "event_1");
  }
  EXPECT_EQ(Turns().back(), "Velnor task group: root_id=proj group_id=" + g.id +
                                " plan_version=0\n\ntask_id=task_x\nhello\n");
}

// The service's loop skips the pass of a root whose database has not changed, but notices a
// change made by another process, and looks again at messages that waited for a busy parent
// session although nothing in the database changes when that session's turn ends.
TEST_F(BoardGroupTurnsTest, TheLoopSeesOutsideChangesAndRetriesWhatWaitedOnTheParent) {
  service_->Close();
  service_ = NewService(templates_.get(), &roots_, {.tick = std::chrono::milliseconds(20)});
  service_->SetRunner(&group_runner_);
  TaskGroup g = NewGroup();
  group_runner_.Locked<int>([&] {
    group_runner_.busy.insert("parent");
    return 0;
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  service_->Start(ctx);
  // Another process leaves a message for the group while the parent is busy.
  Report(g, "task_x", "event_1", R"({"message":"hello"})");
  const uint64_t passes = service_->Stats().passes;
  ASSERT_TRUE(testutil::Eventually([&] { return service_->Stats().passes > passes; }));
  EXPECT_TRUE(Turns().empty());
  group_runner_.Locked<int>([&] {
    group_runner_.busy.clear();
    return 0;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return Turns().size() == 1; }));
  cancel();
}

TEST_F(BoardGroupTurnsTest, OnlyTheMessagesOfATurnAreHandledByIt) {
  TaskGroup g = NewGroup();
  Report(g, "task_x", "event_1", R"({"message":"first"})");
  group_runner_.Locked<int>([&] {
    group_runner_.on_group_turn = [&](const TaskGroup& group, const std::string&) {
      // The group is coordinating while its turn runs; a report arrives meanwhile.
      EXPECT_EQ(Group(group.id).status, "coordinating");
      Report(group, "task_y", "event_2", R"({"message":"second"})", "2030-01-02T00:00:00Z");
      group_runner_.Locked<int>([&] {
        group_runner_.on_group_turn = nullptr;
        return 0;
      });
      return base::Status();
    };
    return 0;
  });
  Pass();
  // The second report was delivered by a turn of its own once the first had ended.
  std::vector<std::string> turns = Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0].find("first"), std::string::npos);
  EXPECT_EQ(turns[1].find("first"), std::string::npos);
  EXPECT_NE(turns[1].find("second"), std::string::npos);
  EXPECT_EQ(Inbox(g), "");
  EXPECT_EQ(Group(g.id).status, "active");
}

TEST_F(BoardGroupTurnsTest, AFailedTurnBlocksTheGroupUntilItIsResumed) {
  TaskGroup g = NewGroup();
  Report(g, "task_x", "event_1", R"({"message":"hello"})");
  group_runner_.Locked<int>([&] {
    group_runner_.on_group_turn = [&](const TaskGroup& group, const std::string&) {
      // The parent completed the group in the turn, and then the turn failed.
      Sql("UPDATE task_groups SET status='success' WHERE id='" + group.id + "'");
      return base::Status(base::Unexpected(base::NewError("agent went away")));
    };
    return 0;
  });
  Pass();
  TaskGroup blocked = Group(g.id);
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.block_reason, "agent went away");
  EXPECT_EQ(Inbox(g), "event_1");
  Pass();
  EXPECT_EQ(Turns().size(), 1u);

  group_runner_.Locked<int>([&] {
    group_runner_.on_group_turn = nullptr;
    return 0;
  });
  ASSERT_TRUE(Act(blocked, "resume").has_value());
  Idle();
  EXPECT_EQ(Turns().size(), 2u);
  EXPECT_EQ(Inbox(g), "");
  EXPECT_EQ(Group(g.id).status, "active");
}

// The outcome of a turn that cannot be written must not leave the group "coordinating" with its
// messages claimed, where no later turn would ever deliver them.
TEST_F(BoardGroupTurnsTest, AnOutcomeThatCannotBeWrittenBlocksTheGroup) {
  TaskGroup g = NewGroup();
  Report(g, "task_x", "event_1", R"({"message":"hello"})");
  Sql("CREATE TRIGGER no_handling BEFORE UPDATE OF handled_at ON task_events BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END");
  Pass();
  TaskGroup after = Group(g.id);
  EXPECT_EQ(after.status, "blocked");
  EXPECT_EQ(after.block_reason, "group turn outcome not saved: disk says no");
  EXPECT_EQ(Inbox(g), "event_1");
  // Resumed once the fault is gone, the group gets its messages delivered again.
  Sql("DROP TRIGGER no_handling");
  ASSERT_TRUE(Act(after, "resume").has_value());
  Idle();
  EXPECT_EQ(Turns().size(), 2u);
  EXPECT_EQ(Inbox(g), "");
}

TEST_F(BoardGroupTurnsTest, OneTurnAtATimePerParentSession) {
  TaskGroup g1 = NewGroup("one"), g2 = NewGroup("two");
  Report(g1, "task_x", "event_1", R"({"message":"to one"})");
  Report(g2, "task_y", "event_2", R"({"message":"to two"})");
  group_runner_.Locked<int>([&] {
    group_runner_.hold_groups = true;
    return 0;
  });
  service_->Schedule(root_.id);
  ASSERT_TRUE(group_runner_.WaitFor([&] { return group_runner_.group_turns_now == 1; }));
  service_->Schedule(root_.id);
  EXPECT_EQ(Group(g2.id).status, "active");
  group_runner_.ReleaseGroups();
  Idle();
  EXPECT_EQ(G<int>([&] { return group_runner_.max_group_turns; }), 1);
  EXPECT_EQ(Turns().size(), 2u);
  EXPECT_EQ(Inbox(g1), "");
  EXPECT_EQ(Inbox(g2), "");
}

TEST_F(BoardGroupTurnsTest, AcceptanceIsAnnouncedOncePerPlanVersion) {
  const std::string tmpl = Template("Child", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl)});
  // Not yet published: nothing to accept.
  Sql("UPDATE tasks SET status='success'");
  Pass();
  EXPECT_EQ(Turns().size(), 0u);
  Sql("UPDATE task_groups SET published=1");
  Sql("UPDATE tasks SET published=1");
  Pass();
  Pass();
  EXPECT_EQ(Turns().size(), 1u);
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE type='acceptance_ready'"), "1");
  // A new plan version asks again.
  ASSERT_TRUE(service_->UpdateGroupContext(ctx_, root_.id, g.id, "more", 1).has_value());
  Pass();
  EXPECT_EQ(Turns().size(), 2u);
  EXPECT_EQ(Sql("SELECT group_concat(json_extract(payload_json,'$.plan_version')) FROM task_events "
                "WHERE type='acceptance_ready'"),
            "1,2");
  // Without a group runner the board posts nothing.
  ASSERT_TRUE(service_->UpdateGroupContext(ctx_, root_.id, g.id, "again", 2).has_value());
  service_->SetRunner(&runner_);
  Pass();
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE type='acceptance_ready'"), "2");
}

TEST_F(BoardGroupTurnsTest, MessagesOfIdleTasksAreDeliveredToTheirSessions) {
  const std::string tmpl = Template("Plain", {User("Brief"), Agent("Build"), User("Check")});
  auto made = Create(tmpl);
  ASSERT_TRUE(made.has_value());
  const std::string id = made->task.id;
  // Run the agent stage once: the task then waits on the last stage with its run's session.
  ASSERT_TRUE(service_->Next(ctx_, Req(id)).has_value());
  Idle();
  ASSERT_TRUE(service_->Next(ctx_, Req(id)).has_value());
  Idle();
  ASSERT_EQ(Get(id).current_stage_index, 2);
  // The nearest agent stage's run names the session, whatever the task's main session is.
  Sql("UPDATE tasks SET main_session_key='other' WHERE id='" + id + "'");
  auto insert = [&](const std::string& eid, const std::string& payload, const std::string& tag) {
    Sql("INSERT INTO task_events(id,task_id,stage_run_id,type,payload_json,created_at,"
        "receiver_task_id,handled_at) VALUES('" +
        eid + "','group_z','" + tag + "','to-task','" + payload + "','2030-01-0" +
        std::to_string(eid.back() - '0') + "T00:00:00Z','" + id + "','')");
  };
  // Tagged by an earlier delivery that failed: no delivery of its own.
  insert("event_1", R"({"message":"old"})", "message_0000000000000000");
  const size_t runs_before = G<size_t>([&] { return group_runner_.runs.size(); });
  Pass();
  EXPECT_EQ(G<size_t>([&] { return group_runner_.runs.size(); }), runs_before);
  insert("event_2", "plain text", "");
  Pass();
  std::vector<AgentStageExecution> runs =
      G<std::vector<AgentStageExecution>>([&] { return group_runner_.runs; });
  ASSERT_EQ(runs.size(), runs_before + 1);
  EXPECT_EQ(runs.back().prompt, "old\n\nplain text");
  EXPECT_EQ(runs.back().run.session_key, "sess-" + id);
  EXPECT_EQ(runs.back().stage.name, "Build");
  EXPECT_EQ(
      Sql("SELECT count(*) FROM task_events WHERE receiver_task_id='" + id + "' AND handled_at=''"),
      "0");
  // A direct delivery leaves the task and its runs as they were.
  EXPECT_EQ(Get(id).status, "waiting_user");
  EXPECT_EQ(Detail(id).stage_runs.size(), 3u);

  // A failing delivery leaves the messages tagged and unhandled.
  group_runner_.Locked<int>([&] {
    group_runner_.on_run = [](const AgentStageExecution&) -> base::Status {
      return base::Unexpected(base::NewError("session gone"));
    };
    return 0;
  });
  insert("event_3", R"({"message":"third"})", "");
  Pass();
  EXPECT_EQ(Sql("SELECT stage_run_id LIKE 'message_%' FROM task_events WHERE id='event_3' AND "
                "handled_at=''"),
            "1");
}

// A grouped task waiting at a user stage takes a message straight into its main session, as a
// plain prompt: no orchestrated turn, no new run, the task stays where it is.
TEST_F(BoardGroupTurnsTest, AGroupedTaskAtAUserStageTakesAMessageDirectly) {
  const std::string tmpl = Template("Default", {User("Brief"), Agent("Build"), User("Check")});
  const std::string id = GroupedTaskAtSecondUserStage(tmpl);
  Task before = Get(id);
  const size_t runs = Detail(id).stage_runs.size();
  const size_t turns = G<size_t>([&] { return group_runner_.runs.size(); });
  ASSERT_TRUE(Managed(id, "to-task", {.message = "also the footer"}).has_value());
  Idle();
  std::vector<AgentStageExecution> all =
      G<std::vector<AgentStageExecution>>([&] { return group_runner_.runs; });
  ASSERT_EQ(all.size(), turns + 1);
  EXPECT_EQ(all.back().prompt, "also the footer");
  EXPECT_EQ(all.back().run.session_key, before.main_session_key);
  EXPECT_EQ(all.back().stage.name, "Build");
  Task after = Get(id);
  EXPECT_EQ(after.current_stage_index, 2);
  EXPECT_EQ(after.status, "waiting_user");
  EXPECT_EQ(Detail(id).stage_runs.size(), runs);
  EXPECT_EQ(
      Sql("SELECT count(*) FROM task_events WHERE receiver_task_id='" + id + "' AND handled_at=''"),
      "0");
}

TEST_F(BoardGroupTurnsTest, AGroupedTaskWithASessionGetsAMessageTurn) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  TaskGroup g = NewGroup();
  const std::string id = Plan(g, {Item("a", tmpl)})[0];
  // Never ran: the message waits for the first turn.
  ASSERT_TRUE(Managed(id, "to-task", {.message = "early"}).has_value());
  Idle();
  EXPECT_EQ(G<size_t>([&] { return group_runner_.runs.size(); }), 0u);
  EXPECT_EQ(Get(id).status, "pending");
  // With a session (it ran before) a pending task takes its messages at once.
  Sql("UPDATE tasks SET main_session_key='sess-a',current_stage_index=1 WHERE id='" + id + "'");
  Sql("INSERT INTO stage_runs(id,task_id,stage_index,stage_name,role,status,created_at,"
      "updated_at) VALUES('run_1','" +
      id + "',1,'Build','agent','success','2030-01-01T00:00:00Z','2030-01-01T00:00:00Z')");
  Pass();
  std::vector<AgentStageExecution> runs =
      G<std::vector<AgentStageExecution>>([&] { return group_runner_.runs; });
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].prompt, "early");
  EXPECT_EQ(runs[0].run.session_key, "sess-a");
  EXPECT_EQ(runs[0].run.trigger, "events");
  EXPECT_EQ(Get(id).status, "waiting_user");
}

TEST_F(BoardGroupTurnsTest, DeletingTheParentSessionRemovesItsGroups) {
  const std::string tmpl = Template("Final", {User("Brief"), Agent("Build")});
  group_runner_.Locked<int>([&] {
    group_runner_.sessions.insert("other");
    return 0;
  });
  TaskGroup g = NewGroup("doomed"), kept = NewGroup("kept", "other");
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl), Item("b", tmpl)});
  std::vector<std::string> kept_ids = Plan(kept, {Item("k", tmpl)});
  Sql("UPDATE tasks SET main_session_key='s1' WHERE id='" + ids[1] + "'");
  Sql("UPDATE stage_runs SET session_key='s1' WHERE task_id='" + ids[1] + "'");
  Sql("UPDATE stage_runs SET session_key='s2' WHERE task_id='" + ids[0] + "'");
  Report(g, ids[0], "event_up", R"({"message":"up"})");
  ASSERT_TRUE(Managed(ids[0], "to-task", {.message = "down"}).has_value());

  // Unknown keys change nothing.
  auto none = service_->DeleteSessionGroups(ctx_, root_.id, {"nobody"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM task_groups"), "2");

  // A task whose agent turn does not end when asked holds the removal until the caller gives up.
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  group_runner_.Locked<int>([&] {
    group_runner_.on_run = [finished](const AgentStageExecution&) {
      finished.wait();
      return base::Status();
    };
    return 0;
  });
  Approve(g.id);
  ASSERT_TRUE(group_runner_.WaitFor([&] { return group_runner_.running_now == 1; }));
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto waited = service_->DeleteSessionGroups(short_ctx, root_.id, {"parent"});
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(Text(waited.error()), "context deadline exceeded");
  EXPECT_EQ(Sql("SELECT status FROM task_groups WHERE id='" + g.id + "'"), "cancelled");
  EXPECT_EQ(Sql("SELECT group_concat(status||published) FROM tasks WHERE group_id='" + g.id + "'"),
            "cancelled0,cancelled0");

  finish.set_value();
  auto removed = service_->DeleteSessionGroups(ctx_, root_.id, {"parent", "nobody"});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  std::vector<std::string> keys = *removed;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {"s1", "s2"};
  // The task that ran got a session of its own from the runner.
  for (const std::string& id : ids) {
    if (G<bool>([&] {
          for (const auto& r : group_runner_.runs) {
            if (r.task.id == id && r.run.session_key == "sess-" + id) return true;
          }
          return false;
        })) {
      want.push_back("sess-" + id);
    }
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(Sql("SELECT id FROM task_groups"), kept.id);
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM tasks"), kept_ids[0]);
  EXPECT_EQ(
      Sql("SELECT count(*) FROM task_events WHERE task_id IN ('" + g.id + "','" + ids[0] + "','" +
          ids[1] + "') OR receiver_task_id IN ('" + g.id + "','" + ids[0] + "','" + ids[1] + "')"),
      "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM stage_runs WHERE task_id<>'" + kept_ids[0] + "'"), "0");
  std::vector<std::string> deleted =
      G<std::vector<std::string>>([&] { return group_runner_.deleted; });
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> want_deleted = {root_.id + " " + ids[0], root_.id + " " + ids[1]};
  std::sort(want_deleted.begin(), want_deleted.end());
  EXPECT_EQ(deleted, want_deleted);
}

}  // namespace
}  // namespace velnor::kanban
