// A whole chat over "/ws" through the real agent pool and the real ACP runtime against the
// scripted ACP agent program: a browser-like client starts a session, a second client follows
// it, and the stored session is read back from disk by a fresh store.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <thread>

#include "lib/base/json.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "server/internal/session/manager.h"

namespace velnor::api {
namespace {

using namespace std::chrono_literals;
using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;
using testing::CountType;
using testing::HubClient;
using testing::S;
using Frames = std::vector<boost::json::value>;

std::string AcpChunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

boost::json::value Message(const std::string& id, const std::string& key,
                           const std::string& content) {
  return boost::json::object{{"id", id},
                             {"type", "session.message"},
                             {"payload",
                              {{"root_id", "proj"},
                               {"session_key", key},
                               {"type", "chat"},
                               {"agent", "scripted"},
                               {"content", content}}}};
}

// The frame types in arrival order, and the stream events' types.
std::vector<std::string> Types(const Frames& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(S(f.at("type")));
  return out;
}
std::vector<std::string> EventTypes(const Frames& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) {
    if (f.at("type").as_string() == "session.stream") {
      out.push_back(S(f.at("payload").at("event").at("type")));
    }
  }
  return out;
}

bool Done(HubClient& c, std::string_view id, std::chrono::seconds timeout = 30s) {
  return c.WaitForFrame("session.done", id, timeout);
}

// The stack over the real ACP runtime and one scripted agent program, with a stored chat
// session of that agent (key).
struct ScriptedStack {
  explicit ScriptedStack(const Script& script) : program(script), st(Config(program), Runtimes()) {
    auto s = st.store->Create(base::Background(),
                              session::CreateInput{.type = "chat", .agent = "scripted"});
    if (s) key = (*s)->key;
  }
  static agent::Config Config(const ScriptedAgent& program) {
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "scripted",
                                    .command = program.command(),
                                    .protocol = "acp",
                                    .args = program.args()}};
    return cfg;
  }
  static agent::Runtimes Runtimes() {
    agent::Runtimes runtimes;
    agent::acp::RegisterRuntime(&runtimes);
    return runtimes;
  }
  // The session as a fresh store reads it from disk.
  session::SessionPtr Stored() {
    auto got = session::NewManager(st.root(), st.env())->Get(base::Background(), key);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(nullptr);
  }

  ScriptedAgent program;
  testing::LiveStack st;
  std::string key;
};

// The text of the message chunks streamed to a client, and its error events' messages.
std::string Streamed(const Frames& fs, std::vector<std::string>* errors = nullptr) {
  std::string text;
  for (const auto& f : fs) {
    if (f.at("type").as_string() != "session.stream") continue;
    const auto& ev = f.at("payload").at("event").as_object();
    if (ev.at("type").as_string() == "message_chunk") text += S(ev.at("data").at("content"));
    if (ev.at("type").as_string() == "error" && errors != nullptr) {
      errors->push_back(S(ev.at("data").at("message")));
    }
  }
  return text;
}

