// Whole chat turns against scripted agent sessions behind the real pool, a real session store in
// a temporary root, and a fake registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::testing::Gate;
using testing::AsScripted;
using testing::ScriptedTurn;

// The pool and the prober are both built from this list, so they agree on which agents exist. Only
// "gemini" sets a protocol, and its sessions come from the ACP runtime, while the other two have a
// fake runtime each.
agent::Config TestAgents() {
  agent::Config cfg;
  cfg.agents = {
      agent::Definition{.name = "claude", .command = "claude-bin"},
      agent::Definition{.name = "codex", .command = "codex-bin"},
      agent::Definition{.name = "gemini", .command = "gemini", .protocol = "acp"},
  };
  return cfg;
}

// The fixture owns everything a turn touches, while the registry holds only raw pointers to the
// pool, prober and preferences. Replacing one of these objects therefore means setting the
// registry's pointer again, as MakePool and MakeProber do.
class ChatTurnTest : public ::testing::Test {
 protected:
  // The order matters: the directories come first because the store lives in them, the registry is
  // given that store, and MakePool writes into the registry, so it cannot run before the registry
  // exists.
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-usecase-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    root_dir_ = base::paths::Join({tmp_->path(), "proj"});
    home_ = base::paths::Join({tmp_->path(), "home"});
    state_ = base::paths::Join({tmp_->path(), "state"});
    for (const auto& d : {root_dir_, home_, state_}) ASSERT_TRUE(base::MkdirAll(d).has_value());
    root_ = fs::NewRootInfo("proj", "proj", root_dir_);
    root_.home_dir = home_;
    store_ = session::NewManager(root_, config::Environment(state_, home_));
    registry_ = std::make_unique<testing::FakeRegistry>(root_, store_);
    MakePool();
    auto prefs = preferences::Store::NewAt(base::paths::Join({state_, "preferences.json"}));
    ASSERT_TRUE(prefs.has_value()) << prefs.error().Message();
    prefs_ = std::move(*prefs);
    registry_->prefs = prefs_.get();
  }

  // The prober was given a raw pointer to the pool, so it goes before the pool's sessions are
  // closed.
  void TearDown() override {
    prober_.reset();
    if (pool_) pool_->CloseAll();
  }

  // A test may call this again midway to play a restarted service. The runtimes are replaced, so
  // their open counts and recorded inputs start over, while the script book and the store stay, so
  // bindings made earlier are still found. Call it before MakeProber, since a prober keeps the
  // pointer to the pool it was built with.
  void MakePool() {
    if (pool_) pool_->CloseAll();
    runtimes_ = agent::testing::FakeRuntimes{};
    // The outer call fixes the runtime's name and the inner one runs for each open. The serial
    // makes agent session ids predictable: the first session opened on the Claude runtime is
    // "claude-thread-1", which the binding and resume checks rely on.
    auto maker = [this](const std::string& runtime) {
      return [this, runtime](const agent::testing::FakeOpenRequest& r) {
        auto s =
            std::make_shared<testing::ScriptedSession>(runtime, r.key, r.serial, book_, "model-a");
        s->SetSessionID(runtime + "-thread-" + std::to_string(r.serial));
        return s;
      };
    };
    runtimes_.claude->opener.SetMaker(maker("claude"));
    runtimes_.codex->opener.SetMaker(maker("codex"));
    agent::Runtimes rt = runtimes_.Make();
    auto acp_factory = rt.acp;
    // Claude and Codex openers take their makers above, but the ACP opener is touched only after
    // the factory has run. Wrapping the factory sets the maker on the new runtime before the pool
    // gets to open anything with it.
    rt.acp = [this, acp_factory, maker](const base::Context& ctx) {
      auto acp = acp_factory(ctx);
      runtimes_.acp->opener.SetMaker(maker("acp"));
      return acp;
    };
    pool_ = std::make_unique<agent::Pool>(TestAgents(), std::move(rt));
    registry_->pool = pool_.get();
  }

  // A prober that knows every configured agent as installed.
  void MakeProber() {
    // The lookup answers with a path for whatever name it is asked, so an agent's availability in
    // these tests depends on how its turns went and not on the programs installed on the machine.
    config::Environment env(state_, home_);
    prober_ = std::make_unique<agent::Prober>(
        env, TestAgents(), pool_.get(), std::chrono::seconds(300),
        agent::ProberOptions{.look_path = [](std::string_view name) -> base::Result<std::string> {
          return "/usr/bin/" + std::string(name);
        }});
    registry_->prober = prober_.get();
  }

  // The agent named here should match the one later passed to Input and Live, because pooled
  // sessions are keyed by session and agent together. The check is an EXPECT because ASSERT can
  // only be used in functions that return void.
  std::string NewSession(const std::string& agent = "claude") {
    auto s =
        store_->Create(base::Background(), session::CreateInput{.type = "chat", .agent = agent});
    EXPECT_TRUE(s.has_value());
    return (*s)->key;
  }

  // Events of every turn sent with such an input collect in the one events_ list, so a test with
  // several turns sees them all in a row. The callback runs on a thread other than the sender's,
  // hence the lock.
  SendMessageInput Input(const std::string& key, const std::string& content,
                         const std::string& agent = "claude") {
    SendMessageInput in;
    in.root_id = "proj";
    in.key = key;
    in.agent = agent;
    in.content = content;
    in.on_update = [this](const types::Event& ev) {
      std::lock_guard lock(events_mu_);
      events_.push_back(ev);
    };
    return in;
  }

  session::SessionPtr Stored(const std::string& key) {
    // A fresh store reads what reached the disk, not the cache.
    auto fresh = session::NewManager(root_, config::Environment(state_, home_));
    auto s = fresh->Get(base::Background(), key);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return *s;
  }

  session::AuxBySeq StoredAux(const std::string& key) {
    auto fresh = session::NewManager(root_, config::Environment(state_, home_));
    auto aux = fresh->GetExchangeAux(base::Background(), key, 0);
    EXPECT_TRUE(aux.has_value());
    return *aux;
  }

  // Takes the lock itself and returns a copy. Don't call it while holding events_mu_: the mutex is
  // not recursive.
  std::vector<std::string> EventTypes() {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.type);
    return out;
  }

  // The returned pointer shares ownership, so a test can still read a session's counters after the
  // pool has closed and replaced it. The agent must be the one the turn used, or the lookup finds
  // another entry or none.
  std::shared_ptr<testing::ScriptedSession> Live(const std::string& key,
                                                 const std::string& agent = "claude") {
    return AsScripted(pool_->Get(internal::AgentPoolSessionKey(key, agent)));
  }

  // Each call builds a new Service over the same registry. Running turns are tracked in the
  // registry, so a cancel sent through one Service reaches a turn started through another. The
  // delay hook records the wait and returns at once, so a 30 second backoff costs no time, and it
  // reports a context that is already cancelled as an error.
  Service Svc() {
    return Service(
        registry_.get(),
        ServiceOptions{.recovery_delay = [this](const base::Context& ctx, base::Duration d) {
          delays_.push_back(d);
          return ctx.Done() ? base::Status(base::Unexpected(ctx.Err())) : base::Status();
        }});
  }

  // Members are destroyed in reverse order, so the temporary directory is removed last, after the
  // pool and the store that use it. The pool likewise goes before the runtimes its sessions came
  // from.
  std::optional<base::TempDir> tmp_;
  std::string root_dir_, home_, state_;
  fs::RootInfo root_;
  std::shared_ptr<session::Manager> store_;
  std::unique_ptr<testing::FakeRegistry> registry_;
  // One queue of scripts serves all sessions of all runtimes: a script belongs to whichever turn
  // comes next, not to a session. A turn that finds no script still succeeds, which the tests use
  // for warm-up messages.
  std::shared_ptr<testing::ScriptBook> book_ = std::make_shared<testing::ScriptBook>();
  agent::testing::FakeRuntimes runtimes_;
  std::unique_ptr<agent::Pool> pool_;
  std::unique_ptr<agent::Prober> prober_;
  std::unique_ptr<preferences::Store> prefs_;
  std::mutex events_mu_;
  std::vector<types::Event> events_;
  // Holds only the waits that were asked for. The first retry of a turn follows without one, so
  // two entries mean three retries.
  std::vector<base::Duration> delays_;
};

