// A test fixture for task groups: the board's scripted runner that also speaks for parent chat
// sessions (known sessions, busy sessions, group turns that record their prompts and run a
// script), records deletions and stops, and helpers that make a group with a published plan.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/kanban/internal/service_test_env.h"

namespace velnor::kanban {

class GroupFakeRunner : public FakeRunner,
                        public GroupRunner,
                        public TaskDeletedNotifier,
                        public TaskExecutionStopper {
 public:
  bool GroupSessionBusy(const std::string&, const std::string& session_key) override {
    std::lock_guard lock(mu_);
    return busy.contains(session_key);
  }
  base::Status RunGroupTurn(const base::Context& ctx, const TaskGroup& group,
                            const std::string& prompt) override {
    std::function<base::Status(const TaskGroup&, const std::string&)> hook;
    {
      std::unique_lock lock(mu_);
      group_turns.push_back(prompt);
      group_turn_groups.push_back(group.id);
      ++group_turns_now;
      max_group_turns = std::max(max_group_turns, group_turns_now);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_groups || ctx.Done(); });
      hook = on_group_turn;
    }
    base::Status st = hook ? hook(group, prompt) : base::Status();
    {
      std::lock_guard lock(mu_);
      --group_turns_now;
      ++group_turns_done;
    }
    cv_.notify_all();
    return st;
  }
  base::Status ValidateGroupSession(const base::Context&, const std::string&,
                                    const std::string& session_key) override {
    std::lock_guard lock(mu_);
    if (!sessions.contains(session_key)) {
      return base::Unexpected(base::NewError("parent session not found"));
    }
    return {};
  }
  void TaskDeleted(const std::string& root_id, const std::string& task_id) override {
    std::lock_guard lock(mu_);
    deleted.push_back(root_id + " " + task_id);
  }
  base::Status StopTaskExecution(const base::Context&, const Task& task) override {
    {
      std::lock_guard lock(mu_);
      stopped.push_back(task.id);
      hold = false;  // the agent's turn ends, as a cancelled chat turn does
    }
    cv_.notify_all();
    return {};
  }
  void ReleaseGroups() {
    {
      std::lock_guard lock(mu_);
      hold_groups = false;
    }
    cv_.notify_all();
  }

  // Under mu_.
  std::set<std::string> sessions{"parent"};
  std::set<std::string> busy;
  std::vector<std::string> group_turns;  // prompts
  std::vector<std::string> group_turn_groups;
  int group_turns_now = 0, max_group_turns = 0, group_turns_done = 0;
  bool hold_groups = false;
  std::vector<std::string> deleted;
  std::vector<std::string> stopped;
  std::function<base::Status(const TaskGroup&, const std::string&)> on_group_turn;
};

class GroupTestBase : public ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    service_->SetRunner(&group_runner_);
  }

  TaskGroup NewGroup(std::string title = "g", std::string session = "parent") {
    auto g = service_->CreateGroup(
        ctx_, {.root_id = root_.id, .session_key = std::move(session), .title = std::move(title)});
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
    return g ? *g : TaskGroup{};
  }
  static ChildPlanItem Item(std::string ref, std::string tmpl, std::vector<std::string> deps = {},
                            std::string input = "do the part") {
    return ChildPlanItem{.ref = std::move(ref),
                         .task = {.depends_on = std::move(deps),
                                  .task_template_id = std::move(tmpl),
                                  .input = std::move(input)}};
  }
  // The plan's tasks by ref, in item order.
  std::vector<std::string> Plan(const TaskGroup& g, const std::vector<ChildPlanItem>& items) {
    auto before = service_->GetGroupGraph(ctx_, root_.id, g.id);
    std::set<std::string> known;
    if (before) {
      for (const TaskDetail& d : before->tasks) known.insert(d.task.id);
    }
    auto graph = service_->CreateGroupTasks(ctx_, root_.id, g.id, items);
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : graph.error().Message());
    std::vector<std::pair<int64_t, std::string>> fresh;
    if (graph) {
      for (const TaskDetail& d : graph->tasks) {
        if (!known.contains(d.task.id)) fresh.emplace_back(d.task.task_number, d.task.id);
      }
    }
    std::sort(fresh.begin(), fresh.end());
    std::vector<std::string> out;
    for (auto& [n, id] : fresh) out.push_back(id);
    return out;
  }
  TaskGroup Group(const std::string& id) {
    auto graph = service_->GetGroupGraph(ctx_, root_.id, id);
    EXPECT_TRUE(graph.has_value());
    return graph ? graph->group : TaskGroup{};
  }
  base::Result<TaskGroup> Act(const TaskGroup& g, const std::string& op, ManagedInput in = {}) {
    return service_->GroupAction(ctx_, root_.id, g.id, op, in);
  }
  // Publishes and approves the group's plan at its current version.
  void Approve(const std::string& group_id) {
    TaskGroup g = Group(group_id);
    ASSERT_TRUE(Act(g, "publish", {.plan_version = g.plan_version}).has_value());
    auto ok = Act(g, "approve-plan", {.plan_version = g.plan_version});
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  // A task of tmpl (a user stage, an agent stage, then a user stage) in a new approved group,
  // moved on by the user's next to that second user stage, where it waits; its id.
  std::string GroupedTaskAtSecondUserStage(const std::string& tmpl) {
    TaskGroup g = NewGroup();
    const std::string id = Plan(g, {Item("a", tmpl)})[0];
    Approve(g.id);
    Idle();
    EXPECT_TRUE(service_->Next(ctx_, Req(id)).has_value());
    Idle();
    EXPECT_EQ(Get(id).current_stage_index, 2);
    EXPECT_EQ(Get(id).status, "waiting_user");
    return id;
  }
  base::Result<TaskDetail> Managed(const std::string& task_id, const std::string& op,
                                   ManagedInput in) {
    return service_->ManagedAction(ctx_, root_.id, task_id, op, in);
  }
  // The events of the database of one type, as "task_id receiver type payload" lines.
  std::string EventRows(const std::string& where) {
    return Sql(
        "SELECT task_id||' '||receiver_task_id||' '||type||' '||payload_json FROM "
        "task_events WHERE " +
        where + " ORDER BY created_at,id");
  }
  template <class T>
  T G(const std::function<T()>& read) {
    return group_runner_.Locked<T>(read);
  }

  GroupFakeRunner group_runner_;
};

}  // namespace velnor::kanban
