/*
 * Exercises where a root keeps its ".velnor" metadata, in the project or under the home directory,
 * and how that directory is prepared, written, guarded and moved. A typical test builds a RootInfo
 * on scratch directories, calls EnsureMetaDir or one of the file operations, and then checks the
 * disk itself: modes, contents, leftovers and git's own status output. For home locations the
 * identity file ties a directory to one project path, and the preparation, the choice of location
 * and RenameHomeMeta all depend on it. Failures are compared by exact message, by error kind or by
 * the classified code, op and path, so rewording an error breaks tests here.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/root_internal.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;

using testutil::Show;

std::string IdentityFile(const std::string& dir) {
  return paths::Join({dir, ".velnor-project.json"});
}

// The text of a failed result, "ok" for a success.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  // The bare message, whereas Show puts "error: " in front of it; expectations have to match the
  // helper they use.
  return r ? "ok" : r.error().Message();
}

// Follows links, so a linked path reports its target's mode. A failed stat gives 0, which matches
// none of the modes expected here. The mask keeps the setuid, setgid and sticky bits, so a
// directory with one of them set does not pass as 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Any read failure gives the fallback, not just an absent file, so a failed expectation shows
// "<missing>" in place of the content.
std::string ReadOr(const std::string& path, std::string fallback = "<missing>") {
  auto data = base::ReadFile(path);
  return data ? *data : fallback;
}

// Adds git helpers and the two paths the tests look at most to the scratch fixture, whose root_,
// home_ and tmp_ they build on.
class MetaTest : public testutil::ScratchTest {
 protected:
  // Home metadata lies at home_/.velnor/<id>. The default "app" is the id that Home() carries, so
  // HomeMeta() is the directory Home() prepares.
  std::string HomeMeta(std::string_view id = "app") const {
    return paths::Join({home_, ".velnor", id});
  }
  std::string Exclude() const { return paths::Join({root_, ".git", "info", "exclude"}); }

  // The -c options supply an author and a branch name, so a commit works without any git
  // configuration on the machine. The arguments go through the shell unquoted, so paths in them
  // must not contain blanks. The ASSERT leaves only this helper: the calling test goes on after a
  // failed command.
  void Git(const std::string& args) {
    std::string cmd = "git -c user.email=t@example.com -c user.name=t -c init.defaultBranch=main " +
                      args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Returns standard output alone, with git's error text dropped, so the result can be compared
  // exactly. An empty string from "status --porcelain" means there is nothing to report.
  std::string GitOutput(const std::string& args) {
    std::string cmd = "git " + args + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

// ---- project location and git exclusion ----

TEST_F(MetaTest, ProjectMetaDirWithoutGit) {
  auto dir = Project().EnsureMetaDir();
  ASSERT_EQ(Show(dir), root_ + "/.velnor");
  EXPECT_EQ(ModeOf(*dir), 0700u);
  // Preparing the metadata of a plain directory must not bring a ".git" into being for the sake of
  // the exclusion.
  auto has_git = base::Exists(paths::Join({root_, ".git"}));
  ASSERT_TRUE(has_git);
  EXPECT_FALSE(*has_git);
}

TEST_F(MetaTest, GitExclusionIsAddedOnceAndGitHonoursIt) {
  Git("init -q " + root_);
  ASSERT_EQ(Show(Project().EnsureMetaDir()), root_ + "/.velnor");
  // The second preparation finds the line that the first one added and must leave the file alone.
  ASSERT_EQ(Show(Project().EnsureMetaDir()), root_ + "/.velnor");
  std::string exclude = ReadOr(Exclude());
  size_t count = 0;
  // Compares whole lines and adds 0 or 1 for each, so a longer pattern that merely contains the
  // text is not counted.
  for (const std::string& line : base::Split(exclude, "\n")) count += line == "/.velnor/";
  EXPECT_EQ(count, 1u) << exclude;
  // The leading newline in the expectation shows that the entry starts a line of its own after
  // whatever "git init" put in the file.
  EXPECT_TRUE(exclude.ends_with("\n/.velnor/\n")) << exclude;

  // One file goes inside the metadata and one beside it. Git must list only the second, which
  // shows that the pattern hides the metadata and nothing more. With --untracked-files=all git
  // names single files instead of folding them into their directory.
  ASSERT_TRUE(Project().WriteMetaFile("sessions/k.jsonl", "{}\n"));
  ASSERT_TRUE(base::WriteFile(paths::Join({root_, "tracked.txt"}), "x"));
  EXPECT_EQ(GitOutput("-C " + root_ + " status --porcelain --untracked-files=all"),
            "?? tracked.txt\n");
}

TEST_F(MetaTest, ExcludeWithoutFinalNewlineGetsOneBeforeTheLine) {
  Git("init -q " + root_);
  // Appending directly would give "*.log/.velnor/", a single pattern that spoils the user's rule
  // and does not exclude the metadata either.
  ASSERT_TRUE(base::WriteFile(Exclude(), "*.log"));
  ASSERT_TRUE(Project().EnsureMetaDir());
  EXPECT_EQ(ReadOr(Exclude()), "*.log\n/.velnor/\n");
}

TEST_F(MetaTest, ExistingLineWithBlanksIsRecognised) {
  Git("init -q " + root_);
  // The entry has two blanks before it and a tab after it, so it is found only if lines are
  // trimmed before the comparison. The file must then stay the same byte for byte, even its last
  // line without a newline.
  ASSERT_TRUE(base::WriteFile(Exclude(), "# x\n  /.velnor/\t\nbuild/"));
  ASSERT_TRUE(Project().EnsureMetaDir());
  EXPECT_EQ(ReadOr(Exclude()), "# x\n  /.velnor/\t\nbuild/");
}

TEST_F(MetaTest, MissingInfoDirectoryIsCreated) {
  Git("init -q " + root_);
  ASSERT_TRUE(base::RemoveAll(paths::Join({root_, ".git", "info"})));
  ASSERT_TRUE(Project().EnsureMetaDir());
  // A newly made file starts directly with the entry; the separating newline is added only after
  // existing text that lacks one.
  EXPECT_EQ(ReadOr(Exclude()), "/.velnor/\n");
  // This directory belongs to the repository, so it gets the usual 0755 and not the 0700 of the
  // metadata directories.
  EXPECT_EQ(ModeOf(paths::Join({root_, ".git", "info"})), 0755u);
}

// A linked worktree has a ".git" file; git reads the exclude file of the repository's common
// directory for it, so the line goes there, and the worktree's metadata stays out of its status.
TEST_F(MetaTest, LinkedWorktreeIsExcludedThroughTheCommonExclude) {
  Git("init -q " + root_);
  // The new worktree needs a commit to check out, and --allow-empty makes one without any files.
  Git("-C " + root_ + " commit -q --allow-empty -m init");
  std::string wt = paths::Join({tmp_->path(), "work", "wt"});
  Git("-C " + root_ + " worktree add -q " + wt);
  auto git_entry = base::Stat(paths::Join({wt, ".git"}));
  ASSERT_TRUE(git_entry);
  // Makes sure that ".git" really is a file here; with a directory the test would pass without
  // reaching the worktree case.
  ASSERT_TRUE(git_entry->is_regular);

  RootInfo r = NewRootInfo("", "", wt);
  ASSERT_EQ(Show(r.EnsureMetaDir()), wt + "/.velnor");
  ASSERT_TRUE(r.WriteMetaFile("tasks/task-kanban.db", "x"));
  // Exclude() is the file of the main repository under root_, although the metadata was prepared
  // for wt.
  EXPECT_TRUE(ReadOr(Exclude()).ends_with("\n/.velnor/\n")) << ReadOr(Exclude());
  EXPECT_EQ(GitOutput("-C " + wt + " status --porcelain --untracked-files=all"), "");
}

// A root whose directory was added (and its metadata made) before it became a repository: the
// next write into the metadata adds the line, also after the repository was made anew.
TEST_F(MetaTest, RootThatBecomesARepositoryLaterGetsTheLineOnItsNextWrite) {
  ASSERT_TRUE(Project().EnsureMetaDir());
  ASSERT_TRUE(Project().WriteMetaFile("file-meta.json", "{}"));
  Git("init -q " + root_);
  // Shows that the directory is visible to git before the next write, so the empty status after it
  // is the work of that write.
  EXPECT_EQ(GitOutput("-C " + root_ + " status --porcelain"), "?? .velnor/\n");
  ASSERT_TRUE(Project().WriteMetaFile("file-meta.json", "{}"));
  EXPECT_EQ(GitOutput("-C " + root_ + " status --porcelain"), "");

  // The new repository comes with a fresh exclude file that lacks the line. An implementation that
  // only remembered having handled this root would fail here.
  ASSERT_TRUE(base::RemoveAll(paths::Join({root_, ".git"})));
  Git("init -q " + root_);
  EXPECT_EQ(GitOutput("-C " + root_ + " status --porcelain"), "?? .velnor/\n");
  {
    // Opening for append is enough to add the line; nothing is written. The inner scope closes the
    // file before git looks at the directory.
    auto f = Project().OpenMetaFileAppend("sessions/s.jsonl");
    ASSERT_TRUE(f) << f.error().Message();
  }
  EXPECT_EQ(GitOutput("-C " + root_ + " status --porcelain"), "");
  // Equal first and last positions mean a single occurrence. Both would also be equal if the line
  // were absent, but the empty status above rules that out.
  EXPECT_EQ(ReadOr(Exclude()).find("/.velnor/"), ReadOr(Exclude()).rfind("/.velnor/"));
}

TEST_F(MetaTest, ConcurrentPreparationsAddTheLineOnce) {
  Git("init -q " + root_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads share no lock of their own, so EnsureMetaDir itself has to keep the check for
    // the line and the append together. If two threads both saw the file without the line, it
    // would be added twice.
    threads.emplace_back([this] { EXPECT_TRUE(Project().EnsureMetaDir()); });
  }
  for (auto& t : threads) t.join();
  size_t count = 0;
  for (const std::string& line : base::Split(ReadOr(Exclude()), "\n")) count += line == "/.velnor/";
  EXPECT_EQ(count, 1u);
}

// In both locations what the metadata operations make is the owner's alone; a directory that
// exists already keeps its mode (a project shared on purpose), and the service says once that
// others can read it.
TEST_F(MetaTest, MetadataIsTheOwnersAloneAndASharedDirectoryIsToldOnce) {
  // The same expectations run for both locations. The files lie one and two directories deep, so
  // the modes of newly made parents are checked too.
  for (const RootInfo& r : {Project(), Home()}) {
    ASSERT_TRUE(r.EnsureMetaDir());
    ASSERT_TRUE(r.WriteMetaFile("sessions/s.json", "{}"));
    auto log = r.OpenMetaFileAppend("logs/agent/a.jsonl");
    ASSERT_TRUE(log) << log.error().Message();
    const std::string meta = r.MetaDir();
    EXPECT_EQ(ModeOf(meta), 0700u) << meta;
    EXPECT_EQ(ModeOf(meta + "/sessions"), 0700u);
    EXPECT_EQ(ModeOf(meta + "/logs/agent"), 0700u);
    EXPECT_EQ(ModeOf(meta + "/sessions/s.json"), 0600u);
    EXPECT_EQ(ModeOf(meta + "/logs/agent/a.jsonl"), 0600u);
  }

  const std::string shared = paths::Join({tmp_->path(), "shared"});
  ASSERT_TRUE(base::MkdirAll(shared + "/.velnor"));
  // A mode given at creation is cut by the umask; the explicit chmod makes it exactly 0755, which
  // the log line below repeats.
  ASSERT_TRUE(base::Chmod(shared + "/.velnor", 0755));
  RootInfo r = NewRootInfo("", "", shared);
  // Capture starts before the first preparation, because that is the call expected to log. The
  // captured text has to be taken before capture is switched off again.
  base::CaptureLogs(true);
  ASSERT_TRUE(r.EnsureMetaDir());
  ASSERT_TRUE(r.EnsureMetaDir());
  // A third chance to repeat the message, this time through a write. The file must still be 0600,
  // although its directory is open to others.
  ASSERT_TRUE(r.WriteMetaFile("tasks/x", "x"));
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_EQ(ModeOf(shared + "/.velnor"), 0755u);
  EXPECT_EQ(ModeOf(shared + "/.velnor/tasks/x"), 0600u);
  const std::string line = "[fs] meta.dir.readable_by_others path=" + shared + "/.velnor mode=0755";
  EXPECT_NE(logs.find(line), std::string::npos) << logs;
  // Same position from both ends means logged once; the check above has already excluded that it
  // is absent.
  EXPECT_EQ(logs.find(line), logs.rfind(line)) << logs;
}

// ---- home location and identity ----

TEST_F(MetaTest, HomeMetaDirGetsPrivateModesAndAnIdentity) {
  auto dir = Home().EnsureMetaDir();
  ASSERT_EQ(Show(dir), HomeMeta());
  EXPECT_EQ(ModeOf(*dir), 0700u);
  // The parent that holds the metadata of all home projects must be private as well, not only the
  // directory of this id.
  EXPECT_EQ(ModeOf(paths::Join({home_, ".velnor"})), 0700u);
  std::string id_file = paths::Join({*dir, ".velnor-project.json"});
  // The exact bytes matter: two blanks of indentation and a final newline.
  EXPECT_EQ(ReadOr(id_file), "{\n  \"root_path\": \"" + root_ + "\"\n}\n");
  EXPECT_EQ(ModeOf(id_file), 0600u);
  // Nothing is written into the project itself.
  EXPECT_FALSE(*base::Exists(paths::Join({root_, ".velnor"})));
  // A second preparation accepts the identity it wrote.
  EXPECT_EQ(Show(Home().EnsureMetaDir()), HomeMeta());
}

TEST_F(MetaTest, IdentityEscapesHtmlCharacters) {
  std::string odd = paths::Join({tmp_->path(), "a<b>&c"});
  ASSERT_TRUE(base::MkdirAll(odd, 0755));
  RootInfo r = HomeAt(odd);
  ASSERT_TRUE(r.EnsureMetaDir());
  std::string content = ReadOr(paths::Join({HomeMeta("a<b>&c"), ".velnor-project.json"}));
  EXPECT_NE(content.find("a\\u003cb\\u003e\\u0026c\""), std::string::npos) << content;
  auto decoded = DecodeHomeMetaIdentity(content);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, odd);
}

TEST_F(MetaTest, HomeMetaDirWithFilesButNoIdentityIsRefused) {
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  // With files present and no identity, nothing tells whose metadata this is, so the directory is
  // not adopted. An empty one is: the test with a linked home directory prepares such a directory
  // and finds an identity in it.
  ASSERT_TRUE(base::WriteFile(paths::Join({HomeMeta(), "stray.json"}), "{}"));
  EXPECT_EQ(Show(Home().EnsureMetaDir()),
            "error: metadata directory " + HomeMeta() + " has no valid project identity");
}

TEST_F(MetaTest, IdentityOfAnotherProjectIsRefused) {
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  std::string id_file = paths::Join({HomeMeta(), ".velnor-project.json"});
  // A different path, text that is not JSON and an object without root_path all give this one
  // message. Only a directory that has no identity file at all is reported differently.
  const std::string belongs =
      "error: metadata directory " + HomeMeta() + " belongs to another project";
  ASSERT_TRUE(base::WriteFile(id_file, EncodeHomeMetaIdentity("/elsewhere/app"), 0600));
  EXPECT_EQ(Show(Home().EnsureMetaDir()), belongs);
  ASSERT_TRUE(base::WriteFile(id_file, "not json", 0600));
  EXPECT_EQ(Show(Home().EnsureMetaDir()), belongs);
  ASSERT_TRUE(base::WriteFile(id_file, "{}", 0600));
  EXPECT_EQ(Show(Home().EnsureMetaDir()), belongs);
}

TEST_F(MetaTest, IdentityInOtherLetterCaseIsTheSameProject) {
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  std::string upper = root_;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold for bytes outside ASCII.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string id_file = paths::Join({HomeMeta(), ".velnor-project.json"});
  // The stored path differs from root_ in two ways, letter case and a trailing slash, and both
  // must be tolerated.
  ASSERT_TRUE(base::WriteFile(id_file, "{\"root_path\": \"" + upper + "/\"}", 0600));
  EXPECT_EQ(Show(Home().EnsureMetaDir()), HomeMeta());
  // The existing identity is kept as it is.
  EXPECT_EQ(ReadOr(id_file), "{\"root_path\": \"" + upper + "/\"}");
}

TEST(ProjectIdentityTest, CanonicalPathsAndComparison) {
  // Blanks at the ends are trimmed, ".." takes away "b" and the trailing slash goes: "/a/b/../c/"
  // becomes "/a/c".
  EXPECT_EQ(Show(CanonicalProjectPath("  /a/b/../c/ ")), "/a/c");
  auto cwd = base::paths::Abs(".");
  ASSERT_TRUE(cwd);
  // A relative path is taken from the working directory of the process.
  EXPECT_EQ(Show(CanonicalProjectPath("x/./y")), *cwd + "/x/y");
  EXPECT_FALSE(CanonicalProjectPath("   "));
  EXPECT_TRUE(SameProjectIdentityPath("/Work/App", " /work/app/ "));
  // The two differ only in the second byte of a UTF-8 letter, 0x84 against 0xA4, so lowering ASCII
  // letters alone would not make them equal.
  EXPECT_TRUE(SameProjectIdentityPath("/tmp/\xC3\x84rger", "/tmp/\xC3\xA4rger"));  // Ä / ä
  // The whole path has to match; a common beginning is not enough.
  EXPECT_FALSE(SameProjectIdentityPath("/work/app", "/work/app2"));
  EXPECT_FALSE(SameProjectIdentityPath("", "/work/app"));
}

// ---- metadata files ----

TEST_F(MetaTest, ReadMetaFileOfAMissingFileIsClassifiedNotFound) {
  auto r = Project().ReadMetaFile("sessions/none.json");
  ASSERT_FALSE(r);
  auto e = apperr::Classify(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_not_found");
  EXPECT_EQ(e->op, "read");
  EXPECT_EQ(e->path, root_ + "/.velnor/sessions/none.json");
  // Classification does not use up the original error: callers can still ask directly whether the
  // file was absent.
  EXPECT_TRUE(base::IsNotExist(r.error()));
}

TEST_F(MetaTest, WriteMetaFileReplacesAtomicallyWithTheOwnersMode) {
  RootInfo r = Project();
  // Neither "a" nor "b" exists yet; the write creates both, and privately.
  ASSERT_TRUE(r.WriteMetaFile("a/b/file-meta.json", "old"));
  std::string target = root_ + "/.velnor/a/b/file-meta.json";
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/.velnor/a"), 0700u);

  // A reader that holds the old file keeps seeing the old content: the file is replaced by a
  // rename, never truncated or removed first.
  auto reader = r.OpenMetaFile("a/b/file-meta.json");
  // Has to be opened before the second write, so that the handle belongs to the file that is about
  // to be replaced.
  ASSERT_TRUE(reader) << reader.error().Message();
  ASSERT_TRUE(r.WriteMetaFile("a/b/file-meta.json", "new content"));
  EXPECT_EQ(Show(reader->ReadAll()), "old");
  EXPECT_EQ(Show(r.ReadMetaFile("a/b/file-meta.json")), "new content");
  EXPECT_EQ(ModeOf(target), 0600u);

  auto entries = base::ReadDir(root_ + "/.velnor/a/b");
  ASSERT_TRUE(entries);
  // A single entry shows that neither write left its temporary file beside the target.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "file-meta.json");
}

TEST_F(MetaTest, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  RootInfo r = Project();
  // A non-empty directory cannot be replaced by a file.
  std::string target = root_ + "/.velnor/debug.json";
  ASSERT_TRUE(base::MkdirAll(target, 0755));
  ASSERT_TRUE(base::WriteFile(target + "/keep", "kept"));
  auto st = r.WriteMetaFile("debug.json", "data");
  ASSERT_FALSE(st);
  auto e = apperr::Classify(st.error());
  ASSERT_NE(e, nullptr);
  // The op shows that the write got as far as its last step, with the data already in a temporary
  // file. The single directory entry checked below shows that this file was removed after the
  // failure.
  EXPECT_EQ(e->op, "rename");
  EXPECT_EQ(e->path, target);
  EXPECT_EQ(ReadOr(target + "/keep"), "kept");
  auto entries = base::ReadDir(root_ + "/.velnor");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "debug.json");
}

TEST_F(MetaTest, WriteMetaFileIntoAFileInsteadOfADirectoryIsAClassifiedMkdirError) {
  RootInfo r = Project();
  ASSERT_TRUE(r.WriteMetaFile("plain", "x"));
  auto st = r.WriteMetaFile("plain/child.json", "y");
  ASSERT_FALSE(st);
  auto e = apperr::Classify(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, "mkdir");
  // The error names the parent that could not be made a directory, not the child that was to be
  // written.
  EXPECT_EQ(e->path, root_ + "/.velnor/plain");
}

TEST_F(MetaTest, OpenMetaFileAppendAppendsAndCreatesParents) {
  RootInfo r = Project();
  // Each round opens the file anew, so a second open that truncated it would lose the first line.
  for (const char* line : {"{\"a\":1}\n", "{\"b\":2}\n"}) {
    auto f = r.OpenMetaFileAppend("sessions/k.jsonl");
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write(line));
    ASSERT_TRUE(f->Close());
  }
  std::string path = root_ + "/.velnor/sessions/k.jsonl";
  EXPECT_EQ(ReadOr(path), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/.velnor/sessions"), 0700u);
}

TEST_F(MetaTest, OpenMetaFileOfAMissingFileIsClassified) {
  auto f = Project().OpenMetaFile("nothing");
  ASSERT_FALSE(f);
  auto e = apperr::Classify(f.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_not_found");
  // The same absent file is reported with op "open" here and "read" from ReadMetaFile, so the
  // error tells which operation failed.
  EXPECT_EQ(e->op, "open");
  EXPECT_EQ(e->path, root_ + "/.velnor/nothing");
}

TEST_F(MetaTest, HomeMetaFilesLiveInTheHomeDirectory) {
  RootInfo r = Home();
  ASSERT_TRUE(r.WriteMetaFile("sessions/x.json", "1"));
  EXPECT_EQ(ReadOr(HomeMeta() + "/sessions/x.json"), "1");
  // A path that begins with ".velnor/" is mapped to the home directory, so callers can use the
  // same relative path for either location.
  auto resolved = r.ResolvePath(".velnor/sessions/x.json");
  EXPECT_EQ(Show(resolved), HomeMeta() + "/sessions/x.json");
}

TEST_F(MetaTest, StatRoot) {
  auto ok = Project().StatRoot();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_dir);

  // A default RootInfo has no path, which is reported with a plain message before anything is
  // looked up on disk.
  auto none = RootInfo{}.StatRoot();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "root required");

  RootInfo missing = NewRootInfo("", "", root_ + "/gone");
  auto err = missing.StatRoot();
  ASSERT_FALSE(err);
  auto e = apperr::Classify(err.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_not_found");
  EXPECT_EQ(e->op, "stat");
  EXPECT_EQ(e->path, root_ + "/gone");

  // The path exists but is a regular file, so stat succeeds and the check for a directory has to
  // refuse it.
  ASSERT_TRUE(base::WriteFile(root_ + "/file", "x"));
  auto not_dir = NewRootInfo("", "", root_ + "/file").StatRoot();
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(), "root is not a directory");
}

// ---- planted links ----

// A cloned repository can carry ".velnor" (or a directory or file inside it) as a symbolic link;
// the metadata must not be written where such a link points.
TEST_F(MetaTest, AMetaDirLinkingOutOfTheRootIsRefusedAndNothingIsWrittenThere) {
  const std::string victim = paths::Join({tmp_->path(), "victim"});
  ASSERT_TRUE(base::MkdirAll(victim, 0755));
  ASSERT_EQ(::symlink(victim.c_str(), (root_ + "/.velnor").c_str()), 0);
  const std::string refused = "metadata directory links outside the root: " + root_ + "/.velnor";
  RootInfo r = Project();
  // Each operation below must give the same refusal, reads included: reading through the link
  // would return foreign content as the project's own metadata.
  auto ensured = r.EnsureMetaDir();
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(base::Is(ensured.error(), kErrMetaDirOutsideRoot));
  EXPECT_EQ(ensured.error().Message(), refused);
  EXPECT_EQ(Show(r.WriteMetaFile("file-meta.json", "{}")), "error: " + refused);
  EXPECT_EQ(ErrorText(r.OpenMetaFileAppend("sessions/k.jsonl")), refused);
  EXPECT_EQ(Show(r.ReadMetaFile("file-meta.json")), "error: " + refused);
  EXPECT_EQ(ErrorText(r.OpenMetaFile("file-meta.json")), refused);
  EXPECT_EQ(Show(r.CheckedMetaPath("sessions/session-list.db")), "error: " + refused);
  // An empty directory shows that the refusal came before any file or subdirectory was made.
  EXPECT_TRUE(base::ReadDir(victim)->empty());

  // A dangling link is refused before anything is created at its target.
  ASSERT_TRUE(base::RemoveFile(root_ + "/.velnor"));
  const std::string gone = paths::Join({victim, "new"});
  // The link's target does not exist, so a check that only asks whether ".velnor" exists would
  // take it for not yet created and make directories at the far end.
  ASSERT_EQ(::symlink(gone.c_str(), (root_ + "/.velnor").c_str()), 0);
  EXPECT_EQ(Show(r.WriteMetaFile("sessions/x.json", "{}")), "error: " + refused);
  EXPECT_FALSE(*base::Exists(gone));
}

TEST_F(MetaTest, AMetaDirLinkInsideTheRootOrToTheRecordsHomeLocationIsUsed) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/meta-store", 0755));
  // The relative target is resolved from root_, so the link ends in root_/meta-store and stays
  // within the project.
  ASSERT_EQ(::symlink("meta-store", (root_ + "/.velnor").c_str()), 0);
  RootInfo r = Project();
  // The returned path is the link as the project names it, not the place it leads to.
  ASSERT_EQ(Show(r.EnsureMetaDir()), root_ + "/.velnor");
  ASSERT_TRUE(r.WriteMetaFile("file-meta.json", "inside"));
  EXPECT_EQ(ReadOr(root_ + "/meta-store/file-meta.json"), "inside");

  // A project linked by hand to the home metadata location its record names.
  ASSERT_TRUE(base::RemoveFile(root_ + "/.velnor"));
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  ASSERT_EQ(::symlink(HomeMeta().c_str(), (root_ + "/.velnor").c_str()), 0);
  RootInfo with_home = Project();
  // With home_dir and the id "app" the record's home location is home_/.velnor/app, exactly where
  // the link points, so this target outside the root is accepted.
  with_home.home_dir = home_;
  ASSERT_TRUE(with_home.WriteMetaFile("file-meta.json", "home"));
  EXPECT_EQ(ReadOr(HomeMeta() + "/file-meta.json"), "home");
  // The home location of another id is somewhere else.
  with_home.id = "other";
  // The same link is now compared with home_/.velnor/other and no longer matches, so the write is
  // refused.
  EXPECT_TRUE(
      base::Is(with_home.WriteMetaFile("file-meta.json", "x").error(), kErrMetaDirOutsideRoot));

  // A home-location root's directory is the record's own place, link or not.
  const std::string elsewhere = paths::Join({tmp_->path(), "big-disk", "app"});
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));
  ASSERT_TRUE(base::RemoveAll(HomeMeta()));
  ASSERT_EQ(::symlink(elsewhere.c_str(), HomeMeta().c_str()), 0);
  ASSERT_EQ(Show(Home().EnsureMetaDir()), HomeMeta());
  // The identity was written through the link, and the empty directory behind it was accepted as
  // new.
  EXPECT_TRUE(*base::Exists(elsewhere + "/.velnor-project.json"));
}

TEST_F(MetaTest, LinksBelowTheMetaDirMayNotLeaveIt) {
  const std::string victim = paths::Join({tmp_->path(), "victim"});
  ASSERT_TRUE(base::MkdirAll(victim, 0755));
  ASSERT_TRUE(base::WriteFile(victim + "/k.jsonl", "theirs\n"));
  RootInfo r = Project();
  ASSERT_TRUE(r.EnsureMetaDir());
  // A directory link out of the metadata directory, even to a place inside the root.
  ASSERT_EQ(::symlink(victim.c_str(), (root_ + "/.velnor/sessions").c_str()), 0);
  // From inside ".velnor" this leads to root_ itself. The limit for links below the metadata
  // directory is that directory, not the project.
  ASSERT_EQ(::symlink("..", (root_ + "/.velnor/up").c_str()), 0);
  for (const char* rel : {"sessions/k.jsonl", "up/k.jsonl"}) {
    auto f = r.OpenMetaFileAppend(rel);
    ASSERT_FALSE(f) << rel;
    // A different error kind from the one for ".velnor" itself, so callers can tell which of the
    // two links was refused.
    EXPECT_TRUE(base::Is(f.error(), kErrPathOutsideMetaDir)) << f.error().Message();
    EXPECT_TRUE(f.error().Message().starts_with("path outside metadata directory: " + root_))
        << f.error().Message();
    EXPECT_FALSE(r.WriteMetaFile(rel, "x")) << rel;
    EXPECT_FALSE(r.ReadMetaFile(rel)) << rel;
  }
  // Neither the append nor the write reached the foreign file, and nothing was created in root_
  // through "up".
  EXPECT_EQ(ReadOr(victim + "/k.jsonl"), "theirs\n");
  EXPECT_FALSE(*base::Exists(root_ + "/k.jsonl"));

  // A link that stays inside is followed for directories.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.velnor/logs", 0755));
  ASSERT_EQ(::symlink("logs", (root_ + "/.velnor/logs-link").c_str()), 0);
  ASSERT_TRUE(r.WriteMetaFile("logs-link/a.json", "a"));
  EXPECT_EQ(ReadOr(root_ + "/.velnor/logs/a.json"), "a");

  // A file that links out is refused like a directory; one that links inside is still never
  // opened through the link.
  ASSERT_TRUE(base::RemoveFile(root_ + "/.velnor/sessions"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/.velnor/sessions", 0755));
  ASSERT_EQ(::symlink((victim + "/k.jsonl").c_str(), (root_ + "/.velnor/sessions/k.jsonl").c_str()),
            0);
  EXPECT_TRUE(base::Is(r.OpenMetaFileAppend("sessions/k.jsonl").error(), kErrPathOutsideMetaDir));
  EXPECT_TRUE(base::Is(r.OpenMetaFile("sessions/k.jsonl").error(), kErrPathOutsideMetaDir));
  EXPECT_TRUE(base::Is(r.WriteMetaFile("sessions/k.jsonl", "x").error(), kErrPathOutsideMetaDir));
  EXPECT_EQ(ReadOr(victim + "/k.jsonl"), "theirs\n");
  // From ".velnor/sessions" this resolves to ".velnor/logs/a.json", so the check on leaving the
  // metadata directory has no objection.
  ASSERT_EQ(::symlink("../logs/a.json", (root_ + "/.velnor/sessions/a.jsonl").c_str()), 0);
  auto through = r.OpenMetaFileAppend("sessions/a.jsonl");
  ASSERT_FALSE(through);
  // ELOOP is what open reports under O_NOFOLLOW when the last component is a link, so this refusal
  // comes from the open and not from the path check.
  EXPECT_EQ(base::ErrnoOf(through.error()), ELOOP);
  EXPECT_FALSE(r.ReadMetaFile("sessions/a.jsonl"));
  EXPECT_EQ(ReadOr(root_ + "/.velnor/logs/a.json"), "a");
}

TEST_F(MetaTest, AnIdentityFileThatIsALinkIsNotTrusted) {
  // The link names a file whose content would name this very project.
  const std::string planted = paths::Join({tmp_->path(), "planted.json"});
  // The content would pass the comparison with root_, so the refusal can only come from the file
  // being a link.
  ASSERT_TRUE(base::WriteFile(planted, EncodeHomeMetaIdentity(root_)));
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  ASSERT_EQ(::symlink(planted.c_str(), IdentityFile(HomeMeta()).c_str()), 0);
  EXPECT_FALSE(Home().EnsureMetaDir());
  // The choice of location ignores the linked identity too; if it counted, "home" would win over
  // the preference.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "project")), "project");
}

TEST_F(MetaTest, WriteMetaFileRemovesTemporaryFilesThatDeadWritersLeft) {
  // What an earlier run of the service left when it died in the middle of a write: the first
  // write in that directory finds it. (A directory is listed once; a large sessions folder is not
  // listed again on every write.)
  RootInfo r = Project();
  const std::string dir = root_ + "/.velnor/notes";
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir + "/file-meta.json", "old"));
  // Temporary names are the target's name, ".tmp-" and 16 hex digits. Both leftovers have this
  // form, so only their age sets them apart.
  const std::string stale = dir + "/file-meta.json.tmp-00112233445566ff";
  const std::string young = dir + "/file-meta.json.tmp-ffeeddccbbaa9988";
  ASSERT_TRUE(base::WriteFile(stale, "torn"));
  ASSERT_TRUE(base::WriteFile(young, "in progress"));
  // Access and modification time, both one second after the epoch, so the file is far older than
  // any sensible age limit.
  struct timespec old_times[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
  ASSERT_TRUE(r.WriteMetaFile("notes/file-meta.json", "new"));
  EXPECT_EQ(ReadOr(dir + "/file-meta.json"), "new");
  EXPECT_FALSE(*base::Exists(stale));
  // The young file keeps its current time and must survive, since removing it could make another
  // writer's rename fail.
  EXPECT_TRUE(*base::Exists(young));  // perhaps a writer still at work
  // Once it has aged it goes with a later write.
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), old_times, 0), 0);
  ASSERT_TRUE(r.WriteMetaFile("notes/file-meta.json", "newer"));
  EXPECT_FALSE(*base::Exists(young));
}

// ---- location of a new root ----

TEST_F(MetaTest, MetaLocationForNewRoot) {
  // Nothing exists yet: the preference decides.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "")), "project");
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, " home ")), "home");
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "Home")), "error: invalid metadata location");

  // A home metadata directory that names this root wins over the preference.
  ASSERT_TRUE(Home().EnsureMetaDir());
  // The trailing slash must not hide that the stored identity names this very root.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_ + "/", "project")), "home");
  // One that names another root with the same base name does not.
  std::string other = paths::Join({tmp_->path(), "other", "app"});
  ASSERT_TRUE(base::MkdirAll(other, 0755));
  // Both roots end in "app" and so lead to the same home directory; its identity names root_, so
  // it says nothing about this one.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), other, "project")), "project");

  // An existing project directory wins over everything.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.velnor", 0755));
  // Now both directories exist and the preference says "home", yet the project's own directory
  // decides.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "home")), "project");
}

TEST_F(MetaTest, MetaLocationForNewRootFollowsALinkedProjectDirectory) {
  std::string target = paths::Join({tmp_->path(), "elsewhere"});
  ASSERT_TRUE(base::MkdirAll(target, 0755));
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/.velnor").c_str()), 0);
  // For the choice of location a link to a directory counts as a directory, even one that leads
  // out of the root. Whether such a link may be used is decided separately, when the metadata is
  // prepared or opened.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "home")), "project");
}

TEST_F(MetaTest, MetaLocationForNewRootRefusesAVelnorFile) {
  ASSERT_TRUE(base::WriteFile(root_ + "/.velnor", "x"));
  // The error comes even though "project" is the preference: a regular file in that place cannot
  // become the metadata directory.
  EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), root_, "project")),
            "error: project .velnor path is not a directory");
}

TEST_F(MetaTest, MetaLocationForNewRootWithoutAUsableIdOnlyFailsForHome) {
  // Directories of the test's own whose names cannot be root ids.
  for (const char* name : {"back\\slash", "   "}) {
    SCOPED_TRACE(name);
    const std::string dir = paths::Join({tmp_->path(), name});
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    // Only the home location needs an id, because there it becomes a directory name. A project
    // location works without one.
    EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), dir, "home")), "error: invalid root id");
    EXPECT_EQ(Show(MetaLocationForNewRoot(Env(), dir, "project")), "project");
  }
}

// ---- moving a home metadata directory ----

TEST_F(MetaTest, RenameOfAProjectRootChangesNothing) {
  ASSERT_TRUE(Project().EnsureMetaDir());
  auto undo = RenameHomeMeta("new", "/work/new", Project());
  // The metadata lies inside the project, so there is nothing to move. The caller still gets an
  // undo it can call without asking for the location first.
  ASSERT_TRUE(undo);
  (*undo)();
  EXPECT_TRUE(*base::Exists(root_ + "/.velnor"));
  EXPECT_FALSE(*base::Exists(paths::Join({home_, ".velnor"})));
}

TEST_F(MetaTest, RenameIntoATakenIdMovesNothing) {
  ASSERT_TRUE(Home().EnsureMetaDir());
  // Even an empty directory counts as taken, and the refusal must leave the old identity
  // untouched.
  ASSERT_TRUE(base::MkdirAll(HomeMeta("taken"), 0700));
  std::string before = ReadOr(IdentityFile(HomeMeta()));
  auto undo = RenameHomeMeta("taken", "/work/taken", Home());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().Message(), "metadata directory already exists: " + HomeMeta("taken"));
  EXPECT_EQ(ReadOr(IdentityFile(HomeMeta())), before);
  EXPECT_TRUE(base::ReadDir(HomeMeta("taken"))->empty());
}

TEST_F(MetaTest, RenameWithOnlyANewPathRewritesTheIdentityAndUndoRestoresIt) {
  ASSERT_TRUE(Home().EnsureMetaDir());
  ASSERT_TRUE(Home().WriteMetaFile("sessions/k.jsonl", "line\n"));
  std::string before = ReadOr(IdentityFile(HomeMeta()));

  std::string moved_root = paths::Join({tmp_->path(), "moved", "app"});
  // The id stays "app", so the directory keeps its place and only the identity inside it changes.
  // The new path is never created on disk; only its text is recorded.
  auto undo = RenameHomeMeta("app", moved_root, Home());
  ASSERT_TRUE(undo) << undo.error().Message();
  EXPECT_EQ(ReadOr(IdentityFile(HomeMeta())), "{\n  \"root_path\": \"" + moved_root + "\"\n}\n");
  EXPECT_EQ(ModeOf(IdentityFile(HomeMeta())), 0600u);
  EXPECT_EQ(ReadOr(HomeMeta() + "/sessions/k.jsonl"), "line\n");

  (*undo)();
  // Undo must bring back the exact old bytes and keep the file private.
  EXPECT_EQ(ReadOr(IdentityFile(HomeMeta())), before);
  EXPECT_EQ(ModeOf(IdentityFile(HomeMeta())), 0600u);
}

TEST_F(MetaTest, RenameToANewIdMovesTheDirectoryAndUndoMovesItBack) {
  ASSERT_TRUE(Home().EnsureMetaDir());
  ASSERT_TRUE(Home().WriteMetaFile("sessions/k.jsonl", "line\n"));
  std::string before = ReadOr(IdentityFile(HomeMeta()));

  std::string new_root = paths::Join({tmp_->path(), "work", "renamed"});
  // The arguments are the new id, the new path and the record as it was before the change.
  auto undo = RenameHomeMeta("renamed", new_root, Home());
  ASSERT_TRUE(undo) << undo.error().Message();
  EXPECT_FALSE(*base::Exists(HomeMeta()));
  EXPECT_EQ(ReadOr(HomeMeta("renamed") + "/sessions/k.jsonl"), "line\n");
  EXPECT_EQ(ReadOr(IdentityFile(HomeMeta("renamed"))),
            "{\n  \"root_path\": \"" + new_root + "\"\n}\n");
  // The moved directory is accepted by a root with the new id and path.
  RootInfo renamed = HomeAt(new_root, "renamed");
  // The preparation compares the identity with the root's path, so this passes only if directory
  // and identity were changed together.
  EXPECT_EQ(Show(renamed.EnsureMetaDir()), HomeMeta("renamed"));

  (*undo)();
  EXPECT_FALSE(*base::Exists(HomeMeta("renamed")));
  EXPECT_EQ(ReadOr(IdentityFile(HomeMeta())), before);
  EXPECT_EQ(ReadOr(HomeMeta() + "/sessions/k.jsonl"), "line\n");
  // After the undo the old record must work again, which needs both the old place and the old
  // identity.
  EXPECT_EQ(Show(Home().EnsureMetaDir()), HomeMeta());
}

TEST_F(MetaTest, RenameChecksTheOldIdentityFirst) {
  ASSERT_TRUE(base::MkdirAll(HomeMeta(), 0700));
  // The directory has the right id but names another project, so moving it would carry off
  // metadata that is not this root's.
  ASSERT_TRUE(base::WriteFile(IdentityFile(HomeMeta()), EncodeHomeMetaIdentity("/not/this"), 0600));
  auto undo = RenameHomeMeta("renamed", "/work/renamed", Home());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().Message(),
            "metadata directory " + HomeMeta() + " belongs to another project");
  EXPECT_TRUE(*base::Exists(HomeMeta()));
  EXPECT_FALSE(*base::Exists(HomeMeta("renamed")));
}

TEST_F(MetaTest, RenameToAnInvalidIdIsRefusedBeforeMoving) {
  ASSERT_TRUE(Home().EnsureMetaDir());
  // With a slash in it the id would name a nested path under home_/.velnor instead of one
  // directory there.
  auto undo = RenameHomeMeta("a/b", "/work/a/b", Home());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().Message(), "invalid root id");
  EXPECT_TRUE(*base::Exists(IdentityFile(HomeMeta())));
}

}  // namespace
}  // namespace velnor::fs
