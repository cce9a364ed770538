// Start-up of the service and the command line's entry point.
#pragma once

namespace velnor::app {

// Runs the velnor command line; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace velnor::app
