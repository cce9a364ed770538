/*
 * Checks the listing parser on fixed text and the other functions against repositories that the
 * fixture makes with the installed git. Expected paths come from At, whose base has its links
 * resolved, so they can be compared exactly with git's. A few checks also depend on the wording of
 * git's errors.
 */
#include "server/internal/gitview/worktree.h"

#include <gtest/gtest.h>

#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

class WorktreeTest : public testing::GitTest {};

TEST(ParseWorktreeList, RecordsBranchesAndTheCurrentOne) {
  // Four blocks: one on a branch, one detached with a trailing slash in its path, one bare, and a
  // last one that ends without a newline.
  std::string out =
      "worktree /r/main\nHEAD abc\nbranch refs/heads/main\n\n"
      "worktree /r/wt/\nHEAD def\ndetached\n\n"
      "worktree /r/bare\nbare\n\n"
      "worktree /r/last\nHEAD 123\nbranch refs/heads/feature/x";
  auto items = ParseWorktreeList(out, "/r/wt");
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0], (WorktreeItem{"/r/main", "main", "abc", false}));
  EXPECT_EQ((*items)[1], (WorktreeItem{"/r/wt", "", "def", true}));
  EXPECT_EQ((*items)[2], (WorktreeItem{"/r/bare", "", "", false}));
  EXPECT_EQ((*items)[3], (WorktreeItem{"/r/last", "feature/x", "123", false}));
  // 70000 bytes without a newline exceed the limit of 65536 for one line.
  EXPECT_FALSE(ParseWorktreeList(std::string(70000, 'x'), "/"));
}

TEST_F(WorktreeTest, ListsTheWorktreesOfARealRepository) {
  std::string head = InitRepo(At("main"));
  Git({"-C", At("main"), "worktree", "add", "-q", "-b", "feature", At("wt")});
  auto items = ListWorktrees(base::Background(), At("main"));
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (WorktreeItem{At("main"), "main", head, true}));
  EXPECT_EQ((*items)[1], (WorktreeItem{At("wt"), "feature", head, false}));
  // Seen from the other worktree the order stays the same and only the current flag moves.
  auto from_wt = ListWorktrees(base::Background(), At("wt"));
  ASSERT_TRUE(from_wt);
  EXPECT_FALSE((*from_wt)[0].current);
  EXPECT_TRUE((*from_wt)[1].current);

  // This holds only while the scratch directory does not itself lie inside a repository.
  ASSERT_TRUE(base::MkdirAll(At("plain")));
  auto none = ListWorktrees(base::Background(), At("plain"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("not a git repository"), std::string::npos);
}

TEST_F(WorktreeTest, TellsLinkedWorktreesFromRepositoriesAndPlainDirectories) {
  InitRepo(At("main"));
  Git({"-C", At("main"), "worktree", "add", "-q", "-b", "feature", At("wt")});
  ASSERT_TRUE(base::MkdirAll(At("wt/sub")));
  ASSERT_TRUE(base::MkdirAll(At("main/sub")));
  ASSERT_TRUE(base::MkdirAll(At("plain")));
  Git({"init", "-q", "--bare", At("bare.git")});
  struct Case {
    std::string dir;
    bool inside;
  };
  // A plain directory and a bare repository have no work tree; both must give false, not an error.
  for (const Case& c :
       {Case{At("wt"), true}, Case{At("wt/sub"), true}, Case{At("main"), false},
        Case{At("main/sub"), false}, Case{At("plain"), false}, Case{At("bare.git"), false}}) {
    auto inside = IsInsideWorktree(base::Background(), c.dir);
    ASSERT_TRUE(inside) << c.dir << ": " << inside.error().Message();
    EXPECT_EQ(*inside, c.inside) << c.dir;
  }
  EXPECT_TRUE(*IsWorktree(At("wt")));
  // IsWorktree looks at the directory itself, so the same subdirectory that is inside a worktree
  // above gives false here.
  EXPECT_FALSE(*IsWorktree(At("wt/sub")));
  EXPECT_FALSE(*IsWorktree(At("main")));
  // This tests the result, not the value in it: a missing directory is an error.
  EXPECT_FALSE(IsInsideWorktree(base::Background(), At("missing")));
}

