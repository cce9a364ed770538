// A shell child with pipes behind the Process interface. On Linux it leads a process group of
// its own: Interrupt (SIGINT, what a terminal's Ctrl-C sends to its foreground group) and
// Terminate (SIGTERM) signal that group, KillTree ends the group and every
// descendant. (The Windows form of the same contract is a hidden child with the creation flags
// of shell.h, the byte 0x03 on its input as the interrupt and "taskkill /T /F" as the tree
// kill; it is not built here.)
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/fd.h"
#include "lib/platform/process.h"
#include "lib/platform/process_tree.h"
#include "server/internal/commandexec/commandexec.h"

namespace velnor::commandexec::internal {

// Chunks of at most this size leave the pipe reader; the output queue holds 32 of them.
inline constexpr size_t kReadChunk = 16384;
inline constexpr size_t kOutputQueue = 32;

struct PipeStart {
  std::vector<std::string> argv;  // argv[0] is the shell program
  std::string dir;
  std::vector<std::string> env;  // the whole environment
  bool with_stdin = false;       // long-lived shells keep a writer on the child's input
};

// The working directory of a shell child: the trimmed request's, else the current one, made
// absolute.
base::Result<std::string> commandDir(std::string_view cwd);

class PipeProcess final : public Process {
 public:
  // Starts the child; with ctx, the child's tree is killed when ctx ends first.
  static base::Result<std::shared_ptr<PipeProcess>> Start(const base::Context* ctx,
                                                          PipeStart start);
  // Kills what is left of the tree and joins the threads.
  ~PipeProcess() override;

  base::Status Interrupt() override;
  base::Status KillTree() override;
  std::shared_ptr<OutputChan> Output() override { return out_; }
  base::Status Resize(int cols, int rows) override;
  base::Status Terminate() override;
  Result Wait(const base::Context& ctx) override;
  base::Result<size_t> WriteInput(std::string_view data) override;

  // Ends whatever is left of the tree and waits, within a bound, until none of it is left (the
  // tree's Close): a SIGKILL alone does not mean its target has died yet.
  base::Status CloseTree() { return tree_->Close(); }

  bool Exited() const { return exited_.load(); }
  int Pid() const { return proc_->Pid(); }

 private:
  PipeProcess() = default;
  void ReadLoop(platform::FileDesc fd);
  void WaitLoop();

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<platform::ProcessTree> tree_;
  std::string shell_;
  base::Time started_;
  std::shared_ptr<OutputChan> out_ = std::make_shared<OutputChan>(kOutputQueue);
  base::Chan<Result> done_{1};
  std::atomic<bool> exited_{false};
  std::atomic<int> readers_{0};
  std::mutex stdin_mu_;  // guards stdin_ writes
  platform::FileDesc stdin_;
  base::Context ctx_;  // ends with the object: stops blocked reads, sends and waits
  base::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
};

}  // namespace velnor::commandexec::internal
