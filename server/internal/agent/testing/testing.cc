/*
 * Implements scripted sessions and the runtimes that open them, so tests can decide when a call
 * blocks, fails or succeeds and then read back what was asked. A runtime's OpenSession records its
 * input and passes the request to its FakeOpener, which makes a FakeSession, keeps a pointer to it
 * and returns it. Calls that can be held copy the gate pointer under the object's mutex and wait
 * after releasing it, so setters keep working in the meantime. Counters are raised before such a
 * wait, which lets a test know that a call has arrived before it opens the gate.
 */
#include "server/internal/agent/testing/testing.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::agent::testing {

// ---- Gate, Counter ----

void Gate::Open() {
  std::lock_guard lock(mu_);
  // The flag stays set, so a thread that calls Wait after the opening passes at once instead of
  // missing the notification.
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait() {
  std::unique_lock lock(mu_);
  // Returns the predicate's final value: true once opened, false if kWait ran out first. The
  // predicate also absorbs spurious wakeups.
  return cv_.wait_for(lock, kWait, [&] { return open_; });
}

void Counter::Inc() {
  std::lock_guard lock(mu_);
  ++n_;
  // Waiters may want different counts, so all are woken: at 2, a waiter for 2 leaves and one for 3
  // sleeps on.
  cv_.notify_all();
}

int Counter::Get() {
  std::lock_guard lock(mu_);
  return n_;
}

bool Counter::WaitAtLeast(int n) {
  std::unique_lock lock(mu_);
  // "At least" lets a waiter succeed even when several events happened before it woke; a count
  // already reached returns at once.
  return cv_.wait_for(lock, kWait, [&] { return n_ >= n; });
}

// ---- sessions ----

FakeSession::FakeSession(std::string runtime, std::string key, int serial)
    : runtime_(std::move(runtime)),
      key_(std::move(key)),
      serial_(serial),
      session_id_(runtime_ + "-" + std::to_string(serial_)) {}

base::Status FakeSession::Close() {
  // Counted before the gate, so a waiting test learns that a close has begun even while it is
  // held.
  close_entered.Inc();
  std::shared_ptr<Gate> gate;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    gate = close_gate_;
    // The outcome is fixed before the wait, so FailCloses called during a hold affects later
    // closes only. After FailCloses(2) two closes fail and the third succeeds.
    if (close_failures_ > 0) {
      --close_failures_;
      err = base::NewError("close refused");
    }
  }
  if (gate && !gate->Wait()) return base::Unexpected(base::NewError("gate never opened"));
  // A refused close does not raise closes_, so the session still counts as open and keeps
  // answering catalogue calls.
  if (err) return base::Unexpected(err);
  closes_.fetch_add(1);
  return {};
}

void FakeSession::FailCloses(int n) {
  std::lock_guard lock(mu_);
  // Sets the number of failures still to come rather than adding to it; 0 cancels those left.
  close_failures_ = n;
}

void FakeSession::HoldCloses(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mu_);
  // Applies to closes that start later; one already waiting holds its own pointer to the earlier
  // gate. A null pointer removes the hold.
  close_gate_ = std::move(gate);
}

void FakeSession::HoldCatalog(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mu_);
  catalog_gate_ = std::move(gate);
}

void FakeSession::SetCatalog(FakeCatalog c) {
  std::lock_guard lock(mu_);
  catalog_ = std::move(c);
}

void FakeSession::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  // Replaces the id built by the constructor, such as "codex-1" for runtime "codex" and serial 1.
  session_id_ = std::move(id);
}

base::Status FakeSession::AnswerQuestion(const base::Context&, const types::AskUserAnswer&) {
  return {};
}

base::Status FakeSession::CancelCurrentTurn() { return {}; }

base::Result<types::ContextWindow> FakeSession::ContextWindow(const base::Context&) {
  return types::ContextWindow{};
}

std::string FakeSession::CurrentModel() { return ""; }

base::Result<types::CommandList> FakeSession::ListCommands(const base::Context&) {
  // Checked before Catalog(), so a call on a closed session is neither counted nor held at the
  // gate.
  if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
  return Catalog().commands;
}

base::Result<types::ModelList> FakeSession::ListModels(const base::Context&) {
  if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
  // One copy supplies both the flag and the models, and the throw happens with no lock held.
  FakeCatalog c = Catalog();
  if (c.throw_in_list_models) throw std::runtime_error("model list exploded");
  return c.models;
}

base::Result<types::ModeList> FakeSession::ListModes(const base::Context&) {
  if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
  return Catalog().modes;
}

// The handler is dropped, so nothing is reported through it.
void FakeSession::OnUpdate(types::UpdateHandler) {}

base::Status FakeSession::SendMessage(const base::Context&, const std::string&) { return {}; }

std::string FakeSession::SessionID() {
  std::lock_guard lock(mu_);
  return session_id_;
}

base::Status FakeSession::SetMode(const base::Context&, const std::string&) { return {}; }

base::Status FakeSession::SetModel(const base::Context&, const std::string&) { return {}; }

