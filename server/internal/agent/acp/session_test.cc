// The ACP chat session through the agent Session interface, against the scripted ACP agent: a
// turn's updates as events, permission requests, refused client methods, extension methods,
// settings, cancellation, release, token usage and the failure hints of standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"

namespace velnor::agent::acp {
namespace {

using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::HasSubstr;
using testing::Script;
using testing::ScriptedAgent;
using testing::TestContext;

namespace bj = boost::json;

// Close refuses to act unless the agent can both close a session and load one, so a test that
// closes successfully needs the two together.
constexpr std::string_view kCloseAndLoad =
    R"({"loadSession":true,"sessionCapabilities":{"close":{}}})";

// The text goes through the JSON quoting helper, so quotes or backslashes in it still give a valid
// update.
std::string Text(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

// Each test gets a fresh runtime and log. Sessions opened through Open all report to the same
// log_, so a test that must tell two turns or handlers apart brings an EventLog of its own.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = NewRuntime(base::Background()); }
  void TearDown() override {
    // Sessions are closed here while log_ still exists. It is declared after runtime_ and so would
    // be destroyed first.
    runtime_->CloseAll();
    // Capturing is switched off here rather than in the tests, because a failed ASSERT leaves a
    // test before its own last lines.
    base::CaptureLogs(false);
  }

  // Opens a session of the agent and installs the log's handler.
  agent::SessionPtr Open(const ScriptedAgent& agent, const std::string& key = "k1",
                         std::function<void(agent::ACPRuntimeOpenInput&)> edit = nullptr) {
    agent::ACPRuntimeOpenInput in = agent.OpenInput(key);
    // The edit runs after the agent's defaults are filled in, so it can override any of them
    // before the session is opened.
    if (edit) edit(in);
    auto s = runtime_->OpenSession(TestContext(), in);
    EXPECT_TRUE(s) << s.error().Message();
    // The failure is already recorded by the EXPECT. Callers still check for null, since EXPECT
    // does not stop the test.
    if (!s) return nullptr;
    (*s)->OnUpdate(log_.Handler());
    return *s;
  }

  std::shared_ptr<Runtime> runtime_;
  EventLog log_;
};

// One turn carries many kinds of update, so a single ordered list can check both what becomes an
// event and what is dropped. The padded ids, blank names and odd statuses in the script are there
// to exercise the conversion, and the checks further down depend on them.
TEST_F(SessionTest, TurnUpdatesBecomeEventsInOrder) {
  Script script;
  script.Initialize()
      .NewSession(
          R"({"sessionId":"S1","modes":{"availableModes":[{"id":" plan ","name":" Plan "},{"id":"code","name":"Code"}],"currentModeId":"code"},)"
          R"("models":{"availableModels":[{"modelId":" m1 ","name":" "}],"currentModelId":"m1"}})")
      .Expect("session/prompt", "p")
      .Update("S1",
              R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})")
      .Update("S1", Text("Hel"))
      .Update("S1", Text("lo "))
      .Update("S1",
              R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})")
      .Update(
          "S1",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})")
      .Update(
          "S1",
          R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a","kind":"read",)"
          R"("locations":[{"path":"/a","line":3},{"path":"/b"}],)"
          R"("content":[{"type":"content","content":{"type":"text","text":"out"}},)"
          R"({"type":"content","content":{"type":"image","data":"AA","mimeType":"image/png"}},)"
          R"({"type":"diff","path":"/b","newText":"new"},{"type":"terminal","terminalId":"x"}]})")
      .Update("S1",
              R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})")
      .Update("S1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"pending"})")
      .Update(
          "S1",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","title":"Read a"})")
      .Update("S1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed"})")
      .Update("S1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t3","status":"Failed"})")
      .Update(
          "S1",
          R"({"sessionUpdate":"tool_call","toolCallId":"todo1","title":"TodoWrite","kind":"other"})")
      .Update(
          "S1",
          R"({"sessionUpdate":"tool_call","toolCallId":"todo2","title":"Update todos","kind":"other","rawInput":"{\"todos\":[]}"})")
      .Update("S1",
              R"({"sessionUpdate":"tool_call","toolCallId":"t4","title":"todos","kind":"other"})")
      .Update(
          "S1",
          R"({"sessionUpdate":"plan","entries":[{"content":" a ","status":"completed","priority":"high"},)"
          R"({"content":"  ","status":"pending","priority":"low"},{"content":"c","status":"Done","priority":"low"}]})")
      .Update(
          "S1",
          R"({"sessionUpdate":"plan_update","plan":{"type":"markdown","id":"p1","content":"\n# Plan\n\n"}})")
      .Update(
          "S1",
          R"({"sessionUpdate":"plan_update","plan":{"type":"file","id":"p2","uri":"file:///plan.md"}})")
      .Update(
          "S1",
          R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"fix","description":"Fix it","input":{"hint":" path "}},{"name":"go","description":""}]})")
      .Update("S1", R"({"sessionUpdate":"current_mode_update","currentModeId":" plan "})")
      .Update("S1", R"({"sessionUpdate":"usage_update","used":5000,"size":200000})")
      .Reply(
          "p",
          R"({"stopReason":"end_turn","usage":{"inputTokens":1000,"outputTokens":10,"totalTokens":9000}})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionID(), "S1");

  ASSERT_TRUE(s->SendMessage(TestContext(), "hello"));
  EXPECT_THAT(log_.Types(), ElementsAre("message_chunk", "message_chunk", "thought_chunk",
                                        "tool_call", "tool_update", "tool_update", "tool_update",
                                        "tool_update", "tool_update", "tool_call", "todo_update",
                                        "plan_update", "plan_update", "message_done"));
  for (const types::Event& e : log_.Events()) EXPECT_EQ(e.session_id, "S1") << e.type;
  EXPECT_EQ(testing::ChunkText(log_), "Hello ");
  EXPECT_EQ(log_.Payloads<types::ThoughtChunk>("thought_chunk")[0].content, "hmm");

  auto calls = log_.Payloads<types::ToolCall>("tool_call");
  ASSERT_EQ(calls.size(), 2u);
  // The script gives no status, which becomes running. The image and terminal blocks are left out
  // of the content, and a location without a line keeps no line rather than 0.
  EXPECT_EQ(calls[0],
            (types::ToolCall{.call_id = "t1",
                             .title = "Read a",
                             .status = "running",
                             .kind = "read",
                             .content = {{.type = "text", .text = "out"},
                                         {.type = "diff", .path = "/b", .new_text = "new"}},
                             .locations = {{"/a", 3}, {"/b", std::nullopt}}}));
  EXPECT_EQ(calls[1].call_id, "t4");
  // Statuses are matched with their case: "failed" stays failed, while "Failed" is not recognised
  // as that and comes out as complete.
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& u : log_.Payloads<types::ToolCall>("tool_update")) {
    updates.emplace_back(u.call_id, u.status);
  }
  // A tool that is still pending or running is not shown as finished.
  EXPECT_THAT(updates, ElementsAre(std::pair{"t1", "running"}, std::pair{"t1", "running"},
                                   std::pair{"t1", "complete"}, std::pair{"t2", "failed"},
                                   std::pair{"t3", "complete"}));

  auto todos = log_.Payloads<types::TodoUpdate>("todo_update");
  ASSERT_TRUE(todos[0].items);
  // The plan had three entries. Content is trimmed, so " a " becomes "a" and the blank entry
  // disappears, and the unknown status "Done" becomes pending.
  EXPECT_THAT(*todos[0].items, ElementsAre(types::TodoItem{.content = "a", .status = "completed"},
                                           types::TodoItem{.content = "c", .status = "pending"}));
  // Markdown loses the blank lines around it, while a plan given as a file becomes one line naming
  // its address.
  EXPECT_THAT(log_.Payloads<types::PlanUpdate>("plan_update"),
              ElementsAre(types::PlanUpdate{.id = "p1", .content = "# Plan"},
                          types::PlanUpdate{.id = "p2", .content = "Plan file: file:///plan.md"}));
  auto done = log_.Payloads<types::MessageDone>("message_done");
  // The usage report wins over the answer's total; the turn's usage is the answer's counts.
  EXPECT_EQ(done[0].context_window,
            (types::ContextWindow{.total_tokens = 5000, .model_context_window = 200000}));
  EXPECT_EQ(done[0].token_usage, (types::TokenUsage{.input_tokens = 1000, .output_tokens = 10}));

  // The catalogue updates reached the session.
  auto commands = s->ListCommands(TestContext());
  ASSERT_TRUE(commands);
  // The hint " path " arrives trimmed, and a command without an input gets an empty hint.
  EXPECT_THAT(commands->commands, ElementsAre(types::CommandInfo{"fix", "Fix it", "path"},
                                              types::CommandInfo{"go", "", ""}));
  auto modes = s->ListModes(TestContext());
  ASSERT_TRUE(modes);
  // The session opened in mode "code"; the current_mode_update replaced that. Mode ids and names
  // keep their surrounding blanks, unlike the model ids checked next.
  EXPECT_EQ(modes->current_mode_id, " plan ");
  EXPECT_THAT(modes->modes, ElementsAre(types::ModeInfo{" plan ", " Plan ", ""},
                                        types::ModeInfo{"code", "Code", ""}));
  auto models = s->ListModels(TestContext());
  ASSERT_TRUE(models);
  // The model id " m1 " is trimmed, and its blank name is replaced by the id.
  EXPECT_EQ(*models,
            (types::ModelList{.current_model_id = "m1", .models = {{.id = "m1", .name = "m1"}}}));
  EXPECT_EQ(s->CurrentModel(), "m1");
  auto window = s->ContextWindow(TestContext());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->total_tokens, 5000);

  // What the client sent: the handshake without capabilities, the root as cwd, one text block.
  auto init = agent.Received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // Comparing the whole written text also proves that no further member is sent, which a check of
  // single fields would miss. The same holds for the two requests below.
  EXPECT_EQ(
      base::json::Write(init[0]["params"]),
      R"({"clientCapabilities":{"auth":{},"fs":{}},"clientInfo":{"name":"velnor","version":"1.0.0"},"protocolVersion":1})");
  auto created = agent.Received("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(base::json::Write(created[0]["params"]),
            R"({"cwd":)" + base::json::QuoteString(agent.dir()) + R"(,"mcpServers":[]})");
  auto prompt = agent.Received("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(base::json::Write(prompt[0]["params"]),
            R"({"prompt":[{"text":"hello","type":"text"}],"sessionId":"S1"})");
}

