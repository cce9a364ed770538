/*
 * Runs use cases against a real session store and agent pool, with scripts in place of the agents.
 * A test queues scripts in a ScriptBook; a session's SendMessage takes the next one and Play runs
 * it on a new thread, where the ScriptedTurn's events go through Deliver to the handler set by
 * OnUpdate. The handler must be installed first, or the events go nowhere. Workspace and DiskChat
 * build the directories, store, registry and pool around this, and the registry only borrows the
 * pool. Recorded requests are kept behind mutexes, since test and player threads both touch them.
 */
#include "server/internal/usecase/testing/testing.h"

#include <gtest/gtest.h>

#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/config/environment.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase::testing {

namespace types = agent::types;

// Calls the handler on the calling thread through owner_, which Play sets, so a turn works only
// inside a playing script.
void ScriptedTurn::Emit(std::string type, types::EventData data) { owner_->Deliver(type, data); }

void ScriptedTurn::Chunk(const std::string& text) {
  Emit(std::string(types::kEventMessageChunk), types::MessageChunk{.content = text});
}

void ScriptedTurn::Done(types::ContextWindow w, std::optional<types::TokenUsage> u) {
  Emit(std::string(types::kEventMessageDone),
       types::MessageDone{.context_window = w, .token_usage = u});
}

// The predicate reads cancelled_ under the lock, so a cancel that came before the wait still ends
// it at once. The error is only handed back: the script must return it as its own result for the
// turn to fail.
base::Error ScriptedTurn::WaitCancel() {
  std::unique_lock lock(owner_->mu_);
  owner_->cv_.wait(lock, [&] { return owner_->cancelled_; });
  return base::NewError("turn canceled");
}

void ScriptBook::Push(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

// Returns nullopt on an empty book instead of waiting, which leaves the default to the caller.
// Scripts leave in push order across all sessions sharing the book: after pushing A and B,
// whichever session asks first plays A.
std::optional<Script> ScriptBook::Pop() {
  std::lock_guard lock(mu_);
  if (scripts_.empty()) return std::nullopt;
  Script s = std::move(scripts_.front());
  scripts_.pop_front();
  return s;
}

ScriptedSession::ScriptedSession(std::string runtime, std::string key, int serial,
                                 std::shared_ptr<ScriptBook> book, std::string model)
    : FakeSession(std::move(runtime), std::move(key), serial),
      book_(std::move(book)),
      model_(std::move(model)) {}

void ScriptedSession::OnUpdate(types::UpdateHandler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

// Copies the handler under the lock and calls it after release, because a handler that calls back
// into the session, say CurrentModel, would deadlock on mu_.
void ScriptedSession::Deliver(const std::string& type, const types::EventData& data) {
  types::UpdateHandler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
    // One entry per event, even with no handler installed: the default "ok" turn emits a chunk and
    // a done, so it adds the same id twice.
    threads_.push_back(std::this_thread::get_id());
  }
  if (h) h(type, SessionID(), data);
}

// Blocks until the script has returned, and gives its result. The prompt is recorded before the
// script starts, so a running script already finds its own text in prompts().
base::Status ScriptedSession::SendMessage(const base::Context& ctx, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    prompts_.push_back(text);
  }
  Script script = book_->Pop().value_or(Script([](ScriptedTurn& t) -> base::Status {
    t.Chunk("ok");
    t.Done();
    return {};
  }));
  return Play(ctx, text, std::move(script));
}

// The lock is taken in short blocks and never held while the script runs, since Deliver,
// WaitCancel and CancelCurrentTurn all need it.
base::Status ScriptedSession::Play(const base::Context& ctx, const std::string& text,
                                   Script script) {
  {
    std::lock_guard lock(mu_);
    // Forgets a cancel left from an earlier turn or made between turns. This must come before the
    // context is hooked up below, or it could wipe out a cancel from this turn's own context.
    cancelled_ = false;
  }
  // Ending the context only raises the flag and wakes waiters. A script that never calls
  // WaitCancel still plays to its end.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  });
  base::Status result;
  ScriptedTurn turn;
  turn.owner_ = this;
  turn.text_ = text;
  // The turn plays on a thread of its own, as an adapter's reader thread delivers events.
  std::jthread player([&] { result = script(turn); });
  // The player refers to result, turn and script in this frame, so it must finish before they go
  // away; the join also makes its write to result visible here.
  player.join();
  // Unhooked only after the join, so a cancel can reach the script for as long as it plays.
  reg.Stop();
  return result;
}

