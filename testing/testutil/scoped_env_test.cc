/*
 * Checks that ScopedEnv restores what it found, through nested scopes and through changes made
 * within one scope.
 */
#include "testing/testutil/scoped_env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velnor::testutil {
namespace {

constexpr const char* kName = "VELNOR_TESTUTIL_SCOPED_ENV";

// Keeps unset (nullopt) apart from set but empty, which the checks below rely on.
std::optional<std::string> Current() {
  const char* v = ::getenv(kName);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, RestoresTheEarlierValueOrAbsence) {
  ::unsetenv(kName);
  {
    ScopedEnv outer(kName, "outer");
    EXPECT_EQ(Current(), "outer");
    {
      // Each inner scope saves "outer", the value at its own start, and not the absence from
      // before the outer one.
      ScopedEnv inner(kName, std::nullopt);
      EXPECT_EQ(Current(), std::nullopt);
    }
    EXPECT_EQ(Current(), "outer");
    {
      ScopedEnv empty(kName, "");
      EXPECT_EQ(Current(), "");  // set but empty is not unset
    }
    EXPECT_EQ(Current(), "outer");
  }
  EXPECT_EQ(Current(), std::nullopt);
}

TEST(ScopedEnv, ChangesWithinTheScopeAreUndoneToo) {
  ::setenv(kName, "before", 1);
  {
    ScopedEnv env(kName, "first");
    env.Set("second");
    EXPECT_EQ(Current(), "second");
    env.Unset();
    EXPECT_EQ(Current(), std::nullopt);
  }
  // Set and Unset do not touch the saved value, so "before" returns and not "first".
  EXPECT_EQ(Current(), "before");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace velnor::testutil
