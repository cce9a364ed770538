/*
 * Compares the two ways to build an Environment, from the process and by hand, and checks that
 * With leaves its source alone.
 */
#include "server/internal/config/environment.h"

#include <gtest/gtest.h>

#include "testing/testutil/scoped_env.h"

namespace velnor::config {
namespace {

TEST(EnvironmentTest, FromProcessReadsTheVariablesAndDirectories) {
  testutil::ScopedEnv set("VELNOR_ENV_TEST", "a=b");
  testutil::ScopedEnv empty("VELNOR_ENV_EMPTY", "");
  testutil::ScopedEnv home("HOME", "/tmp/env-home");
  // Without XDG_CONFIG_HOME the state directory has to come from HOME, so the path expected below
  // is fixed whatever the machine running the test has set.
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const Environment env = Environment::FromProcess();
  EXPECT_EQ(env.Lookup("VELNOR_ENV_TEST"), "a=b");  // only the first "=" separates
  EXPECT_EQ(env.Lookup("VELNOR_ENV_EMPTY"), "");
  EXPECT_EQ(env.Lookup("VELNOR_ENV_UNSET_XYZ"), std::nullopt);
  EXPECT_EQ(env.HomeDir().value_or(""), "/tmp/env-home");
  EXPECT_EQ(env.StateDir().value_or(""), "/tmp/env-home/.config/velnor");
}

// The variable is set in the process on purpose: finding it here would mean the constructor had
// read the real environment.
TEST(EnvironmentTest, ByHandReadsNothingOfTheProcess) {
  testutil::ScopedEnv set("VELNOR_ENV_TEST", "x");
  const Environment env("/state", "/home/u");
  EXPECT_EQ(env.Lookup("VELNOR_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env.StateDir().value_or(""), "/state");
  EXPECT_EQ(env.HomeDir().value_or(""), "/home/u");
}

// Each step starts from the previous value, so a change leaking back would show in base or set.
TEST(EnvironmentTest, WithSetsAndRemovesOnACopy) {
  const Environment base("/s", "/h", {{"A", "1"}});
  const Environment set = base.With("B", "2");
  const Environment removed = set.With("A", std::nullopt);
  EXPECT_EQ(base.Lookup("B"), std::nullopt);
  EXPECT_EQ(set.Get("A"), "1");
  EXPECT_EQ(set.Get("B"), "2");
  EXPECT_EQ(removed.Lookup("A"), std::nullopt);
  EXPECT_EQ(removed.StateDir().value_or(""), "/s");
}

}  // namespace
}  // namespace velnor::config
