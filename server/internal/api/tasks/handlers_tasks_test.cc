// The task and template routes through real HTTP requests to an in-process server over a real
// application context, the real task board (SQLite in the root's metadata directory, templates in
// the state directory, no runner: nothing executes) and a WebSocket client of the stream hub that
// collects the live messages.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
using testing::ErrorText;
using testing::HTTPReply;

// Each test runs against its own server, board and hub client. A test acts through HTTP and checks
// up to three views of the result: the reply, the board read directly through Stored, and the
// frames the browser has collected. Those frames pile up over the whole test, so each task made
// with Create adds one, and the expected counts must include it.
class TaskHandlers : public testing::HandlerStack {
 protected:
  // A fatal assertion inside a helper only leaves that helper. The ASSERT_NO_FATAL_FAILURE wrapper
  // is what makes SetUp stop as well, before later lines use directories or a server that were not
  // made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-task-handlers-", {"proj"}));
    fs::UpsertResult r = dirs_->UpsertWithMetaLocation(At("proj"), "project");
    ASSERT_TRUE(r.status);
    root_ = r.root.id;
    ASSERT_NO_FATAL_FAILURE(Serve());
    // The explicitly empty seed list keeps other templates out of the store, so tests can count
    // exactly the ones they save.
    templates_ = kanban::NewTemplateStoreAt(state_, {.seed_paths = std::vector<std::string>{}});
    board_ = kanban::NewService(templates_.get(), app_.get());
    // The context gets a raw pointer while the fixture keeps ownership, so TearDown has to clear
    // it before the board goes away.
    app_->SetKanbanService(board_.get());
    hub_server_.emplace(app_->GetSessionStreamHub());
    // The client connects before any test creates a task. Otherwise the frame of the first
    // creation could be missed and the counts would be off by one.
    browser_.emplace(*hub_server_, "browser");
    ASSERT_TRUE(browser_->ok());
    // Brief (user) -> Build (agent) -> Review (user).
    auto tmpl = templates_->SaveTaskTemplate(
        {.name = "Feature",
         .stages = {{.position = 0, .snapshot = {.name = "Brief", .role = "user"}},
                    {.position = 1,
                     .snapshot = {.name = "Build", .role = "agent", .agent = "a1", .model = "m1"}},
                    {.position = 2, .snapshot = {.name = "Review", .role = "user"}}}});
    ASSERT_TRUE(tmpl) << tmpl.error().Message();
    // Create and several request bodies name the template by this id, and the tests rely on its
    // shape: stages 0 to 2, with a user stage first.
    template_id_ = tmpl->id;
  }
  // The order matters: requests stop first, the client goes before the server it is connected to,
  // and the context drops its pointer before the board closes. GoogleTest runs TearDown even after
  // SetUp failed part way, hence the checks on app_ and board_.
  void TearDown() override {
    http_.Close();
    browser_.reset();
    hub_server_.reset();
    if (app_) app_->SetKanbanService(nullptr);
    if (board_) board_->Close();
  }

  HTTPReply Call(std::string method, const std::string& path, std::string body = {}) {
    return http_.Call(std::move(method), path, std::move(body));
  }
  // A new task of the template through the route; its id.
  std::string Create(json::object extra = {}) {
    json::object body{{"root_id", root_}, {"task_template_id", template_id_}, {"input", "do it"}};
    // Assigning by key adds a new member or replaces a default, so a test can pass its own input
    // as well as an agent or model.
    for (auto& [k, v] : extra) body[k] = v;
    HTTPReply r = Call("POST", "/api/tasks", json::serialize(body));
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and the
    // caller gets an empty id.
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status != 200) return "";
    return std::string(r.body.at("task").at("id").as_string());
  }
  // Only builds the path of a move; the caller sends it through Call.
  std::string Move(const std::string& id, std::string_view action) {
    return "/api/tasks/" + id + "/" + std::string(action);
  }
  // The "task.updated" frames received so far.
  std::vector<json::object> TaskUpdates() {
    // Takes what has arrived up to now without waiting, so callers run WaitTaskUpdates first when
    // they need a certain frame.
    std::vector<json::object> out;
    for (const json::value& f : browser_->Frames()) {
      if (f.at("type") == "task.updated") out.push_back(f.at("payload").as_object());
    }
    return out;
  }
  // Succeeds on n or more frames, counted from the start of the test. It cannot show that there
  // were no extra ones, which is why tests also compare the exact size of TaskUpdates.
  bool WaitTaskUpdates(size_t n) {
    return browser_->WaitFor([&](const std::vector<json::value>& fs) {
      size_t seen = 0;
      for (const json::value& f : fs) seen += f.at("type") == "task.updated";
      return seen >= n;
    });
  }
  // Asks the board itself and not the route, so a wrong reply cannot hide a wrong stored state. On
  // an error it records a failure and returns an empty detail, letting the test go on.
  kanban::TaskDetail Stored(const std::string& id) {
    auto d = board_->GetTask(base::Background(), root_, id);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : kanban::TaskDetail{};
  }

  std::string root_, template_id_;
  // Members are destroyed in reverse order. The templates are declared before the board because
  // the board was built with a pointer to them and must go first.
  std::unique_ptr<kanban::TemplateStore> templates_;
  std::unique_ptr<kanban::Service> board_;
  std::optional<testing::HubServer> hub_server_;
  std::optional<testing::HubClient> browser_;
};

