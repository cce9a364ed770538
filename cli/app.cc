#include "cli/app.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/internal/client.h"
#include "cli/internal/flags.h"
#include "cli/internal/service_control.h"
#include "cli/internal/tasks.h"
#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"
#include "lib/platform/signals.h"
#include "server/app/autostart.h"
#include "server/app/local_cli_token.h"
#include "server/app/start.h"
#include "server/internal/update/update.h"

namespace velnor::cli {
namespace {

constexpr std::chrono::milliseconds kReadyLimit{8000};

// Set in the detached background service, whose standard output is its log file and whose
// standard error reaches the command that started it until the service answers.
bool fatal_also_to_log = false;

void PrintFatal(const base::Error& err) {
  const std::string line = err.Message() + "\n";
  // The log's buffered lines go first: the failure is the last line said.
  base::FlushLogs();
  std::fflush(nullptr);
  if (fatal_also_to_log) {
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    // The starting command may have given up waiting: a closed pipe must not stop the text.
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
}

// A failure of a command: its text alone on standard error, status 1.
int Fail(const base::Error& err) {
  PrintFatal(err);
  return 1;
}

// A failure while the service thread still runs: the process ends at once, without the
// clean-ups of a normal return.
[[noreturn]] void FailNow(const base::Error& err) {
  PrintFatal(err);
  ::_exit(1);
}

// The roles of this process besides a plain command.
struct Role {
  bool daemon = false;            // the detached copy of a background start
  bool internal_restart = false;  // the copy started by self-update
  bool autostart_run = false;     // the copy started at login
  std::string handover_result;    // what self-update's replacement process reported
  bool Interactive() const { return !daemon && !internal_restart && !autostart_run; }
};

struct RunContext {
  const CommandLine& cl;
  const std::vector<std::string>& raw_args;
  const config::Environment& env;
  const Role& role;
  const ServicePaths& paths;
  bool client_tls = false;
};

base::Result<std::string> AbsRootArg(const CommandLine& cl) {
  return base::paths::Abs(cl.positional.empty() ? "." : cl.positional[0]);
}

// Adds the root argument through the running service; the root id is the target to open.
base::Result<std::string> AddRootArg(const RunContext& rc, bool tls) {
  if (rc.cl.positional.empty()) return std::string();
  VELNOR_ASSIGN_OR_RETURN(std::string abs, AbsRootArg(rc.cl));
  VELNOR_ASSIGN_OR_RETURN(ManagedDir dir, AddManagedDir(rc.env, rc.cl.flags.addr, tls, abs));
  std::printf("added managed directory: %s\n", dir.root_path.c_str());
  return dir.id;
}

// Runs the service in this process until the first SIGINT or SIGTERM; a second one ends the
// process at once. The pid file names this process only while it serves: every way out
// removes it.
int RunForeground(const RunContext& rc, app::StartOptions opts) {
  const Flags& f = rc.cl.flags;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto watcher = platform::SignalWatcher::Start(cancel, [](int signo) {
    base::Logf("[server] shutdown signal=%s", signo == SIGINT ? "interrupt" : "terminated");
  });
  if (!watcher) return Fail(watcher.error());
  if (auto st = WritePIDFile(rc.paths.pid_file); !st) {
    (*watcher)->Close();
    return Fail(st.error());
  }
  // A service that logs to the state directory's log file (a background or login start)
  // rotates it by size as it goes, as the background start does before it begins.
  base::SetLogRotation(rc.paths.log_file, kLogRotateBytes, kRotatedLogsKept);
  auto fail_now = [&](const base::Error& err) {
    (*watcher)->Close();
    RemovePIDFile(rc.paths.pid_file);
    FailNow(err);
  };
  // Start hands over its readiness and then its result, each once.
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<app::ReadyInfo> ready;
    std::optional<base::Status> result;
  } h;
  opts.on_ready = [&h](const app::ReadyInfo& info) {
    std::lock_guard lock(h.mu);
    h.ready = info;
    h.cv.notify_all();
  };
  std::thread service([&, ctx = ctx] {
    base::Status st = app::Start(ctx, rc.env, f.addr, std::move(opts));
    std::lock_guard lock(h.mu);
    h.result = std::move(st);
    h.cv.notify_all();
  });

  // Ready when the server takes requests; a start-up that fails first reports its own error.
  std::unique_lock lock(h.mu);
  const bool settled = h.cv.wait_for(lock, kReadyLimit, [&h] { return h.ready || h.result; });
  const std::optional<app::ReadyInfo> ready = h.ready;
  lock.unlock();
  if (!settled) {
    fail_now(base::Errorf("server did not become ready on %s within %s", f.addr,
                          base::DurationString(kReadyLimit)));
  }
  if (ready) {
    // The command that started a detached service stops listening once it answers: from here
    // on the service's standard error goes to its log file as well.
    if (rc.role.daemon && ::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0) fatal_also_to_log = false;
    auto target = AddRootArg(rc, f.tls);
    if (!target) fail_now(target.error());
    // Only the starting process shows where to go next; the copies it starts do not.
    const bool show_target =
        !rc.role.internal_restart && !rc.role.autostart_run && (f.foreground || !rc.role.daemon);
    if (show_target && f.bind_relay) {
      // Binding starts in the service, so this asks it over HTTP like any other client.
      if (auto st = PrintRelayBindTarget(rc.env, stdout, f.addr, f.tls, *target); !st) {
        fail_now(st.error());
      }
    } else if (show_target) {
      // The relay status comes from the service in this process, not over HTTP.
      const RelayStatus relay{.relay_bound = !ready->relay_node_url.empty(),
                              .node_url = ready->relay_node_url};
      ReportOpenTargetError(stderr, base::ErrorOf(OpenTargetWithStatus(rc.env, stdout, f.addr,
                                                                       f.tls, *target, relay)));
    }
    std::fflush(stdout);
  }
  lock.lock();
  h.cv.wait(lock, [&h] { return h.result.has_value(); });
  base::Status st = std::move(*h.result);
  lock.unlock();
  service.join();
  (*watcher)->Close();
  RemovePIDFile(rc.paths.pid_file);
  if (!st) return Fail(st.error());
  return 0;
}

int RunBackground(const RunContext& rc) {
  const Flags& f = rc.cl.flags;
  auto child = StartBackgroundProcess(rc.env, rc.paths.log_file, rc.raw_args);
  if (!child) return Fail(child.error());
  if (auto st = WaitForBackgroundService(*child, f.addr, f.tls, kReadyLimit); !st) {
    return Fail(st.error());
  }
  std::printf("velnor service started\n");
  auto target = AddRootArg(rc, f.tls);
  if (!target) return Fail(target.error());
  if (f.bind_relay) {
    if (auto st = PrintRelayBindTarget(rc.env, stdout, f.addr, f.tls, *target); !st) {
      return Fail(st.error());
    }
  } else {
    ReportOpenTargetError(stderr,
                          base::ErrorOf(OpenTarget(rc.env, stdout, f.addr, f.tls, *target)));
  }
  std::printf("logs: %s\n", rc.paths.log_file.c_str());
  return 0;
}

int StartService(const RunContext& rc) {
  const Flags& f = rc.cl.flags;
  base::Result<app::E2EEEnsureResult> e2ee = app::EnsureE2EEConfig(rc.env, f.e2ee);
  if (!e2ee) return Fail(e2ee.error());
  if (f.e2ee && rc.role.Interactive() && !base::TrimSpace(e2ee->config.pairing_secret).empty()) {
    std::printf("E2EE enabled\npairing secret: %s\n", e2ee->config.pairing_secret.c_str());
  }
  app::StartOptions opts{
      .no_relayer = f.no_relayer,
      .version = std::string(VersionText()),
      .args = rc.raw_args,
      .agent_config_path = f.agent_config,
      .e2ee = e2ee->config,
      .web_push = f.web_push,
      .notify_script = f.notify_script,
      .web_push_subject = WebPushSubject(rc.cl, rc.env.Get(kWebPushSubjectVar)),
      .ui_title = f.title,
      .tls = f.tls,
      .cert_file = f.cert,
      .key_file = f.key,
  };
  opts.update_settings = app::UpdateSettingsFor(rc.env);
  if (rc.role.internal_restart) opts.update_handover_result = rc.role.handover_result;
  if (f.tls && (f.cert.empty() || f.key.empty())) {
    auto cert = app::EnsureTLSCert(rc.env, f.cert, f.key);
    if (!cert) return Fail(cert.error());
    opts.cert_file = cert->cert;
    opts.key_file = cert->key;
  }
  if (f.foreground || rc.role.daemon || rc.role.internal_restart) {
    return RunForeground(rc, std::move(opts));
  }
  return RunBackground(rc);
}

// What a restart starts: the command line, the arguments and the environment of the new
// service.
struct Restart {
  CommandLine cl;
  std::vector<std::string> raw;
  bool explicit_tls = false;
  config::Environment env;
};

// The running service's flags with the restart's over them, and the configuration they name
// loaded once, so that a broken one is refused before the running service is stopped.
base::Result<Restart> PrepareRestart(const CommandLine& cl, const config::Environment& env,
                                     pid_t pid) {
  VELNOR_ASSIGN_OR_RETURN(ProcessCommand running, ProcessCommandForPID(pid));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> args, RestartArguments(running, cl));
  auto parsed = ParseFlags(args);
  if (!parsed) return base::Unexpected(base::NewError(parsed.error().message));
  VELNOR_ASSIGN_OR_RETURN(StartupConfig cfg, LoadStartupConfig(parsed->flags.config));
  ApplyStartupConfig(*parsed, cfg);
  // An address the new service could not listen on would leave none running.
  VELNOR_RETURN_IF_ERROR(net::SplitListenAddr(parsed->flags.addr));
  VELNOR_RETURN_IF_ERROR(CheckServiceConfiguration(env, parsed->flags));
  parsed->flags.restart = true;
  const bool explicit_tls = parsed->visited.contains("tls") || cfg.tls.has_value();
  // The running service's Web Push contact stays, unless this command's environment names one.
  config::Environment next_env = env;
  if (auto it = running.env.find(kWebPushSubjectVar);
      it != running.env.end() && !env.Lookup(kWebPushSubjectVar)) {
    next_env = env.With(kWebPushSubjectVar, it->second);
  }
  return Restart{.cl = std::move(*parsed),
                 .raw = std::move(args),
                 .explicit_tls = explicit_tls,
                 .env = std::move(next_env)};
}

// restarted: the service that ran on the address has been stopped by this process's restart.
int RunServiceModes(const CommandLine& cl, const std::vector<std::string>& raw,
                    const config::Environment& env, const Role& role, bool explicit_tls,
                    bool restarted = false) {
  const Flags& f = cl.flags;
  if (role.internal_restart) {
    base::Logf("[velnor] internal restart detected addr=%s root_arg_count=%d", f.addr,
               static_cast<int>(cl.positional.size()));
  }
  auto state_dir = EnsureStateDir(env);
  if (!state_dir) return Fail(state_dir.error());
  auto paths = GetServicePaths(*state_dir, f.addr);
  if (!paths) return Fail(paths.error());
  auto tls = ResolveClientTLS(env, f.addr, f.tls, explicit_tls);
  if (!tls) return Fail(tls.error());
  RunContext rc{cl, raw, env, role, *paths, *tls};

  if (f.update) {
    if (auto st = HandleUpdateCommand(f.addr, *tls, app::UpdateSettingsFor(env)); !st) {
      return Fail(st.error());
    }
    return 0;
  }
  if (f.status) {
    auto st = PrintServiceStatus(env, stdout, f.addr, *tls, paths->pid_file, paths->log_file);
    return st ? 0 : Fail(st.error());
  }
  if (f.stop) {
    auto st = StopService(f.addr, paths->pid_file);
    if (!st && base::IsNotExist(st.error())) {
      std::printf("velnor service already stopped\n");
      return 0;
    }
    if (!st) return Fail(st.error());
    std::printf("velnor service stopped\n");
    return 0;
  }
  if (f.restart && !restarted) {
    // Nothing running: a plain start with the flags given.
    auto pid = ResolveServicePID(f.addr, paths->pid_file);
    if (!pid && !base::IsNotExist(pid.error())) return Fail(pid.error());
    if (pid) {
      auto next = PrepareRestart(cl, env, *pid);
      if (!next) {
        return Fail(base::Errorf("restart refused, the velnor service on %s keeps running: %v",
                                 f.addr, next.error()));
      }
      auto st = StopService(f.addr, paths->pid_file);
      if (!st && !base::IsNotExist(st.error())) return Fail(st.error());
      return RunServiceModes(next->cl, next->raw, next->env, role, next->explicit_tls, true);
    }
  }
  if (f.remove) {
    auto abs = AbsRootArg(cl);
    if (!abs) return Fail(abs.error());
    if (auto st = HandleRemoveRoot(env, f.addr, *tls, *abs); !st) return Fail(st.error());
    std::printf("removed managed directory: %s\n", abs->c_str());
    return 0;
  }
  const bool running = !role.internal_restart && !f.restart && ServerRunning(f.addr, *tls);
  // Another user's process on the address is no service of ours to reuse.
  if (running) {
    if (auto st = CheckServiceOwner(f.addr, *tls); !st) return Fail(st.error());
  }
  if (role.Interactive()) {
    const std::optional<bool> flag =
        cl.visited.contains("autostart") ? std::optional<bool>(f.autostart) : std::nullopt;
    const bool configured = app::AutoStartConfigured(env);
    switch (app::DecideAutoStart(flag, configured, f.restart, running)) {
      case app::AutoStartAction::kRegister: {
        const std::vector<std::string> args =
            app::AutoStartArguments(f.addr, f.no_relayer, f.e2ee, f.web_push, f.tls, f.cert, f.key,
                                    f.agent_config, f.notify_script);
        auto entry = app::ConfigureAutoStart(env, paths->log_file, args);
        if (!entry) {
          std::fprintf(stderr, "velnor autostart warning: %s\n", entry.error().Message().c_str());
        } else if (flag) {
          // Asked for: say what the login will run. A refresh of an entry goes unsaid.
          std::printf("automatic start at login written: %s\n  runs: velnor %s\n", entry->c_str(),
                      base::JoinStrings(args, " ").c_str());
        }
        break;
      }
      case app::AutoStartAction::kRemove: {
        const std::string entry = app::AutoStartEntryFile(env);
        const bool existed = configured || base::Exists(entry).value_or(false);
        if (auto st = app::RemoveAutoStart(env); !st) {
          std::fprintf(stderr, "velnor autostart disable warning: %s\n",
                       st.error().Message().c_str());
        } else if (existed) {
          std::printf("automatic start at login removed: %s\n", entry.c_str());
        } else {
          std::printf("automatic start at login was not set up; nothing to remove\n");
        }
        break;
      }
      case app::AutoStartAction::kNone:
        break;
    }
  }
  if (running) {
    std::printf("server already running on %s, reusing existing process\n", f.addr.c_str());
    auto target = AddRootArg(rc, *tls);
    if (!target) return Fail(target.error());
    if (f.bind_relay) {
      if (auto st = PrintRelayBindTarget(env, stdout, f.addr, *tls, *target); !st) {
        return Fail(st.error());
      }
    } else if (!role.autostart_run) {
      ReportOpenTargetError(stderr, base::ErrorOf(OpenTarget(env, stdout, f.addr, *tls, *target)));
    }
    return 0;
  }
  return StartService(rc);
}

}  // namespace

