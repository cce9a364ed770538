// The task board run through the real application context: the pool with the real ACP runtime
// over the scripted ACP agent program, the chat use cases, the stream hub and a git repository
// as the root. A task is created from a template, moved on by the user (which makes its
// worktree), and carried through two agent stages as chat turns of its session to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/fs/registry.h"
#include "server/internal/gitview/testing/testing.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/source_dir.h"

namespace velnor::api {
namespace {

using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;

std::string TaskChunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

class TaskRunnerE2ETest : public gitview::testing::GitTest {
 protected:
  // The whole stack over one scripted agent program.
  void Build(const Script& script) {
    program_.emplace(script);
    ASSERT_TRUE(base::MkdirAll(At("state")));
    ASSERT_TRUE(base::MkdirAll(At("home")));
    InitRepo(At("proj"));
    env_.emplace(At("state"), At("home"));
    dirs_ = std::make_unique<fs::Registry>(At("state") + "/registry.json", At("home"));
    fs::UpsertResult r = dirs_->UpsertWithMetaLocation(At("proj"), "project");
    ASSERT_TRUE(r.status);
    root_id_ = r.root.id;
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "scripted",
                                    .command = program_->command(),
                                    .protocol = "acp",
                                    .args = program_->args()}};
    agent::Runtimes runtimes;
    agent::acp::RegisterRuntime(&runtimes);
    if (with_prober_) {
      prober_ = std::make_unique<agent::Prober>(*env_, cfg, nullptr, agent::kDefaultProbeInterval);
    }
    pool_ = std::make_unique<agent::Pool>(std::move(cfg), std::move(runtimes));
    app_ = std::make_unique<AppContext>(
        *env_, AppServices{.dirs = dirs_.get(), .agents = pool_.get(), .prober = prober_.get()});
    chat_ = std::make_unique<usecase::Service>(app_.get());
    live_ = std::make_unique<AppLiveContext>(app_.get(), chat_.get());
    turns_ = std::make_unique<SessionTurns>(app_->GetSessionStreamHub(), live_.get(), chat_.get());
    runner_ = std::make_unique<AppTaskRunner>(app_.get(), chat_.get(), app_->GetSessionStreamHub(),
                                              live_.get(), turns_.get());
    templates_ =
        kanban::NewTemplateStoreAt(At("state"), {.seed_paths = std::vector<std::string>{}});
    board_ = kanban::NewService(templates_.get(), app_.get());
    board_->SetRunner(runner_.get());
    app_->SetKanbanService(board_.get());
    hub_server_.emplace(app_->GetSessionStreamHub());
    browser_.emplace(*hub_server_, "browser");
  }
  void TearDown() override {
    if (board_) board_->Close();
    browser_.reset();
    hub_server_.reset();
    if (pool_) pool_->CloseAll();
    usecase::WaitSubagentSubscriptions(base::Background());
  }

  // The parent chat session after its first turn; its key, empty when it could not be made.
  std::string StartParent() {
    auto parent =
        chat_->CreateSession(ctx_, {.root_id = root_id_, .type = "chat", .agent = "scripted"});
    if (!parent) return "";
    const std::string key = (*parent)->key;
    auto sent = chat_->SendMessage(
        ctx_, {.root_id = root_id_, .key = key, .agent = "scripted", .content = "Build it"});
    return sent ? key : "";
  }

  static kanban::StageTemplate Stage(std::string name, std::string role, std::string prompt = "") {
    const bool agent = role == "agent";
    return kanban::StageTemplate{.name = std::move(name),
                                 .role = std::move(role),
                                 .auto_advance = agent,
                                 .agent = agent ? "scripted" : "",
                                 .prompt_template = std::move(prompt)};
  }
  // A template of a user's brief and one agent stage that builds it.
  base::Result<kanban::TaskTemplate> SaveBriefAndBuild(std::string name) {
    return templates_->SaveTaskTemplate(
        {.name = std::move(name),
         .stages = {
             {.position = 0, .snapshot = Stage("Brief", "user")},
             {.position = 1, .snapshot = Stage("Build", "agent", "Build {previous_input}")}}});
  }

  // A task of the brief-and-build template on "the login page", moved on to its agent stage.
  void StartBuild(std::string* id) {
    auto tmpl = SaveBriefAndBuild("Feature");
    ASSERT_TRUE(tmpl) << tmpl.error().Message();
    auto made = board_->CreateTask(
        ctx_, {.root_id = root_id_, .task_template_id = tmpl->id, .input = "the login page"});
    ASSERT_TRUE(made) << made.error().Message();
    *id = made->task.id;
    ASSERT_TRUE(board_->Next(ctx_, {.root_id = root_id_, .task_id = *id}));
  }
  void ExpectStageFailsWith(const Script& script, const std::string& text);

  std::optional<ScriptedAgent> program_;
  std::optional<config::Environment> env_;
  std::unique_ptr<fs::Registry> dirs_;
  std::string root_id_;
  bool with_prober_ = false;  // set before Build: agents are checked against the configured ones
  std::unique_ptr<agent::Prober> prober_;
  std::unique_ptr<agent::Pool> pool_;
  std::unique_ptr<AppContext> app_;
  std::unique_ptr<usecase::Service> chat_;
  std::unique_ptr<AppLiveContext> live_;
  std::unique_ptr<SessionTurns> turns_;
  std::unique_ptr<AppTaskRunner> runner_;
  std::unique_ptr<kanban::TemplateStore> templates_;
  std::unique_ptr<kanban::Service> board_;
  std::optional<testing::HubServer> hub_server_;
  std::optional<testing::HubClient> browser_;
  base::Context ctx_ = base::Background();
};

