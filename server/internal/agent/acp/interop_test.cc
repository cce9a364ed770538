// ACP agents end to end through the agent pool, against the pinned real agents: the echo agent
// on the official ACP SDK, and gemini-cli talking to a fake Gemini API on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/internal/agent/acp/importer.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/child.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::acp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Real agents start slowly (gemini-cli reads its whole bundle), more so under sanitizers.
base::Context CallContext() {
  return base::WithTimeout(base::Background(), std::chrono::seconds(120)).first;
}

std::string PeersDir() { return testutil::SourceDir() + "/testing/peers/acp"; }

std::vector<std::string> StatusesOf(EventLog& log, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& t : log.Payloads<types::ToolCall>(type))
    out.push_back(t.call_id + ":" + t.status);
  return out;
}

// A pool whose only runtime is the ACP one, over the given agents.
std::unique_ptr<agent::Pool> MakePool(std::vector<agent::Definition> defs) {
  agent::Config cfg;
  cfg.agents = std::move(defs);
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes);
  return std::make_unique<agent::Pool>(std::move(cfg), std::move(runtimes));
}

base::Result<agent::ImporterPtr> ImporterOf(const agent::Definition& def) {
  agent::ImporterConstructors ctors;
  RegisterImporter(&ctors);
  return agent::NewExternalSessionImporter(def, ctors);
}

class EchoAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-acp-echo-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() + "/root";
    ASSERT_TRUE(base::MkdirAll(root_));
    def_ = agent::Definition{
        .name = "echo",
        .command = "node",
        .protocol = "acp",
        .args = {PeersDir() + "/echo_agent.mjs", "--sessions", dir_->path() + "/store.json"}};
  }

  std::optional<base::TempDir> dir_;
  std::string root_;
  agent::Definition def_;
};

