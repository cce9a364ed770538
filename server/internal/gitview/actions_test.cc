/*
 * Runs the branch, path, commit, remote and worktree actions against real repositories that the
 * tests build through the fixture's Git, Write and CommitAll helpers. Outcomes are checked in the
 * value an action returns and also by asking git or the file system directly. Within a test the
 * steps build on one another: the index and files left by one action are the starting state of the
 * next, so the order of the blocks matters. Failures are compared by their exact message, or by
 * its start where git's own wording follows.
 */
#include "server/internal/gitview/actions.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/testing/testing.h"
#include "server/internal/gitview/worktree.h"

namespace velnor::gitview {
namespace {

class ActionsTest : public testing::GitTest {};

TEST_F(ActionsTest, CheckoutOnlyOfAnExactLocalBranch) {
  std::string repo = At("repo");
  std::string head = InitRepo(repo);
  Git({"-C", repo, "branch", "Feature"});
  // The padding shows that the name is trimmed before it is matched.
  ASSERT_TRUE(CheckoutBranch(base::Background(), repo, " Feature "));
  EXPECT_EQ(Git({"-C", repo, "rev-parse", "--abbrev-ref", "HEAD"}), "Feature");
  // "feature" differs from the branch just in case, "origin/main" is no local branch, and " " is
  // empty once trimmed. "-b" would be an option to git checkout, yet it is reported as a missing
  // branch.
  struct Case {
    std::string branch, err;
  } bad[] = {{"feature", "branch not found"},
             {"origin/main", "branch not found"},
             {" ", "branch required"},
             {"ma\nin", "invalid branch"},
             {"-b", "branch not found"}};
  for (const Case& c : bad) {
    auto st = CheckoutBranch(base::Background(), repo, c.branch);
    ASSERT_FALSE(st) << c.branch;
    EXPECT_EQ(st.error().Message(), c.err);
  }

  // Detached: git names HEAD "HEAD" and no branch is current.
  Git({"-C", repo, "checkout", "-q", "--detach", head});
  auto list = ListBranches(base::Background(), repo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current, "HEAD");
  for (const BranchItem& b : list->items) EXPECT_FALSE(b.current) << b.name;

  // A repository without commits has no branch to list yet; that must be an empty answer and not
  // an error.
  Git({"init", "-q", At("empty")});
  auto empty = ListBranches(base::Background(), At("empty"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->current, "");
  EXPECT_TRUE(empty->items.empty());
}

TEST_F(ActionsTest, PathActionsInASubdirectoryRoot) {
  std::string repo = At("repo");
  InitRepo(repo);
  Write("repo/web/src/a.txt", "a\n");
  Write("repo/web/b c.txt", "b\n");
  CommitAll(repo, "base");
  // The root lies one level below the top of the repository, so src/a.txt must reach git as
  // web/src/a.txt and come back without the web/ prefix.
  std::string root = At("repo/web");

  Write("repo/web/src/a.txt", "a\nb\n");
  // A backslash is accepted as a separator; the index below holds the path with slashes.
  auto staged = StagePath(base::Background(), root, "src\\a.txt");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(Git({"-C", repo, "diff", "--cached", "--name-only"}), "web/src/a.txt");
  ASSERT_EQ(staged->status.items.size(), 1u);
  EXPECT_EQ(staged->status.items[0], (StatusItem{"src/a.txt", "", "M", true, 1, 0, false}));

  // src/x does not exist: the ".." cancels it in the text of the path, which leaves src/a.txt.
  auto unstaged = UnstagePath(base::Background(), root, "src/x/../a.txt");
  ASSERT_TRUE(unstaged) << unstaged.error().Message();
  EXPECT_EQ(Git({"-C", repo, "diff", "--cached", "--name-only"}), "");
  EXPECT_FALSE(unstaged->status.items[0].staged);

  auto restored = DiscardPath(base::Background(), root, "src/a.txt", "M");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*base::ReadFile(At("repo/web/src/a.txt")), "a\n");
  EXPECT_TRUE(restored->status.items.empty());

  // The change is staged and no status is passed. The content must come from the last commit,
  // since restoring from the index would bring back "changed".
  Write("repo/web/b c.txt", "changed\n");
  Git({"-C", repo, "add", "-A"});
  ASSERT_TRUE(DiscardPath(base::Background(), root, "b c.txt", ""));
  EXPECT_EQ(*base::ReadFile(At("repo/web/b c.txt")), "b\n");

  // An untracked directory goes with what it holds, nested directories included.
  Write("repo/web/junk/deep/x.txt", "x\n");
  auto cleaned = DiscardPath(base::Background(), root, "junk", "??");
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_FALSE(*base::Exists(At("repo/web/junk")));

  // Paths are names, not patterns.
  Write("repo/web/keep.txt", "k\n");
  // Read as a pattern, this name would match keep.txt too, and the discard would delete both.
  Write("repo/web/*.txt", "s\n");
  ASSERT_TRUE(DiscardPath(base::Background(), root, "*.txt", "??"));
  EXPECT_FALSE(*base::Exists(At("repo/web/*.txt")));
  EXPECT_TRUE(*base::Exists(At("repo/web/keep.txt")));

  // "." is the root itself, and "a/../../b" climbs out of it once resolved. "../README" would
  // still lie inside the repository, but outside the asked root.
  for (std::string bad : {".", "..", "../README", "a/../../b", "x\ny"}) {
    auto r = StagePath(base::Background(), root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid path") << bad;
  }
  EXPECT_EQ(StagePath(base::Background(), root, " ").error().Message(), "path required");
  // An option-looking path is a path.
  Write("repo/web/-n", "n\n");
  // git add takes -n as a dry run, which would leave the index empty. The exact match below also
  // shows that the untracked keep.txt was not staged along with it.
  ASSERT_TRUE(StagePath(base::Background(), root, "-n"));
  EXPECT_EQ(Git({"-C", repo, "diff", "--cached", "--name-only"}), "web/-n");
}

TEST_F(ActionsTest, CommitPushAndFastForwardPull) {
  Git({"init", "-q", "--bare", At("remote.git")});
  Git({"clone", "-q", At("remote.git"), At("one")});
  Write("one/a.txt", "a\n");
  CommitAll(At("one"), "a");
  Git({"-C", At("one"), "push", "-q", "-u", "origin", "main"});
  // Cloned after the first push, so that this copy starts with commit "a" and has an upstream to
  // pull from.
  Git({"clone", "-q", At("remote.git"), At("two")});

  Write("one/a.txt", "a\nb\n");
  Write("one/untracked.txt", "u\n");
  for (std::string bad : {" ", "two\nlines", "c\rr"}) {
    auto r = Commit(base::Background(), At("one"), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              base::TrimSpace(bad).empty() ? "commit message required" : "invalid commit message");
  }
  // Taken as an option, --amend would rewrite commit "a" and leave the count at 1; as a message it
  // makes a second commit. The padding is trimmed off.
  auto committed = Commit(base::Background(), At("one"), "  --amend  ");
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(Git({"-C", At("one"), "log", "-1", "--format=%s"}), "--amend");
  EXPECT_EQ(Git({"-C", At("one"), "rev-list", "--count", "HEAD"}), "2");
  ASSERT_EQ(committed->status.items.size(), 1u);  // untracked files stay out
  EXPECT_EQ(committed->status.items[0].path, "untracked.txt");

  auto pushed = Push(base::Background(), At("one"));
  ASSERT_TRUE(pushed) << pushed.error().Message();
  // git push reports the updated refs on standard error, so the returned output has to include
  // that stream.
  EXPECT_NE(pushed->output.find("main -> main"), std::string::npos) << pushed->output;

  auto pulled = Pull(base::Background(), At("two"));
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(*base::ReadFile(At("two/a.txt")), "a\nb\n");
  EXPECT_TRUE(pulled->status.available);

  // Diverged histories need a merge: refused.
  Write("one/a.txt", "one\n");
  CommitAll(At("one"), "one");
  Git({"-C", At("one"), "push", "-q"});
  Write("two/b.txt", "two\n");
  CommitAll(At("two"), "two");
  auto refused = Pull(base::Background(), At("two"));
  ASSERT_FALSE(refused);
  // What follows the number is git's own wording, so just the start is compared.
  EXPECT_TRUE(refused.error().Message().starts_with("exit status ")) << refused.error().Message();
}

TEST_F(ActionsTest, RemovingLinkedWorktrees) {
  std::string main = At("main");
  InitRepo(main);
  Git({"-C", main, "worktree", "add", "-q", "-b", "w1", At("wt one")});
  Git({"-C", main, "worktree", "add", "-q", "-b", "w2", At("dirty")});
  // git refuses to remove a worktree with untracked files unless forced. The file still being
  // there afterwards shows that the removal was not forced.
  Write("dirty/new.txt", "n\n");

  ASSERT_TRUE(RemoveWorktree(base::Background(), At("wt one")));
  EXPECT_FALSE(*base::Exists(At("wt one")));
  auto dirty = RemoveWorktree(base::Background(), At("dirty"));
  ASSERT_FALSE(dirty);
  // The command is aimed at the git directory of the main repository, not run from inside the
  // worktree that is to disappear.
  EXPECT_TRUE(dirty.error().Message().starts_with("git --git-dir " + main +
                                                  "/.git worktree remove " + At("dirty") +
                                                  " failed: exit status 128: fatal:"))
      << dirty.error().Message();
  EXPECT_TRUE(*base::Exists(At("dirty/new.txt")));
  auto not_linked = RemoveWorktree(base::Background(), main);
  ASSERT_FALSE(not_linked);
  EXPECT_EQ(not_linked.error().Message(), "current root is not a git worktree");
  auto wts = ListWorktrees(base::Background(), main);
  ASSERT_TRUE(wts);
  // Three worktrees less the removed one: main and dirty.
  EXPECT_EQ(wts->size(), 2u);
}

}  // namespace
}  // namespace velnor::gitview
