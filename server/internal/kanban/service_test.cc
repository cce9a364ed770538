/*
 * Exercises the service's public calls against a real root database: opening and closing, recovery
 * after a crash, task creation, template protection, overrides and edits of the current input. The
 * fixture supplies the service, the root and short helpers; a test usually builds a template,
 * creates tasks through the service and then reads back the returned detail, the stored rows or
 * the event payloads. States that the calls under test cannot easily reach, such as a turn cut off
 * halfway, are written straight into the tables with Sql. Such a test has to open the database
 * first, through OpenDatabase or an earlier service call, so that the tables exist.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/service_test_env.h"

namespace velnor::kanban {
namespace {

class BoardServiceTest : public ServiceTestBase {};

TEST_F(BoardServiceTest, LifecycleAndTheRootsDatabase) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  auto made = Create(tmpl);
  ASSERT_TRUE(made.has_value()) << Text(made.error());
  // Blanks around the root id reach the same database.
  auto padded = service_->GetTask(ctx_, "  " + root_.id + " ", made->task.id);
  // The padded id has to find the task made through the plain one; a second database keyed by the
  // padded text would not hold it.
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->task.id, made->task.id);

  // A blank id and an unknown id are told apart: the first counts as missing, the second as a root
  // that the provider does not know.
  EXPECT_EQ(Text(service_->GetTask(ctx_, " ", "x").error()), "root_id required");
  EXPECT_EQ(Text(service_->GetTask(ctx_, "elsewhere", "x").error()), "root not found");

  service_->Close();
  service_->Close();  // a second Close after the first has finished returns at once
  // Also the root whose database was open.
  EXPECT_EQ(Text(service_->GetTask(ctx_, root_.id, made->task.id).error()),
            "task service is closed");
  // Creation is refused too, and with the closed error, although the template it names is still
  // stored.
  EXPECT_EQ(Text(Create(tmpl).error()), "task service is closed");
}

// Plays a crash: the first service makes the tasks, Sql rewrites their rows into the states an
// abrupt end would leave, and a second service opens the same database. The rewritten rows stay as
// they are until then, because the first service keeps the store it opened before they existed.
// Four kinds of task are told apart: grouped, cancelled, ungrouped with a running turn, and
// ungrouped without one.
TEST_F(BoardServiceTest, RecoveryAtTheFirstOpening) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  OpenDatabase();
  // One group for each status that matters here: a coordinating parent has a turn of its own to
  // lose, while the paused and the active one have not.
  Sql("INSERT INTO task_groups(id,root_id,session_key,status,created_at,updated_at) VALUES "
      "('g_coord','proj','p1','coordinating','2025','2025'),"
      "('g_paused','proj','p2','paused','2025','2025'),"
      "('g_active','proj','p3','active','2025','2025')");
  auto grouped = service_->CreateTask(
      ctx_,
      {.group_id = "g_active", .root_id = root_.id, .task_template_id = tmpl, .input = "child"});
  auto cancelled = service_->CreateTask(
      ctx_,
      {.group_id = "g_active", .root_id = root_.id, .task_template_id = tmpl, .input = "child"});
  auto plain = Create(tmpl);
  auto between = Create(tmpl);
  auto parked = Create(tmpl);
  ASSERT_TRUE(grouped && cancelled && plain && between && parked);
  const std::string g = grouped->task.id, c = cancelled->task.id, p = plain->task.id;
  // The task row says waiting for the user while its run, changed next, says running. Recovery
  // therefore has to look at the run as well as at the task's status to see that a turn was lost.
  Sql("UPDATE tasks SET scheduler_admitted=1, status='waiting_user' WHERE id='" + g + "'");
  Sql("UPDATE stage_runs SET status='running' WHERE task_id='" + g + "'");
  // A grouped task cancelled while its turn ran, whose outcome was never written.
  Sql("UPDATE tasks SET scheduler_admitted=1, status='cancelled' WHERE id='" + c + "'");
  Sql("UPDATE stage_runs SET status='running' WHERE task_id='" + c + "'");
  // An ungrouped task in the middle of its turn, one admitted between two turns, one parked
  // for the user (which keeps its slot by design).
  Sql("UPDATE tasks SET scheduler_admitted=1, status='running' WHERE id IN ('" + p + "','" +
      between->task.id + "')");
  Sql("UPDATE stage_runs SET status='running' WHERE task_id='" + p + "'");
  // This run is pending, so no turn was under way even though the task is admitted and running.
  // That is the one difference from the task whose run was set to running above.
  Sql("UPDATE stage_runs SET status='pending' WHERE task_id='" + between->task.id + "'");
  Sql("UPDATE tasks SET scheduler_admitted=1, status='waiting_user' WHERE id='" + parked->task.id +
      "'");
  // The old service has to let go before the next one is built; otherwise two services would work
  // on the same database.
  service_->Close();

  // A new process opens the database.
  service_ = NewService(templates_.get(), &roots_);
  // The first read through the new service opens the database, and recovery has run by the time
  // the read returns.
  ExpectInterruptedInGroup(g);
  // The event of a grouped task is addressed to its group: the receiver column holds the group's
  // id, not a task's.
  EXPECT_EQ(Sql("SELECT receiver_task_id FROM task_events WHERE type='execution_interrupted' AND "
                "task_id='" +
                g + "'"),
            "g_active");
  // The cancelled task stays cancelled and lets go of its admission.
  Task tc = Get(c);
  EXPECT_EQ(tc.status, "cancelled");
  EXPECT_FALSE(tc.scheduler_admitted);
  EXPECT_EQ(tc.block_reason, "");
  // The open run ends with the task's own outcome, cancelled, not with the fail that an
  // interrupted ungrouped run gets below.
  EXPECT_EQ(Detail(c).stage_runs.front().status, "cancelled");
  // The ungrouped one whose turn was cut off gives the root's slot back and shows why.
  Task tp = Get(p);
  // Paused and unadmitted belong together: resume looks at the admission, so this task goes back
  // to queued and competes for a slot again. Were it still admitted, resume would set it running
  // at once and its slot would have stayed taken meanwhile.
  EXPECT_EQ(tp.status, "paused");
  EXPECT_FALSE(tp.scheduler_admitted);
  TaskDetail dp = Detail(p);
  EXPECT_EQ(dp.stage_runs.front().status, "fail");
  // A run closed by recovery needs its end time as well as its status, or it would look
  // unfinished.
  EXPECT_FALSE(dp.stage_runs.front().finished_at.empty());
  EXPECT_EQ(EventPayload(p, "execution_interrupted"),
            R"({"message":"execution_interrupted: inspect the existing session, then resume or )"
            R"(move the task"})");
  // Nothing was lost here, so the task goes back to the queue without a pause. Both fields have to
  // change: a scheduling pass takes tasks that are queued and not yet admitted, and skips a queued
  // one that still carries its admission.
  EXPECT_EQ(Get(between->task.id).status, "queued");
  EXPECT_FALSE(Get(between->task.id).scheduler_admitted);
  // Waiting for the user is no interruption, so recovery leaves both the status and the admission
  // as they were.
  EXPECT_TRUE(Get(parked->task.id).scheduler_admitted);
  EXPECT_EQ(Get(parked->task.id).status, "waiting_user");
  // The text after the second colon is the block reason. Just the coordinating group changes, to
  // blocked with a reason; the active and the paused one keep their status and an empty reason.
  EXPECT_EQ(Sql("SELECT id||':'||status||':'||block_reason FROM task_groups ORDER BY id"),
            "g_active:active:\n"
            "g_coord:blocked:execution_interrupted: inspect parent session then resume\n"
            "g_paused:paused:");
  // Once per opening: a later call uses the kept store.
  Sql("UPDATE tasks SET scheduler_admitted=1 WHERE id='" + g + "'");
  // Recovery would have cleared this admission, so finding it still set shows that the read did
  // not run recovery again.
  EXPECT_TRUE(Get(g).scheduler_admitted);
  // The two events belong to the grouped task and the ungrouped one whose turn was cut off. The
  // cancelled task, the one between turns and the parked one get none.
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events WHERE type='execution_interrupted'"), "2");
}

// A grouped creation checks its group's graph on that group's rows only: a row of another group
// that cannot be read does not stop it.
TEST_F(BoardServiceTest, AGroupedCreationReadsOnlyItsGroupsRows) {
  // Two groups in one root: g2 gets a damaged row, then g1 gets two tasks, the second depending on
  // the first so that there is a graph to check.
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  OpenDatabase();
  Sql("INSERT INTO task_groups(id,root_id,session_key,status,created_at,updated_at) VALUES "
      "('g1','proj','p1','active','2025','2025'),('g2','proj','p2','active','2025','2025')");
  auto other = service_->CreateTask(
      ctx_, {.group_id = "g2", .root_id = root_.id, .task_template_id = tmpl, .input = "x"});
  ASSERT_TRUE(other.has_value()) << Text(other.error());
  // The value 7 is what makes this row unreadable as a task. It is written after the creation,
  // which reads the new task back and would fail on it.
  Sql("UPDATE tasks SET published=7 WHERE id='" + other->task.id + "'");
  auto first = service_->CreateTask(
      ctx_, {.group_id = "g1", .root_id = root_.id, .task_template_id = tmpl, .input = "a"});
  ASSERT_TRUE(first.has_value()) << Text(first.error());
  // The dependency makes this creation load its group's tasks. If it loaded the whole root's, the
  // damaged row of g2 would fail it.
  auto second = service_->CreateTask(ctx_, {.group_id = "g1",
                                            .depends_on = {first->task.id},
                                            .root_id = root_.id,
                                            .task_template_id = tmpl,
                                            .input = "b"});
  ASSERT_TRUE(second.has_value()) << Text(second.error());
  EXPECT_EQ(second->task.depends_on, std::vector<std::string>{first->task.id});
  // The graph is still checked: a dependency outside the group is refused.
  EXPECT_FALSE(service_
                   ->CreateTask(ctx_, {.group_id = "g1",
                                       .depends_on = {other->task.id},
                                       .root_id = root_.id,
                                       .task_template_id = tmpl,
                                       .input = "c"})
                   .has_value());
}

TEST_F(BoardServiceTest, WithoutStoresOrProvider) {
  // Neither a template store nor a root provider: calls have to answer with an error instead of
  // using the null pointers.
  Service bare(nullptr, nullptr);
  const std::string no_templates = "template store not configured";
  EXPECT_EQ(Text(bare.ListTaskTemplates(ctx_).error()), no_templates);
  EXPECT_EQ(Text(bare.ListStageTemplates(ctx_).error()), no_templates);
  // The empty template would not be worth saving either, but the missing store is what gets
  // reported.
  EXPECT_EQ(Text(bare.SaveTaskTemplate(ctx_, {}).error()), no_templates);
  EXPECT_EQ(Text(bare.DeleteTaskTemplate(ctx_, "x").error()), no_templates);
  EXPECT_EQ(Text(bare.GetTask(ctx_, "proj", "x").error()), "root provider not configured");
  EXPECT_EQ(Text(bare.Messages(ctx_, "proj", "x").error()), "root provider not configured");
  // Creation and execution give the package's one value for a missing template store.
  Service no_store(nullptr, &roots_);
  // Compared by identity and not by text, so that callers can test for this error with base::Is;
  // an equal message made elsewhere would not pass.
  EXPECT_TRUE(base::Is(no_store.TaskExecutionTemplate({}).error(), kErrNoTemplateStore));
  auto made = no_store.CreateTask(ctx_, {.root_id = root_.id, .task_template_id = "t"});
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(base::Is(made.error(), kErrNoTemplateStore)) << Text(made.error());
}

TEST_F(BoardServiceTest, TemplatesWithUnfinishedTasksAreProtected) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  // The new task waits for the user at its first stage, which counts as unfinished and so is
  // enough to protect the template.
  ASSERT_TRUE(Create(tmpl).has_value());
  auto stored = service_->ListTaskTemplates(ctx_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  TaskTemplate edit = stored->front();
  edit.name = "Renamed";
  EXPECT_FALSE(service_->SaveTaskTemplate(ctx_, edit).has_value());
  EXPECT_FALSE(service_->DeleteTaskTemplate(ctx_, tmpl).has_value());
  // Starts again from the stored template, so that the concurrency limit is the one difference;
  // with the refused name still in it the save would fail for that reason.
  edit = stored->front();
  edit.max_concurrency = 4;
  auto saved = service_->SaveTaskTemplate(ctx_, edit);
  // The limit may change under unfinished tasks, unlike the name.
  ASSERT_TRUE(saved.has_value()) << Text(saved.error());
  EXPECT_EQ(saved->max_concurrency, 4);
}

TEST_F(BoardServiceTest, InitialStateOfANewTask) {
  std::string manual = Template("Manual", {User("Brief"), Agent("Build")});
  std::string automatic = Template("Auto", {User("Brief", true), User("Check")});
  // The group's row: groups are made by their parent session; here the database gets one.
  OpenDatabase();
  Sql("INSERT INTO task_groups(id,root_id,session_key,status,created_at,updated_at) VALUES "
      "('group_a','proj','parent','active','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')");

  struct Case {
    std::string name, tmpl, group;
    std::string task_status, run_status;
    bool finished;
  };
  // The first stage decides. Without auto advance, task and run both wait for the user. With it
  // the run is approved and finished at creation and the task is queued. In a group the same
  // automatic template gives a pending task whose run still waits, because grouped tasks start by
  // their group's rules.
  const Case cases[] = {
      {"manual", manual, "", "waiting_user", "waiting_user", false},
      {"auto advance", automatic, "", "queued", "approved", true},
      {"grouped", automatic, "group_a", "pending", "waiting_user", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = service_->CreateTask(ctx_, {.group_id = c.group,
                                         .root_id = root_.id,
                                         .task_template_id = c.tmpl,
                                         .input = "  line one\n line two \n"});
    ASSERT_TRUE(d.has_value()) << Text(d.error());
    EXPECT_EQ(d->task.status, c.task_status);
    // Creation does not admit, even when the task is queued; taking a slot is left to the
    // scheduling pass or to run-now.
    EXPECT_FALSE(d->task.scheduler_admitted);
    // Numbers start above zero. The worktree name is built from the number, and RenderWorktreeName
    // treats task-0 as no name and falls back to the task's id.
    EXPECT_GT(d->task.task_number, 0);
    // One run even after auto advance: the next stage gets its run when the task moves there.
    ASSERT_EQ(d->stage_runs.size(), 1u);
    EXPECT_EQ(d->stage_runs[0].status, c.run_status);
    // Blanks are cut at the two ends only; the line break and the space that begins the second
    // line stay.
    EXPECT_EQ(d->stage_runs[0].input, "line one\n line two");
    EXPECT_EQ(!d->stage_runs[0].finished_at.empty(), c.finished);
    ASSERT_EQ(d->events.size(), 1u);
    EXPECT_EQ(d->events[0].type, "task_created");
    boost::json::object payload = boost::json::parse(d->events[0].payload).as_object();
    EXPECT_EQ(payload.at("input").as_string(), "line one\n line two");
    // The flag follows the template's first stage, not what happened: it is true for the grouped
    // task too, although that one has not advanced.
    EXPECT_EQ(payload.at("auto_advance").as_bool(), c.tmpl == automatic);
  }
  // The grouped creation told the group's clients.
  EXPECT_EQ(runner_.Locked<std::vector<std::string>>([&] { return runner_.groups_updated; }),
            std::vector<std::string>{"group_a"});
}

TEST_F(BoardServiceTest, CreationRefusalsLeaveNothingBehind) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build")});
  // The second stage names an agent that is not available, so creation has to look at the agents
  // of later stages and not just at the first.
  std::string nobody = Template("Nobody", {User("Brief"), Agent("Build", "x", false, "nobody")});
  OpenDatabase();
  Sql("INSERT INTO task_groups(id,root_id,session_key,status,created_at,updated_at) VALUES "
      "('group_c','proj','parent','cancelled','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z'),"
      "('group_a','proj','parent','active','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')");

  struct Case {
    std::string name;
    CreateTaskInput in;
    std::string error;
  };
  const std::string root = root_.id;
  // Each entry is built to fail for one reason, and the exact text is compared. The mode is taken
  // literally when a worktree is wanted, so the leading blank in the padded case makes it invalid,
  // whereas a branch of blanks counts as missing.
  const Case cases[] = {
      {"no template",
       {.root_id = root, .task_template_id = "  "},
       "task_template_id required; list templates with velnor -task-templates"},
      {"bogus mode",
       {.root_id = root,
        .task_template_id = tmpl,
        .create_worktree = true,
        .worktree_branch_mode = "bogus"},
       "invalid branch mode"},
      {"padded existing",
       {.root_id = root,
        .task_template_id = tmpl,
        .create_worktree = true,
        .worktree_branch_mode = " existing",
        .worktree_branch = "b"},
       "invalid branch mode"},
      {"existing without branch",
       {.root_id = root,
        .task_template_id = tmpl,
        .create_worktree = true,
        .worktree_branch_mode = "existing",
        .worktree_branch = "  "},
       "existing branch name required"},
      {"grouped blank input",
       {.group_id = "group_a", .root_id = root, .task_template_id = tmpl, .input = " "},
       "child input required"},
      {"ungrouped dependencies",
       {.depends_on = {"task_x"}, .root_id = root, .task_template_id = tmpl},
       "dependencies require a task group"},
      {"dependency outside the group",
       {.group_id = "group_a",
        .depends_on = {"task_x"},
        .root_id = root,
        .task_template_id = tmpl,
        .input = "x"},
       "dependency task_x is outside this task group"},
      {"cancelled group",
       {.group_id = "group_c", .root_id = root, .task_template_id = tmpl, .input = "x"},
       "group is terminal"},
      {"unknown agent",
       {.root_id = root, .task_template_id = nobody},
       "unknown agent \"nobody\"; query available agents first"},
      {"blank root", {.root_id = " ", .task_template_id = tmpl}, "root_id required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = service_->CreateTask(ctx_, c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(Text(d.error()), c.error);
  }
  // Checked once after the whole table: a refusal that had already written its task or its event
  // would show up here.
  EXPECT_EQ(Sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM task_events"), "0");

  // Without create_worktree the branch options are only normalised.
  auto d = service_->CreateTask(ctx_, {.root_id = root,
                                       .task_template_id = tmpl,
                                       .worktree_branch_mode = "existing",
                                       .worktree_branch = " "});
  ASSERT_TRUE(d.has_value());
  // With no branch to use, existing falls back to new and an empty branch, as in
  // NormalizeTaskWorktreeBranch. The same pair is refused above when create_worktree is set.
  EXPECT_EQ(d->task.worktree_branch_mode, "new");
  EXPECT_EQ(d->task.worktree_branch, "");
}

TEST_F(BoardServiceTest, OverridesApplyToTheFirstAgentStageOnly) {
  StageTemplate second = Agent("Review");
  // A later agent stage with values of its own, which would show an override reaching too far.
  second.agent = "claude";
  second.model = "m2";
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build"), second});
  auto d = service_->CreateTask(
      ctx_, {.agent = "x", .model = "", .root_id = root_.id, .task_template_id = tmpl});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->task.agent, "x");
  EXPECT_FALSE(d->task.model.has_value());  // an empty model is no override
  // Overrides live on the task and are applied when its template is asked for, so the tests below
  // can vary them on a copy of the task.
  auto t = service_->TaskExecutionTemplate(d->task);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->stages[1].snapshot.agent, "x");
  // Overriding the agent without a model drops the stage's own model m1 instead of passing it on
  // to the other agent.
  EXPECT_EQ(t->stages[1].snapshot.model, "");
  EXPECT_EQ(t->stages[2].snapshot.agent, "claude");
  EXPECT_EQ(t->stages[2].snapshot.model, "m2");

  Task task = d->task;
  task.model = "m9";
  t = service_->TaskExecutionTemplate(task);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->stages[1].snapshot.model, "m9");
  // A stored empty override clears the model.
  task.agent.clear();
  task.model = "";
  t = service_->TaskExecutionTemplate(task);
  ASSERT_TRUE(t.has_value());
  // Without an agent override the stage's own agent is back, yet the model is empty: a present but
  // empty value counts as an override here, unlike an absent one.
  EXPECT_EQ(t->stages[1].snapshot.agent, "codex");
  EXPECT_EQ(t->stages[1].snapshot.model, "");
  // The stored template is untouched.
  auto stored = templates_->GetTaskTemplate(tmpl);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->stages[1].snapshot.model, "m1");

  auto kept =
      service_->CreateTask(ctx_, {.model = " m3 ", .root_id = root_.id, .task_template_id = tmpl});
  ASSERT_TRUE(kept.has_value());
  // The model is stored exactly as given, blanks included, and works without an agent override.
  EXPECT_EQ(kept->task.model, std::optional<std::string>(" m3 "));
}

TEST_F(BoardServiceTest, UpdateCurrentInput) {
  std::string tmpl = Template("Feature", {User("Brief"), Agent("Build"), User("Check")});
  auto d = Create(tmpl, "first");
  ASSERT_TRUE(d.has_value());
  const std::string id = d->task.id;
  // Plants a session error, which keeps scheduling passes off a queued task; the update has to
  // clear it for the task to be picked up again.
  Sql("UPDATE tasks SET aux_session_error='boom' WHERE id='" + id + "'");

  auto up = service_->UpdateCurrentInput(
      ctx_, {.root_id = root_.id, .task_id = id, .input = "  second \n"});
  ASSERT_TRUE(up.has_value()) << Text(up.error());
  EXPECT_EQ(up->stage_runs.back().input, "second");
  EXPECT_EQ(up->task.aux_flags.session_error, "");
  // The request left create_worktree unset, so the payload has just the input and no worktree
  // keys.
  EXPECT_EQ(EventPayload(id, "stage_input_updated"), R"({"input":"second"})");

  // Switching the worktree off at stage 0: the four-key payload.
  Sql("DELETE FROM task_events WHERE type='stage_input_updated'");
  // Setting create_worktree, even to false, is what brings the worktree options into the update.
  // The mode and the trimmed branch are still recorded while the worktree is off.
  up = service_->UpdateCurrentInput(ctx_, {.root_id = root_.id,
                                           .task_id = id,
                                           .input = "third",
                                           .create_worktree = false,
                                           .worktree_branch_mode = "existing",
                                           .worktree_branch = " feat "});
  ASSERT_TRUE(up.has_value()) << Text(up.error());
  EXPECT_EQ(EventPayload(id, "stage_input_updated"),
            R"({"create_worktree":false,"input":"third","worktree_branch":"feat",)"
            R"("worktree_branch_mode":"existing"})");
  // Switching it on again stores the options as given and clears the session error too.
  Sql("UPDATE tasks SET aux_session_error='again' WHERE id='" + id + "'");
  up = service_->UpdateCurrentInput(ctx_, {.root_id = root_.id,
                                           .task_id = id,
                                           .input = "fourth",
                                           .create_worktree = true,
                                           .worktree_branch_mode = "new",
                                           .worktree_branch = " topic "});
  ASSERT_TRUE(up.has_value()) << Text(up.error());
  EXPECT_TRUE(up->task.create_worktree);
  EXPECT_EQ(up->task.worktree_branch_mode, "new");
  EXPECT_EQ(up->task.worktree_branch, "topic");
  EXPECT_EQ(up->task.aux_flags.session_error, "");
  // Reads the row itself, so that the values are known to be stored and not just set in the
  // returned detail. The empty text after the last bar is the cleared session error.
  EXPECT_EQ(Sql("SELECT create_worktree||'|'||worktree_branch_mode||'|'||worktree_branch||'|'||"
                "aux_session_error FROM tasks WHERE id='" +
                id + "'"),
            "1|new|topic|");

  // Once a path is stored the choice is fixed. The request asks for the value the task already has
  // and is still refused, so it is naming the option that counts, not changing it.
  Sql("UPDATE tasks SET worktree_path='/wt/x' WHERE id='" + id + "'");
  EXPECT_EQ(Text(service_
                     ->UpdateCurrentInput(
                         ctx_, {.root_id = root_.id, .task_id = id, .create_worktree = true})
                     .error()),
            "create_worktree cannot be changed after worktree is created");
  // The path is emptied again so that the stage is what refuses the next request, not the existing
  // worktree.
  Sql("UPDATE tasks SET current_stage_index=1, worktree_path='' WHERE id='" + id + "'");
  // Changing the index with Sql makes no run, whereas a real move writes the task and its new run
  // together, so stage 1 gets its run by hand.
  Sql("INSERT INTO stage_runs(id,task_id,stage_index,stage_name,role,status,created_at,"
      "updated_at) VALUES ('run_b','" +
      id + "',1,'Build','agent','pending','2025','2025')");
  EXPECT_EQ(Text(service_
                     ->UpdateCurrentInput(
                         ctx_, {.root_id = root_.id, .task_id = id, .create_worktree = false})
                     .error()),
            "create_worktree can only be changed in first stage");
  // An unknown task is an error; the update does not create anything.
  EXPECT_FALSE(service_->UpdateCurrentInput(ctx_, {.root_id = root_.id, .task_id = "task_none"}));
}

}  // namespace
}  // namespace velnor::kanban