TEST_F(TaskRunnerE2ETest, ATaskRunsItsAgentStagesAsChatTurns) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", TaskChunk("Planned."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", R"({"sessionUpdate":"plan","entries":[{"content":"step","priority":"high",)"
                    R"("status":"pending"}]})")
      .Update("S1", TaskChunk("Built."))
      .Reply("p2", R"({"stopReason":"end_turn"})");
  Build(script);
  auto tmpl = templates_->SaveTaskTemplate(
      {.name = "Feature",
       .stages = {{.position = 0, .snapshot = Stage("Brief", "user")},
                  {.position = 1, .snapshot = Stage("Plan", "agent", "Plan {previous_input}")},
                  {.position = 2, .snapshot = Stage("Build", "agent", "Build #{task_number}")}}});
  ASSERT_TRUE(tmpl) << tmpl.error().Message();

  auto made = board_->CreateTask(ctx_, {.root_id = root_id_,
                                        .task_template_id = tmpl->id,
                                        .input = "the login page",
                                        .create_worktree = true});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->task.status, "waiting_user");
  const std::string id = made->task.id;
  const int64_t n = made->task.task_number;

  auto moved = board_->Next(ctx_, {.root_id = root_id_, .task_id = id});
  ASSERT_TRUE(moved) << moved.error().Message();
  const std::string worktree = At("proj/.worktree/task-" + std::to_string(n));
  EXPECT_EQ(moved->task.worktree_path, worktree);
  EXPECT_TRUE(base::Stat(worktree).has_value());

  ASSERT_TRUE(testutil::Eventually([&] {
    auto d = board_->GetTask(ctx_, root_id_, id);
    return d && d->task.status == "success";
  }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  auto d = board_->GetTask(ctx_, root_id_, id);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->task.scheduler_admitted);
  // The agent's plan entries of the second turn reached the task as its todo list.
  EXPECT_TRUE(d->task.aux_flags.has_todos);
  ASSERT_EQ(d->stage_runs.size(), 3u);
  const std::string key = d->task.main_session_key;
  ASSERT_FALSE(key.empty());
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(d->stage_runs[i].status, "success");
    EXPECT_EQ(d->stage_runs[i].session_key, key);
  }

  // The stages ran in the task's worktree: the agent's session was opened there.
  std::vector<boost::json::object> opened = program_->Received("session/new");
  ASSERT_FALSE(opened.empty());
  for (const boost::json::object& m : opened) {
    EXPECT_EQ(m.at("params").at("cwd"), boost::json::value(worktree)) << base::json::Write(m);
  }

  // Both stages are stored turns of the task's one session, named after the template.
  auto store = session::NewManager(*app_->GetRoot(root_id_), *env_);
  auto s = store->Get(ctx_, key);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->task_id, id);
  EXPECT_EQ((*s)->name, "Feature / #" + std::to_string(n));
  std::vector<std::string> texts;
  for (const session::Exchange& e : (*s)->exchanges) texts.push_back(e.role + ": " + e.content);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"user: Plan the login page", "agent: Planned.",
                                      "user: Build #" + std::to_string(n), "agent: Built."}));

  // The browser heard of the task's changes and of the stage turns.
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
    for (const auto& f : fs) {
      if (f.at("type").as_string() != "task.updated") continue;
      const auto& p = f.at("payload").as_object();
      if (p.at("root_id").as_string() == root_id_ &&
          p.at("task").at("status").as_string() == "success" &&
          p.at("detail").at("task").at("id").as_string() == id) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(TaskRunnerE2ETest, BroadcastsAndChecks) {
  Script script;
  script.Initialize();
  Build(script);
  runner_->TaskDeleted(root_id_, "task_1");
  runner_->GroupUpdated({.id = "group_1", .root_id = root_id_, .status = "active"});
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
    bool deleted = false, group = false;
    for (const auto& f : fs) {
      const auto& type = f.at("type").as_string();
      if (type == "task.deleted") {
        deleted = f.at("payload").at("task_id").as_string() == "task_1" &&
                  f.at("payload").at("root_id").as_string() == root_id_;
      }
      if (type == "task-group.updated") {
        group = f.at("payload").at("group").at("id").as_string() == "group_1";
      }
    }
    return deleted && group;
  }));

  kanban::AgentStageExecution exec;
  EXPECT_EQ(runner_->RunAgentStage(ctx_, exec).error().Message(), "root_id required");
  exec.root_id = root_id_;
  EXPECT_EQ(runner_->RunAgentStage(ctx_, exec).error().Message(), "session_key required");
  exec.run.session_key = "k";
  exec.prompt = "  \n";
  EXPECT_EQ(runner_->RunAgentStage(ctx_, exec).error().Message(), "agent prompt required");
  EXPECT_EQ(runner_->ValidateGroupSession(ctx_, root_id_, "nope").error().Message(),
            "parent session not found");
  EXPECT_TRUE(runner_->StopTaskExecution(ctx_, kanban::Task{}).has_value());
  EXPECT_TRUE(runner_->ValidateTaskAgent({.agent = "Scripted"}).has_value());  // no prober

  // A branch from a request that git would read as an option is refused before any worktree.
  for (const std::string mode : {"new", "existing"}) {
    auto wt = runner_->CreateTaskWorktree(ctx_, root_id_, "task-9", mode, "--orphan");
    ASSERT_FALSE(wt);
    EXPECT_TRUE(wt.error().Message().starts_with("invalid branch name")) << wt.error().Message();
  }
  EXPECT_FALSE(base::Stat(At("proj/.worktree/task-9")).has_value());
  auto ok = runner_->CreateTaskWorktree(ctx_, root_id_, "task-9", "", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->path, At("proj/.worktree/task-9"));
  EXPECT_EQ(Git({"-C", ok->path, "rev-parse", "--abbrev-ref", "HEAD"}), "task-9");
}

