// The status taken from git's diff runs and its listing of other files must say exactly what
// git's porcelain status with two numstat runs said: each repository below is inspected both
// ways and the items compared whole (paths, sources, letters, staged marks, counts, order).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <functional>

#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"
#include "server/internal/gitview/status.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

using std::string_literals::operator""s;

// Writes one JSON object per line, so a failed comparison points at the item that differs. ToJson
// leaves a field out only when it holds its default, so equal dumps mean equal items in the same
// order.
std::string Dump(const std::vector<StatusItem>& items) {
  std::string out;
  for (const StatusItem& it : items) out += base::json::Write(ToJson(it)) + "\n";
  return out;
}

// The status as git's own status gives it, with the counts of both numstat runs (rename
// detection off) summed: the yardstick.
base::Result<std::vector<StatusItem>> StatusFromPorcelain(const base::Context& ctx,
                                                          const RepoContext& rc) {
  // Limits a git run to the inspected directory. The runs start in rc.top, so the prefix is the
  // path git expects there; at the top it is empty and nothing is appended. Options must be in the
  // list before the call, as git takes whatever follows "--" for a path.
  auto scoped = [&rc](std::vector<std::string> args) {
    if (!rc.prefix.empty()) {
      args.push_back("--");
      args.push_back(rc.prefix);
    }
    return args;
  };
  // With -z git ends each path with a NUL and does not quote it, so quotes, spaces and non-ASCII
  // names arrive as they are. Naming --untracked-files=normal overrides a configured value and
  // folds a wholly untracked directory into one entry.
  VELNOR_ASSIGN_OR_RETURN(
      std::string out,
      RunGitBytes(ctx, rc.top,
                  scoped({"status", "--porcelain=v1", "-z", "--untracked-files=normal"})));
  VELNOR_ASSIGN_OR_RETURN(std::vector<PorcelainItem> entries, ParsePorcelainV1Z(out));
  LineCounts counts;
  // Both runs add into one map: the index against HEAD, then the working tree against the index.
  // One line staged, then one removed and two added, makes 3 additions and 1 deletion.
  for (bool cached : {true, false}) {
    // With rename detection off, a moved file counts as wholly added under its new path: 10 lines
    // moved unchanged give 10 additions.
    std::vector<std::string> args = {"diff", "--numstat", "-z", "--no-renames"};
    if (cached) args.push_back("--cached");
    VELNOR_ASSIGN_OR_RETURN(std::string nums, RunGitBytes(ctx, rc.top, scoped(args)));
    ParseNumstatZ(nums, true, &counts);
  }
  return ItemsFromEntries(ctx, rc, std::move(entries), counts);
}

