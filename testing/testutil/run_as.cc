#include "testing/testutil/run_as.h"

#include <unistd.h>

#include <cstdio>

namespace velnor::testutil {

bool CanRunAsOtherUser() { return ::geteuid() == 0; }

std::string CurlAs(const std::string& uid, const std::string& args) {
  std::string cmd =
      uid.empty() ? "" : "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
  cmd += "curl -s -m 30 " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace velnor::testutil