// Counts the call even when no turn is playing, and does not wait for the script to end. The flag
// stays up until the next Play, so a second WaitCancel in the same turn returns at once.
base::Status ScriptedSession::CancelCurrentTurn() {
  std::lock_guard lock(mu_);
  ++cancels_;
  cancelled_ = true;
  cv_.notify_all();
  return {};
}

std::string ScriptedSession::CurrentModel() {
  std::lock_guard lock(mu_);
  return model_;
}

// Records the request before deciding its outcome. With model "model-a" and a failure armed,
// SetModel("b") fails and leaves CurrentModel at "model-a"; a second SetModel("b") succeeds, and
// set_models() then holds "b" twice.
base::Status ScriptedSession::SetModel(const base::Context&, const std::string& m) {
  std::lock_guard lock(mu_);
  set_models_.push_back(m);
  if (fail_set_model_) {
    base::Error e = fail_set_model_;
    // Cleared so that the failure hits one call only.
    fail_set_model_ = base::Error();
    return base::Unexpected(e);
  }
  model_ = m;
  return {};
}

base::Status ScriptedSession::SetMode(const base::Context&, const std::string& m) {
  std::lock_guard lock(mu_);
  set_modes_.push_back(m);
  return {};
}

base::Status ScriptedSession::AnswerQuestion(const base::Context&, const types::AskUserAnswer& a) {
  std::lock_guard lock(mu_);
  answers_.push_back(a);
  return {};
}

// This and the getters below return copies made under the lock, so a test can read them while a
// turn is still adding entries.
std::vector<std::string> ScriptedSession::prompts() {
  std::lock_guard lock(mu_);
  return prompts_;
}
std::vector<std::string> ScriptedSession::set_models() {
  std::lock_guard lock(mu_);
  return set_models_;
}
std::vector<std::string> ScriptedSession::set_modes() {
  std::lock_guard lock(mu_);
  return set_modes_;
}
std::vector<types::AskUserAnswer> ScriptedSession::answers() {
  std::lock_guard lock(mu_);
  return answers_;
}
int ScriptedSession::cancels() {
  std::lock_guard lock(mu_);
  return cancels_;
}
std::vector<std::thread::id> ScriptedSession::delivery_threads() {
  std::lock_guard lock(mu_);
  return threads_;
}
// Holds one pending error: a second call before the next SetModel replaces the first.
void ScriptedSession::FailSetModel(base::Error e) {
  std::lock_guard lock(mu_);
  fail_set_model_ = std::move(e);
}

// Shares ownership with s; null when s is null or is another kind of session.
std::shared_ptr<ScriptedSession> AsScripted(const agent::SessionPtr& s) {
  return std::dynamic_pointer_cast<ScriptedSession>(s);
}

// A script still waiting under the same thread id is replaced.
void ThreadScripts::Set(const std::string& thread_id, Script s) {
  std::lock_guard lock(mu_);
  scripts_[thread_id] = std::move(s);
}

// Looks up and removes under one lock, so two sessions on the same thread cannot both get the
// script.
std::optional<Script> ThreadScripts::Take(const std::string& thread_id) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(thread_id);
  if (it == scripts_.end()) return std::nullopt;
  Script s = std::move(it->second);
  scripts_.erase(it);
  return s;
}

// The threads_ set here holds subscription scripts and is separate from the base class's private
// threads_, which lists delivery thread ids.
ScriptedCodexSession::ScriptedCodexSession(std::string key, int serial,
                                           std::shared_ptr<ScriptBook> book,
                                           std::shared_ptr<ThreadScripts> threads)
    : ScriptedSession("codex", std::move(key), serial, std::move(book), "model-a"),
      threads_(std::move(threads)) {}

