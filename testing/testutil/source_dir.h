// Where a test finds the repository's files (fakes, peers, fixtures) and the build's programs.
#pragma once

#include <string>

namespace velnor::testutil {

// The repository's top directory: $VELNOR_SOURCE_DIR, which ctest sets for every test, else
// "../.." (the top as seen from a package directory two levels down, where tests run).
std::string SourceDir();

// The build tree: $VELNOR_BINARY_DIR, which ctest sets for every test, else "../../build/debug".
std::string BinaryDir();
// The velnor executable of the build tree.
std::string VelnorBinary();

}  // namespace velnor::testutil
