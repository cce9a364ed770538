// The git routes through real HTTP requests to an in-process server over a real registry of
// roots whose directories are real repositories.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/fs/registry.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// Drives the git routes over HTTP against a fresh set of repositories for each test. SetUp makes a
// bare remote and a clone of it with one pushed commit, registers the clone as root "proj", and
// starts a server on the router built from those parts. Tests change files or run git directly,
// send requests through Call, and compare the status, the JSON and sometimes the disk or the
// registry. The steps within a test build on each other, so their order matters.
class GitHandlers : public gitview::testing::GitTest {
 protected:
  // The order is fixed by what each step needs: the remote before the clone, a commit before the
  // push, and the registry before the app context that points to it.
  void SetUp() override {
    GitTest::SetUp();
    for (const auto& d : {At("home"), At("state"), At("remote.git")}) {
      ASSERT_TRUE(base::MkdirAll(d));
    }
    // Bare, because git by default refuses a push to the checked-out branch of a repository with a
    // working tree.
    Git({"init", "-q", "--bare", At("remote.git")});
    Git({"clone", "-q", At("remote.git"), At("proj")});
    Write("proj/a.txt", "a\n");
    head_ = CommitAll(At("proj"), "first");
    // After this the first commit is on both sides and main tracks origin/main, so tests start
    // with nothing to push or pull.
    Git({"-C", At("proj"), "push", "-q", "-u", "origin", "main"});

    dirs_ = std::make_unique<fs::Registry>(At("state/registry.json"), At("home"));
    app_ = std::make_unique<AppContext>(config::Environment(At("state"), At("home")),
                                        AppServices{.dirs = dirs_.get()});
    // The root's id is the last part of its directory, so requests name this one as root=proj.
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(At("proj"), "project").status);
    // Has to be set before APIRoutes is built from the options.
    options_.app = app_.get();
    routes_ = std::make_unique<APIRoutes>(options_);
    router_ = routes_->Router();
    http_.Start(*router_);
  }

  std::pair<int, json::value> Call(std::string method, std::string path, std::string body = {}) {
    testing::HTTPReply r = http_.Call(std::move(method), path, std::move(body));
    return {r.status, std::move(r.body)};
  }
  static std::string Body(json::object o) { return base::json::Write(o); }
  // Falls back to the whole value as JSON when the member is missing or not a string, so a failed
  // comparison shows the full reply. An empty result means the member is there and is an empty
  // string.
  static std::string Text(const json::value& v, std::string_view key) {
    const json::value* e = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return e && e->is_string() ? std::string(e->as_string()) : base::json::Write(v);
  }

  // The first commit's hash, which is also the remote's head until a test pushes another.
  std::string head_;
  // Members are destroyed in reverse order, so the server goes first, then the router, the routes,
  // the context and last the registry. A member that others point to must stay above them.
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> app_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  testing::LocalHTTPServer http_;
};

