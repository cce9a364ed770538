// A Claude Code agent end to end through the agent pool, against the pinned real program
// (testing/peers/claude) and a fake Messages API on 127.0.0.1: a streamed reply as events, a
// tool use with its result, a question answered through AnswerQuestion, a cancel, a close,
// and a chat fork that resumes a cut copy of the transcript.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/claude/runtime.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/child.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::claude {
namespace {

using acp::testing::EventLog;
using acp::testing::kWait;
using acp::testing::TestContext;
using testutil::SourceDir;

std::string ClaudeProgram() {
  return SourceDir() + "/testing/peers/claude/node_modules/.bin/claude";
}

std::string Texts(EventLog& log) {
  std::string out;
  for (const auto& c : log.Payloads<types::MessageChunk>("message_chunk")) out += c.content;
  return out;
}

// The bodies of the Messages API requests recorded so far.
std::vector<boost::json::object> Requests(const std::string& log_path) {
  std::vector<boost::json::object> out;
  for (const std::string& line : base::Split(base::ReadFile(log_path).value_or(""), "\n")) {
    auto o = base::json::ParseObject(line);
    if (!o || !o->contains("path") || !o->at("path").as_string().starts_with("/v1/messages")) {
      continue;
    }
    if (const auto* b = base::json::GetObject(*o, "body")) out.push_back(*b);
  }
  return out;
}

bool WaitFile(const std::string& path, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (base::ReadFile(path).value_or("").find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The uuid of the first transcript entry of the session whose line holds needle.
std::string TranscriptUUID(const std::string& projects, const std::string& session_id,
                           std::string_view needle) {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(projects, ec)) {
    auto text = base::ReadFile(dir.path().string() + "/" + session_id + ".jsonl");
    if (!text) continue;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (line.find(needle) == std::string::npos) continue;
      if (auto o = base::json::ParseObject(line)) return base::json::LooseString(*o, "uuid");
    }
  }
  return "";
}

// The fake Messages API on 127.0.0.1 and a pool whose agent "claude" is the pinned program
// talking to it, with HOME and its configuration in a temporary directory.
class ClaudePeer {
 public:
  ClaudePeer() {
    auto tmp = base::TempDir::Create("velnor-claude-adapter-");
    EXPECT_TRUE(tmp);
    if (!tmp) return;
    tmp_.emplace(std::move(*tmp));
    home = tmp_->path() + "/home";
    work = tmp_->path() + "/work";
    config_dir = tmp_->path() + "/config";
    api_log = tmp_->path() + "/api.jsonl";
    EXPECT_TRUE(base::MkdirAll(home));
    EXPECT_TRUE(base::MkdirAll(work));

    platform::ProcessOptions api_opts;
    api_opts.argv = {"python3", SourceDir() + "/testing/fakes/claude_fake_messages_api.py", "--log",
                     api_log};
    api_opts.stdout_io = platform::Stdio::Pipe();
    api_opts.stderr_io = platform::Stdio::Inherit();
    auto api = platform::Process::Start(std::move(api_opts));
    EXPECT_TRUE(api) << api.error().Message();
    if (!api) return;
    api_ = std::move(*api);
    stop_api_.emplace(api_.get());
    const std::string port = testutil::FirstLine(api_->Stdout(), kWait);
    EXPECT_FALSE(port.empty());

    agent::Runtimes runtimes;
    RegisterRuntime(&runtimes, config::Environment(tmp_->path() + "/state", home));
    agent::Config cfg;
    cfg.agents.push_back(agent::Definition{
        .name = "claude",
        .command = ClaudeProgram(),
        .protocol = std::string(agent::kProtocolClaude),
        .env = {{"HOME", home},
                {"CLAUDE_CONFIG_DIR", config_dir},
                {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port},
                {"ANTHROPIC_API_KEY", "sk-ant-fake"},
                {"DISABLE_TELEMETRY", "1"},
                {"DISABLE_AUTOUPDATER", "1"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
    });
    pool_.emplace(std::move(cfg), std::move(runtimes));
  }
  ~ClaudePeer() {
    if (pool_) pool_->CloseAll();
  }

  agent::Pool& pool() { return *pool_; }

  std::string home, work, config_dir, api_log;

 private:
  std::optional<base::TempDir> tmp_;
  std::unique_ptr<platform::Process> api_;
  std::optional<testutil::ChildGuard> stop_api_;
  std::optional<agent::Pool> pool_;
};

TEST(ClaudeAdapterInteropTest, TurnsToolsQuestionsCancelAndForkThroughThePool) {
  VELNOR_REQUIRE_PEER(
      base::Exists(ClaudeProgram()).value_or(false),
      "the Claude Code peer is not installed (scripts/bootstrap --tests installs it)");
  ClaudePeer peer;
  agent::Pool& pool = peer.pool();
  const std::string &work = peer.work, &config = peer.config_dir, &api_log = peer.api_log;
  auto opened = pool.GetOrCreate(base::Background(),
                                 agent::OpenSessionInput{
                                     .session_key = "claude-chat-1",
                                     .agent_name = "claude",
                                     .root_path = work,
                                     .developer_instructions = "  VELNOR-DEVELOPER-NOTE  ",
                                 });
  ASSERT_TRUE(opened) << opened.error().Message();
  agent::SessionPtr s = *opened;
  EXPECT_GT(types::Capability<types::ProcessIDProvider>(s.get())->ProcessID(), 0);

  // A streamed reply, every event delivered before the turn returns.
  EventLog log;
  s->OnUpdate(log.Handler());
  ASSERT_TRUE(s->SendMessage(TestContext(), "hello there"));
  EXPECT_EQ(Texts(log), "echo: hello there");
  EXPECT_EQ(log.Types().back(), "message_done");
  EXPECT_EQ(log.MaxConcurrent(), 1);
  const std::string session_id = s->SessionID();
  EXPECT_FALSE(session_id.empty());
  auto first_requests = Requests(api_log);
  ASSERT_FALSE(first_requests.empty());
  EXPECT_NE(base::json::Write(first_requests.back()["system"]).find("VELNOR-DEVELOPER-NOTE"),
            std::string::npos);

  // A tool use and its result.
  const std::string made = work + "/made.txt";
  ASSERT_TRUE(s->SendMessage(TestContext(), "RUN TOOL " + made));
  EXPECT_TRUE(base::Exists(made).value_or(false));
  auto calls = log.Payloads<types::ToolCall>("tool_call");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, "execute");
  EXPECT_EQ(calls.back().call_id, "toolu_fake1");
  auto updates = log.Payloads<types::ToolCall>("tool_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().call_id, "toolu_fake1");
  EXPECT_EQ(updates.back().status, "complete");
  EXPECT_NE(Texts(log).find("tool finished"), std::string::npos);

  // A question to the user, answered while the turn waits.
  auto asked =
      std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "ASK QUESTION"); });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::optional<types::ToolCall> question;
  while (!question && std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : log.Payloads<types::ToolCall>("tool_call")) {
      // The permission request's call, which carries the questions; the assistant message's
      // call of the same tool comes first and does not.
      if (c.kind == "ask_user" && c.meta.contains("questions")) question = c;
    }
    if (!question) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(question) << "no question was shown";
  EXPECT_EQ(question->call_id, "toolu_fake2");
  ASSERT_TRUE(s->AnswerQuestion(TestContext(), types::AskUserAnswer{.tool_use_id = "toolu_fake2",
                                                                    .answers = {{"q_0", "Blue"}}}));
  base::Status answered = asked.get();
  EXPECT_TRUE(answered) << answered.error().Message();
  EXPECT_NE(base::ReadFile(api_log).value_or("").find("Blue"), std::string::npos);

