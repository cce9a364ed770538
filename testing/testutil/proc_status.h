// What the kernel says of a running process in /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace velnor::testutil {

// The number in a field of /proc/<pid>/status ("Threads", "VmRSS" in kB), of this process when
// pid is 0; -1 when the process or the field is not there.
int64_t ProcStatusField(pid_t pid, std::string_view key);

}  // namespace velnor::testutil