TEST_F(TaskRunnerE2ETest, GroupTurnRunsInTheParentSessionWithItsLatestAgent) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"G1"})")
      .Expect("session/prompt", "p1")
      .Update("G1", TaskChunk("On it."))
      .Reply("p1", R"({"stopReason":"end_turn"})");
  Build(script);
  auto parent = chat_->CreateSession(ctx_, {.root_id = root_id_, .type = "chat"});
  ASSERT_TRUE(parent);
  const std::string key = (*parent)->key;
  auto store = app_->GetSessionManager(root_id_);
  ASSERT_TRUE(store);
  // The latest exchange that names an agent decides; a later user exchange names none.
  ASSERT_TRUE((*store)->AddExchangeForAgent(ctx_, key, {.role = "user", .content = "plan"}));
  ASSERT_TRUE((*store)->AddExchangeForAgent(
      ctx_, key, {.role = "agent", .content = "planned", .agent = "scripted"}));
  ASSERT_TRUE((*store)->AddExchangeForAgent(ctx_, key, {.role = "user", .content = "ok"}));
  ASSERT_TRUE(runner_->ValidateGroupSession(ctx_, root_id_, key));

  kanban::TaskGroup group{.id = "group_1", .root_id = root_id_, .session_key = key};
  auto st = runner_->RunGroupTurn(ctx_, group, "Task #3 reports: done");
  ASSERT_TRUE(st) << st.error().Message();
  auto s = (*store)->Get(ctx_, key);
  ASSERT_TRUE(s);
  const auto& ex = (*s)->exchanges;
  ASSERT_GE(ex.size(), 2u);
  EXPECT_EQ(ex[ex.size() - 2].content, "Task #3 reports: done");
  EXPECT_EQ(ex[ex.size() - 1].content, "On it.");
  EXPECT_EQ(ex[ex.size() - 1].agent, "scripted");
  group.session_key = "gone";
  EXPECT_EQ(runner_->RunGroupTurn(ctx_, group, "x").error().Message(), "parent session not found");
}

TEST_F(TaskRunnerE2ETest, SessionReusePolicies) {
  Script script;
  script.Initialize();
  Build(script);
  auto made =
      chat_->CreateSession(ctx_, {.root_id = root_id_, .type = "chat", .agent = "scripted"});
  ASSERT_TRUE(made);
  const std::string existing = (*made)->key;

  kanban::AgentStageExecution exec;
  exec.root_id = root_id_;
  exec.task = {.id = "task_1", .task_number = 12, .task_template_name = " Deploy "};
  exec.stage = {.agent = "scripted", .model = "m1"};
  exec.prompt = "Ship   it\n now";
  auto ensure = [&] {
    auto k = runner_->EnsureAgentSession(ctx_, exec);
    EXPECT_TRUE(k) << k.error().Message();
    return k.value_or("");
  };
  auto name_of = [&](const std::string& key) {
    auto s = chat_->GetSession(ctx_, root_id_, key, 0, 0);
    return s && *s ? (*s)->name : std::string("?");
  };

  // task_main: the main session when it exists, a new one named after the task when not.
  exec.task.main_session_key = existing;
  EXPECT_EQ(ensure(), existing);
  exec.task.main_session_key = "gone";
  std::string fresh = ensure();
  EXPECT_NE(fresh, existing);
  EXPECT_EQ(name_of(fresh), "Deploy / #12");
  auto s = chat_->GetSession(ctx_, root_id_, fresh, 0, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->task_id, "task_1");
  EXPECT_EQ((*s)->model, "m1");
  // A run that names an existing session keeps it, unless the policy is always_new.
  exec.run.session_key = existing;
  EXPECT_EQ(ensure(), existing);
  exec.stage.session_reuse_policy = "always_new";
  EXPECT_NE(ensure(), existing);
  // same_stage without a run session: a new one, even with a main session.
  exec.stage.session_reuse_policy = "same_stage";
  exec.run.session_key.clear();
  exec.task.main_session_key = existing;
  EXPECT_NE(ensure(), existing);

  struct Case {
    std::string tmpl;
    int64_t number;
    std::string want;
  };
  const Case names[] = {{"", 12, "#12"}, {"Deploy", 0, "Deploy"}, {" ", 0, "Ship it now"}};
  exec.stage.session_reuse_policy = "always_new";
  for (const Case& c : names) {
    exec.task.task_template_name = c.tmpl;
    exec.task.task_number = c.number;
    EXPECT_EQ(name_of(ensure()), c.want);
  }

  // A session made for a stage that did not start goes again; the others stay.
  ASSERT_TRUE(runner_->RemoveAgentSession(ctx_, root_id_, fresh));
  EXPECT_EQ(name_of(fresh), "?");
  EXPECT_NE(name_of(existing), "?");
}