TEST_F(EchoAgent, ChatThroughThePoolThenImportTheSession) {
  const std::string missing = testutil::MissingACPPeers();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  auto pool = MakePool({def_});
  auto s = pool->GetOrCreate(CallContext(), agent::OpenSessionInput{.session_key = "k1",
                                                                    .agent_name = "echo",
                                                                    .model = "echo-large",
                                                                    .mode = "auto",
                                                                    .effort = "high",
                                                                    .root_path = root_});
  ASSERT_TRUE(s) << s.error().Message();
  agent::SessionPtr session = *s;
  EXPECT_EQ(session->SessionID(), "echo-1");
  // The settings of the open went through the agent's configuration options.
  EXPECT_EQ(session->CurrentModel(), "echo-large");
  EXPECT_EQ(session->ListModes(CallContext())->current_mode_id, "auto");
  auto models = session->ListModels(CallContext());
  ASSERT_TRUE(models);
  EXPECT_THAT(
      models->models,
      ElementsAre(
          types::ModelInfo{.id = "echo-small", .name = "Echo Small", .support_effort = true},
          types::ModelInfo{.id = "echo-large", .name = "Echo Large", .support_effort = true}));
  EXPECT_EQ(types::Capability<types::DefaultsReader>(session.get())
                ->RuntimeDefaults(CallContext())
                ->effort,
            "high");

  // A streamed prompt with a permission request on the way.
  EventLog log;
  session->OnUpdate(log.Handler());
  ASSERT_TRUE(session->SendMessage(CallContext(), "hello big world"));
  // The permission's tool call comes from a request, which runs beside the stream of updates:
  // it may overtake the chunks before it, but never the end of the turn.
  EXPECT_THAT(log.Types(), UnorderedElementsAre("message_chunk", "message_chunk", "message_chunk",
                                                "tool_call", "message_chunk", "message_done"));
  EXPECT_EQ(log.Types().back(), "message_done");
  EXPECT_EQ(testing::ChunkText(log), "hello big world[permission selected:allow]");
  EXPECT_THAT(StatusesOf(log, "tool_call"), ElementsAre("echo-tool-1:pending"));
  for (const types::Event& e : log.Events()) EXPECT_EQ(e.session_id, "echo-1");

  // A tool call with its updates.
  EventLog tool;
  session->OnUpdate(tool.Handler());
  ASSERT_TRUE(session->SendMessage(CallContext(), "tool"));
  EXPECT_THAT(tool.Types(), UnorderedElementsAre("tool_call", "tool_update", "tool_call",
                                                 "tool_update", "message_chunk", "message_done"));
  EXPECT_EQ(tool.Types().back(), "message_done");
  EXPECT_THAT(StatusesOf(tool, "tool_call"),
              ElementsAre("echo-tool-2:pending", "echo-tool-2:pending"));
  EXPECT_THAT(StatusesOf(tool, "tool_update"),
              ElementsAre("echo-tool-2:running", "echo-tool-2:complete"));
  auto updates = tool.Payloads<types::ToolCall>("tool_update");
  EXPECT_EQ(updates[1].content,
            (std::vector<types::ToolCallContentItem>{
                {.type = "diff", .path = "/work/out.txt", .new_text = "hello\n"}}));
  EXPECT_EQ(tool.Payloads<types::ToolCall>("tool_call")[0].locations,
            (std::vector<types::ToolCallLocation>{{"/work/out.txt", 1}}));
  EXPECT_EQ(testing::ChunkText(tool), "[tool selected:allow]");

  // Settings later on.
  ASSERT_TRUE(session->SetModel(CallContext(), "echo-small"));
  EXPECT_EQ(session->CurrentModel(), "echo-small");
  ASSERT_TRUE(session->SetMode(CallContext(), "ask"));
  EXPECT_EQ(session->ListModes(CallContext())->current_mode_id, "ask");

  // The user's cancel ends a turn that waits for it; the agent stays usable.
  auto waiting =
      std::async(std::launch::async, [&] { return session->SendMessage(CallContext(), "wait"); });
  while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ASSERT_TRUE(session->CancelCurrentTurn());
  }
  EXPECT_TRUE(waiting.get());

  // The process is the agent's, shared by its sessions, and measured by the pool.
  const auto memory = pool->MemorySnapshot(true);
  ASSERT_EQ(memory.agents.size(), 1u);
  EXPECT_EQ(memory.agents[0].name, "echo");
  EXPECT_GE(memory.agents[0].process_count, 1);

  // Close releases the agent's session; the process goes on.
  pool->Close("k1");
  EXPECT_EQ(session->SessionID(), "");

  // The conversation as the agent lists and replays it.
  auto importer = ImporterOf(def_);
  ASSERT_TRUE(importer) << importer.error().Message();
  auto listed = (*importer)->ListExternalSessions(CallContext(), {.root_path = root_});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].agent_session_id, "echo-1");
  EXPECT_EQ(listed->items[0].first_user_text, "hello big world");
  EXPECT_FALSE(listed->items[0].updated_at.IsZero());
  auto imported = (*importer)->ImportExternalSession(
      CallContext(), {.root_path = root_, .agent_session_id = "echo-1"});
  ASSERT_TRUE(imported) << imported.error().Message();
  std::vector<std::pair<std::string, std::string>> exchanges;
  for (const auto& e : imported->exchanges) exchanges.emplace_back(e.role, e.content);
  // The reply was replayed word by word; its blanks survive the join.
  EXPECT_THAT(exchanges,
              ElementsAre(std::pair{"user", "hello big world"},
                          std::pair{"agent", "hello big world[permission selected:allow]"},
                          std::pair{"user", "tool"}, std::pair{"agent", "tool done"}));

  // The agent's session resumed under a new key.
  auto resumed =
      pool->GetOrCreate(CallContext(), agent::OpenSessionInput{.session_key = "k2",
                                                               .agent_name = "echo",
                                                               .root_path = root_,
                                                               .agent_session_id = "echo-1"});
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ((*resumed)->SessionID(), "echo-1");
  EventLog after;
  (*resumed)->OnUpdate(after.Handler());
  ASSERT_TRUE((*resumed)->SendMessage(CallContext(), "again"));
  EXPECT_EQ(testing::ChunkText(after), "again[permission selected:allow]");

  // Killing the agent ends its process; the echo agent leaves no hint.
  agent::KillResult killed = pool->KillAgentProcess("echo");
  EXPECT_FALSE(killed.ok);
  for (const auto& row : pool->MemorySnapshot(true).agents) EXPECT_EQ(row.process_count, 0);
  pool->CloseAll();
}

