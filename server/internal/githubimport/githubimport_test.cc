// Repository import end to end: git clones from local bare repositories that a test-only git
// configuration puts in place of the code-hosting service's URLs.
#include "server/internal/githubimport/githubimport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/githubimport/internal/internal.h"
#include "server/internal/gitview/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::githubimport {
namespace {

namespace paths = base::paths;
using internal::ParseGitHubRepoURL;
using internal::SanitizeName;

// The normalized form takes https whatever scheme came in, keeps the host in the letter case it
// was typed, and drops user info, query, fragment and all path segments after the second. Only a
// lower-case ".git" is cut from the name, so "r.GIT" stays whole.
TEST(ParseGitHubRepoURLTest, AcceptsAndNormalises) {
  struct Case {
    std::string in, owner, name, normalized;
  } cases[] = {
      {"https://github.com/o/r", "o", "r", "https://github.com/o/r"},
      {"  http://GitHub.com/o/r.git/  ", "o", "r", "https://GitHub.com/o/r"},
      {"https://user:pw@github.com/o/r?tab=x#readme", "o", "r", "https://github.com/o/r"},
      {"https://github.com/o/r/tree/main/src", "o", "r", "https://github.com/o/r"},
      {"git://github.com/o/r.GIT", "o", "r.GIT", "https://github.com/o/r.GIT"},
  };
  for (const Case& c : cases) {
    auto r = ParseGitHubRepoURL(c.in, "github.com");
    // A fatal check, because the lines below dereference r, which holds no value after a failure.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->owner, c.owner) << c.in;
    EXPECT_EQ(r->name, c.name) << c.in;
    EXPECT_EQ(r->normalized, c.normalized) << c.in;
  }
}

// "o/.git" is refused because cutting the suffix leaves an empty name. A port is refused even when
// it is the default 443, and "o/r" without a scheme has no host to match, so it gets the host
// message.
TEST(ParseGitHubRepoURLTest, Refuses) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"https://github.com/o/.git", "invalid github repository url"},
      {"https://github.com/o", "invalid github repository url"},
      {"https://github.com//r", "invalid github repository url"},
      {"https://github.com:443/o/r", "only github.com repositories are supported"},
      {"https://gitlab.com/o/r", "only github.com repositories are supported"},
      {"o/r", "only github.com repositories are supported"},
  };
  for (const Case& c : cases) {
    auto r = ParseGitHubRepoURL(c.in, "github.com");
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
  // The text of this error comes from the URL parser, for the unclosed "[" of the address, so the
  // test checks only that parsing fails.
  EXPECT_FALSE(ParseGitHubRepoURL("http://[::1", "github.com"));
}

TEST(SanitizeNameTest, Table) {
  EXPECT_EQ(*SanitizeName("My.Repo"), "my.repo");
  EXPECT_EQ(*SanitizeName("  "), "repo");
  // Each of the four separators turns into one "-" of its own: blank, colon, backslash and slash
  // between five letters give "a-b-c-d-e".
  EXPECT_EQ(*SanitizeName("a b:c\\d/e"), "a-b-c-d-e");
  // "." and ".." would aim the clone at the parent or above it.
  for (const char* bad : {".", ".."}) {
    auto r = SanitizeName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid repository name");
  }
}

// Registers every path it is given, or refuses with `refuse`.
class FakeRegistrar : public RootRegistrar {
 public:
  base::Result<fs::RootInfo> UpsertRoot(const std::string& root_path) override {
    std::lock_guard lock(mu);
    // The path is recorded before the refusal, so paths() also shows the attempts that were turned
    // down.
    paths_.push_back(root_path);
    if (refuse) return base::Unexpected(refuse);
    fs::RootInfo r;
    // The id is the last path element, so the target "parent/my.repo" yields the root id "my.repo"
    // that the tests expect. The name before "::" still finds the namespace alias, since that
    // lookup skips the member function paths().
    r.id = paths::Base(root_path);
    r.root_path = root_path;
    return r;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    return paths_;
  }
  std::mutex mu;
  // Left at its default it tests false and registration succeeds. A test sets it before it starts
  // an import, because the importing thread reads it.
  base::Error refuse;

 private:
  std::vector<std::string> paths_;
};

