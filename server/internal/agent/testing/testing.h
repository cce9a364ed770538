// Stand-ins shared by the agent package's tests: gates and counters to order threads without
// sleeps, a scriptable agent session, the three agent runtimes that hand such sessions to a pool,
// small programs on disk and a settable clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent::testing {

inline constexpr auto kWait = std::chrono::seconds(60);

// A one-shot gate that threads wait on until it is opened.
class Gate {
 public:
  void Open();
  // False when the generous limit passed, so a broken caller fails the test instead of hanging.
  bool Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets a test wait until a number of them happened.
class Counter {
 public:
  void Inc();
  int Get();
  // False when the generous limit passed first.
  bool WaitAtLeast(int n);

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

// A session whose closes and catalogue calls are counted and can be held or made to fail. Its
// id is "<runtime>-<serial>" until set. It runs in the plan mode it was opened with until
// SetPlanMode changes it, and reports that mode.
class FakeSession : public types::Session, public types::PlanModeReader {
 public:
  FakeSession(std::string runtime, std::string key, int serial);

  base::Status Close() override;
  // The next n closes fail.
  void FailCloses(int n);
  // Closes block until the gate opens.
  void HoldCloses(std::shared_ptr<Gate> gate);
  // Catalogue calls block until the gate opens.
  void HoldCatalog(std::shared_ptr<Gate> gate);
  void SetCatalog(FakeCatalog c);
  void SetSessionID(std::string id);
  // The plan mode of the open, set by the opener without counting as a SetPlanMode call.
  void SetOpenedPlanMode(bool on);
  // The values SetPlanMode was called with, in order.
  std::vector<bool> set_plan_modes();
  // The next SetPlanMode fails with this error and leaves the mode as it was.
  void FailSetPlanMode(base::Error e);
  int closes() const { return closes_.load(); }
  const std::string& runtime() const { return runtime_; }
  const std::string& key() const { return key_; }
  int serial() const { return serial_; }

  Counter close_entered;
  Counter catalog_calls;

  base::Status AnswerQuestion(const base::Context&, const types::AskUserAnswer&) override;
  base::Status CancelCurrentTurn() override;
  base::Result<types::ContextWindow> ContextWindow(const base::Context&) override;
  std::string CurrentModel() override;
  // A closed session answers no catalogue call, as a real one whose process is gone.
  base::Result<types::CommandList> ListCommands(const base::Context&) override;
  base::Result<types::ModelList> ListModels(const base::Context&) override;
  base::Result<types::ModeList> ListModes(const base::Context&) override;
  void OnUpdate(types::UpdateHandler) override;
  base::Status SendMessage(const base::Context&, const std::string&) override;
  std::string SessionID() override;
  base::Status SetMode(const base::Context&, const std::string&) override;
  base::Status SetModel(const base::Context&, const std::string&) override;
  base::Status SetPlanMode(const base::Context&, bool on) override;
  bool PlanMode() override;

 protected:
  // Counts the call, waits for a held catalogue, and answers a copy of the catalogue.
  FakeCatalog Catalog();

 private:
  const std::string runtime_, key_;
  const int serial_;
  std::mutex mu_;
  std::string session_id_;
  bool plan_mode_ = false;
  std::vector<bool> set_plan_modes_;
  base::Error fail_set_plan_mode_;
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
  base::Result<types::RuntimeDefaults> RuntimeDefaults(const base::Context&) override;
};

// A session that owns a process of its own.
class FakeProcessSession : public FakeSession, public types::ProcessIDProvider {
 public:
  FakeProcessSession(std::string runtime, std::string key, int serial, int64_t pid);
  int64_t ProcessID() override { return pid_.load(); }
  void SetPid(int64_t pid) { pid_.store(pid); }

 private:
  std::atomic<int64_t> pid_;
};

// The session as a fake one; null for any other kind.
std::shared_ptr<FakeSession> AsFake(const SessionPtr& s);

// What one open asked for.
struct FakeOpenRequest {
  std::string key;
  std::string agent_name;
  std::string agent_session_id;  // the agent session to resume, or empty
  int serial = 0;                // of the session about to be made
  bool plan_mode = false;
};

// What the three fake runtimes share: counting opens, an optional gate that holds them, scripted
// failures, and every session made. A resumed session reports the id it was asked to resume.
class FakeOpener {
 public:
  using Maker = std::function<std::shared_ptr<FakeSession>(const FakeOpenRequest&)>;

  explicit FakeOpener(std::string name) : name_(std::move(name)) {}

  base::Result<SessionPtr> Open(const base::Context& ctx, const std::string& key,
                                const std::string& agent_name = "",
                                const std::string& agent_session_id = "", bool plan_mode = false);
  void HoldOpens(std::shared_ptr<Gate> gate);
  void FailOpens(int n);
  // The next n opens that resume an agent session fail.
  void FailResumes(int n);
  // Makes the sessions of later opens (called under the opener's lock).
  void SetMaker(Maker m);
  std::vector<std::shared_ptr<FakeSession>> sessions();
  int opened();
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

// Records every open input and opens through its opener.
class FakeClaude : public ClaudeRuntime {
 public:
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const ClaudeRuntimeOpenInput& in) override;
  FakeOpener opener{"claude"};
  std::mutex mu;
  std::vector<ClaudeRuntimeOpenInput> inputs;
};

// A settable table of shared process ids, as the Codex and ACP runtimes report them.
class FakeProcessIDs {
 public:
  std::map<std::string, int64_t> Get();
  void Set(std::map<std::string, int64_t> ids);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> ids_;
};

// Records open, rate-limit and close calls; the rate limits answer fixed values.
class FakeCodex : public CodexRuntime {
 public:
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const CodexRuntimeOpenInput& in) override;
  base::Status Close(const std::string& agent_name) override;
  void CloseAll() override { close_all.fetch_add(1); }
  std::map<std::string, int64_t> ProcessIDs() override { return process_ids.Get(); }
  // 42 percent of the weekly window used, on a ChatGPT plan.
  base::Result<CodexRateLimitStatus> ReadRateLimits(const base::Context&,
                                                    const CodexRuntimeOpenInput& in) override;
  // The outcome "<key>/<credit>".
  base::Result<CodexConsumeRateLimitResetResult> ConsumeRateLimitReset(
      const base::Context&, const std::string& key, const std::string& credit,
      const CodexRuntimeOpenInput& in) override;
  FakeOpener opener{"codex"};
  FakeProcessIDs process_ids;
  std::mutex mu;
  std::vector<CodexRuntimeOpenInput> inputs;
  std::vector<CodexRuntimeOpenInput> rate_inputs;
  std::vector<std::string> closed_agents;
  std::atomic<int> close_all{0};
};

// Records opens and closes; closing an agent listed in hint_on_close leaves that hint.
class FakeACP : public ACPRuntime {
 public:
  explicit FakeACP(base::Context ctx) : process_ctx(std::move(ctx)) {}
  base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                       const ACPRuntimeOpenInput& in) override;
  base::Status Close(const std::string& agent_name) override;
  std::optional<std::string> RecentCloseHint(const std::string& agent_name) override;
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
  Runtimes Make();
};

// Writes a small shell script at dir/name with the given mode (0755: an executable).
base::Status WriteProgram(const std::string& dir, const std::string& name, mode_t mode = 0755);

// A settable wall clock.
class FakeClock {
 public:
  base::Time Now();
  void Set(base::Time t);

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

}  // namespace velnor::agent::testing
