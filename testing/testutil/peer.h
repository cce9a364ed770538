// Interop tests against real agent programs treat a missing peer alike: skipped on a
// developer's machine, a failure in CI (the environment variable CI set), so that CI never
// passes with a peer missing.
#pragma once

#include <string_view>

namespace velnor::testutil {

// Skips the current test, or fails it when CI is set, saying what is missing. Return right
// after it: `if (!installed) return testutil::PeerMissing("the Codex peer is not installed");`
void PeerMissing(std::string_view what);

// True when the environment variable CI is set (to anything).
bool InCI();

}  // namespace velnor::testutil