base::Status FakeSession::SetPlanMode(const base::Context&, bool on) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so set_plan_modes() also lists refused requests.
  set_plan_modes_.push_back(on);
  if (fail_set_plan_mode_) {
    // The exchange clears the scripted error, so it refuses one call only and leaves plan_mode_ as
    // it was. After FailSetPlanMode, two calls with true give one error and one success, and the
    // record holds true twice.
    base::Error e = std::exchange(fail_set_plan_mode_, base::Error());
    return base::Unexpected(e);
  }
  plan_mode_ = on;
  return {};
}

bool FakeSession::PlanMode() {
  std::lock_guard lock(mu_);
  return plan_mode_;
}

void FakeSession::SetOpenedPlanMode(bool on) {
  // Sets the starting state without recording it, so set_plan_modes() shows only what was
  // requested through SetPlanMode.
  std::lock_guard lock(mu_);
  plan_mode_ = on;
}

std::vector<bool> FakeSession::set_plan_modes() {
  std::lock_guard lock(mu_);
  return set_plan_modes_;
}

void FakeSession::FailSetPlanMode(base::Error e) {
  std::lock_guard lock(mu_);
  fail_set_plan_mode_ = std::move(e);
}

FakeCatalog FakeSession::Catalog() {
  catalog_calls.Inc();
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    gate = catalog_gate_;
  }
  // The result is ignored: if the limit passes, the catalogue is returned anyway, whereas Close
  // reports an error.
  if (gate) (void)gate->Wait();
  // Read after the wait, so a SetCatalog made while the call was held decides its answer.
  std::lock_guard lock(mu_);
  return catalog_;
}

base::Result<types::RuntimeDefaults> FakeDefaultsSession::RuntimeDefaults(const base::Context&) {
  // Goes through Catalog(), so reading defaults is counted in catalog_calls and held by the same
  // gate as the lists.
  return Catalog().defaults;
}

FakeProcessSession::FakeProcessSession(std::string runtime, std::string key, int serial,
                                       int64_t pid)
    : FakeSession(std::move(runtime), std::move(key), serial), pid_(pid) {}

std::shared_ptr<FakeSession> AsFake(const SessionPtr& s) {
  // Gives null when the session is not a FakeSession.
  return std::dynamic_pointer_cast<FakeSession>(s);
}

// ---- FakeOpener ----

base::Result<SessionPtr> FakeOpener::Open(const base::Context& ctx, const std::string& key,
                                          const std::string& agent_name,
                                          const std::string& agent_session_id, bool plan_mode) {
  opens_started.Inc();
  std::shared_ptr<Gate> gate;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    gate = open_gate_;
    // An open failure comes first and leaves the resume failure unused. After FailOpens(1) and
    // FailResumes(1), a resuming caller first gets "failed to start", then "no conversation", and
    // succeeds on the third try.
    if (open_failures_ > 0) {
      --open_failures_;
      err = base::NewError(name_ + " failed to start");
    } else if (!agent_session_id.empty() && resume_failures_ > 0) {
      --resume_failures_;
      err = base::NewError("no conversation " + agent_session_id);
    }
  }
  if (gate && !gate->Wait()) return base::Unexpected(base::NewError("gate never opened"));
  if (err) return base::Unexpected(err);
  // Checked after the gate, so a context cancelled while the open was held makes it fail.
  if (ctx.Done()) return base::Unexpected(ctx.Err());
  // Numbering and storing happen under one lock, so sessions_ is in serial order even with
  // concurrent opens. The maker runs under it too and must not call this opener's locking methods,
  // as the mutex is not recursive.
  std::lock_guard lock(mu_);
  FakeOpenRequest req{key, agent_name, agent_session_id, ++serial_, plan_mode};
  std::shared_ptr<FakeSession> s;
  if (maker_) s = maker_(req);
  // A maker may return null to get the plain session for that request.
  if (!s) s = std::make_shared<FakeSession>(name_, key, req.serial);
  // Applied after the maker, so the resumed id wins over whatever id the maker gave.
  if (!agent_session_id.empty()) s->SetSessionID(agent_session_id);
  s->SetOpenedPlanMode(plan_mode);
  sessions_.push_back(s);
  return SessionPtr(s);
}

void FakeOpener::HoldOpens(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mu_);
  open_gate_ = std::move(gate);
}

void FakeOpener::FailOpens(int n) {
  std::lock_guard lock(mu_);
  open_failures_ = n;
}

void FakeOpener::FailResumes(int n) {
  std::lock_guard lock(mu_);
  resume_failures_ = n;
}

void FakeOpener::SetMaker(Maker m) {
  std::lock_guard lock(mu_);
  maker_ = std::move(m);
}

std::vector<std::shared_ptr<FakeSession>> FakeOpener::sessions() {
  std::lock_guard lock(mu_);
  // The vector is a copy, but its pointers lead to the live sessions.
  return sessions_;
}

int FakeOpener::opened() {
  std::lock_guard lock(mu_);
  // Counts sessions made, not attempts: failed opens leave serial_ alone, while opens_started
  // includes them.
  return serial_;
}

// ---- runtimes ----