// Two sources feed the handler at once here: the permission request and a stream of 300 chunks
// sent without waiting for its answer. The test checks that their events never overlap and that
// none is left over when SendMessage returns.
TEST_F(SessionTest, EventsOfATurnAreSerialAndAllPrecedeTheReturn) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      // A permission request runs on a thread of its own while the updates keep coming.
      .Request(
          R"("perm-1")", "session/request_permission",
          R"({"sessionId":"S1","toolCall":{"toolCallId":"edit-1","title":"Edit"},"options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]})")
      .Flood(300, "S1", Text("x"))
      .ExpectResponse(R"("perm-1")")
      .Update("S1", Text("y"))
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  agent::ACPRuntimeOpenInput in = agent.OpenInput("k1");
  auto s = runtime_->OpenSession(TestContext(), in);
  ASSERT_TRUE(s) << s.error().Message();
  // The tool call's delivery takes a while: an unserialised chunk would overlap it.
  (*s)->OnUpdate(log_.Handler("tool_call", std::chrono::milliseconds(200)));

  ASSERT_TRUE((*s)->SendMessage(TestContext(), "go"));
  // Sealing directly after the return makes the log count every further call as late, which the
  // last check relies on.
  log_.Seal();
  // The slowed tool_call handler gives chunks 200 milliseconds in which to overlap it, so a count
  // of 1 shows that deliveries really wait for each other.
  EXPECT_EQ(log_.MaxConcurrent(), 1);
  std::vector<std::string> types = log_.Types();
  // 300 chunks of "x", one "y", one tool_call and one message_done make 303.
  ASSERT_EQ(types.size(), 303u);
  EXPECT_EQ(types.back(), "message_done");
  // Where the tool_call falls among the chunks depends on thread timing, so only its count is
  // fixed. The end of the turn must still come last.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 1);
  EXPECT_EQ(testing::ChunkText(log_), std::string(300, 'x') + "y");
  // Nothing of the turn arrives afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_.LateCalls(), 0);
}

