// The temporary files that writes cut short by a kill leave beside the service's files: swept
// at start-up, and once more when those of a kill just before the start have grown old enough.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"

namespace velnor::app {

// The directories swept whole for the service's own temporary names ("<name>.tmp-<16 digits>",
// ".autostart-environment-<16 digits>"): the state directory and the agent configuration
// backups below it, where every file is the service's.
std::vector<std::string> OwnTempDirs(const config::Environment& env);
// The roots' metadata directories and their session logs' directories, swept whole for the same
// names: every file there is the service's. A metadata directory that links out of its root is
// left alone.
std::vector<std::string> RootTempDirs(const std::vector<fs::RootInfo>& roots);
// The files the service (or a configuration import, or a provider switch) writes outside those
// directories, beside files of the user's and the agents' own: only "<base>.tmp-<16 digits>" of
// each is swept.
std::vector<std::string> FilesWrittenOutside(const config::Environment& env);

// Removes the temporaries above unmodified for min_age. A write of another process that shares
// the state directory (or of this one) renames or removes its temporary within moments, so a
// younger one may be at work and is kept. Best effort: what cannot be listed or removed stays.
void RemoveLeftoverTemporaries(const config::Environment& env,
                               const std::vector<fs::RootInfo>& roots,
                               std::chrono::nanoseconds min_age = base::kStaleTempFileAge);

// Runs fn once, delay after it is made, on a thread of its own that ends once fn has returned
// (the shared timer threads would stay for the rest of the process for one run a minute after
// the start). ctx ending first, or the object's destruction, drops the run; the destructor joins
// the thread.
class DelayedSweep {
 public:
  DelayedSweep(const base::Context& ctx, base::Duration delay, std::function<void()> fn);
  ~DelayedSweep();
  DelayedSweep(const DelayedSweep&) = delete;
  DelayedSweep& operator=(const DelayedSweep&) = delete;

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace velnor::app
