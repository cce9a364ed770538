// The scheduled-task routes through real HTTP requests to an in-process server over a real
// application context and the real scheduled-task service (no agent pool, no broadcaster: a
// run fails and records that).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/scheduled/scheduled.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Checks the scheduled-task routes by status, exact body text and the members of the returned
// task. The server starts before the service is put into the application context; the routes look
// the service up on each request, so a test can swap or remove it while the server runs. The
// context holds a plain pointer, so a test that installs its own service must take it out again
// before that object dies. The refusal cases change one member of an otherwise valid body, which
// leaves just one cause for the refusal.
class ScheduledHandlers : public testing::HandlerStack {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, before it uses directories or a server that were not fully made.
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-scheduled-handlers-", {"proj"}));
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(At("proj"), "project").status);
    ASSERT_NO_FATAL_FAILURE(Serve());
    // Without a broadcaster and a turn runner the service can still create, list, replace and
    // delete tasks; a run ends with an error kept on the task.
    svc_ = scheduled::NewService(app_.get(), nullptr, nullptr);
    app_->SetScheduledService(svc_.get());
  }
  // GoogleTest calls this even when SetUp failed, so app_ may still be null. The service is taken
  // out of the context because svc_, a member of this class, is destroyed before the inherited
  // app_, which would otherwise hold a dangling pointer.
  void TearDown() override {
    http_.Close();
    if (app_) app_->SetScheduledService(nullptr);
  }

  testing::HTTPReply Call(std::string method, const std::string& path, std::string body = {}) {
    return http_.Call(std::move(method), path, std::move(body));
  }
  // Starts from a valid task and overwrites the given members: Body({{"name", "   "}}) changes the
  // name and keeps the other five. The spaces around "proj" make each accepted body also exercise
  // the trimming of fields.
  static std::string Body(json::object o) {
    json::object base{{"root_id", " proj "},      {"name", "nightly"}, {"enabled", false},
                      {"task_cron", "0 3 * * *"}, {"agent", "claude"}, {"prompt", "report"}};
    for (auto& [k, v] : o) base[k] = v;
    return json::serialize(base);
  }
  // The reference points into r, so the reply must outlive it. A reply without a task is recorded
  // as a failure and gives a static empty object, on which at() throws instead of reading a
  // missing task.
  const json::object& Task(const testing::HTTPReply& r) {
    static const json::object none;
    const json::value* t = r.body.is_object() ? r.body.as_object().if_contains("task") : nullptr;
    EXPECT_TRUE(t && t->is_object()) << r.raw;
    return t && t->is_object() ? t->as_object() : none;
  }

  std::unique_ptr<scheduled::TaskService> svc_;
};

TEST_F(ScheduledHandlers, CreateListReplaceDelete) {
  // The raw text is compared to pin down that no tasks gives an empty array, not null, and that
  // the reply ends in a newline.
  EXPECT_EQ(Call("GET", "/api/scheduled-agent-tasks?root=proj").raw, "{\"tasks\":[]}\n");

  auto made = Call("POST", "/api/scheduled-agent-tasks", Body({{"model", " m1 "}}));
  ASSERT_EQ(made.status, 200) << made.raw;
  const json::object task = Task(made);
  const std::string id(task.at("id").as_string());
  EXPECT_EQ(task.at("root_id"), "proj");
  EXPECT_EQ(task.at("model"), "m1");
  EXPECT_TRUE(task.contains("next_run_at"));
  EXPECT_TRUE(task.contains("created_at"));
  // A task that has not run leaves these members out altogether; it does not send false or an
  // empty string.
  EXPECT_FALSE(task.contains("running"));
  EXPECT_FALSE(task.contains("last_error"));

  // In a query a plus sign is a space, so the handler receives " proj " and trims it to "proj".
  auto listed = Call("GET", "/api/scheduled-agent-tasks?root=+proj+");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.at("tasks").as_array().size(), 1u);
  EXPECT_EQ(listed.body.at("tasks").at(0).at("id"), json::value(id));

  // The path's id wins over the body's; the model left out is cleared.
  auto replaced =
      Call("PUT", "/api/scheduled-agent-tasks/" + id, Body({{"id", "other"}, {"name", "renamed"}}));
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(Task(replaced).at("id"), json::value(id));
  EXPECT_EQ(Task(replaced).at("name"), "renamed");
  EXPECT_FALSE(Task(replaced).contains("model"));

  // An unknown id is a 400 here, not a 404, because the delete handler answers each service error
  // with that status.
  auto unknown = Call("DELETE", "/api/scheduled-agent-tasks/nope?root=proj");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.raw, "{\"error\":\"task not found\"}\n");
  auto deleted = Call("DELETE", "/api/scheduled-agent-tasks/" + id + "?root=proj");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, "{\"ok\":true}\n");
  EXPECT_EQ(Call("GET", "/api/scheduled-agent-tasks?root=proj").raw, "{\"tasks\":[]}\n");
}