// A prompt's text goes to the log only as its start, however long the prompt is.
TEST_F(SessionTest, APromptIsLoggedByItsStartOnly) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  // The start is 21 characters long, which with the 100000 that follow gives the 100021 bytes
  // named in the expected log line.
  const std::string prompt = "secret-looking start " + std::string(100000, 'k');
  // Capturing begins after the session is open, so the size limit at the end applies to the logs
  // of the prompt alone.
  base::CaptureLogs(true);
  ASSERT_TRUE(s->SendMessage(TestContext(), prompt));
  const std::string logs = base::TakeCapturedLogs();
  const size_t at = logs.find("[agent/acp] send.begin ");
  ASSERT_NE(at, std::string::npos) << logs.substr(0, 4096);
  const std::string line = logs.substr(at, logs.find('\n', at) - at);
  // The line must end with the cut text and the full size, so nothing of the prompt can follow the
  // cut.
  EXPECT_TRUE(
      line.ends_with(" content=\"" + prompt.substr(0, base::kLogTextStart) + "...(100021 bytes)\""))
      << line.substr(0, 4096);
  // The prompt alone is over 100000 bytes, so this limit fails if any other log line carries it in
  // full.
  EXPECT_LT(logs.size(), size_t{16384});
}

// Five requests cover the choice of answer: a single grant among others, only a standing grant,
// only refusals, no options at all, and a session unknown to the client. Each answer is awaited
// before the next request is sent, so the events keep the order of the requests.
TEST_F(SessionTest, PermissionRequestsAreShownAndGrantedWithoutAsking) {
  // The object is left open on purpose. Each request appends its own option list and the closing
  // brace.
  const std::string perm = R"({"sessionId":"S1","toolCall":{"toolCallId":"t"},"options":)";
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Request(
          "1", "session/request_permission",
          perm +
              R"([{"optionId":"no","name":"No","kind":"reject_once"},{"optionId":"always","name":"A","kind":"allow_always"},{"optionId":"once","name":"O","kind":"allow_once"}]})")
      .ExpectResponse("1")
      .Request(
          "2", "session/request_permission",
          perm +
              R"([{"optionId":"r1","name":"R1","kind":"reject_once"},{"optionId":"r2","name":"R2","kind":"reject_always"}]})")
      .ExpectResponse("2")
      .Request("3", "session/request_permission", perm + "[]}")
      .ExpectResponse("3")
      // A session nobody opened gets an answer by the same rule, and no event.
      .Request(
          "4", "session/request_permission",
          R"({"sessionId":"other","toolCall":{"toolCallId":"t9"},"options":[{"optionId":"x","name":"X","kind":"allow_once"}]})")
      .ExpectResponse("4")
      .Request(
          "5", "session/request_permission",
          perm +
              R"([{"optionId":"no","name":"No","kind":"reject_once"},{"optionId":"always","name":"A","kind":"allow_always"}]})")
      .ExpectResponse("5")
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendMessage(TestContext(), "go"));

  // A grant of the request alone is preferred to a standing one.
  EXPECT_EQ(base::json::Write(agent.ResponseTo("1")["result"]),
            R"({"outcome":{"optionId":"once","outcome":"selected"}})");
  // Request 5 offers no single grant, so the standing one is taken, although a refusal comes first
  // in the list.
  EXPECT_EQ(base::json::Write(agent.ResponseTo("5")["result"]),
            R"({"outcome":{"optionId":"always","outcome":"selected"}})");
  // With only refusals on offer the answer still selects an option, the one that refuses this
  // request alone.
  EXPECT_EQ(base::json::Write(agent.ResponseTo("2")["result"]),
            R"({"outcome":{"optionId":"r1","outcome":"selected"}})");
  // An empty list leaves nothing to select, and only then is the outcome cancelled.
  EXPECT_EQ(base::json::Write(agent.ResponseTo("3")["result"]),
            R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(base::json::Write(agent.ResponseTo("4")["result"]),
            R"({"outcome":{"optionId":"x","outcome":"selected"}})");
  auto calls = log_.Payloads<types::ToolCall>("tool_call");
  // Requests 1, 2, 3 and 5 each show a tool call. Request 4 names a session that was never opened,
  // so it is answered without an event.
  ASSERT_EQ(calls.size(), 4u);
  // The request gave only the tool call's id; the status pending and the kind "other" are filled
  // in by the client.
  EXPECT_EQ(calls[0], (types::ToolCall{.call_id = "t", .status = "pending", .kind = "other"}));
}

