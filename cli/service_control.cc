#include "cli/internal/service_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli/internal/client.h"
#include "cli/internal/flags.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"
#include "lib/net/status_probe.h"
#include "lib/platform/dirs.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/app/local_cli_token.h"
#include "server/internal/agent/config.h"
#include "server/internal/fs/registry.h"
#include "server/internal/fs/root.h"

namespace velnor::cli {
namespace {

namespace paths = base::paths;

constexpr std::chrono::milliseconds kHealthTimeout{800};
constexpr std::chrono::seconds kChildErrorDrain{2};

// text as one word of a POSIX shell: unchanged when it holds only safe characters, else in
// single quotes.
std::string ShellQuote(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:=@%,").contains(c);
  });
  if (plain) return std::string(text);
  return "'" + base::ReplaceAll(text, "'", "'\\''") + "'";
}

// The flags that shape a running service, which a restart keeps; the start's actions
// (-foreground, -bind-relay, -autostart, a root argument) are the restart's own.
constexpr std::string_view kServiceFlags[] = {
    "addr", "config", "no-relayer",   "e2ee",          "web-push", "tls",
    "cert", "key",    "agent-config", "notify-script", "title",
};
// Those of them that name a file.
const std::set<std::string_view> kFileFlags = {"config", "cert", "key", "agent-config",
                                               "notify-script"};

}  // namespace

base::Result<std::string> EnsureStateDir(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

base::Result<ServicePaths> GetServicePaths(std::string_view state_dir, std::string_view addr) {
  std::string logs = paths::Join({state_dir, "logs"});
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(logs, 0755));
  return ServicePaths{
      .pid_file = paths::Join({state_dir, "velnor-" + SanitizeAddrForFile(addr) + ".pid"}),
      .log_file = paths::Join({logs, "velnor.log"}),
  };
}

std::string SanitizeAddrForFile(std::string_view addr) {
  if (base::TrimSpace(addr).empty()) return "default";
  std::string out;
  for (size_t i = 0; i < addr.size();) {
    size_t len = 1;
    const unsigned char c = addr[i];
    if (c >= 0x80) base::DecodeRune(addr, i, &len);  // one "_" per character or invalid byte
    out += (c < 0x80 && std::isalnum(c)) ? static_cast<char>(c) : '_';
    i += std::max<size_t>(len, 1);
  }
  return out;
}

base::Result<BackgroundProcess> StartBackgroundProcess(const config::Environment& env,
                                                       std::string_view log_path,
                                                       const std::vector<std::string>& args) {
  VELNOR_ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  VELNOR_RETURN_IF_ERROR(base::RotateLogIfNeeded(log_path, kLogRotateBytes, kRotatedLogsKept));
  std::string log(log_path);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Unexpected(base::PathErr("open", log, errno));
  platform::ProcessOptions opts;
  opts.path = exe;
  opts.argv.push_back(exe);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::vector<std::string> vars;
  for (const auto& [k, v] : env.vars()) {
    if (k != "VELNOR_DAEMON") vars.push_back(k + "=" + v);
  }
  vars.push_back("VELNOR_DAEMON=1");
  opts.env = std::move(vars);
  opts.stdout_io = platform::Stdio::Fd(fd);
  // A failed start-up is told to this process through the pipe, so that the command that
  // started the service can say why instead of waiting for an answer that never comes.
  opts.stderr_io = platform::Stdio::Pipe();
  opts.new_session = true;
  auto child = platform::Process::Start(std::move(opts));
  const bool closed = ::close(fd) == 0;
  if (!child) return base::Unexpected(child.error());
  if (!closed) return base::Unexpected(base::PathErr("close", log, errno));
  // The child is not waited for once it serves: it outlives this process, which ends soon.
  BackgroundProcess started{.process = std::move(*child)};
  started.errors = std::move(started.process->Stderr());
  return started;
}

