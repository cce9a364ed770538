/*
 * Writes memory snapshots as JSON and adds up the processes below a given pid. The walk learns
 * about processes only through a ProcessInfoSource, so it runs equally over the system's table or
 * a scripted one. The caller owns the seen set and the totals; sharing one set between walks
 * counts a process for the first walk that reaches it.
 */
#include "server/internal/agent/memory.h"

#include "lib/base/json_mapping.h"
#include "lib/platform/procinfo.h"

namespace velnor::agent {

template <class V>
void Describe(V& v, AgentMemorySnapshot& r) {
  v.Field("name", r.name);
  v.Field("process_count", r.process_count);
  v.Field("memory_bytes", r.memory_bytes);
  v.Field("session_count", r.session_count);
}

template <class V>
void Describe(V& v, MemorySnapshot& r) {
  v.Field("total_memory_bytes", r.total_memory_bytes);
  v.Field("measured_at", r.measured_at);
  v.NullIfEmpty("agents", r.agents);
}

VELNOR_JSON_WRITER(AgentMemorySnapshot);
VELNOR_JSON_WRITER(MemorySnapshot);

ProcessInfoSource PlatformProcessInfo() {
  return ProcessInfoSource{
      .exists = [](pid_t pid) { return platform::ProcessExists(pid); },
      .children = [](pid_t pid) { return platform::ChildPids(pid); },
      .resident_bytes = [](pid_t pid) { return platform::ResidentMemoryBytes(pid); },
  };
}

namespace internal {

void CollectProcessTree(const ProcessInfoSource& info, pid_t pid, std::set<pid_t>& seen,
                        ProcessTreeUsage& usage) {
  if (pid < 1 || seen.contains(pid)) return;
  if (!info.exists(pid)) return;
  // Marks pid as seen before its children are visited, which ends loops such as 10 to 11 to 10.
  CollectSingleProcess(info, pid, seen, usage);
  auto children = info.children(pid);
  // The process itself stays counted when its children cannot be listed.
  if (!children) return;
  for (pid_t child : *children) CollectProcessTree(info, child, seen, usage);
}

void CollectSingleProcess(const ProcessInfoSource& info, pid_t pid, std::set<pid_t>& seen,
                          ProcessTreeUsage& usage) {
  if (seen.contains(pid)) return;
  if (!info.exists(pid)) return;
  seen.insert(pid);
  ++usage.count;
  if (auto rss = info.resident_bytes(pid)) usage.bytes += *rss;
}

}  // namespace internal

}  // namespace velnor::agent
