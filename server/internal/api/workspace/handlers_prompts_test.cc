// The composer's routes (candidates, saved prompts) and the repository-import route through
// real HTTP requests to an in-process server over a real application context.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/fs/registry.h"
#include "server/internal/githubimport/githubimport.h"
#include "server/internal/usecase/candidates.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// A server with one managed root, proj, holding two files for the candidate search, and an empty
// directory, parent, as the target of the import.
class ComposerHandlers : public testing::HandlerStack {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-composer-handlers-", {"proj/docs", "parent"}));
    ASSERT_TRUE(base::WriteFile(At("proj/README.md"), "x"));
    ASSERT_TRUE(base::WriteFile(At("proj/docs/thread.txt"), "x"));
    // Registered directly in the registry, so these tests do not depend on the directory routes.
    // The root's id is "proj".
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(At("proj"), "project").status);
    config::Environment env(state_, home_);
    AppContextOptions opts;
    // Replaces the candidate registry with one bound to the test's own state and home directories
    // and reporting no agent status, so the results do not depend on what the machine has
    // installed. The environment is captured by value because this function outlives SetUp.
    opts.new_candidate_registry = [env] {
      return usecase::NewDefaultCandidateRegistry(
          {.env = env, .agent_status = [](const std::string&) {
             return std::optional<agent::types::Status>();
           }});
    };
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(opts)));
  }

  // The status and the body as it came.
  std::pair<int, std::string> Call(std::string method, std::string path, std::string body = {}) {
    // The raw text is kept, not the decoded value, so the tests can compare replies exactly, with
    // key order and the closing newline.
    testing::HTTPReply r = http_.Call(std::move(method), path, std::move(body));
    return {r.status, std::move(r.raw)};
  }
};

// The query "read" finds README.md without regard to case, and also docs/thread.txt, because
// "thread" contains "read". In the second case each "+" decodes to a space, which checks the
// trimming of root and type. Prompts need no root, while a skill search needs an agent.
TEST_F(ComposerHandlers, Candidates) {
  struct Case {
    std::string query;
    int status;
    std::string reply;
  } cases[] = {
      {"root=proj&type=file&q=read", 200,
       R"([{"type":"file","name":"README.md"},{"type":"file","name":"docs/thread.txt"}])"},
      {"root=+proj+&type=+file+&q=thread", 200, R"([{"type":"file","name":"docs/thread.txt"}])"},
      {"root=proj&type=slash_command&agent=codex&q=pl", 200,
       R"([{"type":"slash_command","name":"plan","description":"open Plan mode"}])"},
      {"type=prompt", 200, "[]"},
      {"root=nope&type=file", 404, R"({"error":"root not found"})"},
      {"root=proj&type=skill", 400, R"({"error":"agent required for skill candidates"})"},
      {"root=proj&type=files", 400, R"({"error":"invalid candidate type"})"},
  };
  for (const Case& c : cases) {
    auto [status, body] = Call("GET", "/api/candidates?" + c.query);
    EXPECT_EQ(status, c.status) << c.query;
    // Each JSON reply ends with one newline.
    EXPECT_EQ(body, c.reply + "\n") << c.query;
  }
}

