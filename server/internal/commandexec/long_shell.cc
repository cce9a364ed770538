// Long-lived shells: one shell process per root, session and requested shell that runs the
// session's commands one after the other, each wrapped in a script that prints a start marker
// line and an end marker line with the exit status.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/commandexec/internal/long_shell.h"
#include "server/internal/commandexec/internal/pipe_process.h"
#include "server/internal/commandexec/internal/shell.h"

namespace velnor::commandexec {
namespace internal {
namespace {

// How long the waiter gives the reader to hand over the output of a shell that ended.
constexpr auto kReaderGrace = std::chrono::milliseconds(250);
// How long closing a shell waits for its threads to end after the kill.
constexpr auto kCloseWait = std::chrono::seconds(5);

class LongShell;

// One command in a shell: the Process that StartInSession returns.
class LongShellCommand final : public Process {
 public:
  LongShellCommand(std::shared_ptr<LongShell> shell, const std::string& id);

  base::Status Interrupt() override;
  base::Status KillTree() override { return Terminate(); }
  std::shared_ptr<OutputChan> Output() override { return out_; }
  base::Status Resize(int cols, int rows) override;
  base::Status Terminate() override;
  Result Wait(const base::Context& ctx) override;
  base::Result<size_t> WriteInput(std::string_view data) override;

  // A chunk of the shell's output, from the shell's reader.
  void Consume(std::string_view chunk);
  // The shell ended under the command: exit code -1, "shell exited".
  void Abort();

 private:
  void FinishLocked(Result r);

  const std::shared_ptr<LongShell> shell_;
  const base::Time started_;
  const std::shared_ptr<OutputChan> out_ = std::make_shared<OutputChan>(kOutputQueue);
  base::Chan<Result> done_{1};
  base::Context send_ctx_;  // ends a send to a consumer that stopped reading, on Abort
  base::CancelFunc stop_sending_;
  std::atomic<bool> finished_flag_{false};
  std::mutex mu_;  // guards parser_ and finished_; held while a chunk is consumed
  MarkerParser parser_;
  bool finished_ = false;
};

// One shell process and its reader and waiter.
class LongShell : public std::enable_shared_from_this<LongShell> {
 public:
  LongShell(std::string key, std::string program, std::shared_ptr<PipeProcess> proc)
      : key_(std::move(key)),
        program_(std::move(program)),
        kind_(ShellKind(program_)),
        proc_(std::move(proc)) {}
  ~LongShell() {
    // The last owner may be one of the two threads (they keep the shell alive while they
    // run); that thread is past its last use of the shell and must not join itself.
    for (std::jthread* t : {&reader_, &waiter_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }

  const std::string& key() const { return key_; }
  const std::string& program() const { return program_; }
  PipeProcess* proc() const { return proc_.get(); }

  void StartThreads();
  bool Live() {
    std::lock_guard lock(mu_);
    return !closed_;
  }
  base::Result<std::shared_ptr<LongShellCommand>> Run(const std::string& command);
  // Marks the shell closed and kills its tree; the reader and waiter then end the command.
  base::Status Kill() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    return proc_->KillTree();
  }
  // Waits up to limit for the reader and the waiter to end (after Kill), then joins them, so
  // that nothing of the shell runs on once it is closed; false when they did not end in time.
  // The waiter ends after the shell's tree is gone, so that no process of it is left either.
  bool Finish(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(reader_mu_);
      if (!reader_cv_.wait_for(lock, limit, [this] { return reader_done_ && waiter_done_; })) {
        return false;
      }
    }
    for (std::jthread* t : {&reader_, &waiter_}) {
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
    return true;
  }
  void ClearCurrent(const LongShellCommand* cmd) {
    std::lock_guard lock(mu_);
    if (current_.get() == cmd) current_.reset();
  }

 private:
  void ReadLoop();
  void WaitLoop();
  void MarkClosed();

  const std::string key_;
  const std::string program_;
  const std::string kind_;
  const std::shared_ptr<PipeProcess> proc_;
  std::mutex mu_;  // guards current_ and closed_
  std::shared_ptr<LongShellCommand> current_;
  bool closed_ = false;
  std::mutex reader_mu_;  // guards reader_done_ and waiter_done_
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
  bool waiter_done_ = false;
  std::jthread reader_, waiter_;
};

class Manager {
 public:
  base::Result<std::shared_ptr<LongShell>> GetOrCreate(const StartRequest& req);
  void Remove(const std::string& key, const LongShell* shell) {
    std::lock_guard lock(mu_);
    auto it = shells_.find(key);
    if (it != shells_.end() && it->second.get() == shell) shells_.erase(it);
  }
  void CloseSession(const std::string& prefix);
  size_t Count() {
    std::lock_guard lock(mu_);
    return shells_.size();
  }
  std::shared_ptr<LongShell> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = shells_.find(key);
    return it == shells_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;  // guards shells_; held for table work only
  std::unordered_map<std::string, std::shared_ptr<LongShell>> shells_;
};

Manager& manager() {
  static auto* m = new Manager;  // lives for the process, as its shells do
  return *m;
}

// A reused shell gets the client's terminal width first.
void resizeForReuse(LongShell& s, int64_t cols) {
  if (s.proc()->Resize(static_cast<int>(cols), 24) && cols > 0) {
    std::this_thread::sleep_for(kResizePause);
  }
}

base::Result<std::shared_ptr<LongShell>> newLongShell(const StartRequest& req,
                                                      const std::string& key) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, commandDir(req.cwd));
  std::vector<std::string> env = CommandEnv(platform::Environ(), req.env);
  VELNOR_ASSIGN_OR_RETURN(ShellSpec spec, ChooseShell(req, env));
  std::vector<std::string> argv = LongShellArgv(spec);
  if (argv.empty()) return base::Unexpected(kErrNoConfiguredShell);
  const std::string program = argv.front();
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<PipeProcess> proc,
                          PipeProcess::Start(nullptr, PipeStart{.argv = std::move(argv),
                                                                .dir = std::move(dir),
                                                                .env = std::move(env),
                                                                .with_stdin = true}));
  auto shell = std::make_shared<LongShell>(key, program, std::move(proc));
  shell->StartThreads();
  const std::string bootstrap = LongShellBootstrap(CurrentOS(), ShellKind(program));
  if (!bootstrap.empty()) (void)shell->proc()->WriteInput(bootstrap);
  std::this_thread::sleep_for(kBootstrapPause);
  return shell;
}

base::Result<std::shared_ptr<LongShell>> Manager::GetOrCreate(const StartRequest& req) {
  const std::string key = LongShellKey(req);
  {
    std::unique_lock lock(mu_);
    auto it = shells_.find(key);
    if (it != shells_.end()) {
      std::shared_ptr<LongShell> s = it->second;
      if (s->Live()) {
        lock.unlock();
        resizeForReuse(*s, req.terminal_cols);
        return s;
      }
      shells_.erase(it);
    }
  }
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<LongShell> fresh, newLongShell(req, key));
  std::shared_ptr<LongShell> other;
  {
    std::lock_guard lock(mu_);
    auto it = shells_.find(key);
    if (it != shells_.end() && it->second->Live()) {
      other = it->second;
    } else {
      shells_[key] = fresh;
    }
  }
  if (other) {
    (void)fresh->Kill();
    resizeForReuse(*other, req.terminal_cols);
    return other;
  }
  return fresh;
}