// ---- gemini-cli ----

constexpr std::string_view kGeminiBundle = "node_modules/@google/gemini-cli/bundle/gemini.js";

class GeminiCli : public ::testing::Test {
 protected:
  void SetUp() override {
    missing_ = testutil::MissingACPPeers({std::string(kGeminiBundle)});
    if (!missing_.empty()) return;
    auto dir = base::TempDir::Create("velnor-acp-gemini-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    const std::string home = dir_->path() + "/home";
    work_ = dir_->path() + "/work";
    ASSERT_TRUE(base::MkdirAll(home));
    ASSERT_TRUE(base::MkdirAll(work_));

    platform::ProcessOptions fake;
    fake.argv = {"python3", testutil::SourceDir() + "/testing/fakes/acp_fake_gemini.py", "--log",
                 dir_->path() + "/gemini-requests.jsonl"};
    fake.stdout_io = platform::Stdio::Pipe();
    fake.stderr_io = platform::Stdio::Inherit();
    auto started = platform::Process::Start(std::move(fake));
    ASSERT_TRUE(started) << started.error().Message();
    fake_ = std::move(*started);
    guard_.emplace(fake_.get());
    const std::string port = testutil::FirstLine(fake_->Stdout());
    ASSERT_FALSE(port.empty());

    def_ = agent::Definition{.name = "gemini",
                             .command = "node",
                             .protocol = "acp",
                             .args = {PeersDir() + "/" + std::string(kGeminiBundle), "--acp"},
                             .env = {{"HOME", home},
                                     {"GEMINI_API_KEY", "fake"},
                                     {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:" + port},
                                     {"GEMINI_CLI_NO_RELAUNCH", "true"},
                                     {"NO_BROWSER", "true"}}};
  }

  // The session "g1" of gemini-cli in the work directory.
  base::Result<agent::SessionPtr> Open(agent::Pool& pool) {
    return pool.GetOrCreate(
        CallContext(),
        agent::OpenSessionInput{.session_key = "g1", .agent_name = "gemini", .root_path = work_});
  }

  std::string missing_;
  std::optional<base::TempDir> dir_;
  std::string work_;
  std::unique_ptr<platform::Process> fake_;
  std::optional<testutil::ChildGuard> guard_;
  agent::Definition def_;
};

TEST_F(GeminiCli, ChatThroughThePoolThenImportTheSession) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  auto pool = MakePool({def_});
  auto s = Open(*pool);
  ASSERT_TRUE(s) << s.error().Message();
  agent::SessionPtr session = *s;
  const std::string sid = session->SessionID();
  EXPECT_FALSE(sid.empty());

  // Its modes and models come from the session's states (gemini-cli has no options).
  auto modes = session->ListModes(CallContext());
  ASSERT_TRUE(modes);
  ASSERT_FALSE(modes->modes.empty());
  auto models = session->ListModels(CallContext());
  ASSERT_TRUE(models);
  ASSERT_GE(models->models.size(), 2u);

  EventLog log;
  session->OnUpdate(log.Handler());
  ASSERT_TRUE(session->SendMessage(CallContext(), "say hi"));
  EXPECT_EQ(testing::ChunkText(log), "echo: say hi");
  EXPECT_EQ(log.Types().back(), "message_done");
  for (const types::Event& e : log.Events()) EXPECT_EQ(e.session_id, sid);

  // A tool call that asks for permission: granted, and the tool really ran.
  EventLog tool;
  session->OnUpdate(tool.Handler());
  ASSERT_TRUE(session->SendMessage(CallContext(), "please write the file " + work_ + "/out.txt"));
  std::vector<std::string> types = tool.Types();
  EXPECT_THAT(types, Contains("tool_call"));
  EXPECT_THAT(types, Contains("tool_update"));
  EXPECT_EQ(types.back(), "message_done");
  EXPECT_THAT(testing::ChunkText(tool), HasSubstr("tool finished"));
  auto written = base::ReadFile(work_ + "/out.txt");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, "hello from the fake\n");
  auto updates = tool.Payloads<types::ToolCall>("tool_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().status, "complete");

  // Mode and model through the session-state requests.
  std::string other_mode;
  for (const auto& m : modes->modes) {
    if (m.id != modes->current_mode_id) other_mode = m.id;
  }
  ASSERT_TRUE(session->SetMode(CallContext(), other_mode));
  EXPECT_EQ(session->ListModes(CallContext())->current_mode_id, other_mode);
  std::string other_model;
  for (const auto& m : models->models) {
    if (m.id != models->current_model_id) other_model = m.id;
  }
  ASSERT_TRUE(session->SetModel(CallContext(), other_model));
  EXPECT_EQ(session->CurrentModel(), other_model);
  EXPECT_TRUE(session->CancelCurrentTurn());

  // gemini-cli offers no session/close: the session stays bound.
  auto closed = session->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "ACP agent does not support session/close");
  pool->CloseAll();

