// The Codex adapter end to end through the agent pool, against the pinned Codex program
// (testing/peers/codex) whose provider is a fake Responses API on 127.0.0.1: a streamed turn
// with token usage, a command item as a tool call, a cancelled turn, and a
// close whose unload the program confirms; and a model the program cannot reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// An agent that runs the pinned program with its own Codex home.
agent::Definition CodexAgent(std::string name, const std::string& home) {
  agent::Definition def;
  def.name = std::move(name);
  def.protocol = std::string(kProtocolCodex);
  def.command = CodexBinary();
  def.env = {{"CODEX_HOME", home}};
  return def;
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
  cfg.agents.push_back(CodexAgent("codex", home));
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

// A port on 127.0.0.1 that nothing listens on: bound, read and closed again.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> Notices(EventLog& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Payloads<types::RecoveryStatus>("recovery")) out.push_back(r.message);
  return out;
}

TEST(CodexAdapterInterop, AModelTheProgramCannotReachIsToldAndEndsTheTurn) {
  VELNOR_REQUIRE_PEER(base::Stat(CodexBinary()).has_value(),
                      "the Codex peer is not installed (scripts/bootstrap)");
  auto tmp = base::TempDir::Create("velnor-codex-unreachable-");
  ASSERT_TRUE(tmp);
  const std::string busy_home = tmp->path() + "/busy-home";
  const std::string offline_home = tmp->path() + "/offline-home";
  const std::string root = tmp->path() + "/root";
  for (const auto& d : {busy_home, offline_home, root}) ASSERT_TRUE(base::MkdirAll(d));
  // A service that answers 500, which the program tries once more before it gives up.
  codexlib::testing::FakeResponsesAPI fake(busy_home, tmp->path() + "/responses.jsonl");
  ASSERT_TRUE(fake.ok());
  auto config = base::ReadFile(busy_home + "/config.toml");
  ASSERT_TRUE(config);
  ASSERT_TRUE(base::WriteFile(busy_home + "/config.toml",
                              *config + "stream_max_retries = 1\nrequest_max_retries = 0\n"));
  // A provider on a port nobody listens on, which the program retries without end.
  ASSERT_TRUE(
      base::WriteFile(offline_home + "/config.toml",
                      "model = \"fake-model\"\nmodel_provider = \"fake\"\n[model_providers.fake]\n"
                      "name = \"fake\"\nbase_url = \"http://127.0.0.1:" +
                          std::to_string(ClosedPort()) + "/v1\"\nwire_api = \"responses\"\n"));

  agent::Config cfg;
  cfg.agents = {CodexAgent("codex", busy_home), CodexAgent("codex-offline", offline_home)};
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes, testing::TestEnvironment(tmp->path()));
  agent::Pool pool(cfg, std::move(runtimes));
  auto open = [&](const std::string& agent) -> SessionPtr {
    auto opened = pool.GetOrCreate(
        CallContext(),
        agent::OpenSessionInput{.session_key = agent, .agent_name = agent, .root_path = root});
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? *opened : nullptr;
  };

  // The retry is told as it happens, and the turn fails once the program gives up.
  SessionPtr busy = open("codex");
  ASSERT_TRUE(busy);
  EventLog busy_log;
  busy->OnUpdate(busy_log.Handler());
  base::Status failed = busy->SendMessage(CallContext(), "are you overloaded");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("codex thread error: "));
  ASSERT_FALSE(Notices(busy_log).empty());
  EXPECT_THAT(Notices(busy_log).front(), HasSubstr("Reconnecting... 1/1"));

  // Without end: every attempt is told, and the user's cancel ends the turn.
  SessionPtr offline = open("codex-offline");
  ASSERT_TRUE(offline);
  EventLog offline_log;
  offline->OnUpdate(offline_log.Handler());
  auto turn =
      std::async(std::launch::async, [&] { return offline->SendMessage(CallContext(), "hello"); });
  EXPECT_TRUE(Eventually([&] { return !Notices(offline_log).empty(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(offline->CancelCurrentTurn());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  (void)turn.get();
  if (!Notices(offline_log).empty()) {
    EXPECT_THAT(Notices(offline_log).front(), HasSubstr("Reconnecting"));
  }
  pool.CloseAll();
}

}  // namespace
}  // namespace velnor::agent::codex
