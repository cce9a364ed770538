// A child process together with everything it starts, ended as one. The tree is the unit an
// agent program runs in: killing it ends the program and every helper the program started, and
// closing it waits until nothing of it is left. On Linux the child leads a process group of its
// own from before its first instruction (so no early descendant escapes the start), and ending
// the tree kills that group and every descendant found in /proc, also those that left the group
// or made sessions of their own (setsid), and those that detached from the tree altogether (a
// double fork) once this process adopted them as their subreaper (OrphanReaper). A Windows build
// keeps the same contract with a job object that ends its processes when its last handle closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/errors.h"
#include "lib/platform/process.h"

namespace velnor::platform {

class ProcessTree {
 public:
  virtual ~ProcessTree() = default;
  // Ends every process of the tree at once without waiting for them; kErrProcessDone when no
  // process of the tree is left (or the tree was released by Close).
  virtual base::Status Kill() = 0;
  // Ends whatever is left of the tree, waits for it to be gone and releases the tree; later
  // calls succeed at once. When processes are still alive after the wait: "process tree did not
  // exit after kill: active_processes=N", and the tree stays for another Close.
  virtual base::Status Close() = 0;
};

struct ProcessTreeOptions {
  // How long Close waits for the tree to be gone after killing it.
  std::chrono::milliseconds close_wait{5000};
};

// A started child and the tree it is the root of. The Process waits for and collects the child
// as usual; the tree ends the child's descendants too.
struct TreeProcess {
  std::unique_ptr<Process> process;
  std::unique_ptr<ProcessTree> tree;
};

// Starts the child as the root of a new tree (opts.new_process_group is always taken as true).
// A failed start leaves no child behind and returns Process::Start's error.
base::Result<TreeProcess> StartProcessTree(ProcessOptions opts, ProcessTreeOptions tree_opts = {});

// A short text about a process for the log of one that would not end, in key=value form:
// "state=sleeping ppid=1 pgid=40 sid=40 wchan=do_wait"; "state=not_found" when there is no such
// process, `state_error="..."` when it cannot be read.
std::string ProcessDiagnostic(pid_t pid);

}  // namespace velnor::platform