// The statuses one listener heard, in order.
class Recorder {
 public:
  std::function<void(const Status&)> Listener() {
    // The closure keeps a bare this, so the Recorder must be alive for every status that is
    // delivered to it.
    return [this](const Status& s) {
      std::lock_guard lock(mu_);
      heard_.push_back(s);
    };
  }
  std::vector<Status> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  bool Ended() {
    // One copy serves both comparisons; statuses arrive on another thread, so reading heard_
    // directly would need the lock. Before the first status the answer is false.
    auto h = heard();
    return !h.empty() && (h.back().status == "done" || h.back().status == "failed");
  }
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    // Renders a status as "cloning:60", so that a whole run compares as one list.
    for (const Status& s : heard()) out.push_back(s.status + ":" + std::to_string(s.progress));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Status> heard_;
};

class ImportTest : public gitview::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(At("parent")));
    ASSERT_TRUE(base::MkdirAll(At("hosted")));
    // git of the service reads this file only: https://github.com/<o>/<r> is hosted/<o>/<r>.
    ASSERT_TRUE(base::WriteFile(At("gitconfig"), "[url \"file://" + At("hosted") +
                                                     "/\"]\n\tinsteadOf = https://github.com/\n"));
    // New() passes opts_ by value, so a change to it counts only for services made later. The file
    // it names is read by git at each run and can still be rewritten afterwards.
    opts_.git_env = {"GIT_CONFIG_GLOBAL=" + At("gitconfig"), "GIT_CONFIG_NOSYSTEM=1"};
  }

  // A bare repository served as https://github.com/<owner>/<name>.
  void Host(const std::string& owner, const std::string& name) {
    const std::string work = At("work-" + name);
    InitRepo(work);
    ASSERT_TRUE(base::MkdirAll(At("hosted/" + owner)));
    // The bare directory carries no ".git" suffix because it must match the normalized URL once
    // git has swapped the prefix: ".../Owner/My.Repo" becomes "hosted/Owner/My.Repo".
    Git({"clone", "-q", "--bare", work, At("hosted/" + owner + "/" + name)});
  }

  // The service keeps using the registrar it points to; as a fixture member, registrar_ outlives a
  // service held in a test's local variable.
  std::unique_ptr<Service> New() { return NewService(&registrar_, opts_); }

  Options opts_;
  FakeRegistrar registrar_;
};

