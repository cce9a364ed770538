/*
 * Parses the command line and, with -foreground, runs the service in this process. Main fills
 * Flags and passes them with the raw arguments to RunForeground, which calls Start on a second
 * thread while its own thread waits for a signal. A stop signal cancels the context, and SIGUSR1
 * tells that Start has returned; either way the thread is joined before its status is read. The
 * exit code is 0 for success, 1 for a service error and 2 when the usage text goes to stderr.
 */
#include "server/app/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/log.h"
#include "server/app/start.h"

namespace velnor::app {
namespace {

// Printed with fputs through data(), which needs the zero byte that ends the literal. Flags and
// defaults are repeated here by hand, so keep them in step with Flags and the table in Main.
constexpr std::string_view kUsage =
    "Usage of velnor:\n"
    "  velnor [flags] [root]\n"
    "\n"
    "Velnor is a workspace service for AI coding agents. It keeps a registry of project\n"
    "directories, runs coding agents in chat sessions and serves its interface on\n"
    "http://127.0.0.1:7331.\n"
    "\n"
    "Flags:\n"
    "  -addr string\n"
    "    \tlisten address (default \"127.0.0.1:7331\")\n"
    "  -agent-config string\n"
    "    \textra agents.json file for customizable agent(ACP-protocol) and shell\n"
    "  -e2ee\n"
    "    \tenable end-to-end encryption for sensitive data\n"
    "  -foreground\n"
    "    \trun in the foreground instead of as a background service\n"
    "  -h\tshow this help\n"
    "  -no-relayer\n"
    "    \tdisable relay integration\n"
    "  -title string\n"
    "    \tbrowser tab title for the web UI; useful to tell multiple instances apart (e.g. "
    "Velnor-TX) (default \"Velnor\")\n";

constexpr std::string_view kDefaultAddr = "127.0.0.1:7331";

struct Flags {
  bool help = false;
  bool foreground = false;
  bool e2ee = false;
  bool no_relayer = false;
  std::string addr{kDefaultAddr};
  std::string agent_config;
  std::string title = "Velnor";
};

// Runs the service in this process until SIGINT or SIGTERM. The first signal starts the
// shutdown and restores the default handling, so that a second one ends the process at once.
int RunForeground(const Flags& flags, const std::vector<std::string>& args) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the service ended by itself
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals are taken by sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const config::Environment env = config::Environment::FromProcess();
  StartOptions opts;
  opts.no_relayer = flags.no_relayer;
  opts.args = args;
  opts.agent_config_path = flags.agent_config;
  opts.ui_title = flags.title;
  auto e2ee = EnsureE2EEConfig(env, flags.e2ee);
  if (!e2ee) {
    std::fprintf(stderr, "%s\n", e2ee.error().Message().c_str());
    return 1;
  }
  opts.e2ee = e2ee->config;

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status st;
  const pthread_t waiter = pthread_self();
  // The thread uses st, env, flags and opts by reference; the join below keeps them alive long
  // enough and lets st be read without a lock.
  std::thread service([&, ctx = ctx] {
    st = Start(ctx, env, flags.addr, opts);
    // Ended by itself (a start-up failure): wake the signal wait below.
    if (!ctx.Done()) pthread_kill(waiter, SIGUSR1);
  });
  int sig = 0;
  sigwait(&signals, &sig);
  if (sig != SIGUSR1) {
    // Default handling is set before the signals are unblocked, so a second signal already pending
    // ends the process too. SIGUSR1 stays blocked: a service that ended just before cancel may
    // still send it, and its default action would kill the process.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    base::Logf("[server] shutdown signal=%s", sig == SIGINT ? "interrupt" : "terminated");
    cancel();
  }
  service.join();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  Flags flags;
  std::vector<std::string> args;
  using Target = std::variant<bool*, std::string*>;
  // The pointer type decides the syntax: a bool* flag can stand alone, a std::string* flag needs a
  // value.
  const std::pair<std::string_view, Target> table[] = {
      {"-h", &flags.help},
      {"-help", &flags.help},
      {"-foreground", &flags.foreground},
      {"-e2ee", &flags.e2ee},
      {"-no-relayer", &flags.no_relayer},
      {"-addr", &flags.addr},
      {"-agent-config", &flags.agent_config},
      {"-title", &flags.title},
  };
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    std::string_view arg = argv[i];
    if (!arg.starts_with("-")) continue;  // the root argument is not used by this mode yet
    // Flags take one or two dashes, and a value either after "=" or as the next argument.
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view value;
    bool has_value = false;
    // Only the first = splits: -title=a=b gives the value a=b, and -title= gives an empty value
    // that still counts as given.
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const Target* target = nullptr;
    for (const auto& [name, t] : table) {
      if (name == arg) target = &t;
    }
    if (target == nullptr) {
      std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    // A boolean never takes the next argument: -e2ee=false turns it off, but with -e2ee false the
    // flag is on and false is a plain argument.
    if (bool* const* b = std::get_if<bool*>(target)) {
      if (has_value && value != "true" && value != "1" && value != "false" && value != "0") {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for %s\n",
                     static_cast<int>(value.size()), value.data(), argv[i]);
        std::fputs(kUsage.data(), stderr);
        return 2;
      }
      **b = !has_value || value == "true" || value == "1";
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %.*s\n", static_cast<int>(arg.size()),
                     arg.data());
        std::fputs(kUsage.data(), stderr);
        return 2;
      }
      // The next argument is taken whatever it looks like, so -title -h sets the title to -h. It
      // is added to args here because the loop then skips it.
      value = argv[++i];
      args.emplace_back(value);
    }
    *std::get<std::string*>(*target) = std::string(value);
  }
  // Checked after the loop, so a wrong flag gives exit code 2 even when -h is present.
  if (flags.help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (flags.foreground) return RunForeground(flags, args);
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace velnor::app
