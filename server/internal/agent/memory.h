// How much memory the agent programs take: the records of a measurement of every agent's
// process trees, and the walk that adds up the processes of a tree. The pool measures on request
// (Pool::MemorySnapshot); nothing measures on a timer.
#pragma once

#include <boost/json/fwd.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace velnor::agent {

struct AgentMemorySnapshot {
  std::string name;
  int64_t process_count = 0;
  uint64_t memory_bytes = 0;
  int64_t session_count = 0;  // the agent's pooled sessions when the snapshot was returned
  friend bool operator==(const AgentMemorySnapshot&, const AgentMemorySnapshot&) = default;
};

struct MemorySnapshot {
  // The server's own resident memory plus that of every row.
  uint64_t total_memory_bytes = 0;
  base::Time measured_at;                   // zero when never measured
  std::vector<AgentMemorySnapshot> agents;  // sorted by name
  friend bool operator==(const MemorySnapshot&, const MemorySnapshot&) = default;
};

// Every key always written; no rows is "agents": null.
boost::json::value ToJson(const AgentMemorySnapshot& v);
boost::json::value ToJson(const MemorySnapshot& v);

// Where the walk learns about processes; the platform's process table unless a test gives its
// own.
struct ProcessInfoSource {
  std::function<bool(pid_t)> exists;
  std::function<base::Result<std::vector<pid_t>>(pid_t)> children;
  std::function<base::Result<uint64_t>(pid_t)> resident_bytes;
};
// The operating system's process table.
ProcessInfoSource PlatformProcessInfo();

namespace internal {

struct ProcessTreeUsage {
  int64_t count = 0;
  uint64_t bytes = 0;
};

// Adds the process and, depth first in listed order, its descendants to usage, skipping ids
// below 1 and ids already seen; a process that is gone ends its branch.
void CollectProcessTree(const ProcessInfoSource& info, pid_t pid, std::set<pid_t>& seen,
                        ProcessTreeUsage& usage);
// Adds one process (once per seen set): it counts even when its memory cannot be read.
void CollectSingleProcess(const ProcessInfoSource& info, pid_t pid, std::set<pid_t>& seen,
                          ProcessTreeUsage& usage);

}  // namespace internal

}  // namespace velnor::agent
