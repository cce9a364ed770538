#include "testing/testutil/peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/testutil/scoped_env.h"

namespace velnor::testutil {
namespace {

TEST(PeerMissing, FailsInCI) {
  ScopedEnv ci("CI", "true");
  EXPECT_NONFATAL_FAILURE(PeerMissing("the X peer is not installed"),
                          "the X peer is not installed");
  ci.Set("");  // set, even to nothing, counts
  EXPECT_TRUE(InCI());
}

TEST(PeerMissing, SkipsOutsideCI) {
  ScopedEnv ci("CI", std::nullopt);
  EXPECT_FALSE(InCI());
  PeerMissing("the X peer is not installed");
  EXPECT_TRUE(IsSkipped());
}

}  // namespace
}  // namespace velnor::testutil