// Two levels of missing setup: no registry at all, then a registry without a pool. They give
// different errors, and only the second one gets as far as announcing the start.
TEST_F(ChatTurnTest, WithoutRegistryOrPoolTheTurnFailsAndStoresNothing) {
  std::string key = NewSession();
  Service none(nullptr);
  auto st = none.SendMessage(base::Background(), Input(key, "hello"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "services not configured");

  registry_->pool = nullptr;
  bool started = false;
  SendMessageInput in = Input(key, "hello");
  in.on_start = [&](const MessageStart&) { started = true; };
  st = Svc().SendMessage(base::Background(), in);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrAgentPoolNotConfigured));
  EXPECT_EQ(st.error().Message(), "agent pool not configured");
  // The start is announced before the pool is looked for, so a client can see a turn begin that
  // then fails. The failure must still release the turn, or the session would look busy, which the
  // last check covers.
  EXPECT_TRUE(started);
  EXPECT_TRUE(Stored(key)->exchanges.empty());
  EXPECT_FALSE(registry_->Turns()->Active("proj", key));
}

TEST_F(ChatTurnTest, FinishedTurnForwardsEventsInOrderAndStoresEverything) {
  MakeProber();
  std::string key = NewSession();
  // The agent reports an absolute path, which has to be made relative to the root for clients and
  // for the list of related files. The file itself is never created, as only its path matters
  // here.
  std::string abs_file = base::paths::Join({root_dir_, "src", "a.txt"});
  // The script captures locals by reference. That works because SendMessage returns only after the
  // turn has ended, so they outlive it.
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Emit("thought_chunk", types::ThoughtChunk{.content = "think "});
    t.Emit("thought_chunk", types::ThoughtChunk{.content = "more"});
    t.Chunk("Hello");
    types::ToolCall call{.call_id = "c1",
                         .title = "Edit",
                         .status = "running",
                         .kind = "edit",
                         .locations = {{.path = abs_file}}};
    // The same call goes out twice with one call_id, first running and then complete. Clients get
    // both events, but the log must end up with a single record carrying the later status.
    t.Emit("tool_call", call);
    call.status = "complete";
    t.Emit("tool_update", call);
    t.Chunk("World");
    t.Emit("todo_update",
           types::TodoUpdate{.items = std::vector<types::TodoItem>{{.content = "x"}}});
    t.Emit("todo_update",
           types::TodoUpdate{.items = std::vector<types::TodoItem>{{.content = "y"}}});
    // The two arguments end up in different places: the context window becomes the session's
    // last_context_window, with a total of 10, while the token usage is stored on the reply, with
    // 4 output tokens.
    t.Done({.total_tokens = 10, .model_context_window = 100},
           types::TokenUsage{.input_tokens = 3, .output_tokens = 4});
    return {};
  });
  MessageStart start;
  SendMessageInput in = Input(key, "do it");
  in.on_start = [&](const MessageStart& m) { start = m; };
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());

  // The session is empty, so the base is 0, the user's message takes seq 1 and the reply takes seq
  // 2. That is why the reply's records are looked up under 2 below.
  EXPECT_EQ(start.base_exchange_seq, 0);
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"thought_chunk", "thought_chunk", "message_chunk",
                                      "tool_call", "tool_update", "message_chunk", "todo_update",
                                      "todo_update", "message_done"}));
  {
    std::lock_guard lock(events_mu_);
    // Both thought chunks carry the one id of their run; the tool call leaves root-relative.
    const auto& t0 = std::get<types::ThoughtChunk>(events_[0].data);
    const auto& t1 = std::get<types::ThoughtChunk>(events_[1].data);
    EXPECT_TRUE(t0.id.starts_with("thought-"));
    // The prefix "thought-" has 8 characters and 16 more follow it.
    EXPECT_EQ(t0.id.size(), 8u + 16u);
    EXPECT_EQ(t0.id, t1.id);
    EXPECT_EQ(std::get<types::ToolCall>(events_[3].data).locations[0].path, "src/a.txt");
  }
  auto live = Live(key);
  ASSERT_TRUE(live);
  // Events must not be delivered on the thread that called SendMessage, so callbacks have to guard
  // whatever they share with the caller.
  for (auto id : live->delivery_threads()) EXPECT_NE(id, std::this_thread::get_id());

  session::SessionPtr s = Stored(key);
  ASSERT_EQ(s->exchanges.size(), 2u);
  EXPECT_EQ(s->exchanges[0].role, "user");
  EXPECT_EQ(s->exchanges[0].content, "do it");
  EXPECT_EQ(s->exchanges[1].role, "agent");
  // The tool call split the text in two, and the parts are joined by a blank line. Plain
  // concatenation would give "HelloWorld".
  EXPECT_EQ(s->exchanges[1].content, "Hello\n\nWorld");
  EXPECT_EQ(s->exchanges[1].model, "model-a");
  ASSERT_TRUE(s->exchanges[1].token_usage.has_value());
  EXPECT_EQ(s->exchanges[1].token_usage->output_tokens, 4);
  EXPECT_EQ(s->last_context_window.total_tokens, 10);
  // Counts the exchanges the agent has seen: the user's message and its own reply. A later turn
  // compares this with the session to decide whether the agent needs a hint to read the history.
  EXPECT_EQ(s->agent_ctx_seq.at("claude"), 2);

  // The binding ties the chat to the agent's own session id. It is what a later open uses to
  // resume the conversation once the pooled session is gone.
  auto binding = store_->FindAgentBinding(base::Background(), key, "claude");
  ASSERT_TRUE(binding.has_value() && binding->has_value());
  EXPECT_EQ((*binding)->agent_session_id, "claude-thread-1");
  EXPECT_EQ((*binding)->agent_ctx_seq, 2);

  // The log holds the thought, one merged tool call and the newer todo list, in buffer order
  // (readers get the compact form, which leaves thoughts out).
  auto log =
      base::ReadFile(base::paths::Join({root_dir_, ".velnor", "sessions", key + ".aux.jsonl"}));
  ASSERT_TRUE(log.has_value());
  auto lines = base::Split(base::TrimSpace(*log), "\n");
  ASSERT_EQ(lines.size(), 3u) << *log;
  EXPECT_NE(lines[0].find("\"thought\":\"think more\""), std::string::npos);
  auto aux = StoredAux(key);
  ASSERT_EQ(aux[2].size(), 2u);
  ASSERT_TRUE(aux[2][0].tool_call.has_value());
  EXPECT_EQ(aux[2][0].tool_call->status, "complete");
  EXPECT_EQ(aux[2][0].line, 1);
  ASSERT_TRUE(aux[2][1].todo.has_value());
  EXPECT_EQ((*aux[2][1].todo->items)[0].content, "y");

  EXPECT_FALSE(registry_->Turns()->Active("proj", key));

  // The watcher credited the edited file to the session.
  bool related = false;
  const session::SessionPtr stored = Stored(key);  // held: the loop reads its member
  for (const auto& f : stored->related_files) related |= f.path == "src/a.txt";
  EXPECT_TRUE(related);

  auto status = prober_->GetStatus("claude");
  // A finished turn marks its agent as available and remembers it as the last one used.
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->available);
  EXPECT_EQ(prefs_->Snapshot().last_agent, "claude");
}

