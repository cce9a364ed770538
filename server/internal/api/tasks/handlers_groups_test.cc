// The task orchestration routes through real HTTP requests to an in-process server over a real
// application context, chat use cases and task board; no agent runs (the group is paused before
// its plan is approved).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
using testing::ErrorText;

// Builds the real stack under the HTTP server and drives it with JSON requests. SetUp creates one
// project root, one two-stage template and one parent session, whose ids the tests put into their
// bodies. The board is built but not yet handed to the application, so a test calls Attach before
// it uses board routes. Call sends a request and With adds the root id that the body of a write
// carries. TearDown closes the server, then the board, then takes the board away from the
// application.
class GroupHandlers : public testing::HandlerStack {
 protected:
  // The order follows the raw pointers: each object receives pointers to ones made before it, from
  // the application to the chat service, the live context, the turns and the runner, and last the
  // board. ASSERT_NO_FATAL_FAILURE is needed around the helpers because a failed ASSERT inside one
  // returns only from that helper.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-group-handlers-", {"proj"}));
    auto r = dirs_->UpsertWithMetaLocation(At("proj"), "project");
    ASSERT_TRUE(r.status);
    root_ = r.root.id;
    ASSERT_NO_FATAL_FAILURE(Serve());
    chat_ = std::make_unique<usecase::Service>(app_.get());
    live_ = std::make_unique<AppLiveContext>(app_.get(), chat_.get());
    turns_ = std::make_unique<SessionTurns>(app_->GetSessionStreamHub(), live_.get(), chat_.get());
    runner_ = std::make_unique<AppTaskRunner>(app_.get(), chat_.get(), app_->GetSessionStreamHub(),
                                              live_.get(), turns_.get());
    // No seed paths are given, so the test saves the one template it needs itself.
    templates_ = kanban::NewTemplateStoreAt(state_, {.seed_paths = std::vector<std::string>{}});
    board_ = kanban::NewService(templates_.get(), app_.get());
    board_->SetRunner(runner_.get());
    // The first stage belongs to the user and the second to an agent. A planned task therefore
    // carries its input in stage run 0, where the tests look for it.
    auto tmpl = templates_->SaveTaskTemplate(
        {.name = "Part",
         .stages = {
             {.position = 0, .snapshot = {.name = "Brief", .role = "user"}},
             {.position = 1, .snapshot = {.name = "Build", .role = "agent", .agent = "codex"}}}});
    ASSERT_TRUE(tmpl);
    tmpl_ = tmpl->id;
    auto parent = chat_->CreateSession(ctx_, {.root_id = root_, .type = "chat"});
    ASSERT_TRUE(parent);
    parent_ = (*parent)->key;
  }
  // GoogleTest calls this even after a fatal failure in SetUp, hence the null checks on the board
  // and the application. The server closes first so that no request arrives while the board shuts
  // down, and the application's pointer is cleared before board_ is destroyed.
  void TearDown() override {
    http_.Close();
    if (board_) board_->Close();
    if (app_) app_->SetKanbanService(nullptr);
  }
  void Attach() { app_->SetKanbanService(board_.get()); }
  // An omitted body is sent as "{}" for methods other than GET. A test that needs a truly empty or
  // malformed body calls http_ directly.
  testing::HTTPReply Call(std::string method, const std::string& path, json::object body = {},
                          net::Headers headers = {}) {
    // A GET goes without a body (the client would turn it into a POST).
    std::string text = method == "GET" ? "" : json::serialize(body);
    return http_.Call(std::move(method), path, std::move(text), std::move(headers));
  }
  // Sets root_id on a copy of the body, replacing one already there. GET requests name the root in
  // the query instead.
  json::object With(json::object o) {
    o["root_id"] = root_;
    return o;
  }

  std::string root_, tmpl_, parent_;
  // Members are destroyed in reverse order of declaration, so the board goes before the templates
  // and the runner, and the runner before the turns, live context and chat service it points to.
  // Keep this order when adding a member.
  std::unique_ptr<usecase::Service> chat_;
  std::unique_ptr<AppLiveContext> live_;
  std::unique_ptr<SessionTurns> turns_;
  std::unique_ptr<AppTaskRunner> runner_;
  std::unique_ptr<kanban::TemplateStore> templates_;
  std::unique_ptr<kanban::Service> board_;
  base::Context ctx_ = base::Background();
};