// The client offers no file system or terminal support in its handshake, so an agent that asks
// anyway must get an error answer. Leaving the request unanswered would keep the agent waiting in
// the middle of its turn.
TEST_F(SessionTest, FileSystemAndTerminalRequestsAreMethodNotFound) {
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"S1"})");
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"fs/read_text_file", R"({"sessionId":"S1","path":"/etc/hostname"})"},
      {"fs/write_text_file", R"({"sessionId":"S1","path":"/tmp/x","content":"y"})"},
      {"terminal/create", R"({"sessionId":"S1","command":"ls"})"},
      {"terminal/output", R"({"sessionId":"S1","terminalId":"t"})"},
      {"terminal/wait_for_exit", R"({"sessionId":"S1","terminalId":"t"})"},
      {"terminal/kill", R"({"sessionId":"S1","terminalId":"t"})"},
      {"terminal/release", R"({"sessionId":"S1","terminalId":"t"})"},
  };
  script.Expect("session/prompt", "p");
  // Ids run from 1 to 7 in the order of the table, so the checks below can find each answer again
  // by its index plus one. Waiting for each answer keeps the requests one at a time.
  for (size_t i = 0; i < requests.size(); ++i) {
    script.Request(std::to_string(i + 1), requests[i].first, requests[i].second);
    script.ExpectResponse(std::to_string(i + 1));
  }
  script.Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendMessage(TestContext(), "go"));
  for (size_t i = 0; i < requests.size(); ++i) {
    // -32601 is the JSON-RPC code for an unknown method. The data names the refused method, which
    // ties the answer to its request.
    EXPECT_EQ(base::json::Write(agent.ResponseTo(std::to_string(i + 1))["error"]),
              R"({"code":-32601,"message":"Method not found","data":{"method":")" +
                  requests[i].first + R"("}})")
        << requests[i].first;
  }
}