namespace {

// Keeps the open input, then opens through the runtime's opener.
template <class Input>
base::Result<SessionPtr> RecordAndOpen(const base::Context& ctx, const Input& in, std::mutex& mu,
                                       std::vector<Input>& inputs, FakeOpener& opener) {
  {
    // The lock ends before Open, which may block on a gate; holding it would also block the
    // runtime's other methods that use mu. Inputs of opens that later fail are kept as well.
    std::lock_guard lock(mu);
    inputs.push_back(in);
  }
  bool plan_mode = false;
  // Decided for each Input type at compile time; without the field the assignment is discarded and
  // false is passed on.
  if constexpr (requires { in.plan_mode; }) plan_mode = in.plan_mode;  // ACP opens have none
  return opener.Open(ctx, in.session_key, in.agent_name, in.agent_session_id, plan_mode);
}

}  // namespace

base::Result<SessionPtr> FakeClaude::OpenSession(const base::Context& ctx,
                                                 const ClaudeRuntimeOpenInput& in) {
  return RecordAndOpen(ctx, in, mu, inputs, opener);
}

std::map<std::string, int64_t> FakeProcessIDs::Get() {
  std::lock_guard lock(mu_);
  return ids_;
}

void FakeProcessIDs::Set(std::map<std::string, int64_t> ids) {
  std::lock_guard lock(mu_);
  // Replaces the whole table, so ids absent from the new map disappear.
  ids_ = std::move(ids);
}

base::Result<SessionPtr> FakeCodex::OpenSession(const base::Context& ctx,
                                                const CodexRuntimeOpenInput& in) {
  return RecordAndOpen(ctx, in, mu, inputs, opener);
}

base::Status FakeCodex::Close(const std::string& agent_name) {
  std::lock_guard lock(mu);
  // Only the name is noted; sessions opened for that agent are not closed.
  closed_agents.push_back(agent_name);
  return {};
}

base::Result<CodexRateLimitStatus> FakeCodex::ReadRateLimits(const base::Context&,
                                                             const CodexRuntimeOpenInput& in) {
  std::lock_guard lock(mu);
  // Shared with ConsumeRateLimitReset, so rate_inputs holds the inputs of both calls in the order
  // they came.
  rate_inputs.push_back(in);
  return CodexRateLimitStatus{.uses_chatgpt_plan = true,
                              .weekly = CodexRateLimitWindow{.used_percent = 42}};
}

base::Result<CodexConsumeRateLimitResetResult> FakeCodex::ConsumeRateLimitReset(
    const base::Context&, const std::string& key, const std::string& credit,
    const CodexRuntimeOpenInput& in) {
  std::lock_guard lock(mu);
  rate_inputs.push_back(in);
  // The outcome echoes both arguments, so key "k" and credit "c" give "k/c" and a test can see
  // that each arrived.
  return CodexConsumeRateLimitResetResult{.outcome = key + "/" + credit};
}

base::Result<SessionPtr> FakeACP::OpenSession(const base::Context& ctx,
                                              const ACPRuntimeOpenInput& in) {
  return RecordAndOpen(ctx, in, mu, inputs, opener);
}

base::Status FakeACP::Close(const std::string& agent_name) {
  std::lock_guard lock(mu);
  closed_agents.push_back(agent_name);
  // hint_on_close is the lasting script and hints the pending result: each close of a listed agent
  // sets its hint again, and closing any other agent leaves none.
  if (auto it = hint_on_close.find(agent_name); it != hint_on_close.end()) {
    hints[agent_name] = it->second;
  }
  return {};
}

std::optional<std::string> FakeACP::RecentCloseHint(const std::string& agent_name) {
  std::lock_guard lock(mu);
  auto it = hints.find(agent_name);
  if (it == hints.end()) return std::nullopt;
  // Copied before the erase, which destroys the stored string. A hint is therefore handed out
  // once, and the next call returns nullopt until another Close sets it.
  std::string h = it->second;
  hints.erase(it);
  return h;
}

Runtimes FakeRuntimes::Make() {
  Runtimes rt;
  rt.claude = claude;
  rt.codex = codex;
  // The lambda keeps a pointer to this record, so the record must stay in place while the factory
  // can be called. Until then acp is not set here, and a further call would replace it with the
  // newest runtime.
  rt.acp = [this](const base::Context& ctx) {
    acp = std::make_shared<FakeACP>(ctx);
    return acp;
  };
  return rt;
}

// ---- files, clock ----

base::Status WriteProgram(const std::string& dir, const std::string& name, mode_t mode) {
  const std::string path = base::paths::Join({dir, name});
  VELNOR_RETURN_IF_ERROR(base::WriteFile(path, "#!/bin/sh\nexit 0\n", mode));
  // Sets the mode exactly, whatever the umask removed at creation, so a test can rely on the
  // execute bits it asked for.
  if (::chmod(path.c_str(), mode) != 0) {
    return base::Unexpected(base::PathErr("chmod", path, errno));
  }
  return {};
}

base::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(base::Time t) {
  std::lock_guard lock(mu_);
  // Time moves only through this call and may also be set backwards.
  now_ = t;
}

}  // namespace velnor::agent::testing