// A damaged line dropped at load leaves a gap in the seqs: the turn's records still go with its
// reply, under the seq the store gives that reply.
TEST_F(ChatTurnTest, RecordsFollowTheReplyAfterADamagedLine) {
  std::string key = NewSession();
  // Seeds the seqs 1 to 4 as "m1" to "m4", with the user on the odd ones and the agent on the even
  // ones.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(store_->AddExchangeForAgent(
        base::Background(), key,
        {.role = i % 2 == 1 ? "user" : "agent", .content = "m" + std::to_string(i)}));
  }
  const std::string log = base::paths::Join({root_dir_, ".velnor", "sessions", key + ".jsonl"});
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text.has_value());
  auto lines = base::Split(base::TrimSpace(*text), "\n");
  ASSERT_EQ(lines.size(), 4u);
  // Index 1 is the line of seq 2. After reloading, the store holds the three exchanges 1, 3 and 4,
  // so the number of exchanges and the last seq no longer agree.
  lines[1] = "{damaged";
  ASSERT_TRUE(base::WriteFile(log, base::JoinStrings(lines, "\n") + "\n"));
  // A store that reads the log afresh, as after a restart.
  store_ = session::NewManager(root_, config::Environment(state_, home_));
  // The registry was built on the old store, so a new one is needed for the reloaded store. The
  // old registry stays alive in a local while its pool and preferences pointers are carried over.
  // Both objects belong to the fixture.
  auto old = std::move(registry_);
  registry_ = std::make_unique<testing::FakeRegistry>(root_, store_);
  registry_->pool = old->pool;
  registry_->prefs = old->prefs;

  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", types::ToolCall{.call_id = "c1", .title = "Read", .kind = "read"});
    t.Chunk("done");
    t.Done();
    return {};
  });
  MessageStart start;
  SendMessageInput in = Input(key, "next");
  in.on_start = [&](const MessageStart& m) { start = m; };
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());
  // The base is the last seq, 4, and not the count, 3. The user's message gets 5 and the reply 6,
  // although only five exchanges are held.
  EXPECT_EQ(start.base_exchange_seq, 4);
  session::SessionPtr s = Stored(key);
  ASSERT_EQ(s->exchanges.size(), 5u);
  EXPECT_EQ(s->exchanges.back().seq, 6);
  EXPECT_EQ(s->exchanges.back().content, "done");
  auto aux = StoredAux(key);
  ASSERT_EQ(aux[6].size(), 1u);
  EXPECT_EQ(aux[6][0].tool_call->call_id, "c1");
  // Working from the count would give 3 + 2 = 5 and file the tool call under the user's message.
  EXPECT_FALSE(aux.contains(5));
}

