// The managed-directory use cases over a real registry of roots in a temporary state directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/fs/registry.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// The registry capabilities that the directory use cases ask for, over a real fs::Registry.
class RootsRegistry : public Registry,
                      public RootMetaLocationUpserter,
                      public RootResourceReleaser,
                      public EnvironmentSource {
 public:
  // Borrows the registry: dirs must outlive this object, which the fixture ensures by declaring
  // dirs_ ahead of reg_.
  RootsRegistry(config::Environment env, fs::Registry* dirs) : env_(std::move(env)), dirs_(dirs) {}

  // Null here, as from GetCandidateRegistry, GetPreferences and GetProber: a use case that
  // dereferenced one of them would crash the test, not pass unnoticed.
  agent::Pool* GetAgentPool() override { return nullptr; }
  CandidateRegistry* GetCandidateRegistry() override { return nullptr; }
  base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>> GetExternalSessionImporter(
      const std::string&) override {
    // Importers, watchers and session stores answer with an error of their own, so a use case that
    // came to need one would show this text in the failing assertion.
    return base::Unexpected(base::NewError("no importers"));
  }
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcher(
      const std::string&, const std::shared_ptr<session::Manager>&) override {
    return base::Unexpected(base::NewError("no watchers"));
  }
  preferences::Store* GetPreferences() override { return nullptr; }
  agent::Prober* GetProber() override { return nullptr; }
  // Turns the registry's empty answer into the shared kErrRootNotFound; the rename test looks for
  // its text when it asks for the id "nope".
  base::Result<fs::RootInfo> GetRoot(const std::string& id) override {
    if (auto r = dirs_->Get(id)) return *r;
    return base::Unexpected(fs::kErrRootNotFound);
  }
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(const std::string&) override {
    return base::Unexpected(base::NewError("no stores"));
  }
  std::vector<fs::RootInfo> ListRoots() override { return dirs_->List(); }
  void ReleaseFileWatcher(const std::string&, const std::string&) override {}
  base::Result<fs::RootInfo> RemoveRoot(const std::string& path) override {
    return dirs_->Remove(path);
  }
  base::Result<fs::RootInfo> RenameRoot(const std::string& id, const std::string& name,
                                        const std::string& path) override {
    // A set refuse_rename returns before dirs_ is touched, so the registry still holds the old id
    // and path when the use case learns of the refusal.
    if (refuse_rename) return base::Unexpected(refuse_rename);
    return dirs_->Rename(id, name, path);
  }
  // Shares one path with UpsertRootWithMetaLocation, with the location fixed to "project", so both
  // ways of adding report errors alike.
  base::Result<fs::RootInfo> UpsertRoot(const std::string& path) override {
    return UpsertRootWithMetaLocation(path, "project");
  }
  base::Result<fs::RootInfo> UpsertRootWithMetaLocation(const std::string& path,
                                                        const std::string& location) override {
    fs::UpsertResult r = dirs_->UpsertWithMetaLocation(path, location);
    // The result carries a status next to the root; the root is handed on only once the status is
    // known to be good.
    if (!r.status) return base::Unexpected(r.status.error());
    return r.root;
  }
  // Releases nothing, only notes the id in call order, so a test can check both which ids were
  // released and how often.
  void ReleaseRootResources(const std::string& id) override { released.push_back(id); }
  const config::Environment& GetEnvironment() const override { return env_; }

  // Unset by default, which lets renames through to the real registry; once set, it stays in force
  // for the later renames of that test.
  base::Error refuse_rename;
  std::vector<std::string> released;

 private:
  config::Environment env_;
  fs::Registry* dirs_;
};

