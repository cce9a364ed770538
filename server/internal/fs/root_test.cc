/*
 * Checks the path rules, the metadata location rules and the JSON form of a root, mostly as tables
 * of input and expected text. Show renders a result as its value or as "error: " and the message,
 * so successes and failures share one column. The records come from ProjectRoot and HomeRoot or
 * are built in place, and the expected paths follow from text alone, so /work/app and /home/u need
 * not exist. Where a case depends on which of two checks runs first, the expected error fixes that
 * order.
 */
#include "server/internal/fs/root.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "lib/base/json.h"
#include "server/internal/fs/root_internal.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

using testutil::Show;

// The empty id and name both become the base name of the path, and the empty meta_location counts
// as "project".
RootInfo ProjectRoot(std::string path = "/work/app") { return NewRootInfo("", "", path); }

// Its metadata directory is /home/u/.velnor/app, outside the root /work/app, so the two can't be
// confused in a result. home_dir is set by hand because NewRootInfo leaves it empty.
RootInfo HomeRoot() {
  RootInfo r = NewRootInfo("app", "", "/work/app");
  r.meta_location = "home";
  r.home_dir = "/home/u";
  return r;
}

// Both members are C strings and end at the first NUL byte, so inputs holding one are built as
// std::string in NulBytesTest.
struct PathCase {
  const char* in;
  const char* want;
};

TEST(NormalizePathTest, ProjectRoot) {
  // "..notes" passes because only ".." itself or a leading "../" climbs. "/work/application/x"
  // shares its first characters with the root, but relative to it is "../application/x" and is
  // refused.
  const PathCase cases[] = {
      {"src/index.ts", "src/index.ts"},
      {"./src/../src/index.ts", "src/index.ts"},
      {"/work/app/src/index.ts", "src/index.ts"},
      {"/work/app//src/./index.ts", "src/index.ts"},
      // A root path that lost its leading separator.
      {"work/app/src/index.ts", "src/index.ts"},
      {"work/app", "."},
      // Only a whole element matches the root: this is a directory inside the root.
      {"work/application/x", "work/application/x"},
      {".", "."},
      {"/work/app", "."},
      {"/work/app/", "."},
      {"..notes", "..notes"},
      {".velnor/sessions/k.jsonl", ".velnor/sessions/k.jsonl"},
      // Trailing line anchors of agents' tools are dropped.
      {"src/index.ts#L10", "src/index.ts"},
      {"src/index.ts#L10-L20", "src/index.ts"},
      {"src/index.ts#L3C5", "src/index.ts"},
      {"/work/app/src/index.ts#L7", "src/index.ts"},
      // Any other "#" is part of the name.
      {"notes#1.md", "notes#1.md"},
      {"docs/a#b/c.md", "docs/a#b/c.md"},
      {"notes#1.md#L2", "notes#1.md"},
      {"a.ts#L", "a.ts#L"},
      {"a.ts#Lx", "a.ts#Lx"},
      {"a.ts#L3-4", "a.ts"},
      {"a.ts#L3C", "a.ts#L3C"},
      {"a#L3/b.ts", "a#L3/b.ts"},
      // A backslash is an ordinary character in POSIX names.
      {"src\\index.ts", "src\\index.ts"},
      // Errors.
      {"", "error: path required"},
      {"#L3", "error: path required"},
      {"#L3-L9", "error: path required"},
      {"../x", "error: path outside root"},
      {"a/../../x", "error: path outside root"},
      {"/work/other/x", "error: path outside root"},
      {"/work/application/x", "error: path outside root"},
      {"/x", "error: path outside root"},
      {"/", "error: path outside root"},
  };
  RootInfo root = ProjectRoot();
  for (const auto& c : cases) {
    EXPECT_EQ(Show(root.NormalizePath(c.in)), c.want) << "path=" << c.in;
  }
}

TEST(NormalizePathTest, RootRequiredAfterTheEmptyPathCheck) {
  RootInfo none;
  EXPECT_EQ(Show(none.NormalizePath("x")), "error: root required");
  // With both the path and the root empty, the path is reported, which fixes the order of the two
  // checks.
  EXPECT_EQ(Show(none.NormalizePath("")), "error: path required");
  // Callers compare these errors by identity, so matching text alone would not be enough.
  EXPECT_TRUE(base::Is(none.NormalizePath("x").error(), kErrRootRequired));
}