// A blank message is not stored as a user exchange, so its reply takes the seq after the last
// one held: the reply's records and the base announced at the start go by that seq.
TEST_F(ChatTurnTest, ABlankMessageKeepsItsRecordsWithItsReply) {
  std::string key = NewSession();
  ASSERT_TRUE(
      store_->AddExchangeForAgent(base::Background(), key, {.role = "user", .content = "a"}));
  ASSERT_TRUE(
      store_->AddExchangeForAgent(base::Background(), key, {.role = "agent", .content = "b"}));
  // Two kinds of record, a tool call and a plan, so the test shows that everything the turn
  // buffered moves with the reply and keeps its order.
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", types::ToolCall{.call_id = "c1", .title = "Read", .kind = "read"});
    t.Emit("plan_update", types::PlanUpdate{.content = "step one"});
    t.Chunk("done");
    t.Done();
    return {};
  });
  MessageStart start;
  SendMessageInput in = Input(key, "  \n ");
  in.on_start = [&](const MessageStart& m) { start = m; };
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());

  session::SessionPtr s = Stored(key);
  ASSERT_EQ(s->exchanges.size(), 3u);
  // The two seeded exchanges have seqs 1 and 2. Nothing is stored for the blank message, so the
  // reply takes 3.
  EXPECT_EQ(s->exchanges.back().seq, 3);
  EXPECT_EQ(s->exchanges.back().role, "agent");
  // Clients count the turn's user exchange as base + 1 and its reply as base + 2.
  EXPECT_EQ(start.base_exchange_seq + 2, 3);
  auto aux = StoredAux(key);
  // Had the blank message been counted as seq 3, the records would have landed under 4, where no
  // exchange exists.
  EXPECT_FALSE(aux.contains(4));
  ASSERT_EQ(aux[3].size(), 2u);
  EXPECT_EQ(aux[3][0].tool_call->call_id, "c1");
  ASSERT_TRUE(aux[3][1].plan.has_value());
}

// A turn whose store fails returns the failure and logs the line of the exchange that failed:
// the user's, or the reply's when a blank message stores none.
TEST_F(ChatTurnTest, AFailedStoreLogsTheExchangeThatFailed) {
  struct Case {
    // KEY is replaced in the loop, because each case makes its own session and the key is not
    // known before that.
    std::string content, line;
  } cases[] = {
      {"hello", "[session] persist.user.error root=proj session=KEY agent=claude err="},
      {"  ", "[session] persist.agent.error root=proj session=KEY agent=claude err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string key = NewSession();
    const std::string log = store_->ExchangeLogAbsolutePath(key);
    // The script removes whatever is at this path, so the test first makes sure that it lies
    // inside the temporary root.
    ASSERT_TRUE(log.starts_with(root_dir_)) << log;
    // The log is swapped while the agent runs, and the store fails afterwards, which shows that
    // the user's message is not written before the agent's turn. The result of the removal is
    // ignored because a new session may not have a log file yet.
    book_->Push([&](ScriptedTurn& t) -> base::Status {
      // The exchange log can no longer be written: a directory takes its place.
      (void)base::RemoveFile(log);
      EXPECT_TRUE(base::MkdirAll(log));
      t.Chunk("done");
      t.Done();
      return {};
    });
    base::CaptureLogs(true);
    auto sent = Svc().SendMessage(base::Background(), Input(key, c.content));
    const std::string logs = base::TakeCapturedLogs();
    base::CaptureLogs(false);
    EXPECT_FALSE(sent.has_value());
    const std::string line = base::ReplaceAll(c.line, "KEY", key);
    EXPECT_NE(logs.find(line), std::string::npos) << logs;
    // Only one of the two lines may appear. When the user's message cannot be stored the reply is
    // not tried, and a blank message has no user exchange that could fail.
    EXPECT_EQ(logs.find(c.content == "hello" ? "persist.agent.error" : "persist.user.error"),
              std::string::npos)
        << logs;
  }
}

// The tips must reach an agent exactly one way. Claude takes them as developer instructions when
// its session opens, while an ACP agent gets them in the text of its first prompt.
TEST_F(ChatTurnTest, ReplyTipsTravelAsDeveloperInstructionsOrInThePrompt) {
  std::string claude_key = NewSession("claude");
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(claude_key, " hi ")).has_value());
  {
    std::lock_guard lock(runtimes_.claude->mu);
    ASSERT_EQ(runtimes_.claude->inputs.size(), 1u);
    EXPECT_EQ(runtimes_.claude->inputs[0].developer_instructions, internal::kReplyTips);
  }
  // The message was sent as " hi " and is trimmed before the context line is added behind it.
  std::string prompt = Live(claude_key)->prompts().at(0);
  EXPECT_TRUE(prompt.starts_with("hi\n\nVelnor context: root_id=proj session_key=" + claude_key +
                                 ". Use Velnor task orchestration"))
      << prompt;
  EXPECT_EQ(prompt.find("[REPLY_TIPS]"), std::string::npos);

  std::string acp_key = NewSession("gemini");
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(acp_key, "hi", "gemini")).has_value());
  std::string acp_prompt = Live(acp_key, "gemini")->prompts().at(0);
  EXPECT_TRUE(
      acp_prompt.starts_with(std::string("hi\n\n") + internal::kReplyTips + "\n\nVelnor context: "))
      << acp_prompt;

  // Later messages carry neither.
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(acp_key, "again", "gemini")).has_value());
  EXPECT_EQ(Live(acp_key, "gemini")->prompts().at(1), "again");
}

