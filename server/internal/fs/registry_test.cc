/*
 * Exercises the registry against real files in a scratch directory: the exact bytes it writes,
 * what Load repairs or rejects, and how adding, removing and renaming treat paths and names. Save
 * failures are provoked by putting a directory where the registry file belongs. Several tests then
 * open a second registry on the same state, or read the file directly, to tell what was stored
 * from what is only in memory.
 */
#include "server/internal/fs/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;

// Builds on the scratch directories of ScratchTest and adds the path of a registry file, which the
// tests create themselves or leave to the first save.
class RegistryTest : public testutil::ScratchTest {
 protected:
  void SetUp() override {
    testutil::ScratchTest::SetUp();
    file_ = paths::Join({tmp_->path(), "state", "registry.json"});
  }
  // Gives a marker for a failed read, so a comparison reports a plain mismatch instead of
  // dereferencing an error.
  std::string Content() const {
    auto data = base::ReadFile(file_);
    return data ? *data : "<missing>";
  }
  // Goes through List, so an id appears only if it is both in the order and in the map.
  std::vector<std::string> Ids(const Registry& r) const {
    std::vector<std::string> out;
    for (const RootInfo& root : r.List()) out.push_back(root.id);
    return out;
  }
  std::string file_;
};

TEST_F(RegistryTest, DefaultRegistryLivesInTheStateDirectory) {
  auto r = NewDefaultRegistry(Env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->path(), paths::Join({state_, "registry.json"}));
  EXPECT_TRUE((*r)->List().empty());
  ASSERT_TRUE((*r)->Load());  // no file yet
}

TEST_F(RegistryTest, WritesTheFileAtomicallyWithoutFinalNewline) {
  Registry reg(file_, home_);
  // The angle brackets reach the id, name and root_path, so one entry shows the escaping in all
  // three. An empty metadata location is stored as "project".
  auto [added, saved] = reg.UpsertWithMetaLocation("/src/a<b>", "");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(added.id, "a<b>");
  EXPECT_EQ(added.name, "a<b>");
  EXPECT_EQ(added.meta_location, "project");
  EXPECT_EQ(added.created_at, added.updated_at);
  // The timestamp is spliced into the expected text twice: a new entry takes both of its times
  // from a single reading of the clock.
  std::string t = added.created_at.Format();
  EXPECT_TRUE(t.ends_with("Z")) << t;
  EXPECT_EQ(Content(),
            "{\n"
            "  \"dirs\": [\n"
            "    {\n"
            "      \"id\": \"a\\u003cb\\u003e\",\n"
            "      \"name\": \"a\\u003cb\\u003e\",\n"
            "      \"root_path\": \"/src/a\\u003cb\\u003e\",\n"
            "      \"meta_location\": \"project\",\n"
            "      \"created_at\": \"" +
                t +
                "\",\n"
                "      \"updated_at\": \"" +
                t +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"order\": [\n"
                "    \"a\\u003cb\\u003e\"\n"
                "  ]\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto entries = base::ReadDir(paths::Dir(file_));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left behind

  ASSERT_TRUE(reg.Remove("/src/a<b>"));
  // Removing the last root keeps the file, with both lists written as empty arrays.
  EXPECT_EQ(Content(), "{\n  \"dirs\": [],\n  \"order\": []\n}");
}

// The five records cover a missing id and name, a complete entry, a repeated id, an invalid id and
// a missing id with a name present. Three of them survive.
TEST_F(RegistryTest, LoadCompletesIdsAndNamesAndDropsDuplicates) {
  ASSERT_TRUE(base::MkdirAll(paths::Dir(file_)));
  ASSERT_TRUE(base::WriteFile(
      file_, R"({"dirs":[{"root_path":"/w/one"},{"id":"two","name":"Two","root_path":"/w/two",)"
             R"("meta_location":"home","created_at":"2025-01-02T03:04:05.5Z"},)"
             R"({"id":"two","root_path":"/elsewhere/two"},{"id":".","root_path":"/w/dot"},)"
             R"({"name":"named","root_path":"/w/x"}],"order":["named","two","one"],"extra":1})"));
  Registry reg(file_, home_);
  ASSERT_TRUE(reg.Load());
  // The sequence follows "dirs", although the file's "order" says named, two, one. The unknown key
  // "extra" does not fail the load.
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"one", "two", "named"}));
  auto one = reg.Get("one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "one");
  auto two = reg.Get("two");
  ASSERT_TRUE(two);
  // The first record with the id "two" was kept, not the one at /elsewhere/two.
  EXPECT_EQ(two->root_path, "/w/two");
  EXPECT_EQ(two->meta_location, "home");
  EXPECT_EQ(two->created_at.Format(), "2025-01-02T03:04:05.5Z");
  // Ids are matched by exact letter case, unlike paths when a root is added.
  EXPECT_FALSE(reg.Get("TWO"));

  // The next save writes the completed records and an order that matches "dirs".
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/one", "").status);
  // A fresh registry proves that the completed ids went into the file and did not just live in the
  // first object.
  Registry again(file_, home_);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(Ids(again), (std::vector<std::string>{"one", "two", "named"}));
  EXPECT_NE(Content().find("\"order\": [\n    \"one\",\n    \"two\",\n    \"named\"\n  ]"),
            std::string::npos)
      << Content();
}

