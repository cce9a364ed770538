// An environment variable set for a test's scope and put back afterwards.
#pragma once

#include <optional>
#include <string>

namespace velnor::testutil {

// Sets (or, given nullopt, unsets) an environment variable and restores its earlier value, or
// its absence, on destruction. The environment is the process's: no other thread may read the
// variable meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value for the rest of the scope; nullopt unsets the variable.
  void Set(const std::optional<std::string>& value);
  void Unset() { Set(std::nullopt); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velnor::testutil