TEST_F(ChatTurnTest, CancelledTurnStoresThePartialReplyAndSucceeds) {
  MakeProber();
  std::string key = NewSession();
  // The gate holds the cancel back until the script has sent its text. Without it the cancel could
  // win the race and there would be no partial reply to store.
  auto started = std::make_shared<Gate>();
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Chunk("partial");
    started->Open();
    return base::Unexpected(t.WaitCancel());
  });
  std::thread canceller([&] {
    ASSERT_TRUE(started->Wait());
    ASSERT_TRUE(registry_->Turns()->Active("proj", key));
    ASSERT_TRUE(Svc().CancelSessionTurn(base::Background(), "proj", key).has_value());
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "long job"));
  // Join before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Live(key)->cancels(), 1);
  session::SessionPtr s = Stored(key);
  ASSERT_EQ(s->exchanges.size(), 2u);
  // A cancelled reply is stored as it stands, without the "[reply incomplete" notice that failed
  // turns get. The cancel is the user's choice, so the agent stays available as well.
  EXPECT_EQ(s->exchanges[1].content, "partial");
  EXPECT_TRUE(prober_->GetStatus("claude")->available);

  // With no turn running a cancel does nothing; an unknown session is the store's error.
  EXPECT_TRUE(Svc().CancelSessionTurn(base::Background(), "proj", key).has_value());
  auto missing = Svc().CancelSessionTurn(base::Background(), "proj", "1-000000000000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), session::kErrSessionNotFound));
}

// An agent that cannot reach its model keeps retrying; the user gives up first.
TEST_F(ChatTurnTest, ACancelWhileTheAgentRetriesLeavesItUnavailable) {
  MakeProber();
  std::string key = NewSession("codex");
  // The warm-up turn makes the agent available first, so the later unavailable state can only come
  // from the cancelled turn.
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "warm up", "codex")).has_value());
  ASSERT_TRUE(prober_->GetStatus("codex")->available);
  auto retrying = std::make_shared<Gate>();
  // As the Codex adapter does: the interrupted turn ends with its "message_done".
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Emit("recovery", types::RecoveryStatus{.message = "Reconnecting... 2/5"});
    retrying->Open();
    (void)t.WaitCancel();
    // The script ends as a normal success and not with the cancel error, and it never sent any
    // text. The service therefore cannot judge the agent by the result alone: a turn that saw only
    // retries must not count as a working one.
    t.Done();
    return {};
  });
  std::thread canceller([&] {
    ASSERT_TRUE(retrying->Wait());
    ASSERT_TRUE(Svc().CancelSessionTurn(base::Background(), "proj", key).has_value());
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "go", "codex"));
  canceller.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto status = prober_->GetStatus("codex");
  EXPECT_FALSE(status->available);
  // The last retry message becomes the reason shown for the agent, since the turn itself returned
  // no error.
  EXPECT_EQ(status->error, "Reconnecting... 2/5");

  // An agent that answers after its retries, and is then cancelled, works.
  auto answered = std::make_shared<Gate>();
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Emit("recovery", types::RecoveryStatus{.message = "Reconnecting... 1/5"});
    // Text after a retry message proves that the agent reached its model, so the earlier retry no
    // longer counts against it.
    t.Chunk("back");
    answered->Open();
    return base::Unexpected(t.WaitCancel());
  });
  std::thread again([&] {
    ASSERT_TRUE(answered->Wait());
    ASSERT_TRUE(Svc().CancelSessionTurn(base::Background(), "proj", key).has_value());
  });
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "go on", "codex")).has_value());
  again.join();
  EXPECT_TRUE(prober_->GetStatus("codex")->available);
}

TEST_F(ChatTurnTest, RateLimitFailureStopsTheRuntimeWithoutRetry) {
  MakeProber();
  std::string key = NewSession();
  std::string other = NewSession();
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(other, "warm up")).has_value());
  // An ordinary error after some text would be retried with "continue". A rate limit is the
  // exception, because asking again at once would run into the same limit.
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("so far");
    return base::Unexpected(base::NewError("HTTP 429 Too Many Requests"));
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "go"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "HTTP 429 Too Many Requests");
  for (const auto& t : EventTypes()) EXPECT_NE(t, "recovery");
  // Every pooled session of the agent is gone, the other chat's too.
  EXPECT_EQ(pool_->Get(internal::AgentPoolSessionKey(key, "claude")), nullptr);
  EXPECT_EQ(pool_->Get(internal::AgentPoolSessionKey(other, "claude")), nullptr);
  // The text received so far is kept, followed by a blank line and a notice that carries the
  // error.
  EXPECT_EQ(Stored(key)->exchanges[1].content,
            "so far\n\n[reply incomplete: HTTP 429 Too Many Requests]");
  auto status = prober_->GetStatus("claude");
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->error, "HTTP 429 Too Many Requests");
}

// The agent program died mid-reply: no retry on a session that nothing answers any more; its
// pooled entry goes, the other chat's stays, and the next turn opens a fresh one.
TEST_F(ChatTurnTest, AGoneAgentIsReplacedNotRetried) {
  std::string key = NewSession();
  std::string other = NewSession();
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(other, "warm up")).has_value());
  // The error comes after some text, so the turn would qualify for recovery if the kind of error
  // were not checked first.
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("half");
    return base::Unexpected(types::kErrAgentGone);
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "go"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), types::kErrAgentGone));
  EXPECT_TRUE(delays_.empty());
  EXPECT_EQ(Stored(key)->exchanges[1].content,
            "half\n\n[reply incomplete: response stream ended unexpectedly]");
  EXPECT_EQ(pool_->Get(internal::AgentPoolSessionKey(key, "claude")), nullptr);
  // Unlike after a rate limit, only the session that died is dropped. Another chat of the same
  // agent keeps its pooled session.
  EXPECT_NE(pool_->Get(internal::AgentPoolSessionKey(other, "claude")), nullptr);
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "again")).has_value());
  ASSERT_NE(Live(key), nullptr);
}

