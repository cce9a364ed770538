// Stand-ins for the use cases' tests: a registry over one temporary root with a real session
// store, watcher and (optionally) pool, prober and preferences; and agent sessions that play
// scripted turns on a thread of their own, as the adapters deliver events.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/fs/root.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/registry.h"

namespace velnor::usecase {
class Service;
}  // namespace velnor::usecase

namespace velnor::usecase::testing {

// One turn as a scripted session plays it, on the session's own thread.
class ScriptedTurn {
 public:
  // Delivers one event to the handler installed on the session.
  void Emit(std::string type, agent::types::EventData data);
  void Chunk(const std::string& text);
  void Done(agent::types::ContextWindow w = {}, std::optional<agent::types::TokenUsage> u = {});
  // Blocks until the turn is cancelled (CancelCurrentTurn or the send's context); returns the
  // error an adapter gives a cancelled turn.
  base::Error WaitCancel();
  const std::string& text() const { return text_; }

 private:
  friend class ScriptedSession;
  class ScriptedSession* owner_ = nullptr;
  std::string text_;
};

using Script = std::function<base::Status(ScriptedTurn& turn)>;

// The scripts of the turns to come, shared by every session a runtime opens; a turn without a
// script answers "ok" at once.
class ScriptBook {
 public:
  void Push(Script s);
  std::optional<Script> Pop();

 private:
  std::mutex mu_;
  std::deque<Script> scripts_;
};

// An agent session that records what it is asked and plays scripts.
class ScriptedSession : public agent::testing::FakeSession {
 public:
  ScriptedSession(std::string runtime, std::string key, int serial,
                  std::shared_ptr<ScriptBook> book, std::string model);

  void OnUpdate(agent::types::UpdateHandler h) override;
  base::Status SendMessage(const base::Context& ctx, const std::string& text) override;
  base::Status CancelCurrentTurn() override;
  std::string CurrentModel() override;
  base::Status SetModel(const base::Context&, const std::string& m) override;
  base::Status SetMode(const base::Context&, const std::string& m) override;
  base::Status AnswerQuestion(const base::Context&, const agent::types::AskUserAnswer& a) override;

  std::vector<std::string> prompts();
  std::vector<std::string> set_models();
  std::vector<std::string> set_modes();
  std::vector<agent::types::AskUserAnswer> answers();
  int cancels();
  // The ids of the threads events were delivered on.
  std::vector<std::thread::id> delivery_threads();
  // Fails the next SetModel with this error.
  void FailSetModel(base::Error e);

 protected:
  // Plays one script as a turn on a thread of its own; ends early when ctx ends.
  base::Status Play(const base::Context& ctx, const std::string& text, Script script);
  ScriptBook& book() { return *book_; }

 private:
  friend class ScriptedTurn;
  void Deliver(const std::string& type, const agent::types::EventData& data);

  std::shared_ptr<ScriptBook> book_;
  std::mutex mu_;
  std::condition_variable cv_;
  agent::types::UpdateHandler handler_;
  bool cancelled_ = false;
  std::string model_;
  std::vector<std::string> prompts_, set_models_, set_modes_;
  std::vector<agent::types::AskUserAnswer> answers_;
  std::vector<std::thread::id> threads_;
  int cancels_ = 0;
  base::Error fail_set_model_;
};

std::shared_ptr<ScriptedSession> AsScripted(const agent::SessionPtr& s);

// The scripts of thread subscriptions by thread id, each played once.
class ThreadScripts {
 public:
  void Set(const std::string& thread_id, Script s);
  std::optional<Script> Take(const std::string& thread_id);

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
};

// A scripted session with the Codex session's two capabilities: SubscribeThreadEvents plays the
// subscription script of the thread it was opened on (every turn of the thread inside that one
// script) and returns when it returns, at once without one; the device-code login plays the
// next script of the book.
class ScriptedCodexSession : public ScriptedSession,
                             public agent::types::ThreadEventSubscriber,
                             public agent::types::DeviceCodeLoginSession {
 public:
  ScriptedCodexSession(std::string key, int serial, std::shared_ptr<ScriptBook> book,
                       std::shared_ptr<ThreadScripts> threads);
  base::Status SubscribeThreadEvents(const base::Context& ctx) override;
  base::Status LoginChatGPTDeviceCode(const base::Context& ctx) override;

 private:
  std::shared_ptr<ThreadScripts> threads_;
};

// A registry over one root: a real session store, watcher and preferences in temporary
// directories; the pool and prober are set by the test (either may stay null).
class FakeRegistry : public Registry {
 public:
  FakeRegistry(fs::RootInfo root, std::shared_ptr<session::Manager> store)
      : root_(std::move(root)), store_(std::move(store)) {}
  ~FakeRegistry() override;

