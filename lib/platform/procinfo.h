// Process information from the operating system: the process table, children and descendants
// of a process, its resident memory, and this process's id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;            // the session
  char state = '?';         // the kernel's state letter: 'R', 'S', 'D', 'Z', 'T', ...
  uint64_t start_time = 0;  // clock ticks after boot; tells a process from a later one of its id
  // False once the process has ended (a zombie, or one being torn down).
  bool Live() const { return state != 'Z' && state != 'X'; }
};

// Every process visible to this one.
base::Result<std::vector<ProcessEntry>> ListProcesses();
// One process; "process N: no such process" when pid does not exist (a zombie exists).
base::Result<ProcessEntry> ReadProcess(pid_t pid);
// Direct children of pid, ascending; "process N: no such process" when pid does not exist.
base::Result<std::vector<pid_t>> ChildPids(pid_t pid);
// Every process below pid (children, their children, ...), parents before their children.
base::Result<std::vector<pid_t>> DescendantPids(pid_t pid);
// The same over a table that the caller listed.
std::vector<pid_t> DescendantsIn(const std::vector<ProcessEntry>& table, pid_t pid);
// Resident set size in bytes; "process N: no such process" when pid does not exist.
base::Result<uint64_t> ResidentMemoryBytes(pid_t pid);
// True while pid names a process that has not ended (a zombie has ended).
bool ProcessExists(pid_t pid);
pid_t SelfPid();

}  // namespace velnor::platform