// What the agents' command-line calls do during their turns, done by the test at the same points:
// a task's agent reports its result with -from-task while its turn runs, and the parent agent
// completes the group in the turn that tells it the group is ready for acceptance. Everything
// else is the application context's own runner.
class ReportingRunner final : public kanban::Runner,
                              public kanban::GroupRunner,
                              public kanban::TaskExecutionStopper,
                              public kanban::TaskAgentValidator,
                              public kanban::TaskDeletedNotifier,
                              public kanban::GroupUpdatedNotifier {
 public:
  ReportingRunner(AppTaskRunner* inner, kanban::Service* board) : inner_(inner), board_(board) {}

  base::Result<kanban::WorktreeInfo> CreateTaskWorktree(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& name,
                                                        const std::string& mode,
                                                        const std::string& branch) override {
    return inner_->CreateTaskWorktree(ctx, root_id, name, mode, branch);
  }
  base::Result<std::string> EnsureAgentSession(const base::Context& ctx,
                                               const kanban::AgentStageExecution& e) override {
    return inner_->EnsureAgentSession(ctx, e);
  }
  base::Status RunAgentStage(const base::Context& ctx,
                             const kanban::AgentStageExecution& e) override {
    {
      std::lock_guard lock(mu_);
      order.push_back(e.task.id);
    }
    auto reported = board_->ManagedAction(
        ctx, e.root_id, e.task.id, "from-task",
        {.message = "done: " + e.run.stage_name + " of #" + std::to_string(e.task.task_number),
         .completed = true});
    if (!reported) return base::Unexpected(reported.error());
    return inner_->RunAgentStage(ctx, e);
  }
  void TaskUpdated(const std::string& root_id, const kanban::TaskDetail& d) override {
    inner_->TaskUpdated(root_id, d);
  }
  void TaskDeleted(const std::string& root_id, const std::string& task_id) override {
    inner_->TaskDeleted(root_id, task_id);
  }
  void GroupUpdated(const kanban::TaskGroup& g) override { inner_->GroupUpdated(g); }
  bool GroupSessionBusy(const std::string& root_id, const std::string& key) override {
    return inner_->GroupSessionBusy(root_id, key);
  }
  base::Status RunGroupTurn(const base::Context& ctx, const kanban::TaskGroup& g,
                            const std::string& prompt) override {
    {
      std::lock_guard lock(mu_);
      group_prompts.push_back(prompt);
    }
    if (advance_confirmed && prompt.find("当前阶段已完成") != std::string::npos) {
      // The parent approves each task whose agent stage is done, as the guide tells it to.
      for (size_t at = prompt.find("task_id="); at != std::string::npos;
           at = prompt.find("task_id=", at + 1)) {
        const size_t end = prompt.find('\n', at);
        const std::string id = prompt.substr(at + 8, end - at - 8);
        auto next = board_->Next(ctx, {.root_id = g.root_id, .task_id = id, .reason = "go on"});
        if (!next) return base::Unexpected(next.error());
      }
    }
    if (prompt.find("All tasks completed.") != std::string::npos) {
      auto done = board_->GroupAction(ctx, g.root_id, g.id, "complete",
                                      {.message = "accepted", .plan_version = g.plan_version});
      if (!done) return base::Unexpected(done.error());
    }
    return inner_->RunGroupTurn(ctx, g, prompt);
  }
  base::Status ValidateGroupSession(const base::Context& ctx, const std::string& root_id,
                                    const std::string& key) override {
    return inner_->ValidateGroupSession(ctx, root_id, key);
  }
  base::Status StopTaskExecution(const base::Context& ctx, const kanban::Task& t) override {
    return inner_->StopTaskExecution(ctx, t);
  }
  base::Status ValidateTaskAgent(const kanban::StageTemplate& s) override {
    return inner_->ValidateTaskAgent(s);
  }

  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order;
  }
  std::vector<std::string> GroupPrompts() {
    std::lock_guard lock(mu_);
    return group_prompts;
  }
  // Set before the runner is installed: group turns that ask for a stage's confirmation advance
  // the tasks they name.
  bool advance_confirmed = false;

 private:
  AppTaskRunner* inner_;
  kanban::Service* board_;
  std::mutex mu_;
  std::vector<std::string> order;
  std::vector<std::string> group_prompts;
};

