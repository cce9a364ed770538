// A live stream on a real "/ws" endpoint on 127.0.0.1 for the handler's and fan-out's tests:
// one temporary root with a real session store, the real agent pool over scripted agent
// sessions, the chat use cases, the stream hub and the handler, behind a test live context that
// records what it is told.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/githubimport/githubimport.h"
#include "server/internal/session/manager.h"
#include "server/internal/update/update.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::api::testing {

class RecordingNotifier : public Notifier {
 public:
  void Notify(const base::Context&, const Notification& n) override {
    std::lock_guard lock(mu_);
    got_.push_back(n);
  }
  std::vector<Notification> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Notification> got_;
};

// Listeners of one kind of event, called outside the list's lock.
template <class E>
class ListenerList {
 public:
  void Add(std::function<void(const E&)> fn) {
    std::lock_guard lock(mu_);
    if (fn) fns_.push_back(std::move(fn));
  }
  void Call(const E& e) const {
    std::vector<std::function<void(const E&)>> fns;
    {
      std::lock_guard lock(mu_);
      fns = fns_;
    }
    for (const auto& fn : fns) fn(e);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return fns_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void(const E&)>> fns_;
};

// The self-update and repository-import services, set by the test and telling their listeners.
class FakeUpdateService : public update::Service {
 public:
  update::Status GetStatus() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void AddListener(std::function<void(const update::Status&)> fn) override {
    listeners_.Add(std::move(fn));
  }
  base::Status TriggerUpdate(const base::Context&) override {
    return base::Unexpected(base::NewError("no update available"));
  }
  void Set(const update::Status& s) {
    {
      std::lock_guard lock(mu_);
      status_ = s;
    }
    listeners_.Call(s);
  }
  size_t listeners() const { return listeners_.size(); }

 private:
  mutable std::mutex mu_;
  update::Status status_;
  ListenerList<update::Status> listeners_;
};

class FakeGitHubImport : public githubimport::Service {
 public:
  void AddListener(std::function<void(const githubimport::Status&)> fn) override {
    listeners_.Add(std::move(fn));
  }
  std::vector<githubimport::Status> ActiveStatuses() const override {
    std::lock_guard lock(mu_);
    std::vector<githubimport::Status> out;
    for (const auto& s : statuses_) {
      if (s.status != "done" && s.status != "failed") out.push_back(s);
    }
    return out;
  }
  base::Result<githubimport::Status> Start(const base::Context&, const std::string&,
                                           const std::string&) override {
    return base::Unexpected(base::NewError("not started in this test"));
  }
  void Close() override {}
  void Set(const githubimport::Status& s) {
    {
      std::lock_guard lock(mu_);
      std::erase_if(statuses_, [&](const auto& o) { return o.task_id == s.task_id; });
      statuses_.push_back(s);
    }
    listeners_.Call(s);
  }
  size_t listeners() const { return listeners_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<githubimport::Status> statuses_;
  ListenerList<githubimport::Status> listeners_;
};

// Knows the root "proj" (named "Project"); records the task hooks it is called with.
class TestLive : public LiveContext {
 public:
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override {
    if (root_id != "proj") return base::Unexpected(base::Errorf("root not found: %s", root_id));
    return store;
  }
  std::string RootName(const std::string& root_id) override {
    return root_id == "proj" ? "Project" : "";
  }
  agent::Pool* AgentPool() override { return pool; }
  usecase::Service* Chat() override { return chat; }
  Notifier* GetNotifier() override { return notifier; }
  void ScheduleTaskBoard(const std::string& root_id) override { Note("schedule:" + root_id); }
  void UpdateTaskSessionErrorForSession(const std::string&, const std::string& key,
                                        const std::string& msg) override {
    Note("error:" + key + ":" + msg);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The watchers' listeners as the handler registered them; Fire calls them.
  void AddFileChangeListener(std::function<void(const fs::FileChangeEvent&)> fn) override {
    file_listeners_.Add(std::move(fn));
  }
  void AddFileChangeBatchListener(
      std::function<void(const fs::FileChangeBatchEvent&)> fn) override {
    batch_listeners_.Add(std::move(fn));
  }
  void AddRelatedFileListener(std::function<void(const fs::RelatedFileEvent&)> fn) override {
    related_listeners_.Add(std::move(fn));
  }
  agent::Prober* GetProber() override { return prober; }
  update::Service* GetUpdateService() override { return update; }
  githubimport::Service* GetGitHubImport() override { return github; }
  void Fire(const fs::FileChangeEvent& e) { file_listeners_.Call(e); }
  void Fire(const fs::FileChangeBatchEvent& e) { batch_listeners_.Call(e); }
  void Fire(const fs::RelatedFileEvent& e) { related_listeners_.Call(e); }
  // (change, batch, related-file) listeners registered.
  std::tuple<size_t, size_t, size_t> watcher_listeners() {
    return {file_listeners_.size(), batch_listeners_.size(), related_listeners_.size()};
  }

  std::shared_ptr<session::Manager> store;
  agent::Pool* pool = nullptr;
  usecase::Service* chat = nullptr;
  Notifier* notifier = nullptr;
  agent::Prober* prober = nullptr;
  update::Service* update = nullptr;
  githubimport::Service* github = nullptr;

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  ListenerList<fs::FileChangeEvent> file_listeners_;
  ListenerList<fs::FileChangeBatchEvent> batch_listeners_;
  ListenerList<fs::RelatedFileEvent> related_listeners_;
};

// The whole stack; scripts for the agent's turns go into book (a turn without one answers
// "ok" at once).
class LiveStack {
 public:
  explicit LiveStack(WSHandlerOptions opts = {}, e2ee::Manager* e2ee = nullptr) : hub(e2ee) {
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"}};
    auto maker = [this](const agent::testing::FakeOpenRequest& r) {
      auto s = std::make_shared<usecase::testing::ScriptedSession>("claude", r.key, r.serial, book,
                                                                   "model-a");
      s->SetSessionID("claude-thread-" + std::to_string(r.serial));
      return s;
    };
    runtimes_.claude->opener.SetMaker(maker);
    // Codex sessions also follow threads and sign in, playing the same book.
    runtimes_.codex->opener.SetMaker([this](const agent::testing::FakeOpenRequest& r) {
      auto s =
          std::make_shared<usecase::testing::ScriptedCodexSession>(r.key, r.serial, book, threads);
      s->SetSessionID("codex-thread-" + std::to_string(r.serial));
      return s;
    });
    cfg.agents.push_back(agent::Definition{.name = "codex", .command = "codex-bin"});
    Start(std::move(cfg), runtimes_.Make(), opts, e2ee);
  }
  // With these agents and runtimes (a real one over a scripted agent program, say) in place
  // of the scripted sessions.
  LiveStack(agent::Config cfg, agent::Runtimes runtimes, WSHandlerOptions opts = {})
      : hub(nullptr) {
    Start(std::move(cfg), std::move(runtimes), opts, nullptr);
  }
  ~LiveStack() {
    server_->Close();
    handler.reset();
    pool->CloseAll();
    // The receiver threads' subscriptions end with the pool and still talk to the hub.
    usecase::WaitSubagentSubscriptions(base::Background());
  }
  std::string URL(const std::string& client_id) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?client_id=" + client_id;
  }
  int port() const { return server_->Port(); }
  // Ends the server and its connections (the handler stays).
  void CloseServer() { server_->Close(); }
  const fs::RootInfo& root() const { return root_; }
  // The chat use cases' registry over the stack's root, store and pool.
  usecase::Registry* registry() const { return registry_.get(); }
  // The state directory and home of the stack's store.
  const config::Environment& env() const { return *env_; }
  // A stored chat session of the agent "claude".
  std::string NewSession(const std::string& name = "New Session") {
    auto s = store->Create(base::Background(),
                           session::CreateInput{.type = "chat", .agent = "claude", .name = name});
    return s ? (*s)->key : "";
  }

