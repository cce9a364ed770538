// The repository context that every git operation first builds from a directory.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::gitview {

struct RepoContext {
  std::string top;     // top-level directory, links resolved (git's text when that fails)
  std::string dir;     // the asked directory, cleaned, links resolved
  std::string prefix;  // dir relative to top, "/" separators; empty for the top itself
  std::string branch;  // "rev-parse --abbrev-ref HEAD"; empty when that failed
};

base::Result<RepoContext> LoadRepoContext(const base::Context& ctx, std::string_view dir);

}  // namespace velnor::gitview