TEST_F(ImportTest, ClonesAndRegistersThroughEveryStep) {
  // Mixed case on purpose: the clone must ask for "My.Repo" while the target directory becomes
  // "my.repo".
  Host("Owner", "My.Repo");
  auto svc = New();
  Recorder first, second;
  svc->AddListener(first.Listener());
  svc->AddListener(second.Listener());
  svc->AddListener(nullptr);

  auto st = svc->Start(base::Background(), "https://github.com/Owner/My.Repo.git", At("parent"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->task_id.starts_with("ghimp_"));
  // Start answers with the import as first recorded, so the target path is still empty here and
  // shows up only in later statuses.
  EXPECT_EQ(st->status, "pending");
  EXPECT_EQ(st->url, "https://github.com/Owner/My.Repo");
  EXPECT_TRUE(st->target_path.empty());
  // Waits for both, since one listener can have the final status before the other has been called.
  ASSERT_TRUE(testutil::Eventually([&] { return first.Ended() && second.Ended(); }));

  const std::vector<std::string> want = {"pending:0", "validating:10", "cloning:60",
                                         "registering:90", "done:100"};
  EXPECT_EQ(first.Steps(), want);
  EXPECT_EQ(second.Steps(), want);
  const Status done = first.heard().back();
  const std::string target = At("parent/my.repo");
  EXPECT_EQ(done.message, "import completed");
  EXPECT_EQ(done.target_path, target);
  EXPECT_EQ(done.root_id, "my.repo");
  EXPECT_EQ(done.created_at, st->created_at);
  // Not a strict comparison, because the clock may give the same time twice.
  EXPECT_GE(done.updated_at, done.created_at);
  EXPECT_TRUE(base::ReadFile(target + "/README"));
  EXPECT_EQ(registrar_.paths(), std::vector<std::string>{target});
  EXPECT_TRUE(svc->ActiveStatuses().empty());

  auto j = base::json::Write(ToJson(done));
  EXPECT_NE(j.find("\"target_path\":\"" + target + "\""), std::string::npos) << j;
  EXPECT_EQ(base::json::Write(ToJson(first.heard().front())).find("root_id"), std::string::npos);

  // A listener that comes later hears nothing of a finished import.
  Recorder late;
  svc->AddListener(late.Listener());
  // Close joins the importing threads, so a stray call to the late listener would have happened
  // before the check below.
  svc->Close();
  EXPECT_TRUE(late.heard().empty());
}

// "...git" loses ".git" and leaves "..", which is no valid directory name. "Taken" is lowered to
// "taken" before the lookup, so it meets the existing directory, and the slash after the parent
// makes no difference.
TEST_F(ImportTest, StartRefusesBadRequestsWithoutStatus) {
  ASSERT_TRUE(base::WriteFile(At("file"), "x"));
  ASSERT_TRUE(base::MkdirAll(At("parent/taken")));
  auto svc = New();
  Recorder rec;
  svc->AddListener(rec.Listener());
  struct Case {
    std::string url, parent, err;
  } cases[] = {
      {" ", At("parent"), "url required"},
      {"https://github.com/o/r", " ", "parent_path required"},
      {"https://github.com/o/r", "parent", "parent_path must be absolute"},
      {"https://github.com/o/r", At("missing"),
       "stat " + At("missing") + ": no such file or directory"},
      {"https://github.com/o/r", At("file"), "parent_path must be a directory"},
      {"https://example.com/o/r", At("parent"), "only github.com repositories are supported"},
      {"https://github.com/o/Taken", At("parent") + "/", "target directory already exists"},
      {"https://github.com/o/...git", At("parent"), "invalid repository name"},
  };
  for (const Case& c : cases) {
    auto st = svc->Start(base::Background(), c.url, c.parent);
    ASSERT_FALSE(st) << c.url << " " << c.parent;
    EXPECT_EQ(st.error().Message(), c.err) << c.url << " " << c.parent;
  }
  // One service and one recorder serve all the cases, so these two checks cover each refusal
  // above.
  EXPECT_TRUE(rec.heard().empty());
  EXPECT_TRUE(svc->ActiveStatuses().empty());
}

TEST_F(ImportTest, FailedCloneRemovesOnlyItsOwnDirectory) {
  auto svc = New();
  Recorder rec;
  svc->AddListener(rec.Listener());
  // Nothing is hosted under this name, so the request passes the checks of Start and only git
  // finds the repository missing.
  auto st = svc->Start(base::Background(), "https://github.com/o/absent", At("parent"));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return rec.Ended(); }));
  EXPECT_EQ(rec.Steps(),
            (std::vector<std::string>{"pending:0", "validating:10", "cloning:60", "failed:100"}));
  const Status failed = rec.heard().back();
  // git's own words, not just its exit status.
  EXPECT_NE(failed.message.find("absent"), std::string::npos) << failed.message;
  // The failed status still names the target, although the directory itself is gone.
  EXPECT_EQ(failed.target_path, At("parent/absent"));
  EXPECT_FALSE(*base::Exists(At("parent/absent")));
  EXPECT_TRUE(registrar_.paths().empty());
}

// The user (or another import) makes the target between the request and the clone: the import
// fails and leaves that directory and its content alone.
TEST_F(ImportTest, TargetMadeMeanwhileIsLeftAlone) {
  Host("o", "r");
  auto svc = New();
  Recorder rec;
  // "pending" is announced after Start has found the target free and before the import claims it,
  // so a directory made here falls exactly between the two. A failed ASSERT leaves only the
  // lambda, not the test.
  svc->AddListener([&](const Status& s) {
    if (s.status == "pending") {
      ASSERT_TRUE(base::MkdirAll(At("parent/r")));
      ASSERT_TRUE(base::WriteFile(At("parent/r/mine"), "keep"));
    }
  });
  svc->AddListener(rec.Listener());
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r", At("parent")));
  ASSERT_TRUE(testutil::Eventually([&] { return rec.Ended(); }));
  // No "cloning" step: the import fails when it tries to claim the target, before git runs.
  EXPECT_EQ(rec.Steps(), (std::vector<std::string>{"pending:0", "validating:10", "failed:100"}));
  EXPECT_EQ(rec.heard().back().message, "target directory already exists");
  EXPECT_EQ(*base::ReadFile(At("parent/r/mine")), "keep");
}