  // A cancel of a slow reply ends the turn early.
  const size_t before = Texts(log).size();
  auto slow = std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "SLOW"); });
  ASSERT_TRUE(WaitFile(api_log, "SLOW"));
  EXPECT_TRUE(s->CancelCurrentTurn());
  base::Status cut = slow.get();
  // Accepted, the interrupt ends the turn; unanswered within the wait, the turn is cut.
  if (!cut) {
    EXPECT_TRUE(cut.error().Message() == "turn canceled" ||
                cut.error().Message() == "context canceled")
        << cut.error().Message();
  }
  EXPECT_LT(Texts(log).size() - before, std::string("word ").size() * 120);
  log.Seal();
  pool.Close("claude-chat-1");
  EXPECT_EQ(log.LateCalls(), 0) << [&] {
    std::string t;
    for (const auto& e : log.Events()) t += e.type + " ";
    return t;
  }();

  // A chat fork at the first reply: the copy holds the first exchange and nothing after it.
  const std::string cut_at = TranscriptUUID(config + "/projects", session_id, "echo: hello there");
  ASSERT_FALSE(cut_at.empty());
  auto fork =
      pool.GetOrCreate(base::Background(), agent::OpenSessionInput{
                                               .session_key = "claude-chat-2",
                                               .agent_name = "claude",
                                               .root_path = work,
                                               .fork_point = {.kind = "claude_message_uuid",
                                                              .agent_session_id = session_id,
                                                              .claude_message_uuid = cut_at},
                                           });
  ASSERT_TRUE(fork) << fork.error().Message();
  const std::string copy_id = (*fork)->SessionID();
  EXPECT_FALSE(copy_id.empty());
  EXPECT_NE(copy_id, session_id);
  ASSERT_TRUE((*fork)->SendMessage(TestContext(), "after the fork"));
  auto requests = Requests(api_log);
  ASSERT_FALSE(requests.empty());
  const std::string last = base::json::Write(requests.back()["messages"]);
  EXPECT_NE(last.find("after the fork"), std::string::npos);
  EXPECT_NE(last.find("hello there"), std::string::npos) << last;
  EXPECT_EQ(last.find("RUN TOOL"), std::string::npos) << last;
  EXPECT_EQ((*fork)->SessionID(), copy_id);
}

// The program folds a message that arrives while a tool still runs into the running turn and
// answers both with one result. A turn whose caller gave up mid-tool is followed by one whose
// message is folded so: that result ends the later turn, which then gets the reply, and the
// session goes on with further turns.
TEST(ClaudeAdapterInteropTest, AMessageFoldedIntoACutTurnIsAnsweredByItsResult) {
  VELNOR_REQUIRE_PEER(
      base::Exists(ClaudeProgram()).value_or(false),
      "the Claude Code peer is not installed (scripts/bootstrap --tests installs it)");
  ClaudePeer peer;
  auto opened = peer.pool().GetOrCreate(
      base::Background(),
      agent::OpenSessionInput{
          .session_key = "claude-fold", .agent_name = "claude", .root_path = peer.work});
  ASSERT_TRUE(opened) << opened.error().Message();
  agent::SessionPtr s = *opened;
  EventLog log;
  s->OnUpdate(log.Handler());

  auto [cut_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(6));
  base::Status cut = s->SendMessage(cut_ctx, "SLEEP TOOL 15");
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "context deadline exceeded");
  EXPECT_EQ(log.Payloads<types::ToolCall>("tool_call").size(), 1u);

  // The tool still runs: this message joins its turn.
  base::Status folded = s->SendMessage(TestContext(), "hello after");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(Texts(log), "tool finished");

  base::Status next = s->SendMessage(TestContext(), "third");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(Texts(log), "tool finishedecho: third");
}

}  // namespace
}  // namespace velnor::agent::claude
