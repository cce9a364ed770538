// Start-up's sweep of the temporary siblings that writes cut short by a kill left behind.
#include "server/app/internal/leftovers.h"

#include <set>
#include <tuple>

#include "lib/base/paths.h"
#include "server/internal/agent/agentconfig/backups.h"
#include "server/internal/agent/agentconfig/writers.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/providers/registry.h"

namespace velnor::app {

namespace paths = base::paths;

namespace {

// A temporary name of the service's atomic writes: "<name>.tmp-", or the environment snapshot's.
bool OwnTempPrefix(std::string_view prefix) {
  // A bare ".tmp-" does not count, as no file name stands before it: "preferences.json.tmp-"
  // passes on its length and its ending.
  constexpr std::string_view kTmp = ".tmp-";
  return (prefix.size() > kTmp.size() && prefix.ends_with(kTmp)) ||
         prefix == ".autostart-environment-";
}

// Looks at the file's direct parent only: with "/s" in dirs, "/s/a.json" is inside and
// "/s/sub/a.json" is not.
bool Inside(const std::vector<std::string>& dirs, const std::string& file) {
  const std::string dir = paths::Dir(paths::Clean(file));
  for (const std::string& d : dirs) {
    if (paths::Clean(d) == dir) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> OwnTempDirs(const config::Environment& env) {
  std::vector<std::string> dirs;
  auto state_dir = env.StateDir();
  // Without a state directory there is nothing to sweep whole; without a backups directory, below,
  // the state directory alone is returned.
  if (!state_dir || state_dir->empty()) return dirs;
  dirs.push_back(*state_dir);
  auto backups = agent::agentconfig::AgentConfigRootDir(env);
  if (!backups) return dirs;
  dirs.push_back(*backups);
  // Each backup's copies lie in a directory of its own.
  if (auto entries = base::ReadDir(*backups)) {
    for (const auto& e : *entries) {
      // Links are passed over, so that the sweep of whole directories does not follow one to files
      // that are not the service's.
      if (e.is_dir && !e.is_symlink) dirs.push_back(paths::Join({*backups, e.name}));
    }
  }
  return dirs;
}

std::vector<std::string> RootTempDirs(const std::vector<fs::RootInfo>& roots) {
  std::vector<std::string> dirs;
  for (const fs::RootInfo& root : roots) {
    // The scheduled tasks' file and the file notes lie in the directory itself.
    for (const std::string_view rel : {"", "sessions"}) {
      // The empty name stands for the metadata directory itself. A path that fails the check is
      // left out without ending the loop.
      if (auto dir = root.CheckedMetaPath(rel)) dirs.push_back(*dir);
    }
  }
  return dirs;
}

std::vector<std::string> FilesWrittenOutside(const config::Environment& env) {
  // A set, because a provider's file and a backup's source can be the same path; cleaning the
  // paths makes their spellings meet.
  std::set<std::string> files;
  if (auto p = agent::ResolveConfigPath(env)) files.insert(*p);
  if (auto p = agent::providers::AgentAPIProvidersPath(env)) files.insert(*p);
  for (std::string& p : agent::agentconfig::ProviderConfigFiles(env)) {
    files.insert(paths::Clean(p));
  }
  // A switch writes each backup's files back over the agent's own.
  if (auto manifest = agent::agentconfig::ReadAgentConfigManifest(env)) {
    for (const auto& entry : *manifest) {
      for (const auto& source : entry.sources) {
        // "~/.tool/s.json" becomes a path in the home directory. A path still relative after that
        // is dropped, since it would depend on the working directory.
        if (auto p = agent::agentconfig::ExpandUserPath(env, source.source_path);
            p && paths::IsAbs(*p)) {
          files.insert(paths::Clean(*p));
        }
      }
    }
  }
  // Files directly in a directory that is swept whole need no sweep of their own.
  const std::vector<std::string> own = OwnTempDirs(env);
  std::vector<std::string> out;
  for (const std::string& f : files) {
    if (!Inside(own, f)) out.push_back(f);
  }
  return out;
}

void RemoveLeftoverTemporaries(const config::Environment& env,
                               const std::vector<fs::RootInfo>& roots,
                               std::chrono::nanoseconds min_age) {
  for (const std::string& dir : OwnTempDirs(env)) {
    base::RemoveStaleTempFilesIf(dir, OwnTempPrefix, min_age);
  }
  for (const std::string& dir : RootTempDirs(roots)) {
    base::RemoveStaleTempFilesIf(dir, OwnTempPrefix, min_age);
  }
  // These directories hold the user's files too, so the prefix carries the full name: for "s.json"
  // it is "s.json.tmp-", which leaves "other.json.tmp-..." alone.
  for (const std::string& file : FilesWrittenOutside(env)) {
    base::RemoveStaleTempFiles(paths::Dir(file), paths::Base(file) + ".tmp-", min_age);
  }
}

DelayedSweep::DelayedSweep(const base::Context& ctx, base::Duration delay,
                           std::function<void()> fn) {
  base::Context run;
  // The derived context ends with ctx or through cancel_, so one wait covers both ways of dropping
  // the run.
  std::tie(run, cancel_) = base::WithCancel(ctx);
  // The thread owns its context and function and touches no member of the object.
  thread_ = std::jthread([run = std::move(run), delay, fn = std::move(fn)] {
    // A true result means that the context ended before the delay was over.
    if (!run.WaitFor(delay)) fn();
  });
}

// Cancelling has to come before the members go: thread_ is destroyed first and joins, which would
// otherwise last for the rest of the delay. If fn is already running, the join waits for it to
// return.
DelayedSweep::~DelayedSweep() { cancel_(); }

}  // namespace velnor::app