TEST_F(TaskHandlers, CreateReadAndListBroadcastingTheNewTask) {
  HTTPReply made = Call("POST", "/api/tasks",
                        json::serialize(json::object{{"root_id", root_},
                                                     {"task_template_id", template_id_},
                                                     {"input", "the login page"},
                                                     {"agent", "a2"}}));
  ASSERT_EQ(made.status, 200) << made.raw;
  const json::object& task = made.body.at("task").as_object();
  const std::string id(task.at("id").as_string());
  // The first stage, Brief, has the role user, so a new task waits for a person and is not queued
  // for an agent.
  EXPECT_EQ(task.at("status"), "waiting_user");
  // The request's agent is recorded on the task, although the template's Build stage names a1.
  EXPECT_EQ(task.at("agent"), "a2");
  EXPECT_EQ(made.body.at("stage_runs").at(0).at("input"), "the login page");

  // The live message carries the task record alone, for the root as the request named it.
  ASSERT_TRUE(WaitTaskUpdates(1));
  std::vector<json::object> updates = TaskUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("root_id"), json::value(root_));
  EXPECT_EQ(updates[0].at("task"), made.body.at("task"));
  // Together with the two checks above, a size of two proves that the payload holds nothing else,
  // such as the stage runs.
  EXPECT_EQ(updates[0].size(), 2u);

  HTTPReply got = Call("GET", "/api/tasks/" + id + "?root=" + root_);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Creation, the single read and the list item must all give the same detail, so the whole bodies
  // are compared.
  EXPECT_EQ(got.body, made.body);
  HTTPReply listed = Call("GET", "/api/tasks?root=" + root_);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.body.at("items").at(0), made.body);
  EXPECT_FALSE(listed.body.as_object().contains("next_cursor"));

  // An unknown id answers 400 with the database's own text, not 404.
  HTTPReply missing = Call("GET", "/api/tasks/task_0000000000000000?root=" + root_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorText(missing.body), "sql: no rows in result set");
  EXPECT_EQ(ErrorText(Call("GET", "/api/tasks/" + id).body), "root_id required");
}

