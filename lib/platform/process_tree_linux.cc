#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/platform/internal/children.h"
#include "lib/platform/internal/pidfd.h"
#include "lib/platform/process_tree.h"
#include "lib/platform/procinfo.h"

namespace velnor::platform {
namespace {

constexpr auto kClosePoll = std::chrono::milliseconds(10);
// Rounds of stopping and listing before the kill: each round stops the members found so far,
// so that a round without new members means nobody can fork any more.
constexpr int kStopRounds = 8;

// The tree's own handle on its root: signals through it reach the root and never a later
// process that was given the root's id after the root was collected, and the same holds for the
// root's group. Kernels without pidfd get the plain ids.
class RootHandle {
 public:
  explicit RootHandle(pid_t pid) : pid_(pid), fd_(internal::PidfdOpen(pid)) {}
  ~RootHandle() { Release(); }
  RootHandle(const RootHandle&) = delete;
  RootHandle& operator=(const RootHandle&) = delete;

  void Signal(int sig) const {
    if (fd_ >= 0) {
      internal::PidfdSendSignal(fd_, sig);
    } else if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }
  // The group that the root leads.
  void SignalGroup(int sig) const {
    if (pid_ > 0) internal::SignalGroupOf(fd_, pid_, sig);
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = 0;
  }

 private:
  pid_t pid_;
  int fd_;
};

// The Linux form of a tree: the root's process group, plus every process linked to a known
// member by parenthood, by a group or a session that a member leads. Members seen by one sweep
// are remembered (with their start times, so that a reused id is not taken for them), so that a
// process whose parent has gone is still found by the next one. A member that detached between
// two sweeps (a double fork with setsid) links to nothing known any more; with this process as
// its subreaper it becomes our child, and the tree's tag in its environment names it a member.
class GroupTree final : public ProcessTree {
 public:
  GroupTree(pid_t root, uint64_t root_start, std::string tag, ProcessTreeOptions opts)
      : opts_(opts), root_(root), pgid_(root), tag_(std::move(tag)), handle_(root) {
    if (root_start != 0) known_[root] = root_start;
    groups_.emplace(pgid_, root_start);
  }

  base::Status Kill() override {
    std::lock_guard lock(mu_);
    if (released_) return base::Unexpected(kErrProcessDone);
    return KillLocked();
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (released_) return {};
    if (base::Status st = KillLocked(); !st && !base::Is(st.error(), kErrProcessDone)) return st;
    const auto deadline = std::chrono::steady_clock::now() + opts_.close_wait;
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(std::vector<ProcessEntry> table, ListProcesses());
      int live = 0;
      bool unsettled = false;
      for (const ProcessEntry& m : SweepLocked(table, &unsettled)) {
        if (!m.Live()) continue;
        ++live;
        // Members born after the kill (a fork racing it) are ended here.
        if (m.pid != root_) ::kill(m.pid, SIGKILL);
      }
      handle_.Signal(SIGKILL);
      // A child that could not be told apart may be a member: look again while there is time.
      const bool late = std::chrono::steady_clock::now() >= deadline;
      if (live == 0 && (!unsettled || late)) break;
      if (late) {
        return base::Unexpected(
            base::Errorf("process tree did not exit after kill: active_processes=%d", live));
      }
      std::this_thread::sleep_for(kClosePoll);
    }
    handle_.Release();
    known_.clear();
    released_ = true;
    return {};
  }

 private:
  // The members of the tree in table (zombies included: they still link their children).
  // *unsettled is set when a child of this process could not be told apart (TaggedChildren).
  std::vector<ProcessEntry> SweepLocked(const std::vector<ProcessEntry>& table, bool* unsettled) {
    std::unordered_map<pid_t, const ProcessEntry*> by_pid;
    for (const ProcessEntry& e : table) by_pid[e.pid] = &e;
    // A group or session that has no process left is over, and so is one whose id a process
    // other than its leader holds now: a later one of that id is none of ours.
    auto over = [&](pid_t id, uint64_t leader_start, pid_t ProcessEntry::*field) {
      auto it = by_pid.find(id);
      if (it != by_pid.end() && leader_start != 0 && it->second->start_time != leader_start) {
        return true;
      }
      return std::none_of(table.begin(), table.end(),
                          [&](const ProcessEntry& e) { return e.*field == id; });
    };
    std::erase_if(groups_,
                  [&](const auto& g) { return over(g.first, g.second, &ProcessEntry::pgid); });
    std::erase_if(sessions_,
                  [&](const auto& g) { return over(g.first, g.second, &ProcessEntry::sid); });
    std::set<pid_t> members;
    for (const auto& [pid, start] : known_) {
      auto it = by_pid.find(pid);
      if (it != by_pid.end() && it->second->start_time == start) members.insert(pid);
    }
    for (pid_t adopted : internal::TaggedChildren(table, tag_, unsettled)) {
      members.insert(adopted);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (pid_t m : members) {
        const ProcessEntry& e = *by_pid[m];
        if (e.pgid == e.pid) groups_.emplace(e.pid, e.start_time);
        if (e.sid == e.pid) sessions_.emplace(e.pid, e.start_time);
      }
      for (const ProcessEntry& e : table) {
        if (members.contains(e.pid)) continue;
        if (groups_.contains(e.pgid) || sessions_.contains(e.sid) || members.contains(e.ppid)) {
          members.insert(e.pid);
          grew = true;
        }
      }
    }
    std::vector<ProcessEntry> out;
    known_.clear();
    for (pid_t m : members) {
      out.push_back(*by_pid[m]);
      known_[m] = by_pid[m]->start_time;
    }
    return out;
  }

