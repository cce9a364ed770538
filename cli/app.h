// Start-up of the service and the command line's entry point.
#pragma once

#include "server/internal/config/environment.h"

namespace velnor::cli {

// Runs the velnor command line; returns the process exit code.
int Main(int argc, char** argv);
// The same with env (state directory, home directory, variables) in place of the process's.
int Main(int argc, char** argv, const config::Environment& env);

}  // namespace velnor::cli
