/*
 * Exercises the task-group side of the board service: creating groups, planning tasks, publishing,
 * cancelling, completing, editing and deleting. A test usually makes a group with NewGroup, fills
 * it through Plan, then calls the service and compares both the returned value and the stored
 * rows. Many states are written straight into the tables with Sql, so that one rule can be reached
 * without running an agent. The plan version ties the steps together: plans, edits, deletions and
 * context changes raise it, and publication, approval and completion must name the current one.
 * Tests therefore reread the group with Group(g.id) before relying on its version.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/kanban/internal/group_test_env.h"

namespace velnor::kanban {
namespace {

class BoardGroupsTest : public GroupTestBase {
 protected:
  // The base set-up goes first: it gives the service the group runner, and the template is added
  // to the board it prepared.
  void SetUp() override {
    GroupTestBase::SetUp();
    // An agent stage that nothing runs here: publication waits for approval in most tests.
    tmpl_ = Template("Child", {User("Brief"), Agent("Build")});
  }
  // Template id that Item puts into each planned task. Its first stage belongs to the user, so a
  // new task sits in "pending" with an editable input.
  std::string tmpl_;
};

TEST_F(BoardGroupsTest, CreationStoresAFreshActiveGroupAndRefusesBadParents) {
  // The id, published, plan_version, status and block_reason given here are bait: creation must
  // replace them with its own values and keep only the descriptive fields and the parent.
  auto g = service_->CreateGroup(ctx_, {.id = "mine",
                                        .root_id = root_.id,
                                        .session_key = "parent",
                                        .title = " T ",
                                        .project_context = "ctx",
                                        .published = true,
                                        .plan_version = 9,
                                        .status = "success",
                                        .block_reason = "x"});
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_TRUE(g->id.starts_with("group_"));
  // The title keeps its outer spaces; unlike the session key below, it is not checked for being
  // blank.
  EXPECT_EQ(g->title, " T ");
  EXPECT_EQ(g->project_context, "ctx");
  EXPECT_FALSE(g->published);
  EXPECT_EQ(g->plan_version, 0);
  EXPECT_EQ(g->status, "active");
  EXPECT_EQ(g->block_reason, "");
  // Reads the row as well as the returned struct, so a group that is reset only in memory would
  // fail. No WHERE is needed while this is the only group.
  EXPECT_EQ(Sql("SELECT status||':'||published||':'||plan_version FROM task_groups"), "active:0:0");
  // The runner's lists are read through G, which takes the runner's lock. Exactly one update is
  // expected for one creation.
  EXPECT_EQ(G<std::vector<std::string>>([&] { return group_runner_.groups_updated; }),
            std::vector<std::string>{g->id});

  // The fake runner does not know the key "  " either, so this message shows that the blank check
  // comes before the runner is asked.
  EXPECT_EQ(Text(service_->CreateGroup(ctx_, {.root_id = root_.id, .session_key = "  "}).error()),
            "parent session_key required");
  // The fake knows only "parent" at the start; the text is the one its ValidateGroupSession
  // returns, passed on by the service.
  EXPECT_EQ(Text(service_->CreateGroup(ctx_, {.root_id = root_.id, .session_key = "gone"}).error()),
            "parent session not found");
  TaskGroup second = NewGroup("second");
  auto listed = service_->ListGroups(ctx_, root_.id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Groups are listed in the order they were created.
  EXPECT_EQ((*listed)[0].id, g->id);
  EXPECT_EQ((*listed)[1].id, second.id);

  // A runner that cannot reach chat sessions makes no groups.
  service_->SetRunner(&runner_);
  EXPECT_EQ(
      Text(service_->CreateGroup(ctx_, {.root_id = root_.id, .session_key = "parent"}).error()),
      "session orchestration runner unavailable");
}

TEST_F(BoardGroupsTest, TheFirstPublicationWaitsForTheUsersApproval) {
  TaskGroup g = NewGroup();
  // Version 0 is the current one of a new group, so the refusal is about the missing tasks and not
  // about the version.
  EXPECT_EQ(Text(Act(g, "publish", {.plan_version = 0}).error()), "cannot publish empty group");
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_, {"a"})});
  // A task that is already done is left as it is by the publication. The group is paused, so
  // that no published task starts here.
  Sql("UPDATE tasks SET status='cancelled' WHERE id='" + ids[1] + "'");
  // No WHERE clause: the test has a single group. The direct write leaves the plan version alone.
  Sql("UPDATE task_groups SET status='paused'");
  g = Group(g.id);
  // Two tasks in one plan make one step, from 0 to 1.
  EXPECT_EQ(g.plan_version, 1);
  // Leaving the version out is refused with the same text as giving an outdated one, as the next
  // check does with 0.
  EXPECT_EQ(Text(Act(g, "publish").error()), "current plan_version required");
  EXPECT_EQ(Text(Act(g, "approve-plan", {.plan_version = 0}).error()),
            "current plan_version required");

  // The call succeeds although nothing is published: the first publication only records that it
  // waits, in block_reason.
  auto published = Act(g, "publish", {.message = "go", .plan_version = 1});
  ASSERT_TRUE(published.has_value());
  EXPECT_FALSE(published->published);
  EXPECT_EQ(published->block_reason, "publish_approval");
  EXPECT_EQ(Sql("SELECT group_concat(published) FROM tasks"), "0,0");
  // The event is filed under the group's id in the task_id column. The receiver is empty, which
  // leaves two spaces between the id and the type.
  EXPECT_EQ(EventRows("type='group_publish'"),
            g.id + "  group_publish {\"message\":\"go\",\"plan_version\":1}");

  // A resume clears the wait: the group is neither published nor waiting, and its next
  // publication asks for the approval again, which it then gets.
  auto resumed = Act(g, "resume");
  // Resume drops the wait but grants nothing, so the published flags of group and tasks must still
  // be 0.
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(resumed->published);
  EXPECT_EQ(resumed->block_reason, "");
  EXPECT_EQ(Sql("SELECT group_concat(published) FROM tasks"), "0,0");
  // The resume made the group active; it is paused again so that the coming approval starts no
  // task.
  Sql("UPDATE task_groups SET status='paused'");
  // Version 1 is still accepted here, since neither the publication request nor the resume changes
  // the plan.
  auto asked_again = Act(Group(g.id), "publish", {.plan_version = 1});
  ASSERT_TRUE(asked_again.has_value());
  EXPECT_FALSE(asked_again->published);
  EXPECT_EQ(asked_again->block_reason, "publish_approval");
  EXPECT_EQ(Sql("SELECT group_concat(published) FROM tasks"), "0,0");
  auto approved = Act(Group(g.id), "approve-plan", {.plan_version = 1});
  ASSERT_TRUE(approved.has_value());
  EXPECT_TRUE(approved->published);
  EXPECT_EQ(approved->block_reason, "");
  // Approval publishes the first task without moving it on: it stays "pending". The cancelled one
  // keeps published=0.
  EXPECT_EQ(Sql("SELECT published||':'||status FROM tasks WHERE id='" + ids[0] + "'"), "1:pending");
  EXPECT_EQ(Sql("SELECT published||':'||status FROM tasks WHERE id='" + ids[1] + "'"),
            "0:cancelled");
  // The status is untouched by publication; later publications need no approval.
  EXPECT_EQ(approved->status, "paused");
  // An empty block_reason shows that the group did not go back to waiting for an approval.
  auto again = Act(*approved, "publish", {.plan_version = 1});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->block_reason, "");
}

TEST_F(BoardGroupsTest, GroupOperationsByStatus) {
  // status and block_reason are the state written before the operation, and the want_ fields are
  // what must be stored afterwards. An empty want_err means that the operation must succeed.
  struct Case {
    std::string name, status, block_reason, op;
    ManagedInput in;
    std::string want_err, want_status, want_block;
  };
  // The rows also fix the order of the checks. "explode" on a paused group is unsupported, but on
  // a successful one the terminal state is reported first. Cancel is the exception to the terminal
  // rule: on a cancelled group it gets as far as asking for a reason. Pause and cancel keep the
  // block reason, resume empties it.
  const Case cases[] = {
      {"pause keeps the block reason", "blocked", "boom", "pause", {}, "", "paused", "boom"},
      {"resume clears the wait for the first approval",
       "paused",
       "publish_approval",
       "resume",
       {},
       "",
       "active",
       ""},
      {"cancel of a cancelled group needs a reason too",
       "cancelled",
       "",
       "cancel",
       {.message = " "},
       "reason required",
       "cancelled",
       ""},
      {"resume a blocked group", "blocked", "boom", "resume", {}, "", "active", ""},
      {"cancel needs a reason",
       "active",
       "",
       "cancel",
       {.message = "  "},
       "reason required",
       "active",
       ""},
      {"cancel a coordinating group",
       "coordinating",
       "r",
       "cancel",
       {.message = "stop"},
       "",
       "cancelled",
       "r"},
      {"terminal success", "success", "", "pause", {}, "group is terminal", "success", ""},
      {"terminal cancelled", "cancelled", "", "resume", {}, "group is terminal", "cancelled", ""},
      {"unknown operation",
       "paused",
       "",
       "explode",
       {},
       "unsupported group operation",
       "paused",
       ""},
      {"unknown operation on a terminal group",
       "success",
       "",
       "explode",
       {},
       "group is terminal",
       "success",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own group and the earlier ones stay in the tables, which is why the
    // queries below filter by g.id.
    TaskGroup g = NewGroup(c.name);
    Sql("UPDATE task_groups SET status='" + c.status + "',block_reason='" + c.block_reason +
        "' WHERE id='" + g.id + "'");
    // Counted after the set-up, so that a refused operation can be shown to add no event.
    const std::string events_before =
        Sql("SELECT count(*) FROM task_events WHERE task_id='" + g.id + "'");
    TaskGroup state;
    // Calls the service directly instead of through Act, because only this form passes the state
    // argument that is checked on refusal.
    auto got = service_->GroupAction(ctx_, root_.id, g.id, c.op, c.in, &state);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The event type is built from the operation, for example "group_pause" for "pause".
      EXPECT_EQ(Sql("SELECT type FROM task_events WHERE task_id='" + g.id + "'"), "group_" + c.op);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(Text(got.error()), c.want_err);
      // The caller gets the group's state even when the operation is refused.
      EXPECT_EQ(state.status, c.status);
      EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE task_id='" + g.id + "'"),
                events_before);
    }
    // For "resume a blocked group" the row goes from "blocked|boom" to "active|"; for a refusal
    // the expected pair equals the starting one.
    EXPECT_EQ(Sql("SELECT status||'|'||block_reason FROM task_groups WHERE id='" + g.id + "'"),
              c.want_status + "|" + c.want_block);
  }
}

TEST_F(BoardGroupsTest, CancellingACancelledGroupWritesNothingAndCancelsItsTasks) {
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_)});
  ASSERT_TRUE(Act(g, "cancel", {.message = "not needed"}).has_value());
  // The group's reason is handed down to each task and recorded in its own intent_cancel event.
  // plan_version is null there because the cancel named none.
  for (const std::string& id : ids) {
    EXPECT_EQ(Get(id).status, "cancelled");
    EXPECT_EQ(EventPayload(id, "intent_cancel"),
              "{\"message\":\"not needed\",\"plan_version\":null}");
  }
  // Repeating the cancel is not an error, but the count below stays at 1: a group that is already
  // cancelled gets no second group_cancel event.
  auto again = Act(Group(g.id), "cancel", {.message = "again"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, "cancelled");
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE type='group_cancel'"), "1");
}

// The user's cancel of a grouped task passes an empty reason on as the default one, and a reason
// of spaces as it is, which the orchestrated cancel refuses.
TEST_F(BoardGroupsTest, AGroupedCancelNeedsAReason) {
  TaskGroup g = NewGroup();
  const std::string id = Plan(g, {Item("a", tmpl_)})[0];
  EXPECT_EQ(service_->Cancel(ctx_, Req(id, "   ")).error().Message(), "reason required");
  // The refused cancel must leave the task open; otherwise the successful one below would prove
  // nothing.
  EXPECT_EQ(Get(id).status, "pending");
  ASSERT_TRUE(service_->Cancel(ctx_, Req(id)).has_value());
  EXPECT_EQ(Get(id).status, "cancelled");
}

// A task whose cancel fails (here its stage run is gone) does not stop the others: every task
// is tried, the failure is returned, and a repeated cancel tries the unfinished one again.
TEST_F(BoardGroupsTest, CancelTriesEveryTaskAndReturnsTheFailures) {
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_), Item("c", tmpl_)});
  // The middle one, so that a task is left after it whichever way the group is walked.
  Sql("DELETE FROM stage_runs WHERE task_id='" + ids[1] + "'");
  auto first = Act(g, "cancel", {.message = "not needed"});
  ASSERT_FALSE(first.has_value());
  // The group's own cancellation is kept although the call returned an error, so a failed result
  // does not mean that nothing changed.
  EXPECT_EQ(Group(g.id).status, "cancelled");
  EXPECT_EQ(Get(ids[0]).status, "cancelled");
  // Only says that the task is not cancelled; which status it holds after the failure is left
  // open.
  EXPECT_NE(Get(ids[1]).status, "cancelled");
  EXPECT_EQ(Get(ids[2]).status, "cancelled");
  auto again = Act(Group(g.id), "cancel", {.message = "again"});
  ASSERT_FALSE(again.has_value());
  // The stage run is still missing, so the retry fails in the same way. That the texts match also
  // shows that the unfinished task was really tried again, while the count below shows no new
  // group event.
  EXPECT_EQ(Text(again.error()), Text(first.error()));
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE type='group_cancel'"), "1");
}

TEST_F(BoardGroupsTest, CompletionNeedsAnAcceptableGroupAndAClaimedInbox) {
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_)});
  // One reading is enough for the whole test: the later changes are direct writes, which do not
  // step the version.
  const int64_t v = Group(g.id).plan_version;
  // Rereads the group on each call; the valid message and version are defaults, so each check
  // below varies just one condition.
  auto complete = [&](std::string msg = "accepted") {
    return Act(Group(g.id), "complete", {.message = std::move(msg), .plan_version = v});
  };
  // A blank result and a missing version share one message, so both are tried separately, each
  // with the other part valid.
  EXPECT_EQ(Text(complete("  ").error()), "current plan_version and acceptance result required");
  EXPECT_EQ(Text(Act(g, "complete", {.message = "ok"}).error()),
            "current plan_version and acceptance result required");
  // The group has tasks and the version is right; only the published flag is missing.
  EXPECT_EQ(Text(complete().error()), "published nonempty group required");
  Sql("UPDATE task_groups SET published=1 WHERE id='" + g.id + "'");
  const std::string num_a = Sql("SELECT task_number FROM tasks WHERE id='" + ids[0] + "'");
  // The refusal names the task by its number, not by its id.
  const std::string num_b = Sql("SELECT task_number FROM tasks WHERE id='" + ids[1] + "'");
  // b counts as open while it holds its admission, then while it has a block reason; a task
  // that failed keeps the group open until it is cancelled.
  Sql("UPDATE tasks SET published=1,status='success',scheduler_admitted=1 WHERE id='" + ids[1] +
      "'");
  // a is finished and holds no admission, so the refusals that follow can only name b.
  Sql("UPDATE tasks SET published=1,status='success' WHERE id='" + ids[0] + "'");
  EXPECT_EQ(Text(complete().error()), "task #" + num_b + " is not effectively complete");
  Sql("UPDATE tasks SET scheduler_admitted=0,block_reason='hm' WHERE id='" + ids[1] + "'");
  EXPECT_EQ(Text(complete().error()), "task #" + num_b + " is not effectively complete");
  Sql("UPDATE tasks SET block_reason='',status='fail' WHERE id='" + ids[1] + "'");
  EXPECT_EQ(Text(complete().error()), "task #" + num_b + " is not effectively complete");
  // A cancelled task no longer holds the group open. From here on, the refusals come from the
  // inbox check.
  Sql("UPDATE tasks SET status='cancelled' WHERE id='" + ids[1] + "'");
  (void)num_a;

  // A message waiting for its group turn keeps the parent from completing outside that turn.
  Sql("INSERT INTO task_events(id,task_id,stage_run_id,type,payload_json,created_at,"
      "receiver_task_id,handled_at) VALUES('event_m','" +
      ids[0] + "','','from-task','{\"message\":\"hi\"}','2030-01-01T00:00:00Z','" + g.id + "','')");
  EXPECT_EQ(Text(complete().error()),
            "group messages are awaiting automatic processing; wait for delivery to the parent "
            "conversation");
  // Assigning the message to a group turn is not enough while the group is not coordinating.
  Sql("UPDATE task_events SET stage_run_id='group_turn_1' WHERE id='event_m'");
  EXPECT_EQ(Text(complete().error()),
            "group messages are awaiting automatic processing; wait for delivery to the parent "
            "conversation");
  // With the message assigned to a turn, the move to "coordinating" is the one remaining change.
  // Completion then passes although handled_at is still empty.
  Sql("UPDATE task_groups SET status='coordinating' WHERE id='" + g.id + "'");
  auto done = complete();
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->status, "success");
  EXPECT_EQ(Text(Act(*done, "resume").error()), "group is terminal");
}

TEST_F(BoardGroupsTest, SharedContextFollowsThePlanVersion) {
  TaskGroup g = NewGroup();
  // The group is at version 0, so 3 is a mismatch and is refused even though the text would not
  // change.
  EXPECT_EQ(Text(service_->UpdateGroupContext(ctx_, root_.id, g.id, "", 3).error()),
            "task group changed; reload before saving shared context");
  // The group was made without a context, so saving an empty one changes nothing and must not use
  // up a version.
  auto same = service_->UpdateGroupContext(ctx_, root_.id, g.id, "", 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->plan_version, 0);
  auto changed = service_->UpdateGroupContext(ctx_, root_.id, g.id, "Use Go 1.22", 0);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->plan_version, 1);
  EXPECT_EQ(Sql("SELECT project_context||':'||plan_version FROM task_groups"), "Use Go 1.22:1");
  // Context changes are visible in the version only; they write no event.
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events"), "0");
  Sql("UPDATE task_groups SET status='success'");
  // Version 1 is current here, so the refusal comes from the terminal status alone.
  EXPECT_EQ(Text(service_->UpdateGroupContext(ctx_, root_.id, g.id, "x", 1).error()),
            "task group is terminal");
}

TEST_F(BoardGroupsTest, TheGraphOfAGroup) {
  TaskGroup g = NewGroup();
  auto empty = service_->GetGroupGraph(ctx_, root_.id, g.id);
  ASSERT_TRUE(empty.has_value());
  // An empty group must serialize its collections as [] and {}, not null, while message_history is
  // left out altogether.
  boost::json::value j = ToJson(*empty);
  EXPECT_EQ(base::json::Write(j.at("tasks")), "[]");
  EXPECT_EQ(base::json::Write(j.at("edges")), "{}");
  EXPECT_EQ(base::json::Write(j.at("messages")), "[]");
  EXPECT_FALSE(j.as_object().contains("message_history"));

  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_, {"a"})});
  // Fills the prompts first, so that their absence from the JSON below cannot be explained by
  // empty values.
  Sql("UPDATE stage_runs SET rendered_prompt='secret'");
  ASSERT_TRUE(Managed(ids[0], "to-task", {.message = "start"}).has_value());
  auto graph = service_->GetGroupGraph(ctx_, root_.id, g.id);
  ASSERT_TRUE(graph.has_value());
  ASSERT_EQ(graph->tasks.size(), 2u);
  // edges maps a task to the tasks it depends on: b leads to a. A task without dependencies still
  // has an entry with an empty list, which at() relies on.
  EXPECT_EQ(graph->edges.at(ids[1]), std::vector<std::string>{ids[0]});
  EXPECT_TRUE(graph->edges.at(ids[0]).empty());
  j = ToJson(*graph);
  for (const auto& t : j.at("tasks").as_array()) {
    // The graph carries tasks without their event lists; the key is present but null.
    EXPECT_TRUE(t.at("events").is_null());
    for (const auto& r : t.at("stage_runs").as_array()) {
      EXPECT_FALSE(r.as_object().contains("rendered_prompt"));
    }
  }
  ASSERT_EQ(graph->message_history.size(), 1u);
  // The sender is shown as "parent" rather than by the group's id, whereas the receiver is a task
  // id.
  EXPECT_EQ(graph->message_history[0].from, "parent");
  EXPECT_EQ(graph->message_history[0].to, ids[0]);
  EXPECT_EQ(graph->message_history[0].message, "start");
}

TEST_F(BoardGroupsTest, APlanIsStoredWholeOrNotAtAll) {
  TaskGroup g = NewGroup();
  // The root's highest number is 7 before the plan.
  Sql("INSERT INTO tasks(id,task_number,root_id,task_template_id,task_template_name,status,"
      "created_at,updated_at) VALUES('task_old',7,'proj','" +
      tmpl_ + "','Child','cancelled','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')");
  // want is a prefix, since a cycle message goes on with details after the colon.
  struct Refusal {
    std::string name;
    std::vector<ChildPlanItem> items;
    std::string want;
  };
  // One above the limit of 100. The items all share the ref "x", so the expected text also shows
  // that the size is checked before duplicate refs.
  std::vector<ChildPlanItem> many(101, Item("x", tmpl_));
  // A dependency that matches no local ref is taken as the id of a stored task. task_old is under
  // the same root but not in this group, so it is refused.
  const Refusal refusals[] = {
      {"empty plan", {}, "plan requires 1\u2013100 child tasks"},
      {"too many", many, "plan requires 1\u2013100 child tasks"},
      {"no ref", {Item("", tmpl_)}, "each task requires a local ref"},
      {"duplicate ref", {Item("a", tmpl_), Item("a", tmpl_)}, "duplicate local ref"},
      {"blank input", {Item("a", tmpl_, {}, " \n")}, "child input required"},
      {"no template",
       {Item("a", "")},
       "task_template_id required; list templates with velnor -task-templates"},
      {"cycle", {Item("a", tmpl_, {"b"}), Item("b", tmpl_, {"a"})}, "dependency cycle: "},
      {"outside the group",
       {Item("a", tmpl_, {"task_old"})},
       "dependency task_old is outside this task group"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = service_->CreateGroupTasks(ctx_, root_.id, g.id, r.items);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Text(got.error()).starts_with(r.want)) << Text(got.error());
    // The one row is task_old. In the duplicate case the first item is valid by itself, yet it
    // must not be stored either.
    EXPECT_EQ(Sql("SELECT count(*) FROM tasks"), "1");
    EXPECT_EQ(Sql("SELECT plan_version FROM task_groups"), "0");
  }
  // The en dash of the size refusal, byte for byte.
  EXPECT_EQ(Text(service_->CreateGroupTasks(ctx_, root_.id, g.id, {}).error()),
            "plan requires 1\xE2\x80\x93"
            "100 child tasks");

  // The first item names the third by its ref; numbers follow item order; one version step.
  ChildPlanItem bogus = Item("c", tmpl_, {}, " a ");
  // An unknown branch mode does not fail a plan: it is stored as "new", checked below. PatchTask
  // is stricter and refuses an empty mode.
  bogus.task.create_worktree = true;
  bogus.task.worktree_branch_mode = "bogus";
  bogus.task.model = "m9";
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_, {"c"}), Item("b", tmpl_, {"a"}), bogus});
  ASSERT_EQ(ids.size(), 3u);
  // Numbering goes on from the root's highest number, 7, so the three items get 8, 9 and 10. The
  // group_id filter leaves task_old out.
  EXPECT_EQ(Sql("SELECT group_concat(task_number) FROM (SELECT task_number FROM tasks WHERE "
                "group_id<>'' ORDER BY task_number)"),
            "8,9,10");
  EXPECT_EQ(Sql("SELECT plan_version FROM task_groups"), "1");
  // Refs are resolved to task ids even when they point forward: a, the first item, depends on c,
  // the third.
  EXPECT_EQ(Sql("SELECT depends_on FROM task_dependencies WHERE task_id='" + ids[0] + "'"), ids[2]);
  EXPECT_EQ(Sql("SELECT depends_on FROM task_dependencies WHERE task_id='" + ids[1] + "'"), ids[0]);
  Task c = Get(ids[2]);
  EXPECT_EQ(c.worktree_branch_mode, "new");
  EXPECT_EQ(c.model, std::optional<std::string>("m9"));
  EXPECT_EQ(c.status, "pending");
  EXPECT_FALSE(c.published);
  // The brackets make the kept spaces of " a " visible.
  EXPECT_EQ(Sql("SELECT '['||input||']' FROM stage_runs WHERE task_id='" + ids[2] + "'"), "[ a ]");
  EXPECT_EQ(EventPayload(ids[2], "task_created"), "{\"input\":\" a \"}");

  // A plan into a finished group reopens it; into a cancelled one it is refused.
  Sql("UPDATE task_groups SET status='success',block_reason='x'");
  // A later plan may depend on a task of an earlier one by its id, as long as both are in this
  // group.
  Plan(g, {Item("d", tmpl_, {ids[1]})});
  EXPECT_EQ(Sql("SELECT status||':'||block_reason||':'||plan_version FROM task_groups"),
            "active::2");
  Sql("UPDATE task_groups SET status='cancelled'");
  EXPECT_EQ(Text(service_->CreateGroupTasks(ctx_, root_.id, g.id, {Item("e", tmpl_)}).error()),
            "group is terminal");
}

TEST_F(BoardGroupsTest, PatchesBeforeTheFirstExecution) {
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_)});
  const std::string a = ids[0], b = ids[1];
  auto patch = [&](const std::string& id, TaskPatch p) {
    return service_->PatchTask(ctx_, root_.id, id, p);
  };
  // setup runs after the reset and brings the task into the state that must block the patch; an
  // empty setup leaves it fresh.
  struct Refusal {
    std::string name, setup;
    TaskPatch patch;
    std::string want;
  };
  // Undoes the columns that the setups change, so that one case cannot cause the refusal expected
  // of the next.
  const std::string reset =
      "UPDATE tasks SET status='pending',main_session_key='',"
      "scheduler_admitted=0,current_stage_index=0,worktree_path='' WHERE "
      "id='" +
      a + "'";
  const std::string where = " WHERE id='" + a + "'";
  // A field that is set counts as a change even when its value is empty, as with the model and the
  // branch mode here. A task that depends on itself is reported as a cycle.
  const Refusal refusals[] = {
      {"finished",
       "UPDATE tasks SET status='success'" + where,
       {.agent = "codex"},
       "completed or cancelled task configuration cannot be edited; send execution instructions "
       "with -to-task for completed tasks"},
      {"already ran",
       "UPDATE tasks SET main_session_key='s'" + where,
       {.model = ""},
       "execution configuration can only change before first execution"},
      {"stale version", "", {.plan_version = 0}, "plan version conflict"},
      {"cycle", "", {.depends_on = std::vector<std::string>{a}}, "dependency cycle: "},
      {"worktree exists",
       "UPDATE tasks SET worktree_path='/wt'" + where,
       {.create_worktree = true},
       "worktree already created"},
      {"empty mode", "", {.worktree_branch_mode = ""}, "invalid branch mode"},
      {"existing without branch",
       "",
       {.create_worktree = true, .worktree_branch_mode = "existing", .worktree_branch = " "},
       "existing branch name required"},
      {"blank agent", "", {.agent = " "}, "agent required"},
      {"unknown agent", "", {.agent = "nobody"}, "unknown agent \"nobody\""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Sql(reset);
    if (!r.setup.empty()) Sql(r.setup);
    // Compares the whole row, so a refusal that had already written some column would be noticed.
    const std::string before = Sql("SELECT * FROM tasks" + where);
    auto got = patch(a, r.patch);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Text(got.error()).starts_with(r.want)) << Text(got.error());
    EXPECT_EQ(Sql("SELECT * FROM tasks" + where), before);
  }
  Sql(reset);

  // A model override set before an agent change is removed by it.
  Sql("UPDATE tasks SET model_override='m2'" + where);
  // Makes sure the override is in effect first; without this, the missing model after the agent
  // change would prove nothing.
  ASSERT_EQ(Get(a).model, std::optional<std::string>("m2"));
  // A queued task of a published plan goes back to unpublished "pending"; a version step.
  Sql("UPDATE tasks SET published=1,status='queued'" + where);
  const int64_t v = Group(g.id).plan_version;
  // Three changes in one patch. The agent is trimmed before it is stored, the input is kept with
  // its spaces, and the version rises by one for all of them together.
  auto edited =
      patch(a, {.input = " new ", .agent = " claude ", .depends_on = std::vector<std::string>{b}});
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  EXPECT_EQ(edited->task.status, "pending");
  EXPECT_FALSE(edited->task.published);
  EXPECT_EQ(edited->task.agent, "claude");
  EXPECT_EQ(edited->task.model, std::nullopt);
  EXPECT_EQ(edited->task.depends_on, std::vector<std::string>{b});
  EXPECT_EQ(edited->stage_runs.front().input, " new ");
  EXPECT_EQ(Group(g.id).plan_version, v + 1);
  // The column must be NULL rather than empty, because an empty override has a meaning of its own,
  // shown further down.
  EXPECT_EQ(Sql("SELECT model_override IS NULL FROM tasks" + where), "1");
  // The event records the patch as it was given: the agent still has its spaces, and fields that
  // were not set appear as null.
  EXPECT_EQ(EventPayload(a, "task_edited"),
            "{\"agent\":\" claude \",\"create_worktree\":null,\"depends_on\":[\"" + b +
                "\"],\"input\":\" new \",\"model\":null,\"plan_version\":null,"
                "\"worktree_branch\":null,\"worktree_branch_mode\":null}");
  // An empty model is an override of its own.
  ASSERT_TRUE(patch(a, {.model = ""}).has_value());
  EXPECT_EQ(Get(a).model, std::optional<std::string>(""));

  // A version alone records the edit and steps the version; the same version again conflicts.
  const int64_t now_v = Group(g.id).plan_version;
  ASSERT_TRUE(patch(a, {.plan_version = now_v}).has_value());
  EXPECT_EQ(Group(g.id).plan_version, now_v + 1);
  // now_v was used up by the patch before, which moved the group to now_v + 1.
  EXPECT_EQ(Text(patch(a, {.plan_version = now_v}).error()), "plan version conflict");

  // A task that failed at admission comes back: unpublished and pending in its group.
  Sql("UPDATE tasks SET status='fail',block_reason='no worktree',aux_session_error='e'" + where);
  // Setting an option to false is a change like any other and is enough to bring the task back.
  // The block reason and the auxiliary error are cleared with it.
  auto revived = patch(a, {.create_worktree = false});
  ASSERT_TRUE(revived.has_value()) << revived.error().Message();
  EXPECT_EQ(revived->task.status, "pending");
  EXPECT_EQ(revived->task.block_reason, "");
  EXPECT_EQ(revived->task.aux_flags, TaskAuxFlags{});

  // Dependencies belong to grouped tasks only.
  auto plain = Create(tmpl_);
  ASSERT_TRUE(plain.has_value());
  // An empty list still counts as setting dependencies, so it needs a group too.
  EXPECT_EQ(Text(patch(plain->task.id, {.depends_on = std::vector<std::string>{}}).error()),
            "grouped task required");
  EXPECT_EQ(Text(patch(plain->task.id, {.plan_version = 1}).error()), Text(kErrNoRows));
  // The input of a grouped task at its input stage is changed through the same edit.
  auto input =
      service_->UpdateCurrentInput(ctx_, {.root_id = root_.id, .task_id = b, .input = "i"});
  ASSERT_TRUE(input.has_value()) << input.error().Message();
  EXPECT_EQ(input->stage_runs.front().input, "i");
  // The last event shows the route taken: a change of input on this task is recorded as a task
  // edit.
  EXPECT_EQ(Events(b).back(), "task_edited");
}

TEST_F(BoardGroupsTest, DeletionOfTasksThatNeverRan) {
  TaskGroup g = NewGroup();
  std::vector<std::string> ids = Plan(g, {Item("a", tmpl_), Item("b", tmpl_, {"a"})});
  const std::string a = ids[0], b = ids[1];
  // A message the parent sent to a stays with a's receiver id when a goes.
  ASSERT_TRUE(Managed(a, "to-task", {.message = "hello"}).has_value());
  // set is a piece of an SQL SET clause, applied to b alone.
  struct Refusal {
    std::string set, want;
  };
  // Any one of these four conditions is enough to prevent the deletion, so each is tried by
  // itself.
  const Refusal refusals[] = {
      {"published=1", "only unexecuted unpublished tasks without a worktree can be deleted"},
      {"main_session_key='s'",
       "only unexecuted unpublished tasks without a worktree can be deleted"},
      {"scheduler_admitted=1",
       "only unexecuted unpublished tasks without a worktree can be deleted"},
      {"worktree_path='/wt'",
       "only unexecuted unpublished tasks without a worktree can be deleted"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.set);
    Sql("UPDATE tasks SET " + r.set + " WHERE id='" + b + "'");
    EXPECT_EQ(Text(service_->DeleteTask(ctx_, root_.id, b).error()), r.want);
    // Puts all four columns back for all tasks, so the next case starts with just its own
    // obstacle.
    Sql("UPDATE tasks SET published=0,main_session_key='',scheduler_admitted=0,worktree_path=''");
  }
  // a is needed by b, even when b is cancelled.
  Sql("UPDATE tasks SET status='cancelled' WHERE id='" + b + "'");
  EXPECT_EQ(Text(service_->DeleteTask(ctx_, root_.id, a).error()),
            "task is referenced by other tasks");
  const int64_t v = Group(g.id).plan_version;
  // b has to go first: deleting it also removes its dependency on a, which had blocked a's
  // deletion just before.
  ASSERT_TRUE(service_->DeleteTask(ctx_, root_.id, b).has_value());
  ASSERT_TRUE(service_->DeleteTask(ctx_, root_.id, a).has_value());
  // Each deletion is a plan change of its own, so two of them make two steps.
  EXPECT_EQ(Group(g.id).plan_version, v + 2);
  EXPECT_EQ(Sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM stage_runs"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM task_dependencies"), "0");
  // The "to-task" was written with the group as its task id: it stays.
  EXPECT_EQ(
      Sql("SELECT type||' '||receiver_task_id FROM task_events WHERE receiver_task_id='" + a + "'"),
      "to-task " + a);
  // The runner hears of each successful deletion once, in order, as "root task". The refused
  // attempts above must not appear in the list.
  EXPECT_EQ(G<std::vector<std::string>>([&] { return group_runner_.deleted; }),
            (std::vector<std::string>{root_.id + " " + b, root_.id + " " + a}));
}

}  // namespace
}  // namespace velnor::kanban
