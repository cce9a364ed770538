// The git use cases over a root that is a real repository, with its real session store.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/gitview/testing/testing.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// One registry root more: a linked worktree of the workspace's repository, which RemoveRoot
// takes off.
class WorktreeRegistry : public testing::FakeRegistry {
 public:
  using FakeRegistry::FakeRegistry;
  // "wt" is known only once a test has set wt_path; other ids, and "wt" before that, go to the
  // base class.
  base::Result<fs::RootInfo> GetRoot(const std::string& id) override {
    if (id == "wt" && !wt_path.empty()) return fs::NewRootInfo("wt", "wt", wt_path);
    return FakeRegistry::GetRoot(id);
  }
  // Only records the path and deletes nothing, so a test can tell the registry's part of a removal
  // from git's.
  base::Result<fs::RootInfo> RemoveRoot(const std::string& path) override {
    removed.push_back(path);
    return fs::NewRootInfo("wt", "wt", path);
  }
  std::string wt_path;
  std::vector<std::string> removed;
};

// Joins the git helpers of GitTest with a workspace whose root becomes a repository. The optional
// members are filled in SetUp, because they may only be built after the base class has been set
// up.
class GitUseCaseTest : public gitview::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    ws_.emplace(testing::TestAgents());
    ASSERT_TRUE(ws_->ok());
    root_ = ws_->root_dir;
    // Built over the workspace's own root and store, so sessions and file metadata made through
    // ws_ are visible to the service.
    registry_ = std::make_unique<WorktreeRegistry>(ws_->root, ws_->store);
    svc_.emplace(registry_.get());
    // The new repository already has a commit: the history test adds one and finds two.
    InitRepo(root_);
  }
  void WriteIn(const std::string& dir, std::string_view rel, std::string_view content) {
    std::string p = paths::Join({dir, rel});
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(base::MkdirAll(paths::Dir(p)));
    ASSERT_TRUE(base::WriteFile(p, content));
  }

  // Order matters: the service points to the registry, which is built over the workspace, and
  // members are destroyed in reverse order.
  std::optional<testing::Workspace> ws_;
  std::string root_;
  std::unique_ptr<WorktreeRegistry> registry_;
  std::optional<Service> svc_;
  base::Context ctx_ = base::Background();
};

TEST_F(GitUseCaseTest, StatusOfTheRootOrOfAnAbsolutePath) {
  WriteIn(root_, "a.txt", "a\n");
  // A path of blanks counts as no path, so the root is used.
  auto st = svc_->GetGitStatus(ctx_, "proj", " ");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->items.size(), 1u);  // the metadata directory is not listed
  EXPECT_EQ(st->items[0].path, "a.txt");

  // A service with no registry shows that the status of an absolute path does not depend on one,
  // while a root id does.
  Service bare(nullptr);
  auto abs = bare.GetGitStatus(ctx_, "", root_ + "/./");
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(abs->items.size(), 1u);
  EXPECT_EQ(bare.GetGitStatus(ctx_, "proj", "").error().Message(), "services not configured");
  // A relative path is refused and not resolved against the root, even though the root exists.
  EXPECT_EQ(svc_->GetGitStatus(ctx_, "proj", "rel/dir").error().Message(), "path must be absolute");
  EXPECT_FALSE(svc_->GetGitStatus(ctx_, "nope", ""));
}

