/*
 * Checks where the platform layer finds the home, config and temp directories and the path of the
 * running program. Three of the tests go through the real process environment, with ScopedEnv
 * holding a variable for the length of a block. ResolutionRules instead hands values straight to
 * the internal resolvers, so it can cover a missing password entry or a failed home lookup without
 * depending on the machine.
 */
#include "lib/platform/dirs.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "lib/base/paths.h"
#include "lib/platform/dirs_internal.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::platform {
namespace {

using testutil::ScopedEnv;

TEST(DirsTest, HomeAndConfigFromEnvironment) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/conf");
    EXPECT_EQ(*HomeDir(), "/home/tester");
    EXPECT_EQ(*UserConfigDir(), "/xdg/conf");
  }
  {
    // A relative XDG_CONFIG_HOME is passed over, and the answer is HOME plus /.config, just as
    // when it is unset.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");
    EXPECT_EQ(*UserConfigDir(), "/home/tester/.config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(*UserConfigDir(), "/home/tester/.config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*UserConfigDir(), "/home/tester/.config");
  }
}

TEST(DirsTest, HomeFallsBackToPasswordDatabase) {
  ScopedEnv home("HOME", std::nullopt);
  auto h = HomeDir();
  // Every account in a test environment has an entry, but do not insist on its value.
  if (h) {
    EXPECT_TRUE(base::paths::IsAbs(*h)) << *h;
  } else {
    EXPECT_EQ(h.error().Message(), "$HOME is not defined");
  }
}

TEST(DirsTest, ResolutionRules) {
  EXPECT_EQ(*internal::ResolveHomeDir("/h", "/pw"), "/h");
  EXPECT_EQ(*internal::ResolveHomeDir("", "/pw"), "/pw");
  EXPECT_EQ(*internal::ResolveHomeDir(nullptr, "/pw"), "/pw");
  EXPECT_EQ(internal::ResolveHomeDir(nullptr, nullptr).error().Message(), "$HOME is not defined");
  EXPECT_EQ(internal::ResolveHomeDir("", "").error().Message(), "$HOME is not defined");

  base::Result<std::string> no_home = base::Unexpected(base::NewError("$HOME is not defined"));
  EXPECT_EQ(*internal::ResolveUserConfigDir("/x", no_home), "/x");
  // The failed home lookup's own text is replaced by one that names both variables.
  EXPECT_EQ(internal::ResolveUserConfigDir(nullptr, no_home).error().Message(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(internal::ResolveUserConfigDir("rel", no_home).error().Message(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(*internal::ResolveUserConfigDir("rel", std::string("/h")), "/h/.config");
}

TEST(DirsTest, TempDirAndExecutable) {
  {
    ScopedEnv t("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  {
    ScopedEnv t("TMPDIR", std::nullopt);
    EXPECT_EQ(TempDir(), "/tmp");
  }
  // No variable is set to steer this result; it is held against the test binary itself, so
  // renaming that target breaks the name check below.
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(base::paths::IsAbs(*exe));
  EXPECT_EQ(base::paths::Base(*exe), "velnor_platform_tests");
  EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace velnor::platform