TEST_F(GitHandlers, ReadRoutesAndTheirValidation) {
  // Adds one line to the committed "a\n" and leaves it uncommitted, which gives the status below
  // its single item with 1 addition and 0 deletions.
  Write("proj/a.txt", "a\nb\n");
  auto [st, status] = Call("GET", "/api/git/status?root=proj");
  ASSERT_EQ(st, 200) << base::json::Write(status);
  EXPECT_EQ(base::json::Write(status),
            R"({"available":true,"branch":"main","dirty_count":1,"items":[)"
            R"({"path":"a.txt","status":"M","additions":1,"deletions":0}]})");
  // No root here: an absolute path alone must lead to the same repository and the same count.
  auto [abs_st, abs] = Call("GET", "/api/git/status?path=" + At("proj"));
  EXPECT_EQ(abs_st, 200);
  EXPECT_EQ(abs.at("dirty_count"), 1);

  auto [diff_st, diff] = Call("GET", "/api/git/diff?root=proj&path=a.txt");
  ASSERT_EQ(diff_st, 200) << base::json::Write(diff);
  EXPECT_NE(Text(diff, "content").find("+b"), std::string::npos);

  // The limit is far above the single commit there is, so a large value must be accepted and give
  // just what exists.
  auto [hist_st, hist] = Call("GET", "/api/git/history?root=proj&limit=500");
  ASSERT_EQ(hist_st, 200) << base::json::Write(hist);
  EXPECT_EQ(hist.at("items").as_array().size(), 1u);
  // True because SetUp pushed this commit; for the same reason the remote head equals head_.
  EXPECT_EQ(hist.at("items").at(0).at("remote"), true);
  EXPECT_EQ(hist.at("remote_head"), json::value(head_));

  auto [files_st, files] = Call("GET", "/api/git/commit/files?root=proj&commit=" + head_);
  ASSERT_EQ(files_st, 200);
  EXPECT_EQ(files.at("commit"), json::value(head_));
  auto [cd_st, cd] = Call("GET", "/api/git/commit/diff?root=proj&path=a.txt&commit=" + head_);
  ASSERT_EQ(cd_st, 200) << base::json::Write(cd);
  // The commit has no parent, so a.txt counts as added, and the uncommitted line does not affect
  // the result.
  EXPECT_EQ(cd.at("status"), "A");
  auto [rel_st, rel] = Call("GET", "/api/git/related-file/diff?root=proj&path=a.txt&head=" + head_);
  ASSERT_EQ(rel_st, 200) << base::json::Write(rel);
  EXPECT_EQ(rel.at("source"), "worktree");
  EXPECT_EQ(rel.at("base_head"), json::value(head_));
  auto [br_st, br] = Call("GET", "/api/git/branches?root=proj");
  ASSERT_EQ(br_st, 200);
  // Compares the written text, so the order of the members counts as well as their values.
  EXPECT_EQ(base::json::Write(br),
            R"({"current":"main","branches":[{"name":"main","current":true}]})");
  auto [wt_st, wt] = Call("GET", "/api/git/worktrees?root=proj");
  ASSERT_EQ(wt_st, 200);
  // Git lists the main working tree first, so the clone itself is item 0 even with no other
  // worktrees.
  EXPECT_EQ(wt.at("items").at(0).at("path"), json::value(At("proj")));

  // Mixes refusals by the handlers, such as "root required", with ones that come from the service,
  // such as "path must be absolute" and "root not found". Both kinds must reach the client as 400.
  struct Case {
    std::string path, error;
  } bad[] = {
      {"/api/git/status", "root or path required"},
      {"/api/git/status?path=rel/dir", "path must be absolute"},
      {"/api/git/diff?path=a.txt", "root required"},
      {"/api/git/diff?root=proj", "path required"},
      {"/api/git/diff?root=proj&path=README", "git diff not found for path"},
      {"/api/git/history?root=proj&limit=abc", "invalid limit"},
      {"/api/git/history?limit=5", "root required"},
      {"/api/git/commit/files?root=proj", "commit required"},
      {"/api/git/commit/diff?root=proj&path=a.txt", "commit required"},
      {"/api/git/commit/diff?root=proj&commit=" + head_, "path required"},
      {"/api/git/related-file/diff?root=proj", "path required"},
      {"/api/git/branches", "root required"},
      {"/api/git/worktrees?root=nope", "root not found"},
  };
  for (const Case& c : bad) {
    auto [code, body] = Call("GET", c.path);
    EXPECT_EQ(code, 400) << c.path;
    // Looks for the text inside the error, so a message may carry more detail around it.
    EXPECT_NE(Text(body, "error").find(c.error), std::string::npos)
        << c.path << ": " << base::json::Write(body);
  }
}

// A bare repository managed as a root has no working tree: the directory list says it is no
// git repository, and its status and history say there is nothing to show.
TEST_F(GitHandlers, BareRepositoryRootHasNoWorkingTree) {
  // Registered next to proj, so the directory list below has one root of each kind.
  ASSERT_TRUE(dirs_->UpsertWithMetaLocation(At("remote.git"), "project").status);
  auto [dirs_st, dirs] = Call("GET", "/api/dirs");
  ASSERT_EQ(dirs_st, 200) << base::json::Write(dirs);
  // Keyed by id, so the comparison does not depend on the order in which the roots are listed.
  std::map<std::string, std::string> is_repo;
  for (const json::value& d : dirs.as_array()) {
    is_repo[Text(d, "id")] = base::json::Write(d.at("is_git_repo"));
  }
  EXPECT_EQ(is_repo,
            (std::map<std::string, std::string>{{"proj", "true"}, {"remote.git", "false"}}));

  auto [st, status] = Call("GET", "/api/git/status?root=remote.git");
  ASSERT_EQ(st, 200) << base::json::Write(status);
  // Having no working tree is an answer and not an error: the status is 200 with available false,
  // and there is no branch member.
  EXPECT_EQ(base::json::Write(status), R"({"available":false,"dirty_count":0,"items":[]})");
  auto [hist_st, hist] = Call("GET", "/api/git/history?root=remote.git");
  ASSERT_EQ(hist_st, 200) << base::json::Write(hist);
  EXPECT_EQ(hist.at("available"), false);
}