TEST_F(TaskHandlers, CreationBodies) {
  const std::string good = json::serialize(
      json::object{{"root_id", root_}, {"task_template_id", template_id_}, {"input", "x"}});
  // A value of more than the 4 MiB limit: cut there, it no longer parses.
  const std::string huge = "{\"root_id\":\"" + root_ + "\",\"task_template_id\":\"" + template_id_ +
                           "\",\"input\":\"" + std::string(4 << 20, 'x') + "\"}";
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The unknown key case cuts the closing brace off the good body and adds a member before a new
  // one. Creation is strict about keys, while the moves ignore those they do not know. All cases
  // but the last must be refused, which is why one task is expected at the end.
  const Case cases[] = {
      {"unknown key", good.substr(0, good.size() - 1) + ",\"labels\":[]}", 400,
       "invalid json body"},
      {"wrong type", R"({"root_id":")" + root_ + R"(","create_worktree":"yes"})", 400,
       "invalid json body"},
      {"broken", "{\"root_id\":", 400, "invalid json body"},
      {"empty", "", 400, "invalid json body"},
      {"not an object", "[1]", 400, "invalid json body"},
      {"beyond the limit", huge, 400, "invalid json body"},
      {"blank root", R"({"root_id":"  ","input":"x"})", 400, "root_id required"},
      {"unknown template", R"({"root_id":")" + root_ + R"(","task_template_id":"tmpl_x"})", 400,
       "task template not found"},
      {"bad branch mode",
       R"({"root_id":")" + root_ + R"(","task_template_id":")" + template_id_ +
           R"(","create_worktree":true,"worktree_branch_mode":"odd"})",
       400, "invalid branch mode"},
      // Only the first value is read.
      {"trailing text", good + " and more", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPReply r = Call("POST", "/api/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(r.body), c.error);
    }
  }
  // Only the accepted creation was broadcast.
  ASSERT_TRUE(WaitTaskUpdates(1));
  // Reading the board shows that no refused body left a task behind, which the replies alone would
  // not prove.
  auto list = board_->ListTaskDetails(base::Background(), root_, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(TaskUpdates().size(), 1u);
}

TEST_F(TaskHandlers, SummaryPagesOfTwentyWithACursor) {
  // 21 tasks: the first has an input of 241 runes, the second of exactly 240, the third
  // overrides the agent (which clears the stage's model) and then the model.
  const std::string long_input = std::string(240, 'x') + "y";
  std::string runes;
  // This character takes three bytes in UTF-8, so 240 of them are 720 bytes. A limit counted in
  // bytes would cut the text early and fail the checks below.
  for (int i = 0; i < 240; ++i) runes += "界";
  std::vector<std::string> ids;
  ids.push_back(Create({{"input", runes + "界"}}));
  ids.push_back(Create({{"input", runes}}));
  ids.push_back(Create({{"agent", "a9"}}));
  ids.push_back(Create({{"agent", "a9"}, {"model", "m9"}}));
  // Four tasks exist already and i runs from 4 to 20, adding 17 for a total of 21: one more than a
  // page holds.
  for (int i = 4; i < 21; ++i) ids.push_back(Create());

  // The limit of 3 does not shrink a summary page, which still holds 20 items. It only has to be
  // valid: ListQueryChecks shows that -1 is refused in this mode too.
  HTTPReply page = Call("GET", "/api/tasks?root=" + root_ + "&summary=1&limit=3");
  ASSERT_EQ(page.status, 200) << page.raw;
  const json::array& items = page.body.at("items").as_array();
  ASSERT_EQ(items.size(), 20u);
  // Newest created first: task numbers 21 down to 2, so the cursor is the 20th item's number.
  EXPECT_EQ(items.at(0).at("task_number"), 21);
  // The item at index i has task number 21 - i, so indexes 19, 18 and 17 below are the second,
  // third and fourth tasks created.
  EXPECT_EQ(items.at(19).at("task_number"), 2);
  EXPECT_EQ(page.body.at("next_cursor"), "2");
  const std::set<std::string> keys = {"id",        "task_number",   "group_id",     "status",
                                      "published", "input_summary", "block_reason", "depends_on",
                                      "agent",     "model"};
  std::set<std::string> got;
  for (const auto& kv : items.at(0).as_object()) got.insert(std::string(kv.key()));
  // Comparing whole sets catches a key that was added as well as one that is missing, whatever
  // their order.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(items.at(0).at("input_summary"), "do it");
  EXPECT_EQ(items.at(0).at("agent"), "a1");
  EXPECT_EQ(items.at(0).at("model"), "m1");
  EXPECT_EQ(items.at(0).at("depends_on"), json::array());
  EXPECT_EQ(items.at(0).at("group_id"), "");
  // Exactly 240 runes fit, so the text comes back whole and without an ellipsis.
  EXPECT_EQ(items.at(19).at("input_summary"), json::value(runes));
  EXPECT_EQ(items.at(18).at("agent"), "a9");
  // The stage's model m1 belongs with its agent a1. Once the task names another agent without a
  // model, the summary shows an empty one.
  EXPECT_EQ(items.at(18).at("model"), "");
  EXPECT_EQ(items.at(17).at("model"), "m9");

  // The cursor is exclusive: 2 means tasks numbered below 2, which leaves task 1 alone.
  HTTPReply last = Call("GET", "/api/tasks?root=" + root_ + "&summary=1&cursor=2");
  ASSERT_EQ(last.status, 200) << last.raw;
  ASSERT_EQ(last.body.at("items").as_array().size(), 1u);
  EXPECT_EQ(last.body.at("items").at(0).at("id"), json::value(ids[0]));
  // The 241st rune is dropped and an ellipsis put in its place.
  EXPECT_EQ(last.body.at("items").at(0).at("input_summary"), json::value(runes + "\u2026"));
  // In summary mode the key stays on the last page with an empty value; the whole list leaves it
  // out.
  EXPECT_EQ(last.body.at("next_cursor"), "");

  // Exactly twenty after the cursor: no further page.
  HTTPReply twenty = Call("GET", "/api/tasks?root=" + root_ + "&summary=1&cursor=21");
  ASSERT_EQ(twenty.status, 200) << twenty.raw;
  EXPECT_EQ(twenty.body.at("items").as_array().size(), 20u);
  // Tasks 20 down to 1 fill the page exactly. A full page is therefore not enough for a cursor;
  // there must be a further task behind it.
  EXPECT_EQ(twenty.body.at("next_cursor"), "");
  // summary=true is not summary mode: whole details, no cursor key.
  HTTPReply whole = Call("GET", "/api/tasks?root=" + root_ + "&summary=true&limit=2");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.at("items").as_array().size(), 2u);
  EXPECT_TRUE(whole.body.at("items").at(0).as_object().contains("stage_runs"));
  EXPECT_FALSE(whole.body.as_object().contains("next_cursor"));
}

