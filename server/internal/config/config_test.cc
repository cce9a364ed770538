#include "server/internal/config/config.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/dirs.h"

namespace velnor::config {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VelnorConfigDirTest, JoinsVelnorToTheXdgConfigDirectory) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg-home/");
  auto dir = VelnorConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/tmp/cfg-home/velnor");
}

TEST(VelnorConfigDirTest, FallsBackToDotConfigInHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "/tmp/some-user");
  auto dir = VelnorConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/tmp/some-user/.config/velnor");
}

TEST(VelnorConfigDirTest, PassesOnThePlatformsAnswerUnchanged) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative/not/used");
  ScopedEnv home("HOME", nullptr);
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
