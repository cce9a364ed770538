/*
 * Builds small repositories with git and compares what the history functions return with the
 * hashes that the commits gave. MakeClone sets up a clone with pushed and unpushed commits for the
 * paging and remote-mark tests, while the subdirectory and commit-diff tests start from a plain
 * repository. Hashes are kept newest first, so an index in h matches the position in an unbounded
 * listing of a linear history.
 */
#include "server/internal/gitview/history.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/json.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

class HistoryTest : public testing::GitTest {
 protected:
  // A clone of a bare remote holding `pushed` commits, then `local` commits not pushed; the
  // hashes newest first.
  std::vector<std::string> MakeClone(int pushed, int local) {
    Git({"init", "-q", "--bare", At("remote.git")});
    Git({"clone", "-q", At("remote.git"), At("repo")});
    std::vector<std::string> hashes;
    for (int i = 0; i < pushed + local; ++i) {
      // The push runs before commit number `pushed` is made, so the remote stops at the commit
      // before it. "-u" sets the upstream that remote_head is worked out from.
      if (i == pushed) Git({"-C", At("repo"), "push", "-q", "-u", "origin", "main"});
      Write(base::Sprintf("repo/f%d.txt", i), base::Sprintf("%d\n", i));
      // Inserting at the front puts the latest commit at h[0]. After MakeClone(4, 2), h[0] is
      // "commit 5", h[2] is "commit 3", the last one pushed, and h[5] is "commit 0".
      hashes.insert(hashes.begin(), CommitAll(At("repo"), base::Sprintf("commit %d", i)));
    }
    // With no local commits the loop ends before i reaches pushed, so the push is still due.
    if (local == 0) Git({"-C", At("repo"), "push", "-q", "-u", "origin", "main"});
    return hashes;
  }
  static std::vector<std::string> Hashes(const HistoryResult& r) {
    std::vector<std::string> out;
    for (const HistoryItem& it : r.items) out.push_back(it.hash);
    return out;
  }
};

TEST_F(HistoryTest, PagesRemoteMarksAndTheUpstreamMeetingPoint) {
  std::vector<std::string> h = MakeClone(4, 2);  // h[0], h[1] local only
  auto page = ListHistory(base::Background(), At("repo"), 3, "", "");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->available);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->remote_head, h[2]);
  EXPECT_EQ(Hashes(*page), (std::vector<std::string>{h[0], h[1], h[2]}));
  EXPECT_FALSE(page->items[0].remote);
  EXPECT_FALSE(page->items[1].remote);
  EXPECT_TRUE(page->items[2].remote);
  EXPECT_EQ(page->items[0].message, "commit 5");
  // Date and time take 19 characters and a numeric offset such as "+02:00" takes 6.
  EXPECT_EQ(page->items[0].commit_time.size(), 25u) << page->items[0].commit_time;

  // The last hash of one page is the before of the next and is not repeated. Exactly three commits
  // remain, so the page is full and has_more is still false.
  auto older = ListHistory(base::Background(), At("repo"), 3, h[2], "");
  ASSERT_TRUE(older);
  EXPECT_EQ(Hashes(*older), (std::vector<std::string>{h[3], h[4], h[5]}));
  EXPECT_FALSE(older->has_more);
  for (const HistoryItem& it : older->items) EXPECT_TRUE(it.remote);

  // The first commit has nothing older; a newer page holds the newest commits after the cursor.
  auto first = ListHistory(base::Background(), At("repo"), 3, h[5], "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->items.empty());
  EXPECT_FALSE(first->has_more);
  // Five commits are newer than h[5]. The page holds the newest two, and has_more stands for h[2]
  // to h[4], which lie between the page and the cursor.
  auto newer = ListHistory(base::Background(), At("repo"), 2, "", h[5]);
  ASSERT_TRUE(newer);
  EXPECT_EQ(Hashes(*newer), (std::vector<std::string>{h[0], h[1]}));
  EXPECT_TRUE(newer->has_more);
  // The after cursor wins: h[0] is listed although it was also given as before.
  auto both = ListHistory(base::Background(), At("repo"), 10, h[0], h[3]);
  ASSERT_TRUE(both);
  EXPECT_EQ(Hashes(*both), (std::vector<std::string>{h[0], h[1], h[2]}));

  // A well-formed hash that names no commit, a word that is no revision and a text shaped like an
  // option are each answered with commit_missing and not with an error.
  for (auto [before, after] : std::vector<std::pair<std::string, std::string>>{
           {std::string(40, 'e'), ""}, {"", "nope"}, {"-x", ""}}) {
    auto missing = ListHistory(base::Background(), At("repo"), 3, before, after);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->commit_missing);
    EXPECT_TRUE(missing->items.empty());
    EXPECT_EQ(missing->remote_head, h[2]);
  }
  // commit_missing is false here and so is absent from the text, while the empty items list is
  // still written.
  EXPECT_EQ(base::json::Write(ToJson(*first)),
            R"({"available":true,"items":[],"has_more":false,"remote_head":")" + h[2] + "\"}");
}