TEST(WSChatACPTest, BrowserDrivesAWholeChatThroughTheRuntime) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", AcpChunk("Looking "))
      .Update("S1", R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"List files",)"
                    R"("kind":"search"})")
      .Update("S1",
              R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})")
      .Update("S1", AcpChunk("found it."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", AcpChunk("Second answer"))
      .Reply("p2", R"({"stopReason":"end_turn"})");
  ScriptedStack stack(script);
  ScriptedAgent& program = stack.program;
  testing::LiveStack& st = stack.st;

  // A new session: created, accepted, streamed, done.
  HubClient a(st.URL("browser-a"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.Send(Message("r1", "", "find the file")));
  ASSERT_TRUE(Done(a, "r1"));
  Frames fa = a.Frames();
  std::vector<std::string> types = Types(fa);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "session.meta.updated");
  EXPECT_EQ(types[1], "session.accepted");
  EXPECT_EQ(types.back(), "session.done");
  EXPECT_EQ(CountType(fa, "session.done"), 1);
  EXPECT_EQ(EventTypes(fa),
            (std::vector<std::string>{"message_chunk", "tool_call", "tool_call_update",
                                      "message_chunk", "message_done"}));
  const std::string key = S(fa[0].at("payload").at("session").at("key"));
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(S(fa[1].at("payload").at("session_key")), key);

  // A second browser opens the session; the first one's next message reaches it live.
  HubClient b(st.URL("browser-b"));
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.Send(boost::json::object{
      {"type", "session.ready"}, {"payload", {{"root_id", "proj"}, {"session_key", key}}}}));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto bound = [&] {
    for (const auto& id : st.hub.GetSessionClientIDs(key, false)) {
      if (id == "browser-b") return true;
    }
    return false;
  };
  while (!bound() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(bound());
  ASSERT_TRUE(a.Send(Message("r2", key, "and again")));
  ASSERT_TRUE(Done(a, "r2"));
  ASSERT_TRUE(Done(b, "r2"));
  Frames fb = b.Frames();
  EXPECT_EQ(CountType(fb, "session.user_message"), 1);
  EXPECT_EQ(CountType(a.Frames(), "session.user_message"), 0);  // no echo to the sender
  auto user = std::find_if(fb.begin(), fb.end(), [](const boost::json::value& f) {
    return f.at("type").as_string() == "session.user_message";
  });
  EXPECT_EQ(S(user->at("payload").at("exchange").at("content")), "and again");
  EXPECT_EQ(Streamed(fb), "Second answer");
  st.pool->CloseAll();

  // The agent program saw both prompts in one session of its own.
  auto prompts = program.Received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(program.Received("session/new").size(), 1u);
  EXPECT_NE(base::json::Write(prompts[0]["params"]).find("find the file"), std::string::npos);

  // What reached the disk, read by a fresh store.
  auto fresh = session::NewManager(st.root(), st.env());
  auto got = fresh->Get(base::Background(), key);
  ASSERT_TRUE(got) << got.error().Message();
  const session::SessionPtr s = *got;
  EXPECT_EQ(s->name, "find the file");
  ASSERT_EQ(s->exchanges.size(), 4u);
  EXPECT_EQ(s->exchanges[0].role, "user");
  EXPECT_EQ(s->exchanges[0].content, "find the file");
  EXPECT_EQ(s->exchanges[1].role, "agent");
  EXPECT_EQ(s->exchanges[1].agent, "scripted");
  EXPECT_EQ(s->exchanges[1].content, "Looking \n\nfound it.");
  EXPECT_EQ(s->exchanges[2].content, "and again");
  EXPECT_EQ(s->exchanges[3].content, "Second answer");
  auto binding = fresh->FindAgentBinding(base::Background(), key, "scripted");
  ASSERT_TRUE(binding && binding->has_value());
  EXPECT_EQ((*binding)->agent_session_id, "S1");
}

// Twenty browsers bound to the session never read while the agent streams 50,000 chunks as
// fast as it can write: the agent is never cut off, the reading browser gets every chunk in
// order, the whole reply is stored, and only the browsers that do not read lose their
// connections.
TEST(WSChatACPTest, ClientsThatNeverReadHoldUpNeitherTheAgentNorTheReader) {
  constexpr int kChunks = 50000;
  constexpr int kStalled = 20;
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Flood(kChunks, "S1", AcpChunk("x"))
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedStack s(script);
  ASSERT_FALSE(s.key.empty());
  HubClient reader(s.st.URL("reader"));
  ASSERT_TRUE(reader.ok());
  std::vector<std::unique_ptr<testing::StalledClient>> stalled;
  const std::string ready = base::json::Write(boost::json::object{
      {"type", "session.ready"}, {"payload", {{"root_id", "proj"}, {"session_key", s.key}}}});
  for (int i = 0; i < kStalled; ++i) {
    // A small receive buffer: its socket fills after a few frames.
    stalled.push_back(std::make_unique<testing::StalledClient>(
        s.st.port(), "stalled-" + std::to_string(i), 4096));
    ASSERT_TRUE(stalled.back()->ok());
    ASSERT_TRUE(stalled.back()->SendText(ready));
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.st.hub.GetSessionClientIDs(s.key, false).size() < kStalled &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s.st.hub.GetSessionClientIDs(s.key, false).size(), static_cast<size_t>(kStalled));

  ASSERT_TRUE(reader.Send(Message("r1", s.key, "stream")));
  ASSERT_TRUE(Done(reader, "r1", 300s));
  Frames frames = reader.Frames();
  std::vector<std::string> errors;
  // Sizes rather than texts: a failure stays readable.
  const std::string text = Streamed(frames, &errors);
  EXPECT_EQ(text.size(), static_cast<size_t>(kChunks));
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(errors.empty()) << errors.front();
  // In order: one cursor after the other, the reply's end last.
  uint64_t want = 0;
  std::vector<std::string> types = EventTypes(frames);
  for (const auto& f : frames) {
    if (f.at("type").as_string() != "session.stream") continue;
    auto c = ParseEventCursor(S(f.at("payload").at("event").at("event_cursor")));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->second, ++want);
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "message_done");
  EXPECT_EQ(CountType(frames, "session.stream"), kChunks + 1);

  session::SessionPtr stored = s.Stored();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->exchanges.size(), 2u);
  EXPECT_TRUE(stored->exchanges[1].content == text) << stored->exchanges[1].content.size();

  // Those that never read were closed; the reader stays.
  deadline = std::chrono::steady_clock::now() + 60s;
  while (s.st.hub.GetSessionClientIDs(s.key, false).size() > 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.st.hub.GetSessionClientIDs(s.key, false), std::vector<std::string>{"reader"});
}

// An agent program that ends in the middle of its reply: nothing is left to retry with, so the
// turn ends at once with an error event, and the stored reply says that it is incomplete.
TEST(WSChatACPTest, AnAgentThatEndsMidTurnEndsTheTurnWithAnError) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Update("S1", AcpChunk("half an "))
      .Update("S1", AcpChunk("answer"))
      .Exit(1);
  ScriptedStack s(script);
  ASSERT_FALSE(s.key.empty());
  HubClient reader(s.st.URL("reader"));
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader.Send(Message("r1", s.key, "go")));
  ASSERT_TRUE(Done(reader, "r1"));
  Frames frames = reader.Frames();
  std::vector<std::string> errors;
  EXPECT_EQ(Streamed(frames, &errors), "half an answer");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("response stream ended unexpectedly"), std::string::npos) << errors[0];
  std::vector<std::string> types = EventTypes(frames);
  EXPECT_EQ(std::count(types.begin(), types.end(), "recovery"), 0);

  session::SessionPtr stored = s.Stored();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->exchanges.size(), 2u);
  const std::string& reply = stored->exchanges[1].content;
  EXPECT_TRUE(
      reply.starts_with("half an answer\n\n[reply incomplete: response stream ended "
                        "unexpectedly: peer connection closed"))
      << reply;
}

}  // namespace
}  // namespace velnor::api
