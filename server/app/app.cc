#include "server/app/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/net/router.h"
#include "lib/net/server.h"

namespace velnor::app {
namespace {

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
    "    \taddress to listen on (default \"127.0.0.1:7331\")\n"
    "  -foreground\n"
    "    \trun the service in the foreground\n"
    "  -h\tshow this help\n";

constexpr std::string_view kDefaultAddr = "127.0.0.1:7331";

// Serves "/health" on addr until SIGINT or SIGTERM. The first signal stops the server
// gracefully and restores the default handling, so a second one ends the process at once.
int RunForeground(const std::string& addr) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals are taken by sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  net::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  auto server = net::HttpServer::Listen(addr, opts);
  if (!server) {
    std::fprintf(stderr, "velnor: %s\n", server.error().Message().c_str());
    return 1;
  }
  net::Router router;
  router.Get("/health", [](net::Request&, net::Response& resp) { resp.Text(200, "ok"); },
             {.never_blocks = true});
  if (auto st = (*server)->Start(router.AsHandler(), router.NeverBlocksTest()); !st) {
    std::fprintf(stderr, "velnor: %s\n", st.error().Message().c_str());
    return 1;
  }
  base::Logf("[server] listening addr=%s", (*server)->Addr());

  int sig = 0;
  sigwait(&signals, &sig);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  base::Logf("[server] shutdown signal=%s", sig == SIGINT ? "interrupt" : "terminated");
  (void)(*server)->Shutdown(base::Background());
  (*server)->Close();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  bool foreground = false;
  std::string addr(kDefaultAddr);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("-")) continue;  // the root argument is not used by this mode yet
    // Flags take one or two dashes, and a value either after "=" or as the next argument.
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "-h" || arg == "-help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "-foreground") {
      foreground = !has_value || value == "true" || value == "1";
      continue;
    }
    if (arg == "-addr") {
      if (!has_value) {
        if (i + 1 >= argc) {
          std::fputs("flag needs an argument: -addr\n", stderr);
          std::fputs(kUsage.data(), stderr);
          return 2;
        }
        value = argv[++i];
      }
      addr = std::string(value);
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (foreground) return RunForeground(addr);
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace velnor::app
