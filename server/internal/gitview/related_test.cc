#include "server/internal/gitview/related.h"

#include <gtest/gtest.h>

#include "server/internal/gitview/test_git.h"

namespace velnor::gitview {
namespace {

class RelatedWorktreeTest : public testutil::GitTest {
 protected:
  std::optional<fs::RelatedWorktreeMatch> Resolve(const std::string& root, std::string_view p) {
    return ResolveRelatedWorktree(base::Background(), fs::NewRootInfo("", "", root), p);
  }
};

TEST_F(RelatedWorktreeTest, LongestWorktreeThatHoldsTheFile) {
  std::string root = At("app");
  std::string head = InitRepo(root);
  // One linked worktree below the root, one beside it.
  Git({"-C", root, "worktree", "add", "-q", "-b", "inner", At("app/.worktree/t1")});
  Git({"-C", root, "worktree", "add", "-q", "-b", "outer", At("app-outer")});

  auto own = Resolve(root, "src/a.ts");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (fs::RelatedWorktreeMatch{root, "main", head, true}));
  auto inner = Resolve(root, ".worktree/t1/lib/x.go");
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (fs::RelatedWorktreeMatch{At("app/.worktree/t1"), "inner", head, false}));
  auto outer = Resolve(root, At("app-outer/doc.md"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, (fs::RelatedWorktreeMatch{At("app-outer"), "outer", head, false}));
  EXPECT_FALSE(Resolve(root, "  "));
}

TEST_F(RelatedWorktreeTest, RepositoryOfTheFileWhenNoWorktreeHoldsIt) {
  // The root lies in no repository; a file in a repository elsewhere is found all the same.
  std::string root = At("plain");
  ASSERT_TRUE(base::MkdirAll(root));
  std::string other_head = InitRepo(At("other"));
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

}  // namespace
}  // namespace velnor::gitview
