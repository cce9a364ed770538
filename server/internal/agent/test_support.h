// Stand-ins shared by this package's tests: gates and counters to order threads without sleeps,
// a scriptable agent session, and the three agent runtimes that hand such sessions to a pool.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/agent/types/session.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::agent::testutil {

inline constexpr auto kWait = std::chrono::seconds(60);

// A one-shot gate that threads wait on until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the generous limit passed, so a broken caller fails the test instead of hanging.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets a test wait until a number of them happened.
class Counter {
 public:
  void Inc() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What a fake session answers to the catalogue calls.
struct FakeCatalog {
  base::Result<types::ModelList> models = types::ModelList{};
  base::Result<types::ModeList> modes = types::ModeList{};
  base::Result<types::CommandList> commands = types::CommandList{};
  base::Result<types::RuntimeDefaults> defaults = types::RuntimeDefaults{};
  // ListModels throws instead of answering (an unexpected failure inside a caller).
  bool throw_in_list_models = false;
};

class FakeSession : public types::Session {
 public:
  FakeSession(std::string runtime, std::string key, int serial)
      : runtime_(std::move(runtime)),
        key_(std::move(key)),
        serial_(serial),
        session_id_(runtime_ + "-" + std::to_string(serial_)) {}

  base::Status Close() override {
    close_entered.Inc();
    std::shared_ptr<Gate> gate;
    base::Error err;
    {
      std::lock_guard lock(mu_);
      gate = close_gate_;
      if (close_failures_ > 0) {
        --close_failures_;
        err = base::NewError("close refused");
      }
    }
    if (gate && !gate->Wait()) return base::Unexpected(base::NewError("gate never opened"));
    if (err) return base::Unexpected(err);
    closes_.fetch_add(1);
    return {};
  }
  // The next n closes fail.
  void FailCloses(int n) {
    std::lock_guard lock(mu_);
    close_failures_ = n;
  }
  // Closes block until the gate opens.
  void HoldCloses(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    close_gate_ = std::move(gate);
  }
  // Catalogue calls block until the gate opens.
  void HoldCatalog(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    catalog_gate_ = std::move(gate);
  }
  void SetCatalog(FakeCatalog c) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(c);
  }
  void SetSessionID(std::string id) {
    std::lock_guard lock(mu_);
    session_id_ = std::move(id);
  }
  int closes() const { return closes_.load(); }
  const std::string& runtime() const { return runtime_; }
  const std::string& key() const { return key_; }
  int serial() const { return serial_; }

  Counter close_entered;
  Counter catalog_calls;

  base::Status AnswerQuestion(const base::Context&, const types::AskUserAnswer&) override {
    return {};
  }
  base::Status CancelCurrentTurn() override { return {}; }
  base::Result<types::ContextWindow> ContextWindow(const base::Context&) override {
    return types::ContextWindow{};
  }
  std::string CurrentModel() override { return ""; }
  // A closed session answers no catalogue call, as a real one whose process is gone.
  base::Result<types::CommandList> ListCommands(const base::Context&) override {
    if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
    return Catalog().commands;
  }
  base::Result<types::ModelList> ListModels(const base::Context&) override {
    if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
    FakeCatalog c = Catalog();
    if (c.throw_in_list_models) throw std::runtime_error("model list exploded");
    return c.models;
  }
  base::Result<types::ModeList> ListModes(const base::Context&) override {
    if (closes() > 0) return base::Unexpected(base::NewError("session closed"));
    return Catalog().modes;
  }
  void OnUpdate(types::UpdateHandler) override {}
  base::Status SendMessage(const base::Context&, const std::string&) override { return {}; }
  std::string SessionID() override {
    std::lock_guard lock(mu_);
    return session_id_;
  }
  base::Status SetMode(const base::Context&, const std::string&) override { return {}; }
  base::Status SetModel(const base::Context&, const std::string&) override { return {}; }
  base::Status SetPlanMode(const base::Context&, bool) override { return {}; }

 protected:
  FakeCatalog Catalog() {
    catalog_calls.Inc();
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      gate = catalog_gate_;
    }
    if (gate) (void)gate->Wait();
    std::lock_guard lock(mu_);
    return catalog_;
  }

 private:
  const std::string runtime_, key_;
  const int serial_;
  std::mutex mu_;
  std::string session_id_;
  FakeCatalog catalog_;
  std::shared_ptr<Gate> catalog_gate_;
  int close_failures_ = 0;
  std::shared_ptr<Gate> close_gate_;
  std::atomic<int> closes_{0};
};