TEST_F(RegistryTest, LoadFailuresLeaveTheRegistryAsItWas) {
  Registry reg(file_, home_);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/keep", "").status);
  // Valid to read but not to parse, which reaches the second kind of failure in Load; the
  // directory below reaches the first.
  ASSERT_TRUE(base::WriteFile(file_, "{broken"));
  EXPECT_FALSE(reg.Load());
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"keep"}));
  // The file has to go before a directory can take its name.
  ASSERT_TRUE(base::RemoveFile(file_));
  ASSERT_TRUE(base::MkdirAll(file_));  // a directory cannot be read as the file
  auto st = reg.Load();
  ASSERT_FALSE(st);
  auto classified = apperr::Classify(st.error());
  ASSERT_TRUE(classified);
  // The operation name tells a failed read from a failed parse, which Load returns without
  // wrapping it.
  EXPECT_EQ(classified->op, "read");
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"keep"}));
}

TEST_F(RegistryTest, UpsertRefreshesTheSameDirectoryAndRefusesAnotherOfTheSameName) {
  Registry reg(file_, home_);
  auto [first, first_st] = reg.UpsertWithMetaLocation("/src/app", "home");
  ASSERT_TRUE(first_st) << first_st.error().Message();
  // Differs in letter case and a trailing slash, yet has the base name "app" and so finds the
  // entry. The location "bogus" is ignored because the root already exists.
  auto [again, again_st] = reg.UpsertWithMetaLocation("/SRC/app/", "bogus");
  ASSERT_TRUE(again_st) << again_st.error().Message();
  // The first spelling stays; a refresh does not adopt the new one.
  EXPECT_EQ(again.root_path, "/src/app");
  EXPECT_EQ(again.meta_location, "home");
  EXPECT_EQ(again.created_at, first.created_at);
  // Not strictly greater, since the clock may give the same time for two quick calls.
  EXPECT_GE(again.updated_at, first.updated_at);

  auto conflict = reg.UpsertWithMetaLocation("/work/app", "").status;
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), kErrRootNameExists));
  // The sentinel's text comes first because it is wrapped with %w, which is also what lets
  // base::Is recognize it above.
  EXPECT_EQ(conflict.error().Message(),
            "root name already exists: \"app\" is already managed at /src/app; rename the "
            "directory before adding /work/app");

  EXPECT_EQ(reg.UpsertWithMetaLocation("", "").status.error().Message(), "root required");
  // The base name of "/" is the separator itself, which is no usable id.
  EXPECT_EQ(reg.UpsertWithMetaLocation("/", "").status.error().Message(), "invalid directory name");
  // The path is new here, so the location is validated, and "Home" with a capital is not accepted.
  EXPECT_EQ(reg.UpsertWithMetaLocation("/w/new", "Home").status.error().Message(),
            "invalid metadata location");
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"app"}));
}

