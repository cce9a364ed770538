// What the service reads of its surroundings: its state directory, the user's home directory and
// the environment variables. Start-up builds one value and hands it to every package that needs a
// path or a variable; packages never look these up themselves, and tests build their own value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::config {

class Environment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  // The running process's: the state directory VelnorConfigDir names, the platform's home
  // directory, and every environment variable. A directory that cannot be named keeps its error,
  // which StateDir/HomeDir return unchanged.
  static Environment FromProcess();

  // A value built by hand: both directories given, only the variables listed.
  Environment(std::string state_dir, std::string home_dir, Vars vars = {});

  // The service's own per-user directory (registry, preferences, agents, fallback databases).
  base::Result<std::string> StateDir() const { return state_dir_; }
  // The user's home directory.
  base::Result<std::string> HomeDir() const { return home_dir_; }
  // An environment variable as getenv gives it: nullopt when unset, "" when set empty.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The variable's value, "" when unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
  const Vars& vars() const { return vars_; }

  // A copy with one variable set (or, with nullopt, removed).
  Environment With(std::string_view name, std::optional<std::string> value) const;

 private:
  struct Read {};
  Environment(Read, base::Result<std::string> state_dir, base::Result<std::string> home_dir,
              Vars vars);

  base::Result<std::string> state_dir_;
  base::Result<std::string> home_dir_;
  Vars vars_;
};

}  // namespace velnor::config
