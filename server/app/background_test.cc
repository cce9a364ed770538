/*
 * Exercises project discovery, hosted agent configuration and the static directory search against
 * real resources: temporary trees, the git command and an HTTP server on the loopback address.
 * TempTree and Hosted prepare these and capture the logs, since skipped candidates and failed
 * refreshes show up only there. The loop tests use intervals of a few milliseconds, poll for an
 * effect, then cancel and let the jthread's scope end, so that later checks run after the thread
 * is joined. The git command must be installed for the discovery tests.
 */
#include "server/app/internal/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"
#include "server/internal/fs/registry.h"
#include "server/internal/preferences/preferences.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace paths = base::paths;

// Gives each test its own directory tree and log capture. Paths passed to the helpers are relative
// to the top of that tree.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-app-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    // Expected paths are built from the normalised form, the one AutoAddExternalProjectRoots
    // compares by, so that they can match registry roots exactly.
    top_ = agent::NormalizeComparablePath(tmp_->path());
    // Only "scratch" counts as the temporary directory, so the projects below are ordinary.
    ASSERT_TRUE(base::MkdirAll(P("scratch")));
    tmpdir_.emplace("TMPDIR", P("scratch"));
    base::CaptureLogs(true);
  }
  void TearDown() override { base::CaptureLogs(false); }
  std::string P(std::string_view rel) const { return paths::Join({top_, rel}); }
  // A failed ASSERT in a void helper leaves only the helper; the test itself runs on and fails
  // later.
  void Mkdir(std::string_view rel) { ASSERT_TRUE(base::MkdirAll(P(rel))); }
  void Write(std::string_view rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(paths::Dir(P(rel))));
    ASSERT_TRUE(base::WriteFile(P(rel), text));
  }
  // The arguments go through the shell unquoted, so paths passed here must hold no spaces or shell
  // characters. Output is dropped, and a failure shows the arguments instead.
  static void Git(const std::string& args) {
    ASSERT_EQ(std::system(("git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }

  // Members are destroyed in reverse order, so the TMPDIR override goes before the directory it
  // points into.
  std::optional<base::TempDir> tmp_;
  std::string top_;
  std::optional<testutil::ScopedEnv> tmpdir_;
};

class Discovery : public TempTree {};

// Offers eight candidates, of which three are added. The marked one has a metadata directory, the
// linked one is a worktree, the managed one is already registered, the scratch one is temporary,
// and b/same is refused by the registry after a/same.
TEST_F(Discovery, AddsKnownProjectsExceptManagedMarkedTemporaryAndLinkedWorktrees) {
  for (const char* d :
       {"p/plain", "p/marked/.velnor", "p/repo", "p/managed", "a/same", "b/same", "scratch/task"}) {
    Mkdir(d);
  }
  Git("-C " + P("p/repo") + " init -q");
  // The worktree below needs a commit to branch from. The identity is given inline so the commit
  // does not depend on the machine's git settings.
  Git("-C " + P("p/repo") + " -c user.email=t@t -c user.name=t commit -q --allow-empty -m x");
  Git("-C " + P("p/repo") + " worktree add -q -b wt " + P("p/linked"));
  const std::vector<std::string> candidates = {P("p/plain"),  P("p/marked"),    P("p/repo"),
                                               P("p/linked"), P("p/managed"),   P("a/same"),
                                               P("b/same"),   P("scratch/task")};
  // Builds the JSON list by hand without escaping, which holds as long as the paths contain no
  // quotes or backslashes. The trailing comma is removed, as JSON does not allow it.
  std::string order;
  for (const std::string& c : candidates) order += "\"" + c + "\",";
  order.pop_back();
  Write("codex/.codex-global-state.json", "{\"project-order\": [" + order + "]}");
  config::Environment env(P("state"), P("home"), {{"CODEX_HOME", P("codex")}});
  fs::Registry registry(P("state/registry.json"), P("home"));
  // Registered before the pass, so this path is in the known set from the start.
  ASSERT_TRUE(registry.UpsertWithMetaLocation(P("p/managed"), "project").status);

  AutoAddExternalProjectRoots(env, &registry, nullptr);
  std::vector<std::string> roots;
  for (const fs::RootInfo& r : registry.List()) roots.push_back(r.root_path);
  // The order is checked too: the root that was there before, then the new ones in candidate
  // order.
  EXPECT_THAT(roots,
              ::testing::ElementsAre(P("p/managed"), P("p/plain"), P("p/repo"), P("a/same")));
  // Each new root got its metadata directory first.
  EXPECT_TRUE(HasVelnorMetadataDir(P("p/plain")));
  // Taking the logs also empties the capture; otherwise the count=3 line would still be there for
  // the check after the second pass.
  const std::string logs = base::TakeCapturedLogs();
  EXPECT_THAT(logs, HasSubstr("[startup/projects] auto add skipped path=" + P("b/same") + " err="));
  EXPECT_THAT(logs, HasSubstr("[startup/projects] auto added external project roots count=3"));

  // A second pass adds nothing: the new roots are known and carry a metadata directory now.
  AutoAddExternalProjectRoots(env, &registry, nullptr);
  // Four is the managed root plus the three added by the first pass.
  EXPECT_EQ(registry.List().size(), 4u);
  EXPECT_THAT(base::TakeCapturedLogs(), Not(HasSubstr("count=")));
}

// Covers the other metadata location: with "home" as the preference, the project is registered but
// gets no .velnor directory of its own.
TEST_F(Discovery, HomeLocationFromThePreferencesAndTheLoopRunsUntilItsContextEnds) {
  Mkdir("p/one");
  Write("codex/.codex-global-state.json", "{\"project-order\": [\"" + P("p/one") + "\"]}");
  config::Environment env(P("state"), P("home"), {{"CODEX_HOME", P("codex")}});
  auto prefs = preferences::Store::New(env);
  ASSERT_TRUE(prefs);
  ASSERT_TRUE((*prefs)->UpdateNewProjectMetaLocation("home"));
  fs::Registry registry(P("state/registry.json"), P("home"));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    // The inner scope makes the jthread join before the registry is read again below.
    std::jthread loop = StartExternalProjectDiscoveryLoop(ctx, env, &registry, prefs->get(),
                                                          std::chrono::milliseconds(10));
    ASSERT_TRUE(testutil::Eventually([&] { return registry.List().size() == 1; }));
    cancel();
  }
  const fs::RootInfo root = registry.List()[0];
  EXPECT_EQ(root.meta_location, "home");
  EXPECT_FALSE(HasVelnorMetadataDir(P("p/one")));
  // A null registry starts no thread, so the returned jthread has nothing to join.
  EXPECT_FALSE(StartExternalProjectDiscoveryLoop(ctx, env, nullptr, nullptr).joinable());
}

TEST(HasVelnorMetadataDir, OnlyADirectoryCounts) {
  auto dir = base::TempDir::Create("velnor-app-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(base::MkdirAll(dir->path() + "/d/.velnor"));
  ASSERT_TRUE(base::MkdirAll(dir->path() + "/f"));
  ASSERT_TRUE(base::WriteFile(dir->path() + "/f/.velnor", "x"));
  // The surrounding spaces are trimmed before the lookup.
  EXPECT_TRUE(HasVelnorMetadataDir("  " + dir->path() + "/d  "));
  EXPECT_FALSE(HasVelnorMetadataDir(dir->path() + "/f"));
  EXPECT_FALSE(HasVelnorMetadataDir(dir->path() + "/missing"));
  EXPECT_FALSE(HasVelnorMetadataDir("   "));
}

TEST(HostedAgentsURL, BuildsTheAgentsAddressFromAVerifiableBase) {
  // One row of the table: want holds the resulting address when ok is true and the exact error
  // message otherwise.
  struct Case {
    const char* base;
    const char* want;  // or the error
    bool ok;
  };
  for (const Case& c :
       {Case{" https://relay.example ", "https://relay.example/api/agents", true},
        Case{"https://relay.example/base//?q=1#f", "https://relay.example/base/api/agents", true},
        Case{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/agents", true},
        Case{"http://localhost:9", "http://localhost:9/api/agents", true},
        Case{"", "relay base url required", false},
        Case{"relay.example/x", "relay base url must be absolute", false},
        Case{"http://relay.example", "relay base url must use https", false},
        Case{"ftp://relay.example", "relay base url must use https", false}}) {
    auto got = HostedAgentsURL(c.base);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.base;
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.base;
  }
}

// Serves /api/agents with a status and body that the test can change while a loop is fetching. The
// handler may run on another thread than the test, hence the mutex around the reply and the atomic
// counter.
class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the base address is built from the port actually
    // bound.
    auto server = net::HttpServer::Listen("127.0.0.1:0", {});
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    router_.Get("/api/agents", [this](net::Request&, net::Response& resp) {
      // Counts a request on arrival, before its reply is written, so a higher count alone does not
      // prove that the client has handled the answer.
      ++hits_;
      std::lock_guard lock(mu_);
      resp.SetHeader("Content-Type", "application/json");
      resp.SetStatus(status_);
      resp.Write(body_);
    });
    ASSERT_TRUE(server_->Start(router_.AsHandler()));
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    base::CaptureLogs(true);
  }
  void TearDown() override {
    // Closed here, before the members the handler uses are destroyed.
    server_->Close();
    base::CaptureLogs(false);
  }
  // Changes status and body under one lock, so a request never sees the new status with the old
  // body.
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::unique_ptr<net::HttpServer> server_;
  net::Router router_;
  std::string base_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::atomic<int> hits_{0};
};

// Both sides define "shared" and the local command must survive, while "extra" exists only in the
// hosted list and is added.
TEST_F(Hosted, LocalDefinitionsWinAndFailuresAreStatusErrors) {
  Serve(200,
        R"({"agents":[{"name":"shared","command":"hosted-bin"},{"name":"extra","command":"x"}]})");
  auto local = agent::DecodeConfig(R"({"agents":[{"name":"shared","command":"local-bin"}]})");
  ASSERT_TRUE(local);
  auto merged = FetchHostedAgentConfig(base::Background(), base_ + "/api/agents", *local);
  ASSERT_TRUE(merged) << merged.error().Message();
  ASSERT_TRUE(merged->GetAgent("shared"));
  EXPECT_EQ(merged->GetAgent("shared")->command, "local-bin");
  EXPECT_TRUE(merged->GetAgent("extra"));

  // Even 204, a success status, is an error here: only 200 carries a configuration.
  for (int status : {204, 304, 500}) {
    Serve(status, "");
    auto r = FetchHostedAgentConfig(base::Background(), base_ + "/api/agents", *local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected status " + std::to_string(status));
  }
  // A body beyond 2 MiB is cut and then does not decode.
  Serve(200, R"({"agents":[{"name":"a","command":")" + std::string(3 << 20, 'x') + R"("}]})");
  // The command value alone is 3 MiB, so the cut falls inside that string and the JSON never
  // closes.
  EXPECT_FALSE(FetchHostedAgentConfig(base::Background(), base_ + "/api/agents", *local));
}

TEST_F(Hosted, LoopRefreshesThePoolAtOnceAndKeepsItOnFailure) {
  Serve(200, R"({"agents":[{"name":"hosted","command":"h"}]})");
  auto local = agent::DecodeConfig(R"({"agents":[{"name":"mine","command":"m"}]})");
  ASSERT_TRUE(local);
  // Starts with only the local agent, so "hosted" can appear in the pool only through a refresh.
  agent::Pool pool(*local, agent::Runtimes{});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    std::jthread loop = StartHostedAgentConfigLoop(ctx, base_, &pool, nullptr, *local,
                                                   std::chrono::milliseconds(20));
    ASSERT_TRUE(testutil::Eventually([&] { return pool.Config().GetAgent("hosted").has_value(); }));
    Serve(500, "");
    const int seen = hits_.load();
    // Waits for two more requests. The first one counted after seen gets the 500, and since the
    // loop refreshes one at a time, the second arrives only after that failure was handled and
    // logged.
    ASSERT_TRUE(testutil::Eventually([&] { return hits_.load() > seen + 1; }));
    cancel();
  }
  // The hosted agent is still there after the failed refreshes, so an error does not fall back to
  // the local list alone.
  EXPECT_TRUE(pool.Config().GetAgent("hosted"));
  EXPECT_TRUE(pool.Config().GetAgent("mine"));
  const std::string logs = base::TakeCapturedLogs();
  // The two agents are "mine" from the local config and "hosted" from the server.
  EXPECT_THAT(logs, HasSubstr("[agents/hosted] refresh.ok url=" + base_ + "/api/agents agents=2"));
  EXPECT_THAT(logs, HasSubstr("[agents/hosted] refresh.error url=" + base_ +
                              "/api/agents err=unexpected status 500"));

  // An empty base is refused before any thread starts, leaving only the log line checked below.
  EXPECT_FALSE(StartHostedAgentConfigLoop(ctx, "", &pool, nullptr, *local).joinable());
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agents/hosted] disabled invalid_relay_base_url=\"\" err=relay base url "
                        "required"));
}

