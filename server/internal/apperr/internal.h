// The classification and message rules behind Wrap and Classify; for this package and its tests.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::apperr::internal {

// The code of err by kind first (permission, not found, exists, invalid), then by text; empty
// when absent or unrecognised.
std::string ClassifyCode(const base::Error& err);
// The user-facing message of a code for an operation on a path.
std::string BuildMessage(std::string_view code, std::string_view op, std::string_view path);
// The verb shown for an operation.
std::string OperationLabel(std::string_view op);

}  // namespace velnor::apperr::internal
