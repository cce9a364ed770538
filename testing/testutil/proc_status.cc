/*
 * Scans a process's status file line by line for one numeric field.
 */
#include "testing/testutil/proc_status.h"

#include <fstream>
#include <string>

namespace velnor::testutil {

int64_t ProcStatusField(pid_t pid, std::string_view key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:   1234 kB", stoll skips the leading blanks and stops before the unit, giving
    // 1234.
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace velnor::testutil
