// The temporary files that writes cut short by a kill leave beside the service's files: swept
// at start-up, and once more when those of a kill just before the start have grown old enough.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "server/internal/config/environment.h"

namespace velnor::app {

// The directories swept whole for the service's own temporary names ("<name>.tmp-<16 digits>",
// ".autostart-environment-<16 digits>"): the state directory and the agent configuration
// backups below it, where every file is the service's.
std::vector<std::string> OwnTempDirs(const config::Environment& env);
// The files the service (or a configuration import) writes outside those directories, beside
// files of the user's and the agents' own: only "<base>.tmp-<16 digits>" of each is swept.
std::vector<std::string> FilesWrittenOutside(const config::Environment& env);

// Removes the temporaries above unmodified for min_age. A write of another process that shares
// the state directory (or of this one) renames or removes its temporary within moments, so a
// younger one may be at work and is kept. Best effort: what cannot be listed or removed stays.
void RemoveLeftoverTemporaries(const config::Environment& env,
                               std::chrono::nanoseconds min_age = base::kStaleTempFileAge);

}  // namespace velnor::app
