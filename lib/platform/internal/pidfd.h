// Process descriptors (Linux 5.3 and later): a handle on one process that never names a later
// process given the same id. Through syscall(): glibc 2.36 declares the wrappers without C
// linkage for C++.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velnor::platform::internal {

// -1 when the kernel has no process descriptors (or pid is gone).
inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int PidfdSendSignal(int pidfd, int sig, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// Whether pidfd_send_signal takes the process-group flag (Linux 6.9 and later): then a group
// is signalled safely through its leader's descriptor also after the leader was collected.
// VELNOR_PIDFD_NO_GROUP_SIGNALS=1 makes this false, so that the older kernels' way can be run
// on a newer kernel.
inline bool PidfdSignalsGroups() {
  static const bool supported = [] {
    if (const char* off = ::getenv("VELNOR_PIDFD_NO_GROUP_SIGNALS"); off && *off == '1') {
      return false;
    }
    int self = PidfdOpen(::getpid());
    if (self < 0) return false;
    // Signal 0 to this process's own group: only the checks run.
    bool ok = PidfdSendSignal(self, 0, 1u << 2) == 0 || errno != EINVAL;
    ::close(self);
    return ok;
  }();
  return supported;
}

// Sends sig to the process group that the process of pidfd leads, also after that process was
// collected: the descriptor holds the group's identity, so a later group that was given the same
// id is never reached. Kernels before 6.9 know no such flag; there the group is signalled by its
// id only while the leader is not collected (a zombie at most), which keeps that id from being
// reused. 0, or -1 with errno (ESRCH: the group cannot be signalled safely, or is empty).
inline int SignalGroupOf(int pidfd, pid_t pgid, int sig) {
  constexpr unsigned kSignalProcessGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
  if (pidfd < 0) return ::kill(-pgid, sig);
  if (PidfdSignalsGroups()) {
    if (PidfdSendSignal(pidfd, sig, kSignalProcessGroup) == 0) return 0;
    if (errno != EINVAL) return -1;
  }
  if (PidfdSendSignal(pidfd, 0) != 0) return -1;
  return ::kill(-pgid, sig);
}

}  // namespace velnor::platform::internal