  agent::Pool* GetAgentPool() override { return pool; }
  CandidateRegistry* GetCandidateRegistry() override { return nullptr; }
  base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>> GetExternalSessionImporter(
      const std::string&) override;
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcher(
      const std::string& root_id, const std::shared_ptr<session::Manager>& store) override;
  preferences::Store* GetPreferences() override { return prefs; }
  agent::Prober* GetProber() override { return prober; }
  base::Result<fs::RootInfo> GetRoot(const std::string& root_id) override;
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override;
  std::vector<fs::RootInfo> ListRoots() override { return {root_}; }
  void ReleaseFileWatcher(const std::string&, const std::string&) override {}
  base::Result<fs::RootInfo> RemoveRoot(const std::string&) override;
  base::Result<fs::RootInfo> RenameRoot(const std::string&, const std::string&,
                                        const std::string&) override;
  base::Result<fs::RootInfo> UpsertRoot(const std::string&) override;

  agent::Pool* pool = nullptr;
  agent::Prober* prober = nullptr;
  preferences::Store* prefs = nullptr;
  bool with_watcher = true;
  // The importers by agent name; other names fail with "no importers here".
  std::map<std::string, std::shared_ptr<agent::types::ExternalSessionImporter>> importers;

 private:
  fs::RootInfo root_;
  std::shared_ptr<session::Manager> store_;
  std::mutex mu_;  // guards watcher_
  std::shared_ptr<fs::SharedFileWatcher> watcher_;
};

// A root "proj" whose session store lives on disk in a temporary directory, a registry over it
// (no file watcher), and, once Start gave it the agents, the real pool and a service over them.
class DiskChat {
 public:
  DiskChat();
  ~DiskChat();  // closes the pool
  DiskChat(const DiskChat&) = delete;
  DiskChat& operator=(const DiskChat&) = delete;

  void Start(agent::Config cfg, agent::Runtimes runtimes);

  const std::string& dir() const { return dir_->path(); }
  const std::string& root_dir() const { return root_dir_; }
  std::shared_ptr<session::Manager> store() const { return store_; }
  // A new store over the same files, to read what reached the disk.
  std::shared_ptr<session::Manager> FreshStore() const;
  agent::Pool& pool() { return *pool_; }
  Service& svc() { return *svc_; }
  // A new chat session of the agent; "" when it cannot be made.
  std::string NewSession(const std::string& agent);

 private:
  std::optional<base::TempDir> dir_;
  std::string root_dir_, home_, state_;
  fs::RootInfo root_;
  std::shared_ptr<session::Manager> store_;
  std::optional<FakeRegistry> registry_;
  std::optional<agent::Pool> pool_;
  std::unique_ptr<Service> svc_;
};

// An importer behind the importer interfaces that answers from tables and records its requests.
// It offers ForkPointResolver, and ScanExternalSessions only when made streaming.
class ScriptedImporter : public agent::types::ExternalSessionImporter,
                         public agent::types::ForkPointResolver {
 public:
  base::Result<agent::types::ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const agent::types::ImportExternalSessionInput& in) override;
  base::Result<agent::types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context& ctx, const agent::types::ListExternalSessionsInput& in) override;
  base::Result<agent::types::ResolveForkPointOutput> ResolveForkPointByAgentTurnIndex(
      const base::Context& ctx, const agent::types::ResolveForkPointInput& in) override;

  std::mutex mu;  // guards everything below
  std::vector<agent::types::ExternalSessionSummary> summaries;
  // By agent session id; an id not here fails with "external session not found".
  std::map<std::string, agent::types::ImportedExternalSession> sessions;
  base::Error fail_fork;  // when set, the fork point's failure
  std::vector<agent::types::ImportExternalSessionInput> imports;
  std::vector<agent::types::ListExternalSessionsInput> lists;
  std::vector<agent::types::ResolveForkPointInput> forks;
};

