/*
 * Exercises the checkout lookup and its containment test against real git repositories and
 * symbolic links. The first tests call the resolver directly, through a fixture helper that builds
 * a root from a plain path, and compare whole matches, so path, branch, head and the current flag
 * are all pinned. The last test hands the resolver to a file watcher and uses a recording stub to
 * see which repository each session's file is credited to.
 */
#include "server/internal/gitview/related.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/base/strings.h"
#include "lib/platform/notify.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

class RelatedWorktreeTest : public testing::GitTest {
 protected:
  // Only the root's path matters to the resolver, so the other two arguments of the root stay
  // empty.
  std::optional<fs::RelatedWorktreeMatch> Resolve(const std::string& root, std::string_view p) {
    return ResolveRelatedWorktree(base::Background(), fs::NewRootInfo("", "", root), p);
  }
};

// The files asked about are never created: a match depends on where the path lies, not on the file
// being there.
TEST_F(RelatedWorktreeTest, LongestWorktreeThatHoldsTheFile) {
  std::string root = At("app");
  std::string head = InitRepo(root);
  // One linked worktree below the root, one beside it.
  Git({"-C", root, "worktree", "add", "-q", "-b", "inner", At("app/.worktree/t1")});
  Git({"-C", root, "worktree", "add", "-q", "-b", "outer", At("app-outer")});

  auto own = Resolve(root, "src/a.ts");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (fs::RelatedWorktreeMatch{root, "main", head, true}));
  // Both app and app/.worktree/t1 contain this path; the longer one must win. Its head equals the
  // root's because a new worktree branch starts at the commit checked out there.
  auto inner = Resolve(root, ".worktree/t1/lib/x.go");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (fs::RelatedWorktreeMatch{At("app/.worktree/t1"), "inner", head, false}));
  // An absolute path is used as it is, not joined to the root, so a checkout beside the root can
  // be found.
  auto outer = Resolve(root, At("app-outer/doc.md"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, (fs::RelatedWorktreeMatch{At("app-outer"), "outer", head, false}));
  // Blanks alone count as an empty path.
  EXPECT_FALSE(Resolve(root, "  "));
}

