#include "server/app/app.h"

#include <cstdio>
#include <string_view>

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

}  // namespace

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace velnor::app