// The rows cover two places of refusal: text that is not a JSON object, or has a member of the
// wrong type, fails while the body is decoded, and the rest is refused by the service. The crontab
// row has six fields where the default "0 3 * * *" has five; its error is compared by prefix only,
// since details follow the colon.
TEST_F(ScheduledHandlers, RefusalsAre400WithTheServiceText) {
  struct Case {
    std::string method, path, body, error;  // error: a prefix when it ends in ": "
  } cases[] = {
      {"POST", "/api/scheduled-agent-tasks", Body({{"name", "   "}}), "task name required"},
      {"POST", "/api/scheduled-agent-tasks", Body({{"prompt", " "}}), "prompt required"},
      {"POST", "/api/scheduled-agent-tasks", Body({{"task_cron", "0 0 * * * *"}}),
       "invalid task crontab: "},
      {"POST", "/api/scheduled-agent-tasks", "not json", "invalid scheduled task payload"},
      {"POST", "/api/scheduled-agent-tasks", "[1]", "invalid scheduled task payload"},
      {"POST", "/api/scheduled-agent-tasks", Body({{"enabled", "yes"}}),
       "invalid scheduled task payload"},
      {"PUT", "/api/scheduled-agent-tasks/missing", Body({}), "task not found"},
      {"POST", "/api/scheduled-agent-tasks/missing/run?root=proj", "", "task not found"},
      {"GET", "/api/scheduled-agent-tasks?root=elsewhere", "", "root not found"},
  };
  // The rows share one server and one service. None of them creates a task, so their order does
  // not matter.
  for (const Case& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
    const std::string text = testing::ErrorText(r.body);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    } else {
      EXPECT_EQ(text, c.error) << c.method << " " << c.path << " " << c.body;
    }
  }
}

// The default body has enabled set to false, which shows that this flag does not stop a run asked
// for by hand.
TEST_F(ScheduledHandlers, RunOfADisabledTaskAnswersTheTaskAfterTheRun) {
  auto made = Call("POST", "/api/scheduled-agent-tasks", Body({}));
  ASSERT_EQ(made.status, 200);
  const std::string id(Task(made).at("id").as_string());
  auto ran = Call("POST", "/api/scheduled-agent-tasks/" + id + "/run?root=proj");
  ASSERT_EQ(ran.status, 200) << ran.raw;
  // The run's failure is on the task, not in the status.
  EXPECT_EQ(Task(ran).at("last_error"), "session activity broadcaster not configured");
  // The time of the run is recorded although the run failed, and the reply is written after it
  // ended, so the task is no longer marked as running.
  EXPECT_TRUE(Task(ran).contains("last_run_at"));
  EXPECT_FALSE(Task(ran).contains("running"));
}

// A run at once holds its request until the turn ends; a client that gives up and closes the
// connection ends the run's context with it.
TEST_F(ScheduledHandlers, AClientThatGoesAwayCancelsItsRunNow) {
  // A service whose RunNow does nothing but wait for its context to end. The string ended_by needs
  // no lock: it is written before done is set and read only after the test has seen done. The
  // value "the limit" would mean that 120 seconds passed without a cancel, far beyond the client's
  // 300 ms.
  struct WaitingRuns : scheduled::Service {
    base::Result<scheduled::Task> RunNow(const base::Context& ctx, const std::string&,
                                         const std::string& id) override {
      started = true;
      ended_by = ctx.WaitFor(std::chrono::seconds(120)) ? ctx.Err().Message() : "the limit";
      done = true;
      return scheduled::Task{.id = id};
    }
    base::Status ReloadRoot(const std::string&) override { return {}; }
    void RemoveRoot(const std::string&) override {}
    std::atomic<bool> started = false, done = false;
    std::string ended_by;
  } runs;
  app_->SetScheduledService(&runs);
  // Connects directly, so that proxy settings of the machine cannot divert a request meant for the
  // in-process server.
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  auto r = client.Do(base::Background(), {.method = "POST",
                                          .url = "http://" + http_.Addr() +
                                                 "/api/scheduled-agent-tasks/t1/run?root=proj",
                                          .timeout = std::chrono::milliseconds(300)});
  // The streamed r->status is evaluated only if the expectation fails, which is when r does hold a
  // reply.
  EXPECT_FALSE(r) << r->status;
  ASSERT_TRUE(testutil::Eventually([&] { return runs.done.load(); }));
  EXPECT_EQ(runs.ended_by, "context canceled");
  // The local object dies at the end of this test, so the context gets the fixture's service back
  // first.
  app_->SetScheduledService(svc_.get());
}

TEST_F(ScheduledHandlers, WithoutTheServiceBodiesAreStillCheckedFirst) {
  app_->SetScheduledService(nullptr);
  EXPECT_EQ(Call("POST", "/api/scheduled-agent-tasks", "nope").raw,
            "{\"error\":\"invalid scheduled task payload\"}\n");
  auto list = Call("GET", "/api/scheduled-agent-tasks?root=proj");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.raw, "{\"error\":\"scheduled service not configured\"}\n");
  // The same route as the first call, now with a valid body: it passes decoding and only then
  // meets the missing service, so the answer changes from 400 to 503.
  EXPECT_EQ(Call("POST", "/api/scheduled-agent-tasks", Body({})).status, 503);
  EXPECT_EQ(Call("DELETE", "/api/scheduled-agent-tasks/x?root=proj").status, 503);
}

}  // namespace
}  // namespace velnor::api