// Each test gets a fresh directory tree, registry and service. The objects point at one another
// without owning: svc_ at reg_, and reg_ at dirs_. Members are destroyed in reverse order of
// declaration, so keep tmp_, dirs_, reg_ and svc_ in this order.
class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because At() reads tmp_, and the paths below are built with it.
    tmp_.emplace(*base::TempDir::Create("velnor-dirs-"));
    home_ = At("home");
    state_ = At("state");
    // The two demo directories share their last element but not their parent, which is what the
    // name clash tests need. A failed assertion here ends SetUp, and the test body is then not
    // run.
    for (const auto& d : {home_, state_, At("work/a/demo"), At("work/b/demo"), At("work/proj")}) {
      ASSERT_TRUE(base::MkdirAll(d));
    }
    dirs_ = std::make_unique<fs::Registry>(paths::Join({state_, "registry.json"}), home_);
    reg_ = std::make_unique<RootsRegistry>(config::Environment(state_, home_), dirs_.get());
    svc_ = std::make_unique<Service>(reg_.get());
  }
  std::string At(std::string_view rel) { return paths::Join({tmp_->path(), rel}); }
  std::string Err(const base::Error& e) { return e.Message(); }

  std::optional<base::TempDir> tmp_;
  std::string home_, state_;
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<RootsRegistry> reg_;
  std::unique_ptr<Service> svc_;
  base::Context ctx_ = base::Background();
};

// The cases with create set to false expect an absolute path to an existing directory; those with
// true also go through the rules for a bare name.
TEST_F(DirsTest, AddRefusesBadPathsWithTheirTexts) {
  ASSERT_TRUE(base::WriteFile(At("file.txt"), "x"));
  struct Case {
    std::string path;
    bool create;
    std::string want;
  } cases[] = {
      {"", false, "path required"},
      {"  ", true, "path required"},
      {"work/proj", false, "path must be absolute"},
      {At("file.txt"), false, "path must be a directory"},
      {".", true, "invalid root name"},
      {"..", true, "invalid root name"},
      {"a/b", true, "root name must not contain path separators"},
      {"a\\b", true, "root name must not contain path separators"},
  };
  for (const Case& c : cases) {
    auto r = svc_->AddManagedDir(ctx_, c.path, c.create);
    ASSERT_FALSE(r) << c.path;
    // The path is added to the message because the cases share one loop, and otherwise a failure
    // would not tell which of them it was.
    EXPECT_EQ(Err(r.error()), c.want) << c.path;
  }
  auto missing = svc_->AddManagedDir(ctx_, At("nope"), false);
  ASSERT_FALSE(missing);
  // Checked by the kind of error and not by its text, unlike the cases above.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // After nine refused calls, eight from the table and the missing path, the registry must still
  // be empty: a refusal may not leave a half-added root behind.
  EXPECT_TRUE(dirs_->List().empty());
}

