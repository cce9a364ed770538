/*
 * Runs one command as a child process tree with standard output and standard error on one pipe.
 * PipeProcess::Start launches the tree and two threads: one moves output from the pipe into a
 * queue, the other waits for the process and publishes a single Result. Signals from the caller go
 * to the process group or the tree, while input is written under a lock of its own. The destructor
 * ends the tree and joins both threads. The free Start at the end turns a request into directory,
 * environment, shell and argument list, and hands them over.
 */
#include "server/internal/commandexec/internal/pipe_process.h"

#include <signal.h>

#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/commandexec/internal/shell.h"

namespace velnor::commandexec {
namespace internal {

base::Result<std::shared_ptr<PipeProcess>> PipeProcess::Start(const base::Context* ctx,
                                                              PipeStart start) {
  platform::ProcessOptions opts;
  opts.argv = std::move(start.argv);
  opts.env = std::move(start.env);
  opts.dir = std::move(start.dir);
  opts.stdin_io = start.with_stdin ? platform::Stdio::Pipe() : platform::Stdio::Null();
  opts.stdout_io = platform::Stdio::Pipe();
  // One pipe for both streams keeps their order as the child wrote it: a line on standard
  // error before the end marker on standard output arrives before it.
  opts.stderr_io = platform::Stdio::SameAsStdout();
  opts.new_process_group = true;
  std::string shell = opts.argv.front();

  auto p = std::shared_ptr<PipeProcess>(new PipeProcess());
  p->shell_ = std::move(shell);
  // The threads' context does not derive from the caller's. When the caller's is done, the tree is
  // killed instead, so the threads can still drain the pipe and deliver the result.
  std::tie(p->ctx_, p->cancel_) = base::WithCancel(base::Background());
  p->started_ = base::Time::Now();
  VELNOR_ASSIGN_OR_RETURN(platform::TreeProcess started,
                          platform::StartProcessTree(std::move(opts)));
  p->proc_ = std::move(started.process);
  p->tree_ = std::move(started.tree);
  p->stdin_ = std::move(p->proc_->Stdin());
  // Set before the read thread exists, because ReadLoop closes the output queue when it takes this
  // count from 1 to 0.
  p->readers_ = 1;
  PipeProcess* self = p.get();
  // The threads hold a plain pointer, not a shared one, so they do not keep the object alive; the
  // destructor joins them before the members go.
  p->threads_.emplace_back(
      [self, fd = std::move(p->proc_->Stdout())]() mutable { self->ReadLoop(std::move(fd)); });
  p->threads_.emplace_back([self] { self->WaitLoop(); });
  if (ctx != nullptr) p->proc_->KillTreeWhenDone(*ctx);
  return p;
}

PipeProcess::~PipeProcess() {
  // The order matters: kill the tree, cancel the context so that a blocked read or wait returns,
  // then join. After a failed start tree_ is null and there are no threads.
  if (tree_ && !exited_.load()) (void)tree_->Kill();
  cancel_();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void PipeProcess::ReadLoop(platform::FileDesc fd) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    auto n = fd.Read(ctx_, std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    if (!out_->Send(ctx_, buf.substr(0, *n))) break;
  }
  // The last reader to finish closes the queue.
  if (readers_.fetch_sub(1) == 1) out_->Close();
}

void PipeProcess::WaitLoop() {
  auto st = proc_->Wait(ctx_);
  Result r;
  r.shell = shell_;
  r.started_at = started_;
  r.finished_at = base::Time::Now();
  r.duration = r.finished_at.Sub(r.started_at);
  if (st) {
    // A process ended by a signal has no exit code of its own and reports -1.
    r.exit_code = st->signal == 0 ? st->code : -1;
    r.err = platform::ExitErr(*st);
  } else {
    r.exit_code = -1;
    r.err = st.error();
  }
  (void)done_.TrySend(std::move(r));
  done_.Close();
  exited_ = true;
}

base::Status PipeProcess::Interrupt() {
  auto st = proc_->SignalGroup(SIGINT);
  if (!st && base::Is(st.error(), platform::kErrProcessDone)) return {};
  return st;
}

base::Status PipeProcess::Terminate() {
  auto st = proc_->SignalGroup(SIGTERM);
  if (!st && base::Is(st.error(), platform::kErrProcessDone)) return {};
  return st;
}

base::Status PipeProcess::KillTree() {
  auto st = tree_->Kill();
  if (!st && base::Is(st.error(), platform::kErrProcessDone)) return {};
  return st;
}

base::Status PipeProcess::Resize(int, int) { return {}; }

Result PipeProcess::Wait(const base::Context& ctx) {
  auto r = done_.Recv(ctx);
  // An error from Recv becomes exit code -1 with that error. Once the single result is taken, the
  // closed queue yields an empty Result.
  if (!r) return Result{.exit_code = -1, .err = r.error()};
  if (!*r) return Result{};
  return std::move(**r);
}

base::Result<size_t> PipeProcess::WriteInput(std::string_view data) {
  std::lock_guard lock(stdin_mu_);
  if (!stdin_.valid()) return 0;
  VELNOR_RETURN_IF_ERROR(stdin_.WriteAll(ctx_, data));
  return data.size();
}

base::Result<std::string> commandDir(std::string_view cwd) {
  std::string dir(base::TrimSpace(cwd));
  return base::paths::Abs(dir.empty() ? "." : dir);
}

}  // namespace internal

base::Result<ProcessPtr> Start(const base::Context& ctx, StartRequest req) {
  const std::string command(base::TrimSpace(req.command));
  if (command.empty()) return base::Unexpected(kErrCommandRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string dir, internal::commandDir(req.cwd));
  // Built before the shell is chosen, since the default shell is read from SHELL in this merged
  // environment.
  std::vector<std::string> env = internal::CommandEnv(platform::Environ(), req.env);
  VELNOR_ASSIGN_OR_RETURN(ShellSpec shell, internal::ChooseShell(req, env));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<internal::PipeProcess> p,
                          internal::PipeProcess::Start(
                              &ctx, internal::PipeStart{.argv = internal::ShellCommandArgv(
                                                            internal::CurrentOS(), shell, command),
                                                        .dir = std::move(dir),
                                                        .env = std::move(env)}));
  return ProcessPtr(std::move(p));
}

}  // namespace velnor::commandexec