// A start-up that fails after starting its loops destroys them while the service's context
// still runs: that must end them, not wait for the context.
TEST_F(Hosted, DestroyingTheLoopsEndsThemWhileTheirContextRuns) {
  Serve(200, R"({"agents":[]})");
  agent::Pool pool(agent::Config{}, agent::Runtimes{});
  auto dir = base::TempDir::Create("velnor-app-");
  ASSERT_TRUE(dir);
  config::Environment env(dir->path() + "/state", dir->path() + "/home");
  fs::Registry registry(dir->path() + "/state/registry.json", dir->path() + "/home");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Set only after both loops were joined, which makes it the sign that destruction did not hang.
  std::atomic<bool> ended{false};
  // The loops live on a separate thread so that a join that never returns blocks this thread and
  // not the test, which can then report the failure.
  std::thread owner([&] {
    std::jthread discovery = StartExternalProjectDiscoveryLoop(ctx, env, &registry, nullptr);
    std::jthread hosted = StartHostedAgentConfigLoop(ctx, base_, &pool, nullptr, {});
    // Makes sure the hosted loop is really running before it is destroyed; its first refresh does
    // not wait for the interval.
    EXPECT_TRUE(testutil::Eventually([&] { return hits_.load() > 0; }));
    // Both threads are stopped and joined here.
    discovery = {};
    hosted = {};
    ended = true;
  });
  // Stored before cancel, because ending the context would also end the loops and hide a failure.
  const bool ended_in_time = testutil::Eventually([&] { return ended.load(); });
  cancel();  // lets a loop that waits for its context go, so the test ends either way
  // The owner uses the test's locals by reference, so it must finish before they go out of scope.
  owner.join();
  EXPECT_TRUE(ended_in_time);
}