class StatusSourcesTest : public testing::GitTest {
 protected:
  void SetMtime(const std::string& path, time_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // The target is stored as given and resolved from the link's own directory, so "a.txt" means the
  // file beside the link.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), At(rel).c_str()), 0) << rel;
  }
  // A repository at dir with one commit of the files.
  void Committed(const std::string& dir,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    // InitRepo already commits a README, so the files go into a second commit and README stays
    // tracked and unchanged.
    InitRepo(At(dir));
    for (const auto& [path, content] : files) Write(dir + "/" + path, content);
    CommitAll(At(dir), "base");
  }
  // Submodules: one with a changed file, one with nothing but an untracked file, one with a new
  // commit and an untracked file, one with a new commit that is staged, and one unchanged.
  void SubmodulesInEveryState(const std::string& r) {
    // The upstream lies beside the repository, not in it, or it would show up there as an
    // untracked directory.
    const std::string top = At(r), upstream = At(r + "-upstream");
    InitRepo(upstream);
    Committed(r, {{"x.txt", "x\n"}});
    // Git refuses by default to clone a submodule from a local path, hence the protocol setting
    // for this one command.
    for (const char* sub : {"dirty", "untracked-inside", "moved", "staged", "clean"}) {
      Git({"-C", top, "-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, sub});
    }
    // Commits .gitmodules and the five submodule entries, so that what is listed later comes from
    // the changes below and not from adding them.
    CommitAll(top, "submodules");
    Write(r + "/dirty/README", "changed\n");
    Write(r + "/untracked-inside/new.txt", "n\n");
    // A commit inside a submodule moves its HEAD away from the commit the outer repository has
    // recorded, which is a change even when the submodule's files are all committed.
    for (const char* sub : {"moved", "staged"}) {
      Write(r + "/" + sub + "/more.txt", "m\n");
      CommitAll(top + "/" + sub, "inside");
    }
    Write(r + "/moved/untracked.txt", "u\n");
    // Only this submodule's new commit reaches the outer index, so it differs between HEAD and the
    // index, while "moved" differs between the index and the working tree.
    Git({"-C", top, "add", "staged"});
  }
};

struct Case {
  std::string name;
  std::string inspect;  // the inspected directory below the repository; "" for its top
  // Gets the repository's name relative to the scratch directory and must create the repository
  // itself. Write takes such relative names, while git and the file calls need the absolute path
  // from At.
  std::function<void(const std::string& repo)> build;
  size_t min_items;  // so that a fixture that went wrong cannot pass by saying nothing
};

TEST_F(StatusSourcesTest, DiffRunsGiveWhatThePorcelainStatusGave) {
  // Ten lines, so that a file with a line or two added still resembles its source enough for git
  // to pair them as a rename.
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const Case cases[] = {
      {"clean", "", [&](const std::string& r) { InitRepo(At(r)); }, 0},
      {"everyday", "",
       [&](const std::string& r) {
         Committed(r, {{"a.txt", "1\n2\n3\n"},
                       {"gone.txt", "g\n"},
                       {"removed.txt", "r\n"},
                       {"untracked-now.txt", "u\n"},
                       {"to-link.txt", "l\n"},
                       {"staged-link.txt", "s\n"},
                       {"img.bin", "\0\1\2"s},
                       {"dir with space/q\"uote.txt", "q\n"},
                       {"中文.txt", "z\n"},
                       {"same.txt", "same\n"},
                       {"deep/a/b/c.txt", "c\n"}});
         const std::string top = At(r);
         // Staged with one line added, then rewritten with "1" removed and "5" and "6" added: the
         // two runs must sum to 3 additions and 1 deletion.
         Write(r + "/a.txt", "1\n2\n3\n4\n");
         Git({"-C", top, "add", "a.txt"});
         Write(r + "/a.txt", "2\n3\n4\n5\n6\n");
         ASSERT_TRUE(base::RemoveFile(top + "/gone.txt"));
         Git({"-C", top, "rm", "-q", "removed.txt"});
         // Leaves the index but stays on disk, so the same path is listed twice: as a staged
         // deletion and as an untracked file.
         Git({"-C", top, "rm", "-q", "--cached", "untracked-now.txt"});
         // A regular file replaced by a link is a type change, which git marks "T"; here it is
         // unstaged, and for staged-link.txt below it is staged.
         ASSERT_TRUE(base::RemoveFile(top + "/to-link.txt"));
         Link("a.txt", r + "/to-link.txt");
         ASSERT_TRUE(base::RemoveFile(top + "/staged-link.txt"));
         Link("a.txt", r + "/staged-link.txt");
         Git({"-C", top, "add", "staged-link.txt"});
         Write(r + "/added.txt", "n\nn\n");
         // Staged as new and then deleted, so the index and the working tree each have a change to
         // report for one path.
         Write(r + "/added-gone.txt", "x\n");
         Git({"-C", top, "add", "added.txt", "added-gone.txt"});
         ASSERT_TRUE(base::RemoveFile(top + "/added-gone.txt"));
         Write(r + "/img.bin", "\0\1\3"s);
         Write(r + "/dir with space/q\"uote.txt", "q\nr\n");
         Write(r + "/中文.txt", "z\ny\n");
         Write(r + "/deep/a/b/c.txt", "c\nd\n");
         // Written again with the same bytes and a new time: changed to stat, not to git.
         Write(r + "/same.txt", "same\n");
         SetMtime(top + "/same.txt", 2000000000);
         // The ignore file is itself untracked and so is an entry of its own.
         Write(r + "/.gitignore", "ignored/\n*.o\n");
         Write(r + "/ignored/x.txt", "i\n");
         // A directory with nothing but ignored files is not listed, while "mixed" is, for the
         // sake of keep.txt.
         Write(r + "/only-ignored/y.o", "o\n");
         Write(r + "/mixed/z.o", "o\n");
         Write(r + "/mixed/keep.txt", "k\n");
         // Nothing under "new dir" is tracked, so git names the outermost directory alone. In
         // deep/a, which holds a tracked file, new.txt is named itself.
         Write(r + "/new dir/sub/more/f.txt", "f\n");
         Write(r + "/deep/a/new.txt", "n\n");
         // Git has no entry for directories without files, so this must add nothing.
         ASSERT_TRUE(base::MkdirAll(top + "/empty/inner"));
         Git({"init", "-q", top + "/nested-repo"});
         Write(r + "/nested-repo/n.txt", "n\n");
         Write(r + "/.velnor/upload/u.txt", "u\n");
         // The last line has no newline and still counts, which makes three.
         Write(r + "/three.txt", "a\nb\nc");
       },
       18},
      {"renames", "",
       [&](const std::string& r) {
         // Each file has a different last line, so each renamed file has one best source and the
         // pairs cannot be swapped.
         Committed(r, {{"pure.txt", lines},
                       {"edited.txt", lines + "11\n"},
                       {"twice.txt", lines + "12\n"},
                       {"into-dir.txt", lines + "13\n"},
                       {"src/moved away.txt", lines + "14\n"}});
         const std::string top = At(r);
         Git({"-C", top, "mv", "pure.txt", "pure-renamed.txt"});
         Git({"-C", top, "mv", "edited.txt", "edited-renamed.txt"});
         Write(r + "/edited-renamed.txt", lines + "11\nmore\n");
         Git({"-C", top, "add", "edited-renamed.txt"});
         Git({"-C", top, "mv", "twice.txt", "twice-renamed.txt"});
         // Changed after the rename was staged, so the rename is in the index and one more line is
         // in the working tree; both belong to a single item.
         Write(r + "/twice-renamed.txt", lines + "12\nafter staging\n");
         // "git mv" does not create the destination directory.
         ASSERT_TRUE(base::MkdirAll(top + "/dir"));
         Git({"-C", top, "mv", "into-dir.txt", "dir/into-dir.txt"});
         Git({"-C", top, "mv", "src/moved away.txt", "moved here.txt"});
       },
       5},
      {"renames seen from a subdirectory", "dir",
       [&](const std::string& r) {
         Committed(r, {{"outside.txt", lines}, {"dir/inside.txt", lines + "x\n"}});
         const std::string top = At(r);
         // The source lies outside the inspected directory, so a run limited to "dir" cannot pair
         // it, whereas the next rename has both ends inside.
         Git({"-C", top, "mv", "outside.txt", "dir/came-in.txt"});
         Git({"-C", top, "mv", "dir/inside.txt", "dir/renamed.txt"});
         Write(r + "/dir/untracked.txt", "u\n");
         // Outside "dir", so neither way may list it.
         Write(r + "/elsewhere.txt", "e\n");
       },
       3},
      {"copies found as the configuration asks", "",
       [&](const std::string& r) {
         Committed(r, {{"source.txt", lines}});
         const std::string top = At(r);
         Git({"-C", top, "config", "diff.renames", "copies"});
         Write(r + "/copy.txt", lines);
         // With "copies" git looks for sources only among files changed in the same diff, so
         // source.txt must change for copy.txt to be recognised.
         Write(r + "/source.txt", lines + "changed\n");
         Git({"-C", top, "add", "-A"});
       },
       2},
      {"intent to add", "",
       [&](const std::string& r) {
         Committed(r, {{"old name.txt", lines}, {"other.txt", "o\n"}});
         const std::string top = At(r);
         Write(r + "/planned.txt", "p\nq\n");
         Write(r + "/planned-empty.txt", "");
         // "add -N" records the path without its content, so the file counts as added in the
         // working tree and not in the index. The empty file has the same state with no lines to
         // count.
         Git({"-C", top, "add", "-N", "planned.txt", "planned-empty.txt"});
         // A plain rename leaves the old name in the index. Together with the "add -N" below, it
         // gives a rename between the index and the working tree.
         ASSERT_EQ(::rename((top + "/old name.txt").c_str(), (top + "/new name.txt").c_str()), 0);
         Git({"-C", top, "add", "-N", "new name.txt"});
         Write(r + "/new name.txt", lines + "added after\n");
       },
       3},
      {"every kind of conflict", "",
       [&](const std::string& r) {
         // One file for each way two branches can clash: uu is changed on both, du is removed on
         // "other" and changed on main, ud the reverse, and rr is renamed differently on each. The
         // file aa is added on both with different content.
         Committed(r, {{"uu", "base\n"}, {"du", "base\n"}, {"ud", "base\n"}, {"rr", lines}});
         const std::string top = At(r);
         Git({"-C", top, "checkout", "-q", "-b", "other"});
         Write(r + "/uu", "theirs\n");
         Git({"-C", top, "rm", "-q", "du"});
         Write(r + "/ud", "theirs\n");
         Write(r + "/aa", "theirs aa\n");
         Git({"-C", top, "mv", "rr", "r_other"});
         CommitAll(top, "other");
         Git({"-C", top, "checkout", "-q", "main"});
         Write(r + "/uu", "ours\n");
         Write(r + "/du", "ours\n");
         Git({"-C", top, "rm", "-q", "ud"});
         Write(r + "/aa", "ours aa\n");
         // A rename to two different names leaves three unmerged paths: rr, r_main and r_other.
         // With uu, du, ud, aa and the untracked later.txt that makes the 8 items expected.
         Git({"-C", top, "mv", "rr", "r_main"});
         CommitAll(top, "main");
         // A merge that stops on conflicts exits with a failure, so it is started directly and its
         // exit status is judged here.
         platform::ProcessOptions o = NewGitCommand({"-C", top, "merge", "-q", "other"});
         o.stdout_io = platform::Stdio::Null();
         o.stderr_io = platform::Stdio::Null();
         auto p = platform::Process::Start(std::move(o));
         ASSERT_TRUE(p);
         auto st = (*p)->Wait(base::Background());
         ASSERT_TRUE(st && !st->Success()) << "the merge was meant to conflict";
         Write(r + "/later.txt", "l\n");
       },
       8},
      {"no commits yet", "",
       [&](const std::string& r) {
         // Plain "git init" instead of InitRepo, which would commit: without a HEAD commit the
         // staged files have nothing to be compared with.
         const std::string top = At(r);
         Git({"init", "-q", top});
         Write(r + "/staged.txt", "s\n");
         Write(r + "/staged-then-changed.txt", "a\n");
         Write(r + "/staged-then-gone.txt", "g\n");
         Write(r + "/planned.txt", "p\n");
         Git({"-C", top, "add", "staged.txt", "staged-then-changed.txt", "staged-then-gone.txt"});
         Git({"-C", top, "add", "-N", "planned.txt"});
         Write(r + "/staged-then-changed.txt", "a\nb\n");
         ASSERT_TRUE(base::RemoveFile(top + "/staged-then-gone.txt"));
         Write(r + "/untracked/u.txt", "u\n");
       },
       5},
      {"submodules", "", [&](const std::string& r) { SubmodulesInEveryState(r); }, 4},
      {"renames as the status settings ask", "",
       [&](const std::string& r) {
         Committed(r, {{"a.txt", lines}, {"b.txt", lines + "b\n"}});
         const std::string top = At(r);
         // This setting governs "git status" alone and not "git diff", so diff runs have to be
         // told of it. With renames off, each of the two moves is a deletion and an addition: 4
         // items.
         Git({"-C", top, "config", "status.renames", "false"});
         Git({"-C", top, "mv", "a.txt", "a-renamed.txt"});
         ASSERT_EQ(::rename((top + "/b.txt").c_str(), (top + "/b-renamed.txt").c_str()), 0);
         Git({"-C", top, "add", "-N", "b-renamed.txt"});
       },
       4},
      {"submodules under a configured ignore", "",
       [&](const std::string& r) {
         SubmodulesInEveryState(r);
         // Changed and untracked files inside submodules no longer count, which leaves "moved" and
         // "staged", whose commits differ.
         Git({"-C", At(r), "config", "diff.ignoreSubmodules", "dirty"});
       },
       2},
      {"a directory git does not track", "fresh",
       [&](const std::string& r) {
         // The inspected directory is itself untracked, so git folds it into a single entry for
         // the directory. A minimum of 0 leaves the comparison of both ways as the whole check.
         Committed(r, {{"x.txt", "x\n"}});
         Write(r + "/fresh/a.txt", "a\n");
         Write(r + "/fresh/b/c.txt", "c\n");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch directory, so their names must stay distinct after this
    // replacement.
    const std::string repo = base::ReplaceAll(c.name, " ", "-");
    c.build(repo);
    // An ASSERT inside build returns from the lambda alone, so the loop has to stop here itself or
    // go on with a half-built repository.
    if (HasFatalFailure()) return;
    auto rc = LoadRepoContext(base::Background(),
                              c.inspect.empty() ? At(repo) : At(repo + "/" + c.inspect));
    ASSERT_TRUE(rc) << rc.error().Message();
    // Ours first: git's status writes the index it has refreshed, which could hide what a stale
    // one does to ours.
    auto ours = StatusItems(base::Background(), *rc);
    ASSERT_TRUE(ours) << ours.error().Message();
    auto want = StatusFromPorcelain(base::Background(), *rc);
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(Dump(*ours), Dump(*want));
    EXPECT_GE(want->size(), c.min_items) << Dump(*want);
  }
}

// More renamed files than one recount run takes: every one of them keeps its own counts.
TEST_F(StatusSourcesTest, ThousandsOfRenamesAreRecountedInBatches) {
  constexpr int kFiles = 2500;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back(base::Sprintf("old/f%04d.txt", i), base::Sprintf("file %d\nline\n", i));
  }
  Committed("repo", files);
  const std::string top = At("repo");
  // Staged before any edit, so every rename is between identical contents. Git pairs those by
  // hash, outside its limit on similarity searches, and the number in each file keeps the contents
  // distinct.
  Git({"-C", top, "mv", "old", "new"});
  for (int i = 0; i < kFiles; i += 2) {
    Write(base::Sprintf("repo/new/f%04d.txt", i), base::Sprintf("file %d\nline\nmore\n", i));
  }
  auto rc = LoadRepoContext(base::Background(), top);
  ASSERT_TRUE(rc);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
  auto ours = StatusItems(ctx, *rc);
  ASSERT_TRUE(ours) << ours.error().Message();
  ASSERT_EQ(ours->size(), size_t{kFiles});
  int wrong = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = base::Sprintf("new/f%04d.txt", i);
    // Two lines count as added by the staged move, and even files have a third, unstaged line: 3
    // for f0000, 2 for f0001.
    StatusItem want{path, base::Sprintf("old/f%04d.txt", i), "R", true, i % 2 == 0 ? 3 : 2, 0,
                    false};
    // Items are expected in path order, and the zero-padded numbers make that the order of i. The
    // counter goes up only on a mismatch, and no more than three are printed.
    if ((*ours)[static_cast<size_t>(i)] != want && ++wrong <= 3) {
      ADD_FAILURE() << base::json::Write(ToJson((*ours)[static_cast<size_t>(i)]));
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ParseDiffRawNumstatZ, EntriesConflictsCountsAndMalformedOutput) {
  DiffChanges d;
  // Raw entries come first, then numstat entries, and a rename gives its old path before the new
  // one. The count lines start new literals because "\0" followed by a digit would be read as one
  // octal escape.
  ASSERT_TRUE(
      ParseDiffRawNumstatZ(":100644 100644 aaa bbb M\0a b.txt\0"
                           ":100644 100644 ccc ccc R100\0old.txt\0new.txt\0"
                           ":000000 100644 000 000 U\0both\0"
                           ":100644 100644 ddd 000 M\0both\0"
                           "3\t1\ta b.txt\0"
                           "0\t0\t\0old.txt\0new.txt\0"
                           "0\t0\tboth\0"
                           "4\t0\tboth\0"s,
                           &d));
  EXPECT_EQ(d.changes.size(), 3u);
  EXPECT_EQ(d.changes["a b.txt"].letter, 'M');
  EXPECT_EQ(d.changes["new.txt"].letter, 'R');
  EXPECT_EQ(d.changes["new.txt"].old_path, "old.txt");
  // A conflicted path appears twice in the raw part, as "U" and as "M". The "U" must survive the
  // later entry, so four entries make three changes.
  EXPECT_EQ(d.changes["both"].letter, 'U');
  EXPECT_EQ(d.counts, (LineCounts{{"a b.txt", {3, 1}}, {"new.txt", {0, 0}}, {"both", {4, 0}}}));
  // Input cut off at three points: before the NUL that ends the header, before the one that ends
  // the path, and before the one that ends a rename's second path.
  struct Bad {
    std::string in, err;
  } bad[] = {{":100644 100644 a b M"s, "invalid git status payload"},
             {":100644 100644 a b M\0path"s, "invalid git status path"},
             {":100644 100644 a b R090\0old\0new"s, "invalid git status rename path"}};
  for (const Bad& b : bad) {
    DiffChanges out;
    auto st = ParseDiffRawNumstatZ(b.in, &out);
    ASSERT_FALSE(st) << b.in;
    EXPECT_EQ(st.error().Message(), b.err);
  }
  std::map<std::string, int, std::less<>> stages;
  ASSERT_TRUE(
      ParseUnmergedStagesZ("100644 abc 1\tx y\0"
                           "100644 def 3\tx y\0"
                           "100644 123 2\tz\0"s,
                           &stages));
  // Stage n sets bit n-1: stages 1 and 3 give 0b101, stage 2 alone gives 0b010.
  EXPECT_EQ(stages, (std::map<std::string, int, std::less<>>{{"x y", 0b101}, {"z", 0b010}}));
  // The base and their version exist and ours does not: deleted by us, "DU".
  EXPECT_EQ(UnmergedLetters(0b101), "DU");
  EXPECT_FALSE(ParseUnmergedStagesZ("100644 abc\tx\0"s, &stages));

  EXPECT_EQ(ParseStatusSettings(""), StatusSettings());
  // Each record is a key, a newline and a value, ended by a NUL. When a key is repeated the last
  // value wins, so "copies" replaces "false".
  EXPECT_EQ(ParseStatusSettings("status.renames\nfalse\0diff.ignoresubmodules\ndirty\0"
                                "status.renamelimit\n5\0status.renames\ncopies\0"s),
            (StatusSettings{"dirty", "copies", "5"}));
  // A key without a newline has no value, which git reads as true.
  EXPECT_EQ(ParseStatusSettings("status.renames\0"s).renames, "true");
}

}  // namespace
}  // namespace velnor::gitview
