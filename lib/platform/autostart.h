// The per-user entry that starts the service at login. Here an XDG autostart entry
// (<config>/autostart/velnor.desktop); the Windows form (a Run value written with reg.exe,
// whose data is a hidden PowerShell command) is kept as the pure functions that build its
// command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::platform {

// Writes (or replaces) the entry under autostart_dir that runs exe with args at login, its
// output appended to log_file; returns the entry's path.
base::Result<std::string> InstallPlatformAutoStart(const std::string& autostart_dir,
                                                   const std::string& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::string& log_file);
// Removes the entry; none is no error.
base::Status RemovePlatformAutoStart(const std::string& autostart_dir);
// The entry's path under autostart_dir.
std::string AutoStartEntryPath(const std::string& autostart_dir);

// The XDG entry's Exec value for argv: each argument quoted by the Desktop Entry rules, then
// escaped as a string value.
std::string DesktopExecLine(const std::vector<std::string>& argv);

// The user's shell when VELNOR_SHELL is not set: the SHELL value given (trimmed), else
// /bin/sh.
std::string DetectedPlatformShell(std::string_view shell_var);

// Windows forms.
// One command line that the C run time of Windows splits back into args.
std::string WindowsCommandLine(const std::vector<std::string>& args);
// The PowerShell command that starts exe with args: & 'exe' 'arg' ...
std::string WindowsPowerShellCommand(const std::string& exe, const std::vector<std::string>& args);
// The Run value's data: a hidden, profile-less PowerShell running that command.
std::string WindowsAutoStartData(const std::string& exe, const std::vector<std::string>& args);
// reg.exe's arguments that write and remove the Run value.
std::vector<std::string> WindowsRunKeyAddArgs(const std::string& data);
std::vector<std::string> WindowsRunKeyDeleteArgs();
inline constexpr char kWindowsRunEntry[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velnor";
// Whether a failed removal's output means there was nothing to remove.
bool WindowsRunValueMissing(std::string_view output);
// Whether a parent process's image name is one of the shells taken as the user's.
bool WindowsShellImage(std::string_view image_name);

}  // namespace velnor::platform
