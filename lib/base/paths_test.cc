/*
 * Checks the path functions against tables of inputs and wanted results. The PathsTest cases are
 * pure text and need no files. PathsFsTest builds a real tree in a temporary directory for each
 * test and keeps the resolved name of that directory in root_, from which its helpers form the
 * paths they create. Both of its tests change the working directory of the process, so the
 * relative names they pass count from there.
 */
#include "lib/base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::base::paths {
namespace {

// A table row for functions that turn one string into another: the input and the result wanted.
struct Case {
  std::string in, want;
};

TEST(PathsTest, Clean) {
  // "abc/def/../../.." climbs above its start and keeps a "..", while "/abc/def/../../.." stops at
  // the root. "a/..b" and ".../x" hold names that merely begin with dots and stay as they are.
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/..b", "a/..b"},
      {".../x", ".../x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(" << c.in << ")";
    // A wanted result must pass through unchanged, or a path cleaned twice would differ from one
    // cleaned once.
    EXPECT_EQ(Clean(c.want), c.want) << "idempotent on " << c.want;
  }
}

TEST(PathsTest, JoinBaseDirExtSplit) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  // The text is "//a" before cleaning, so the doubled separator has to vanish.
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"/", ""}), "/");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  // The joined text is cleaned as a whole, which lets the ".." of a later element cancel an
  // earlier one.
  EXPECT_EQ(Join({"a", "../b"}), "b");
  EXPECT_EQ(JoinList({"x", "", "y/", "z"}), "x/y/z");

  // Base does not clean its input: "/." yields the element ".", whereas Dir of the same path
  // yields "/".
  const Case bases[] = {{"", "."},        {".", "."},       {"/.", "."},       {"/", "/"},
                        {"////", "/"},    {"x/", "x"},      {"abc", "abc"},    {"abc/def", "def"},
                        {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const Case& c : bases) EXPECT_EQ(Base(c.in), c.want) << "Base(" << c.in << ")";

  // Dir cuts after the last separator, so for "x/" nothing but the separator is dropped and the
  // result is "x", the same as Base gives.
  const Case dirs[] = {{"", "."},         {".", "."},        {"/.", "/"},
                       {"/", "/"},        {"////", "/"},     {"/foo", "/"},
                       {"x/", "x"},       {"abc", "."},      {"abc/def", "abc"},
                       {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}};
  for (const Case& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << "Dir(" << c.in << ")";

  // Only the last dot counts, so "path.pb.go" gives ".go"; a trailing separator as in "a.dir/"
  // leaves an empty last element and no extension.
  const Case exts[] = {{"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
                       {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {"", ""}};
  for (const Case& c : exts) EXPECT_EQ(Ext(c.in), c.want) << "Ext(" << c.in << ")";

  // Split cleans nothing, so its two halves put together give back the input; "a/b/" has an empty
  // file part.
  EXPECT_EQ(Split("a/b"), (std::pair<std::string, std::string>{"a/", "b"}));
  EXPECT_EQ(Split("a/b/"), (std::pair<std::string, std::string>{"a/b/", ""}));
  EXPECT_EQ(Split("a/"), (std::pair<std::string, std::string>{"a/", ""}));
  EXPECT_EQ(Split("a"), (std::pair<std::string, std::string>{"", "a"}));
  EXPECT_EQ(Split("/"), (std::pair<std::string, std::string>{"/", ""}));

  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_EQ(ToSlash("a/b"), "a/b");
  EXPECT_EQ(FromSlash("a/b"), "a/b");
}

TEST(PathsTest, Rel) {
  struct RelCase {
    std::string base, target, want;  // want "err" for an error
  };
  // "ab/cd" is paired with "ab/c" and "ab/cde" because one name being the start of the other must
  // not count as a match. The rows wanting "err" have a base that climbs higher than the target,
  // or mix an absolute path with a relative one.
  const RelCase cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const RelCase& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == "err") {
      // The streamed text is evaluated only when the assertion fails, that is, when got does hold
      // a value to print.
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
      // The message repeats both paths as the caller gave them, not in the cleaned form used for
      // comparing.
      EXPECT_EQ(got.error().Message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << "Rel(" << c.base << ", " << c.target << ")";
    }
  }
}

TEST(PathsTest, HasPrefixDir) {
  EXPECT_TRUE(HasPrefixDir("/a/b", "/a"));
  // A directory counts as lying under itself, and the trailing separator is gone after cleaning.
  EXPECT_TRUE(HasPrefixDir("/a", "/a/"));
  EXPECT_TRUE(HasPrefixDir("/a/b/../c", "/a"));
  EXPECT_FALSE(HasPrefixDir("/ab", "/a"));
  // The text starts with "/a/", but it cleans to "/b", so cleaning has to come before the
  // comparison.
  EXPECT_FALSE(HasPrefixDir("/a/../b", "/a"));
  EXPECT_TRUE(HasPrefixDir("/anything", "/"));
  EXPECT_FALSE(HasPrefixDir("rel", "/"));
  EXPECT_TRUE(HasPrefixDir("a/b", "."));
  EXPECT_FALSE(HasPrefixDir("../a", "."));
  EXPECT_FALSE(HasPrefixDir("/a", "."));
}

// Gives each test its own tree. The helpers take names relative to root_ and check with ASSERT,
// which leaves only the helper itself: after a failed one the test is marked as failed, yet its
// body goes on.
class PathsFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("velnor-paths-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    // The temporary directory itself may sit behind a link (/tmp on some systems).
    char resolved[PATH_MAX];
    // EvalSymlinks returns names free of links, so wanted absolute results can match only if they
    // are built from a resolved root.
    ASSERT_NE(::realpath(tmp_->path().c_str(), resolved), nullptr);
    root_ = resolved;
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
  void Touch(const std::string& rel) {
    int fd = ::open((root_ + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The target is stored as given and later read from the link's own directory, while rel is
  // placed under root_. The target need not exist.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  // An optional, because the directory is made only in SetUp; as a member the object lives until
  // the test is over.
  std::optional<TempDir> tmp_;
  std::string root_;
};

TEST_F(PathsFsTest, EvalSymlinks) {
  // test/dir/link3 -> ../../  (the root), test/link1 -> ../test, test/link2 -> dir,
  // test/linkabs -> <root>/test, test/dir/file, test/filelink -> dir/file.
  Mkdir("test");
  Mkdir("test/dir");
  Touch("test/dir/file");
  Mkdir("test/dir/sub");
  Link("../test", "test/link1");
  Link("dir", "test/link2");
  Link("../../", "test/dir/link3");
  Link(root_ + "/test", "test/linkabs");
  Link("dir/file", "test/filelink");
  // The target itself holds a link and a "..": link2 leads to dir, sub is entered there, and ".."
  // returns to test/dir.
  Link("link2/sub/..", "test/updown");
  // loop1 and loop2 point at each other, so following them never reaches a file.
  Link("loop2", "test/loop1");
  Link("loop1", "test/loop2");

  // For test/dir/link3 the target "../../" is read from test/dir: the first ".." leaves "test",
  // the second gives "test/..", which cleans to ".". test/linkabs turns a relative input into an
  // absolute result, because its target is absolute.
  const Case cases[] = {
      {"test", "test"},
      {"test/dir", "test/dir"},
      {"test/dir/../..", "."},
      {"test/link1", "test"},
      {"test/link1/link1", "test"},
      {"test/link1/link2", "test/dir"},
      {"test/link1/link2/../link2", "test/dir"},
      {"test/link2/..", "test"},
      {"test/dir/link3", "."},
      {"test/link2/link3/test", "test"},
      {"test/linkabs", root_ + "/test"},
      {"test/filelink", "test/dir/file"},
      {"test/updown", "test/dir"},
  };
  // The relative inputs count from the working directory, so this has to come before the loop.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (const Case& c : cases) {
    auto rel = EvalSymlinks(c.in);
    ASSERT_TRUE(rel.has_value()) << c.in << ": " << rel.error().Message();
    EXPECT_EQ(*rel, c.want) << "relative " << c.in;
    auto abs = EvalSymlinks(root_ + "/" + c.in);
    ASSERT_TRUE(abs.has_value()) << c.in << ": " << abs.error().Message();
    // An absolute want, as for linkabs, holds for both forms of the input; the others go under
    // root_, where "." cleans to root_ itself.
    std::string want_abs = IsAbs(c.want) ? c.want : Join({root_, c.want});
    EXPECT_EQ(*abs, want_abs) << "absolute " << c.in;
  }

  auto missing = EvalSymlinks(root_ + "/test/nope/x");
  ASSERT_FALSE(missing.has_value());
  // The error names the first element that is missing, nope, and not the whole path.
  EXPECT_EQ(missing.error().Message(), "lstat " + root_ + "/test/nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Rewriting text alone would fold "file/.." into test/dir; the walk has to refuse because file
  // is no directory.
  auto through_file = EvalSymlinks(root_ + "/test/dir/file/..");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(ErrnoOf(through_file.error()), ENOTDIR);

  auto loop = EvalSymlinks(root_ + "/test/loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Message(), "EvalSymlinks: too many links");
}

TEST_F(PathsFsTest, AbsAndSameFile) {
  Mkdir("d");
  Touch("d/f");
  Link("d/f", "fl");
  ASSERT_EQ(::chdir((root_ + "/d").c_str()), 0);
  // With $PWD unset, Abs has to take the name from getcwd, which has no links in it.
  testutil::ScopedEnv pwd("PWD", std::nullopt);
  auto a = Abs("f");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, root_ + "/d/f");
  // Neither x nor y exists: Abs only joins and cleans, and does not look for the file.
  EXPECT_EQ(*Abs("../x/./y"), root_ + "/x/y");
  EXPECT_EQ(*Abs("/q//r/"), "/q/r");

  // The shell's name for a working directory reached through a link is kept.
  Link(root_ + "/d", "dl");
  pwd.Set(root_ + "/dl");
  EXPECT_EQ(*Abs("f"), root_ + "/dl/f");
  // A stale $PWD is ignored.
  pwd.Set(root_);
  // root_ is a real directory but not the current one, so the inodes differ and getcwd decides.
  EXPECT_EQ(*Abs("f"), root_ + "/d/f");
  pwd.Unset();

  auto same = SameFile(root_ + "/fl", root_ + "/d/f");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  EXPECT_FALSE(*SameFile(root_ + "/d", root_ + "/d/f"));
  // The first path exists, so the error must come from the second stat and name that path.
  auto err = SameFile(root_ + "/d/f", root_ + "/none");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "stat " + root_ + "/none: no such file or directory");
}

}  // namespace
}  // namespace velnor::base::paths
