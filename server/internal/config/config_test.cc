/*
 * Checks the path VelnorConfigDir builds by changing the variables the platform's directory is
 * derived from.
 */
#include "server/internal/config/config.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/dirs.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::config {
namespace {

using testutil::ScopedEnv;

// The value ends in a slash, yet the expected path has just one before "velnor".
TEST(VelnorConfigDirTest, JoinsVelnorToTheXdgConfigDirectory) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg-home/");
  auto dir = VelnorConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/tmp/cfg-home/velnor");
}

TEST(VelnorConfigDirTest, FallsBackToDotConfigInHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/tmp/some-user");
  auto dir = VelnorConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/tmp/some-user/.config/velnor");
}

// Whether a relative XDG_CONFIG_HOME without HOME gives a directory is left to the platform: the
// test asks it first and expects the same path plus "/velnor", or the same message.
TEST(VelnorConfigDirTest, PassesOnThePlatformsAnswerUnchanged) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative/not/used");
  ScopedEnv home("HOME", std::nullopt);
  auto platform_dir = platform::UserConfigDir();
  auto dir = VelnorConfigDir();
  ASSERT_EQ(dir.has_value(), platform_dir.has_value());
  if (dir) {
    EXPECT_EQ(*dir, *platform_dir + "/velnor");
  } else {
    EXPECT_EQ(dir.error().Message(), platform_dir.error().Message());
  }
}

}  // namespace
}  // namespace velnor::config