TEST_F(GitHandlers, ActionsAnswerConflictsWithTheirCodes) {
  Write("proj/a.txt", "a\nb\n");
  // The spaces around both values check that the handler trims them before the root and the path
  // are looked up.
  auto [stage_st, staged] =
      Call("POST", "/api/git/stage", Body({{"root", " proj "}, {"path", " a.txt "}}));
  ASSERT_EQ(stage_st, 200) << base::json::Write(staged);
  EXPECT_EQ(staged.at("status").at("items").at(0).at("staged"), true);
  auto [commit_st, committed] =
      Call("POST", "/api/git/commit", Body({{"root", "proj"}, {"message", "second"}}));
  ASSERT_EQ(commit_st, 200) << base::json::Write(committed);
  // a.txt was the only change and it was staged, so the commit leaves nothing dirty.
  EXPECT_EQ(committed.at("status").at("dirty_count"), 0);
  auto [push_st, pushed] = Call("POST", "/api/git/push", Body({{"root", "proj"}}));
  ASSERT_EQ(push_st, 200) << base::json::Write(pushed);
  // The push has just made both sides equal, so this pull has nothing to bring in and must still
  // answer 200.
  auto [pull_st, pulled] = Call("POST", "/api/git/pull", Body({{"root", "proj"}}));
  ASSERT_EQ(pull_st, 200) << base::json::Write(pulled);

  Write("proj/junk.txt", "j\n");
  auto [discard_st, discarded] = Call(
      "POST", "/api/git/discard", Body({{"root", "proj"}, {"path", "junk.txt"}, {"status", "??"}}));
  ASSERT_EQ(discard_st, 200) << base::json::Write(discarded);
  EXPECT_FALSE(*base::Exists(At("proj/junk.txt")));

  // Each body passes the handler's checks and fails only in the service, hence 409. That holds
  // even for the unknown root "nope", which a GET route answers with 400.
  struct Case {
    std::string route, body, code;
  } conflicts[] = {
      {"commit", Body({{"root", "proj"}, {"message", "two\nlines"}}), "git_commit_failed"},
      {"stage", Body({{"root", "proj"}, {"path", ".."}}), "git_stage_failed"},
      {"unstage", Body({{"root", "nope"}, {"path", "a.txt"}}), "git_unstage_failed"},
      {"checkout", Body({{"root", "proj"}, {"branch", "missing"}}), "git_checkout_failed"},
  };
  for (const Case& c : conflicts) {
    auto [code, body] = Call("POST", "/api/git/" + c.route, c.body);
    EXPECT_EQ(code, 409) << c.route;
    ASSERT_TRUE(body.is_object()) << c.route;
    // Exactly error and message, with no further members.
    EXPECT_EQ(body.as_object().size(), 2u) << base::json::Write(body);
    EXPECT_EQ(Text(body, "error"), c.code);
    EXPECT_FALSE(Text(body, "message").empty());
  }
  // A pull that needs a merge.
  Git({"clone", "-q", At("remote.git"), At("other")});
  // The second clone starts from the pushed "second" commit. Its own commit goes to the remote
  // while proj makes another, so each side then has one commit the other lacks. The two touch
  // different files, so the refusal comes from the diverged histories and not from a conflict in
  // content.
  Write("other/o.txt", "o\n");
  CommitAll(At("other"), "other");
  Git({"-C", At("other"), "push", "-q"});
  Write("proj/p.txt", "p\n");
  CommitAll(At("proj"), "mine");
  auto [refused_st, refused] = Call("POST", "/api/git/pull", Body({{"root", "proj"}}));
  EXPECT_EQ(refused_st, 409);
  EXPECT_EQ(Text(refused, "error"), "git_pull_failed");

  // These fail before the service is called. A message of one space is trimmed to nothing, "[1]"
  // is valid JSON but no object, and the number 7 breaks the rule that named members are strings.
  struct Bad {
    std::string route, body, error;
  } bad[] = {
      {"pull", "not json", "invalid json body"},
      {"pull", Body({{"path", "a.txt"}}), "root required"},
      {"stage", Body({{"root", "proj"}}), "path required"},
      {"commit", Body({{"root", "proj"}, {"message", " "}}), "message required"},
      {"checkout", Body({{"root", "proj"}}), "branch required"},
      {"checkout", "[1]", "invalid json body"},
      {"discard", R"({"root":"proj","path":7})", "invalid json body"},
  };
  for (const Bad& c : bad) {
    auto [code, body] = Call("POST", "/api/git/" + c.route, c.body);
    EXPECT_EQ(code, 400) << c.route << " " << c.body;
    // Compared for equality, since these texts come straight from the handlers.
    EXPECT_EQ(Text(body, "error"), c.error) << c.route << " " << c.body;
  }
}