TEST_F(GitUseCaseTest, DiffsNameTheSessionsThatWroteTheFile) {
  WriteIn(root_, "src/a.txt", "a\n");
  CommitAll(root_, "a");
  // The second line is added after the commit, which makes the one addition expected below.
  WriteIn(root_, "src/a.txt", "a\nb\n");
  std::string key = ws_->NewSession("claude", "Writer");
  ASSERT_TRUE(ws_->root.UpdateFileMeta("src/a.txt", key, "agent"));

  // The blanks around the path must be trimmed for both the diff and the metadata lookup.
  auto d = svc_->GetGitDiff(ctx_, "proj", "", " src/a.txt ");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->additions, 1);
  ASSERT_EQ(d->file_meta.size(), 1u);
  EXPECT_EQ(d->file_meta[0].source_session, key);
  EXPECT_EQ(d->file_meta[0].session_name, "Writer");
  // The stored record is not changed.
  EXPECT_EQ((*ws_->root.GetFileMeta("src/a.txt"))[0].session_name, "");

  // The root named by its path also gets them; another repository does not.
  auto same = svc_->GetGitDiff(ctx_, "proj", root_, "src/a.txt");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->file_meta.size(), 1u);
  auto sub = svc_->GetGitDiff(ctx_, "proj", root_ + "/src", "a.txt");
  // Git finds the same repository from the subdirectory and diffs the same file. The directory is
  // not the root, however, so the metadata stays out.
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_TRUE(sub->file_meta.empty());

  EXPECT_EQ(svc_->GetGitDiff(ctx_, "proj", "", " ").error().Message(), "path required");
  EXPECT_EQ(svc_->GetGitDiff(ctx_, "proj", "rel", "a").error().Message(),
            "repo path must be absolute");
  EXPECT_FALSE(svc_->GetGitDiff(ctx_, "proj", "", "../outside.txt"));
}

TEST_F(GitUseCaseTest, RelatedFilesOfTaskWorktreesAreDiffedInTheirRepository) {
  // .worktree/task-7 is a repository of its own; .worktree/task-8 an ordinary directory.
  std::string task = root_ + "/.worktree/task-7";
  std::string head = InitRepo(task);
  WriteIn(task, "src/a.txt", "a\n");
  // This replaces the head from InitRepo: the diff's base has to be the commit that contains the
  // file's first line.
  head = CommitAll(task, "task");
  WriteIn(task, "src/a.txt", "a\nb\n");
  WriteIn(root_, ".worktree/task-8/b.txt", "b\n");
  CommitAll(root_, "task 8");
  WriteIn(root_, ".worktree/task-8/b.txt", "b\nc\n");

  // The odd repository kind shows that it has no effect. The empty head lets the worktree's own
  // head be filled in, which the check of base_head confirms.
  auto d =
      svc_->GetGitRelatedFileDiff(ctx_, "proj", "", "anything", "", ".worktree/task-7/src/a.txt");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->diff.path, "src/a.txt");
  EXPECT_EQ(d->base_head, head);
  EXPECT_EQ(d->source, "worktree");
  EXPECT_EQ(d->diff.additions, 1);
  EXPECT_TRUE(d->diff.file_meta.empty());

  auto own = svc_->GetGitRelatedFileDiff(ctx_, "proj", "", "", "", ".worktree/task-8/b.txt");
  ASSERT_TRUE(own) << own.error().Message();
  // The path keeps its prefix because git reports the root as the top of this directory, so the
  // target is not moved.
  EXPECT_EQ(own->diff.path, ".worktree/task-8/b.txt");
  EXPECT_EQ(own->source, "worktree");

  // The file does not exist and the separators are backslashes, so this covers both the conversion
  // to slashes and the fallback that resolves only the directory.
  auto found = internal::ResolveTaskWorktreeRelatedFile(ctx_, root_, ".worktree\\task-7\\new.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->repo_path, task);
  EXPECT_EQ(found->rel_path, "new.txt");
  EXPECT_FALSE(internal::ResolveTaskWorktreeRelatedFile(ctx_, root_, "src/a.txt"));
  EXPECT_EQ(svc_->GetGitRelatedFileDiff(ctx_, "proj", "", "", "", " ").error().Message(),
            "path required");
}