class StreamingScriptedImporter : public agent::types::StreamingExternalSessionImporter,
                                  public agent::types::ForkPointResolver {
 public:
  base::Result<agent::types::ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const agent::types::ImportExternalSessionInput& in) override {
    return inner.ImportExternalSession(ctx, in);
  }
  base::Result<agent::types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context& ctx, const agent::types::ListExternalSessionsInput& in) override {
    return inner.ListExternalSessions(ctx, in);
  }
  base::Result<agent::types::ResolveForkPointOutput> ResolveForkPointByAgentTurnIndex(
      const base::Context& ctx, const agent::types::ResolveForkPointInput& in) override {
    return inner.ResolveForkPointByAgentTurnIndex(ctx, in);
  }
  // Visits the summaries until told to stop; counts the visits.
  base::Status ScanExternalSessions(const base::Context& ctx,
                                    const agent::types::ListExternalSessionsInput& in,
                                    const agent::types::ExternalSessionVisitFunc& visit) override;

  ScriptedImporter inner;
  int visited = 0;
};

// The agents "claude", "codex" and "gemini" (an ACP agent).
agent::Config TestAgents();

// A root in a temporary directory with its real session store, a FakeRegistry over it and a
// real pool whose three runtimes open ScriptedSessions (ids "<runtime>-thread-<serial>") playing
// the turns of one script book.
class Workspace {
 public:
  // Reports a failure to the running test; check ok() after.
  explicit Workspace(agent::Config agents, std::vector<session::Manager::Option> store_opts = {});
  // Closes the pool.
  ~Workspace();
  bool ok() const { return store != nullptr; }

  // Makes the Codex runtime open ScriptedCodexSessions that play the scripts of threads.
  void UseCodexThreads();
  // A new chat session of the agent.
  std::string NewSession(const std::string& agent, const std::string& name = "");
  // The stored record.
  session::SessionPtr Stored(const std::string& key);

  std::optional<base::TempDir> tmp;
  std::string root_dir, home, state;
  fs::RootInfo root;
  std::shared_ptr<session::Manager> store;
  std::unique_ptr<FakeRegistry> registry;
  agent::testing::FakeRuntimes runtimes;
  std::unique_ptr<agent::Pool> pool;
  std::shared_ptr<ScriptBook> book = std::make_shared<ScriptBook>();
  std::shared_ptr<ThreadScripts> threads = std::make_shared<ThreadScripts>();
};

// A registry over several roots, each with its real store, in the order added; the first root
// also serves FakeRegistry's single-root operations.
class MultiRootRegistry : public FakeRegistry {
 public:
  MultiRootRegistry(fs::RootInfo first, std::shared_ptr<session::Manager> store)
      : FakeRegistry(first, store) {
    Add(std::move(first), std::move(store));
  }
  void Add(fs::RootInfo root, std::shared_ptr<session::Manager> store);

  base::Result<fs::RootInfo> GetRoot(const std::string& root_id) override;
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override;
  std::vector<fs::RootInfo> ListRoots() override;

 private:
  std::mutex roots_mu_;  // guards roots_
  std::vector<std::pair<fs::RootInfo, std::shared_ptr<session::Manager>>> roots_;
};

}  // namespace velnor::usecase::testing
