// Start-up's part of the configuration import: an import that a crash interrupted is finished
// before anything reads the files it replaces.
#pragma once

#include <string_view>

#include "lib/base/errors.h"

namespace velnor::api {

// Reads the import journal left in the state directory, if any: an import not committed is put
// back whole (every destination as it was), one committed keeps its files. Nothing to do is
// success; a journal that cannot be finished stays and is an error.
base::Status RecoverTransferImport(std::string_view state_dir);

}  // namespace velnor::api