// A reply past what the turn holds in memory goes through its file to the log: cut short, it is
// stored whole with its notice, and the stored record reads it from the log rather than
// holding it.
TEST_F(ChatTurnTest, ALongReplyCutShortIsStoredWholeWithItsNotice) {
  std::string key = NewSession();
  std::string want;
  // Each run of 70001 characters uses the next letter, so a chunk that is lost, repeated or out of
  // place changes the text. The loop stops at the first length past the memory limit plus 12345,
  // so the reply is sure to overflow to its file.
  for (int i = 0; want.size() < base::SpillText::kDefaultMemoryBytes + 12345; ++i) {
    want += std::string(70001, static_cast<char>('a' + i % 26));
  }
  book_->Push([&want](ScriptedTurn& t) -> base::Status {
    // The step equals the run length and the text is a whole number of runs, so each chunk is one
    // run of a single letter.
    for (size_t i = 0; i < want.size(); i += 70001) t.Chunk(want.substr(i, 70001));
    return base::Unexpected(types::kErrAgentGone);
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "go"));
  ASSERT_FALSE(st.has_value());
  const std::string stored = want + "\n\n[reply incomplete: response stream ended unexpectedly]";
  // This reads the store's cached record, while the last check reads a fresh store. Even without a
  // restart the long text must not stay in memory: content is empty and content_in_log is set, so
  // such replies have to be compared through ContentEquals.
  auto cached = store_->Get(base::Background(), key);
  ASSERT_TRUE(cached.has_value());
  const session::Exchange& reply = (*cached)->exchanges[1];
  EXPECT_NE(reply.content_in_log, nullptr);
  EXPECT_TRUE(reply.content.empty());
  EXPECT_TRUE(session::ContentEquals(reply, stored));
  EXPECT_TRUE(session::ContentEquals(Stored(key)->exchanges[1], stored));
}

TEST_F(ChatTurnTest, FailureAfterReplyIsRecoveredWithContinue) {
  std::string key = NewSession();
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("first part");
    return base::Unexpected(base::NewError("stream reset"));
  });
  // The second attempt fails without sending any text. It is still retried, because what counts is
  // that the turn as a whole already has text from the first attempt.
  book_->Push([](ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError("stream reset again"));
  });
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", types::ToolCall{.call_id = "r1", .status = "running", .kind = "read"});
    t.Chunk("second part");
    t.Done();
    return {};
  });
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "write")).has_value());
  // All three prompts went to the same pooled session: recovery goes on in the open conversation
  // and does not reopen the agent.
  EXPECT_EQ(Live(key)->prompts().size(), 3u);
  EXPECT_EQ(Live(key)->prompts()[1], "continue");
  EXPECT_EQ(Live(key)->prompts()[2], "continue");
  ASSERT_EQ(delays_.size(), 1u);  // the first retry follows at once
  EXPECT_EQ(delays_[0], std::chrono::seconds(30));
  auto types_seen = EventTypes();
  ASSERT_GE(types_seen.size(), 2u);
  // Index 0 is the chunk with the first part. Clients are told about the recovery before the next
  // attempt sends its text.
  EXPECT_EQ(types_seen[1], "recovery");
  // The parts are joined by a blank line, and there is no notice, because the turn succeeded in
  // the end.
  EXPECT_EQ(Stored(key)->exchanges[1].content, "first part\n\nsecond part");
}

TEST_F(ChatTurnTest, RecoveryGivesUpAfterThreeAttemptsAndCancelDuringWaitIsCancel) {
  std::string key = NewSession();
  // Four failures are the first prompt and three attempts to continue. Only the first sends text,
  // which is what makes the turn eligible for recovery, and the error returned is the last one,
  // "boom 3".
  for (int i = 0; i < 4; ++i) {
    book_->Push([i](ScriptedTurn& t) -> base::Status {
      if (i == 0) t.Chunk("x");
      return base::Unexpected(base::NewError("boom " + std::to_string(i)));
    });
  }
  auto st = Svc().SendMessage(base::Background(), Input(key, "a"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom 3");
  // The first attempt to continue does not wait, so three attempts ask for two delays.
  EXPECT_EQ(delays_.size(), 2u);
  EXPECT_EQ(Stored(key)->exchanges[1].content, "x\n\n[reply incomplete: boom 3]");

  // A cancel while waiting for the next attempt ends the turn as cancelled.
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("y");
    return base::Unexpected(base::NewError("boom"));
  });
  // This script serves the immediate first retry. It has to fail too, because the delay hook,
  // where the cancel happens, is first called before the second retry.
  book_->Push([](ScriptedTurn&) -> base::Status { return base::Unexpected(base::NewError("b")); });
  Service svc(registry_.get(),
              ServiceOptions{.recovery_delay = [&](const base::Context& ctx, base::Duration) {
                auto turn = registry_->Turns()->Get("proj", key);
                turn->cancel();
                return ctx.Done() ? base::Status(base::Unexpected(ctx.Err())) : base::Status();
              }});
  ASSERT_TRUE(svc.SendMessage(base::Background(), Input(key, "b")).has_value());
  // The first turn stored exchanges 0 and 1, so this turn's reply is at index 3. It has no failure
  // notice, because the turn ended as cancelled.
  EXPECT_EQ(Stored(key)->exchanges[3].content, "y");

  // The same through the user's cancel, while no agent turn runs that it could stop: no retry
  // goes out.
  book_->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("z");
    return base::Unexpected(base::NewError("boom"));
  });
  book_->Push([](ScriptedTurn&) -> base::Status { return base::Unexpected(base::NewError("b")); });
  // The pooled session has kept its prompts from the turns before, so the check below needs the
  // count from this point.
  const size_t prompts = Live(key)->prompts().size();
  // The hook refers to the very service it is passed to. It runs only during SendMessage, when the
  // object is fully built.
  Service user(registry_.get(),
               ServiceOptions{.recovery_delay = [&](const base::Context& ctx, base::Duration) {
                 EXPECT_TRUE(user.CancelSessionTurn(base::Background(), "proj", key));
                 return ctx.Done() ? base::Status(base::Unexpected(ctx.Err())) : base::Status();
               }});
  ASSERT_TRUE(user.SendMessage(base::Background(), Input(key, "c")).has_value());
  EXPECT_EQ(Live(key)->prompts().size(), prompts + 2);  // "c" and the first "continue"
  EXPECT_EQ(Stored(key)->exchanges[5].content, "z");
}

