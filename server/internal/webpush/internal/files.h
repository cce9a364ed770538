// How the package writes its files in the state directory.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::webpush {

// Replaces the file atomically with owner-only permissions, making its directory (0755).
base::Status WriteStateFile(const std::string& path, std::string_view data);

}  // namespace velnor::webpush