base::Status WaitForBackgroundService(BackgroundProcess& child, std::string_view addr, bool tls,
                                      std::chrono::milliseconds limit) {
  // The child's failure text is gathered on a thread of its own, so that the health probe keeps
  // its pace; the thread ends at the end of the pipe or when this wait is over.
  std::mutex mu;
  std::string text;
  bool ended = false;
  std::condition_variable cv;
  auto [read_ctx, stop_reading] = base::WithCancel(base::Background());
  std::jthread reader([&, read_ctx = read_ctx] {
    char buf[4096];
    while (true) {
      auto n = child.errors.Read(read_ctx, buf);
      std::lock_guard lock(mu);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  base::Status st = WaitForServer(addr, tls, limit, [&]() -> base::Status {
    std::optional<platform::ExitStatus> exit = child.process->TryWait();
    if (!exit) return {};
    // The child is gone; what it wrote is in the pipe unless a process it started holds the
    // pipe open, so the end of the pipe is awaited only briefly.
    std::unique_lock lock(mu);
    cv.wait_for(lock, kChildErrorDrain, [&] { return ended; });
    std::string_view said = base::TrimSpace(text);
    if (!said.empty()) return base::Unexpected(base::NewError(std::string(said)));
    return base::Unexpected(
        base::Errorf("velnor service ended before it became ready: %s", exit->String()));
  });
  stop_reading();
  return st;
}

base::Status WritePIDFile(std::string_view path) {
  return WritePIDValue(path, platform::SelfPid());
}

base::Status WritePIDValue(std::string_view path, pid_t pid) {
  return base::WriteFile(path, std::to_string(pid) + "\n", 0644);
}

base::Result<pid_t> ReadPIDFile(std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  std::string_view text = base::TrimSpace(data);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && (v > INT32_MAX || v < INT32_MIN))) {
    return base::Unexpected(base::Errorf("strconv.Atoi: parsing %q: value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Unexpected(base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  if (v <= 0) return base::Unexpected(base::Errorf("invalid pid in %s", path));
  return static_cast<pid_t>(v);
}

void RemovePIDFile(std::string_view path) { (void)base::RemoveFile(path); }

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  auto name = ProcessNameForPID(pid);
  return name && !name->empty();
}

bool IsServiceProcess(pid_t pid) {
  if (pid <= 0) return false;
  auto name = ProcessNameForPID(pid);
  return name && *name == kServiceImageName;
}

base::Result<uint16_t> ServicePort(std::string_view addr) {
  const std::string key = app::LocalCLITokenKey(addr);
  const auto split = net::SplitHostPort(key);
  const std::string_view port = split ? std::string_view(split->port) : std::string_view();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return base::Unexpected(base::Errorf(
        "address %q names no valid port: give host:port or a port number from 1 to 65535", addr));
  }
  return static_cast<uint16_t>(value);
}

base::Result<pid_t> ResolveServicePID(std::string_view addr, std::string_view pid_path) {
  // The pid file and the port search must both be about the service the address names: an
  // address without a usable port would otherwise end in the search of another service's port.
  if (!base::TrimSpace(addr).empty()) VELNOR_RETURN_IF_ERROR(ServicePort(addr));
  auto pid = ReadPIDFile(pid_path);
  if (!pid && !base::IsNotExist(pid.error())) return base::Unexpected(pid.error());
  if (pid) {
    // A pid the service left behind may have been taken by another program since.
    if (IsServiceProcess(*pid)) return *pid;
    RemovePIDFile(pid_path);
  }
  if (base::TrimSpace(addr).empty()) return base::Unexpected(base::kErrNotExist);
  pid_t found = FindListeningVelnorPID(addr);
  if (found > 0) {
    VELNOR_RETURN_IF_ERROR(WritePIDValue(pid_path, found));
    return found;
  }
  return base::Unexpected(base::kErrNotExist);
}

base::Result<std::vector<std::string>> RestartArguments(const ProcessCommand& running,
                                                        const CommandLine& restart) {
  auto parsed = ParseFlags(running.args);
  if (!parsed) {
    return base::Unexpected(
        base::Errorf("read the running service's flags: %s", parsed.error().message));
  }
  std::vector<std::string> out;
  for (std::string_view name : kServiceFlags) {
    if (!parsed->visited.contains(name) || restart.visited.contains(name)) continue;
    std::optional<std::string> arg = FlagArgument(parsed->flags, name);
    if (!arg) continue;
    const size_t eq = arg->find('=');
    if (std::string value = arg->substr(eq + 1);
        kFileFlags.contains(name) && !value.empty() && !paths::IsAbs(value)) {
      *arg = arg->substr(0, eq + 1) + paths::Join({running.dir, value});
    }
    out.push_back(std::move(*arg));
  }
  for (const std::string& name : restart.visited) {
    if (name == "restart") continue;
    if (std::optional<std::string> arg = FlagArgument(restart.flags, name)) {
      out.push_back(std::move(*arg));
    }
  }
  if (!restart.positional.empty()) {
    out.push_back("--");
    out.insert(out.end(), restart.positional.begin(), restart.positional.end());
  }
  return out;
}

base::Status CheckServiceConfiguration(const config::Environment& env, const Flags& flags) {
  // The user's file by its path, which its own decoding errors do not name.
  VELNOR_ASSIGN_OR_RETURN(std::string user_file, agent::ResolveConfigPath(env));
  if (auto data = base::ReadFile(user_file); data) {
    if (auto cfg = agent::DecodeConfig(*data); !cfg) {
      return base::Unexpected(base::Errorf("agent config %s: %w", user_file, cfg.error()));
    }
  } else if (!base::IsNotExist(data.error())) {
    return base::Unexpected(data.error());
  }
  VELNOR_RETURN_IF_ERROR(agent::LoadConfigWithExtra(env, flags.agent_config));
  return {};
}

base::Status PrintServiceStatus(const config::Environment& env, std::FILE* out,
                                std::string_view addr, bool tls, std::string_view pid_path,
                                std::string_view log_path) {
  (void)env;
  auto pid = ResolveServicePID(addr, pid_path);
  if (!pid && !base::IsNotExist(pid.error())) return base::Unexpected(pid.error());
  if (!pid) {
    std::fprintf(out, "velnor status: stopped\n");
  } else {
    std::fprintf(out, "velnor status: running\npid: %d\naddr: %s\nlog file: %.*s\n", *pid,
                 AddrToURL(addr, "", tls).c_str(), static_cast<int>(log_path.size()),
                 log_path.data());
  }
  std::fprintf(out, "version: %.*s\n", static_cast<int>(VersionText().size()),
               VersionText().data());
  return {};
}

void PrintUninstallCommand(std::FILE* out, const config::Environment& env, std::string_view addr) {
  auto exe = platform::ExecutablePath();
  const std::string binary = exe ? ShellQuote(*exe) : "<path of the velnor executable>";
  auto state = env.StateDir();
  const std::string state_dir = state ? ShellQuote(*state) : "<velnor state directory>";
  // The executable by its path: it need not be on the search path.
  const std::string stop =
      binary + (addr == kDefaultAddr ? " -stop" : " -stop -addr " + ShellQuote(addr));
  std::fprintf(out,
               "Run one of the following commands manually:\n\n"
               "Uninstall Velnor, keeping user config and project data:\n"
               "  %s && rm -f %s\n\n"
               "Purge Velnor, including user config and logs:\n"
               "  %s && rm -f %s && rm -rf %s\n",
               stop.c_str(), binary.c_str(), stop.c_str(), binary.c_str(), state_dir.c_str());
  // Each managed directory keeps its sessions and settings in a .velnor folder of its own (or
  // under the home directory's .velnor); neither command touches them.
  std::vector<std::string> meta_dirs;
  if (auto registry = fs::NewDefaultRegistry(env); registry && (*registry)->Load()) {
    for (const fs::RootInfo& root : (*registry)->List()) {
      if (std::string dir = root.MetaDir(); !dir.empty()) meta_dirs.push_back(std::move(dir));
    }
  }
  auto home = env.HomeDir();
  const std::string home_meta = home ? paths::Join({*home, ".velnor"}) : "~/.velnor";
  std::fprintf(
      out, "\nProject data stays in each managed directory's .velnor folder (or in %s/<id>)%s\n",
      home_meta.c_str(), meta_dirs.empty() ? "." : "; to remove it as well:");
  for (const std::string& dir : meta_dirs) {
    std::fprintf(out, "  rm -rf %s\n", ShellQuote(dir).c_str());
  }
}

base::Status HandleUpdateCommand(std::string_view addr, bool tls,
                                 const update::Settings& settings) {
  if (ServerRunning(addr, tls)) {
    return base::Unexpected(base::NewError(
        "velnor service is running. Stop it before updating:\n  velnor -stop\n  velnor "
        "-update\n  velnor"));
  }
  std::printf("Checking for updates...\n");
  std::fflush(stdout);
  update::UpdateResult r =
      update::UpdateNow(base::Background(), {.version = std::string(VersionText()),
                                             .progress =
                                                 [](const std::string& line) {
                                                   std::printf("%s\n", line.c_str());
                                                   std::fflush(stdout);
                                                 },
                                             .settings = settings});
  if (!base::TrimSpace(r.current_version).empty()) {
    std::printf("current version: %s\n", r.current_version.c_str());
  }
  if (!base::TrimSpace(r.latest_version).empty()) {
    std::printf("latest version: %s\n", r.latest_version.c_str());
  }
  if (r.error) return base::Unexpected(r.error);
  if (!r.has_update) {
    std::printf("velnor is already up to date\n");
  } else if (r.installed) {
    std::printf("Restart Velnor to use the new version:\n  velnor -restart\n");
  }
  return {};
}

base::Result<bool> ResolveClientTLS(const config::Environment& env, std::string_view addr, bool tls,
                                    bool explicit_tls) {
  if (addr.starts_with("https://")) return true;
  if (addr.starts_with("http://")) return false;
  if (explicit_tls) return tls;
  return app::ReadLocalCLITLS(env, addr);
}

bool ServerRunning(std::string_view addr, bool tls) {
  // A raw probe rather than the HTTP client: a service about to start in this process does not
  // load the client's library for it.
  auto status =
      net::ProbeStatus(base::Background(), AddrToURL(addr, "/health", tls), kHealthTimeout);
  return status && *status == 200;
}

base::Status CheckServiceOwner(std::string_view addr, bool tls) {
  net::ClientOptions opts = NewHTTPClient(kHealthTimeout, tls)->options();
  base::Status owner;
  opts.check_connection = [&owner, check = opts.check_connection](std::string_view local,
                                                                  std::string_view remote) {
    owner = check(local, remote);
    return owner;
  };
  (void)net::HttpClient(std::move(opts)).Get(base::Background(), AddrToURL(addr, "/health", tls));
  return owner;
}

}  // namespace velnor::cli