int Main(int argc, char** argv) {
  // A start at login restores the registering command's environment, then the login shell's,
  // before anything reads a flag or a variable.
  if (app::AutoStartRequested(std::vector<std::string>(argv + 1, argv + argc))) {
    auto state_dir = config::Environment::FromProcess().StateDir();
    base::Status st = state_dir ? app::PrepareAutoStartEnvironment(*state_dir, app::ProcessEnvOps(),
                                                                   std::chrono::seconds(5))
                                : base::Unexpected(state_dir.error());
    if (!st) base::Logf("[velnor/autostart] environment restore warning: %v", st.error());
  }
  return Main(argc, argv, config::Environment::FromProcess());
}

int Main(int argc, char** argv, const config::Environment& env) {
  const std::vector<std::string> raw(argv + 1, argv + argc);
  // Self-update's replacement process: a copy of this executable that the service started
  // before it shut down.
  if (raw.size() == 2 && raw[0] == update::kHandoverFlag) return update::RunHandover(raw[1]);
  auto parsed = ParseFlags(NormalizeTaskArgs(raw));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message.c_str(), UsageText().c_str());
    return 2;
  }
  CommandLine& cl = *parsed;
  if (cl.help) {
    std::fputs(UsageText().c_str(), stderr);
    return 0;
  }
  Flags& f = cl.flags;
  if (f.orchestration) {
    std::fwrite(OrchestrationGuide().data(), 1, OrchestrationGuide().size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto cfg = LoadStartupConfig(f.config);
  if (!cfg) return Fail(cfg.error());
  ApplyStartupConfig(cl, *cfg);
  Role role;
  role.autostart_run = app::AutoStartRequested(raw) || f.internal_autostart;
  if (role.autostart_run) {
    f.foreground = true;
    f.autostart = false;
  }
  if (f.version) {
    std::printf("velnor version: %s\n", std::string(VersionText()).c_str());
    return 0;
  }
  const bool explicit_tls = cl.visited.contains("tls") || cfg->tls.has_value();
  auto task = SelectTaskOperation(f);
  if (!task) return Fail(task.error());
  if (task->is_task_command) {
    // A task command takes one root id at most, and never starts a service or adds a directory.
    if (cl.positional.size() > 1) {
      return Fail(base::Errorf("unexpected argument %q: a task command takes one root id",
                               cl.positional[1]));
    }
    auto tls = ResolveClientTLS(env, f.addr, f.tls, explicit_tls);
    if (!tls) return Fail(tls.error());
    const TaskOperation op{.addr = f.addr,
                           .tls = *tls,
                           .root_id = cl.positional.empty() ? "" : cl.positional[0],
                           .target = task->target,
                           .operation = task->operation,
                           .cursor = f.cursor};
    if (auto st = HandleTaskOperation(env, op); !st) return Fail(st.error());
    return 0;
  }
  if (f.uninstall) {
    PrintUninstallCommand(stdout, env, f.addr);
    return 0;
  }
  role.internal_restart = env.Get("VELNOR_INTERNAL_RESTART") == "1";
  role.handover_result = env.Get(update::kHandoverResultVar);
  // Meant for this process alone: the agents and shells it starts do not inherit it.
  ::unsetenv(update::kHandoverResultVar);
  role.daemon = env.Get("VELNOR_DAEMON") == "1";
  if (role.daemon) {
    // Log lines go to the log file (standard output); standard error carries a fatal failure
    // to the command that started this copy.
    base::SetLogFD(STDOUT_FILENO);
    fatal_also_to_log = true;
  }
  return RunServiceModes(cl, raw, env, role, explicit_tls);
}

}  // namespace velnor::cli