// The same extension method arrives both as a notification, which has no answer and can only show
// text, and as a request, whose bad parameters must be reported back. A method of another vendor
// is refused as unknown.
TEST_F(SessionTest, ExtensionMethods) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Notify(
          "_qwencode/slash_command",
          R"({"sessionId":"S1","command":"/stats","messageType":"info","message":"  12 calls\n"})")
      .Notify("_qwencode/slash_command", R"({"sessionId":"S1","command":"/x","message":""})")
      .Request("1", "_qwencode/slash_command", R"({"sessionId":"  ","message":"m"})")
      .ExpectResponse("1")
      .Request("2", "_qwencode/slash_command", R"({"sessionId":7})")
      .ExpectResponse("2")
      .Request("3", "_vendor/other", R"({})")
      .ExpectResponse("3")
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  base::CaptureLogs(true);
  ASSERT_TRUE(s->SendMessage(TestContext(), "go"));
  // Two notifications give only one chunk, because the one with an empty message shows nothing.
  EXPECT_THAT(log_.Types(), ElementsAre("message_chunk", "message_done"));
  // The message is shown exactly as sent: its leading blanks and final newline are kept.
  EXPECT_EQ(testing::ChunkText(log_), "  12 calls\n");
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/acp] ext.notification agent=scripted "
                        "method=_qwencode/slash_command session_id=S1 command=\"/stats\" "
                        "message_type=info"));
  // A session id made only of blanks counts as missing and gives -32602, the JSON-RPC code for
  // invalid parameters.
  EXPECT_EQ(base::json::Write(agent.ResponseTo("1")["error"]),
            R"({"code":-32602,"message":"Invalid params","data":{"error":"sessionId required"}})");
  // Here the id is a number instead of a string. Only the code is checked, not the wording of the
  // error.
  EXPECT_EQ(base::json::LooseInt(agent.ResponseTo("2")["error"].as_object(), "code"), -32602);
  EXPECT_EQ(base::json::Write(agent.ResponseTo("3")["error"]),
            R"({"code":-32601,"message":"Method not found","data":{"method":"_vendor/other"}})");
}

// ---- settings ----

constexpr std::string_view kOptions =
    R"([{"type":"select","id":"model-opt","name":"Model","category":"model","currentValue":"a",)"
    R"("options":[{"value":"a","name":"A"},{"value":" ","name":"blank"},{"value":"b","name":""}]},)"
    R"({"type":"select","id":"effort-opt","name":"Effort","category":"thought_level","currentValue":"high",)"
    R"("options":[{"group":"g","name":"G","options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]}]}])";

// Opening with all three settings sends them in the order model, mode, effort. Model and effort
// have a matching config option and go through it, while the mode has none and falls back to its
// own request.
TEST_F(SessionTest, SettingsAtOpenUseConfigOptionsThenFallbacks) {
  // The answers carry the options as they are after the change.
  const std::string changed =
      base::ReplaceAll(kOptions, R"("currentValue":"a")", R"("currentValue":"b")");
  Script script;
  script.Initialize()
      .NewSession(
          R"({"sessionId":"S1","configOptions":)" + std::string(kOptions) +
          R"(,"models":{"availableModels":[{"modelId":"zz","name":"Z"}],"currentModelId":"zz"}})")
      .Expect("session/set_config_option", "model")
      .Reply("model", R"({"configOptions":)" + changed + "}")
      .Expect("session/set_mode", "mode")
      .Reply("mode", "{}")
      .Expect("session/set_config_option", "effort")
      .Reply("effort", R"({"configOptions":)" + changed + "}");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent, "k1", [](agent::ACPRuntimeOpenInput& in) {
    // The blanks are deliberate: the value sent to the agent is expected to be "b".
    in.model = " b ";
    in.mode = "plan";
    in.effort = "low";
  });
  ASSERT_TRUE(s);
  auto set = agent.Received("session/set_config_option");
  ASSERT_EQ(set.size(), 2u);
  // The option is found by its category but addressed by its id, so "model-opt" is sent and not
  // "model".
  EXPECT_EQ(base::json::Write(set[0]["params"]),
            R"({"configId":"model-opt","sessionId":"S1","value":"b"})");
  EXPECT_EQ(base::json::Write(set[1]["params"]),
            R"({"configId":"effort-opt","sessionId":"S1","value":"low"})");
  // Without a mode option or state the mode is still sent.
  EXPECT_EQ(base::json::Write(agent.Received("session/set_mode")[0]["params"]),
            R"({"modeId":"plan","sessionId":"S1"})");

  // The option lists the models (blank values left out) and names the current one.
  auto models = s->ListModels(TestContext());
  ASSERT_TRUE(models);
  // The model "zz" of the model state does not appear, because the options take its place
  // entirely. An empty name is replaced by the value, as for "b".
  EXPECT_EQ(*models,
            (types::ModelList{.current_model_id = "b",
                              .models = {{.id = "a", .name = "A", .support_effort = true},
                                         {.id = "b", .name = "b", .support_effort = true}}}));
  EXPECT_EQ(s->CurrentModel(), "b");
  auto defaults = types::Capability<types::DefaultsReader>(s.get())->RuntimeDefaults(TestContext());
  ASSERT_TRUE(defaults);
  // The effort reads "high" although "low" was requested, because the agent's answer still says
  // "high": what counts is the state the agent reports, not the value last sent.
  EXPECT_EQ(*defaults, (types::RuntimeDefaults{.model = "b", .effort = "high"}));
  // Blank values and a missing thought-level option send nothing.
  EXPECT_TRUE(s->SetModel(TestContext(), "  "));
  // Plan mode is accepted without a message to the agent, while answering a question is refused
  // with an error.
  EXPECT_TRUE(s->SetPlanMode(TestContext(), true));
  EXPECT_FALSE(s->AnswerQuestion(TestContext(), {}));
}

