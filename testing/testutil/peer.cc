#include "testing/testutil/peer.h"

#include <stdlib.h>

namespace velnor::testutil {

bool UnderCI() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace velnor::testutil
