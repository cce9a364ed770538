// Transient slash commands against scripted Codex sessions behind the real pool and a real
// session store: what runs, under which key, what is refused, and that nothing is stored.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "server/internal/agent/prober.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::testing::Gate;
using testing::ScriptedTurn;

// Drives the command through a real service, pool and store, with scripted turns standing in for
// Codex. The fixture gathers the forwarded events and gives access to the prober's error and to
// the keys the pool opened, so a test can check the caller's view and the side effects together. A
// script has to be pushed before the command that is to consume it. The last test builds its own
// workspace, because it needs sessions without device-code login.
class SlashCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.emplace(testing::TestAgents());
    ASSERT_TRUE(ws_->ok());
    // Must come before a command runs: the plain scripted sessions lack the device-code login that
    // the "/login" test depends on.
    ws_->UseCodexThreads();
    prober_ = std::make_unique<agent::Prober>(
        config::Environment(ws_->state, ws_->home), testing::TestAgents(), ws_->pool.get(),
        std::chrono::seconds(300),
        agent::ProberOptions{.look_path = [](std::string_view name) -> base::Result<std::string> {
          return "/usr/bin/" + std::string(name);
        }});
    ws_->registry->prober = prober_.get();
    svc_.emplace(ws_->registry.get());
  }
  void TearDown() override {
    // The registry holds a plain pointer, so it is cleared before the prober it points to is
    // destroyed.
    ws_->registry->prober = nullptr;
    prober_.reset();
  }

  RunTransientSlashCommandInput In(std::string key, std::string agent, std::string command) {
    return {.root_id = ws_->root.id,
            .key = std::move(key),
            .agent = std::move(agent),
            .command = std::move(command),
            .on_update = [this](const types::Event& ev) {
              // The login test runs the command on a second thread, so the handler and Events()
              // share a lock.
              std::lock_guard lock(mu_);
              events_.push_back(ev);
            }};
  }
  std::vector<types::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string RuntimeError(const std::string& agent) {
    auto st = prober_->GetStatus(agent);
    return st ? st->runtime_error : "";
  }
  // Lists the session keys of the recorded open requests, which shows both whether a session was
  // opened and under which key.
  std::vector<std::string> CodexPoolKeys() {
    std::lock_guard lock(ws_->runtimes.codex->mu);
    std::vector<std::string> keys;
    for (const auto& in : ws_->runtimes.codex->inputs) keys.push_back(in.session_key);
    return keys;
  }

  // Declared before the prober and the service, which are built on its pool and registry, so it is
  // destroyed after them.
  std::optional<testing::Workspace> ws_;
  std::unique_ptr<agent::Prober> prober_;
  std::optional<Service> svc_;
  std::mutex mu_;
  std::vector<types::Event> events_;
};

TEST_F(SlashCommandTest, OnlyCodexStatusAndLoginAreRun) {
  // One case for each way to be refused: an agent name in the wrong case, a command outside the
  // two, another agent, and a second slash that survives the stripping of the first.
  for (auto [agent, command] : {std::pair{"Codex", "status"}, std::pair{"codex", "/compact"},
                                std::pair{"claude", "status"}, std::pair{"codex", "//status"}}) {
    auto st = svc_->RunTransientSlashCommand(base::Background(), In("", agent, command));
    ASSERT_FALSE(st.has_value()) << agent << " " << command;
    EXPECT_TRUE(base::Is(st.error(), kErrUnsupportedTransientSlashCommand)) << st.error().Message();
  }
  // The refusal comes before any session is acquired, so the pool has seen no request.
  EXPECT_TRUE(CodexPoolKeys().empty());
  // Without a registry the service check fails first, even though the command itself is valid.
  EXPECT_EQ(Service(nullptr)
                .RunTransientSlashCommand(base::Background(), In("", "codex", "status"))
                .error()
                .Message(),
            "services not configured");
}

