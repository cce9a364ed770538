#include "testing/testutil/peer.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace velnor::testutil {

bool InCI() { return ::getenv("CI") != nullptr; }

void PeerMissing(std::string_view what) {
  if (InCI()) {
    ADD_FAILURE() << what << " (CI is set, so a missing peer fails the test)";
    return;
  }
  GTEST_SKIP() << what;
}

}  // namespace velnor::testutil