TEST_F(GitHandlers, WorktreesAreCreatedAndRemovedAsRootsWithBroadcasts) {
  // The client has to be connected before the first request to receive its broadcast.
  testing::HubServer hub_server(app_->GetSessionStreamHub());
  testing::HubClient client(hub_server, "browser");
  ASSERT_TRUE(client.ok());

  // The name is sent with spaces, and the id and the path must come out as "wt". branch_mode and
  // branch are left out, so creation must work without them.
  auto [made_st, made] = Call("POST", "/api/git/worktrees",
                              Body({{"root", "proj"}, {"parent_path", base_}, {"name", " wt "}}));
  ASSERT_EQ(made_st, 200) << base::json::Write(made);
  EXPECT_EQ(made.at("id"), "wt");
  EXPECT_EQ(made.at("root_path"), json::value(At("wt")));
  EXPECT_EQ(made.at("is_git_worktree"), true);
  // The event travels on a connection of its own and may arrive after the HTTP reply, so the test
  // waits for it.
  ASSERT_TRUE(client.WaitFor([](auto& f) { return f.size() == 1; }));
  EXPECT_EQ(base::json::Write(client.Frames()[0]),
            R"({"type":"root.changed","payload":{"action":"added","root_id":"wt"}})");
  EXPECT_TRUE(dirs_->Get("wt"));

  // The same name without spaces leads to the same directory, which now exists, so this also shows
  // that the first name was trimmed.
  auto [again_st, again] = Call("POST", "/api/git/worktrees",
                                Body({{"root", "proj"}, {"parent_path", base_}, {"name", "wt"}}));
  EXPECT_EQ(again_st, 400);
  EXPECT_EQ(Text(again, "error"), "worktree path already exists");

  // proj is the main working tree and not an added one, so it must not be removable by this route.
  auto [main_st, main] = Call("DELETE", "/api/git/worktrees", Body({{"root", "proj"}}));
  EXPECT_EQ(main_st, 400);
  EXPECT_EQ(Text(main, "error"), "current root is not a git worktree");

  // The service keeps its metadata in the worktree (the task board's database): it is its own
  // and does not keep the worktree from being removed.
  std::optional<fs::RootInfo> wt_root = dirs_->Get("wt");
  ASSERT_TRUE(wt_root);
  ASSERT_TRUE(wt_root->EnsureMetaDir());
  // Git refuses to remove a worktree with untracked files unless forced, so a file left here is
  // what could block the removal.
  ASSERT_TRUE(wt_root->WriteMetaFile("tasks/task-kanban.db", "x"));

  auto [gone_st, gone] = Call("DELETE", "/api/git/worktrees", Body({{"root", "wt"}}));
  ASSERT_EQ(gone_st, 200) << base::json::Write(gone);
  EXPECT_EQ(gone.at("id"), "wt");
  // Frames add up over the test, so the second one belongs to the removal.
  ASSERT_TRUE(client.WaitFor([](auto& f) { return f.size() == 2; }));
  EXPECT_EQ(client.Frames()[1].at("payload").at("action"), "removed");
  EXPECT_FALSE(dirs_->Get("wt"));
  // The removal must clear both the registry entry and the directory itself.
  EXPECT_FALSE(*base::Exists(At("wt")));
  // Nothing more was broadcast for the refused requests.
  EXPECT_EQ(client.Frames().size(), 2u);

  // A cut-off body is refused while it is being decoded, and both methods use the text "invalid
  // json", shorter than the one the action routes give.
  for (auto method : {"POST", "DELETE"}) {
    auto [code, body] = Call(method, "/api/git/worktrees", "{");
    EXPECT_EQ(code, 400);
    EXPECT_EQ(Text(body, "error"), "invalid json");
  }
}

}  // namespace
}  // namespace velnor::api