TEST_F(TaskHandlers, ListQueryChecks) {
  // The board numbers tasks from 1, so this one is found as number 1 below. Both tasks stay in
  // stage 0 waiting for the user, which explains the counts of 2 and 0.
  const std::string first = Create();
  Create();
  const std::string q = "/api/tasks?root=" + root_;
  struct Case {
    std::string query;
    int status;
    std::string error;  // or, for 200, the number of items as text
  };
  // %20 is a space and %23 is a number sign, which must be encoded because a bare one would start
  // the URL's fragment. A limit may have a space in front, but a cursor may not. A limit of 0
  // means no limit. One number sign before a task number is accepted, two are not. Stage -1 is a
  // valid number that matches nothing. A cursor must name an existing task, so 99 is refused while
  // 2 leaves task 1.
  const Case cases[] = {
      {"&limit=-1", 400, "invalid limit"},
      {"&limit=1.5", 400, "invalid limit"},
      {"&limit=+5", 200, "2"},
      {"&limit=%205", 200, "2"},
      {"&limit=0", 200, "2"},
      {"&limit=1", 200, "1"},
      {"&task_number=0", 400, "invalid task_number"},
      {"&task_number=x", 400, "invalid task_number"},
      {"&task_number=%23%231", 400, "invalid task_number"},
      {"&task_number=%231", 200, "1"},
      {"&task_number=1", 200, "1"},
      {"&task_number=9", 200, "0"},
      {"&stage=a", 400, "invalid stage"},
      {"&stage=-1", 200, "0"},
      {"&stage=0", 200, "2"},
      {"&stage=1", 200, "0"},
      {"&status=waiting_user", 200, "2"},
      {"&status=%20queued%20", 200, "0"},
      {"&template_id=" + template_id_, 200, "2"},
      {"&after=9999", 200, "0"},
      {"&summary=1&cursor=%205", 400, "cursor must be a positive task number"},
      {"&summary=1&cursor=0", 400, "cursor must be a positive task number"},
      {"&summary=1&cursor=-3", 400, "cursor must be a positive task number"},
      {"&summary=1&cursor=99", 400, "cursor task not found; restart pagination without -cursor"},
      {"&summary=1&cursor=2", 200, "1"},
      // Outside summary mode the cursor is not looked at.
      {"&cursor=x", 200, "2"},
      {"&summary=1&limit=-1", 400, "invalid limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HTTPReply r = Call("GET", q + c.query);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 400) {
      EXPECT_EQ(ErrorText(r.body), c.error);
    } else if (r.status == 200) {
      // Runs only for an actual 200, because at() throws when the body of an unexpected error has
      // no items.
      EXPECT_EQ(std::to_string(r.body.at("items").as_array().size()), c.error) << r.raw;
    }
  }
  HTTPReply by_number = Call("GET", q + "&task_number=%231&summary=1");
  ASSERT_EQ(by_number.status, 200);
  EXPECT_EQ(by_number.body.at("items").at(0).at("id"), json::value(first));
  EXPECT_EQ(ErrorText(Call("GET", "/api/tasks").body), "root_id required");
}

