#include "lib/platform/reaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/base/files.h"
#include "lib/base/timer.h"
#include "lib/platform/internal/children.h"

namespace velnor::platform {
namespace internal {
namespace {

struct Registry {
  std::shared_mutex gate;
  std::mutex mu;  // guards owned
  // A count per id: a collected child's id may be given to a new child before the old Process
  // has disowned it.
  std::unordered_map<pid_t, int> owned;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives for the process: children may end at exit
  return *r;
}

// Whether the process's environment (NUL-separated entries) holds "VAR=tag" exactly.
bool CarriesTag(pid_t pid, std::string_view tag) {
  base::Result<std::string> env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env || env->empty()) return false;
  std::string hay(1, '\0');
  hay += *env;
  if (hay.back() != '\0') hay += '\0';
  std::string needle(1, '\0');
  needle += kTreeTagVar;
  needle += '=';
  needle += tag;
  needle += '\0';
  return hay.find(needle) != std::string::npos;
}

}  // namespace

std::string NewTreeTag() {
  static std::atomic<uint64_t> next{0};
  return std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1) + 1);
}

std::shared_mutex& StartGate() { return Reg().gate; }

void OwnChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  ++Reg().owned[pid];
}

void DisownChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  auto it = Reg().owned.find(pid);
  if (it != Reg().owned.end() && --it->second <= 0) Reg().owned.erase(it);
}

bool IsOwnedChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  return Reg().owned.contains(pid);
}

std::vector<pid_t> TaggedChildren(const std::vector<ProcessEntry>& table, std::string_view tag) {
  std::vector<pid_t> out;
  if (tag.empty()) return out;
  const pid_t self = ::getpid();
  std::set<pid_t> seen;
  for (const ProcessEntry& e : table) {
    if (e.ppid != self || !e.Live() || !CarriesTag(e.pid, tag)) continue;
    if (seen.insert(e.pid).second) out.push_back(e.pid);
    for (pid_t d : DescendantsIn(table, e.pid)) {
      if (seen.insert(d).second) out.push_back(d);
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Collects pid when it is an ended child of ours; the caller holds the start gate exclusively.
bool ReapIfEnded(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 && info.si_pid != 0;
}

}  // namespace

int ReapOrphans() {
  int reaped = 0;
  {
    std::unique_lock gate(internal::StartGate());
    // The quick look: one call tells whether any child has ended, without collecting it.
    while (true) {
      siginfo_t info{};
      int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || info.si_pid == 0) return reaped;   // no child, or none has ended
      if (internal::IsOwnedChild(info.si_pid)) break;  // its Process collects it
      if (ReapIfEnded(info.si_pid)) ++reaped;
    }
  }
  // An owned child that has ended hides the others from the quick look: find them in /proc.
  base::Result<std::vector<ProcessEntry>> table = ListProcesses();
  if (!table) return reaped;
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (const ProcessEntry& e : *table) {
    if (e.ppid == self && !e.Live()) ended.push_back(e.pid);
  }
  if (ended.empty()) return reaped;
  // An ended child keeps its id until it is collected, so a candidate still names it here; one
  // that a Process owns (or that was started since the scan) is left alone.
  std::unique_lock gate(internal::StartGate());
  for (pid_t pid : ended) {
    if (!internal::IsOwnedChild(pid) && ReapIfEnded(pid)) ++reaped;
  }
  return reaped;
}

base::Result<std::unique_ptr<OrphanReaper>> OrphanReaper::Start(std::chrono::milliseconds period) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return base::Unexpected(base::Errorf("prctl PR_SET_CHILD_SUBREAPER: %w", base::Errno(errno)));
  }
  auto r = std::unique_ptr<OrphanReaper>(new OrphanReaper());
  r->ticker_ = std::make_unique<base::Ticker>(base::Background(), period, [] { ReapOrphans(); });
  return r;
}

OrphanReaper::~OrphanReaper() { Close(); }

void OrphanReaper::Close() {
  if (ticker_ == nullptr) return;
  ticker_->Stop();
  ticker_.reset();
  ReapOrphans();
}

}  // namespace velnor::platform