// Attach is not called here, so each reply shows which check comes before the one for a board.
TEST_F(GroupHandlers, WithoutABoardAndBeforeTheBoard) {
  // The command line's approval is refused before anything else, the body unread.
  net::Headers cli;
  cli.Set("X-Velnor-Local-CLI-Token", "t");
  auto approve = http_.Call("POST", "/api/task-groups/g1/approve-plan", "", cli);
  EXPECT_EQ(approve.status, 403);
  EXPECT_EQ(ErrorText(approve.body), "first publication requires user approval");
  auto none = Call("GET", "/api/task-groups?root=" + root_);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(ErrorText(none.body), "kanban service not configured");
  // The body is not JSON and there is no board, yet the answer is 404: the operation's name is
  // checked before both.
  auto unknown = http_.Call("POST", "/api/tasks/t1/orchestration/finish", "not json");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorText(unknown.body), "unknown task operation");
}

// The summary list names each task's dependencies, as its detail does, on every page; the whole
// list leaves them out as before.
TEST_F(GroupHandlers, TheSummaryListNamesEachTasksDependencies) {
  Attach();
  auto made = Call("POST", "/api/task-groups", With({{"session_key", parent_}, {"title", "T"}}));
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string group(made.body.at("id").as_string());
  // Four tasks: b after a, c after a and b, d after none.
  auto item = [&](const char* ref, json::array deps) {
    return json::object{{"ref", ref},
                        {"task_template_id", tmpl_},
                        {"input", std::string("part ") + ref},
                        {"depends_on", std::move(deps)}};
  };
  json::array plan = {item("a", {}), item("b", {"a"}), item("c", {"b", "a"}), item("d", {})};
  auto planned = Call("POST", "/api/task-groups/" + group + "/plan", With({{"tasks", plan}}));
  ASSERT_EQ(planned.status, 200) << planned.raw;
  std::map<std::string, std::string> id;  // by ref
  for (const auto& t : planned.body.at("tasks").as_array()) {
    const std::string input(t.at("stage_runs").at(0).at("input").as_string());
    // Drops the five characters of "part ", so "part c" gives the key "c".
    id[input.substr(5)] = std::string(t.at("task").at("id").as_string());
  }
  // Stops here if a ref is missing, since the operator[] lookups below would quietly insert empty
  // ids.
  ASSERT_EQ(id.size(), 4u);
  // The plan lists c's dependencies as b, a, but the expected list is sorted by id: the reply's
  // order follows the ids, not the plan.
  std::vector<std::string> both = {id["a"], id["b"]};
  std::sort(both.begin(), both.end());
  const std::map<std::string, std::vector<std::string>> want = {
      {id["a"], {}}, {id["b"], {id["a"]}}, {id["c"], both}, {id["d"], {}}};

  // One page of all four, then each task alone on its page (by its number, in plan order).
  std::map<std::string, std::vector<std::string>> got;
  // Collects into got by task id. Comparing whole maps afterwards reveals a missing task and an
  // unexpected one as well as wrong dependencies.
  auto take = [&](const json::array& items) {
    for (const auto& it : items) {
      std::vector<std::string> deps;
      for (const auto& d : it.at("depends_on").as_array()) deps.emplace_back(d.as_string());
      got[std::string(it.at("id").as_string())] = deps;
    }
  };
  auto page = Call("GET", "/api/tasks?root=" + root_ + "&summary=1");
  ASSERT_EQ(page.status, 200) << page.raw;
  take(page.body.at("items").as_array());
  EXPECT_EQ(got, want);
  got.clear();
  for (const auto& [ref, task] : id) {
    // Turns the ref into the task's number on this fresh board: "a" gives 1 and "c" gives 2 + 1 =
    // 3.
    auto one = Call("GET", "/api/tasks?root=" + root_ +
                               "&summary=1&task_number=" + std::to_string(ref[0] - 'a' + 1));
    ASSERT_EQ(one.status, 200) << one.raw;
    ASSERT_EQ(one.body.at("items").as_array().size(), 1u) << one.raw;
    take(one.body.at("items").as_array());
  }
  EXPECT_EQ(got, want);

  auto whole = Call("GET", "/api/tasks?root=" + root_);
  ASSERT_EQ(whole.status, 200) << whole.raw;
  ASSERT_EQ(whole.body.at("items").as_array().size(), 4u);
  for (const auto& d : whole.body.at("items").as_array()) {
    EXPECT_FALSE(d.at("task").as_object().contains("depends_on")) << json::serialize(d);
  }
}

