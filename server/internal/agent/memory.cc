#include "server/internal/agent/memory.h"

#include <boost/json.hpp>

#include "lib/platform/procinfo.h"

namespace velnor::agent {

namespace json = boost::json;

json::value ToJson(const AgentMemorySnapshot& v) {
  json::object o;
  o["name"] = v.name;
  o["process_count"] = v.process_count;
  o["memory_bytes"] = v.memory_bytes;
  o["session_count"] = v.session_count;
  return o;
}

json::value ToJson(const MemorySnapshot& v) {
  json::object o;
  o["total_memory_bytes"] = v.total_memory_bytes;
  o["measured_at"] = v.measured_at.Format();
  if (v.agents.empty()) {
    o["agents"] = nullptr;
  } else {
    json::array a;
    for (const auto& row : v.agents) a.push_back(ToJson(row));
    o["agents"] = std::move(a);
  }
  return o;
}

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
  CollectSingleProcess(info, pid, seen, usage);
  auto children = info.children(pid);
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
