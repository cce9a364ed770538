#include "lib/platform/procinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/files.h"

namespace velnor::platform {
namespace {

// A small /proc file, or the errno of the failed open or read.
std::expected<std::string, int> ReadProcFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return std::unexpected(base::ErrnoOf(data.error()).value_or(EIO));
  return std::move(*data);
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
// majflt cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime ...";
// comm may hold spaces and parentheses, so the fields are found after the last ')'. The errno
// of a failed read, or EINVAL for a text of another form.
std::expected<ProcessEntry, int> ReadStat(pid_t pid) {
  auto text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::unexpected(EINVAL);
  std::string_view rest = std::string_view(*text).substr(close + 2);
  ProcessEntry e;
  e.pid = pid;
  e.state = rest[0];
  // Fields 4 (ppid) to 22 (starttime).
  long long vals[19] = {};
  size_t pos = 1;
  for (long long& v : vals) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    auto [p, ec] = std::from_chars(rest.data() + pos, rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::unexpected(EINVAL);
    pos = static_cast<size_t>(p - rest.data());
  }
  e.ppid = static_cast<pid_t>(vals[0]);
  e.pgid = static_cast<pid_t>(vals[1]);
  e.sid = static_cast<pid_t>(vals[2]);
  e.start_time = static_cast<uint64_t>(vals[18]);
  return e;
}

base::Error NoProcess(pid_t pid) {
  return base::Errorf("process %d: %w", static_cast<int>(pid), base::Errno(ESRCH));
}

}  // namespace

base::Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Unexpected(base::PathErr("open", "/proc", errno));
  std::vector<ProcessEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    // A process that ended between the listing and the read is simply not there.
    if (auto f = ReadStat(pid)) out.push_back(*f);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

base::Result<std::vector<pid_t>> ChildPids(pid_t pid) {
  if (!ProcessExists(pid)) return base::Unexpected(NoProcess(pid));
  VELNOR_ASSIGN_OR_RETURN(auto procs, ListProcesses());
  std::vector<pid_t> out;
  for (const ProcessEntry& p : procs) {
    if (p.ppid == pid) out.push_back(p.pid);
  }
  return out;
}

base::Result<std::vector<pid_t>> DescendantPids(pid_t pid) {
  VELNOR_ASSIGN_OR_RETURN(auto procs, ListProcesses());
  return DescendantsIn(procs, pid);
}

std::vector<pid_t> DescendantsIn(const std::vector<ProcessEntry>& procs, pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const ProcessEntry& p : procs) children.emplace(p.ppid, p.pid);
  std::vector<pid_t> out;
  std::vector<pid_t> frontier = {pid};
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : frontier) {
      auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) {
        // A consistent table has no cycle, but the table is read one process at a time.
        if (it->second == pid || std::find(out.begin(), out.end(), it->second) != out.end()) {
          continue;
        }
        out.push_back(it->second);
        next.push_back(it->second);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

base::Result<uint64_t> ResidentMemoryBytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  auto text = ReadProcFile(path);
  if (!text) {
    if (text.error() == ENOENT || text.error() == ESRCH) return base::Unexpected(NoProcess(pid));
    return base::Unexpected(base::PathErr("open", path, text.error()));
  }
  // "size resident shared ..." in pages.
  std::string_view s = *text;
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) {
    return base::Unexpected(base::PathErr("read", path, base::kErrInvalid));
  }
  uint64_t pages = 0;
  auto [p, ec] = std::from_chars(s.data() + sp + 1, s.data() + s.size(), pages);
  if (ec != std::errc()) return base::Unexpected(base::PathErr("read", path, base::kErrInvalid));
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

base::Result<ProcessEntry> ReadProcess(pid_t pid) {
  if (pid <= 0) return base::Unexpected(NoProcess(pid));
  auto f = ReadStat(pid);
  if (f) return *f;
  if (f.error() == ENOENT || f.error() == ESRCH) return base::Unexpected(NoProcess(pid));
  return base::Unexpected(
      base::PathErr("read", "/proc/" + std::to_string(pid) + "/stat", f.error()));
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  auto f = ReadStat(pid);
  return f && f->Live();
}

pid_t SelfPid() { return ::getpid(); }

}  // namespace velnor::platform
