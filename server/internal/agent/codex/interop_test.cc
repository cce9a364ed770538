// The Codex adapter end to end through the agent pool, against the pinned Codex program
// (testing/peers/codex) whose provider is a fake Responses API on 127.0.0.1: a streamed turn
// with token usage, a command item as a tool call, a cancelled turn, and a
// close whose unload the program confirms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/codex/testing/testing.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/codex/runtime.h"
#include "server/internal/agent/codex/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::codex {
namespace {

namespace codexlib = ::velnor::codex;

using acp::testing::ChunkText;
using acp::testing::EventLog;
using ::testing::HasSubstr;
using testutil::Eventually;

std::string CodexBinary() {
  return testutil::SourceDir() + "/testing/peers/codex/node_modules/.bin/codex";
}

base::Context CallContext() {
  return base::WithTimeout(base::Background(), std::chrono::seconds(120)).first;
}

TEST(CodexAdapterInterop, TurnsToolsCancelAndCloseAgainstTheRealProgram) {
  VELNOR_REQUIRE_PEER(base::Stat(CodexBinary()).has_value(),
                      "the Codex peer is not installed (scripts/bootstrap --tests)");
  auto tmp = base::TempDir::Create("velnor-codex-adapter-interop-");
  ASSERT_TRUE(tmp);
  const std::string home = tmp->path() + "/codex-home";
  const std::string root = tmp->path() + "/root";
  ASSERT_TRUE(base::MkdirAll(home));
  ASSERT_TRUE(base::MkdirAll(root));
  const std::string responses_log = tmp->path() + "/responses.jsonl";

  codexlib::testing::FakeResponsesAPI fake(home, responses_log);
  ASSERT_TRUE(fake.ok());

  agent::Config cfg;
  agent::Definition def;
  def.name = "codex";
  def.protocol = std::string(kProtocolCodex);
  def.command = CodexBinary();
  def.env = {{"CODEX_HOME", home}};
  cfg.agents.push_back(def);
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes, testing::TestEnvironment(tmp->path()));
  agent::Pool pool(cfg, std::move(runtimes));

  auto opened = pool.GetOrCreate(
      CallContext(), agent::OpenSessionInput{
                         .session_key = "codex-chat", .agent_name = "codex", .root_path = root});
  ASSERT_TRUE(opened) << opened.error().Message();
  SessionPtr s = *opened;
  EventLog log;
  s->OnUpdate(log.Handler());

  // A streamed turn with its usage.
  ASSERT_TRUE(s->SendMessage(CallContext(), "say hello"));
  EXPECT_EQ(ChunkText(log), "Hello from the fake");
  auto done = log.Payloads<types::MessageDone>("message_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].token_usage,
            (types::TokenUsage{.input_tokens = 12, .output_tokens = 5, .cache_read_tokens = 2}));
  const std::string thread_id = s->SessionID();
  EXPECT_FALSE(thread_id.empty());

  // A command item as a tool call; it runs without asking.
  ASSERT_TRUE(s->SendMessage(CallContext(), "please run the command touch ran.txt"));
  EXPECT_TRUE(*base::Exists(root + "/ran.txt"));
  bool command_call = false;
  for (const types::ToolCall& tc : log.Payloads<types::ToolCall>("tool_call")) {
    command_call = command_call || (tc.kind == "execute" && tc.raw_type == "commandExecution");
  }
  EXPECT_TRUE(command_call);
  auto updates = log.Payloads<types::ToolCall>("tool_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().status, "complete");
  EXPECT_THAT(updates.back().title, HasSubstr("touch ran.txt"));

  // A cancelled turn ends, and the session goes on.
  auto turn =
      std::async(std::launch::async, [&] { return s->SendMessage(CallContext(), "please hang"); });
  ASSERT_TRUE(Eventually([&] {
    auto text = base::ReadFile(responses_log);
    return text && text->find("please hang") != std::string::npos;
  }));
  ASSERT_TRUE(s->CancelCurrentTurn());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  base::Status cancelled = turn.get();
  EXPECT_TRUE(cancelled || cancelled.error().Message().find("interrupt") != std::string::npos)
      << cancelled.error().Message();
  ASSERT_TRUE(s->SendMessage(CallContext(), "say hello again"));

  // Plan mode is switched on the program at once.
  base::Status plan = s->SetPlanMode(CallContext(), true);
  EXPECT_TRUE(plan) << plan.error().Message();

  // Closing releases the thread; the program confirms the unload.
  ASSERT_TRUE(s->Close());
  pool.CloseAll();
}

}  // namespace
}  // namespace velnor::agent::codex