TEST_F(TaskRunnerE2ETest, AParentChatOrchestratesAGroupOfThreeTasks) {
  Script script;
  script
      .Initialize()
      // The parent's own turn, in which it plans the work.
      .NewSession(R"({"sessionId":"P"})")
      .Expect("session/prompt", "pp1")
      .Update("P", TaskChunk("I will split this into three tasks."))
      .Reply("pp1", R"({"stopReason":"end_turn"})");
  // The tasks run one after the other, each in a chat session of its own.
  for (const std::string s : {"A", "B", "C"}) {
    script.NewSession(R"({"sessionId":")" + s + R"("})")
        .Expect("session/prompt", "p" + s)
        .Update(s, TaskChunk(s + " done."))
        .Reply("p" + s, R"({"stopReason":"end_turn"})");
  }
  // The acceptance turn in the parent session.
  script.Expect("session/prompt", "pp2")
      .Update("P", TaskChunk("All accepted."))
      .Reply("pp2", R"({"stopReason":"end_turn"})");
  Build(script);
  ReportingRunner reporting(runner_.get(), board_.get());
  board_->SetRunner(&reporting);
  auto tmpl = SaveBriefAndBuild("Part");
  ASSERT_TRUE(tmpl) << tmpl.error().Message();

  // The parent chat session and its first turn.
  const std::string parent_key = StartParent();
  ASSERT_FALSE(parent_key.empty());

  // What the parent's agent does through the command line: a group, a plan of three tasks where
  // the third needs the other two and the second the first, its publication.
  auto group = board_->CreateGroup(
      ctx_, {.root_id = root_id_, .session_key = parent_key, .title = "Three parts"});
  ASSERT_TRUE(group) << group.error().Message();
  auto item = [&](std::string ref, std::vector<std::string> deps) {
    return kanban::ChildPlanItem{
        .ref = ref,
        .task = {
            .depends_on = std::move(deps), .task_template_id = tmpl->id, .input = "part " + ref}};
  };
  auto graph = board_->CreateGroupTasks(ctx_, root_id_, group->id,
                                        {item("c", {"a", "b"}), item("a", {}), item("b", {"a"})});
  ASSERT_TRUE(graph) << graph.error().Message();
  std::map<int64_t, std::string> by_number;
  for (const kanban::TaskDetail& d : graph->tasks) by_number[d.task.task_number] = d.task.id;
  ASSERT_EQ(by_number.size(), 3u);
  const std::string c = by_number.begin()->second, a = std::next(by_number.begin())->second,
                    b = by_number.rbegin()->second;
  auto published = board_->GroupAction(ctx_, root_id_, group->id, "publish", {.plan_version = 1});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->block_reason, "publish_approval");
  // The user approves the plan.
  auto approved =
      board_->GroupAction(ctx_, root_id_, group->id, "approve-plan", {.plan_version = 1});
  ASSERT_TRUE(approved) << approved.error().Message();

  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto g = board_->GetGroupGraph(ctx_, root_id_, group->id);
        return g && g->group.status == "success";
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(board_->WaitIdle(ctx_));

  // The tasks ran in the order of their dependencies, each to success with its report.
  EXPECT_EQ(reporting.Order(), (std::vector<std::string>{a, b, c}));
  auto final_graph = board_->GetGroupGraph(ctx_, root_id_, group->id);
  ASSERT_TRUE(final_graph);
  std::set<std::string> sessions;
  for (const kanban::TaskDetail& d : final_graph->tasks) {
    EXPECT_EQ(d.task.status, "success") << d.task.id;
    EXPECT_FALSE(d.task.scheduler_admitted);
    ASSERT_EQ(d.stage_runs.size(), 2u);
    EXPECT_EQ(d.stage_runs[1].status, "success");
    EXPECT_EQ(d.stage_runs[1].result, "done: Build of #" + std::to_string(d.task.task_number));
    sessions.insert(d.task.main_session_key);
  }
  EXPECT_EQ(sessions.size(), 3u);
  // Acceptance was announced once for the plan's version, in the one group turn, which
  // completed the group from inside the parent's session.
  std::vector<std::string> prompts = reporting.GroupPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].starts_with("Velnor task group: root_id=" + root_id_ + " group_id=" +
                                     group->id + " plan_version=1\n\nAll tasks completed."))
      << prompts[0];
  EXPECT_NE(prompts[0].find("\nTask #1 id=" + c + " status=success"), std::string::npos);
  EXPECT_TRUE(final_graph->messages.empty());
  auto parent_now = chat_->GetSession(ctx_, root_id_, parent_key, 0, 0);
  ASSERT_TRUE(parent_now && *parent_now);
  const auto& ex = (*parent_now)->exchanges;
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[2].content, prompts[0]);
  EXPECT_EQ(ex[3].content, "All accepted.");
  // Each task's turn was a chat turn of its own session, with the orchestration hint.
  auto task_a = board_->GetTask(ctx_, root_id_, a);
  ASSERT_TRUE(task_a);
  auto session_a = chat_->GetSession(ctx_, root_id_, task_a->task.main_session_key, 0, 0);
  ASSERT_TRUE(session_a && *session_a);
  ASSERT_EQ((*session_a)->exchanges.size(), 2u);
  EXPECT_TRUE((*session_a)
                  ->exchanges[0]
                  .content.starts_with("Build part a\n\nRead velnor -orchestration for CLI usage."))
      << (*session_a)->exchanges[0].content;
  EXPECT_EQ((*session_a)->exchanges[1].content, "A done.");

  // The browser heard of the group's end.
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
    for (const auto& f : fs) {
      if (f.at("type").as_string() == "task-group.updated" &&
          f.at("payload").at("group").at("status").as_string() == "success") {
        return true;
      }
    }
    return false;
  }));

  // Deleting the parent session removes the group and hands back its tasks' sessions.
  auto removed = app_->DeleteSessionTaskGroups(ctx_, root_id_, {parent_key});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(std::set<std::string>(removed->begin(), removed->end()), sessions);
  EXPECT_TRUE(board_->ListGroups(ctx_, root_id_)->empty());
}

