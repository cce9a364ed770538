/*
 * Stores at most one running process per agent name and opens chat sessions on it. Opens go
 * through GetOrCreateProcess, which starts a child and waits for its handshake with the mutex
 * released, then stores it. Close and CloseAll take entries out of the maps under the mutex and do
 * the slow closing after releasing it. A handshake under way is listed in starting_, so a close
 * can cancel it, and the open that started the child then closes it. Once closed_ is set it stays
 * set, and later opens fail.
 */
#include "server/internal/agent/acp/runtime.h"

#include <thread>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/internal/process.h"
#include "server/internal/agent/acp/internal/session.h"

namespace velnor::agent::acp {

namespace {

// After a close, the process's last words on standard error are awaited this long.
constexpr auto kCloseHintWait = std::chrono::milliseconds(750);
constexpr auto kCloseHintPoll = std::chrono::milliseconds(25);
// An agent that has not answered initialize by then is taken as hung.
constexpr auto kInitializeTimeout = std::chrono::seconds(60);

base::Error RuntimeClosed() { return base::NewError("agent runtime closed"); }

base::Error ClosedWhileStarting() {
  return base::NewError("agent process closed before it answered initialize");
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

Runtime::Runtime(base::Context process_ctx) : process_ctx_(std::move(process_ctx)) {}

// CloseAll may have run before; a repeated call finds the maps empty and does nothing more.
Runtime::~Runtime() { CloseAll(); }

std::shared_ptr<Runtime> NewRuntime(const base::Context& process_ctx) {
  return std::make_shared<Runtime>(process_ctx);
}

void RegisterRuntime(agent::Runtimes* runtimes) {
  runtimes->acp = [](const base::Context& ctx) -> std::shared_ptr<agent::ACPRuntime> {
    return NewRuntime(ctx);
  };
}

// A live stored process is returned whatever command or arguments the input now carries. Nothing
// reserves the name during a handshake, so two opens may each start a child: the first to finish
// is stored, the other closes its own and returns the stored one.
base::Result<ProcessPtr> Runtime::GetOrCreateProcess(const base::Context& ctx,
                                                     const agent::ACPRuntimeOpenInput& in) {
  ProcessPtr ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(RuntimeClosed());
    auto it = processes_.find(in.agent_name);
    if (it != processes_.end()) {
      // A process whose connection ended answers nothing: the agent gets a new one.
      if (!it->second->ConnectionEnded()) return it->second;
      // Moved out under the lock, so only one caller closes it, and does so once the lock is
      // released.
      ended = std::move(it->second);
      processes_.erase(it);
    }
  }
  if (ended) {
    if (base::Status st = ended->Close(); !st) {
      base::Logf("[agent/acp] process.replace.close_error agent=%s err=%v", ended->AgentLabel(),
                 st.error());
    }
    base::Logf("[agent/acp] process.replaced agent=%s reason=connection_ended",
               ended->AgentLabel());
  }
  // The child lives under the runtime's context, whoever starts it; only the wait for its
  // handshake follows the caller, so that a cancelled or abandoned open ends the wait.
  VELNOR_ASSIGN_OR_RETURN(ProcessPtr fresh,
                          Process::Start(process_ctx_, ProcessSpec{.agent_name = in.agent_name,
                                                                   .command = in.command,
                                                                   .args = in.args,
                                                                   .cwd = in.cwd,
                                                                   .env = in.env}));
  auto [bounded, stop_bound] = base::WithTimeout(ctx, kInitializeTimeout);
  // A second layer over the deadline lets a close end the wait with its own cause, which
  // handshake.Err() gives back below.
  auto [handshake, end_handshake] = base::WithCancel(bounded);
  // Ids start at 1, so 0 afterwards means the runtime closed while the child was being started.
  uint64_t start_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      start_id = ++next_start_;
      starting_[start_id] = Starting{.agent_name = in.agent_name, .cancel = end_handshake};
    }
  }
  if (start_id == 0) {
    (void)fresh->Close();
    return base::Unexpected(RuntimeClosed());
  }
  base::Status initialized = fresh->Initialize(handshake);

  ProcessPtr stored;
  bool kept = false;
  base::Error failure;
  {
    std::lock_guard lock(mu_);
    starting_.erase(start_id);
    // A cancel can land just after a successful answer; without the Done() check, a process whose
    // agent was closed would be stored.
    if (!initialized || handshake.Done()) {
      // Whatever ended the wait says why, before the connection's own words for it.
      if (base::Error e = ctx.Err()) {
        failure = e;
      } else if (base::Error cause = handshake.Err();
                 cause && !base::Is(cause, base::kDeadlineExceeded)) {
        failure = cause;
      } else if (base::Is(bounded.Err(), base::kDeadlineExceeded)) {
        failure = base::Errorf("agent did not answer initialize within %s",
                               base::DurationString(kInitializeTimeout));
      } else {
        failure = initialized.error();
      }
    } else if (closed_) {
      // CloseAll sets closed_ before it cancels handshakes, so an open can get here uncancelled.
      // Storing now would leave a process in a map already emptied.
      failure = RuntimeClosed();
    } else {
      // emplace keeps an existing entry, so stored may be another open's process; kept is then
      // false and fresh is closed below.
      auto [it, inserted] = processes_.emplace(in.agent_name, fresh);
      stored = it->second;
      kept = inserted;
    }
  }
  stop_bound();  // frees the deadline's timer; how the handshake ended has been read above
  if (kept) return stored;
  // The handshake failed, another open stored a process meanwhile, or the runtime closed: this
  // process is not needed.
  (void)fresh->Close();
  if (failure) return base::Unexpected(failure);
  return stored;
}

