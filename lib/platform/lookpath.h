// Finding a program the way a shell does, along $PATH, but never in the current directory.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::platform {

// "executable file not found in $PATH"; matched with base::Is through an ExecError.
extern const base::Error kErrNotFound;

// A failed search for a program: `exec: "name": <cause>`.
class ExecError final : public base::ErrorValue {
 public:
  ExecError(std::string name, base::Error cause)
      : name_(std::move(name)), cause_(std::move(cause)) {}
  const std::string& name() const { return name_; }
  std::string Text() const override;
  std::vector<base::Error> Causes() const override { return {cause_}; }

 private:
  std::string name_;
  base::Error cause_;
};

// The path of the program `name`: a name holding a "/" is checked at that path alone; any other
// name is looked for in each absolute directory of $PATH in order (empty, "." and other
// relative elements are skipped, so the current directory is never searched). The result is a
// regular file this process may execute.
base::Result<std::string> LookPath(std::string_view name);
// The same search along the given list (the value of a PATH variable).
base::Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

}  // namespace velnor::platform