// A session that also reports the agent's runtime defaults.
class FakeDefaultsSession : public FakeSession, public types::DefaultsReader {
 public:
  using FakeSession::FakeSession;
  base::Result<types::RuntimeDefaults> RuntimeDefaults(const base::Context&) override {
    return Catalog().defaults;
  }
};

// A session that owns a process of its own.
class FakeProcessSession : public FakeSession, public types::ProcessIDProvider {
 public:
  FakeProcessSession(std::string runtime, std::string key, int serial, int64_t pid)
      : FakeSession(std::move(runtime), std::move(key), serial), pid_(pid) {}
  int64_t ProcessID() override { return pid_.load(); }
  void SetPid(int64_t pid) { pid_.store(pid); }

 private:
  std::atomic<int64_t> pid_;
};

inline std::shared_ptr<FakeSession> AsFake(const SessionPtr& s) {
  return std::dynamic_pointer_cast<FakeSession>(s);
}

// What one open asked for.
struct FakeOpenRequest {
  std::string key;
  std::string agent_name;
  std::string agent_session_id;  // the agent session to resume, or empty
  int serial = 0;                // of the session about to be made
};

// What the three fake runtimes share: counting opens, an optional gate that holds them, scripted
// failures, and every session made. A resumed session reports the id it was asked to resume.
class FakeOpener {
 public:
  using Maker = std::function<std::shared_ptr<FakeSession>(const FakeOpenRequest&)>;

  explicit FakeOpener(std::string name) : name_(std::move(name)) {}

  base::Result<SessionPtr> Open(const base::Context& ctx, const std::string& key,
                                const std::string& agent_name = "",
                                const std::string& agent_session_id = "") {
    opens_started.Inc();
    std::shared_ptr<Gate> gate;
    base::Error err;
    {
      std::lock_guard lock(mu_);
      gate = open_gate_;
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
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    std::lock_guard lock(mu_);
    FakeOpenRequest req{key, agent_name, agent_session_id, ++serial_};
    std::shared_ptr<FakeSession> s;
    if (maker_) s = maker_(req);
    if (!s) s = std::make_shared<FakeSession>(name_, key, req.serial);
    if (!agent_session_id.empty()) s->SetSessionID(agent_session_id);
    sessions_.push_back(s);
    return SessionPtr(s);
  }
  void HoldOpens(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    open_gate_ = std::move(gate);
  }
  void FailOpens(int n) {
    std::lock_guard lock(mu_);
    open_failures_ = n;
  }
  // The next n opens that resume an agent session fail.
  void FailResumes(int n) {
    std::lock_guard lock(mu_);
    resume_failures_ = n;
  }
  // Makes the sessions of later opens (called under the opener's lock).
  void SetMaker(Maker m) {
    std::lock_guard lock(mu_);
    maker_ = std::move(m);
  }
  std::vector<std::shared_ptr<FakeSession>> sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  int opened() {
    std::lock_guard lock(mu_);
    return serial_;
  }
  const std::string& name() const { return name_; }

  Counter opens_started;

 private:
  const std::string name_;
  std::mutex mu_;
  std::shared_ptr<Gate> open_gate_;
  int open_failures_ = 0;
  int resume_failures_ = 0;
  int serial_ = 0;
  Maker maker_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

class FakeClaude : public ClaudeRuntime {
 public:
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const ClaudeRuntimeOpenInput& in) override {
    {
      std::lock_guard lock(mu);
      inputs.push_back(in);
    }
    return opener.Open(ctx, in.session_key, in.agent_name, in.agent_session_id);
  }
  FakeOpener opener{"claude"};
  std::mutex mu;
  std::vector<ClaudeRuntimeOpenInput> inputs;
};

// A settable table of shared process ids, as the Codex and ACP runtimes report them.
class FakeProcessIDs {
 public:
  std::map<std::string, int64_t> Get() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  void Set(std::map<std::string, int64_t> ids) {
    std::lock_guard lock(mu_);
    ids_ = std::move(ids);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> ids_;
};

class FakeCodex : public CodexRuntime {
 public:
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const CodexRuntimeOpenInput& in) override {
    {
      std::lock_guard lock(mu);
      inputs.push_back(in);
    }
    return opener.Open(ctx, in.session_key, in.agent_name, in.agent_session_id);
  }
  base::Status Close(const std::string& agent_name) override {
    std::lock_guard lock(mu);
    closed_agents.push_back(agent_name);
    return {};
  }
  void CloseAll() override { close_all.fetch_add(1); }
  std::map<std::string, int64_t> ProcessIDs() override { return process_ids.Get(); }
  base::Result<CodexRateLimitStatus> ReadRateLimits(const base::Context&,
                                                    const CodexRuntimeOpenInput& in) override {
    std::lock_guard lock(mu);
    rate_inputs.push_back(in);
    return CodexRateLimitStatus{.uses_chatgpt_plan = true,
                                .weekly = CodexRateLimitWindow{.used_percent = 42}};
  }
  base::Result<CodexConsumeRateLimitResetResult> ConsumeRateLimitReset(
      const base::Context&, const std::string& key, const std::string& credit,
      const CodexRuntimeOpenInput& in) override {
    std::lock_guard lock(mu);
    rate_inputs.push_back(in);
    return CodexConsumeRateLimitResetResult{.outcome = key + "/" + credit};
  }
  FakeOpener opener{"codex"};
  FakeProcessIDs process_ids;
  std::mutex mu;
  std::vector<CodexRuntimeOpenInput> inputs;
  std::vector<CodexRuntimeOpenInput> rate_inputs;
  std::vector<std::string> closed_agents;
  std::atomic<int> close_all{0};
};

class FakeACP : public ACPRuntime {
 public:
  explicit FakeACP(base::Context ctx) : process_ctx(std::move(ctx)) {}
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const ACPRuntimeOpenInput& in) override {
    {
      std::lock_guard lock(mu);
      inputs.push_back(in);
    }
    return opener.Open(ctx, in.session_key, in.agent_name, in.agent_session_id);
  }
  base::Status Close(const std::string& agent_name) override {
    std::lock_guard lock(mu);
    closed_agents.push_back(agent_name);
    if (auto it = hint_on_close.find(agent_name); it != hint_on_close.end()) {
      hints[agent_name] = it->second;
    }
    return {};
  }
  std::optional<std::string> RecentCloseHint(const std::string& agent_name) override {
    std::lock_guard lock(mu);
    auto it = hints.find(agent_name);
    if (it == hints.end()) return std::nullopt;
    std::string h = it->second;
    hints.erase(it);
    return h;
  }
  void CloseAll() override { close_all.fetch_add(1); }
  std::map<std::string, int64_t> ProcessIDs() override { return process_ids.Get(); }