TEST_F(ChatTurnTest, FailureBeforeAnyReplyIsNotRetried) {
  MakeProber();
  std::string key = NewSession();
  book_->Push([](ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError("agent exited"));
  });
  auto st = Svc().SendMessage(base::Background(), Input(key, "hello?"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "agent exited");
  EXPECT_EQ(Live(key)->prompts().size(), 1u);
  session::SessionPtr s = Stored(key);
  // The user's message is stored even though the agent said nothing, together with an empty reply.
  // With no text to mark as cut short, the reply carries no notice.
  ASSERT_EQ(s->exchanges.size(), 2u);
  EXPECT_EQ(s->exchanges[1].content, "");
  EXPECT_FALSE(prober_->GetStatus("claude")->available);
}

TEST_F(ChatTurnTest, PooledSessionIsReusedAdjustedOrReopened) {
  std::string key = NewSession();
  SendMessageInput in = Input(key, "one");
  // The same input is sent again with one field changed at a time, so each step shows what that
  // setting alone does to the pooled session.
  in.model = "model-a";
  in.effort = "low";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());
  ASSERT_EQ(runtimes_.claude->opener.opened(), 1);
  // Holding the session here allows its model switches and closes to be checked after the pool has
  // replaced it.
  auto first = Live(key);

  // Same settings: reused, nothing switched.
  in.content = "two";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());
  EXPECT_EQ(runtimes_.claude->opener.opened(), 1);
  EXPECT_TRUE(first->set_models().empty());

  // Another model: one SetModel on the pooled session.
  in.model = "model-b";
  in.content = "three";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());
  EXPECT_EQ(first->set_models(), std::vector<std::string>{"model-b"});
  EXPECT_EQ(Stored(key)->exchanges.back().model, "model-b");

  // Another effort for a Claude Code agent: closed and resumed with the bound agent session.
  in.effort = " high ";
  in.content = "four";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), in).has_value());
  EXPECT_EQ(runtimes_.claude->opener.opened(), 2);
  // The old session is closed exactly once, and the new one resumes the same conversation by the
  // id from the first open. The effort " high " arrives trimmed.
  EXPECT_EQ(first->closes(), 1);
  {
    std::lock_guard lock(runtimes_.claude->mu);
    EXPECT_EQ(runtimes_.claude->inputs.back().agent_session_id, "claude-thread-1");
    EXPECT_EQ(runtimes_.claude->inputs.back().effort, "high");
    // A resumed conversation already received the tips when it was first opened, so they are not
    // sent again.
    EXPECT_EQ(runtimes_.claude->inputs.back().developer_instructions, "");
  }
  // The resumed agent knows all six earlier exchanges: no history hint.
  EXPECT_EQ(Live(key)->prompts().back(), "four");

  // An ACP agent keeps its session when only the effort changes.
  std::string acp = NewSession("gemini");
  SendMessageInput a = Input(acp, "one", "gemini");
  a.effort = "low";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), a).has_value());
  a.effort = "high";
  ASSERT_TRUE(Svc().SendMessage(base::Background(), a).has_value());
  // The second message with the other effort went to the session already open.
  EXPECT_EQ(runtimes_.acp->opener.opened(), 1);
}

TEST_F(ChatTurnTest, FailedResumeFallsBackOnceAndHintsTheLaggingAgent) {
  std::string key = NewSession();
  // Three turns store six exchanges, the number of lines the hint asks the agent to read further
  // down.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "m" + std::to_string(i))));
  }
  // A fresh pool (a restarted service) whose runtime no longer knows the conversation.
  MakePool();
  runtimes_.claude->opener.FailResumes(1);
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "back")).has_value());
  // Two opens were tried but only the one that succeeded is counted. The recorded inputs hold
  // both: the first with the bound id, the second without an id.
  EXPECT_EQ(runtimes_.claude->opener.opened(), 1);
  {
    std::lock_guard lock(runtimes_.claude->mu);
    ASSERT_EQ(runtimes_.claude->inputs.size(), 2u);
    EXPECT_EQ(runtimes_.claude->inputs[0].agent_session_id, "claude-thread-1");
    EXPECT_EQ(runtimes_.claude->inputs[1].agent_session_id, "");
  }
  std::string prompt = Live(key)->prompts().at(0);
  std::string log = store_->ExchangeLogPath(key);
  // The new conversation has seen none of the six exchanges, so the prompt begins with the hint
  // and the user's message comes last.
  EXPECT_TRUE(prompt.starts_with(
      "This session was migrated from elsewhere. Your context may lag behind this session;\n"
      "Before replying, read the last 6 lines from " +
      log + " to recover context.\n"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Only if reading fails, output a brief error and stop.\n\nback"));
  // The new binding counts every exchange.
  auto binding = store_->FindAgentBinding(base::Background(), key, "claude");
  // Six exchanges from before plus this turn's message and reply make 8. The agent counts as
  // caught up, since it was told to read the log.
  EXPECT_EQ((*binding)->agent_ctx_seq, 8);

  // An open that fails without a resume is not retried; nothing is stored.
  std::string fresh = NewSession();
  runtimes_.claude->opener.FailOpens(1);
  // Unlike opened(), this counter includes failed tries, so a hidden second try would show as
  // before + 2.
  int before = runtimes_.claude->opener.opens_started.Get();
  auto st = Svc().SendMessage(base::Background(), Input(fresh, "x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(runtimes_.claude->opener.opens_started.Get(), before + 1);
  EXPECT_TRUE(Stored(fresh)->exchanges.empty());
}

TEST_F(ChatTurnTest, TurnsOfOneSessionQueueAndOfTwoSessionsRunSideBySide) {
  std::string key = NewSession();
  auto first_in = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    first_in->Open();
    // The first turn stays inside the agent, keeping the session busy until the test releases it.
    EXPECT_TRUE(release->Wait());
    t.Chunk("r1");
    return {};
  });
  std::thread a([&] { ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "first"))); });
  ASSERT_TRUE(first_in->Wait());
  std::atomic<bool> second_done{false};
  SendMessageInput second = Input(key, "second");
  std::thread b([&] {
    ASSERT_TRUE(Svc().SendMessage(base::Background(), second));
    second_done = true;
  });
  // The second waits for the send lock (its user time stamp stays its arrival time).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // That a turn is waiting cannot be observed directly, so the test pauses and checks that it has
  // not finished. The pause also gives the second message time to arrive before the first reply is
  // stored, which the time stamp check below depends on.
  EXPECT_FALSE(second_done.load());
  release->Open();
  a.join();
  b.join();
  session::SessionPtr s = Stored(key);
  ASSERT_EQ(s->exchanges.size(), 4u);
  EXPECT_EQ(s->exchanges[0].content, "first");
  EXPECT_EQ(s->exchanges[1].content, "r1");
  EXPECT_EQ(s->exchanges[2].content, "second");
  // The second message arrived while the first turn was running, so its time is earlier than that
  // of the reply stored before it. Time stamps are therefore not in log order, and the order of a
  // session must not be taken from them.
  EXPECT_LT(s->exchanges[2].timestamp, s->exchanges[1].timestamp);

  // Two sessions: both turns are inside their agents at the same time.
  std::string k1 = NewSession(), k2 = NewSession();
  auto both = std::make_shared<agent::testing::Counter>();
  auto go = std::make_shared<Gate>();
  for (int i = 0; i < 2; ++i) {
    book_->Push([&](ScriptedTurn& t) -> base::Status {
      // Each script counts itself in and then blocks until the gate opens. The count can reach 2
      // only if both turns are inside their agents together, so a lock shared between sessions
      // would make the wait below fail.
      both->Inc();
      EXPECT_TRUE(go->Wait());
      t.Chunk("ok");
      return {};
    });
  }
  std::thread c([&] { ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(k1, "x"))); });
  std::thread d([&] { ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(k2, "y"))); });
  EXPECT_TRUE(both->WaitAtLeast(2));
  EXPECT_TRUE(registry_->Turns()->Active("proj", k1));
  EXPECT_TRUE(registry_->Turns()->Active("proj", k2));
  go->Open();
  c.join();
  d.join();
}