// The caller must hold mu_. The cancels are returned, not called, so that they can run after the
// lock is released.
std::vector<base::CancelFunc> Runtime::TakeStartingLocked(const std::string* name) {
  std::vector<base::CancelFunc> taken;
  for (auto it = starting_.begin(); it != starting_.end();) {
    if (name == nullptr || it->second.agent_name == *name) {
      taken.push_back(it->second.cancel);
      it = starting_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

base::Status Runtime::StartProcess(const base::Context& ctx, const agent::ACPRuntimeOpenInput& in) {
  VELNOR_ASSIGN_OR_RETURN(ProcessPtr proc, GetOrCreateProcess(ctx, in));
  (void)proc;
  return {};
}

base::Result<agent::SessionPtr> Runtime::OpenSession(const base::Context& ctx,
                                                     const agent::ACPRuntimeOpenInput& in) {
  // Checked before a process is started; a key of blanks passes.
  if (in.session_key.empty()) return base::Unexpected(base::NewError("session key required"));
  VELNOR_ASSIGN_OR_RETURN(ProcessPtr proc, GetOrCreateProcess(ctx, in));
  if (!Blank(in.agent_session_id)) {
    VELNOR_RETURN_IF_ERROR(proc->ResumeSession(ctx, in.session_key, in.agent_session_id, in.cwd));
  } else {
    VELNOR_RETURN_IF_ERROR(proc->NewSession(ctx, in.session_key, in.root_path));
  }
  // The macros return from the function around them; the lambda keeps a failed setting here, so
  // the session can be forgotten before the error goes out.
  base::Status applied = [&]() -> base::Status {
    if (!Blank(in.model)) VELNOR_RETURN_IF_ERROR(proc->SetModel(ctx, in.session_key, in.model));
    if (!Blank(in.mode)) VELNOR_RETURN_IF_ERROR(proc->SetMode(ctx, in.session_key, in.mode));
    if (!Blank(in.effort)) {
      VELNOR_RETURN_IF_ERROR(proc->SetThoughtLevel(ctx, in.session_key, in.effort));
    }
    return {};
  }();
  if (!applied) {
    proc->ForgetSession(in.session_key);
    return base::Unexpected(applied.error());
  }
  std::shared_ptr<logs::AgentLogger> log =
      logs::NewAgentLogger(in.root_path, in.session_key, in.agent_name);
  return std::make_shared<Session>(std::move(proc), in.session_key, std::move(log));
}

base::Status Runtime::Close(const std::string& agent_name) {
  if (Blank(agent_name)) return {};
  ProcessPtr proc;
  std::vector<base::CancelFunc> starting;
  {
    std::lock_guard lock(mu_);
    // A process still in its handshake is closed by the open that started it, once the wait
    // has ended.
    starting = TakeStartingLocked(&agent_name);
    auto it = processes_.find(agent_name);
    if (it != processes_.end()) {
      proc = std::move(it->second);
      processes_.erase(it);
    }
    // Drops the hint of an earlier close, so it can't be taken for this one's.
    close_hints_.erase(agent_name);
  }
  for (const base::CancelFunc& cancel : starting) cancel.Cancel(ClosedWhileStarting());
  if (!proc) return {};
  base::Status closed = proc->Close();
  // Its last words may still be on their way through standard error.
  const auto deadline = std::chrono::steady_clock::now() + kCloseHintWait;
  std::optional<std::string> hint;
  // Looks at least once, then every 25 ms for about 750 ms; a process that left no hint costs the
  // whole wait.
  while (true) {
    hint = proc->RecentStderrHint();
    if (hint || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(kCloseHintPoll);
  }
  if (hint) {
    std::lock_guard lock(mu_);
    close_hints_[agent_name] = *hint;
  }
  return closed;
}

// A hint is handed out once: reading it removes it, and a second call returns nothing.
std::optional<std::string> Runtime::RecentCloseHint(const std::string& agent_name) {
  if (Blank(agent_name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = close_hints_.find(agent_name);
  if (it == close_hints_.end() || Blank(it->second)) return std::nullopt;
  std::string hint = std::move(it->second);
  close_hints_.erase(it);
  return hint;
}

void Runtime::CloseAll() {
  std::map<std::string, ProcessPtr> taken;
  std::vector<base::CancelFunc> starting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(processes_);
    starting = TakeStartingLocked(nullptr);
  }
  for (const base::CancelFunc& cancel : starting) cancel.Cancel(RuntimeClosed());
  // The jthreads join when this vector goes out of scope, so processes close in parallel and
  // CloseAll returns only after the slowest.
  std::vector<std::jthread> closers;
  for (auto& [name, proc] : taken) {
    closers.emplace_back([p = proc] {
      if (base::Status st = p->Close(); !st) {
        base::Logf("[agent/acp] process.close_all.error agent=%s err=%v", p->AgentLabel(),
                   st.error());
      }
    });
  }
}

// Processes still in their handshake are not listed; one that ended by itself remains in the map
// until it is closed or replaced.
std::map<std::string, int64_t> Runtime::ProcessIDs() {
  std::map<std::string, int64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, proc] : processes_) {
    if (int64_t pid = proc->ProcessID(); pid > 0) out[name] = pid;
  }
  return out;
}

}  // namespace velnor::agent::acp