TEST_F(ImportTest, TwoImportsOfOneTargetCloneOnce) {
  Host("o", "r");
  auto svc = New();
  // Both imports pass the check at Start before either claims the target.
  std::mutex mu;
  std::condition_variable cv;
  bool both_started = false;
  svc->AddListener([&](const Status& s) {
    if (s.status != "validating") return;
    std::unique_lock lock(mu);
    // Holds the importing thread inside its listener. The predicate lets a thread that arrives
    // after the notification pass at once.
    cv.wait(lock, [&] { return both_started; });
  });
  Recorder rec;
  svc->AddListener(rec.Listener());
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r", At("parent")));
  // Another spelling of the same repository, so whichever claims the target clones it.
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r.git/", At("parent")));
  {
    std::lock_guard lock(mu);
    both_started = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testutil::Eventually([&] {
    int ended = 0;
    // Each comparison adds 0 or 1, so ended counts the finished imports whichever way they ended.
    for (const Status& s : rec.heard()) ended += s.status == "done" || s.status == "failed";
    return ended == 2;
  }));
  int done = 0;
  for (const Status& s : rec.heard()) {
    if (s.status == "done") ++done;
    if (s.status == "failed") {
      EXPECT_EQ(s.message, "target directory already exists");
    }
  }
  EXPECT_EQ(done, 1);
  // The losing import must not remove the directory that the winner has cloned into.
  EXPECT_TRUE(base::ReadFile(At("parent/r/README")));
}

TEST_F(ImportTest, RegistrationFailureKeepsTheClone) {
  Host("o", "r");
  registrar_.refuse = base::NewError("root name already exists");
  auto svc = New();
  Recorder rec;
  svc->AddListener(rec.Listener());
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r", At("parent")));
  ASSERT_TRUE(testutil::Eventually([&] { return rec.Ended(); }));
  EXPECT_EQ(rec.heard().back().status, "failed");
  EXPECT_EQ(rec.heard().back().message, "root name already exists");
  // Index 3 is the fourth step, after pending, validating and cloning; the clone was complete when
  // registration failed.
  EXPECT_EQ(rec.Steps()[3], "registering:90");
  EXPECT_TRUE(base::ReadFile(At("parent/r/README")));
}

// Closing the service ends a clone that hangs (here git's transport never answers): the child
// and what it started are killed, the import fails and its directory goes.
TEST_F(ImportTest, CloseEndsARunningClone) {
  // Git permits the ext transport only when told to. In its command "% " stands for a literal
  // blank, so sh receives "sleep 600 #o/r" as one script, and the "#" turns the rest of the URL
  // into a shell comment.
  ASSERT_TRUE(
      base::WriteFile(At("gitconfig"),
                      "[protocol \"ext\"]\n\tallow = always\n"
                      "[url \"ext::sh -c sleep% 600% #\"]\n\tinsteadOf = https://github.com/\n"));
  auto svc = New();
  Recorder rec;
  svc->AddListener(rec.Listener());
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r", At("parent")));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto h = rec.heard();
    return !h.empty() && h.back().status == "cloning";
  }));
  svc->Close();
  // No waiting is needed: Close returns after the importing threads are joined, so the last status
  // has been delivered.
  ASSERT_TRUE(rec.Ended());
  // The message is that of the cancelled context, not what git printed when it was killed.
  EXPECT_EQ(rec.heard().back().message, "context canceled");
  EXPECT_FALSE(*base::Exists(At("parent/r")));
  auto late = svc->Start(base::Background(), "https://github.com/o/r", At("parent"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "github import service closed");
}

// While an import runs it is listed as active; the listener may ask for the list.
TEST_F(ImportTest, ActiveWhileRunningAndListenersMayReadIt) {
  Host("o", "r");
  auto svc = New();
  std::mutex mu;
  std::vector<size_t> active_seen;
  svc->AddListener([&](const Status&) {
    // This call would deadlock if the service held its lock while calling listeners. It is made
    // before mu is taken, so the two locks never nest.
    size_t n = svc->ActiveStatuses().size();
    std::lock_guard lock(mu);
    active_seen.push_back(n);
  });
  Recorder rec;
  svc->AddListener(rec.Listener());
  ASSERT_TRUE(svc->Start(base::Background(), "https://github.com/o/r", At("parent")));
  ASSERT_TRUE(testutil::Eventually([&] { return rec.Ended(); }));
  std::lock_guard lock(mu);
  // One entry per step: 1 for pending, validating, cloning and registering, then 0 for done,
  // because the final status is stored before the listeners hear of it.
  EXPECT_EQ(active_seen, (std::vector<size_t>{1, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace velnor::githubimport