TEST_F(SlashCommandTest, StatusOnAThrowAwayKeyRunsOnAFreshSessionAndStoresNothing) {
  ws_->book->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("5h limit: 12% used");
    t.Done();
    return {};
  });
  // A key of blanks counts as no key, and the command's case, spaces and slash are all normalized
  // away.
  auto st = svc_->RunTransientSlashCommand(base::Background(), In("  ", "codex", " /STATUS "));
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto keys = CodexPoolKeys();
  ASSERT_EQ(keys.size(), 1u);
  // The pool key is the agent name put before the generated key, which itself starts with
  // "transient-" and the command.
  EXPECT_TRUE(keys[0].starts_with("codex-transient-status-")) << keys[0];
  auto live = testing::AsScripted(ws_->pool->Get(keys[0]));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->prompts(), std::vector<std::string>{"/status"});
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<types::MessageChunk>(events[0].data).content, "5h limit: 12% used");
  // The unfiltered list is empty, so the record made up for the missing session never reached the
  // store.
  auto listed = ws_->store->List(base::Background(), session::ListFilter{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(RuntimeError("codex"), "");
}

TEST_F(SlashCommandTest, ExistingSessionsAreCheckedAndKeepTheirExchanges) {
  // The two refusals need sessions that exist: a chat owned by another agent, and a session of
  // type "command", which is turned away before its agent is looked at.
  const std::string claude = ws_->NewSession("claude");
  auto command = ws_->store->Create(base::Background(), session::CreateInput{.type = "command"});
  ASSERT_TRUE(command.has_value());
  struct Case {
    std::string key;
    std::string want;
  } refused[] = {
      {claude, "slash command agent does not match session agent"},
      {(*command)->key, "slash commands are not supported for command sessions"},
  };
  for (const auto& c : refused) {
    auto st = svc_->RunTransientSlashCommand(base::Background(), In(c.key, "codex", "status"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }

  // A session of no agent yet is accepted, and a Codex chat keeps its pooled session and history.
  const std::string blank = ws_->NewSession("");
  ASSERT_TRUE(
      svc_->RunTransientSlashCommand(base::Background(), In(blank, "codex", "status")).has_value());
  EXPECT_TRUE(ws_->Stored(blank)->exchanges.empty());

  const std::string chat = ws_->NewSession("codex");
  // An ordinary turn first, so that the chat has a history and a pooled session for the command to
  // find.
  ASSERT_TRUE(svc_->SendMessage(
                      base::Background(),
                      SendMessageInput{
                          .root_id = ws_->root.id, .key = chat, .agent = "codex", .content = "hi"})
                  .has_value());
  ASSERT_TRUE(
      svc_->RunTransientSlashCommand(base::Background(), In(chat, "codex", "status")).has_value());
  // Both exchanges come from the "hi" turn, its prompt and its reply; the status run after it
  // added none.
  EXPECT_EQ(ws_->Stored(chat)->exchanges.size(), 2u);
  EXPECT_EQ(testing::AsScripted(ws_->pool->Get("codex-" + chat))->prompts().back(), "/status");
  EXPECT_EQ(ws_->runtimes.codex->opener.opened(), 2);  // the blank session's and the chat's
}

TEST_F(SlashCommandTest, LoginEndsWithTheSessionsCancelWithoutFailingTheAgent) {
  auto started = std::make_shared<Gate>();
  // The script announces itself and then blocks until its turn is canceled, which keeps the login
  // running while the test looks at it.
  ws_->book->Push([started](ScriptedTurn& t) -> base::Status {
    t.Emit(std::string(types::kEventLoginNotice),
           types::LoginNotice{.status = "running", .user_code = "ABCD-1234"});
    started->Open();
    return base::Unexpected(t.WaitCancel());
  });
  const std::string key = "transient-login-1";
  base::Status result;
  // The command blocks until the cancel arrives, so it needs a thread of its own; result may be
  // read only after the join.
  std::jthread run([&] {
    result = svc_->RunTransientSlashCommand(base::Background(), In(key, "codex", "/Login"));
  });
  // Once the gate is open the turn is known to be registered, because registration precedes the
  // login call.
  ASSERT_TRUE(started->Wait());
  EXPECT_TRUE(ws_->registry->Turns()->Active(ws_->root.id, key));
  ASSERT_TRUE(svc_->CancelSessionTurn(base::Background(), ws_->root.id, key).has_value());
  run.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "turn canceled");
  // The turn was unregistered before the function returned, so after the join the key is free
  // again.
  EXPECT_FALSE(ws_->registry->Turns()->Active(ws_->root.id, key));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<types::LoginNotice>(events[0].data).user_code, "ABCD-1234");
  EXPECT_EQ(RuntimeError("codex"), "");

  // A status that fails is reported.
  ws_->book->Push([](ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError("app server gone"));
  });
  // The same key is used again on purpose: the canceled login must have left neither the lock nor
  // the turn behind.
  auto st = svc_->RunTransientSlashCommand(base::Background(), In(key, "codex", "status"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "app server gone");
  // In contrast to the cancellation above, a real error ends up as the agent's runtime error.
  EXPECT_EQ(RuntimeError("codex"), "app server gone");
}

TEST(SlashCommandRuntimeTest, LoginNeedsTheDeviceCodeCapability) {
  // The request has no key and no on_update, so this also runs a generated key without a caller's
  // handler.
  testing::Workspace ws(testing::TestAgents());  // plain scripted sessions: no device-code login
  ASSERT_TRUE(ws.ok());
  auto st =
      Service(ws.registry.get())
          .RunTransientSlashCommand(base::Background(),
                                    {.root_id = ws.root.id, .agent = "codex", .command = "login"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "codex login is not supported by this runtime");
}

}  // namespace
}  // namespace velnor::usecase