// Looks the script up by the session id at the time of the call, so the id must be set before
// subscribing. The cancel flag is one per session, so CancelCurrentTurn also wakes a subscription
// script that waits in WaitCancel.
base::Status ScriptedCodexSession::SubscribeThreadEvents(const base::Context& ctx) {
  std::optional<Script> script = threads_->Take(SessionID());
  if (!script) return {};
  return Play(ctx, "", std::move(*script));
}

// Draws on the same book as SendMessage, so the login script must be pushed in its place among the
// turns. With an empty book it succeeds without any event, and "login" does not appear in
// prompts().
base::Status ScriptedCodexSession::LoginChatGPTDeviceCode(const base::Context& ctx) {
  Script script = book().Pop().value_or(Script([](ScriptedTurn&) -> base::Status { return {}; }));
  return Play(ctx, "login", std::move(script));
}

FakeRegistry::~FakeRegistry() {
  std::lock_guard lock(mu_);
  watcher_.reset();
}

base::Result<std::shared_ptr<types::ExternalSessionImporter>>
FakeRegistry::GetExternalSessionImporter(const std::string& agent_name) {
  auto it = importers.find(agent_name);
  if (it != importers.end()) return it->second;
  return base::Unexpected(base::NewError("no importers here"));
}

// An unknown root fails first, then a registry with the watcher turned off. The watcher is built
// on first use and shared afterwards, so the store argument counts only on the call that builds
// it.
base::Result<std::shared_ptr<fs::SharedFileWatcher>> FakeRegistry::GetFileWatcher(
    const std::string& root_id, const std::shared_ptr<session::Manager>& store) {
  VELNOR_RETURN_IF_ERROR(GetRoot(root_id));
  if (!with_watcher) return base::Unexpected(base::NewError("watcher unavailable"));
  // Held during creation so that two callers cannot build two watchers. If creation fails,
  // watcher_ stays null and the next call tries again.
  std::lock_guard lock(mu_);
  if (!watcher_) {
    VELNOR_ASSIGN_OR_RETURN(auto w, fs::SharedFileWatcher::New(root_, store, nullptr));
    watcher_ = std::move(w);
  }
  return watcher_;
}

base::Result<fs::RootInfo> FakeRegistry::GetRoot(const std::string& root_id) {
  if (root_id != root_.id) return base::Unexpected(base::NewError("root not found"));
  return root_;
}

base::Result<std::shared_ptr<session::Manager>> FakeRegistry::GetSessionManager(
    const std::string& root_id) {
  VELNOR_RETURN_IF_ERROR(GetRoot(root_id));
  return store_;
}

base::Result<fs::RootInfo> FakeRegistry::RemoveRoot(const std::string&) {
  return base::Unexpected(base::NewError("not supported by the fake registry"));
}
base::Result<fs::RootInfo> FakeRegistry::RenameRoot(const std::string&, const std::string&,
                                                    const std::string&) {
  return base::Unexpected(base::NewError("not supported by the fake registry"));
}
base::Result<fs::RootInfo> FakeRegistry::UpsertRoot(const std::string&) {
  return base::Unexpected(base::NewError("not supported by the fake registry"));
}

// Records the request before the lookup, so imports also lists those that failed.
base::Result<types::ImportedExternalSession> ScriptedImporter::ImportExternalSession(
    const base::Context&, const types::ImportExternalSessionInput& in) {
  std::lock_guard lock(mu);
  imports.push_back(in);
  auto it = sessions.find(in.agent_session_id);
  if (it == sessions.end()) return base::Unexpected(base::NewError("external session not found"));
  return it->second;
}

// Returns all summaries whatever the request asks for; the request is only recorded.
base::Result<types::ListExternalSessionsResult> ScriptedImporter::ListExternalSessions(
    const base::Context&, const types::ListExternalSessionsInput& in) {
  std::lock_guard lock(mu);
  lists.push_back(in);
  return types::ListExternalSessionsResult{.items = summaries};
}

// Builds the id from the turn index: index 3 gives "uuid-turn-3". Unlike a session's FailSetModel,
// fail_fork stays in force until the test clears it.
base::Result<types::ResolveForkPointOutput> ScriptedImporter::ResolveForkPointByAgentTurnIndex(
    const base::Context&, const types::ResolveForkPointInput& in) {
  std::lock_guard lock(mu);
  forks.push_back(in);
  if (fail_fork) return base::Unexpected(fail_fork);
  return types::ResolveForkPointOutput{
      .kind = std::string(types::kForkPointClaudeMessageUUID),
      .agent_session_id = in.agent_session_id,
      .claude_message_uuid = "uuid-turn-" + std::to_string(in.agent_turn_index)};
}

