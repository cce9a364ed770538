// Where a test finds the repository's files (fakes, peers, fixtures).
#pragma once

#include <string>

namespace velnor::testutil {

// The repository's top directory: $VELNOR_SOURCE_DIR, which ctest sets for every test, else
// "../.." (the top as seen from a package directory two levels down, where tests run).
std::string SourceDir();

}  // namespace velnor::testutil