TEST_F(TaskHandlers, MovesDecodeTheirBodyAndBroadcast) {
  const std::string id = Create();
  ASSERT_TRUE(WaitTaskUpdates(1));
  // Serializing the id gives it quotes and escapes, so it can be spliced into the raw JSON bodies
  // below.
  const std::string root = json::serialize(json::value(root_));

  // A stage index given as text is refused, and the task stays where it is.
  HTTPReply bad =
      Call("POST", Move(id, "jump"), R"({"root_id":)" + root + R"(,"stage_index":"2"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorText(bad.body), "invalid json body");
  EXPECT_EQ(Stored(id).task.current_stage_index, 0);
  for (const std::string& body : std::vector<std::string>{
           "{\"root_id\":", "[]", R"({"root_id":)" + root + R"(,"stage_index":1.5})",
           R"({"root_id":7})"}) {
    SCOPED_TRACE(body);
    HTTPReply r = Call("POST", Move(id, "jump"), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorText(r.body), "invalid json body");
  }
  // No body at all is an empty request, which the board refuses for its root.
  for (const std::string& body : {std::string(), std::string(" \n"), std::string("null")}) {
    // An empty body, blanks and null all get past the decoder, so the error comes from the missing
    // root. The input route differs: there an empty body is invalid JSON.
    HTTPReply r = Call("POST", Move(id, "next"), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorText(r.body), "root_id required");
  }
  EXPECT_EQ(Stored(id).task.current_stage_index, 0);

  struct Step {
    std::string action, body;
    int status;
    std::string error;
    int64_t stage;  // the stage afterwards
  };
  // The steps run in order on one task, each starting from the stage the last one left. The
  // template's last index is 2, so 5 is out of range and complete is refused at stage 0. run-now
  // fails because the task is waiting for the user. The jump then goes to 2, prev steps back to 1,
  // and pause, resume and cancel keep it there.
  const Step steps[] = {
      {"jump", R"({"root_id":)" + root + R"(,"stage_index":5})", 400, "stage_index out of range",
       0},
      {"complete", R"({"root_id":)" + root + "}", 400, "task is not in final stage", 0},
      {"run-now", R"({"root_id":)" + root + "}", 400, "task is not queued", 0},
      // Unknown keys and what follows the object are ignored.
      {"jump", R"({"root_id":)" + root + R"(,"stage_index":2,"x":1} trailing)", 200, "", 2},
      {"prev", R"({"root_id":)" + root + R"(,"reason":"again"})", 200, "", 1},
      {"pause", R"({"root_id":)" + root + "}", 200, "", 1},
      {"resume", R"({"root_id":)" + root + "}", 200, "", 1},
      {"cancel", R"({"root_id":)" + root + R"(,"reason":"not needed"})", 200, "", 1},
  };
  // Starts at 1 for the frame of the creation; the five accepted steps bring it to 6.
  size_t broadcasts = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action + " " + s.body);
    HTTPReply r = Call("POST", Move(id, s.action), s.body);
    EXPECT_EQ(r.status, s.status) << r.raw;
    if (s.status == 200) {
      ++broadcasts;
      // The wait has to come first, or the last frame could still be that of an earlier step.
      ASSERT_TRUE(WaitTaskUpdates(broadcasts));
      EXPECT_EQ(TaskUpdates().back().at("task"), r.body.at("task"));
    } else {
      EXPECT_EQ(ErrorText(r.body), s.error);
    }
    // Checked after refused steps too, to show that an error leaves the stage unchanged.
    EXPECT_EQ(Stored(id).task.current_stage_index, s.stage);
  }
  EXPECT_EQ(Stored(id).task.status, "cancelled");
  // A failed move sends nothing.
  EXPECT_EQ(TaskUpdates().size(), broadcasts);

  // The first task is cancelled by now, so failing is tried on a fresh one.
  const std::string other = Create();
  HTTPReply failed = Call("POST", Move(other, "fail"), R"({"root_id":)" + root + "}");
  ASSERT_EQ(failed.status, 200) << failed.raw;
  EXPECT_EQ(failed.body.at("task").at("status"), "fail");
}