// Adds files step by step and checks how the chosen directory changes as nearer candidates become
// complete.
TEST_F(TempTree, StaticDirectoryFromTheVariableOrBesideTheExecutable) {
  Mkdir("empty");
  // The content does not matter: the lookup uses only the path of the executable.
  Write("opt/bin/velnor", "");
  Write("opt/share/velnor/web/index.html", "<html>");
  Write("opt/share/velnor/web/favicon.svg", "<svg>");
  EXPECT_EQ(ResolveStaticDirFromExecutable(P("opt/bin/velnor")), P("opt/share/velnor/web"));
  Write("opt/bin/web/index.html", "<html>");
  // An index.html without favicon.svg does not qualify, so the shared directory still wins over
  // the nearer one.
  EXPECT_EQ(ResolveStaticDirFromExecutable(P("opt/bin/velnor")), P("opt/share/velnor/web"));
  Write("opt/bin/web/favicon.svg", "<svg>");
  EXPECT_EQ(ResolveStaticDirFromExecutable(P("opt/bin/velnor")), P("opt/bin/web"));
  Write("opt/bin/web/dist/index.html", "");
  Mkdir("opt/bin/web/dist/favicon.svg");  // a directory does not count
  // The dist directory would be tried first but fails on its favicon, so the search moves on to
  // web.
  EXPECT_EQ(ResolveStaticDirFromExecutable(P("opt/bin/velnor")), P("opt/bin/web"));
  EXPECT_EQ(ResolveStaticDirFromExecutable("  "), "");
  EXPECT_FALSE(IsFrontendStaticDir(" "));

  // An existing directory named by the variable is taken as it is, even empty.
  EXPECT_EQ(ResolveStaticDir(config::Environment("", "", {{"VELNOR_STATIC_DIR", P("empty")}})),
            P("empty"));
  // A file or a missing path falls back to the executable's neighbourhood (none for a test).
  for (const std::string& v : {P("opt/bin/velnor"), P("missing")}) {
    // Only inequality is checked, since the fallback result depends on where the test program
    // itself lies.
    EXPECT_NE(ResolveStaticDir(config::Environment("", "", {{"VELNOR_STATIC_DIR", v}})), v);
  }
}

}  // namespace
}  // namespace velnor::app
