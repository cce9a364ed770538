/*
 * Tests how a manager credits files and a worktree to sessions, working on a real store. Each
 * fixture test starts with a parent session and a child that names it, makes its calls through one
 * manager, and reads the records back. Where it matters that a change was stored and not just
 * cached, a second manager opened by NewStore does the reading. The last test checks the identity
 * helpers directly, without a store.
 */
#include <gtest/gtest.h>

#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

class RelatedFilesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
    ASSERT_TRUE(m_->Create(ctx_, {.key = "parent", .type = "chat"}).has_value());
    ASSERT_TRUE(m_->Create(ctx_, {.key = "child", .type = "chat", .parent_session_key = "parent"})
                    .has_value());
  }
  // The defaults for name and root_id are the parts that do not enter a file's identity, so a test
  // passes them only to show that they make no difference.
  base::Status Credit(std::string_view key, std::string_view repo_path, std::string_view path,
                      std::string_view head, std::string_view name = "repo",
                      std::string_view root_id = "proj") {
    return m_->RecordOutputFileInRepo(ctx_, key, root_id, "git", repo_path, name, path, head);
  }
  // Reads through m when given, else through the fixture's manager. It returns a copy of the list,
  // so the result outlives both the record and a temporary manager.
  std::vector<RelatedFile> Files(std::string_view key, Manager* m = nullptr) {
    auto s = (m ? m : m_.get())->Get(ctx_, key);
    EXPECT_TRUE(s.has_value());
    return s ? (*s)->related_files : std::vector<RelatedFile>();
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(RelatedFilesTest, SameFileAtSameHeadIsRecordedOnce) {
  ASSERT_TRUE(Credit("parent", "/work/repo", "src/a.ts", "abc"));
  // Differs from the first call in spaces, a trailing slash, the name and the root id, none of
  // which make a new file. The comparison below shows that the first call's name and root id were
  // kept.
  ASSERT_TRUE(Credit("parent", " /work/repo/ ", " src/a.ts ", "abc ", "other name", "root2"));
  ASSERT_TRUE(Credit("parent", "/work//./repo", "src/a.ts", "abc"));
  ASSERT_EQ(Files("parent").size(), 1u);
  EXPECT_EQ(Files("parent")[0], (RelatedFile{.root_id = "proj",
                                             .repo_path = "/work/repo",
                                             .repo_name = "repo",
                                             .repo_kind = "git",
                                             .path = "src/a.ts",
                                             .head = "abc",
                                             .relation = "output",
                                             .created_by_session = true}));
  // The head moved: another related file.
  ASSERT_TRUE(Credit("parent", "/work/repo", "src/a.ts", "def"));
  auto files = Files("parent");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].head, "def");
  // Stored with the row, in insertion order.
  auto fresh = NewStore();
  EXPECT_EQ(Files("parent", fresh.get()), files);
}

TEST_F(RelatedFilesTest, OutputFileIsAlwaysAnOutputOfTheSession) {
  // Passes the opposite of both values, so the checks below fail if either one is taken from the
  // caller.
  ASSERT_TRUE(m_->RecordRelatedOutputFile(ctx_, "parent",
                                          {.repo_kind = "plain",
                                           .path = "notes.md",
                                           .relation = "input",
                                           .created_by_session = false}));
  auto files = Files("parent");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relation, "output");
  EXPECT_TRUE(files[0].created_by_session);
  // A path of spaces counts as missing, just like the empty one given to AddRelatedFile.
  EXPECT_EQ(m_->RecordRelatedOutputFile(ctx_, "parent", {.path = "  "}).error().Message(),
            "file path required");
  EXPECT_EQ(m_->AddRelatedFile(ctx_, "parent", {.path = ""}).error().Message(),
            "file path required");
  EXPECT_TRUE(base::Is(Credit("missing", "/r", "a", "h").error(), kErrSessionNotFound));
}

TEST_F(RelatedFilesTest, ChildFilesAreCreditedToTheParent) {
  // Credited to the child only; the parent's entry comes from the link between them.
  ASSERT_TRUE(Credit("child", "/work/repo", "b.go", "h1"));
  EXPECT_EQ(Files("child").size(), 1u);
  ASSERT_EQ(Files("parent").size(), 1u);
  EXPECT_EQ(Files("parent")[0].path, "b.go");
  // The parent already has it: crediting again changes neither.
  ASSERT_TRUE(Credit("child", "/work/repo", "b.go", "h1"));
  EXPECT_EQ(Files("parent").size(), 1u);
  auto fresh = NewStore();
  EXPECT_EQ(Files("parent", fresh.get()).size(), 1u);

  // Removing from the child leaves the parent's entry.
  ASSERT_TRUE(m_->RemoveRelatedFileAtHead(ctx_, "child", " b.go ", "h1", "/work/repo/", "git"));
  // The call above passed spaces and a trailing slash, so this also shows that removal compares by
  // identity and not byte for byte.
  EXPECT_TRUE(Files("child").empty());
  EXPECT_EQ(Files("parent").size(), 1u);
  // The temporary manager lives until the end of the full expression, so the pointer is good for
  // the whole call.
  EXPECT_TRUE(Files("child", NewStore().get()).empty());
}