  // It offers no session/list: its sessions are listed as none. (Loading one: below.)
  auto importer = ImporterOf(def_);
  ASSERT_TRUE(importer) << importer.error().Message();
  auto listed = (*importer)->ListExternalSessions(CallContext(), {.root_path = work_});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_THAT(listed->items, IsEmpty());
}

// session/load of a conversation gemini-cli recorded, by a later process. Two quirks of
// gemini-cli 0.61 shape this test. It names a recording after the minute it began and the
// session's id, and a load begins a new recording of the session before it reads the old one:
// within the same minute both are one file and the load finds nothing, so the recording is
// renamed as if it had begun a minute earlier. And it answers the load without waiting for
// its replay of the history, so only the part sent before the answer is imported: that part
// must be the conversation's beginning, in order.
TEST_F(GeminiCli, LoadOfARecordedSession) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  auto pool = MakePool({def_});
  auto s = Open(*pool);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string sid = (*s)->SessionID();
  ASSERT_TRUE((*s)->SendMessage(CallContext(), "first question"));
  ASSERT_TRUE((*s)->SendMessage(CallContext(), "second question"));
  pool->CloseAll();
  int renamed = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir_->path() + "/home/.gemini")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("session-") || !name.ends_with(sid.substr(0, 8) + ".jsonl")) continue;
    std::filesystem::rename(
        entry.path(),
        entry.path().parent_path() / ("session-2000-01-01T00-00-" + sid.substr(0, 8) + ".jsonl"));
    ++renamed;
    break;
  }
  ASSERT_EQ(renamed, 1);

  auto importer = ImporterOf(def_);
  ASSERT_TRUE(importer) << importer.error().Message();
  auto imported = (*importer)->ImportExternalSession(
      CallContext(), {.root_path = work_, .agent = "gemini", .agent_session_id = sid});
  ASSERT_TRUE(imported) << imported.error().Message();
  // gemini-cli replays the context it sent as a user message of its own ahead of the chat.
  std::vector<std::string> got;
  for (const auto& e : imported->exchanges) {
    if (e.role == "user" && e.content.starts_with("<session_context>")) continue;
    got.push_back(e.role + ":" + e.content);
  }
  const std::vector<std::string> whole = {"user:first question", "agent:echo: first question",
                                          "user:second question", "agent:echo: second question"};
  ASSERT_LE(got.size(), whole.size());
  EXPECT_EQ(got, std::vector<std::string>(whole.begin(), whole.begin() + got.size()));
}

}  // namespace
}  // namespace velnor::agent::acp