TEST_F(GitUseCaseTest, HistoryCommitsBranchesAndActions) {
  WriteIn(root_, "a.txt", "a\n");
  std::string c = CommitAll(root_, "add a");
  auto history = svc_->GetGitHistory(ctx_, "proj", 0, "", "");
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->items.size(), 2u);
  // History starts with the newest commit.
  EXPECT_EQ(history->items[0].hash, c);

  // The leading blank is accepted, and the result names the commit without it.
  auto files = svc_->GetGitCommitFiles(ctx_, "proj", " " + c);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->commit, c);
  // Comparing the written text also fixes the order of the keys.
  EXPECT_EQ(base::json::Write(ToJson(*files)),
            R"({"commit":")" + c +
                R"(","items":[{"path":"a.txt","status":"A","additions":1,"deletions":0}]})");
  auto diff = svc_->GetGitCommitDiff(ctx_, "proj", c, "a.txt");
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(diff->status, "A");
  EXPECT_EQ(svc_->GetGitCommitFiles(ctx_, "proj", " ").error().Message(), "commit required");
  // With commit and path both blank, the commit's error comes first.
  EXPECT_EQ(svc_->GetGitCommitDiff(ctx_, "proj", " ", "").error().Message(), "commit required");
  EXPECT_EQ(svc_->GetGitCommitDiff(ctx_, "proj", c, " ").error().Message(), "path required");

  // git branch creates the branch without switching to it, so main is still the current one in the
  // list below.
  Git({"-C", root_, "branch", "topic"});
  auto branches = svc_->ListGitBranches(ctx_, "proj");
  ASSERT_TRUE(branches);
  EXPECT_EQ(base::json::Write(ToJson(*branches)),
            R"({"current":"main","branches":[{"name":"main","current":true},)"
            R"({"name":"topic","current":false}]})");
  auto checkout = svc_->CheckoutGitBranch(ctx_, "proj", "topic");
  ASSERT_TRUE(checkout) << checkout.error().Message();
  EXPECT_EQ(checkout->status.branch, "topic");
  EXPECT_EQ(svc_->CheckoutGitBranch(ctx_, "proj", " ").error().Message(), "branch required");

  WriteIn(root_, "a.txt", "a\nb\n");
  auto staged = svc_->GitStagePath(ctx_, {.root_id = "proj", .path = "a.txt"});
  ASSERT_TRUE(staged) << staged.error().Message();
  // a.txt is the only changed file, so it is the first item.
  EXPECT_TRUE(staged->status.items[0].staged);
  auto committed = svc_->GitCommit(ctx_, {.root_id = "proj", .message = "b"});
  ASSERT_TRUE(committed) << committed.error().Message();
  // The commit took the only change, so the status read afterwards is empty.
  EXPECT_TRUE(committed->status.items.empty());
  boost::json::object json = ToJson(*committed).as_object();
  EXPECT_TRUE(json.at("output").is_string());
  EXPECT_EQ(json.at("status").at("dirty_count"), 0);
  EXPECT_FALSE(svc_->GitPush(ctx_, {.root_id = "proj"}));  // no remote
  // Fails at the lookup of the root, before git is run.
  EXPECT_FALSE(svc_->GitPull(ctx_, {.root_id = "nope"}));
}

TEST_F(GitUseCaseTest, WorktreesAreListedAndRemoved) {
  std::string wt = At("linked");
  // Adds a second working directory to the same repository, with a new branch of its own checked
  // out there.
  Git({"-C", root_, "worktree", "add", "-q", "-b", "linked", wt});
  // From here on the registry knows the worktree as root "wt".
  registry_->wt_path = wt;
  auto list = svc_->ListGitWorktrees(ctx_, "proj");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_TRUE(list->items[0].current);
  EXPECT_EQ(list->items[1].path, wt);

  // "proj" is the main worktree and must be refused; the empty list below shows that the registry
  // was not asked to remove it either.
  auto main = svc_->RemoveGitWorktree(ctx_, "proj");
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().Message(), "current root is not a git worktree");
  EXPECT_TRUE(registry_->removed.empty());

  auto removed = svc_->RemoveGitWorktree(ctx_, "wt");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(registry_->removed, std::vector<std::string>{wt});
  // The registry of this test deletes nothing, so the missing directory proves that the worktree
  // itself was removed.
  EXPECT_FALSE(*base::Exists(wt));
}

}  // namespace
}  // namespace velnor::usecase
