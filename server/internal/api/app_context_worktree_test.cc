/*
 * Checks the naming of session worktrees and the cleaning of tool paths with plain tables, and the
 * creation and lookup of worktrees against real git repositories. The fixture fixes the context's
 * date at 14 December local time, so session names begin with "session-1214-". A typical test
 * registers a repository as a root, asks the context or the use case service for a worktree, and
 * then compares the returned path with the disk, git's own listing and the registry.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <latch>
#include <set>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/api/app_context.h"
#include "server/internal/fs/registry.h"
#include "server/internal/gitview/testing/testing.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

// Noon of a day in the local time zone, as the session worktree names read it.
base::Time LocalDay(int month, int day) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from zero, hence the two subtractions.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, the reverse of the localtime_r call in
  // NextSessionWorktreeName, so the date comes back the same in whatever zone the test runs.
  return base::Time::FromUnix(std::mktime(&tm));
}

TEST(SessionWorktreeNameTest, NextFreeNumberOfTheDay) {
  // Unordered gaps and strangers on purpose: 02 is free but 08 is expected, and neither the task
  // name nor the name of the day before may count.
  std::vector<std::string> names = {"session-1214-01", "session-1214-03", "session-1214-07",
                                    "task-4", "session-1213-09"};
  struct Case {
    base::Time now;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {LocalDay(12, 14), names, "session-1214-08"},
      {LocalDay(12, 15), names, "session-1215-01"},
      {LocalDay(12, 14),
       {" session-1214-05 ", "session-1214-5x", "session-1214-02-old"},
       "session-1214-06"},
      {LocalDay(1, 2), {}, "session-0102-01"},
      {LocalDay(1, 2), {"session-0102-99"}, "session-0102-100"},
      {LocalDay(1, 2), {"session-0102-+4", "session-0102--7"}, "session-0102-05"},
  };
  // Among the rows, " session-1214-05 " counts after trimming while "5x" and "02-old" do not,
  // which gives 06; "+4" counts as 4 and "-7" is too low, which gives 05.
  for (const Case& c : cases) {
    EXPECT_EQ(NextSessionWorktreeName(c.now, c.names), c.want);
  }
}

TEST(CleanToolFilePathTest, CutsFragmentTrimsAndCleans) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docs/guide.md#L10", "docs/guide.md"},
      {"  a//b/../c.txt  ", "a/c.txt"},
      {"#L1", ""},
      {"   ", ""},
      {"/abs/./x#y#z", "/abs/x"},
  };
  // In the second row the double slash collapses and ".." takes away "b", leaving "a/c.txt"; in
  // the last one the cut falls at the first of two '#'.
  for (const Case& c : cases) EXPECT_EQ(CleanToolFilePath(c.in), c.want) << c.in;
}

class WorktreeTest : public gitview::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(At("state")));
    dirs_ = std::make_unique<fs::Registry>(At("state/registry.json"), At("home"));
    AppContextOptions opts;
    // A fixed date makes the expected worktree names constants.
    opts.now = [] { return LocalDay(12, 14); };
    // Only the registry is supplied, so this context has no scheduler and no preferences; a test
    // that needs preferences builds its own.
    app_ = std::make_unique<AppContext>(config::Environment(At("state"), At("home")),
                                        AppServices{.dirs = dirs_.get()}, std::move(opts));
  }

  // A registered repository with one commit; returns the root id.
  std::string AddRepoRoot(const std::string& name) {
    // Overwritten by each call, so head_ belongs to the repository made last.
    head_ = InitRepo(At(name));
    return AddRoot(name);
  }
  std::string AddRoot(const std::string& name) {
    fs::UpsertResult r = dirs_->UpsertWithMetaLocation(At(name), "project");
    // Not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(r.status);
    return r.root.id;
  }
  // The caller chooses the substitute, so a test can tell an absent file from an empty one.
  std::string ReadOr(const std::string& path, const std::string& missing) {
    auto data = base::ReadFile(path);
    return data ? *data : missing;
  }

  // Declared before app_, which holds a plain pointer to it, so the context is destroyed first.
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> app_;
  std::string head_;
};

TEST_F(WorktreeTest, ExcludeLineIsAddedOnce) {
  struct Case {
    // No value means that even the "info" directory is absent and has to be made.
    std::optional<std::string> before;
    std::string want;
  } cases[] = {
      {std::nullopt, "/.worktree/\n"},
      {"*.log\n", "*.log\n\n/.worktree/\n"},
      {"/.worktree/\r\n", "/.worktree/\r\n"},
      {"a\n  /.worktree/  \nb", "a\n  /.worktree/  \nb"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty tree, so an exclude file from the case before cannot satisfy
    // this one.
    ASSERT_TRUE(base::RemoveAll(At("r")));
    // An empty ".git" directory is enough, as the function works on files and needs no valid
    // repository.
    ASSERT_TRUE(base::MkdirAll(At("r/.git")));
    if (c.before) {
      ASSERT_TRUE(base::MkdirAll(At("r/.git/info")));
      ASSERT_TRUE(base::WriteFile(At("r/.git/info/exclude"), *c.before));
    }
    ASSERT_TRUE(EnsureTaskWorktreeExcluded(At("r")));
    // The second call must find the line and change nothing. The last two rows show that a line
    // ending in CR or padded with blanks also counts as present, and that the file is then left
    // byte for byte as it was.
    ASSERT_TRUE(EnsureTaskWorktreeExcluded(At("r")));
    EXPECT_EQ(ReadOr(At("r/.git/info/exclude"), "<missing>"), c.want);
  }
  // No ".git", or a ".git" file (a linked worktree, a submodule): nothing is written.
  ASSERT_TRUE(base::RemoveAll(At("r")));
  ASSERT_TRUE(base::MkdirAll(At("r")));
  ASSERT_TRUE(EnsureTaskWorktreeExcluded(At("r")));
  ASSERT_TRUE(base::WriteFile(At("r/.git"), "gitdir: /elsewhere\n"));
  ASSERT_TRUE(EnsureTaskWorktreeExcluded(At("r")));
  EXPECT_EQ(ReadOr(At("r/.git"), ""), "gitdir: /elsewhere\n");
}

TEST_F(WorktreeTest, FirstSessionWorktreeOfTheDay) {
  std::string id = AddRepoRoot("app");
  // An existing line shows that the entry is appended after a blank line and does not replace the
  // file.
  ASSERT_TRUE(base::WriteFile(At("app/.git/info/exclude"), "*.log\n"));
  // Blank mode and branch fall back to a new branch with the worktree's name.
  auto wt = app_->CreateSessionWorktree(base::Background(), id, "", "");
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(*wt, (kanban::WorktreeInfo{id, At("app/.worktree/session-1214-01")}));
  EXPECT_EQ(ReadOr(At("app/.git/info/exclude"), ""), "*.log\n\n/.worktree/\n");
  // The worktree is on a new branch named after it, and git status of the root stays clean.
  auto wts = gitview::ListWorktrees(base::Background(), At("app"));
  ASSERT_TRUE(wts);
  ASSERT_EQ(wts->size(), 2u);
  // Git lists the main worktree first, so the linked one is at index 1.
  EXPECT_EQ((*wts)[1], (gitview::WorktreeItem{wt->path, "session-1214-01", head_, false}));
  // Porcelain output is empty when there is nothing to report, so the ".worktree" directory must
  // be hidden by the exclude line.
  EXPECT_EQ(Git({"-C", At("app"), "status", "--porcelain"}), "");
  // Not a managed root.
  EXPECT_EQ(dirs_->List().size(), 1u);

  // A local branch of that day counts as taken too.
  Git({"-C", At("app"), "branch", "session-1214-04"});
  // Branch 04 is now the highest number, so the directory becomes 05 although 02 and 03 are free.
  // The branch checked out in it is still 04, so directory and branch differ here.
  auto next = app_->CreateSessionWorktree(base::Background(), id, "existing", "session-1214-04");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->path, At("app/.worktree/session-1214-05"));
  EXPECT_EQ(ReadOr(At("app/.git/info/exclude"), ""), "*.log\n\n/.worktree/\n");
}

TEST_F(WorktreeTest, ConcurrentSessionWorktreesGetDistinctNames) {
  std::string id = AddRepoRoot("app");
  constexpr int kThreads = 4;
  // Releases the threads together, so that the calls compete for the same next number.
  std::latch start(kThreads);
  std::vector<std::string> paths(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto wt = app_->CreateSessionWorktree(base::Background(), id, "new", "");
        // A failure puts its message into the slot, so it appears in the printed difference of the
        // two sets.
        paths[i] = wt ? wt->path : "error: " + wt.error().Message();
      });
    }
  }
  // Which thread gets which number is open, so the paths are compared as a set; a name given twice
  // would make it smaller.
  std::set<std::string> got(paths.begin(), paths.end());
  std::set<std::string> want;
  for (int i = 1; i <= kThreads; ++i) {
    // The literal zero fits the two-digit names only while kThreads stays below ten.
    want.insert(At("app/.worktree/session-1214-0" + std::to_string(i)));
  }
  EXPECT_EQ(got, want);
}

TEST_F(WorktreeTest, TaskWorktreeChecksAndErrors) {
  std::string id = AddRepoRoot("app");
  // A mode of blanks is "new"; no branch: the worktree's name.
  auto wt = app_->CreateTaskWorktree(base::Background(), id, "task-3", "   ", "");
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(wt->path, At("app/.worktree/task-3"));
  auto branches = gitview::ListBranches(base::Background(), At("app"));
  ASSERT_TRUE(branches);
  // The two branches are the repository's first one and the one made for the worktree.
  EXPECT_EQ(branches->items.size(), 2u);
  EXPECT_EQ(branches->items[1].name, "task-3");

  // The second row relies on the worktree "task-3" made above. The mode is matched by case, so
  // "New" is refused, and want needs to be only a part of the message.
  struct Case {
    std::string root, name, mode, branch, want;
  } cases[] = {
      {"nope", "t", "new", "", "root not found"},
      {id, "task-3", "new", "", "worktree path already exists"},
      {id, "  ", "new", "", "worktree name required"},
      {id, "..", "new", "", "invalid worktree name"},
      {id, "a/b", "new", "", "worktree name must not contain path separators"},
      {id, "t4", "New", "", "invalid branch_mode"},
      {id, "t4", "existing", "  ", "branch required"},
      {id, "t4", "new", "bad..name", "invalid branch name: "},
      {id, "t4", "existing", "missing-branch", "missing-branch"},
  };
  for (const Case& c : cases) {
    auto r = app_->CreateTaskWorktree(base::Background(), c.root, c.name, c.mode, c.branch);
    ASSERT_FALSE(r) << c.name << " " << c.mode;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // An error from Exists counts as "exists" here, so the check cannot pass by accident. None of
  // the failed "t4" calls may leave a directory.
  EXPECT_FALSE(base::Exists(At("app/.worktree/t4")).value_or(true));
}

TEST_F(WorktreeTest, RegisteredWorktreeBecomesAManagedRoot) {
  std::string id = AddRepoRoot("app");
  ASSERT_TRUE(base::MkdirAll(At("wts")));
  usecase::Service uc(app_.get());
  // The blanks around the name must be trimmed before it becomes the directory and the root id.
  auto root = uc.CreateGitWorktree(base::Background(), {.root_id = id,
                                                        .parent_path = At("wts"),
                                                        .name = " feature ",
                                                        .branch_mode = "",
                                                        .branch = "",
                                                        .register_root = true});
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->id, "feature");
  EXPECT_EQ(root->root_path, At("wts/feature"));
  auto stored = dirs_->Get("feature");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->meta_location, "project");
  // Its metadata directory is made as for any new root.
  EXPECT_TRUE(base::Stat(At("wts/feature/.velnor"))->is_dir);
  // A relative parent is refused outright instead of being resolved against the root or the
  // process's directory.
  auto relative =
      uc.CreateGitWorktree(base::Background(), {.root_id = id, .parent_path = "wts", .name = "x"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "parent_path must be absolute");
}

// The metadata location of a registered worktree is chosen as for any new root: the preference
// for new projects, unless a metadata directory already decides it, and the directory is made.
TEST_F(WorktreeTest, RegisteredWorktreeGetsItsMetadataLocationAndDirectory) {
  std::string id = AddRepoRoot("app");
  ASSERT_TRUE(base::MkdirAll(At("wts")));
  ASSERT_TRUE(base::MkdirAll(At("home")));
  config::Environment env(At("state"), At("home"));
  auto prefs = preferences::Store::New(env);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  // Stored before the worktrees are made, so that it is in force when their location is chosen.
  ASSERT_TRUE((*prefs)->UpdateNewProjectMetaLocation("home"));
  // A context of its own, because the fixture's has no preferences. Both share one registry, so
  // dirs_ shows the results.
  AppContext app(env, AppServices{.dirs = dirs_.get(), .prefs = prefs->get()});
  usecase::Service uc(&app);
  auto create = [&](const std::string& name) {
    // Mode and branch are left out, which gives a new branch with the worktree's name.
    return uc.CreateGitWorktree(
        base::Background(),
        {.root_id = id, .parent_path = At("wts"), .name = name, .register_root = true});
  };

  auto home = create("home-wt");
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(dirs_->Get("home-wt")->meta_location, "home");
  // The home metadata directory with the identity that ties it to the worktree; none inside.
  EXPECT_TRUE(base::Stat(At("home/.velnor/home-wt/.velnor-project.json")));
  EXPECT_FALSE(base::Exists(At("wts/home-wt/.velnor")).value_or(true));

  // A branch that brings a metadata directory of its own keeps it in the project.
  Write("app/.velnor/keep", "");
  // The -f flag adds the file even if an ignore rule covers the metadata directory.
  Git({"-C", At("app"), "add", "-f", ".velnor/keep"});
  // Committed, since a new worktree checks out only what a commit holds.
  Git({"-C", At("app"), "commit", "-q", "-m", "metadata"});
  auto project = create("project-wt");
  ASSERT_TRUE(project) << project.error().Message();
  // The directory that arrives with the checkout outweighs the "home" preference, which is still
  // set.
  EXPECT_EQ(dirs_->Get("project-wt")->meta_location, "project");
  EXPECT_TRUE(base::Stat(At("wts/project-wt/.velnor"))->is_dir);
  EXPECT_FALSE(base::Exists(At("home/.velnor/project-wt")).value_or(true));
}

TEST_F(WorktreeTest, SessionWorktreeOutsideGitFailsBeforeCreatingAnything) {
  ASSERT_TRUE(base::MkdirAll(At("plain")));
  std::string id = AddRoot("plain");
  auto wt = app_->CreateSessionWorktree(base::Background(), id, "new", "");
  ASSERT_FALSE(wt);
  EXPECT_NE(wt.error().Message().find("not a git repository"), std::string::npos)
      << wt.error().Message();
  // Looking for leftovers matters because CreateTaskWorktree makes this directory early; the
  // branch listing has to fail first.
  EXPECT_FALSE(base::Exists(At("plain/.worktree")).value_or(true));
}

TEST_F(WorktreeTest, RootThatIsALinkedWorktreeGetsNoExcludeLine) {
  AddRepoRoot("app");
  // A linked worktree has a ".git" file in place of a directory, the case in which no exclude line
  // is written.
  Git({"-C", At("app"), "worktree", "add", "-q", "-b", "linked", At("linked")});
  // Read after the linked worktree was added, so that only the call under test could account for a
  // difference.
  std::string before = ReadOr(At("app/.git/info/exclude"), "");
  std::string id = AddRoot("linked");
  auto wt = app_->CreateTaskWorktree(base::Background(), id, "task-1", "new", "");
  // The missing exclude line does not stop the creation: the worktree is made inside the linked
  // one.
  ASSERT_TRUE(wt) << wt.error().Message();
  EXPECT_EQ(wt->path, At("linked/.worktree/task-1"));
  EXPECT_EQ(ReadOr(At("app/.git/info/exclude"), ""), before);
}

TEST_F(WorktreeTest, ResolverPrefersTheLongestWorktree) {
  std::string id = AddRepoRoot("app");
  auto wt = app_->CreateTaskWorktree(base::Background(), id, "task-3", "new", "");
  ASSERT_TRUE(wt);
  fs::RootInfo root = *dirs_->Get(id);
  // The path is relative to the root, and its "#L10" must be cut before the lookup.
  auto own = ResolveRelatedWorktree(base::Background(), root, "docs/guide.md#L10");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (fs::RelatedWorktreeMatch{At("app"), "main", head_, true}));
  // This path lies under both the root and the task worktree; the longer of the two directories
  // must win. The last field of the match is true for the root's own worktree and false here.
  auto inner = ResolveRelatedWorktree(base::Background(), root, ".worktree/task-3/src/x.go");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (fs::RelatedWorktreeMatch{wt->path, "task-3", head_, false}));
  // Nothing is left after the cut and the trim, so there is no file to place and no match.
  EXPECT_FALSE(ResolveRelatedWorktree(base::Background(), root, " #L3"));
}

}  // namespace
}  // namespace velnor::api
