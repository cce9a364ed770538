/*
 * Checks the status of a directory at two levels. The parsers and path helpers run on literal
 * input, including cut-off git output, and InspectStatus runs on real repositories built in a
 * scratch directory. The repository tests set up files with git, change some of them, and compare
 * whole items, so a wrong letter, staged mark or count fails. Expected counts are the staged and
 * unstaged changes of a path added together, and for an untracked file its number of lines.
 */
#include "server/internal/gitview/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/json.h"
#include "server/internal/gitview/diff.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"
#include "server/internal/gitview/testing/testing.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::gitview {

// GoogleTest finds this by argument-dependent lookup, so it must be in StatusItem's own namespace;
// inside the unnamed namespace below it would not be found and failures would print raw bytes.
void PrintTo(const StatusItem& v, std::ostream* os) { *os << base::json::Write(ToJson(v)); }

namespace {

using std::string_literals::operator""s;

class StatusTest : public testing::GitTest {
 protected:
  // Returns the first item with the path, or null. The pointer refers into r.items, so it is valid
  // only as long as r is alive and unchanged.
  static const StatusItem* Find(const StatusResult& r, std::string_view path) {
    for (const StatusItem& it : r.items) {
      if (it.path == path) return &it;
    }
    return nullptr;
  }
};

TEST(ParsePorcelainV1Z, EntriesRenamesAndMalformedOutput) {
  // In this format a rename gives the new path first and its source second, the reverse of the raw
  // diff format. "AD" becomes "D" with both flags set, as each column holds a change, and a copy
  // is reported as "R".
  auto items = ParsePorcelainV1Z("R  new name.txt\0old.txt\0?? u\0AD gone\0 M m\0C  c2\0c1\0"s);
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_EQ(*items, (std::vector<PorcelainItem>{{"new name.txt", "old.txt", "R", true, false},
                                                {"u", "", "??", false, false},
                                                {"gone", "", "D", true, true},
                                                {"m", "", "M", false, true},
                                                {"c2", "c1", "R", true, false}}));
  // No output means a clean tree, not an error.
  EXPECT_TRUE(ParsePorcelainV1Z("")->empty());
  // In order: a remainder too short for two letters and a space, a path without its NUL, a rename
  // source without its NUL, and a message that is no status at all but is long enough to get past
  // the header check.
  struct Case {
    std::string in, err;
  } bad[] = {{" M a\0xy"s, "invalid git status payload"},
             {" M a"s, "invalid git status path"},
             {"R  a\0b"s, "invalid git status rename path"},
             {"fatal: bad"s, "invalid git status path"}};
  for (const Case& c : bad) {
    auto r = ParsePorcelainV1Z(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Two columns become one letter. Conflicts and type changes have no letter of their own and fall
  // back to "M".
  EXPECT_EQ(NormalizeStatus('M', 'M'), "M");
  EXPECT_EQ(NormalizeStatus('U', 'U'), "M");
  EXPECT_EQ(NormalizeStatus('T', ' '), "M");
  EXPECT_EQ(NormalizeStatus(' ', 'C'), "R");
}

TEST(RepoPaths, BetweenDirectoryAndRepository) {
  RepoContext top{.top = "/r", .dir = "/r"};
  RepoContext web{.top = "/r", .dir = "/r/web", .prefix = "web"};
  // Backslashes become slashes even when there is no prefix to add.
  EXPECT_EQ(top.ToRepoPath("a\\b.txt"), "a/b.txt");
  // Both "" and "." mean the inspected directory itself, and outer slashes are trimmed before the
  // prefix is put in front.
  EXPECT_EQ(web.ToRepoPath(""), "web");
  EXPECT_EQ(web.ToRepoPath("."), "web");
  EXPECT_EQ(web.ToRepoPath("src/a.txt"), "web/src/a.txt");
  EXPECT_EQ(web.ToRepoPath("/src/"), "web/src");
  EXPECT_EQ(top.FromRepoPath("a/b"), "a/b");
  // The way back gives "." for the directory itself and "" for anything outside it. The prefix
  // must match a whole component, so "webx/a.txt" is outside "web".
  EXPECT_EQ(web.FromRepoPath("web"), ".");
  EXPECT_EQ(web.FromRepoPath("web/src/a.txt"), "src/a.txt");
  EXPECT_EQ(web.FromRepoPath("webx/a.txt"), "");
  EXPECT_EQ(web.FromRepoPath("other/a.txt"), "");
  EXPECT_EQ(web.FromRepoPath(""), "");
  // Blank parts add no empty components, and the result has no leading slash.
  EXPECT_EQ(PathJoinSlash({"/a/", " ", "", "b/", "//"}), "a/b/");
  // The name is matched as a whole component at any depth, so ".velnorx" does not count.
  EXPECT_TRUE(ShouldIgnoreStatusPath(".velnor/upload/x"));
  EXPECT_TRUE(ShouldIgnoreStatusPath("a/b/.velnor"));
  EXPECT_FALSE(ShouldIgnoreStatusPath("a/.velnorx/b"));
}

TEST(ParseNumstatZ, CountsRenamesAndBinaries) {
  LineCounts t;
  // Binary files show "-" and count as 0. A rename has an empty path field followed by the old and
  // new paths, and its counts go to the new one. Fields that are not numbers also give 0.
  ParseNumstatZ(
      "3\t1\ta.txt\0-\t-\timg.png\0"
      "2\t0\t\0old\0new\0x\ty\tbad\0"s,
      true, &t);
  // With true the counts are added to those already there: 3+1 and 1+1 make 4 and 2. With false,
  // as below, they replace them.
  ParseNumstatZ("1\t1\ta.txt\0"s, true, &t);
  EXPECT_EQ(t,
            (LineCounts{{"a.txt", {4, 2}}, {"img.png", {0, 0}}, {"new", {2, 0}}, {"bad", {0, 0}}}));
  ParseNumstatZ("5\t5\ta.txt\0"s, false, &t);
  EXPECT_EQ(t["a.txt"], (std::pair<int64_t, int64_t>{5, 5}));
}

TEST_F(StatusTest, EveryKindOfChangeAtTheTopLevel) {
  std::string repo = At("repo");
  InitRepo(repo);
  Write("repo/a.txt", "1\n2\n3\n");
  Write("repo/old.txt", "o\n");
  Write("repo/dir with space/q\"uote.txt", "q\n");
  Write("repo/中文.txt", "z\n");
  // The explicit length is needed because the content starts with a NUL, which would otherwise end
  // the string at once.
  Write("repo/img.bin", std::string("\0\1\2", 3));
  CommitAll(repo, "base");

  Write("repo/a.txt", "1\n2\n3\n4\n");
  Git({"-C", repo, "add", "a.txt"});
  Write("repo/a.txt", "2\n3\n4\n5\n6\n");  // staged +1, unstaged -1 +2
  // The rename is paired for the letter and source, but the counts come without rename detection,
  // so the one line of new.txt is an addition.
  Git({"-C", repo, "mv", "old.txt", "new.txt"});
  Write("repo/ad.txt", "x\n");
  Git({"-C", repo, "add", "ad.txt"});
  // Staged as new and then deleted: one line added in the index, one removed in the working tree,
  // so the item is "D" with 1 and 1.
  ASSERT_TRUE(base::RemoveFile(At("repo/ad.txt")));
  Write("repo/dir with space/q\"uote.txt", "q\nr\n");
  Write("repo/中文.txt", "z\ny\n");
  Write("repo/img.bin", std::string("\0\1\3", 3));
  Write("repo/newdir/x.txt", "x\n");
  Write("repo/three.txt", "a\nb\nc");
  Write("repo/empty.txt", "");
  Write("repo/.velnor/upload/u.txt", "u\n");
  // Git names only the untracked "deep" and not what lies in it, so the filter on ".velnor" has
  // nothing to match and the directory stays listed.
  Write("repo/deep/.velnor/v.txt", "v\n");

  auto st = InspectStatus(base::Background(), repo);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->available);
  EXPECT_EQ(st->branch, "main");
  EXPECT_EQ(st->dirty_count, static_cast<int64_t>(st->items.size()));
  struct Want {
    std::string path;
    StatusItem item;
  } want[] = {
      {"a.txt", {"a.txt", "", "M", true, 3, 1, false}},
      {"new.txt", {"new.txt", "old.txt", "R", true, 1, 0, false}},
      {"ad.txt", {"ad.txt", "", "D", true, 1, 1, false}},
      {"dir with space/q\"uote.txt", {"dir with space/q\"uote.txt", "", "M", false, 1, 0, false}},
      {"中文.txt", {"中文.txt", "", "M", false, 1, 0, false}},
      {"img.bin", {"img.bin", "", "M", false, 0, 0, false}},
      {"newdir", {"newdir", "", "??", false, 0, 0, true}},
      {"three.txt", {"three.txt", "", "??", false, 3, 0, false}},
      {"empty.txt", {"empty.txt", "", "??", false, 0, 0, false}},
  };
  for (const Want& w : want) {
    const StatusItem* got = Find(*st, w.path);
    ASSERT_NE(got, nullptr) << w.path;
    EXPECT_EQ(*got, w.item) << w.path;
  }
  // Nothing of the metadata directory, at any depth; the deep one's directory is all it holds.
  EXPECT_EQ(st->items.size(), std::size(want) + 1) << base::json::Write(ToJson(*st));
  EXPECT_NE(Find(*st, "deep"), nullptr);
  EXPECT_EQ(Find(*st, ".velnor"), nullptr);
}

TEST_F(StatusTest, SubdirectoryListsItsOwnChangesRelativeToIt) {
  std::string repo = At("repo");
  InitRepo(repo);
  Write("repo/web/src/a.txt", "a\n");
  Write("repo/outside.txt", "o\n");
  Write("repo/lib/moved.txt", "m\n");
  CommitAll(repo, "base");
  Write("repo/web/src/a.txt", "a\nb\n");
  Write("repo/outside.txt", "o\np\n");
  // Moves a file into the inspected directory from outside, so only one end of the rename is
  // within view.
  Git({"-C", repo, "mv", "lib/moved.txt", "web/moved.txt"});
  Write("repo/web/untracked file.txt", "u\n");

  auto st = InspectStatus(base::Background(), At("repo/web"));
  ASSERT_TRUE(st) << st.error().Message();
  // The change to outside.txt must not appear, which leaves the edited, the moved and the
  // untracked file.
  ASSERT_EQ(st->items.size(), 3u) << base::json::Write(ToJson(*st));
  EXPECT_EQ(*Find(*st, "src/a.txt"), (StatusItem{"src/a.txt", "", "M", false, 1, 0, false}));
  // git's status limited to the directory sees no source for the move.
  EXPECT_EQ(*Find(*st, "moved.txt"), (StatusItem{"moved.txt", "", "A", true, 1, 0, false}));
  EXPECT_EQ(*Find(*st, "untracked file.txt"),
            (StatusItem{"untracked file.txt", "", "??", false, 1, 0, false}));
}

TEST_F(StatusTest, NoRepositoryBareRepositoryEmptyRepositoryDetachedHeadAndMissingGit) {
  ASSERT_TRUE(base::MkdirAll(At("plain")));
  auto none = InspectStatus(base::Background(), At("plain"));
  ASSERT_TRUE(none) << none.error().Message();
  // The empty branch is left out of the JSON, while items is written as an empty array and not
  // null.
  EXPECT_EQ(base::json::Write(ToJson(*none)), R"({"available":false,"dirty_count":0,"items":[]})");
  EXPECT_EQ(*HasRepo(base::Background(), At("plain")), false);

  // InitRepo would make a commit. Here HEAD names a branch without one, and the branch comes back
  // empty though the repository is available.
  Git({"init", "-q", At("empty")});
  Write("empty/first.txt", "1\n");
  auto empty = InspectStatus(base::Background(), At("empty"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->available);
  EXPECT_EQ(empty->branch, "");
  ASSERT_EQ(empty->items.size(), 1u);
  EXPECT_EQ(empty->items[0], (StatusItem{"first.txt", "", "??", false, 1, 0, false}));

  std::string head = InitRepo(At("repo"));
  Git({"-C", At("repo"), "checkout", "-q", "--detach", head});
  auto detached = InspectStatus(base::Background(), At("repo"));
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, "HEAD");
  EXPECT_EQ(base::json::Write(ToJson(*detached)),
            R"({"available":true,"branch":"HEAD","dirty_count":0,"items":[]})");

  // A repository without a working tree (bare, or the inside of ".git") has no status to show.
  Git({"init", "-q", "--bare", At("bare.git")});
  for (const std::string& dir : {At("bare.git"), At("repo/.git"), At("repo/.git/refs")}) {
    auto bare = InspectStatus(base::Background(), dir);
    ASSERT_TRUE(bare) << dir << ": " << bare.error().Message();
    EXPECT_EQ(base::json::Write(ToJson(*bare)), R"({"available":false,"dirty_count":0,"items":[]})")
        << dir;
    auto has = HasRepo(base::Background(), dir);
    ASSERT_TRUE(has) << dir << ": " << has.error().Message();
    EXPECT_FALSE(*has) << dir;
  }
  EXPECT_TRUE(*HasRepo(base::Background(), At("repo")));

  // From here on git cannot be found, so this must stay the last part of the test. The variable is
  // restored when the object goes out of scope.
  testutil::ScopedEnv path("PATH", At("nothing-here"));
  // A git that cannot run is an error, and must not pass for a directory outside a repository.
  EXPECT_FALSE(InspectStatus(base::Background(), At("plain")));
  EXPECT_FALSE(HasRepo(base::Background(), At("plain")));
}

TEST_F(StatusTest, UntrackedLinkToAFifoCountsNoLines) {
  InitRepo(At("repo"));
  // Opening a FIFO to read blocks until a writer comes, so counting lines through the link would
  // hang. The FIFO lies outside the repository, which leaves the link as the only item.
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(At("fifo").c_str(), At("repo/link").c_str()), 0);
  auto st = InspectStatus(base::Background(), At("repo"));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->items.size(), 1u);
  EXPECT_EQ(st->items[0], (StatusItem{"link", "", "??", false, 0, 0, false}));
}

