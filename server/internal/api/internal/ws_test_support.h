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
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/api/hub.h"
#include "server/internal/api/usecase/service.h"
#include "server/internal/api/usecase/testing/testing.h"
#include "server/internal/api/ws.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"

namespace velnor::api::testing {

// Stores each notification under a lock, since code running on other threads may notify while the
// test thread reads. got() hands back a copy, so a test can inspect the list without holding up
// later calls.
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

// Knows the root "proj" (named "Project"); records the task hooks it is called with.
class TestLive : public LiveContext {
 public:
  // Any id but "proj" gives an error, which lets a test take the unknown-root path. The store
  // returned is the one LiveStack puts in the field below, null until then.
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override {
    if (root_id != "proj") return base::Unexpected(base::Errorf("root not found: %s", root_id));
    return store;
  }
  // An unknown root gives an empty name here, not an error as in GetSessionManager.
  std::string RootName(const std::string& root_id) override {
    return root_id == "proj" ? "Project" : "";
  }
  agent::Pool* AgentPool() override { return pool; }
  usecase::Service* Chat() override { return chat; }
  Notifier* GetNotifier() override { return notifier; }
  void ScheduleTaskBoard(const std::string& root_id) override { Note("schedule:" + root_id); }
  // The root id is left out of the note: key "k1" with message "boom" is recorded as
  // "error:k1:boom", while the schedule hook above records the root, as "schedule:proj".
  void UpdateTaskSessionErrorForSession(const std::string&, const std::string& key,
                                        const std::string& msg) override {
    Note("error:" + key + ":" + msg);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // LiveStack sets these four before its server starts, so they are read without a lock; mu_
  // guards calls_ alone. The raw pointers are borrowed and must stay valid while requests run.
  std::shared_ptr<session::Manager> store;
  agent::Pool* pool = nullptr;
  usecase::Service* chat = nullptr;
  Notifier* notifier = nullptr;

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The whole stack; scripts for the agent's turns go into book (a turn without one answers
// "ok" at once).
class LiveStack {
 public:
  // The hub and the handler are given the same e2ee pointer, so both sides of a stream agree on
  // encryption. The caller owns it and keeps it alive as long as the stack.
  explicit LiveStack(WSHandlerOptions opts = {}, e2ee::Manager* e2ee = nullptr) : hub(e2ee) {
    auto dir = base::TempDir::Create("velnor-ws-");
    tmp_.emplace(std::move(*dir));
    std::string root_dir = base::paths::Join({tmp_->path(), "proj"});
    std::string home = base::paths::Join({tmp_->path(), "home"});
    std::string state = base::paths::Join({tmp_->path(), "state"});
    for (const auto& d : {root_dir, home, state}) (void)base::MkdirAll(d);
    root_ = fs::NewRootInfo("proj", "proj", root_dir);
    // Set before the session manager and the registry are built from root_.
    root_.home_dir = home;
    store = session::NewManager(root_, config::Environment(state, home));
    registry_ = std::make_unique<usecase::testing::FakeRegistry>(root_, store);
    registry_->with_watcher = false;
    // The maker reads book through this each time a session opens, so scripts added after the
    // constructor are still played.
    auto maker = [this](const agent::testing::FakeOpenRequest& r) {
      auto s = std::make_shared<usecase::testing::ScriptedSession>("claude", r.key, r.serial, book,
                                                                   "model-a");
      // The serial makes the id predictable: the session opened with serial 1 is
      // "claude-thread-1".
      s->SetSessionID("claude-thread-" + std::to_string(r.serial));
      return s;
    };
    runtimes_.claude->opener.SetMaker(maker);
    // Codex sessions also follow threads and sign in, playing the same book.
    runtimes_.codex->opener.SetMaker([this](const agent::testing::FakeOpenRequest& r) {
      auto s = std::make_shared<usecase::testing::ScriptedCodexSession>(
          r.key, r.serial, book, std::make_shared<usecase::testing::ThreadScripts>());
      s->SetSessionID("codex-thread-" + std::to_string(r.serial));
      return s;
    });
    // The two names match the runtimes whose makers were set above.
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                  agent::Definition{.name = "codex", .command = "codex-bin"}};
    pool = std::make_unique<agent::Pool>(cfg, runtimes_.Make());
    // The registry needs the pool before the chat use cases are built over it.
    registry_->pool = pool.get();
    chat = std::make_unique<usecase::Service>(registry_.get());
    // live is filled before the handler exists and the server listens, so no request meets a null
    // pointer in it.
    live.store = store;
    live.pool = pool.get();
    live.chat = chat.get();
    live.notifier = &notifier;
    handler = std::make_unique<WSHandler>(&hub, &live, e2ee, opts);
    router_.Get("/ws",
                [this](net::Request& req, net::Response& resp) { handler->ServeHTTP(req, resp); });
    // Port 0 lets the system choose a free port, so tests can run side by side; URL and port()
    // report the one chosen.
    auto srv = net::HttpServer::Listen("127.0.0.1:0");
    server_ = std::move(*srv);
    (void)server_->Start(router_.AsHandler());
  }
  // The order matters: the route calls through handler, so the server closes before the handler
  // goes. The pool is closed last, while the hub, the chat service and live are still there for
  // sessions that are ending.
  ~LiveStack() {
    server_->Close();
    handler.reset();
    pool->CloseAll();
  }
  // client_id enters the query as it stands, so pass one that needs no escaping.
  std::string URL(const std::string& client_id) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?client_id=" + client_id;
  }
  int port() const { return server_->Port(); }
  // A stored chat session of the agent "claude".
  std::string NewSession(const std::string& name = "New Session") {
    auto s = store->Create(base::Background(),
                           session::CreateInput{.type = "chat", .agent = "claude", .name = name});
    // A failed create shows up as an empty key, not as a test failure at this point.
    return s ? (*s)->key : "";
  }

  // One book serves the Claude and the Codex sessions alike.
  std::shared_ptr<usecase::testing::ScriptBook> book =
      std::make_shared<usecase::testing::ScriptBook>();
  std::shared_ptr<session::Manager> store;
  std::unique_ptr<agent::Pool> pool;
  std::unique_ptr<usecase::Service> chat;
  RecordingNotifier notifier;
  TestLive live;
  StreamHub hub;
  std::unique_ptr<WSHandler> handler;

 private:
  std::optional<base::TempDir> tmp_;
  fs::RootInfo root_;
  std::unique_ptr<usecase::testing::FakeRegistry> registry_;
  agent::testing::FakeRuntimes runtimes_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace velnor::api::testing