// A group planned with the shipped default template (需求 user, 实现 agent, 验收 user) runs to
// its end: published and approved, each task delivers its agent stage, the parent approves it
// on to the acceptance stage, the user accepts it there, and the parent completes the group.
TEST_F(TaskRunnerE2ETest, AGroupOfTheDefaultTemplateRunsFromPublicationToCompletion) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"P"})")
      .Expect("session/prompt", "pp1")
      .Update("P", TaskChunk("Two tasks, one after the other."))
      .Reply("pp1", R"({"stopReason":"end_turn"})");
  for (const std::string s : {"A", "B"}) {
    script.NewSession(R"({"sessionId":")" + s + R"("})")
        .Expect("session/prompt", "p" + s)
        .Update(s, TaskChunk(s + " built."))
        .Reply("p" + s, R"({"stopReason":"end_turn"})")
        .Expect("session/prompt", "pc" + s)
        .Update("P", TaskChunk("On to acceptance."))
        .Reply("pc" + s, R"({"stopReason":"end_turn"})");
  }
  script.Expect("session/prompt", "pp2")
      .Update("P", TaskChunk("All accepted."))
      .Reply("pp2", R"({"stopReason":"end_turn"})");
  Build(script);
  templates_ = kanban::NewTemplateStoreAt(
      At("state"),
      {.seed_paths = std::vector<std::string>{base::paths::Join(
           {testutil::SourceDir(), "server/internal/kanban/share/task_template.json"})}});
  board_->Close();
  board_ = kanban::NewService(templates_.get(), app_.get());
  app_->SetKanbanService(board_.get());
  ReportingRunner reporting(runner_.get(), board_.get());
  reporting.advance_confirmed = true;
  board_->SetRunner(&reporting);
  auto listed = templates_->ListTaskTemplates();
  ASSERT_TRUE(listed && !listed->empty());
  const kanban::TaskTemplate& tmpl = listed->front();
  ASSERT_EQ(tmpl.stages.size(), 3u);
  ASSERT_EQ(tmpl.stages.back().snapshot.role, "user");

  const std::string parent_key = StartParent();
  ASSERT_FALSE(parent_key.empty());
  auto group = board_->CreateGroup(
      ctx_, {.root_id = root_id_, .session_key = parent_key, .title = "Two parts"});
  ASSERT_TRUE(group) << group.error().Message();
  auto item = [&](std::string ref, std::vector<std::string> deps) {
    return kanban::ChildPlanItem{.ref = ref,
                                 .task = {.depends_on = std::move(deps),
                                          .agent = "scripted",
                                          .task_template_id = tmpl.id,
                                          .input = "part " + ref}};
  };
  auto graph =
      board_->CreateGroupTasks(ctx_, root_id_, group->id, {item("a", {}), item("b", {"a"})});
  ASSERT_TRUE(graph) << graph.error().Message();
  std::map<int64_t, std::string> by_number;
  for (const kanban::TaskDetail& d : graph->tasks) by_number[d.task.task_number] = d.task.id;
  const std::string a = by_number.begin()->second, b = by_number.rbegin()->second;
  ASSERT_TRUE(board_->GroupAction(ctx_, root_id_, group->id, "publish", {.plan_version = 1}));
  ASSERT_TRUE(board_->GroupAction(ctx_, root_id_, group->id, "approve-plan", {.plan_version = 1}));

  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    // Delivered, then approved on by the parent: the task waits for the user's acceptance.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto d = board_->GetTask(ctx_, root_id_, id);
          return d && d->task.current_stage_index == 2 && d->task.status == "waiting_user";
        },
        std::chrono::seconds(120)));
    auto early = board_->GroupAction(ctx_, root_id_, group->id, "complete",
                                     {.message = "too soon", .plan_version = 1});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Message(),
              "task #" + std::to_string(board_->GetTask(ctx_, root_id_, id)->task.task_number) +
                  " is not effectively complete");
    auto accepted = board_->Next(ctx_, {.root_id = root_id_, .task_id = id, .reason = "good"});
    ASSERT_TRUE(accepted) << accepted.error().Message();
    EXPECT_EQ(accepted->task.status, "success");
    EXPECT_FALSE(accepted->task.completed_at.empty());
    EXPECT_EQ(accepted->stage_runs.back().status, "approved");
  }
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto g = board_->GetGroupGraph(ctx_, root_id_, group->id);
        return g && g->group.status == "success";
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  EXPECT_EQ(reporting.Order(), (std::vector<std::string>{a, b}));
  auto final_graph = board_->GetGroupGraph(ctx_, root_id_, group->id);
  ASSERT_TRUE(final_graph);
  for (const kanban::TaskDetail& d : final_graph->tasks) {
    EXPECT_EQ(d.task.status, "success");
    ASSERT_EQ(d.stage_runs.size(), 3u);
    EXPECT_EQ(d.stage_runs[1].result, "done: 实现 of #" + std::to_string(d.task.task_number));
  }
}

// A stage ends by the order of its turn, not after a quiet period: its result holds the output
// the agent sent right before it answered the prompt, every event of the turn reaches the
// session's clients before its one "session.done", and the stage never waits for quiet.
TEST_F(TaskRunnerE2ETest, AStageEndsWithItsTurnAndKeepsItsLastOutput) {
  constexpr int kChunks = 20;
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", TaskChunk("Planned."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2");
  std::string reply;
  for (int i = 0; i < kChunks; ++i) {
    script.Update("S1", TaskChunk("c" + std::to_string(i) + " "));
    reply += "c" + std::to_string(i) + " ";
  }
  script.Update("S1", TaskChunk("The end.")).Reply("p2", R"({"stopReason":"end_turn"})");
  reply += "The end.";
  Build(script);
  kanban::StageTemplate plan = Stage("Plan", "agent", "Plan {previous_input}");
  plan.auto_advance = false;  // the task waits after it, so that the browser can join
  auto tmpl = templates_->SaveTaskTemplate(
      {.name = "Feature",
       .stages = {{.position = 0, .snapshot = Stage("Brief", "user")},
                  {.position = 1, .snapshot = plan},
                  {.position = 2, .snapshot = Stage("Build", "agent", "Build it")}}});
  ASSERT_TRUE(tmpl) << tmpl.error().Message();
  auto made = board_->CreateTask(
      ctx_, {.root_id = root_id_, .task_template_id = tmpl->id, .input = "the login page"});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = made->task.id;
  auto status = [&] {
    auto d = board_->GetTask(ctx_, root_id_, id);
    return d ? d->task.status : std::string();
  };
  ASSERT_TRUE(board_->Next(ctx_, {.root_id = root_id_, .task_id = id}));
  ASSERT_TRUE(testutil::Eventually([&] { return status() == "waiting_user"; }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  const std::string key = board_->GetTask(ctx_, root_id_, id)->task.main_session_key;
  ASSERT_FALSE(key.empty());
  app_->GetSessionStreamHub()->BindSessionClient(key, "browser");

  base::CaptureLogs(true);
  ASSERT_TRUE(board_->Next(ctx_, {.root_id = root_id_, .task_id = id}));
  ASSERT_TRUE(testutil::Eventually([&] { return status() == "success"; }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_EQ(logs.find("session.done.wait_timeout"), std::string::npos) << logs;

  auto s = session::NewManager(*app_->GetRoot(root_id_), *env_)->Get(ctx_, key);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_FALSE((*s)->exchanges.empty());
  EXPECT_EQ((*s)->exchanges.back().role, "agent");
  EXPECT_EQ((*s)->exchanges.back().content, reply);

  // The browser got the turn's chunks, the last one included, and then its one done.
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
    for (const auto& f : fs) {
      if (f.at("type").as_string() == "session.done") return true;
    }
    return false;
  }));
  int chunks = 0, dones = 0, after_done = 0;
  std::string streamed;
  for (const auto& f : browser_->Frames()) {
    const std::string type(f.at("type").as_string());
    if (type != "session.stream" && type != "session.done") continue;
    if (f.at("payload").at("session_key").as_string() != key) continue;
    if (type == "session.done") {
      ++dones;
      continue;
    }
    if (dones > 0) ++after_done;
    const auto& ev = f.at("payload").at("event").as_object();
    if (ev.at("type").as_string() != "message_chunk") continue;
    ++chunks;
    streamed += std::string(ev.at("data").at("content").as_string());
  }
  EXPECT_EQ(dones, 1);
  EXPECT_EQ(after_done, 0);
  EXPECT_EQ(chunks, kChunks + 1);
  EXPECT_EQ(streamed, reply);
}