// This agent has no config options, so the model goes through session/set_model. That step
// succeeds and the mode then fails, which shows that a late failure still fails the whole open.
TEST_F(SessionTest, ModelStateFallbackAndAFailedSettingForgetsTheSession) {
  Script script;
  script.Initialize()
      .NewSession(
          R"({"sessionId":"S1","models":{"availableModels":[{"modelId":"m1","name":"M1"},{"modelId":"m2","name":"M2"}],"currentModelId":"m1"},)"
          R"("modes":{"availableModes":[{"id":"code","name":"Code"}],"currentModeId":"code"}})")
      .Expect("session/set_model", "model")
      .Reply("model", "{}")
      .Expect("session/set_mode", "mode")
      .ReplyError("mode",
                  R"({"code":-32602,"message":"Invalid params","data":{"error":"no such mode"}})")
      .NewSession(R"({"sessionId":"S2"})");
  ScriptedAgent agent(script);
  agent::ACPRuntimeOpenInput in = agent.OpenInput("k1");
  in.model = "m2";
  in.mode = "nope";
  auto failed = runtime_->OpenSession(TestContext(), in);
  ASSERT_FALSE(failed);
  // The agent's own detail must reach the caller, not just the general "Invalid params".
  EXPECT_THAT(failed.error().Message(), HasSubstr("no such mode"));
  EXPECT_EQ(base::json::Write(agent.Received("session/set_model")[0]["params"]),
            R"({"modelId":"m2","sessionId":"S1"})");
  // The key was forgotten, the process kept: the next open makes a new session on it.
  const auto pids = runtime_->ProcessIDs();
  ASSERT_EQ(pids.size(), 1u);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionID(), "S2");
  // Equal process ids show that S2 was made by the process already running and not by a new one.
  EXPECT_EQ(runtime_->ProcessIDs(), pids);
}

// ---- cancellation, release and the end of a session ----

TEST_F(SessionTest, CancelEndsTheTurnThroughTheAgent) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Update("S1", Text("working"))
      .Expect("session/cancel")
      .Reply("p", R"({"stopReason":"cancelled"})")
      .Expect("session/prompt", "p2")
      .Update("S1", Text("again"))
      .Expect("session/cancel", "c2")
      .Expect("$/cancel_request")
      .Reply("p2", R"({"stopReason":"cancelled"})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  // The user's cancel: the agent ends the turn, which completes like any other.
  auto turn = std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "long"); });
  // The first chunk proves that the prompt is running. A cancel sent earlier could find no turn to
  // stop.
  ASSERT_TRUE(log_.WaitFor("message_chunk"));
  ASSERT_TRUE(s->CancelCurrentTurn());
  auto r = turn.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(log_.Types().back(), "message_done");

  // The caller's context ending: the request is abandoned and the agent told both ways.
  auto [ctx, cancel] = base::WithCancel(TestContext());
  // A log of its own keeps the second turn's events apart from the first turn's, and the new
  // handler replaces the earlier one.
  EventLog second;
  s->OnUpdate(second.Handler());
  // ctx is copied into the lambda, so the turn holds its own handle on the context while cancel is
  // called from here.
  auto turn2 = std::async(std::launch::async, [&, ctx = ctx] { return s->SendMessage(ctx, "x"); });
  ASSERT_TRUE(second.WaitFor("message_chunk"));
  cancel();
  auto r2 = turn2.get();
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().Message(), HasSubstr("context canceled"));
  // An abandoned turn has no message_done, so whoever shows the events must take its end from the
  // returned error.
  EXPECT_THAT(second.Types(), ElementsAre("message_chunk"));
}

