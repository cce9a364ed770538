// The install layout and the installation of a package: staged, synced, swapped whole.
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

// Checks path derivation on plain strings and package installation on real files in a temporary
// directory. The layout test folds kind, prefix and web destination, or the error text, into one
// string so that success and failure share a table. The fixture lays out an old install and a
// package holding just a new binary; its tests adjust the package where needed, run InstallPackage
// and read back contents. Directory listings are compared too, because a staged copy left beside a
// destination would show up there as an extra name.
TEST(UpdateInstallLayout, BinDirectoryMeansAnInstalledPrefix) {
  struct Case {
    const char* exe;
    const char* want;  // kind:prefix:web, or the error
  };
  // The second row shows that the bin directory and the executable name match in either case and
  // that ".exe" is accepted. The third has no bin parent, so its prefix is empty (hence the two
  // adjacent colons) and web sits beside the executable.
  const Case cases[] = {
      {"/opt/velnor/bin/velnor", "installed:/opt/velnor:/opt/velnor/share/velnor/web"},
      {"/opt/velnor/BIN/Velnor.exe", "installed:/opt/velnor:/opt/velnor/share/velnor/web"},
      {"/srv/velnor/velnor", "portable::/srv/velnor/web"},
      {"  ", "executable path required"},
      {"/srv/velnor/velnor-old", "unsupported executable name"},
  };
  for (const Case& c : cases) {
    auto l = InstallLayoutFor(c.exe);
    std::string got = l ? l->kind + ":" + l->prefix + ":" + DestinationPaths(*l, "velnor").web
                        : l.error().Message();
    EXPECT_EQ(got, c.want) << c.exe;
  }
  auto l = InstallLayoutFor("/opt/velnor/bin/velnor");
  Destinations d = DestinationPaths(*l, "velnor");
  EXPECT_EQ(d.executable, "/opt/velnor/bin/velnor");
  EXPECT_EQ(d.agents, "/opt/velnor/share/velnor/agents.json");
  EXPECT_EQ(d.templates, "/opt/velnor/share/velnor/task_template.json");
}

// SetUp leaves the old install with a binary and a web tree but no agents or templates file, so a
// test can tell an item that was added from one that was replaced.
class UpdateInstallPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-install-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    pkg_ = dir_->path() + "/pkg";
    // Nothing exists under prefix yet, so the layout has to be derivable without the executable
    // being present.
    auto layout = InstallLayoutFor(dir_->path() + "/prefix/bin/velnor");
    dest_ = DestinationPaths(*layout, "velnor");
    ASSERT_TRUE(base::MkdirAll(pkg_));
    ASSERT_TRUE(base::WriteFile(pkg_ + "/velnor", "new binary"));
    ASSERT_TRUE(base::MkdirAll(dir_->path() + "/prefix/bin"));
    ASSERT_TRUE(base::WriteFile(dest_.executable, "old binary", 0755));
    ASSERT_TRUE(base::MkdirAll(dest_.web + "/old"));
    // This file marks the old web tree: it survives if web is left alone and would also survive a
    // merge, so its absence proves a whole replacement.
    ASSERT_TRUE(base::WriteFile(dest_.web + "/old/only-old.html", "old"));
  }
  // A directory that cannot be read yields its error message as the one entry, so the comparison
  // fails and prints the reason.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir);
    if (!entries) return {entries.error().Message()};
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  std::optional<base::TempDir> dir_;
  std::string pkg_;
  Destinations dest_;
};

TEST_F(UpdateInstallPackage, ReplacesEachItemWholeAndLeavesNothingBeside) {
  ASSERT_TRUE(base::MkdirAll(pkg_ + "/web/assets"));
  ASSERT_TRUE(base::WriteFile(pkg_ + "/web/assets/app.js", "js"));
  ASSERT_TRUE(base::WriteFile(pkg_ + "/task_template.json", "{}"));
  base::Status st = InstallPackage(pkg_, dest_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*base::ReadFile(dest_.executable), "new binary");
  EXPECT_EQ(base::Stat(dest_.executable)->mode & 0777, 0755u);
  EXPECT_EQ(*base::ReadFile(dest_.web + "/assets/app.js"), "js");
  EXPECT_FALSE(*base::Exists(dest_.web + "/old/only-old.html"));  // replaced whole
  EXPECT_EQ(*base::ReadFile(dest_.templates), "{}");
  EXPECT_EQ(base::Stat(dest_.templates)->mode & 0777, 0644u);
  EXPECT_FALSE(*base::Exists(dest_.agents));  // not in the package
  // The listing must match exactly, so a leftover staged copy or set-aside old binary fails here.
  EXPECT_EQ(Names(dir_->path() + "/prefix/bin"), std::vector<std::string>{"velnor"});
  EXPECT_EQ(Names(dir_->path() + "/prefix/share/velnor"),
            (std::vector<std::string>{"task_template.json", "web"}));
}

TEST_F(UpdateInstallPackage, APackageWithoutWebLeavesTheInstalledOne) {
  ASSERT_TRUE(InstallPackage(pkg_, dest_));
  EXPECT_EQ(*base::ReadFile(dest_.web + "/old/only-old.html"), "old");
}

TEST_F(UpdateInstallPackage, AFailureBeforeEveryItemIsReadyChangesNothing) {
  // The agents file's place cannot be made (its directory's place holds a file), and the
  // executable comes first: it must still be the old one afterwards.
  ASSERT_TRUE(base::WriteFile(pkg_ + "/agents.json", "{}"));
  ASSERT_TRUE(base::MkdirAll(pkg_ + "/web"));
  ASSERT_TRUE(base::WriteFile(pkg_ + "/web/index.html", "new"));
  Destinations dest = dest_;
  ASSERT_TRUE(base::WriteFile(dir_->path() + "/blocker", "file"));
  // Only the copied destinations point below the blocker file; the other items keep valid places
  // and could be staged.
  dest.agents = dir_->path() + "/blocker/agents.json";
  base::Status st = InstallPackage(pkg_, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(*base::ReadFile(dest_.executable), "old binary");
  EXPECT_EQ(*base::ReadFile(dest_.web + "/old/only-old.html"), "old");
  EXPECT_EQ(Names(dir_->path() + "/prefix/bin"), std::vector<std::string>{"velnor"});
  EXPECT_EQ(Names(dir_->path() + "/prefix/share/velnor"), std::vector<std::string>{"web"});
}

TEST_F(UpdateInstallPackage, APackageWithoutTheBinaryIsRefused) {
  ASSERT_TRUE(base::RemoveFile(pkg_ + "/velnor"));
  base::Status st = InstallPackage(pkg_, dest_);
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest of the message comes from the failed stat.
  EXPECT_TRUE(st.error().Message().starts_with("updated binary missing: stat "))
      << st.error().Message();
  EXPECT_EQ(*base::ReadFile(dest_.executable), "old binary");
}

}  // namespace
}  // namespace velnor::update::internal