TEST(NormalizePathTest, FileSystemRoot) {
  RootInfo root = ProjectRoot("/");
  EXPECT_EQ(Show(root.NormalizePath("/etc/hosts")), "etc/hosts");
  // Without its leading separator the root "/" is empty, so the lost-separator rule doesn't apply
  // and this goes through ResolveRelativePath as a plain relative path.
  EXPECT_EQ(Show(root.NormalizePath("etc/hosts")), "etc/hosts");
  EXPECT_EQ(Show(root.NormalizePath("/")), ".");
  // Nothing lies above the file-system root: climbing stops there.
  EXPECT_EQ(Show(root.NormalizePath("../x")), "x");
}

TEST(NormalizePathTest, UncleanRootPath) {
  // The record keeps "/work//app/" as given. RootDir cleans it to /work/app, without which
  // "work/app/a" below would not match the root's text.
  RootInfo root = ProjectRoot("/work//app/");
  EXPECT_EQ(Show(root.NormalizePath("/work/app/a")), "a");
  EXPECT_EQ(Show(root.NormalizePath("work/app/a")), "a");
}

TEST(NormalizePathTest, HomeLocationMapsTheHomeMetadataDirectory) {
  RootInfo root = HomeRoot();
  // "/home/u/.velnor/application" is "../application" from the metadata directory, so it gets no
  // logical prefix, and it then fails the root check too. A path that is already logical passes
  // through unchanged.
  const PathCase cases[] = {
      {"/home/u/.velnor/app/sessions/k.jsonl", ".velnor/sessions/k.jsonl"},
      {"/home/u/.velnor/app", ".velnor"},
      {"/home/u/.velnor/app/", ".velnor"},
      {"/home/u/.velnor/other/x", "error: path outside root"},
      {"/home/u/.velnor/application", "error: path outside root"},
      {"/work/app/src/a.ts", "src/a.ts"},
      {".velnor/x", ".velnor/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(root.NormalizePath(c.in)), c.want) << "path=" << c.in;
  }
}

TEST(NormalizePathTest, HomeLocationWithInvalidIDTreatsHomePathsAsOutside) {
  RootInfo root = HomeRoot();
  // An id with a "/" gives no metadata directory, so the home mapping is skipped and only the root
  // check is left to judge the path.
  root.id = "a/b";
  EXPECT_EQ(Show(root.NormalizePath("/home/u/.velnor/a/b/x")), "error: path outside root");
}

TEST(ResolvePathTest, ProjectRoot) {
  RootInfo root = ProjectRoot();
  // In a project location ".velnor" really lies inside the root, so it resolves like any other
  // directory.
  const PathCase cases[] = {
      {"src/a.ts", "/work/app/src/a.ts"},
      {"/work/app/src/a.ts#L2", "/work/app/src/a.ts"},
      {"/work/app", "/work/app"},
      {".velnor/sessions/k.jsonl", "/work/app/.velnor/sessions/k.jsonl"},
      {"notes#1.md", "/work/app/notes#1.md"},
      {"../x", "error: path outside root"},
      {"", "error: path required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(root.ResolvePath(c.in)), c.want) << "path=" << c.in;
  }
}

TEST(ResolvePathTest, HomeLocationRoundTripsThroughTheLogicalPrefix) {
  RootInfo root = HomeRoot();
  const std::string file = "/home/u/.velnor/app/sessions/k.jsonl";
  // The logical path and the real one must lead to the same file, so that a caller may hold either
  // and resolve it later.
  auto norm = root.NormalizePath(file);
  ASSERT_EQ(Show(norm), ".velnor/sessions/k.jsonl");
  EXPECT_EQ(Show(root.ResolvePath(*norm)), file);
  EXPECT_EQ(Show(root.ResolvePath(file)), file);
  EXPECT_EQ(Show(root.ResolvePath(".velnor")), "/home/u/.velnor/app");
  EXPECT_EQ(Show(root.ResolvePath(".velnor/")), "/home/u/.velnor/app");
  // Not the metadata prefix: an ordinary name inside the root.
  EXPECT_EQ(Show(root.ResolvePath(".velnorx/a")), "/work/app/.velnorx/a");
  EXPECT_EQ(Show(root.ResolvePath("src/a.ts")), "/work/app/src/a.ts");
}

TEST(ResolveRelativePathTest, Table) {
  RootInfo root = ProjectRoot();
  // The empty path means the root here, although NormalizePath refuses it. "a/../.." climbs only
  // after cleaning, when it becomes "..".
  const PathCase cases[] = {
      {"", "/work/app"},
      {".", "/work/app"},
      {"a/../b", "/work/app/b"},
      {"..notes", "/work/app/..notes"},
      {"/etc", "error: absolute path not allowed"},
      {"../x", "error: path outside root"},
      {"a/../..", "error: path outside root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(root.ResolveRelativePath(c.in)), c.want) << "path=" << c.in;
    auto st = root.ValidateRelativePath(c.in);
    // rfind with position 0 can match only at the start, so the right side is true when the case
    // expects a value. Validation must succeed exactly when resolving does.
    EXPECT_EQ(st.has_value(), std::string(c.want).rfind("error", 0) != 0) << "path=" << c.in;
  }
  EXPECT_EQ(Show(RootInfo{}.ResolveRelativePath("a")), "error: root required");
  // Both the path and the root are unacceptable here, and the absolute path is the one reported.
  EXPECT_EQ(Show(RootInfo{}.ResolveRelativePath("/a")), "error: absolute path not allowed");
}

TEST(RelativeFromAbsoluteTest, Table) {
  RootInfo root = ProjectRoot();
  EXPECT_EQ(Show(root.RelativeFromAbsolute("/work/app/a/b")), "a/b");
  EXPECT_EQ(Show(root.RelativeFromAbsolute("/work/app/a/../b")), "b");
  EXPECT_EQ(Show(root.RelativeFromAbsolute("/work/app")), ".");
  // The parent of the root is ".." from it and so lies outside.
  EXPECT_EQ(Show(root.RelativeFromAbsolute("/work")), "error: path outside root");
  // A relative text can't be placed against an absolute root, which counts as outside rather than
  // as an error of its own.
  EXPECT_EQ(Show(root.RelativeFromAbsolute("relative")), "error: path outside root");
}

TEST(EffectiveMetaLocationTest, OnlyExactHomeAfterTrimming) {
  // Trimming is the only leniency: "Home" and unknown words fall back to "project" without an
  // error, unlike in NormalizeMetaLocationTest.
  const PathCase cases[] = {
      {"home", "home"}, {" home\t", "home"},    {"Home", "project"},
      {"", "project"},  {"project", "project"}, {"elsewhere", "project"},
  };
  for (const auto& c : cases) {
    RootInfo r = ProjectRoot();
    r.meta_location = c.in;
    EXPECT_EQ(r.EffectiveMetaLocation(), c.want) << "location=" << c.in;
  }
}

TEST(NormalizeMetaLocationTest, Table) {
  // A blank text is the default and not a mistake, while a word in the wrong case is refused, so a
  // misspelt choice is not taken for "project".
  const PathCase cases[] = {
      {" home ", "home"},
      {"home", "home"},
      {"project", "project"},
      {"", "project"},
      {"  ", "project"},
      {"Home", "error: invalid metadata location"},
      {"PROJECT", "error: invalid metadata location"},
      {"elsewhere", "error: invalid metadata location"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(NormalizeMetaLocation(c.in)), c.want) << "location=" << c.in;
  }
}

TEST(ValidRootIDTest, Table) {
  // "..app" is valid because only the exact names "." and ".." are special. "app/" fails because
  // its base name "app" differs from the whole text.
  const std::pair<const char*, bool> cases[] = {
      {"app", true},  {" app ", true}, {"my.app", true}, {"..app", true},
      {"", false},    {"  ", false},   {".", false},     {"..", false},
      {"a/b", false}, {"a\\b", false}, {"app/", false},  {"/app", false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(ValidRootID(id), ok) << "id=" << id;
  }
}

TEST(MetaDirTest, ProjectAndHomeLocations) {
  EXPECT_EQ(ProjectRoot().MetaDir(), "/work/app/.velnor");
  RootInfo odd_id = ProjectRoot();
  odd_id.id = "a/b";  // the id plays no part in the project location
  EXPECT_EQ(odd_id.MetaDir(), "/work/app/.velnor");
  EXPECT_EQ(RootInfo{}.MetaDir(), "");

  EXPECT_EQ(HomeRoot().MetaDir(), "/home/u/.velnor/app");
  for (const char* id : {"a/b", "..", "x/", ""}) {
    RootInfo r = HomeRoot();
    r.id = id;
    EXPECT_EQ(r.MetaDir(), "") << "id=" << id;
    // EnsureMetaDir reports "root required" for an id that gives no directory, even though
    // root_path is set.
    EXPECT_EQ(Show(r.EnsureMetaDir()), "error: root required") << "id=" << id;
  }
  // HomeMetaDir tells the reasons apart, where MetaDir gives an empty path for each of them.
  EXPECT_EQ(Show(HomeMetaDir("/home/u", "..")), "error: invalid root id");
  EXPECT_EQ(Show(HomeMetaDir("/home/u", "app")), "/home/u/.velnor/app");
  // The home directory comes with the record, never from the process environment.
  RootInfo homeless = HomeRoot();
  homeless.home_dir.clear();
  EXPECT_EQ(homeless.MetaDir(), "");
  EXPECT_EQ(Show(HomeMetaDir("", "app")), "error: home directory required");
}

TEST(ResolveMetaPathTest, Table) {
  RootInfo root = ProjectRoot();
  // "a/../b" stays inside after cleaning, while "a/../../b" becomes "../b" and leaves. "..x" is an
  // ordinary name.
  const PathCase cases[] = {
      {"", "/work/app/.velnor"},
      {"sessions/k.jsonl", "/work/app/.velnor/sessions/k.jsonl"},
      {"a/../b", "/work/app/.velnor/b"},
      {"..x", "/work/app/.velnor/..x"},
      {"../registry.json", "error: path outside metadata directory"},
      {"..", "error: path outside metadata directory"},
      {"a/../../b", "error: path outside metadata directory"},
      {"/etc/passwd", "error: path outside metadata directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(root.ResolveMetaPath(c.in)), c.want) << "path=" << c.in;
  }
  RootInfo none;
  EXPECT_EQ(Show(none.ResolveMetaPath("sessions/x")), "error: managed dir required");
  EXPECT_EQ(Show(none.ReadMetaFile("sessions/x")), "error: managed dir required");
  // The record has no metadata directory either, yet the climbing path is reported, since the path
  // is checked first. ReadMetaFile passes on the errors of the path rules.
  EXPECT_EQ(Show(none.ReadMetaFile("../registry.json")), "error: path outside metadata directory");
  EXPECT_EQ(Show(root.ReadMetaFile("../registry.json")), "error: path outside metadata directory");
}

TEST(StripLineAnchorTest, Table) {
  // Both ends of a range carry a column or neither does: "L1C2-L3" lacks the second, and "L1-L3C4"
  // leaves "C4" over once "-L3" is taken. Anything left over, even the space in "#L1 ", makes the
  // whole text part of the name.
  const PathCase cases[] = {
      // The five forms that agents' tools write are dropped.
      {"a.ts#L1", "a.ts"},
      {"a.ts#L12-L30", "a.ts"},
      {"a.ts#L1-30", "a.ts"},
      {"a.ts#L4C9", "a.ts"},
      {"a.ts#L4C9-L7C2", "a.ts"},
      {"#L9", ""},
      // Everything else stays part of the name.
      {"a.ts", "a.ts"},
      {"a#1.md", "a#1.md"},
      {"a.ts#l1", "a.ts#l1"},
      {"a.ts#L1C2-L3", "a.ts#L1C2-L3"},
      {"a.ts#L1C2-3", "a.ts#L1C2-3"},
      {"a.ts#L1C2-L3C", "a.ts#L1C2-L3C"},
      {"a.ts#L1C2-L3C4x", "a.ts#L1C2-L3C4x"},
      {"a.ts#L1C2-L3C4-L5C6", "a.ts#L1C2-L3C4-L5C6"},
      {"a.ts#L1-L3C4", "a.ts#L1-L3C4"},
      {"a.ts#L1-", "a.ts#L1-"},
      {"a.ts#L1-L", "a.ts#L1-L"},
      {"a.ts#L1-30-40", "a.ts#L1-30-40"},
      {"a.ts#L1--30", "a.ts#L1--30"},
      {"a.ts#L1-L2-L3", "a.ts#L1-L2-L3"},
      {"a.ts#L1C", "a.ts#L1C"},
      {"a.ts#L-1", "a.ts#L-1"},
      {"a.ts#L1 ", "a.ts#L1 "},
      {"a.ts#", "a.ts#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLineAnchor(c.in), c.want) << "path=" << c.in;
  }
}

// The system reads a path only up to a NUL byte: "..\0" would be ".." to it, whatever the rules
// made of the whole text.
TEST(NulBytesTest, PathsAndNamesHoldingOneAreRefused) {
  // The NUL is appended as a single character, because a string literal converted to a view would
  // end at it.
  auto nul = [](std::string_view a, std::string_view b) {
    return std::string(a) + '\0' + std::string(b);
  };
  RootInfo root = ProjectRoot();
  // Not all of these climb: for "src/a.ts", NUL, ".md" the rules would see a name ending in ".md"
  // while the system opened src/a.ts.
  for (const std::string& p : {nul("..", ""), nul("..", "/x"), nul("src/a.ts", ".md"),
                               nul("/work/app/..", ""), nul("", "x")}) {
    EXPECT_EQ(Show(root.NormalizePath(p)), "error: path outside root") << base::Quote(p);
    EXPECT_EQ(Show(root.ResolvePath(p)), "error: path outside root") << base::Quote(p);
    EXPECT_EQ(Show(root.ResolveRelativePath(p)), "error: path outside root") << base::Quote(p);
    EXPECT_EQ(Show(root.ValidateRelativePath(p)), "error: path outside root") << base::Quote(p);
    EXPECT_EQ(Show(root.ResolveMetaPath(p)), "error: path outside metadata directory")
        << base::Quote(p);
  }
  EXPECT_EQ(Show(root.RelativeFromAbsolute(nul("/work/app/..", ""))), "error: path outside root");
  // The refusal comes from NormalizePath, before the ".velnor" prefix can be mapped into the home
  // metadata directory.
  EXPECT_EQ(Show(HomeRoot().ResolvePath(nul(".velnor/..", "/x"))), "error: path outside root");
  // A root, an id or a home directory holding one names no directory.
  RootInfo bad_root = ProjectRoot(nul("/work/app", "/x"));
  // A root path holding a NUL is treated as if none were set, so the error names the root and not
  // the path "a".
  EXPECT_EQ(Show(bad_root.NormalizePath("a")), "error: root required");
  EXPECT_EQ(bad_root.MetaDir(), "");
  EXPECT_FALSE(ValidRootID(nul("app", "")));
  RootInfo bad_home = HomeRoot();
  bad_home.home_dir = nul("/home/u", "/x");
  EXPECT_EQ(bad_home.MetaDir(), "");
}

TEST(IsMetaLogicalPathTest, Table) {
  EXPECT_TRUE(IsMetaLogicalPath(".velnor"));
  EXPECT_TRUE(IsMetaLogicalPath(".velnor/"));
  EXPECT_TRUE(IsMetaLogicalPath(".velnor/a/b"));
  EXPECT_TRUE(IsMetaLogicalPath("./.velnor/a"));
  EXPECT_FALSE(IsMetaLogicalPath(".velnorx"));
  // Only the first element counts, so a ".velnor" deeper in the tree is an ordinary directory.
  EXPECT_FALSE(IsMetaLogicalPath("a/.velnor"));
  EXPECT_FALSE(IsMetaLogicalPath("."));
}

TEST(NewRootInfoTest, Defaults) {
  RootInfo a = NewRootInfo("", "", "/work/app/");
  EXPECT_EQ(a.id, "app");
  EXPECT_EQ(a.name, "app");
  // The trailing "/" is kept in the record, although the id derived from it has none.
  EXPECT_EQ(a.root_path, "/work/app/");
  EXPECT_EQ(a.meta_location, "");
  EXPECT_TRUE(a.created_at.IsZero());
  EXPECT_TRUE(a.updated_at.IsZero());
  RootInfo b = NewRootInfo("id1", "", "/x");
  // The name follows the given id and not the base name of the path, which would be "x".
  EXPECT_EQ(b.name, "id1");
  RootInfo c = NewRootInfo("id1", "Shown", "/x");
  EXPECT_EQ(c.id, "id1");
  EXPECT_EQ(c.name, "Shown");
}

TEST(RootInfoJsonTest, KeysInOrderAndTimesAsRfc3339) {
  RootInfo r = NewRootInfo("app", "App", "/work/app");
  // The second argument is nanoseconds: 500000000 is half a second and is written as ".5", while a
  // whole second gets no fraction.
  r.created_at = base::Time::FromUnix(1781621760, 500000000);
  r.updated_at = base::Time::FromUnix(1781621760);
  EXPECT_EQ(base::json::Write(ToJson(r)),
            R"({"id":"app","name":"App","root_path":"/work/app",)"
            R"("created_at":"2026-06-16T14:56:00.5Z","updated_at":"2026-06-16T14:56:00Z"})");
  // The text above has no "meta_location" key because the field was empty; once set, the key
  // stands between "root_path" and "created_at".
  r.meta_location = "home";
  // A default time is written as the first day of year 1, not as the Unix epoch.
  r.created_at = base::Time();
  EXPECT_EQ(base::json::Write(ToJson(r)),
            R"({"id":"app","name":"App","root_path":"/work/app","meta_location":"home",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"2026-06-16T14:56:00Z"})");
}

TEST(RootInfoJsonTest, DecodesWhatItWrites) {
  RootInfo r = NewRootInfo("app", "App", "/work/app");
  r.meta_location = "home";
  // Nine different digits show that the text keeps full nanosecond precision in both directions.
  r.created_at = base::Time::FromUnix(1781621760, 123456789);
  r.updated_at = base::Time::FromUnix(1781621761);
  RootInfo back;
  ASSERT_TRUE(FromJson(ToJson(r), &back));
  // home_dir is not compared, as it is no part of the stored record.
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.root_path, r.root_path);
  EXPECT_EQ(back.meta_location, r.meta_location);
  EXPECT_EQ(back.created_at, r.created_at);
  EXPECT_EQ(back.updated_at, r.updated_at);
}

TEST(RootInfoJsonTest, ZeroTimesNullsUnknownKeysAndOffsets) {
  auto v = base::json::Parse(
      R"({"id":"a","name":null,"root_path":"/a","extra":[1],)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"2026-06-16T16:56:00+02:00"})");
  ASSERT_TRUE(v);
  RootInfo r;
  ASSERT_TRUE(FromJson(*v, &r));
  EXPECT_EQ(r.id, "a");
  // A null is accepted and leaves the name empty, whereas a number in a text field is an error in
  // WrongTypesAreErrors.
  EXPECT_EQ(r.name, "");
  EXPECT_TRUE(r.created_at.IsZero());
  // 16:56 at +02:00 is 14:56 UTC, the same instant as 1781621760, so the offset is applied when
  // reading.
  EXPECT_EQ(r.updated_at, base::Time::FromUnix(1781621760));
}

TEST(RootInfoJsonTest, WrongTypesAreErrors) {
  RootInfo r;
  // A value of the wrong type, a time that can't be parsed and a document that is no object each
  // fail the read rather than leaving a default in place.
  EXPECT_FALSE(FromJson(*base::json::Parse(R"({"id":5})"), &r));
  EXPECT_FALSE(FromJson(*base::json::Parse(R"({"created_at":"yesterday"})"), &r));
  EXPECT_FALSE(FromJson(*base::json::Parse(R"([])"), &r));
}

}  // namespace
}  // namespace velnor::fs
