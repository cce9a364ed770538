// Whole chat turns through the real pool and the real Claude Code runtime against the pinned
// Claude Code program (testing/peers/claude), offline, with the stored session read back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/agent/claude/runtime.h"
#include "server/internal/agent/pool.h"
#include "server/internal/config/environment.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;

std::string ClaudeProgram() {
  return testutil::SourceDir() + "/testing/peers/claude/node_modules/.bin/claude";
}

// A program with no credentials answers every message with a synthetic "Not logged in" reply
// and a failed result. Asking it to "continue" cannot help: the turn ends at once, with one
// error that says why and the program's one reply stored.
TEST(ChatTurnClaude, AProgramNotLoggedInEndsTheTurnAtOnceWithOneError) {
  VELNOR_REQUIRE_PEER(
      base::Exists(ClaudeProgram()).value_or(false),
      "the Claude Code peer is not installed (scripts/bootstrap --tests installs it)");
  testing::DiskChat chat;
  const std::string home = base::paths::Join({chat.dir(), "claude-home"});
  ASSERT_TRUE(base::MkdirAll(home));
  agent::Runtimes runtimes;
  agent::claude::RegisterRuntime(&runtimes, config::Environment(chat.dir() + "/state", home));
  agent::Config cfg;
  cfg.agents.push_back(agent::Definition{
      .name = "claude",
      .command = ClaudeProgram(),
      .protocol = std::string(agent::kProtocolClaude),
      .env = {{"HOME", home},
              {"CLAUDE_CONFIG_DIR", base::paths::Join({home, ".claude"})},
              {"DISABLE_TELEMETRY", "1"},
              {"DISABLE_AUTOUPDATER", "1"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
  });
  chat.Start(std::move(cfg), std::move(runtimes));
  const std::string key = chat.NewSession("claude");
  ASSERT_FALSE(key.empty());

  std::vector<std::string> kinds;
  SendMessageInput in;
  in.root_id = "proj";
  in.key = key;
  in.agent = "claude";
  in.content = "hello";
  in.on_update = [&](const types::Event& ev) { kinds.push_back(ev.type); };
  base::Status st = chat.svc().SendMessage(base::Background(), in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), types::kErrNotLoggedIn)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("Not logged in"), std::string::npos) << st.error().Message();
  for (const auto& k : kinds) EXPECT_NE(k, "recovery");

  auto stored = chat.FreshStore()->Get(base::Background(), key);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ((*stored)->exchanges.size(), 2u);
  EXPECT_EQ((*stored)->exchanges[1].content, "Not logged in · Please run /login");
}

// A turn opens a Claude agent session under the pool's context (so that a cancel of the turn
// does not end the program being started); a delete of the chat session while that program is
// still in its handshake ends the open, so the delete does not wait the turn out.
TEST(ChatTurnClaude, DeletingTheSessionEndsTheOpenOfItsTurn) {
  testing::DiskChat chat;
  const std::string script = base::paths::Join({chat.dir(), "script.json"});
  const std::string record = base::paths::Join({chat.dir(), "record"});
  ASSERT_TRUE(base::MkdirAll(record));
  ASSERT_TRUE(base::WriteFile(script, R"({"init":{"ignore":true}})"));
  agent::Runtimes runtimes;
  agent::claude::RegisterRuntime(&runtimes, config::Environment(chat.dir() + "/state", chat.dir()));
  agent::Config cfg;
  cfg.agents.push_back(agent::Definition{
      .name = "claude",
      .command = testutil::SourceDir() + "/testing/fakes/claude_fake_cli.py",
      .protocol = std::string(agent::kProtocolClaude),
      .env = {{"CLAUDE_FAKE_SCRIPT", script}, {"CLAUDE_FAKE_RECORD", record}},
  });
  chat.Start(std::move(cfg), std::move(runtimes));
  const std::string key = chat.NewSession("claude");
  ASSERT_FALSE(key.empty());

  SendMessageInput in;
  in.root_id = "proj";
  in.key = key;
  in.agent = "claude";
  in.content = "hello";
  auto turn = std::async(std::launch::async,
                         [&] { return chat.svc().SendMessage(base::Background(), in); });
  // The program got its initialize request, which it never answers.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto got = base::ReadFile(base::paths::Join({record, "stdin.jsonl"}));
    return got && got->find("initialize") != std::string::npos;
  }));
  base::Status deleted = chat.svc().DeleteSession(base::Background(), "proj", key, false);
  EXPECT_TRUE(deleted) << deleted.error().Message();
  if (turn.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    chat.pool().CloseAll();  // lets the turn go, so that the test ends
    FAIL() << "the turn of the deleted session did not end";
  }
  EXPECT_FALSE(turn.get());
  EXPECT_FALSE(chat.FreshStore()->Get(base::Background(), key));
}

}  // namespace
}  // namespace velnor::usecase