// One group goes through its whole life, and the steps depend on each other: the plan version
// starts at 1, is 2 after the context changes and reads 3 near the end. Inserting a step that
// alters the group shifts the later expectations.
TEST_F(GroupHandlers, AGroupFromCreationToApproval) {
  Attach();
  // A session key of one space counts as missing, with a different message from an unknown key.
  auto blank = Call("POST", "/api/task-groups", With({{"session_key", " "}}));
  EXPECT_EQ(blank.status, 409);
  EXPECT_EQ(ErrorText(blank.body), "parent session_key required");
  auto missing = Call("POST", "/api/task-groups", With({{"session_key", "nope"}}));
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(ErrorText(missing.body), "parent session not found");
  // The status in the body has no effect: the new group is active, not "success".
  auto made = Call("POST", "/api/task-groups",
                   With({{"session_key", parent_}, {"title", "T"}, {"status", "success"}}));
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body.at("status"), "active");
  const std::string id(made.body.at("id").as_string());
  const std::string base = "/api/task-groups/" + id;

  auto listed = Call("GET", "/api/task-groups?root=" + root_);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.at("items").as_array().size(), 1u);

  // A plan of two child tasks, the second needing the first.
  json::array tasks = {json::object{{"ref", "a"}, {"task_template_id", tmpl_}, {"input", "part a"}},
                       json::object{{"ref", "b"},
                                    {"task_template_id", tmpl_},
                                    {"input", "part b"},
                                    {"depends_on", json::array{"a"}}}};
  // The refused empty plan uses up no version, as the next plan still becomes version 1.
  auto empty = Call("POST", base + "/plan", With({{"tasks", json::array{}}}));
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(ErrorText(empty.body), "plan requires 1\u2013100 child tasks");
  auto planned = Call("POST", base + "/plan", With({{"tasks", tasks}}));
  ASSERT_EQ(planned.status, 200) << planned.raw;
  ASSERT_EQ(planned.body.at("tasks").as_array().size(), 2u);
  EXPECT_EQ(planned.body.at("group").at("plan_version"), 1);
  EXPECT_TRUE(planned.body.at("tasks").at(0).at("events").is_null());
  std::string a, b;
  for (const auto& t : planned.body.at("tasks").as_array()) {
    // The conditional yields a reference, so the id is assigned to a or b according to the input.
    // The order of tasks in the reply does not matter.
    const std::string tid(t.at("task").at("id").as_string());
    (t.at("stage_runs").at(0).at("input") == "part a" ? a : b) = tid;
  }
  // Edges are keyed by the dependent task: the entry of b lists a.
  EXPECT_EQ(base::json::Write(planned.body.at("edges").at(b)), "[\"" + a + "\"]");

  // The parent publishes; the first publication waits for the user.
  auto no_version = Call("POST", base + "/publish", With({}));
  EXPECT_EQ(no_version.status, 409);
  EXPECT_EQ(ErrorText(no_version.body), "current plan_version required");
  // The request succeeds although nothing is published yet; the body tells so through published
  // and block_reason.
  auto published = Call("POST", base + "/publish", With({{"plan_version", 1}}));
  ASSERT_EQ(published.status, 200) << published.raw;
  EXPECT_EQ(published.body.at("published"), false);
  EXPECT_EQ(published.body.at("block_reason"), "publish_approval");
  // Pausing first keeps approval from starting work, and the status is still "paused" once the
  // plan is published.
  ASSERT_EQ(Call("POST", base + "/pause", With({})).status, 200);
  net::Headers cli;
  cli.Set("X-Velnor-Local-CLI-Token", "t");
  // The same request without the header succeeds next, so the header alone causes the refusal.
  EXPECT_EQ(Call("POST", base + "/approve-plan", With({{"plan_version", 1}}), cli).status, 403);
  auto approved = Call("POST", base + "/approve-plan", With({{"plan_version", 1}}));
  ASSERT_EQ(approved.status, 200) << approved.raw;
  EXPECT_EQ(approved.body.at("published"), true);
  EXPECT_EQ(approved.body.at("status"), "paused");
  EXPECT_EQ(ErrorText(Call("POST", base + "/explode", With({})).body),
            "unsupported group operation");
  // An empty body is refused, while the earlier pause with only a root id was accepted.
  EXPECT_EQ(http_.Call("POST", base + "/pause", "").status, 400);

  // Views of the group.
  auto ctx_view = Call("GET", base + "?root=" + root_ + "&view=context");
  // The raw text is compared, which fixes the key order and the final newline too.
  ASSERT_EQ(ctx_view.status, 200);
  EXPECT_EQ(ctx_view.raw,
            "{\"group_id\":\"" + id + "\",\"project_context\":\"\",\"plan_version\":1}\n");
  // View names are case sensitive: "Context" is not "context" and gives the full group with its
  // edges.
  auto whole = Call("GET", base + "?root=" + root_ + "&view=Context");
  EXPECT_TRUE(whole.body.as_object().contains("edges"));
  auto msgs = Call("GET", base + "?root=" + root_ + "&view=messages");
  EXPECT_EQ(msgs.raw, "{\"events\":[]}\n");
  EXPECT_EQ(Call("GET", "/api/task-groups/nope?root=" + root_).status, 400);

  // The shared context.
  auto incomplete = Call("PATCH", base + "/context", With({{"project_context", "x"}}));
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(ErrorText(incomplete.body), "project_context and plan_version required");
  // Version 0 no longer matches the current version 1, so the edit is a conflict, not a malformed
  // request.
  auto stale =
      Call("PATCH", base + "/context", With({{"project_context", "x"}, {"plan_version", 0}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(ErrorText(stale.body), "task group changed; reload before saving shared context");
  // Saving the text already stored keeps the version at 1; only the real change below raises it to
  // 2.
  auto same =
      Call("PATCH", base + "/context", With({{"project_context", ""}, {"plan_version", 1}}));
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.body.at("plan_version"), 1);
  auto changed =
      Call("PATCH", base + "/context", With({{"project_context", "Use C++"}, {"plan_version", 1}}));
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body.at("plan_version"), 2);

  // A task's orchestration and its read resources.
  auto sent = Call("POST", "/api/tasks/" + a + "/orchestration/to-task",
                   With({{"message", "start with the tests"}}));
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body.at("task").at("id"), json::value(a));
  // No task is running in the paused group, so a message that claims completion is refused.
  auto refused = Call("POST", "/api/tasks/" + a + "/orchestration/from-task",
                      With({{"message", "x"}, {"completed", true}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(ErrorText(refused.body), "completion requires an active task execution");
  const std::string read = "/api/tasks/" + b + "/read/";
  auto context = Call("GET", read + "context?root=" + root_);
  ASSERT_EQ(context.status, 200);
  // The version is one higher than the context change left it; the accepted message to task a lies
  // between the two.
  EXPECT_EQ(context.raw, "{\"context\":\"Use C++\",\"plan_version\":3,\"group_id\":\"" + id +
                             "\",\"session_key\":\"" + parent_ + "\",\"depends_on\":[\"" + a +
                             "\"]}\n");
  EXPECT_EQ(Call("GET", read + "result?root=" + root_).raw,
            "{\"result\":\"\",\"status\":\"pending\"}\n");
  auto messages = Call("GET", "/api/tasks/" + a + "/read/messages?root=" + root_);
  ASSERT_EQ(messages.status, 200);
  // One event only: the refused from-task message left none behind.
  ASSERT_EQ(messages.body.at("events").as_array().size(), 1u);
  EXPECT_EQ(messages.body.at("events").at(0).at("type"), "to-task");
  EXPECT_EQ(Call("GET", read + "whatever?root=" + root_).status, 404);
  // The same unknown resource gives 400 here and 404 above, so the task is looked up before the
  // resource name is judged.
  EXPECT_EQ(Call("GET", "/api/tasks/nope/read/whatever?root=" + root_).status, 400);

  // Cancel, once and again; then the group is terminal.
  auto cancelled = Call("POST", base + "/cancel", With({{"message", "stop"}}));
  ASSERT_EQ(cancelled.status, 200) << cancelled.raw;
  // Cancelling a cancelled group succeeds again, whereas pausing it below is a conflict.
  EXPECT_EQ(Call("POST", base + "/cancel", With({{"message", "again"}})).status, 200);
  auto terminal = Call("POST", base + "/pause", With({}));
  EXPECT_EQ(terminal.status, 409);
  EXPECT_EQ(ErrorText(terminal.body), "group is terminal");
}

}  // namespace
}  // namespace velnor::api