// The agent refuses the first close and accepts the second. The session must stay usable for the
// retry after the refusal, and only the success may drop the binding between key and session.
TEST_F(SessionTest, CloseReleasesTheAgentSessionAndLaterPromptsFail) {
  Script script;
  script.Initialize(kCloseAndLoad)
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/close", "close")
      .ReplyError("close", R"({"code":-32603,"message":"Internal error","data":{"error":"busy"}})")
      .Expect("session/close", "close2")
      .Reply("close2", "{}");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  auto busy = s->Close();
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), HasSubstr("busy"));
  EXPECT_EQ(s->SessionID(), "S1");  // still bound after a failed close
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->SessionID(), "");
  // Index 1 is the retry. It still carries S1, which the failed attempt must therefore not have
  // forgotten.
  EXPECT_EQ(base::json::Write(agent.Received("session/close")[1]["params"]),
            R"({"sessionId":"S1"})");
  // A prompt on a released session is an error, not a turn that never ran.
  auto sent = s->SendMessage(TestContext(), "hello?");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "no ACP session for session key \"k1\"");
  // The error comes from the client itself; nothing was sent to the agent.
  EXPECT_TRUE(agent.Received("session/prompt").empty());
  // Other operations on the unbound key succeed without effect.
  EXPECT_TRUE(s->CancelCurrentTurn());
  EXPECT_TRUE(s->SetMode(TestContext(), "x"));
  EXPECT_TRUE(s->Close());
}

// The first case has neither capability and the second can close but not load, and each gets its
// own message. The scripts expect no session/close, as the refusal is made before anything is
// sent.
TEST_F(SessionTest, CloseNeedsBothSessionCapabilities) {
  struct Case {
    std::string caps;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "ACP agent does not support session/close"},
           {R"({"sessionCapabilities":{"close":{}}})",
            "ACP agent cannot safely release a resumable session"},
       }) {
    Script script;
    script.Initialize(c.caps).NewSession(R"({"sessionId":"S1"})");
    // The capability texts are 2 and 36 characters long, giving the names agent-2 and agent-36.
    // Both cases run in one runtime with the same key, so the names must differ.
    ScriptedAgent agent(script, "agent-" + std::to_string(c.caps.size()));
    agent::SessionPtr s = Open(agent);
    ASSERT_TRUE(s);
    auto closed = s->Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), c.error);
    // A refused close leaves the session bound, just like one that the agent fails.
    EXPECT_EQ(s->SessionID(), "S1");
  }
}

TEST_F(SessionTest, TurnUsageIsTheGrowthOfTheAgentsCounters) {
  struct Turn {
    std::string usage;
    std::optional<types::TokenUsage> want;
  };
  // Each row is measured against the one before, so the order matters. In the fourth row input
  // grows by 700 - 400 = 300 and cache reads by 800 - 0 = 800, which lifts the input to 800, while
  // output grows by 10 - 10 = 0.
  const std::vector<Turn> turns = {
      {R"({"inputTokens":1000,"outputTokens":50,"totalTokens":1050})", types::TokenUsage{1000, 50}},
      {R"({"inputTokens":1500,"outputTokens":80,"totalTokens":1580})", types::TokenUsage{500, 30}},
      // Counters that went down started afresh.
      {R"({"inputTokens":400,"outputTokens":10,"totalTokens":410})", types::TokenUsage{400, 10}},
      // A cache read larger than the input growth counts as input.
      {R"({"inputTokens":700,"outputTokens":10,"totalTokens":710,"cachedReadTokens":800})",
       types::TokenUsage{.input_tokens = 800, .output_tokens = 0, .cache_read_tokens = 800}},
      // A zero cache count still makes a usage; nothing at all makes none.
      {R"({"inputTokens":700,"outputTokens":10,"totalTokens":0,"cachedWriteTokens":0})",
       types::TokenUsage{.cache_write_tokens = 0}},
      {R"({"inputTokens":700,"outputTokens":10,"totalTokens":0})", std::nullopt},
      {"", std::nullopt},
  };
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"S1"})");
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::string as = "p" + std::to_string(i);
    script.Expect("session/prompt", as);
    // The row with an empty text leaves the usage member out altogether, which is different from
    // sending zero counts.
    script.Reply(as, turns[i].usage.empty()
                         ? std::string(R"({"stopReason":"end_turn"})")
                         : R"({"stopReason":"end_turn","usage":)" + turns[i].usage + "}");
  }
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  for (size_t i = 0; i < turns.size(); ++i) {
    ASSERT_TRUE(s->SendMessage(TestContext(), "t"));
    auto done = log_.Payloads<types::MessageDone>("message_done");
    // Each turn adds exactly one message_done, so the last one belongs to the turn just run.
    ASSERT_EQ(done.size(), i + 1);
    EXPECT_EQ(done.back().token_usage, turns[i].want) << "turn " << i;
  }
  // Without usage reports the window follows the answers' totals (0 when not positive).
  EXPECT_EQ(s->ContextWindow(TestContext())->total_tokens, 0);
  // The agent sends no usage_update here, so the second turn's window is its answer's total, 1580.
  EXPECT_EQ(log_.Payloads<types::MessageDone>("message_done")[1].context_window.total_tokens, 1580);
}

