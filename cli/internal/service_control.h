// Service control from a short-lived command process: the state directory with the pid file and
// the log file, the detached background copy and its log rotation, finding the service's process
// (by its pid file, else by the process listening on its port), stopping it, the status report
// and the health probe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/flags.h"
#include "lib/base/errors.h"
#include "lib/platform/fd.h"
#include "lib/platform/process.h"
#include "server/internal/config/environment.h"
#include "server/internal/update/update.h"

namespace velnor::cli {

// The log is rotated at this size (base::RotateLogIfNeeded) by a background start and by the
// running service, keeping this many older files.
inline constexpr int64_t kLogRotateBytes = 10 << 20;
inline constexpr int kRotatedLogsKept = 3;
// The executable name a service process must have for its pid to be trusted.
inline constexpr std::string_view kServiceImageName = "velnor";

// The state directory, created with its parents.
base::Result<std::string> EnsureStateDir(const config::Environment& env);

struct ServicePaths {
  std::string pid_file;
  std::string log_file;
};
// The pid file "velnor-<addr>.pid" of the address and "logs/velnor.log" (logs created).
base::Result<ServicePaths> GetServicePaths(std::string_view state_dir, std::string_view addr);
// Letters and digits kept, every other character (or invalid byte) "_"; "default" when blank.
std::string SanitizeAddrForFile(std::string_view addr);

// A detached copy of this executable, just started: its process and the read end of its
// standard error. The copy logs to its standard output (the log file) and writes only a fatal
// failure to its standard error, which it points at the log file too once it serves.
struct BackgroundProcess {
  std::unique_ptr<platform::Process> process;
  platform::FileDesc errors;
};
// Starts a detached copy of this executable with args, env's variables and VELNOR_DAEMON=1, in
// a session of its own, output appended to the log file; does not wait for it.
base::Result<BackgroundProcess> StartBackgroundProcess(const config::Environment& env,
                                                       std::string_view log_path,
                                                       const std::vector<std::string>& args);
// Waits until the service answers on addr. A copy that ends before that gives the failure it
// wrote (its exit status when it wrote none); after limit "server did not become ready on %s
// within %s".
base::Status WaitForBackgroundService(BackgroundProcess& child, std::string_view addr, bool tls,
                                      std::chrono::milliseconds limit);

base::Status WritePIDFile(std::string_view path);
base::Status WritePIDValue(std::string_view path, pid_t pid);
// The file's pid; "invalid pid in %s" for 0 or less, the parser's error for other text.
base::Result<pid_t> ReadPIDFile(std::string_view path);
void RemovePIDFile(std::string_view path);

// The base name of pid's executable; platform::kErrProcessDone when it is gone.
base::Result<std::string> ProcessNameForPID(pid_t pid);
bool ProcessExists(pid_t pid);
// pid runs this service's executable (a pid reused by another program does not).
bool IsServiceProcess(pid_t pid);
// A process's arguments after the program name and its working directory.
struct ProcessCommand {
  std::vector<std::string> args;
  std::string dir;
  // The environment it was started with (a variable without "=" is left out).
  config::Environment::Vars env;
};
// The command of pid; platform::kErrProcessDone when it has ended.
base::Result<ProcessCommand> ProcessCommandForPID(pid_t pid);
// The port of the service an address names, read as the address's key in the token store reads
// it: a bare number is a port ("9000" is 127.0.0.1:9000), a blank port is 7331. An address that
// names no port from 1 to 65535 is an error that says so.
base::Result<uint16_t> ServicePort(std::string_view addr);
// The service process listening on the address's port; 0 when none.
pid_t FindListeningVelnorPID(std::string_view addr);

// The pid of the service on addr: the pid file's when that process is the service (a stale
// file is removed), else the port search's (written to the pid file); base::kErrNotExist when
// none is found. An address naming no valid port (ServicePort) is refused before anything.
base::Result<pid_t> ResolveServicePID(std::string_view addr, std::string_view pid_path);
// Ends the service: an orderly termination, then its whole process tree by force when it has
// not ended within a few seconds. kErrNotExist when no service was found.
base::Status StopService(std::string_view addr, std::string_view pid_path);

// The arguments a restart starts the service with: the flags that shaped the running service
// (its command; a relative file path made absolute against its directory), each unless the
// restart gives it itself, then the restart's own flags less -restart, and its positional
// arguments. The running service's addr is kept only when the restart gives none.
base::Result<std::vector<std::string>> RestartArguments(const ProcessCommand& running,
                                                        const CommandLine& restart);
// Loads what a start with these flags loads before it serves, the agents files (the user's
// file, the -agent-config file), so that a restart can refuse a broken one while the running
// service is still there.
base::Status CheckServiceConfiguration(const config::Environment& env, const Flags& flags);
// "velnor status: running|stopped" with pid, address, log file, and the version.
base::Status PrintServiceStatus(const config::Environment& env, std::FILE* out,
                                std::string_view addr, bool tls, std::string_view pid_path,
                                std::string_view log_path);
// How to remove this program by hand (nothing is removed): the commands that stop the service
// on addr and delete the executable, or also the state directory, then the metadata folders
// of the managed directories that both commands leave.
void PrintUninstallCommand(std::FILE* out, const config::Environment& env, std::string_view addr);
// Refuses while a service answers; self-update is not built yet.
base::Status HandleUpdateCommand(std::string_view addr, bool tls, const update::Settings& settings);

// https:// or http:// in the address decide, then an explicit -tls, then the flag stored by the
// last start on the address.
base::Result<bool> ResolveClientTLS(const config::Environment& env, std::string_view addr, bool tls,
                                    bool explicit_tls);
// GET /health answers 200 within 0.8 s.
bool ServerRunning(std::string_view addr, bool tls);
// The refusal of CheckListenerOwner when the listener on addr belongs to another user; nothing
// is sent to it but a connection. Other failures to reach it are no refusal.
base::Status CheckServiceOwner(std::string_view addr, bool tls);

}  // namespace velnor::cli