  const base::Context process_ctx;
  FakeOpener opener{"acp"};
  FakeProcessIDs process_ids;
  std::mutex mu;
  std::vector<ACPRuntimeOpenInput> inputs;
  std::vector<std::string> closed_agents;
  std::map<std::string, std::string> hint_on_close;
  std::map<std::string, std::string> hints;
  std::atomic<int> close_all{0};
};

// The three fake runtimes of one pool; the ACP one exists once the pool has made it.
struct FakeRuntimes {
  std::shared_ptr<FakeClaude> claude = std::make_shared<FakeClaude>();
  std::shared_ptr<FakeCodex> codex = std::make_shared<FakeCodex>();
  std::shared_ptr<FakeACP> acp;

  // The runtimes to hand to a pool; this record must outlive the pool's construction.
  Runtimes Make() {
    Runtimes rt;
    rt.claude = claude;
    rt.codex = codex;
    rt.acp = [this](const base::Context& ctx) {
      acp = std::make_shared<FakeACP>(ctx);
      return acp;
    };
    return rt;
  }
};

using ::velnor::testutil::ScopedEnv;

// Writes a small shell script at dir/name with the given mode (0755: an executable).
inline base::Status WriteProgram(const std::string& dir, const std::string& name,
                                 mode_t mode = 0755) {
  const std::string path = base::paths::Join({dir, name});
  VELNOR_RETURN_IF_ERROR(base::WriteFile(path, "#!/bin/sh\nexit 0\n", mode));
  if (::chmod(path.c_str(), mode) != 0)
    return base::Unexpected(base::PathErr("chmod", path, errno));
  return {};
}

// A settable wall clock.
class FakeClock {
 public:
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

}  // namespace velnor::agent::testutil