TEST_F(RelatedWorktreeTest, RepositoryOfTheFileWhenNoWorktreeHoldsIt) {
  // The root lies in no repository; a file in a repository elsewhere is found all the same.
  std::string root = At("plain");
  ASSERT_TRUE(base::MkdirAll(root));
  std::string other_head = InitRepo(At("other"));
  // Neither the file nor its directory new exists, yet the lookup must still reach the repository
  // above them.
  auto other = Resolve(root, At("other/new/file.txt"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (fs::RelatedWorktreeMatch{At("other"), "", other_head, false}));
  EXPECT_FALSE(Resolve(root, "a.txt"));

  // A repository inside the root that is not one of the root's worktrees: current, no branch.
  std::string nested_head = InitRepo(At("plain/nested"));
  auto nested = Resolve(root, "nested/x.c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (fs::RelatedWorktreeMatch{At("plain/nested"), "", nested_head, true}));
}

// The cases include a sibling that shares the name prefix, a parent tested against its child, a
// link on either side, and blanks around dir, which are trimmed.
TEST_F(RelatedWorktreeTest, PathInsideDirResolvesLinks) {
  ASSERT_TRUE(base::MkdirAll(At("d/sub")));
  ASSERT_EQ(::symlink(At("d").c_str(), (base_ + "/link").c_str()), 0);
  struct Case {
    std::string target, dir;
    bool want;
  } cases[] = {
      {At("d"), At("d"), true},
      {At("d/sub/x"), At("d"), true},
      {At("d-other"), At("d"), false},
      {At("d"), At("d/sub"), false},
      {base_ + "/link/sub", At("d"), true},
      {At("d/sub"), " " + base_ + "/link ", true},
      {At("d"), "", false},
      {"", At("d"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathInsideDir(c.target, c.dir), c.want) << c.target << " in " << c.dir;
  }
}

// Branch and current are left unchecked here; the match has to name the real directory and not the
// alias the root was given by.
TEST_F(RelatedWorktreeTest, RootGivenThroughALinkStillMatchesItsWorktrees) {
  std::string head = InitRepo(At("real"));
  ASSERT_EQ(::symlink(At("real").c_str(), (base_ + "/alias").c_str()), 0);
  auto m = Resolve(base_ + "/alias", "src/a.ts");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, At("real"));
  EXPECT_EQ(m->head, head);
}

// The whole crediting road with real git: a watcher whose resolver is this one credits files of
// the root's checkout and of a worktree below it to their repositories.
class Recorder final : public fs::SessionFileRecorder {
 public:
  base::Status RecordOutputFileInRepo(const base::Context&, std::string_view key, std::string_view,
                                      std::string_view kind, std::string_view repo_path,
                                      std::string_view repo_name, std::string_view path,
                                      std::string_view head) override {
    // Joined into one string per call, so a test can compare key, kind, repository path,
    // repository name, file path and head at once.
    outputs.push_back(
        base::JoinStrings({std::string(key), std::string(kind), std::string(repo_path),
                           std::string(repo_name), std::string(path), std::string(head)},
                          " "));
    return {};
  }
  base::Result<bool> RecordRelatedWorktree(const base::Context&, std::string_view key,
                                           std::string_view, std::string_view path,
                                           std::string_view, std::string_view) override {
    // True only for the first path bound to a key; a later call with the same key leaves the
    // earlier path in place.
    return bound.emplace(std::string(key), std::string(path)).second;
  }
  std::vector<std::string> outputs;
  std::map<std::string, std::string> bound;
};

TEST_F(RelatedWorktreeTest, WatcherCreditsFilesToTheirCheckouts) {
  std::string root = At("app");
  std::string head = InitRepo(root);
  Git({"-C", root, "worktree", "add", "-q", "-b", "task", At("app/.worktree/t1")});
  auto recorder = std::make_shared<Recorder>();
  fs::WatcherOptions opts;
  opts.notifier = std::make_unique<platform::MemoryNotifier>();
  auto w = fs::SharedFileWatcher::New(fs::NewRootInfo("", "", root), recorder,
                                      ResolveRelatedWorktree, std::move(opts));
  ASSERT_TRUE(w) << w.error().Message();
  std::vector<fs::RelatedFileEvent> events;
  (*w)->SetOnRelatedFile([&](const fs::RelatedFileEvent& e) { events.push_back(e); });

  (*w)->RecordSessionFile("s1", "src/a.ts");
  (*w)->RecordSessionFile("s2", ".worktree/t1/b.ts");
  EXPECT_EQ(recorder->outputs,
            (std::vector<std::string>{"s1 git " + root + " app src/a.ts " + head,
                                      "s2 git " + At("app/.worktree/t1") + " t1 b.ts " + head}));
  EXPECT_EQ(recorder->bound["s1"], root);
  EXPECT_EQ(recorder->bound["s2"], At("app/.worktree/t1"));
  // Two events per recorded file, in the order of the calls: 0 and 1 belong to src/a.ts, 2 and 3
  // to b.ts.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].related_worktree->branch, "main");
  EXPECT_EQ(events[1].path, "src/a.ts");
  EXPECT_EQ(events[2].related_worktree->branch, "task");
  EXPECT_EQ(events[3].path, "b.ts");
  // Provenance only for the root's own checkout.
  fs::RootInfo info = fs::NewRootInfo("", "", root);
  EXPECT_EQ(info.GetFileMeta("src/a.ts")->size(), 1u);
  // The worktree's file is looked up under both its root-relative and its checkout-relative name,
  // so an entry stored under either would show.
  EXPECT_TRUE(info.GetFileMeta(".worktree/t1/b.ts")->empty());
  EXPECT_TRUE(info.GetFileMeta("b.ts")->empty());
  (*w)->Close();
}

}  // namespace
}  // namespace velnor::gitview