TEST_F(RelatedFilesTest, ChildOfDeletedParentStillRecords) {
  // The child still names the deleted parent by key, so the lookup of the parent fails with not
  // found, which must not stop the child's own entry.
  ASSERT_TRUE(m_->Delete(ctx_, "parent").has_value());
  ASSERT_TRUE(Credit("child", "/work/repo", "c.txt", "h").has_value());
  EXPECT_EQ(Files("child").size(), 1u);
}

TEST_F(RelatedFilesTest, RemoveMatchesTheWholeIdentity) {
  ASSERT_TRUE(Credit("parent", "/work/repo", "a", "h1"));
  ASSERT_TRUE(Credit("parent", "/work/repo", "a", "h2"));
  // Each of the two calls that match nothing has one part wrong, first the head and then the kind.
  // Both still succeed and leave two entries.
  ASSERT_TRUE(m_->RemoveRelatedFileAtHead(ctx_, "parent", "a", "other", "/work/repo", "git"));
  EXPECT_EQ(Files("parent").size(), 2u);
  ASSERT_TRUE(m_->RemoveRelatedFileAtHead(ctx_, "parent", "a", "h1", "/work/repo", "plain"));
  EXPECT_EQ(Files("parent").size(), 2u);
  // Matches although the path is spelled differently, because the target is cleaned like the held
  // entries. Only the h1 entry goes.
  ASSERT_TRUE(m_->RemoveRelatedFileAtHead(ctx_, "parent", "a", "h1", "/work/./repo", "git"));
  ASSERT_EQ(Files("parent").size(), 1u);
  EXPECT_EQ(Files("parent")[0].head, "h2");
  EXPECT_EQ(m_->RemoveRelatedFileAtHead(ctx_, "parent", " ", "h", "/r", "git").error().Message(),
            "file path required");
}

TEST_F(RelatedFilesTest, WorktreeIsBoundOnce) {
  // Each case passes the checks before the one it aims at, so the messages also fix the order:
  // root id, then empty path, then relative path.
  struct Case {
    std::string root_id, path, want;
  } bad[] = {
      {" ", "/w", "root id required"},
      {"proj", "  ", "worktree path required"},
      {"proj", "rel/path", "worktree path must be absolute"},
  };
  for (const auto& c : bad) {
    auto r = m_->RecordRelatedWorktree(ctx_, "parent", c.root_id, c.path, "main", "h");
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto first =
      m_->RecordRelatedWorktree(ctx_, "parent", " proj ", " /work/wt//one/ ", " feat ", " abc ");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // Valid in itself, so the false result comes only from the worktree already bound. The checks
  // that follow find the first one's values, trimmed and cleaned.
  auto second = m_->RecordRelatedWorktree(ctx_, "parent", "proj", "/work/two", "main", "def");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // Get hands out a shared record, so it can still be read after the temporary manager is gone.
  auto s = NewStore()->Get(ctx_, "parent");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->related_worktree.has_value());
  const RelatedWorktree& w = *(*s)->related_worktree;
  EXPECT_EQ(w.root_id, "proj");
  EXPECT_EQ(w.path, "/work/wt/one");
  EXPECT_EQ(w.branch, "feat");
  EXPECT_EQ(w.head, "abc");
  EXPECT_FALSE(w.updated_at.IsZero());
  EXPECT_TRUE(base::Is(m_->RecordRelatedWorktree(ctx_, "missing", "proj", "/w", "", "").error(),
                       kErrSessionNotFound));
}

TEST_F(RelatedFilesTest, ManagerServesTheWatcher) {
  // The file recorder interface is enough to reach the manager's method, and the file ends up in
  // the store that the fixture opens. An empty head is accepted.
  std::shared_ptr<fs::SessionFileRecorder> recorder = NewManager(root_, *env_);
  ASSERT_TRUE(recorder->RecordOutputFileInRepo(ctx_, "parent", "proj", "plain", root_dir_, "proj",
                                               "x.txt", ""));
  EXPECT_EQ(Files("parent", NewStore().get()).size(), 1u);
}

TEST(RelatedFileIdentity, CleansRepoPathAndTrims) {
  RelatedFile a{.repo_path = "/a/b/", .repo_kind = "git", .path = "f", .head = "h"};
  RelatedFile b{.root_id = "x",
                .repo_path = " /a//b/. ",
                .repo_name = "n",
                .repo_kind = " git ",
                .path = " f ",
                .head = "h",
                .relation = "r"};
  EXPECT_EQ(internal::RelatedFileIdentity(a), internal::RelatedFileIdentity(b));
  // The length is given because a plain C string would end at the first zero byte: 3 + 1 + 4 + 1 +
  // 1 + 1 + 1 = 12. If a part is changed to start with a digit from 0 to 7, it would be read as
  // part of the \0 before it.
  EXPECT_EQ(internal::RelatedFileIdentity(a), std::string("git\0/a/b\0h\0f", 12));
  EXPECT_EQ(internal::CleanRelatedRepoPath("   "), "");
  // A null session is answered with false, the same as a file already held.
  EXPECT_FALSE(internal::AddRelatedFileToSession(nullptr, a));
}

}  // namespace
}  // namespace velnor::session
