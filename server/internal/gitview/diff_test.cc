/*
 * Checks working-tree diffs, diffs since a recorded commit, and the extension and decoding
 * helpers, using repositories driven by real git. The fixture prepares a fresh repository before
 * each test, which then shapes it with commits, index changes and edits. Diff text is compared
 * with git's own output or by a telling fragment, so hashes and headers need not be spelled out.
 */
#include "server/internal/gitview/diff.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/gitview/internal.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

using std::string_literals::operator""s;

class DiffTest : public testing::GitTest {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so it has to be called by hand, before the repository
    // is made.
    GitTest::SetUp();
    repo_ = At("repo");
    InitRepo(repo_);
  }
  std::string repo_;
};

TEST_F(DiffTest, StagedThenUnstagedWithSummedCounts) {
  Write("repo/a.txt", "1\n2\n");
  CommitAll(repo_, "a");
  Write("repo/a.txt", "1\n2\n3\n");
  Git({"-C", repo_, "add", "a.txt"});
  Write("repo/a.txt", "2\n3\n");
  auto d = ReadDiff(base::Background(), repo_, "a.txt");
  ASSERT_TRUE(d) << d.error().Message();
  std::string staged = Git({"-C", repo_, "diff", "--cached", "--", "a.txt"});
  std::string unstaged = Git({"-C", repo_, "diff", "--", "a.txt"});
  // Both sides lack the final newline: Git returns trimmed output, and ReadDiff trims each part
  // before joining.
  EXPECT_EQ(d->content, staged + "\n\n" + unstaged);
  EXPECT_EQ(d->status, "M");
  // Staging added the line "3" (1 added, 0 deleted) and the later edit removed "1" (0 added, 1
  // deleted); the sums are 1 and 1.
  EXPECT_EQ(d->additions, 1);
  EXPECT_EQ(d->deletions, 1);
}

TEST_F(DiffTest, UntrackedFileIsOneWholeAddition) {
  // The last line has no newline, yet it counts, which makes three additions.
  Write("repo/new file.txt", "x\ny\nz");
  auto d = ReadDiff(base::Background(), repo_, "new file.txt");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, "??");
  EXPECT_EQ(d->additions, 3);
  EXPECT_EQ(d->deletions, 0);
  EXPECT_NE(d->content.find("+x\n+y\n+z\n\\ No newline at end of file\n"), std::string::npos)
      << d->content;
  EXPECT_TRUE(d->content.ends_with("\n"));  // untrimmed
  // The other side of the comparison is a temporary file, and its name shows in the diff's header.
  EXPECT_NE(d->content.find("velnor-git-empty-"), std::string::npos);
}

TEST_F(DiffTest, RenameUnchangedAndForeignPaths) {
  Write("repo/sub/old.txt", "o\n");
  CommitAll(repo_, "o");
  Git({"-C", repo_, "mv", "sub/old.txt", "sub/new.txt"});
  auto d = ReadDiff(base::Background(), repo_, "sub/new.txt");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, "R");
  // A working-tree diff leaves the rename's source empty, so the key is left out even for status
  // "R".
  EXPECT_EQ(base::json::Write(ToJson(*d)).find("old_path"), std::string::npos);
  // README has no change to show. The others are near misses of the changed path, and the lookup
  // accepts none but the exact spelling.
  for (std::string path : {"README", "sub\\new.txt", "new.txt", "./sub/new.txt"}) {
    auto none = ReadDiff(base::Background(), repo_, path);
    ASSERT_FALSE(none) << path;
    EXPECT_EQ(none.error().Message(), "git diff not found for path") << path;
  }
  // From the subdirectory the same change is named relative to it.
  auto sub = ReadDiff(base::Background(), At("repo/sub"), "new.txt");
  ASSERT_TRUE(sub) << sub.error().Message();
  // The asked path is relative to the subdirectory, but git's text still names the file from the
  // top of the repository.
  EXPECT_NE(sub->content.find("sub/new.txt"), std::string::npos);
}

