// Tests against real programs and peers (what scripts/bootstrap --tests installs: the shells,
// python3, sqlite3, node, Go and the npm and Go peers): a missing one skips the test on a
// developer's machine and fails it under continuous integration, so that CI never passes with
// one missing. What a machine cannot give (another user's id without root, a file capability
// the kernel lacks) stays a plain skip.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velnor::testutil {

// Whether the tests run under continuous integration: the CI environment variable is set to a
// non-empty value.
bool UnderCI();

// What is missing of the pinned ACP peers: node on the search path, testing/peers/acp installed
// by scripts/bootstrap --tests, and the given files below testing/peers/acp; "" when nothing is.
std::string MissingACPPeers(const std::vector<std::string>& files = {});
// The same for the npm peers installed in testing/peers/<name>.
std::string MissingNodePeers(const std::string& name, const std::vector<std::string>& files = {});
// "<name> is not on the search path" when the program is not there, else "".
std::string MissingProgram(const std::string& name);

}  // namespace velnor::testutil

// In a test body (it returns from it): when present is false, fails the test under CI and
// skips it otherwise; what says what is missing.
#define VELNOR_REQUIRE_PEER(present, what)                                                 \
  do {                                                                                     \
    if (!(present)) {                                                                      \
      if (::velnor::testutil::UnderCI()) FAIL() << (what) << " (required when CI is set)"; \
      GTEST_SKIP() << (what);                                                              \
    }                                                                                      \
  } while (0)

// VELNOR_REQUIRE_PEER for a program on the search path, named by what is missing.
#define VELNOR_REQUIRE_PROGRAM(name)                                                     \
  do {                                                                                   \
    const std::string velnor_missing_program = ::velnor::testutil::MissingProgram(name); \
    VELNOR_REQUIRE_PEER(velnor_missing_program.empty(), velnor_missing_program);         \
  } while (0)