TEST_F(HistoryTest, PageSizesAreClamped) {
  std::vector<std::string> h = MakeClone(12, 0);
  struct Case {
    int size;
    size_t items;
    // There are 12 commits. Sizes 0 and -3 become 10 and leave two over, 150 is cut to 100 and
    // takes them all, 12 fits exactly with nothing after it, and 11 leaves one.
    bool more;
  } cases[] = {{0, 10, true}, {-3, 10, true}, {150, 12, false}, {12, 12, false}, {11, 11, true}};
  for (const Case& c : cases) {
    auto page = ListHistory(base::Background(), At("repo"), c.size, "", "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.items) << c.size;
    EXPECT_EQ(page->has_more, c.more) << c.size;
  }
}

TEST_F(HistoryTest, RemoteMarksMatchGitWithMergesAndOtherRemoteBranches) {
  // h[0] to h[2] are on the remote's main. The side branch starts at h[1], so its first commit is
  // remote only through origin/side, and the commits made after that push are on no remote branch.
  std::vector<std::string> h = MakeClone(3, 0);
  std::string repo = At("repo");
  // A side branch pushed under another name, merged locally with unpushed work.
  Git({"-C", repo, "checkout", "-q", "-b", "side", h[1]});
  Write("repo/side.txt", "s\n");
  CommitAll(repo, "side");
  Git({"-C", repo, "push", "-q", "origin", "side"});
  Write("repo/side2.txt", "s\n");
  CommitAll(repo, "side local");
  Git({"-C", repo, "checkout", "-q", "main"});
  Write("repo/main.txt", "m\n");
  CommitAll(repo, "main local");
  Git({"-C", repo, "merge", "-q", "--no-edit", "side"});
  // Committer dates out of order: an old-dated commit on top.
  Write("repo/skew.txt", "s\n");
  Git({"-C", repo, "add", "-A"});
  {
    // The block limits the old date to this one commit.
    testutil::ScopedEnv date("GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z");
    Git({"-C", repo, "commit", "-q", "-m", "skewed"});
  }
  // Each size ends the page at a different oldest item and so moves the bound of the listing in
  // MarkRemoteHistoryItems. Size 100 reaches the first commit, which has no parent, so the listing
  // is skipped and the items are asked one by one.
  for (int size : {1, 2, 3, 5, 100}) {
    auto page = ListHistory(base::Background(), repo, size, "", "");
    ASSERT_TRUE(page) << page.error().Message();
    for (const HistoryItem& it : page->items) {
      // The expected mark is git's own answer for the single commit, which the batched marking
      // must equal.
      bool want = !Git({"-C", repo, "branch", "-r", "--contains", it.hash}).empty();
      EXPECT_EQ(it.remote, want) << size << " " << it.message;
    }
  }
  // Without any remote-tracking branch nothing is remote.
  Git({"-C", repo, "remote", "remove", "origin"});
  auto page = ListHistory(base::Background(), repo, 100, "", "");
  ASSERT_TRUE(page);
  for (const HistoryItem& it : page->items) EXPECT_FALSE(it.remote) << it.message;
  // Removing the remote also removes the branch's upstream setting, so there is no meeting point
  // either.
  EXPECT_EQ(page->remote_head, "");
}

TEST_F(HistoryTest, SubdirectoryRootAndNoRepository) {
  InitRepo(At("repo"));
  Write("repo/web/a.txt", "a\n");
  std::string web1 = CommitAll(At("repo"), "web 1");
  Write("repo/other.txt", "o\n");
  CommitAll(At("repo"), "other");
  Write("repo/web/b.txt", "b\n");
  std::string web2 = CommitAll(At("repo"), "web 2");
  auto page = ListHistory(base::Background(), At("repo/web"), 10, "", "");
  ASSERT_TRUE(page) << page.error().Message();
  // The commit "other" changes only a file at the top level and is left out of the history of web.
  EXPECT_EQ(Hashes(*page), (std::vector<std::string>{web2, web1}));

  ASSERT_TRUE(base::MkdirAll(At("plain")));
  Git({"init", "-q", "--bare", At("bare.git")});
  // A bare repository has no work tree and is answered like a directory outside a repository.
  for (const std::string& dir : {At("plain"), At("bare.git")}) {
    auto none = ListHistory(base::Background(), dir, 10, "", "");
    ASSERT_TRUE(none) << dir << ": " << none.error().Message();
    EXPECT_EQ(base::json::Write(ToJson(*none)),
              R"({"available":false,"items":[],"has_more":false})");
  }
}

TEST_F(HistoryTest, CommitFilesAndCommitDiffs) {
  std::string first = InitRepo(At("repo"));
  std::string repo = At("repo");
  Write("repo/web/old name.txt", "1\n2\n3\n4\n5\n");
  Write("repo/web/中文.txt", "z\n");
  Write("repo/outside.txt", "o\n");
  CommitAll(repo, "add");
  Git({"-C", repo, "mv", "web/old name.txt", "web/new name.txt"});
  // Five of the six lines are unchanged, which is similar enough for git to report a rename with
  // one addition and no deletion.
  Write("repo/web/new name.txt", "1\n2\n3\n4\n5\n6\n");
  Write("repo/web/中文.txt", "z\ny\n");
  Write("repo/outside.txt", "o\np\n");
  std::string change = CommitAll(repo, "change");

  auto root_files = ListCommitFiles(base::Background(), repo, first);
  ASSERT_TRUE(root_files) << root_files.error().Message();
  ASSERT_EQ(root_files->items.size(), 1u);
  // The first commit has no parent to compare with, so its README shows as added.
  EXPECT_EQ(root_files->items[0], (StatusItem{"README", "", "A", false, 1, 0, false}));

  // The spaces around the hash are trimmed. The commit also changes outside.txt, which must not
  // appear because it lies above web.
  auto files = ListCommitFiles(base::Background(), At("repo/web"), " " + change + " ");
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->commit, change);
  EXPECT_EQ(files->items,
            (std::vector<StatusItem>{{"new name.txt", "old name.txt", "R", false, 1, 0, false},
                                     {"中文.txt", "", "M", false, 1, 0, false}}));

  auto d = ReadCommitDiff(base::Background(), At("repo/web"), change, " new name.txt ");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->path, "new name.txt");
  EXPECT_EQ(d->old_path, "old name.txt");
  EXPECT_EQ(d->status, "R");
  EXPECT_EQ(d->additions, 1);
  EXPECT_NE(d->content.find("+6"), std::string::npos) << d->content;

  struct Case {
    // The rows follow the order of the checks in ReadCommitDiff. The last one asks for the source
    // of the rename, which is found only under its new name.
    std::string commit, path, err;
  } bad[] = {{" ", "a", "commit required"},
             {std::string(40, 'a'), "a", "commit not found"},
             {change, " ", "path required"},
             {change, "old name.txt", "git commit diff not found for path"}};
  for (const Case& c : bad) {
    auto r = ReadCommitDiff(base::Background(), At("repo/web"), c.commit, c.path);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_EQ(ListCommitFiles(base::Background(), repo, "").error().Message(), "commit required");
  // Outside a repository this call fails, where ListHistory returns a result with available false.
  EXPECT_FALSE(ListCommitFiles(base::Background(), base_, change));
}

}  // namespace
}  // namespace velnor::gitview