// A change set whose paths, put on one command line, would pass the system's limit on a child's
// arguments (about 2 MB here): every path is listed with its counts all the same.
TEST_F(StatusTest, TensOfThousandsOfChangedFilesAllGetTheirCounts) {
  constexpr int kDirs = 30, kPerDir = 1000;
  std::string repo = At("repo");
  InitRepo(repo);
  auto path = [](int d, int f) {
    // Each path is 70 bytes, 71 with its ending NUL, so 30,000 of them take 2,130,000 bytes, more
    // than the 2,097,152 of a 2 MB limit. The number d * kPerDir + f is unique across directories.
    return base::Sprintf("packages/feature-%03d/src/generated/component-with-a-long-name-%05d.ts",
                         d, d * kPerDir + f);
  };
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) Write("repo/" + path(d, f), "a\n");
  }
  CommitAll(repo, "base");
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) Write("repo/" + path(d, f), "a\nb\n");
  }
  // The first directory staged, then changed once more: staged and unstaged counts are summed.
  Git({"-C", repo, "add", "packages/feature-000"});
  // One line was staged above and one more is added now, so the first directory's files must show
  // 2 additions and the staged mark, the others 1 and none.
  for (int f = 0; f < kPerDir; ++f) Write("repo/" + path(0, f), "a\nb\nc\n");

  // A deadline of its own, so that git's line counting of 30,000 files on a loaded machine does
  // not meet the 30 s default.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(10));
  auto st = InspectStatus(ctx, repo);
  // The message is cut, as an error that quotes a command line could be huge here.
  ASSERT_TRUE(st) << st.error().Message().substr(0, 300);
  ASSERT_EQ(st->items.size(), size_t{kDirs * kPerDir});
  int wrong = 0;
  for (const StatusItem& it : st->items) {
    const bool first_dir = it.path.starts_with("packages/feature-000/");
    StatusItem want{it.path, "", "M", first_dir, first_dir ? 2 : 1, 0, false};
    // Counts every mismatch but prints the first three at most, so that a general failure does not
    // flood the log.
    if (it != want && ++wrong <= 3) ADD_FAILURE() << base::json::Write(ToJson(it));
  }
  EXPECT_EQ(wrong, 0);
  // The loop takes the expected path from the item itself and so cannot notice a wrong name; this
  // looks one up by a path built independently.
  EXPECT_EQ(*Find(*st, path(29, 999)), (StatusItem{path(29, 999), "", "M", false, 1, 0, false}));
}

// git warns on standard error about line endings it will convert; the warning is no part of
// the counts or the diff.
TEST_F(StatusTest, WarningsOnStandardErrorStayOutOfCountsAndDiffs) {
  InitRepo(At("repo"));
  Write("repo/.gitattributes", "* text=auto\n");
  Write("repo/g.txt", "a\n");
  CommitAll(At("repo"), "base");
  // With text=auto the CRLF endings are converted to LF before comparing, so "a" is unchanged and
  // only "z" counts as added.
  Write("repo/g.txt", "a\r\nz\r\n");
  auto st = InspectStatus(base::Background(), At("repo"));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->items.size(), 1u) << base::json::Write(ToJson(*st));
  EXPECT_EQ(st->items[0], (StatusItem{"g.txt", "", "M", false, 1, 0, false}));
  auto diff = ReadDiff(base::Background(), At("repo"), "g.txt");
  ASSERT_TRUE(diff) << diff.error().Message();
  // A warning mixed into the output could come before the header, so the content must begin with
  // the diff itself.
  EXPECT_TRUE(diff->content.starts_with("diff --git")) << diff->content;
}

}  // namespace
}  // namespace velnor::gitview