  std::shared_ptr<usecase::testing::ScriptBook> book =
      std::make_shared<usecase::testing::ScriptBook>();
  // The scripts of the Codex threads that collaboration calls name, by thread id.
  std::shared_ptr<usecase::testing::ThreadScripts> threads =
      std::make_shared<usecase::testing::ThreadScripts>();
  std::shared_ptr<session::Manager> store;
  std::unique_ptr<agent::Pool> pool;
  std::unique_ptr<usecase::Service> chat;
  RecordingNotifier notifier;
  TestLive live;
  StreamHub hub;
  std::unique_ptr<WSHandler> handler;

 private:
  void Start(agent::Config cfg, agent::Runtimes runtimes, WSHandlerOptions opts,
             e2ee::Manager* e2ee) {
    auto dir = base::TempDir::Create("velnor-ws-");
    tmp_.emplace(std::move(*dir));
    std::string root_dir = base::paths::Join({tmp_->path(), "proj"});
    std::string home = base::paths::Join({tmp_->path(), "home"});
    std::string state = base::paths::Join({tmp_->path(), "state"});
    for (const auto& d : {root_dir, home, state}) (void)base::MkdirAll(d);
    env_.emplace(state, home);
    root_ = fs::NewRootInfo("proj", "proj", root_dir);
    root_.home_dir = home;
    store = session::NewManager(root_, config::Environment(state, home));
    registry_ = std::make_unique<usecase::testing::FakeRegistry>(root_, store);
    registry_->with_watcher = false;
    pool = std::make_unique<agent::Pool>(std::move(cfg), std::move(runtimes));
    registry_->pool = pool.get();
    chat = std::make_unique<usecase::Service>(registry_.get());
    live.store = store;
    live.pool = pool.get();
    live.chat = chat.get();
    live.notifier = &notifier;
    handler = std::make_unique<WSHandler>(&hub, &live, e2ee, opts);
    router_.Get("/ws",
                [this](net::Request& req, net::Response& resp) { handler->ServeHTTP(req, resp); });
    // An ordinary route that needs a handler thread, to show the API still answers.
    router_.Get("/api/probe", [](net::Request&, net::Response& resp) { resp.Text(200, "ok"); });
    auto srv = net::HttpServer::Listen("127.0.0.1:0");
    server_ = std::move(*srv);
    (void)server_->Start(router_.AsHandler());
  }

  std::optional<base::TempDir> tmp_;
  std::optional<config::Environment> env_;
  fs::RootInfo root_;
  std::unique_ptr<usecase::testing::FakeRegistry> registry_;
  agent::testing::FakeRuntimes runtimes_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;
};

// A Codex collaboration tool call that hands work to the receiver thread named.
inline agent::types::ToolCall ReceiverThreadCall(const std::string& id,
                                                 const std::string& receiver) {
  namespace types = agent::types;
  return types::ToolCall{
      .call_id = id,
      .title = "Spawn",
      .status = "running",
      .kind = std::string(types::kToolKindTask),
      .raw_type = "collabToolCall",
      .meta = base::json::Value(boost::json::object{
          {"receiverThreadIds", boost::json::array{boost::json::value(receiver)}}})};
}

}  // namespace velnor::api::testing
