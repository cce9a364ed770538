/*
 * Tests both outcomes of the peer macros by setting CI through ScopedEnv: a missing peer is a
 * fatal failure with CI set and a skip without it. The macros return from the function they stand
 * in, so the failing cases are wrapped in functions of their own.
 */
#include "testing/testutil/peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/testutil/scoped_env.h"

namespace velnor::testutil {
namespace {

// A free function, since the statement given to EXPECT_FATAL_FAILURE cannot use the test's local
// variables.
void RequireMissingPeer() { VELNOR_REQUIRE_PEER(false, "the stand-in peer is not installed"); }

TEST(Peer, MissingPeerFailsWhenCIIsSet) {
  for (const char* value : {"true", "1"}) {
    ScopedEnv ci("CI", value);
    EXPECT_TRUE(UnderCI());
    EXPECT_FATAL_FAILURE(RequireMissingPeer(), "the stand-in peer is not installed");
  }
}

void RequireSqlite3() { VELNOR_REQUIRE_PROGRAM("sqlite3"); }

// A program that the search path does not hold fails the test under CI, named.
TEST(Peer, MissingProgramFailsWhenCIIsSetNamingIt) {
  ScopedEnv ci("CI", "true");
  {
    // The inner scope puts PATH back before the lookup of sh below, which needs the real one.
    ScopedEnv path("PATH", "/nonexistent-velnor-bin");
    EXPECT_FATAL_FAILURE(RequireSqlite3(), "sqlite3 is not on the search path");
  }
  EXPECT_EQ(MissingProgram("sh"), "");
}

TEST(Peer, CIUnsetOrEmptyIsADevelopersMachine) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv ci("CI", value);
    EXPECT_FALSE(UnderCI());
  }
}

TEST(Peer, MissingPeerSkipsOutsideCI) {
  ScopedEnv ci("CI", std::nullopt);
  // The skip ends this test here and it is reported as skipped; reaching the next line is the
  // failure.
  VELNOR_REQUIRE_PEER(false, "the stand-in peer is not installed");
  ADD_FAILURE() << "a missing peer did not end the test";
}

TEST(Peer, PresentPeerRuns) {
  ScopedEnv ci("CI", "true");
  bool ran = false;
  // The lambda gives the macro something to return from, so the check of ran below is made either
  // way.
  [&] {
    VELNOR_REQUIRE_PEER(true, "the stand-in peer is not installed");
    ran = true;
  }();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velnor::testutil