// A turn that the agent fails parks the task with the error, through the real runner; a task
// whose agent is not a configured one is refused at its creation.
TEST_F(TaskRunnerE2ETest, AFailedTurnAndAnUnknownAgent) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .ReplyError("p1", R"({"code":-32603,"message":"model overloaded"})");
  with_prober_ = true;
  Build(script);
  auto tmpl = SaveBriefAndBuild("Feature");
  ASSERT_TRUE(tmpl) << tmpl.error().Message();
  auto refused = board_->CreateTask(
      ctx_, {.agent = "nobody", .root_id = root_id_, .task_template_id = tmpl->id, .input = "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown agent \"nobody\"; query available agents first");

  auto made = board_->CreateTask(
      ctx_, {.root_id = root_id_, .task_template_id = tmpl->id, .input = "the login page"});
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = made->task.id;
  ASSERT_TRUE(board_->Next(ctx_, {.root_id = root_id_, .task_id = id}));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto d = board_->GetTask(ctx_, root_id_, id);
    return d && !d->task.aux_flags.session_error.empty();
  }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  auto d = board_->GetTask(ctx_, root_id_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.status, "waiting_user");
  EXPECT_NE(d->task.aux_flags.session_error.find("model overloaded"), std::string::npos)
      << d->task.aux_flags.session_error;
  EXPECT_EQ(d->stage_runs.back().status, "fail");
  EXPECT_FALSE(d->stage_runs.back().finished_at.empty());
  bool recorded = false;
  for (const kanban::TaskEvent& e : d->events)
    recorded = recorded || e.type == "agent_session_error";
  EXPECT_TRUE(recorded);
}

// A cancel that lands while the stage's turn is being set up (the agent has not yet answered
// "session/new") ends the turn as a cancel: the opening's own cancellation error is no agent
// error, so the task keeps no session error, no "agent_session_error" event is recorded and
// the session's clients get no "error" event.
TEST_F(TaskRunnerE2ETest, ACancelWhileTheTurnIsSetUpIsNoAgentError) {
  Script script;
  script.Initialize().Expect("session/new", "n1").Expect("$/cancel_request");
  Build(script);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartBuild(&id));
  ASSERT_TRUE(testutil::Eventually([&] { return !program_->Received("session/new").empty(); }));
  const std::string key = board_->GetTask(ctx_, root_id_, id)->task.main_session_key;
  ASSERT_FALSE(key.empty());
  app_->GetSessionStreamHub()->BindSessionClient(key, "browser");
  auto cancelled = board_->Cancel(ctx_, {.root_id = root_id_, .task_id = id});
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
    for (const auto& f : fs) {
      if (f.at("type").as_string() == "session.done" &&
          f.at("payload").at("session_key").as_string() == key) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));

  auto d = board_->GetTask(ctx_, root_id_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.status, "cancelled");
  EXPECT_EQ(d->task.aux_flags.session_error, "");
  for (const kanban::TaskEvent& e : d->events) EXPECT_NE(e.type, "agent_session_error");
  for (const auto& f : browser_->Frames()) {
    if (f.at("type").as_string() != "session.stream") continue;
    EXPECT_NE(f.at("payload").at("event").at("type").as_string(), "error") << base::json::Write(f);
  }
}

// A stage's turn that the user stops is not the stage's success: its run fails with the
// interrupted notice and the task is paused with its slot given back, as a turn the service's
// stop cut off; the message the user sent while it ran waits in the queue and runs after it.
TEST_F(TaskRunnerE2ETest, AStageTheUserStopsIsInterruptedAndTheQueuedMessageRunsAfterIt) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", TaskChunk("Half"))
      .Expect("session/cancel")
      .Reply("p1", R"({"stopReason":"cancelled"})")
      .Expect("session/prompt", "p2")
      .Update("S1", TaskChunk("Answered."))
      .Reply("p2", R"({"stopReason":"end_turn"})");
  Build(script);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartBuild(&id));
  ASSERT_TRUE(testutil::Eventually([&] { return !program_->Received("session/prompt").empty(); }));
  const std::string key = board_->GetTask(ctx_, root_id_, id)->task.main_session_key;
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(turns_->Running(root_id_, key));
  EXPECT_TRUE(
      turns_->Submit({.root_id = root_id_,
                      .key = key,
                      .session_type = "chat",
                      .user = PendingUserMessage{.agent = "scripted", .content = "meanwhile"}}));
  ASSERT_TRUE(turns_->Cancel(ctx_, root_id_, key, TurnCanceller::kUser));

  ASSERT_TRUE(
      testutil::Eventually([&] { return program_->Received("session/prompt").size() == 2; }));
  EXPECT_NE(base::json::Write(program_->Received("session/prompt")[1]).find("meanwhile"),
            std::string::npos);
  ASSERT_TRUE(testutil::Eventually([&] { return !turns_->Running(root_id_, key); }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  auto d = board_->GetTask(ctx_, root_id_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.status, "paused");
  EXPECT_FALSE(d->task.scheduler_admitted);
  EXPECT_EQ(d->stage_runs.back().status, "fail");
  std::vector<std::string> events;
  for (const kanban::TaskEvent& e : d->events) events.push_back(e.type);
  EXPECT_NE(std::find(events.begin(), events.end(), "execution_interrupted"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "stage_succeeded"), events.end());
}

// An agent's error is the stage's failure even when its text reads as a cancel: nobody
// cancelled the turn. The task waits for the user with the error, and the run failed.
void TaskRunnerE2ETest::ExpectStageFailsWith(const Script& script, const std::string& text) {
  Build(script);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartBuild(&id));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto d = board_->GetTask(ctx_, root_id_, id);
    return d && d->stage_runs.back().status != "running" &&
           d->stage_runs.back().status != "pending" && !d->stage_runs.back().finished_at.empty();
  }));
  ASSERT_TRUE(board_->WaitIdle(ctx_));
  auto d = board_->GetTask(ctx_, root_id_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->task.status, "waiting_user");
  EXPECT_EQ(d->stage_runs.back().status, "fail");
  EXPECT_NE(d->task.aux_flags.session_error.find(text), std::string::npos)
      << d->task.aux_flags.session_error;
  for (const kanban::TaskEvent& e : d->events) EXPECT_NE(e.type, "stage_succeeded");
}