void Manager::CloseSession(const std::string& prefix) {
  std::vector<std::shared_ptr<LongShell>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = shells_.begin(); it != shells_.end();) {
      if (it->first.starts_with(prefix)) {
        closing.push_back(std::move(it->second));
        it = shells_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : closing) (void)s->Kill();
  // Joined here, so that a closed shell's threads never outlive the caller (a process that
  // exits next would otherwise tear down what they still use).
  for (auto& s : closing) {
    if (!s->Finish(kCloseWait)) base::Logf("[shell] close.wait_timeout key=%s", s->key());
  }
}

void LongShell::StartThreads() {
  reader_ = std::jthread([self = shared_from_this()] { self->ReadLoop(); });
  waiter_ = std::jthread([self = shared_from_this()] { self->WaitLoop(); });
}

void LongShell::ReadLoop() {
  std::shared_ptr<OutputChan> out = proc_->Output();
  for (;;) {
    auto chunk = out->Recv(base::Background());
    if (!chunk || !*chunk) break;
    std::shared_ptr<LongShellCommand> cmd;
    {
      std::lock_guard lock(mu_);
      cmd = current_;
    }
    if (cmd) cmd->Consume(**chunk);
  }
  {
    std::lock_guard lock(reader_mu_);
    reader_done_ = true;
  }
  reader_cv_.notify_all();
  MarkClosed();
}

void LongShell::WaitLoop() {
  (void)proc_->Wait(base::Background());
  // What the shell left running goes with it: a background job would otherwise live on
  // unreachable, and one that holds the output pipe would keep the reader waiting for good.
  // The waiter ends only once nothing of the tree is left (or the bound passed), so a closed
  // shell leaves no dying process behind for its closer.
  if (base::Status st = proc_->CloseTree(); !st) {
    base::Logf("[shell] close.cleanup_error key=%s err=%v", key_, st.error());
  }
  {
    // Output the shell wrote before it ended still reaches the command.
    std::unique_lock lock(reader_mu_);
    reader_cv_.wait_for(lock, kReaderGrace, [this] { return reader_done_; });
  }
  MarkClosed();
  manager().Remove(key_, this);
  {
    std::lock_guard lock(reader_mu_);
    waiter_done_ = true;
  }
  reader_cv_.notify_all();
}