// Copies the summaries first and visits without the lock, so a visitor may call back into the
// importer.
base::Status StreamingScriptedImporter::ScanExternalSessions(
    const base::Context&, const types::ListExternalSessionsInput& in,
    const types::ExternalSessionVisitFunc& visit) {
  std::vector<types::ExternalSessionSummary> items;
  {
    std::lock_guard lock(inner.mu);
    inner.lists.push_back(in);
    items = inner.summaries;
  }
  for (const auto& item : items) {
    // Counted before the visit, so the item that stops or fails the scan is included: of three
    // summaries, a visitor returning false on the second leaves visited 2 higher and the scan
    // succeeds. The count adds up over scans.
    ++visited;
    VELNOR_ASSIGN_OR_RETURN(bool go_on, visit(item));
    if (!go_on) break;
  }
  return {};
}

agent::Config TestAgents() {
  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                agent::Definition{.name = "codex", .command = "codex-bin"},
                agent::Definition{.name = "gemini", .command = "gemini", .protocol = "acp"}};
  return cfg;
}

// An early return leaves store and pool null, which ok() and the destructor check for.
Workspace::Workspace(agent::Config agents, std::vector<session::Manager::Option> store_opts) {
  auto dir = base::TempDir::Create("velnor-usecase-");
  if (!dir) {
    ADD_FAILURE() << dir.error().Message();
    return;
  }
  tmp.emplace(std::move(*dir));
  root_dir = base::paths::Join({tmp->path(), "proj"});
  home = base::paths::Join({tmp->path(), "home"});
  state = base::paths::Join({tmp->path(), "state"});
  for (const auto& d : {root_dir, home, state}) {
    if (auto made = base::MkdirAll(d); !made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
  }
  root = fs::NewRootInfo("proj", "proj", root_dir);
  root.home_dir = home;
  // The outer call fixes the runtime name and the inner one runs at each open, so the second
  // "claude" session gets the id "claude-thread-2". Both hold this, so the Workspace must outlive
  // the pool's sessions.
  auto maker = [this](const std::string& runtime) {
    return [this, runtime](const agent::testing::FakeOpenRequest& r) {
      auto s = std::make_shared<ScriptedSession>(runtime, r.key, r.serial, book, "model-a");
      s->SetSessionID(runtime + "-thread-" + std::to_string(r.serial));
      return s;
    };
  };
  runtimes.claude->opener.SetMaker(maker("claude"));
  runtimes.codex->opener.SetMaker(maker("codex"));
  agent::Runtimes rt = runtimes.Make();
  // Saved before rt.acp is replaced, because the wrapper has to call the former factory and not
  // itself. The maker is then put on the opener that runtimes.acp holds once that factory has run.
  auto acp_factory = rt.acp;
  rt.acp = [this, acp_factory, maker](const base::Context& ctx) {
    auto acp = acp_factory(ctx);
    runtimes.acp->opener.SetMaker(maker("acp"));
    return acp;
  };
  pool = std::make_unique<agent::Pool>(std::move(agents), std::move(rt));
  auto made = session::NewManager(root, config::Environment(state, home), store_opts);
  registry = std::make_unique<FakeRegistry>(root, made);
  registry->pool = pool.get();
  // GetFileWatcher then answers "watcher unavailable" unless a test turns it back on.
  registry->with_watcher = false;
  store = std::move(made);
}

// The pool is null when the constructor gave up early. Both steps run before the members are
// destroyed, so sessions still find book and threads alive.
Workspace::~Workspace() {
  if (pool) pool->CloseAll();
  // Subscriptions end with the pool's context; none may outlive the pool.
  WaitSubagentSubscriptions(base::Background());
}

// Affects only Codex sessions opened afterwards. Ids keep the usual form, so the script for serial
// 1 belongs under "codex-thread-1" in threads.
void Workspace::UseCodexThreads() {
  runtimes.codex->opener.SetMaker([this](const agent::testing::FakeOpenRequest& r) {
    auto s = std::make_shared<ScriptedCodexSession>(r.key, r.serial, book, threads);
    s->SetSessionID("codex-thread-" + std::to_string(r.serial));
    return s;
  });
}

std::string Workspace::NewSession(const std::string& agent, const std::string& name) {
  auto s = store->Create(base::Background(),
                         session::CreateInput{.type = "chat", .agent = agent, .name = name});
  // The streamed message is evaluated only when the check fails, so error() is not read on a
  // success.
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? (*s)->key : "";
}

// A failed lookup marks the test as failed and returns null, so callers must check before using
// the record.
session::SessionPtr Workspace::Stored(const std::string& key) {
  auto s = store->Get(base::Background(), key);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(nullptr);
}

// Ids are not checked for duplicates; lookups return the first match, so a later root with the
// same id is hidden.
void MultiRootRegistry::Add(fs::RootInfo root, std::shared_ptr<session::Manager> store) {
  std::lock_guard lock(roots_mu_);
  roots_.emplace_back(std::move(root), std::move(store));
}

// Searches roots_ alone, which suffices because the constructor adds the first root there too.
base::Result<fs::RootInfo> MultiRootRegistry::GetRoot(const std::string& root_id) {
  std::lock_guard lock(roots_mu_);
  for (const auto& [root, store] : roots_) {
    if (root.id == root_id) return root;
  }
  return base::Unexpected(base::NewError("root not found"));
}

base::Result<std::shared_ptr<session::Manager>> MultiRootRegistry::GetSessionManager(
    const std::string& root_id) {
  std::lock_guard lock(roots_mu_);
  for (const auto& [root, store] : roots_) {
    if (root.id == root_id) return store;
  }
  return base::Unexpected(base::NewError("root not found"));
}

std::vector<fs::RootInfo> MultiRootRegistry::ListRoots() {
  std::lock_guard lock(roots_mu_);
  std::vector<fs::RootInfo> out;
  for (const auto& [root, store] : roots_) out.push_back(root);
  return out;
}

// Without a temporary directory this stops with store_ and registry_ unset. pool_ and svc_ stay
// empty until Start, so pool() and svc() must not be called before it.
DiskChat::DiskChat() {
  auto dir = base::TempDir::Create("velnor-usecase-chat-");
  EXPECT_TRUE(dir.has_value());
  if (!dir) return;
  dir_.emplace(std::move(*dir));
  root_dir_ = base::paths::Join({dir_->path(), "proj"});
  home_ = base::paths::Join({dir_->path(), "home"});
  state_ = base::paths::Join({dir_->path(), "state"});
  for (const auto& d : {root_dir_, home_, state_}) EXPECT_TRUE(base::MkdirAll(d).has_value());
  root_ = fs::NewRootInfo("proj", "proj", root_dir_);
  root_.home_dir = home_;
  store_ = session::NewManager(root_, config::Environment(state_, home_));
  registry_.emplace(root_, store_);
  registry_->with_watcher = false;
}

// Only the pool needs closing by hand. The members then go in reverse order, the service before
// the pool and the pool before the registry that points at it.
DiskChat::~DiskChat() {
  if (pool_) pool_->CloseAll();
}

// Each step needs the one before: the registry points at the pool built in place, and the service
// is given that registry.
void DiskChat::Start(agent::Config cfg, agent::Runtimes runtimes) {
  pool_.emplace(std::move(cfg), std::move(runtimes));
  registry_->pool = &*pool_;
  svc_ = std::make_unique<Service>(&*registry_);
}

// Must use the same root, state and home as the constructor, or the new store would look at other
// files.
std::shared_ptr<session::Manager> DiskChat::FreshStore() const {
  return session::NewManager(root_, config::Environment(state_, home_));
}

// Unlike Workspace::NewSession, a failure here is not reported to the test, so the caller has to
// check for "".
std::string DiskChat::NewSession(const std::string& agent) {
  auto created =
      store_->Create(base::Background(), session::CreateInput{.type = "chat", .agent = agent});
  return created ? (*created)->key : "";
}

}  // namespace velnor::usecase::testing