TEST_F(TaskRunnerE2ETest, APromptErrorThatReadsAsACancelFailsTheStage) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .ReplyError("p1", R"({"code":-32603,"message":"the model provider cancelled the request"})");
  ExpectStageFailsWith(script, "the model provider cancelled the request");
}

TEST_F(TaskRunnerE2ETest, ASessionOpenErrorThatReadsAsACancelFailsTheStage) {
  Script script;
  script.Initialize()
      .Expect("session/new", "n1")
      .ReplyError("n1",
                  R"({"code":-32603,"message":"login cancelled: run the agent once to log in"})");
  ExpectStageFailsWith(script, "login cancelled: run the agent once to log in");
}

// The session made for a stage that then did not start goes again also once the board has
// closed (the service stops while the session is being made): the removal does not go through
// the board, so no unused session is left for the task after the restart.
TEST_F(TaskRunnerE2ETest, TheUnusedSessionOfAStageGoesAfterTheBoardClosed) {
  Script script;
  script.Initialize();
  Build(script);
  auto made = chat_->CreateSession(ctx_, {.root_id = root_id_,
                                          .type = "chat",
                                          .task_id = "t1",
                                          .agent = "scripted",
                                          .name = "Feature / #1"});
  ASSERT_TRUE(made) << made.error().Message();
  board_->Close();
  auto removed = runner_->RemoveAgentSession(base::Background(), root_id_, (*made)->key);
  ASSERT_TRUE(removed) << removed.error().Message();
  auto left = chat_->GetSession(ctx_, root_id_, (*made)->key, 0, 0);
  EXPECT_TRUE(!left || *left == nullptr);
}

TEST_F(TaskRunnerE2ETest, TaskFlagsFollowTheTasksSession) {
  Script script;
  script.Initialize();
  Build(script);
  auto tmpl = templates_->SaveTaskTemplate(
      {.name = "Feature", .stages = {{.position = 0, .snapshot = Stage("Brief", "user")}}});
  ASSERT_TRUE(tmpl);
  auto task = board_->CreateTask(ctx_, {.root_id = root_id_, .task_template_id = tmpl->id});
  ASSERT_TRUE(task);
  const std::string id = task->task.id;
  auto bound = chat_->CreateSession(
      ctx_, {.root_id = root_id_, .type = "chat", .task_id = id, .agent = "scripted"});
  auto plain =
      chat_->CreateSession(ctx_, {.root_id = root_id_, .type = "chat", .agent = "scripted"});
  ASSERT_TRUE(bound && plain);
  const std::string key = (*bound)->key;
  auto flags = [&] { return board_->GetTask(ctx_, root_id_, id)->task.aux_flags; };
  auto tool = [](std::string type, std::string kind, std::string status) {
    return StreamEvent{std::move(type),
                       MakeJson(boost::json::object{{"kind", kind}, {"status", status}}), ""};
  };

  app_->UpdateTaskAuxFlagsFromEvent(root_id_, key, tool("tool_call", "ask_user", "running"));
  EXPECT_TRUE(flags().ask_user_waiting);
  app_->UpdateTaskAuxFlagsFromEvent(root_id_, key,
                                    tool("tool_call_update", "ask_user", " complete "));
  EXPECT_FALSE(flags().ask_user_waiting);
  app_->UpdateTaskAuxFlagsFromEvent(root_id_, key, tool("tool_call", "task", "running"));
  app_->UpdateTaskAuxFlagsFromEvent(root_id_, key, {"plan_update", nullptr, ""});
  app_->UpdateTaskSessionErrorForSession(root_id_, key, "  ");
  EXPECT_TRUE(flags().has_task);
  EXPECT_TRUE(flags().has_plan);
  EXPECT_EQ(flags().session_error, "");
  app_->UpdateTaskSessionErrorForSession(root_id_, key, " agent died ");
  EXPECT_EQ(flags().session_error, "agent died");
  // A session without a task changes nothing.
  const size_t events = board_->GetTask(ctx_, root_id_, id)->events.size();
  app_->UpdateTaskAuxFlagsFromEvent(root_id_, (*plain)->key, {"todo_update", nullptr, ""});
  EXPECT_FALSE(flags().has_todos);
  app_->ClearTaskAuxFlagsForSession(root_id_, key);
  EXPECT_EQ(flags(), kanban::TaskAuxFlags{});
  EXPECT_EQ(board_->GetTask(ctx_, root_id_, id)->events.size(), events + 1);
  // A finished task ignores a question.
  ASSERT_TRUE(board_->Cancel(ctx_, {.root_id = root_id_, .task_id = id}));
  app_->UpdateTaskAuxFlagsFromEvent(root_id_, key, tool("tool_call", "ask_user", "running"));
  EXPECT_FALSE(flags().ask_user_waiting);
}

}  // namespace
}  // namespace velnor::api
