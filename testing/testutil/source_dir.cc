/*
 * Builds repository and build-tree paths from environment variables, falling back to relative
 * paths; a variable set to the empty string counts as unset.
 */
#include "testing/testutil/source_dir.h"

#include <stdlib.h>

namespace velnor::testutil {

std::string SourceDir() {
  if (const char* s = ::getenv("VELNOR_SOURCE_DIR"); s != nullptr && *s != '\0') return s;
  return "../..";
}

std::string BinaryDir() {
  if (const char* s = ::getenv("VELNOR_BINARY_DIR"); s != nullptr && *s != '\0') return s;
  return "../../build/debug";
}

std::string VelnorBinary() { return BinaryDir() + "/cli/cmd/velnor"; }

}  // namespace velnor::testutil