TEST_F(RegistryTest, RemoveComparesTheCleanedPathExactly) {
  Registry reg(file_, home_);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/src/app", "").status);
  // The id "app" is found, but the cleaned paths differ in case. An upsert with this spelling
  // would have refreshed the root.
  EXPECT_TRUE(base::Is(reg.Remove("/SRC/app").error(), kErrRootNotFound));
  EXPECT_TRUE(base::Is(reg.Remove("/other/app").error(), kErrRootNotFound));
  // Cleaning drops the trailing slash, after which the paths are equal.
  auto removed = reg.Remove("/src/app/");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->id, "app");
  EXPECT_TRUE(reg.List().empty());
  EXPECT_EQ(reg.Remove("").error().Message(), "root required");
}

TEST_F(RegistryTest, RenameKeepsThePlaceInTheOrder) {
  Registry reg(file_, home_);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/a", "").status);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/b", "").status);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/c", "").status);
  // The new name is "b" once trimmed, the root's own id, so this is not a conflict and only the
  // path changes, cleaned to /moved/b.
  auto same = reg.Rename("b", " b ", "/moved/./b/");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->root_path, "/moved/b");
  auto renamed = reg.Rename("b", "bee", "/w/bee");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->id, "bee");
  EXPECT_EQ(renamed->name, "bee");
  // The new id replaces the old one in place; removing and adding the root again would have put it
  // last.
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"a", "bee", "c"}));
  EXPECT_FALSE(reg.Get("b"));

  // Here the name belongs to a different root, so the call is refused before anything is changed.
  auto taken = reg.Rename("bee", "c", "/w/c2");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), kErrRootNameExists));
  EXPECT_EQ(taken.error().Message(), "root name already exists: \"c\" is already managed at /w/c");
  // The arguments are checked in the order id, name, path, and before the lookup, so each of these
  // calls reports its own missing argument.
  EXPECT_EQ(reg.Rename("", "x", "/x").error().Message(), "root id required");
  EXPECT_EQ(reg.Rename("a", " ", "/x").error().Message(), "root name required");
  EXPECT_EQ(reg.Rename("a", "x", "").error().Message(), "root required");
  EXPECT_TRUE(base::Is(reg.Rename("zzz", "x", "/x").error(), kErrRootNotFound));
}

// Covers the full rollback: the metadata directory is moved, the save fails, and then the maps and
// the directory have to return to their former state.
TEST_F(RegistryTest, FailedSaveDuringRenameRestoresRegistryAndHomeMetadata) {
  // The registry file's place is taken by a directory, so every save fails.
  ASSERT_TRUE(base::MkdirAll(file_));
  Registry reg(file_, home_);
  ASSERT_FALSE(reg.UpsertWithMetaLocation(root_, "home").status);  // kept in memory nonetheless
  auto root = reg.Get("app");
  ASSERT_TRUE(root);
  // Puts an identity file into the home metadata directory, giving the rename something to move
  // and the undo something to bring back.
  ASSERT_TRUE(root->EnsureMetaDir());
  std::string old_meta = paths::Join({home_, ".velnor", "app"});
  std::string identity = paths::Join({old_meta, ".velnor-project.json"});
  auto before = base::ReadFile(identity);
  ASSERT_TRUE(before);

  auto st = reg.Rename("app", "app2", paths::Join({tmp_->path(), "work", "app2"}));
  ASSERT_FALSE(st);
  auto classified = apperr::Classify(st.error());
  ASSERT_TRUE(classified);
  // "write" shows that the rename got past the metadata move and failed in the save; an earlier
  // failure would leave the rollback untested.
  EXPECT_EQ(classified->op, "write");
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"app"}));
  EXPECT_EQ(reg.Get("app")->root_path, root_);
  EXPECT_TRUE(*base::Exists(old_meta));
  EXPECT_FALSE(*base::Exists(paths::Join({home_, ".velnor", "app2"})));
  // Compares the bytes too, so a directory that came back with altered identity content would not
  // pass.
  EXPECT_EQ(*base::ReadFile(identity), *before);
}