TEST_F(DiffTest, TextThatIsNotUtf8) {
  // "中文" in GB18030.
  std::string gb = "\xd6\xd0\xce\xc4";
  Write("repo/gb.txt", "a\n");
  Write("repo/gb.bin", "a\n");
  CommitAll(repo_, "gb");
  Write("repo/gb.txt", "a\n" + gb + "\n");
  Write("repo/gb.bin", "a\n" + gb + "\n");
  auto txt = ReadDiff(base::Background(), repo_, "gb.txt");
  ASSERT_TRUE(txt) << txt.error().Message();
  EXPECT_NE(txt->content.find("+中文"), std::string::npos) << txt->content;
  // Same bytes, other extension: this one is not decoded, so the raw bytes come through.
  auto bin = ReadDiff(base::Background(), repo_, "gb.bin");
  ASSERT_TRUE(bin) << bin.error().Message();
  EXPECT_NE(bin->content.find("+" + gb), std::string::npos);

  EXPECT_EQ(DecodeGitDiffOutput("plain", ".txt"), "plain");
  // The literal is split because "\xfe" directly followed by "a" would be read as one longer hex
  // escape. The s suffix keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(DecodeGitDiffOutput("\xff\xfe"
                                "a\0"s,
                                ".md"),
            "a");
  EXPECT_EQ(DecodeGitDiffOutput(gb, ".png"), gb);
  EXPECT_EQ(PathExt("a/b.c/d"), "");
  EXPECT_EQ(PathExt("a\\b.tar.gz"), ".gz");
}

TEST_F(DiffTest, RelatedFileSinceARecordedCommit) {
  Write("repo/a.txt", "1\n");
  std::string base = CommitAll(repo_, "base");
  Write("repo/a.txt", "1\n2\n");
  std::string next = CommitAll(repo_, "next");
  Write("repo/b.txt", "b\n");
  std::string head = CommitAll(repo_, "head");
  // This third line is not committed. The worktree results count it, while the range from base to
  // next counts the line "2".
  Write("repo/a.txt", "1\n2\n3\n");

  auto none = ReadRelatedFileDiff(base::Background(), repo_, "", "a.txt");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->source, "worktree");
  EXPECT_EQ(none->base_head, "");
  EXPECT_EQ(none->diff.additions, 1);

  // With HEAD as the recorded commit nothing follows it, so the working tree is shown; the padding
  // must be gone from base_head.
  auto at_head = ReadRelatedFileDiff(base::Background(), repo_, " " + head + " ", "a.txt");
  ASSERT_TRUE(at_head) << at_head.error().Message();
  EXPECT_EQ(at_head->source, "worktree");
  EXPECT_EQ(at_head->base_head, head);
  EXPECT_EQ(at_head->target_head, "");

  auto range = ReadRelatedFileDiff(base::Background(), repo_, base, "a.txt");
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ(range->source, "commit_range");
  EXPECT_EQ(range->base_head, base);
  EXPECT_EQ(range->target_head, next);
  EXPECT_EQ(range->diff.status, "M");
  EXPECT_EQ(range->diff.additions, 1);
  EXPECT_NE(range->diff.content.find("+2"), std::string::npos);
  boost::json::object json = ToJson(*range).as_object();
  EXPECT_EQ(json.at("source"), "commit_range");
  EXPECT_EQ(json.at("path"), "a.txt");

  // b.txt came with the second commit after base, and just the first one is compared.
  auto later_only = ReadRelatedFileDiff(base::Background(), repo_, base, "b.txt");
  ASSERT_FALSE(later_only);
  EXPECT_EQ(later_only.error().Message(), "git related file diff not found for path");

  // A commit outside the current branch's history.
  std::string other = Git({"-C", repo_, "commit-tree", base + "^{tree}", "-p", base, "-m", "x"});
  for (const std::string& bad :
       std::vector<std::string>{other, std::string(40, 'f'), "--output=x"}) {
    auto r = ReadRelatedFileDiff(base::Background(), repo_, bad, "a.txt");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "记录的提交不存在或不在当前分支历史中");
  }
  // The commit is checked before the path, so a valid one is needed to reach this error.
  EXPECT_EQ(ReadRelatedFileDiff(base::Background(), repo_, base, " ").error().Message(),
            "path required");
}

}  // namespace
}  // namespace velnor::gitview