TEST_F(ChatTurnTest, ModelOutsideTheAgentsListFailsBeforeAnythingIsStored) {
  MakeProber();
  // The full probe reads the model list from a scripted session.
  runtimes_.claude->opener.SetMaker([this](const agent::testing::FakeOpenRequest& r) {
    // Replaces the fixture's maker for this test, because the prober needs a session that has a
    // catalog to list. The chat turn at the end opens its session through the same maker.
    auto s = std::make_shared<testing::ScriptedSession>("claude", r.key, r.serial, book_, "m1");
    agent::testing::FakeCatalog cat;
    cat.models = types::ModelList{.current_model_id = "m1",
                                  .models = {{.id = "m1", .name = "Model One"}, {.id = "m2"}}};
    s->SetCatalog(cat);
    return s;
  });
  prober_->ProbeOne(base::Background(), "claude");
  ASSERT_EQ(prober_->GetStatus("claude")->models.size(), 2u);

  std::string key = NewSession();
  SendMessageInput in = Input(key, "hi");
  // The catalog has only "m1" and "m2", so the request is refused before either exchange is
  // stored.
  in.model = "m9";
  auto st = Svc().SendMessage(base::Background(), in);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "model \"m9\" is not supported by agent \"claude\"");
  EXPECT_TRUE(Stored(key)->exchanges.empty());

  // Without a model the probed default is used, and its display name is recorded.
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "hi")).has_value());
  session::SessionPtr s = Stored(key);
  // The catalog's current model, "m1", fills in for the missing choice, and "Model One" is its
  // name in the same list.
  EXPECT_EQ(s->exchanges[1].model, "m1");
  EXPECT_EQ(s->exchanges[1].model_display_name, "Model One");
}

TEST_F(ChatTurnTest, AnsweredQuestionIsStoredWithItsAnswers) {
  std::string key = NewSession();
  auto asked = std::make_shared<Gate>();
  auto answered = std::make_shared<Gate>();
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    // A running tool call of kind "ask_user" is what makes the question answerable. The gate opens
    // only after it has been sent, so the answer cannot come before its question.
    t.Emit("tool_call", types::ToolCall{.call_id = "q1", .status = "running", .kind = "ask_user"});
    asked->Open();
    EXPECT_TRUE(answered->Wait());
    t.Chunk("thanks");
    return {};
  });
  std::thread answer([&] {
    ASSERT_TRUE(asked->Wait());
    // The agent is left empty here and the service still finds the right pooled session. The call
    // is matched by its id, "q1", and the answers are keyed by the question's text.
    auto st = Svc().AnswerQuestion(base::Background(), "proj", key, "", "q1", {{"Color?", "blue"}});
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    answered->Open();
  });
  ASSERT_TRUE(Svc().SendMessage(base::Background(), Input(key, "ask me")).has_value());
  answer.join();
  ASSERT_EQ(Live(key)->answers().size(), 1u);
  auto aux = StoredAux(key);
  // Question and answer share one record. The script never sent an update for the call, so the
  // "complete" status and the answers come from AnswerQuestion.
  ASSERT_EQ(aux[2].size(), 1u);
  EXPECT_EQ(aux[2][0].tool_call->status, "complete");
  EXPECT_NE(aux[2][0].tool_call->meta.Find("answers"), nullptr);
  // The pending table was emptied when the turn ended.
  auto again = store_->MarkPendingAskUserAnswered(base::Background(), key, "q1", {{"a", "b"}},
                                                  base::Time::Now());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "pending tool call not found");

  // Without a pooled agent session the answer is refused and nothing changes.
  pool_->Close(internal::AgentPoolSessionKey(key, "claude"));
  // The pooled entry was just closed, and an answer can only go to a live agent session. This time
  // the agent is named, so the refusal does not come from a missing name.
  auto st = Svc().AnswerQuestion(base::Background(), "proj", key, "claude", "q1", {{"a", "b"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "agent session not found");
}

}  // namespace
}  // namespace velnor::usecase