  // Stops the tree, lists it until it cannot grow, and kills every member; kErrProcessDone when
  // no live member was found.
  base::Status KillLocked() {
    handle_.SignalGroup(SIGSTOP);
    handle_.Signal(SIGSTOP);
    std::set<pid_t> stopped;
    std::vector<ProcessEntry> members;
    base::Error list_error;
    for (int round = 0; round < kStopRounds; ++round) {
      base::Result<std::vector<ProcessEntry>> table = ListProcesses();
      if (!table) {
        list_error = table.error();
        break;
      }
      bool unsettled = false;
      members = SweepLocked(*table, &unsettled);
      bool fresh = false;
      for (const ProcessEntry& m : members) {
        if (!stopped.insert(m.pid).second) continue;
        fresh = true;
        if (m.Live() && m.pid != root_) ::kill(m.pid, SIGSTOP);
      }
      if (!fresh && !unsettled) break;
    }
    int live = 0;
    for (const ProcessEntry& m : members) {
      if (!m.Live()) continue;
      ++live;
      if (m.pid != root_) ::kill(m.pid, SIGKILL);
    }
    for (const auto& [g, leader_start] : groups_) {
      if (g == pgid_) {
        handle_.SignalGroup(SIGKILL);
      } else {
        ::kill(-g, SIGKILL);
      }
    }
    handle_.Signal(SIGKILL);
    if (list_error) return base::Unexpected(list_error);
    if (live == 0) return base::Unexpected(kErrProcessDone);
    return {};
  }

  const ProcessTreeOptions opts_;
  const pid_t root_;
  const pid_t pgid_;
  const std::string tag_;
  std::mutex mu_;  // held across each operation; guards everything below
  RootHandle handle_;
  std::map<pid_t, uint64_t> known_;  // members of the last sweep: id to start time
  // Process groups led by members (the root's among them) and sessions made by members, each
  // with its leader's start time (0: unknown).
  std::map<pid_t, uint64_t> groups_;
  std::map<pid_t, uint64_t> sessions_;
  bool released_ = false;
};

std::string StateWords(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'Z':
      return "zombie";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'X':
    case 'x':
      return "dead";
    case 'I':
      return "idle";
    case 'P':
      return "parked";
    case 'W':
      return "waking";
    case 'K':
      return "wakekill";
    default:
      return std::string("unknown-") + state;
  }
}

}  // namespace

base::Result<TreeProcess> StartProcessTree(ProcessOptions opts, ProcessTreeOptions tree_opts) {
  opts.new_process_group = true;
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Process::Start(std::move(opts)));
  // Nobody has waited for the child yet, so its id still names it (a zombie at worst).
  base::Result<ProcessEntry> root = ReadProcess(proc->Pid());
  TreeProcess out;
  out.tree = std::make_unique<GroupTree>(proc->Pid(), root ? root->start_time : 0, proc->TreeTag(),
                                         tree_opts);
  out.process = std::move(proc);
  return out;
}

std::string ProcessDiagnostic(pid_t pid) {
  base::Result<ProcessEntry> e = ReadProcess(pid);
  if (!e) {
    if (base::ErrnoOf(e.error()) == ESRCH) return "state=not_found";
    return "state_error=" + base::Quote(e.error().Message());
  }
  std::string out =
      base::Sprintf("state=%s ppid=%d pgid=%d sid=%d", StateWords(e->state),
                    static_cast<int>(e->ppid), static_cast<int>(e->pgid), static_cast<int>(e->sid));
  base::Result<std::string> wchan = base::ReadFile("/proc/" + std::to_string(pid) + "/wchan");
  if (wchan) {
    std::string_view w = base::TrimSpace(*wchan);
    out += " wchan=" + std::string(w.empty() ? "0" : w);
  }
  return out;
}

}  // namespace velnor::platform
