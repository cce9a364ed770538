// The process queries and the stop of service control on Linux: /proc for a process's
// executable and for the process behind a listening socket, signals for the stop.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <thread>

#include "cli/internal/service_control.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"

namespace velnor::cli {
namespace {

constexpr int kStopChecks = 50;
constexpr int kStopChecksBeforeKill = 40;  // 4 s for an orderly end, then SIGKILL
constexpr std::chrono::milliseconds kStopCheckInterval{100};

// Inodes of the sockets listening on port in /proc/net/tcp and tcp6.
std::set<std::string> ListeningSocketInodes(unsigned port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table);
    if (!text) continue;
    bool header = true;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (header) {
        header = false;
        continue;
      }
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::vector<std::string> f = base::Fields(line);
      if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
      size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long p = std::strtoul(f[1].c_str() + colon + 1, nullptr, 16);
      if (p == port && f[9] != "0") inodes.insert(f[9]);
    }
  }
  return inodes;
}

// Processes holding one of the sockets, in the order of /proc.
std::vector<pid_t> SocketOwners(const std::set<std::string>& inodes) {
  std::vector<pid_t> owners;
  auto procs = base::ReadDir("/proc");
  if (!procs) return owners;
  for (const base::FileInfo& p : *procs) {
    char* end = nullptr;
    long pid = std::strtol(p.name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string fd_dir = "/proc/" + p.name + "/fd";
    auto fds = base::ReadDir(fd_dir);
    if (!fds) continue;  // another user's process, or gone
    for (const base::FileInfo& fd : *fds) {
      char target[128];
      std::string link = fd_dir + "/" + fd.name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[") && t.ends_with("]") &&
          inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
        owners.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  return owners;
}

// SIGKILL to pid and everything below it.
void KillTree(pid_t pid) {
  auto below = platform::DescendantPids(pid);
  ::kill(pid, SIGKILL);
  if (below) {
    for (pid_t p : *below) ::kill(p, SIGKILL);
  }
}

}  // namespace

base::Result<std::string> ProcessNameForPID(pid_t pid) {
  if (pid <= 0) return base::Unexpected(base::NewError("invalid pid"));
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    const int err = errno;
    // A process that has ended (a zombie has no executable any more) or never was.
    if (err == ENOENT || err == ESRCH) return base::Unexpected(platform::kErrProcessDone);
    return base::Unexpected(base::Errorf("open process %d: %w", static_cast<int>(pid),
                                         base::PathErr("readlink", link, err)));
  }
  std::string_view path(buf, static_cast<size_t>(n));
  // An executable replaced since the process started (an update) keeps its name.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  std::string name = base::paths::Base(path);
  if (name.empty() || name == "." || name == "/") {
    return base::Unexpected(platform::kErrProcessDone);
  }
  return name;
}

base::Result<ProcessCommand> ProcessCommandForPID(pid_t pid) {
  if (pid <= 0) return base::Unexpected(base::NewError("invalid pid"));
  const std::string proc = "/proc/" + std::to_string(pid);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, base::ReadFile(proc + "/cmdline"));
  // An ended process (a zombie) has an empty command line.
  if (raw.empty()) return base::Unexpected(platform::kErrProcessDone);
  if (raw.back() == '\0') raw.pop_back();
  ProcessCommand cmd;
  std::vector<std::string> words = base::Split(raw, std::string_view("\0", 1));
  cmd.args.assign(words.begin() + 1, words.end());
  char buf[4096];
  const std::string cwd = proc + "/cwd";
  ssize_t n = ::readlink(cwd.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::Unexpected(base::PathErr("readlink", cwd, errno));
  cmd.dir.assign(buf, static_cast<size_t>(n));
  VELNOR_ASSIGN_OR_RETURN(std::string vars, base::ReadFile(proc + "/environ"));
  for (const std::string& entry : base::Split(vars, std::string_view("\0", 1))) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    cmd.env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return cmd;
}

pid_t FindListeningVelnorPID(std::string_view addr) {
  auto port = ServicePort(addr);
  if (!port) return 0;
  std::set<std::string> inodes = ListeningSocketInodes(*port);
  if (inodes.empty()) return 0;
  for (pid_t pid : SocketOwners(inodes)) {
    if (IsServiceProcess(pid)) return pid;
  }
  return 0;
}

base::Status StopService(std::string_view addr, std::string_view pid_path) {
  VELNOR_ASSIGN_OR_RETURN(pid_t pid, ResolveServicePID(addr, pid_path));
  // An orderly end first: the service closes its agent sessions and removes its pid file.
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) {
      RemovePIDFile(pid_path);
      return {};
    }
    return base::Unexpected(
        base::Errorf("kill process %d: %w", static_cast<int>(pid), base::Errno(errno)));
  }
  for (int i = 0; i < kStopChecks; ++i) {
    if (!ProcessExists(pid)) {
      RemovePIDFile(pid_path);
      return {};
    }
    if (i == kStopChecksBeforeKill) KillTree(pid);
    std::this_thread::sleep_for(kStopCheckInterval);
  }
  return base::Unexpected(base::Errorf("timed out stopping process %d", static_cast<int>(pid)));
}

}  // namespace velnor::cli