TEST_F(WorktreeTest, NearestExistingDirectory) {
  ASSERT_TRUE(base::MkdirAll(At("a/b")));
  ASSERT_TRUE(base::WriteFile(At("a/b/f.txt"), "x"));
  EXPECT_EQ(NearestExistingDir(At("a/b")), At("a/b"));
  EXPECT_EQ(NearestExistingDir(At("a/b/f.txt")), At("a/b"));
  EXPECT_EQ(NearestExistingDir(At("a/b/c/d/e.txt")), At("a/b"));
  // A relative path ends at the test's working directory, which must not contain "velnor-none".
  EXPECT_EQ(NearestExistingDir("velnor-none/x/y"), ".");
  EXPECT_EQ(NearestExistingDir("  "), "");
}

TEST_F(WorktreeTest, RepositoryOfAPathThatDoesNotExistYet) {
  std::string head = InitRepo(At("repo"));
  auto repo = ResolveRepositoryForPath(base::Background(), At("repo/src/new/file.ts"));
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(repo->top, At("repo"));
  EXPECT_EQ(repo->head, head);

  // Without a commit the top level is found but HEAD does not resolve, so the head is empty and
  // the call still succeeds.
  Git({"init", "-q", At("empty")});
  auto empty = ResolveRepositoryForPath(base::Background(), At("empty/x"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->top, At("empty"));
  EXPECT_EQ(empty->head, "");

  ASSERT_TRUE(base::MkdirAll(At("plain")));
  EXPECT_FALSE(ResolveRepositoryForPath(base::Background(), At("plain/x")));
  EXPECT_EQ(ResolveRepositoryForPath(base::Background(), "").error().Message(), "path required");
}

TEST_F(WorktreeTest, BranchesAndAddedWorktrees) {
  std::string root = At("app");
  std::string head = InitRepo(root);
  Git({"-C", root, "branch", "feature"});
  auto branches = ListBranches(base::Background(), At("app"));
  ASSERT_TRUE(branches) << branches.error().Message();
  EXPECT_EQ(branches->current, "main");
  // Git sorts for-each-ref by ref name unless told otherwise, so "feature" comes before "main".
  EXPECT_EQ(branches->items, (std::vector<BranchItem>{{"feature", false}, {"main", true}}));
  // base_ is the directory above the repository, so git finds none from there.
  EXPECT_FALSE(ListBranches(base::Background(), base_));

  // Mode "new" makes the branch at HEAD; mode "existing" checks an existing one out.
  ASSERT_TRUE(AddWorktree(base::Background(), root, At("w1"), "new", "topic"));
  ASSERT_TRUE(AddWorktree(base::Background(), root, At("w2"), "existing", "feature"));
  auto wts = ListWorktrees(base::Background(), root);
  ASSERT_TRUE(wts);
  // The main worktree is listed first, which puts the added ones at 1 and 2. Both have the same
  // head, as nothing was committed in between.
  ASSERT_EQ(wts->size(), 3u);
  EXPECT_EQ((*wts)[1], (WorktreeItem{At("w1"), "topic", head, false}));
  EXPECT_EQ((*wts)[2], (WorktreeItem{At("w2"), "feature", head, false}));

  // The mode is compared with its case. "-x" and the empty name are refused by git's name check,
  // while "nope" is a valid name that fails only in "git worktree add", whose message repeats it.
  // The wanted text is searched for anywhere in the message.
  struct Case {
    std::string mode, branch, want;
  } refused[] = {
      {"New", "x", "invalid branch mode"},
      {"new", "-x", "invalid branch name: "},
      {"new", "", "invalid branch name: "},
      {"existing", "nope", "nope"},
  };
  for (const Case& c : refused) {
    auto st = AddWorktree(base::Background(), root, At("w3"), c.mode, c.branch);
    ASSERT_FALSE(st) << c.mode << " " << c.branch;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

}  // namespace
}  // namespace velnor::gitview