TEST_F(RegistryTest, UpsertReturnsTheStoredRootTogetherWithTheSaveError) {
  ASSERT_TRUE(base::MkdirAll(file_));  // every save fails
  Registry reg(file_, home_);
  auto [root, saved] = reg.UpsertWithMetaLocation(root_, "home");
  ASSERT_FALSE(saved);
  // The error has to come from the write itself, not from creating the parent directory, which
  // already exists.
  auto classified = apperr::Classify(saved.error());
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->op, "write");
  // The entry is what the registry now holds, though the file lags behind.
  EXPECT_EQ(root.id, "app");
  EXPECT_EQ(root.root_path, root_);
  EXPECT_EQ(root.meta_location, "home");
  EXPECT_FALSE(root.created_at.IsZero());
  ASSERT_TRUE(reg.Get("app"));
  // The returned entry and the stored one are copies of the same value, so their times agree.
  EXPECT_EQ(reg.Get("app")->updated_at, root.updated_at);

  // A refused call stores nothing and returns no root.
  auto refused = reg.UpsertWithMetaLocation("/w/new", "Home");
  EXPECT_EQ(refused.status.error().Message(), "invalid metadata location");
  EXPECT_EQ(refused.root.id, "");
  EXPECT_FALSE(reg.Get("new"));
}

TEST_F(RegistryTest, RootsGetTheHomeDirectoryOfTheEnvironment) {
  auto reg = NewDefaultRegistry(Env());
  ASSERT_TRUE(reg) << reg.error().Message();
  auto [added, saved] = (*reg)->UpsertWithMetaLocation(root_, "home");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(added.home_dir, home_);
  EXPECT_EQ(added.MetaDir(), paths::Join({home_, ".velnor", "app"}));
  EXPECT_EQ(testutil::Show(added.EnsureMetaDir()), paths::Join({home_, ".velnor", "app"}));
  // Not stored in the file, and given again to what a new registry loads.
  auto content = base::ReadFile(paths::Join({state_, "registry.json"}));
  ASSERT_TRUE(content);
  // The home directory is a property of the running environment; storing it would tie the file to
  // one home.
  EXPECT_EQ(content->find(home_), std::string::npos) << *content;
  // Same state directory, different home: the loaded root must follow the new home, though it was
  // added under the old one.
  auto again = NewDefaultRegistry(config::Environment(state_, "/other/home"));
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Load());
  EXPECT_EQ((*again)->Get("app")->MetaDir(), "/other/home/.velnor/app");
  auto renamed = (*again)->Rename("app", "app2", paths::Join({tmp_->path(), "work", "app2"}));
  ASSERT_FALSE(renamed);  // no identity under /other/home to move
  // The failed metadata move returned before any change to the maps, so the root is still there
  // under its old id.
  EXPECT_EQ((*again)->Get("app")->home_dir, "/other/home");
}

TEST_F(RegistryTest, PathsAndNamesHoldingANulByteAreRefused) {
  Registry reg(file_, home_);
  ASSERT_TRUE(reg.UpsertWithMetaLocation("/w/app", "").status);
  // The explicit length is needed because a string built from the bare literal would end at the
  // first NUL, leaving the valid path /w/app.
  const std::string nul = std::string("/w/app\0/evil", 13);
  EXPECT_EQ(reg.UpsertWithMetaLocation(nul, "").status.error().Message(), "invalid directory name");
  EXPECT_EQ(reg.UpsertWithMetaLocation(std::string("/w\0/x/app", 10), "").status.error().Message(),
            "invalid directory name");
  EXPECT_TRUE(base::Is(reg.Remove(std::string("/w/app\0", 7)).error(), kErrInvalidDirectoryName));
  // Rename checks the name and the path separately, so each gets a call with a NUL in just that
  // argument.
  EXPECT_TRUE(base::Is(reg.Rename("app", std::string("a\0b", 3), "/w/ab").error(),
                       kErrInvalidDirectoryName));
  EXPECT_TRUE(base::Is(reg.Rename("app", "b", nul).error(), kErrInvalidDirectoryName));
  // None of the refused calls added, removed or renamed a root.
  EXPECT_EQ(Ids(reg), (std::vector<std::string>{"app"}));
  EXPECT_EQ(reg.Get("app")->root_path, "/w/app");
}

// Covers letter case with a trailing slash, then outer spaces with a "." element. The last pair
// shows that a common prefix is not enough.
TEST(SameRegistryPath, SpellingAndLetterCase) {
  EXPECT_TRUE(SameRegistryPath("/src/app", "/SRC/app/"));
  EXPECT_TRUE(SameRegistryPath(" /src/./app ", "/src/app"));
  EXPECT_FALSE(SameRegistryPath("/src/app", "/src/app2"));
}

}  // namespace
}  // namespace velnor::fs