void LongShell::MarkClosed() {
  std::shared_ptr<LongShellCommand> cmd;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cmd = std::move(current_);
  }
  if (cmd) cmd->Abort();
}

base::Result<std::shared_ptr<LongShellCommand>> LongShell::Run(const std::string& command) {
  const std::string id = NowBase36();
  auto cmd = std::make_shared<LongShellCommand>(shared_from_this(), id);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(kErrShellExited);
    if (current_) return base::Unexpected(kErrCommandRunning);
    current_ = cmd;
  }
  auto wrote = proc_->WriteInput(ShellRunScript(kind_, StartMarker(id), command, EndPrefix(id)));
  if (!wrote) {
    ClearCurrent(cmd.get());
    return base::Unexpected(wrote.error());
  }
  return cmd;
}

LongShellCommand::LongShellCommand(std::shared_ptr<LongShell> shell, const std::string& id)
    : shell_(std::move(shell)),
      started_(base::Time::Now()),
      parser_(StartMarker(id), EndPrefix(id),
              RunScriptBreaksBeforeEnd(ShellKind(shell_->program()))) {
  std::tie(send_ctx_, stop_sending_) = base::WithCancel(base::Background());
}

void LongShellCommand::Consume(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  auto code = parser_.Consume(chunk, [this](std::string text) {
    // Waits while the queue is full; a consumer that stopped reading stalls the shell.
    (void)out_->Send(send_ctx_, std::move(text));
  });
  if (!code) return;
  const base::Time now = base::Time::Now();
  FinishLocked(Result{.shell = shell_->program(),
                      .exit_code = *code,
                      .duration = now.Sub(started_),
                      .started_at = started_,
                      .finished_at = now});
}

void LongShellCommand::Abort() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) {
    // The reader is stuck sending to a consumer that stopped reading: end that send.
    stop_sending_();
    lock.lock();
  }
  // Output held back for a marker that never came is still the command's.
  if (std::string rest = parser_.TakePending(); !rest.empty()) (void)out_->TrySend(std::move(rest));
  FinishLocked(Result{.shell = shell_->program(), .exit_code = -1, .err = kErrShellExited});
}

void LongShellCommand::FinishLocked(Result r) {
  if (finished_) return;
  finished_ = true;
  finished_flag_ = true;
  if (r.started_at.IsZero()) r.started_at = started_;
  if (r.finished_at.IsZero()) r.finished_at = base::Time::Now();
  if (r.duration == base::Duration::zero()) r.duration = r.finished_at.Sub(r.started_at);
  shell_->ClearCurrent(this);
  out_->Close();
  (void)done_.TrySend(std::move(r));
  done_.Close();
}

base::Status LongShellCommand::Interrupt() {
  if (finished_flag_) return {};
  return shell_->proc()->Interrupt();
}

base::Status LongShellCommand::Terminate() {
  if (finished_flag_) return {};
  return shell_->Kill();
}

base::Status LongShellCommand::Resize(int cols, int rows) {
  return shell_->proc()->Resize(cols, rows);
}

Result LongShellCommand::Wait(const base::Context& ctx) {
  auto r = done_.Recv(ctx);
  if (!r) return Result{.exit_code = -1, .err = r.error()};
  if (!*r) return Result{};
  return std::move(**r);
}

base::Result<size_t> LongShellCommand::WriteInput(std::string_view data) {
  return shell_->proc()->WriteInput(data);
}

}  // namespace

std::string LongShellKey(const StartRequest& req) {
  return base::Trimmed(req.root_id) + "::" + base::Trimmed(req.session_key) +
         "::" + base::Trimmed(req.shell);
}

size_t LongShellCount() { return manager().Count(); }
bool HasLongShell(const std::string& key) { return manager().Find(key) != nullptr; }
int LongShellPid(const std::string& key) {
  auto s = manager().Find(key);
  return s ? s->proc()->Pid() : 0;
}

}  // namespace internal

base::Result<ProcessPtr> StartInSession(const base::Context& ctx, StartRequest req) {
  if (base::TrimSpace(req.root_id).empty() || base::TrimSpace(req.session_key).empty()) {
    return Start(ctx, std::move(req));
  }
  const std::string command(base::TrimSpace(req.command));
  if (command.empty()) return base::Unexpected(kErrCommandRequired);
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<internal::LongShell> shell,
                          internal::manager().GetOrCreate(req));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<internal::LongShellCommand> cmd, shell->Run(command));
  return ProcessPtr(std::move(cmd));
}

void CloseSession(std::string_view root_id, std::string_view session_key) {
  const std::string root(base::TrimSpace(root_id)), key(base::TrimSpace(session_key));
  if (root.empty() || key.empty()) return;
  internal::manager().CloseSession(root + "::" + key + "::");
}

void CloseAllSessions() { internal::manager().CloseSession(""); }

}  // namespace velnor::commandexec
