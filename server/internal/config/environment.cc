/*
 * Takes one snapshot of the process's variables and directories; later lookups read that snapshot,
 * and With changes a copy, so a value in use stays as it was.
 */
#include "server/internal/config/environment.h"

#include <unistd.h>

#include <cstring>

#include "lib/platform/dirs.h"
#include "server/internal/config/config.h"

namespace velnor::config {

Environment Environment::FromProcess() {
  Vars vars;
  // No other thread may change the environment during this walk.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without "=" has no name to file it under and is skipped.
    if (eq == nullptr) continue;
    vars.emplace(std::string(*e, eq - *e), std::string(eq + 1));
  }
  // Read{} picks the private constructor, which takes results, so that a directory's error is
  // stored instead of ending start-up here.
  return Environment(Read{}, VelnorConfigDir(), platform::HomeDir(), std::move(vars));
}

Environment::Environment(std::string state_dir, std::string home_dir, Vars vars)
    : state_dir_(std::move(state_dir)), home_dir_(std::move(home_dir)), vars_(std::move(vars)) {}

Environment::Environment(Read, base::Result<std::string> state_dir,
                         base::Result<std::string> home_dir, Vars vars)
    : state_dir_(std::move(state_dir)), home_dir_(std::move(home_dir)), vars_(std::move(vars)) {}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

Environment Environment::With(std::string_view name, std::optional<std::string> value) const {
  Environment copy = *this;
  if (value) {
    copy.vars_.insert_or_assign(std::string(name), std::move(*value));
  } else if (auto it = copy.vars_.find(name); it != copy.vars_.end()) {
    copy.vars_.erase(it);
  }
  return copy;
}

}  // namespace velnor::config
