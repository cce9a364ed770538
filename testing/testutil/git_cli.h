// The git program on a test's own repositories: what tests make repositories with and compare
// a store's effect on a work tree against.
#pragma once

#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::testutil {

// `git -C dir args...` with a fixed author, "main" as the first branch and no global or system
// configuration; its standard output, or a failure with its standard error when it does not
// exit with status 0.
base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args);

}  // namespace velnor::testutil