// The calls build on each other's saved list. The first shows that the text is trimmed, so " one "
// is stored as "one"; the second shows that anything after the first JSON value in the body is
// ignored.
TEST_F(ComposerHandlers, SaveAndDeletePrompts) {
  EXPECT_EQ(Call("POST", "/api/prompts", R"({"text":" one "})"),
            (std::pair<int, std::string>{200, "{\"items\":[\"one\"]}\n"}));
  EXPECT_EQ(Call("POST", "/api/prompts", R"({"text":"two"} trailing)"),
            (std::pair<int, std::string>{200, "{\"items\":[\"one\",\"two\"]}\n"}));
  // A capital "O" matches both prompts, so this search ignores case too. The candidates come with
  // "two" first, the reverse of the list in the save reply.
  auto [found_st, found] = Call("GET", "/api/candidates?type=prompt&q=O");
  EXPECT_EQ(found_st, 200);
  EXPECT_EQ(found, R"([{"type":"prompt","name":"two"},{"type":"prompt","name":"one"}])"
                   "\n");
  EXPECT_EQ(Call("DELETE", "/api/prompts", R"({"text":"one"})"),
            (std::pair<int, std::string>{200, "{\"items\":[\"two\"]}\n"}));
  // Deleting the last prompt yields null for "items", not an empty array, and clients have to
  // accept that.
  EXPECT_EQ(Call("DELETE", "/api/prompts", R"({"text":"two"})"),
            (std::pair<int, std::string>{200, "{\"items\":null}\n"}));

  // The text alone fills the limit of 1,048,576 bytes; the 11 characters of JSON around it make
  // the body 1,048,587 bytes, so it is cut off and no longer decodes.
  const std::string big = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  // Two kinds of refusal: a body that does not decode to an object with a string text gives
  // "invalid prompt payload", while one that decodes to a blank or missing text gives "prompt text
  // required".
  for (const auto& [method, body, reply] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "{", "invalid prompt payload"},
           {"POST", R"({"text":1})", "invalid prompt payload"},
           {"DELETE", "[]", "invalid prompt payload"},
           {"POST", big, "invalid prompt payload"},
           {"POST", R"({"text":"  "})", "prompt text required"},
           {"DELETE", "", "invalid prompt payload"},
           {"DELETE", "{}", "prompt text required"},
       }) {
    auto [status, got] = Call(method, "/api/prompts", body);
    // Shortened so that a failure of the oversized case does not print a megabyte.
    EXPECT_EQ(status, 400) << method << " " << body.substr(0, 20);
    EXPECT_EQ(got, "{\"error\":\"" + reply + "\"}\n") << method << " " << body.substr(0, 20);
  }
}

TEST_F(ComposerHandlers, RepositoryImportRoute) {
  // git is pointed at a directory without repositories, so every clone fails at once.
  ASSERT_TRUE(base::WriteFile(At("gitconfig"), "[url \"file://" + At("nothing") +
                                                   "/\"]\n\tinsteadOf = https://github.com/\n"));
  // These variables make git use the test's configuration in place of the user's and skip the
  // system-wide one, which could otherwise change the rewriting.
  auto github = githubimport::NewService(
      app_.get(), {.git_env = {"GIT_CONFIG_GLOBAL=" + At("gitconfig"), "GIT_CONFIG_NOSYSTEM=1"}});
  // Guards the list of statuses, which the listener fills while the test polls it.
  std::mutex mu;
  std::vector<std::string> heard;
  github->AddListener([&](const githubimport::Status& s) {
    std::lock_guard lock(mu);
    heard.push_back(s.status);
  });
  // The route looks the service up in the context on each request and answers 503 until it is set.
  app_->SetGitHubImport(github.get());

  auto [bad_st, bad] = Call("POST", "/api/imports/github", "{");
  EXPECT_EQ(bad_st, 400);
  EXPECT_EQ(bad, "{\"error\":\"invalid json body\"}\n");
  // Refused at the start, before any task exists, so the error arrives in this reply and not
  // through the listener.
  auto [host_st, host] =
      Call("POST", "/api/imports/github",
           R"({"url":"https://example.com/o/r","parent_path":")" + At("parent") + R"("})");
  EXPECT_EQ(host_st, 400);
  EXPECT_EQ(host, "{\"error\":\"only github.com repositories are supported\"}\n");
  // A file error is answered with its text alone, without the classification keys.
  auto [missing_st, missing] =
      Call("POST", "/api/imports/github",
           R"({"url":"https://github.com/o/r","parent_path":")" + At("gone") + R"("})");
  EXPECT_EQ(missing_st, 400);
  EXPECT_EQ(missing, "{\"error\":\"stat " + At("gone") + ": no such file or directory\"}\n");

  auto [ok_st, ok] =
      Call("POST", "/api/imports/github",
           R"({"url":"https://github.com/o/r","parent_path":")" + At("parent") + R"("})");
  // 202 says that the import was accepted, not that it worked; the clone is still to fail.
  ASSERT_EQ(ok_st, 202) << ok;
  auto v = base::json::Parse(ok);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_TRUE(std::string(v->as_object().at("task_id").as_string()).starts_with("ghimp_"));
  EXPECT_EQ(v->as_object().at("status").as_string(), "accepted");
  // Waits for the last status to be "failed", because other statuses may be reported before it.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return !heard.empty() && heard.back() == "failed";
  }));
  github->Close();
  // The context holds a plain pointer to a service that this test owns, so it is cleared before
  // the service is destroyed.
  app_->SetGitHubImport(nullptr);
}

}  // namespace
}  // namespace velnor::api