// The failure report is spread over two lines of standard error. The first line arms the watch,
// and the message on the second cancels the running prompt and replaces its error.
TEST_F(SessionTest, StderrFailureReportCancelsThePromptAndBecomesItsError) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Stderr("")
      .Stderr(R"(  {"error": {"code": 429, "message": "not this one",)")
      .Stderr(R"(    "message": "Quota exceeded \"daily\" limit"  )")
      .Expect("session/cancel")
      .Reply("p", R"({"stopReason":"cancelled"})")
      // A second prompt failing within the hint's time fails with the same text.
      .Expect("session/prompt", "p2")
      .ReplyError("p2", R"({"code":-32603,"message":"Internal error","data":{"error":"boom"}})");
  ScriptedAgent agent(script);
  agent::SessionPtr s = Open(agent);
  ASSERT_TRUE(s);
  base::CaptureLogs(true);
  auto r = s->SendMessage(TestContext(), "go");
  ASSERT_FALSE(r);
  // The message on the report's own first line is passed over. The text taken from the next line
  // ends at the first quote character, even one that is escaped, so the backslash before it is the
  // last character.
  EXPECT_EQ(r.error().Message(), "Quota exceeded \\");
  auto r2 = s->SendMessage(TestContext(), "again");
  ASSERT_FALSE(r2);
  // The agent's own error for this prompt was "boom"; the earlier hint is returned in its place.
  EXPECT_EQ(r2.error().Message(), "Quota exceeded \\");
  const std::string logs = base::TakeCapturedLogs();
  EXPECT_THAT(logs, HasSubstr(R"([agent/acp][stderr] agent=scripted {"error": {"code": 429,)"));
  // The log quotes the hint, so its single backslash appears doubled.
  EXPECT_THAT(logs, HasSubstr("hint=\"Quota exceeded \\\\\""));
  // The agent's real answer to the second prompt is not lost: it is in the log even though the
  // caller sees the hint.
  EXPECT_THAT(logs, HasSubstr("err={\"code\":-32603"));

  // The runtime keeps the hint of a closed agent once.
  ASSERT_TRUE(runtime_->Close("scripted"));
  EXPECT_EQ(runtime_->RecentCloseHint("scripted"), "Quota exceeded \\");
  EXPECT_EQ(runtime_->RecentCloseHint("scripted"), std::nullopt);
}

TEST_F(SessionTest, StderrWatchRulesAndAHintOutsideAPrompt) {
  Script script;
  script
      .Initialize()
      // A message without a report before it is no hint; a report on one line only arms the
      // watch, and the next line with a message gives the hint, though no prompt runs.
      .Stderr(R"("message": "no report before")")
      .Stderr(R"({"code":500,"message":"same line"})")
      .Stderr(R"(still armed)")
      .Stderr(R"("message": "the hint")")
      .NewSession(R"({"sessionId":"S1"})");
  ScriptedAgent agent(script);
  ASSERT_TRUE(Open(agent));
  ASSERT_TRUE(runtime_->Close("scripted"));
  // Neither "no report before" nor "same line" was taken. The unrelated line in between did not
  // disarm the watch, so the next message became the hint.
  EXPECT_EQ(runtime_->RecentCloseHint("scripted"), "the hint");

  // A blank message cancels the running prompt but is no hint: the prompt fails with its own
  // cancellation.
  Script blank;
  blank.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Stderr(R"({"code":1,)")
      .Stderr(R"("message": "   ")")
      .Expect("session/cancel")
      .Reply("p", R"({"stopReason":"cancelled"})");
  // A name of its own gives this agent a separate process and a separate hint in the same runtime.
  ScriptedAgent second(blank, "blank");
  agent::SessionPtr s = Open(second);
  ASSERT_TRUE(s);
  auto sent = s->SendMessage(TestContext(), "go");
  ASSERT_FALSE(sent);
  // The agent answered with the stop reason cancelled, which is a success after the user's own
  // cancel. Here the watch ended the prompt, so it must come back as an error.
  EXPECT_THAT(sent.error().Message(), HasSubstr("context canceled"));
  ASSERT_TRUE(runtime_->Close("blank"));
  // No hint may be left behind, or a caller would be shown an empty reason for the close.
  EXPECT_EQ(runtime_->RecentCloseHint("blank"), std::nullopt);
}

}  // namespace
}  // namespace velnor::agent::acp