TEST_F(TaskHandlers, CurrentStageInput) {
  const std::string id = Create();
  ASSERT_TRUE(WaitTaskUpdates(1));
  const std::string path = "/api/tasks/" + id + "/input";
  // One request changes two places: the worktree setting on the task and the input on its latest
  // stage run. The unknown key is ignored here.
  HTTPReply r = Call(
      "POST", path,
      json::serialize(json::object{
          {"root_id", root_}, {"input", "new brief"}, {"create_worktree", true}, {"ignored", 1}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("task").at("create_worktree"), true);
  EXPECT_EQ(Stored(id).stage_runs.back().input, "new brief");
  ASSERT_TRUE(WaitTaskUpdates(2));
  EXPECT_EQ(TaskUpdates().back().at("task"), r.body.at("task"));

  // The decoder runs before the root is checked, so the last body gets the JSON error although it
  // has no root_id either.
  for (const std::string& body : {std::string(), std::string("{"), std::string(R"({"root_id":1})"),
                                  std::string(R"({"create_worktree":"no"})")}) {
    HTTPReply bad = Call("POST", path, body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ErrorText(bad.body), "invalid json body");
  }
  EXPECT_EQ(ErrorText(Call("POST", path, R"({"input":"x"})").body), "root_id required");
}

TEST_F(TaskHandlers, Templates) {
  // The name is stored without its outer blanks, and the unknown key does no harm.
  HTTPReply stage = Call("POST", "/api/task-stage-templates",
                         R"({"name":" Review ","role":"user","unknown":true})");
  ASSERT_EQ(stage.status, 200) << stage.raw;
  const std::string stage_id(stage.body.at("id").as_string());
  EXPECT_TRUE(stage_id.starts_with("stage_")) << stage_id;
  EXPECT_EQ(stage.body.at("name"), "Review");
  HTTPReply stages = Call("GET", "/api/task-stage-templates");
  ASSERT_EQ(stages.status, 200);
  ASSERT_EQ(stages.body.at("items").as_array().size(), 1u);
  EXPECT_EQ(ErrorText(Call("POST", "/api/task-stage-templates", R"({"role":"user"})").body),
            "stage template name required");
  EXPECT_EQ(ErrorText(Call("POST", "/api/task-stage-templates", R"({"name":1})").body),
            "invalid json body");
  // The name alone takes 2 MiB, so the body is larger still. It is refused with the same text as
  // broken JSON.
  EXPECT_EQ(ErrorText(Call("POST", "/api/task-stage-templates",
                           "{\"name\":\"" + std::string(2 << 20, 'n') + "\"}")
                          .body),
            "invalid json body");
  HTTPReply deleted = Call("DELETE", "/api/task-stage-templates/" + stage_id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.raw, "");
  // Deleting is not idempotent: the second attempt reports that the template is gone.
  HTTPReply again = Call("DELETE", "/api/task-stage-templates/" + stage_id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorText(again.body), "stage template not found");

  // PUT saves under the path's id, whatever the body says.
  const std::string tmpl =
      R"({"id":"tmpl_other","name":"Fix","max_concurrency":0,"stages":[{"position":0,)"
      R"("snapshot":{"name":"Brief","role":"user"}}]})";
  // The %20 on both sides becomes blanks that are trimmed from the id. The id in the body,
  // tmpl_other, is overruled.
  HTTPReply put = Call("PUT", "/api/task-templates/%20tmpl_mine%20", tmpl);
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body.at("id"), "tmpl_mine");
  // A concurrency of 0 is raised to 1 on saving.
  EXPECT_EQ(put.body.at("max_concurrency"), 1);
  HTTPReply post = Call("POST", "/api/task-templates", tmpl);
  ASSERT_EQ(post.status, 200) << post.raw;
  // Without an id in the path, POST keeps the one in the body, so the same text now makes a second
  // template.
  EXPECT_EQ(post.body.at("id"), "tmpl_other");
  HTTPReply listed = Call("GET", "/api/task-templates");
  ASSERT_EQ(listed.status, 200);
  // The three are Feature from SetUp, tmpl_mine and tmpl_other.
  EXPECT_EQ(listed.body.at("items").as_array().size(), 3u);
  EXPECT_EQ(ErrorText(Call("POST", "/api/task-templates", R"({"name":"x"})").body),
            "task template requires stages");
  EXPECT_EQ(ErrorText(Call("POST", "/api/task-templates", R"({"stages":{}})").body),
            "invalid json body");

  // A template with an unfinished task may not go.
  Create();
  HTTPReply busy = Call("DELETE", "/api/task-templates/" + template_id_);
  EXPECT_EQ(busy.status, 400);
  // The text says that the template still has tasks in progress, which must be completed,
  // cancelled or deleted before it can go.
  EXPECT_EQ(ErrorText(busy.body), "该模板存在在途任务，删除前请先完成、取消或删除相关任务");
  // No task was made from this template, so its deletion goes through.
  HTTPReply gone = Call("DELETE", "/api/task-templates/tmpl_mine");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
}

// An edit answers 400 with the JSON reader's text for a body it cannot take and 409 when the
// board refuses; the board itself announces the change and the deletion through its runner.
TEST_F(TaskHandlers, EditAndDelete) {
  const std::string id = Create();
  const std::string finished = Create();
  ASSERT_TRUE(WaitTaskUpdates(2));
  const std::string root = json::serialize(json::value(root_));
  // Cancelling makes this the task whose configuration can no longer be edited, and adds the third
  // frame after the two creations.
  ASSERT_EQ(Call("POST", Move(finished, "cancel"), R"({"root_id":)" + root + "}").status, 200);
  ASSERT_TRUE(WaitTaskUpdates(3));
  AppTaskRunner runner(app_.get(), nullptr, app_->GetSessionStreamHub(), nullptr, nullptr);
  // The board announces edits and deletions through this runner, so it must be set before the
  // first PATCH. The three frames so far came without it.
  board_->SetRunner(&runner);

  struct Case {
    std::string task, body;
    int status;
    std::string error;  // "" on success; "*" for any text but "invalid json body"
  };
  const std::string big(4 << 20, 'a');
  // The status tells who refused: 400 means the body could not be read, 409 that the board turned
  // down a readable one. So {} and null, which parse, reach the board and fail there for their
  // missing root. The depends_on case is refused because the task belongs to no group.
  const Case cases[] = {
      {id, R"({"root_id":)" + root + R"(,"colour":"red"})", 400, "json: unknown field \"colour\""},
      {id, "{\"root_id\":", 400, "*"},
      {id, R"({"root_id":)" + root + R"(,"input":"x)" + big + R"("})", 400, "*"},
      {id, R"({"root_id":)" + root + R"(,"input":3})", 400, "*"},
      {id, "[1]", 400, "*"},
      {id, "{}", 409, "root_id required"},
      {id, "null", 409, "root_id required"},
      {id, R"({"root_id":)" + root + R"(,"depends_on":["x"]})", 409, "grouped task required"},
      {id, R"({"root_id":)" + root + R"(,"worktree_branch_mode":"sideways"})", 409,
       "invalid branch mode"},
      {id, R"({"root_id":)" + root + R"(,"agent":"  "})", 409, "agent required"},
      {finished, R"({"root_id":)" + root + R"(,"input":"again"})", 409,
       "completed or cancelled task configuration cannot be edited; send execution instructions "
       "with -to-task for completed tasks"},
      // What follows the object is ignored; null leaves a setting as it is.
      {id, R"({"root_id":)" + root + R"(,"input":"the new brief","model":null} and more)", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    HTTPReply r = Call("PATCH", "/api/tasks/" + c.task, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
    // The exact wording of the reader's error is left open; it only has to be present and differ
    // from the general text of the other routes.
    if (c.error == "*") {
      EXPECT_NE(ErrorText(r.body), "");
      EXPECT_NE(ErrorText(r.body), "invalid json body");
    } else if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(r.body), c.error);
    }
  }
  kanban::TaskDetail edited = Stored(id);
  EXPECT_EQ(edited.stage_runs.at(0).input, "the new brief");
  // The edit named no agent, so the record's own field stays empty, even though the summary list
  // shows a1 for such a task.
  EXPECT_EQ(edited.task.agent, "");
  // Only the successful edit is announced, by the board, with the task record.
  ASSERT_TRUE(WaitTaskUpdates(4));
  EXPECT_EQ(TaskUpdates().back().at("task"), kanban::ToJson(edited.task));
  // Two creations, one cancellation and one accepted edit make four, so the refused edits sent
  // nothing.
  EXPECT_EQ(TaskUpdates().size(), 4u);

  // A missing root is a 409 on this route, while reading a task without one gives 400.
  HTTPReply no_root = Call("DELETE", "/api/tasks/" + id);
  EXPECT_EQ(no_root.status, 409);
  EXPECT_EQ(ErrorText(no_root.body), "root_id required");
  HTTPReply gone = Call("DELETE", "/api/tasks/" + id + "?root=" + root_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.raw, "");
  ASSERT_TRUE(browser_->WaitFor([&](const std::vector<json::value>& fs) {
    for (const json::value& f : fs) {
      if (f.at("type") == "task.deleted") {
        // The payload holds just the two ids, unlike an update, which carries the whole task
        // record.
        return f.at("payload") == json::value{{"root_id", root_}, {"task_id", id}};
      }
    }
    return false;
  }));
  EXPECT_EQ(Call("GET", "/api/tasks/" + id + "?root=" + root_).status, 400);
  HTTPReply again = Call("DELETE", "/api/tasks/" + id + "?root=" + root_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorText(again.body), "sql: no rows in result set");
  // The runner is a local of this test but the board lives until TearDown, so the board must let
  // go of it before the function returns.
  board_->SetRunner(nullptr);
}

// Without a task board every route answers 503 before it reads its body.
TEST_F(TaskHandlers, NoBoardAnswers503BeforeTheBody) {
  // Only the context's pointer is cleared; the fixture still owns the board and closes it in
  // TearDown.
  app_->SetKanbanService(nullptr);
  // With a board, the negative limit in the first route would be answered with 400. Getting 503
  // shows that the board is checked before the query as well.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/tasks?limit=-1"},
      {"POST", "/api/tasks"},
      {"GET", "/api/tasks/t1"},
      {"PATCH", "/api/tasks/t1"},
      {"DELETE", "/api/tasks/t1"},
      {"POST", "/api/tasks/t1/input"},
      {"POST", "/api/tasks/t1/jump"},
      {"GET", "/api/task-stage-templates"},
      {"POST", "/api/task-stage-templates"},
      {"DELETE", "/api/task-stage-templates/s1"},
      {"GET", "/api/task-templates"},
      {"PUT", "/api/task-templates/t1"},
      {"DELETE", "/api/task-templates/t1"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The same unreadable body goes to all routes, so one that decoded first would answer 400 and
    // fail here.
    HTTPReply r = Call(method, path, "not json");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ErrorText(r.body), "kanban service not configured");
  }
}

}  // namespace
}  // namespace velnor::api
