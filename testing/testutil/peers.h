// Outside programs that interop tests run (the pinned agents of testing/peers): a missing one
// skips the test on a developer's machine and fails it under continuous integration.
#pragma once

#include <string>
#include <vector>

namespace velnor::testutil {

// True when the environment variable CI is set to anything but "" or "false".
bool InCI();

// What is missing of the pinned ACP peers: node on the search path, testing/peers/acp installed
// by scripts/bootstrap, and the given files below testing/peers/acp; "" when nothing is.
std::string MissingACPPeers(const std::vector<std::string>& files = {});

}  // namespace velnor::testutil

// Skips the test (fails it under CI) with the reason when `missing` is not empty.
#define VELNOR_REQUIRE_PEERS(missing)                            \
  do {                                                           \
    const std::string velnor_missing_ = (missing);               \
    if (!velnor_missing_.empty()) {                              \
      if (::velnor::testutil::InCI()) FAIL() << velnor_missing_; \
      GTEST_SKIP() << velnor_missing_;                           \
    }                                                            \
  } while (0)