// Follows one directory through its ways of being added. With home at H, the name "demo" becomes
// H/velnor/demo and the id is the last element, "demo".
TEST_F(DirsTest, BareNameIsMadeUnderHomeAndRegisteredOnce) {
  auto r = svc_->AddManagedDir(ctx_, "demo", true);
  ASSERT_TRUE(r) << Err(r.error());
  const std::string dir = paths::Join({home_, "velnor", "demo"});
  EXPECT_EQ(r->id, "demo");
  EXPECT_EQ(r->root_path, dir);
  auto meta = base::Stat(paths::Join({dir, ".velnor"}));
  // Adding a root also makes its .velnor directory, inside the root itself.
  EXPECT_TRUE(meta && meta->is_dir);

  auto again = svc_->AddManagedDir(ctx_, "demo", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(Err(again.error()), "root already exists");
  // Without create, adding a root that is already managed succeeds, and the count of one below
  // shows that no second entry was made.
  auto by_path = svc_->AddManagedDir(ctx_, dir, false);
  ASSERT_TRUE(by_path) << Err(by_path.error());
  EXPECT_EQ(dirs_->List().size(), 1u);

  // Create with the absolute path of a managed root is refused; without create it refreshes.
  auto abs = svc_->AddManagedDir(ctx_, dir, true);
  ASSERT_FALSE(abs);
  EXPECT_EQ(Err(abs.error()), "root already exists");

  // A plain file stands where the directory "file" would be made, so the name is free in the
  // registry but its place on disk is taken.
  ASSERT_TRUE(base::WriteFile(paths::Join({home_, "velnor", "file"}), "x"));
  auto file = svc_->AddManagedDir(ctx_, "file", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(Err(file.error()), "root path already exists and is not a directory");
}

// Roots take their id from the last path element, so work/b/demo and work/a/demo both ask for
// "demo" and the second one loses.
TEST_F(DirsTest, NameTakenAtAnotherPathWrapsTheSharedError) {
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/b/demo"), false));
  auto r = svc_->AddManagedDir(ctx_, At("work/a/demo"), false);
  ASSERT_FALSE(r);
  // Callers can recognise the clash with base::Is, although the text goes on to name both paths.
  EXPECT_TRUE(base::Is(r.error(), fs::kErrRootNameExists));
  EXPECT_EQ(Err(r.error()), "root name already exists:\n\t\"demo\" is already managed at " +
                                At("work/b/demo") + ";\n\trename the directory before adding " +
                                At("work/a/demo"));
  // The path that already owns the name is still accepted, so the clash depends on the path and
  // not on the name alone.
  EXPECT_TRUE(svc_->AddManagedDir(ctx_, At("work/b/demo"), false));
  // The bare-name clash is a plain text of its own.
  auto bare = svc_->AddManagedDir(ctx_, "demo", true);
  // The bare name would lead to velnor/demo under home, a third path, while "demo" still belongs
  // to work/b/demo.
  ASSERT_FALSE(bare);
  EXPECT_EQ(Err(bare.error()), "root name already exists");
  EXPECT_FALSE(base::Is(bare.error(), fs::kErrRootNameExists));
}

TEST_F(DirsTest, RemoveKeepsTheFiles) {
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/proj"), false));
  ASSERT_TRUE(base::WriteFile(At("work/proj/keep.txt"), "x"));
  // Refused although work/proj is managed under its absolute path: a relative path is not resolved
  // against any directory.
  auto rel = svc_->RemoveManagedDir(ctx_, "work/proj");
  ASSERT_FALSE(rel);
  EXPECT_EQ(Err(rel.error()), "path must be absolute");
  EXPECT_EQ(Err(svc_->RemoveManagedDir(ctx_, "").error()), "path required");
  // The trailing slash is cleaned away before the lookup, so the path still matches the root that
  // was added without it.
  auto r = svc_->RemoveManagedDir(ctx_, At("work/proj") + "/");
  ASSERT_TRUE(r) << Err(r.error());
  EXPECT_EQ(r->id, "proj");
  EXPECT_TRUE(dirs_->List().empty());
  EXPECT_TRUE(base::ReadFile(At("work/proj/keep.txt")));
}

TEST_F(DirsTest, RenameMovesDirectoryAndRegistryTogether) {
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/proj"), false));
  // A blank id or name counts as missing. Each row breaks one rule and keeps its other field
  // valid, so the expected text can come from just one check.
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {" ", "x", "root id required"},
      {"proj", " ", "root name required"},
      {"proj", "..", "invalid root name"},
      {"proj", "a/b", "root name must not contain path separators"},
  };
  for (const Case& c : cases) {
    auto r = svc_->RenameManagedDir(ctx_, c.id, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(Err(r.error()), c.want);
  }
  // Looks for the phrase anywhere in the message, so text around it does not matter.
  EXPECT_NE(Err(svc_->RenameManagedDir(ctx_, "nope", "x").error()).find("root not found"),
            std::string::npos);
  // "taken" is a directory but no managed root, so this refusal comes from what is on disk, not
  // from a clash of ids.
  ASSERT_TRUE(base::MkdirAll(At("work/taken")));
  EXPECT_EQ(Err(svc_->RenameManagedDir(ctx_, "proj", "taken").error()), "root path already exists");

  // Letter case counts on this platform: proj becomes Proj on disk and in the registry.
  auto r = svc_->RenameManagedDir(ctx_, "proj", "Proj");
  ASSERT_TRUE(r) << Err(r.error());
  EXPECT_EQ(r->old_root_id, "proj");
  EXPECT_EQ(r->root.id, "Proj");
  EXPECT_EQ(r->root.root_path, At("work/Proj"));
  // The two lookups together show a move: the new path is there and the old one is gone.
  EXPECT_TRUE(base::Stat(At("work/Proj")));
  EXPECT_FALSE(base::Stat(At("work/proj")));
  // Exactly one entry, under the old id: resources are keyed by the id in use before the rename,
  // and the refused calls above add no release.
  EXPECT_EQ(reg_->released, std::vector<std::string>{"proj"});

  // The same name changes nothing.
  auto same = svc_->RenameManagedDir(ctx_, "Proj", "Proj");
  ASSERT_TRUE(same);
  // With an unchanged name the old id equals the current one, and the call still succeeds.
  EXPECT_EQ(same->old_root_id, "Proj");
}

// Covers two refusals: one for a name that another root holds, and one from the registry itself.
TEST_F(DirsTest, RefusedRegistryRenameIsUndoneOnDisk) {
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/proj"), false));
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/b/demo"), false));
  // There is no work/demo on disk, only the managed work/b/demo, so the clash can be seen only
  // through the registry.
  auto clash = svc_->RenameManagedDir(ctx_, "proj", "demo");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(base::Is(clash.error(), fs::kErrRootNameExists));

  // From here the fake refuses the rename, so the error reaches the use case from the registry
  // step and the directory has to be found under its old name afterwards.
  reg_->refuse_rename = base::NewError("disk full");
  auto r = svc_->RenameManagedDir(ctx_, "proj", "renamed");
  ASSERT_FALSE(r);
  EXPECT_EQ(Err(r.error()), "disk full");
  EXPECT_TRUE(base::Stat(At("work/proj")));
  EXPECT_FALSE(base::Stat(At("work/renamed")));
  // Disk and registry must agree again: the entry still names the path that exists.
  EXPECT_EQ(dirs_->Get("proj")->root_path, At("work/proj"));
}

TEST_F(DirsTest, LocalListingMarksManagedRoots) {
  ASSERT_TRUE(svc_->AddManagedDir(ctx_, At("work/proj"), false));
  ASSERT_TRUE(base::MkdirAll(At("work/.hidden")));
  ASSERT_TRUE(base::MkdirAll(At("work/Zeta")));
  ASSERT_TRUE(base::WriteFile(At("work/file.txt"), "x"));
  // The link leads to a managed directory and must still be missing from the names below, as must
  // the plain file.
  ASSERT_EQ(symlink(At("work/proj").c_str(), At("work/link").c_str()), 0);

  // The blanks around the path and the slash at its end are dropped, as the path checked below
  // shows.
  auto out = svc_->ListLocalDirs(ctx_, " " + At("work") + "/ ");
  ASSERT_TRUE(out) << Err(out.error());
  EXPECT_EQ(out->path, At("work"));
  EXPECT_EQ(out->parent, tmp_->path());
  std::vector<std::string> names;
  for (const auto& i : out->items) names.push_back(i.name);
  // Lower-cased order puts Zeta last, as "zeta"; plain byte order would place its capital Z before
  // "a". Hidden directories are listed too.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b", "proj", "Zeta"}));
  EXPECT_EQ(base::json::Write(ToJson(out->items[3])),
            R"({"name":"proj","path":")" + At("work/proj") +
                R"(","is_dir":true,"is_added_root":true,"root_id":"proj"})");
  EXPECT_FALSE(out->items[0].is_added_root);

  // An empty path lists the home directory. It has no entries here, so the JSON shows the empty
  // list still written while "volumes" is left out.
  auto home = svc_->ListLocalDirs(ctx_, "");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, home_);
  EXPECT_EQ(base::json::Write(ToJson(*home)),
            R"({"path":")" + home_ + R"(","parent":")" + tmp_->path() + R"(","items":[]})");
  auto top = svc_->ListLocalDirs(ctx_, "/");
  ASSERT_TRUE(top);
  // An empty parent tells a client that it cannot go further up.
  EXPECT_TRUE(top->parent.empty());
  EXPECT_EQ(Err(svc_->ListLocalDirs(ctx_, At("work/file.txt")).error()), "path is not a directory");
  EXPECT_TRUE(base::IsNotExist(svc_->ListLocalDirs(ctx_, At("nope")).error()));
}

// Each set bit n of the mask stands for the letter n places after A: bits 2, 3 and 25 give C:, D:
// and Z:. The mask is passed in, so this runs without real drives.
TEST(LocalDirVolumes, OneItemPerDriveLetter) {
  // This platform has no drive letters: the listing above carries no volumes.
  auto volumes = internal::LocalDirVolumes((1u << 2) | (1u << 3) | (1u << 25));
  ASSERT_EQ(volumes.size(), 3u);
  // The path ends in one backslash, which JSON writes as two, and the empty root_id is left out.
  EXPECT_EQ(base::json::Write(ToJson(volumes[0])),
            R"({"name":"C:","path":"C:\\","is_dir":true,"is_added_root":false})");
  EXPECT_EQ(volumes[2].name, "Z:");
  EXPECT_TRUE(internal::LocalDirVolumes(0).empty());
}

}  // namespace
}  // namespace velnor::usecase
