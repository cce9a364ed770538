// The replacement process: started by the service as a copy of its own executable, it waits
// until the service has gone, installs the new files, and executes the service again with its
// old arguments. Also the Windows form of the same steps, a PowerShell script.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"
#include "server/internal/update/update.h"

namespace velnor::update {
namespace internal {
namespace {

namespace json = boost::json;

// How long the old service may take over its orderly shutdown before it is killed.
constexpr std::chrono::seconds kShutdownGrace{60};

// A missing key and a value of another type both give an empty string; PlanFromJSON then decides
// which fields may be empty.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the process exists. Any error other than
  // ESRCH, such as EPERM, means that it does.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // An ended process that its parent has not collected yet holds nothing any more.
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  // The process may have vanished between the two calls; it counts as present for now, and the
  // next poll settles it.
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain ")" or blanks, so the state is
  // found from the last one: in "812 (a) b) Z 1" it is the "Z" two places after it. Z marks a
  // zombie.
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Polls the pidfd (readable once the process has ended) or, without one, the process table.
bool WaitGone(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit true when the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looking before checking the time means that even a limit of zero gets one look.
    if (ProcessGone(pid)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits at most 200 ms at a time and never past the deadline: 450 ms left become waits of 200,
    // 200 and about 50. After each one the process table is looked at again.
    const int step = static_cast<int>(std::min<int64_t>(left.count(), 200));
    if (pidfd >= 0) {
      struct pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
      // A timeout or an interrupted poll just goes round the loop again.
      if (::poll(&p, 1, step) > 0) return true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
}

}  // namespace

// The keys are an agreement with PlanFromJSON below: one renamed here alone would be read back as
// empty. The four destinations are stored flat, each with the prefix "dest_".
std::string PlanToJSON(const HandoverPlan& plan) {
  json::array args;
  for (const std::string& a : plan.args) args.emplace_back(a);
  json::object o{{"pid", plan.pid},
                 {"executable", plan.executable},
                 {"args", std::move(args)},
                 {"package_dir", plan.package_dir},
                 {"cleanup_dir", plan.cleanup_dir},
                 {"dest_executable", plan.dest.executable},
                 {"dest_agents", plan.dest.agents},
                 {"dest_templates", plan.dest.templates},
                 {"dest_web", plan.dest.web}};
  return base::json::WriteIndent(o) + "\n";
}

base::Result<HandoverPlan> PlanFromJSON(std::string_view text) {
  VELNOR_ASSIGN_OR_RETURN(json::object o, base::json::ParseObject(text));
  HandoverPlan p;
  // A pid that is not an integer is passed over like a missing one.
  if (const json::value* pid = o.if_contains("pid"); pid != nullptr && pid->is_int64()) {
    p.pid = pid->as_int64();
  }
  p.executable = Text(o, "executable");
  if (const json::value* args = o.if_contains("args"); args != nullptr && args->is_array()) {
    for (const json::value& a : args->as_array()) {
      // Elements that are not strings are dropped without an error.
      if (a.is_string()) p.args.emplace_back(a.as_string());
    }
  }
  p.package_dir = Text(o, "package_dir");
  p.cleanup_dir = Text(o, "cleanup_dir");
  p.dest = {.executable = Text(o, "dest_executable"),
            .agents = Text(o, "dest_agents"),
            .templates = Text(o, "dest_templates"),
            .web = Text(o, "dest_web")};
  // Just these three are required. An empty cleanup_dir means there is nothing to remove. A pid of
  // zero or below must not get through, since kill would take it for a process group.
  if (p.pid <= 0 || p.executable.empty() || p.package_dir.empty()) {
    return base::Unexpected(base::NewError("update hand-over plan incomplete"));
  }
  return p;
}

void WaitForProcessGone(pid_t pid, std::chrono::milliseconds grace) {
  // A pidfd stays tied to this one process even if its number is given to another, so waiting and
  // killing through it cannot hit a stranger. It is negative when the kernel lacks the call or the
  // process has already gone; the plain pid is used then.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (!WaitGone(pid, pidfd, grace)) {
    base::Logf("[update] handover.kill pid=%d after=%s", static_cast<int64_t>(pid),
               base::DurationString(grace));
    if (pidfd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
      (void)::kill(pid, SIGKILL);
    }
    // There is no overall limit here: nothing may be installed while the old process still runs.
    // Each round lasts up to five seconds, and the waiting is done in the condition.
    while (!WaitGone(pid, pidfd, std::chrono::seconds(5))) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

// The order matters: wait for the old process, install, then clean up. A failed installation is
// reported in the result and not as an error, because the service has to be started again either
// way.
HandoverOutcome PerformHandover(const HandoverPlan& plan, std::chrono::milliseconds grace) {
  WaitForProcessGone(static_cast<pid_t>(plan.pid), grace);
  HandoverOutcome out;
  // By convention the first argument is the program itself; the old arguments follow unchanged.
  out.argv.push_back(plan.executable);
  out.argv.insert(out.argv.end(), plan.args.begin(), plan.args.end());
  if (auto st = InstallPackage(plan.package_dir, plan.dest); !st) {
    base::Logf("[update] handover.install_error err=%v", st.error());
    out.result = "failed: " + st.error().Message();
  } else {
    base::Logf("[update] handover.installed exe=%s", plan.dest.executable);
    out.result = "installed";
  }
  // This must come after the installation, since the package may lie inside this directory. A
  // failure here does not change the result.
  if (!plan.cleanup_dir.empty()) (void)base::RemoveAll(plan.cleanup_dir);
  return out;
}

// Inside single quotes PowerShell expands neither "$" nor backticks, and a quote is written twice:
// it's becomes 'it''s'.
std::string PowerShellQuote(std::string_view s) {
  return "'" + base::ReplaceAll(s, "'", "''") + "'";
}

// The process to wait for is the pid parameter; plan.pid is not read here.
std::string WindowsReplacementScript(int64_t pid, const HandoverPlan& plan) {
  std::vector<std::string> args;
  for (const std::string& a : plan.args) args.push_back(PowerShellQuote(a));
  // The @( ) makes $argsList an array even for one argument or none, so the script can test its
  // Count.
  const std::string arg_list = args.empty() ? "@()" : "@(" + base::JoinStrings(args, ", ") + ")";
  // The wait loop makes at most 100 rounds of 200 ms, about 20 seconds. The old web directory is
  // removed before the copy, because Copy-Item would put the new one inside an existing directory.
  // The environment variable is set before Start-Process so that the new service inherits it.
  std::vector<std::string> s = {
      "$ErrorActionPreference = 'Stop'",
      base::Sprintf("$pidToWait = %d", pid),
      "$exe = " + PowerShellQuote(plan.executable),
      "$pkg = " + PowerShellQuote(plan.package_dir),
      "$cleanup = " + PowerShellQuote(plan.cleanup_dir),
      "$destExe = " + PowerShellQuote(plan.dest.executable),
      "$destAgents = " + PowerShellQuote(plan.dest.agents),
      "$destTemplates = " + PowerShellQuote(plan.dest.templates),
      "$destWeb = " + PowerShellQuote(plan.dest.web),
      "$argsList = " + arg_list,
      "for ($i = 0; $i -lt 100; $i++) { if (-not (Get-Process -Id $pidToWait -ErrorAction "
      "SilentlyContinue)) { break }; Start-Sleep -Milliseconds 200 }",
      "New-Item -ItemType Directory -Force -Path (Split-Path -Parent $destExe) | Out-Null",
      "Copy-Item -LiteralPath (Join-Path $pkg 'velnor.exe') -Destination $destExe -Force",
      "if (Test-Path -LiteralPath (Join-Path $pkg 'agents.json') -PathType Leaf) { New-Item "
      "-ItemType Directory -Force -Path (Split-Path -Parent $destAgents) | Out-Null; Copy-Item "
      "-LiteralPath (Join-Path $pkg 'agents.json') -Destination $destAgents -Force }",
      "if (Test-Path -LiteralPath (Join-Path $pkg 'task_template.json') -PathType Leaf) { "
      "New-Item -ItemType Directory -Force -Path (Split-Path -Parent $destTemplates) | Out-Null; "
      "Copy-Item -LiteralPath (Join-Path $pkg 'task_template.json') -Destination $destTemplates "
      "-Force }",
      "if (Test-Path -LiteralPath (Join-Path $pkg 'web') -PathType Container) { New-Item "
      "-ItemType Directory -Force -Path (Split-Path -Parent $destWeb) | Out-Null; if (Test-Path "
      "-LiteralPath $destWeb) { Remove-Item -LiteralPath $destWeb -Recurse -Force }; Copy-Item "
      "-LiteralPath (Join-Path $pkg 'web') -Destination $destWeb -Recurse -Force }",
      "$env:VELNOR_INTERNAL_RESTART = '1'",
      "if ($argsList.Count -gt 0) { Start-Process -FilePath $exe -ArgumentList $argsList "
      "-WindowStyle Hidden } else { Start-Process -FilePath $exe -WindowStyle Hidden }",
      "if (Test-Path -LiteralPath $cleanup) { Remove-Item -LiteralPath $cleanup -Recurse -Force "
      "-ErrorAction SilentlyContinue }",
  };
  // The statements become a single line, so none of them may contain a "#" comment: it would
  // swallow all that follows.
  return base::JoinStrings(s, "; ");
}

std::vector<std::string> WindowsReplacementArgs(const std::string& script) {
  // -Command takes everything after it as the script, so the script has to stay last.
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

}  // namespace internal

// Returns just on failure: when execv succeeds, this process becomes the service and keeps its
// pid. An unreadable or incomplete plan ends it before anything is waited for or installed.
int RunHandover(const std::string& plan_file) {
  auto text = base::ReadFile(plan_file);
  if (!text) {
    base::Logf("[update] handover.error err=%v", text.error());
    return 1;
  }
  auto plan = internal::PlanFromJSON(*text);
  if (!plan) {
    base::Logf("[update] handover.error err=%v", plan.error());
    return 1;
  }
  // Even a failed installation leads on to the exec; the new process learns the outcome from the
  // environment variable set below.
  internal::HandoverOutcome out = internal::PerformHandover(*plan, internal::kShutdownGrace);
  ::setenv("VELNOR_INTERNAL_RESTART", "1", 1);
  ::setenv(kHandoverResultVar, out.result.c_str(), 1);
  // This process was a tree of the old service's; the service started now makes its own.
  ::unsetenv("VELNOR_PROCESS_TREE");
  std::vector<char*> argv;
  // The pointers refer to the strings inside out.argv, which must therefore stay unchanged until
  // execv.
  for (std::string& a : out.argv) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  base::Logf("[update] handover.exec exe=%s result=%s", plan->executable, out.result);
  base::FlushLogs();  // the new image starts with an empty log buffer
  ::execv(plan->executable.c_str(), argv.data());
  // Reached only when execv has failed, as it does not return otherwise.
  base::Logf("[update] handover.exec_error exe=%s err=%v", plan->executable,
             base::PathErr("exec", plan->executable, errno));
  return 1;
}

}  // namespace velnor::update
