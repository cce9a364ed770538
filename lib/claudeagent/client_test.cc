// The client and its stream against the scripted stand-in program, through real pipes:
// initialize and what it reports, turns, control requests and their ids, the program's own
// requests, a program that dies mid-turn, closing, and the stream's queue.
#include "lib/claudeagent/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <thread>

#include "lib/base/json.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/testing/testing.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
using testing::FakeProgram;
using testing::kWait;

// Uses EXPECT because ASSERT works only in functions returning void. When the options do not
// validate, the test is marked failed and the caller gets null.
std::unique_ptr<Client> MustClient(std::vector<Option> opts) {
  auto c = NewClient(std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Collects the stream's messages on a thread of its own until a result arrives (or the
// sequence ends).
class Collector {
 public:
  // Reads from s on the new thread, so s must stay alive until the sequence has ended. Messages
  // also starts the send loop, so making a Collector is what lets queued sends go out.
  explicit Collector(Stream& s) {
    thread_ = std::jthread([this, &s] {
      s.Messages([this](const MessagePtr& m) {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        cv_.notify_all();
        // Reading goes on past a result, so one collector can serve several turns; the thread
        // stops when the sequence ends.
        return true;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the n-th result message (counting from 1); false on timeout or end.
  bool WaitResults(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the results alone, so when the sequence ends too early this still
    // waits out kWait before it returns false.
    return cv_.wait_for(lock, kWait, [&] { return Results() >= n; });
  }
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return ended_; });
  }
  std::vector<std::string> Kinds() {
    // Works on the list under the lock, as the collector's thread may still be appending to it.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.emplace_back(m->MessageType());
    return out;
  }
  // One entry for each content block of the assistant messages, in order of arrival. The scripted
  // program also reports the answers to its own requests this way.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      if (const auto* a = MessageAs<AssistantMessage>(m)) {
        for (const auto& b : a->message.content) out.push_back(b.text);
      }
    }
    return out;
  }
  // The copied pointers share their messages with messages_, so a ResultMessage taken from a
  // temporary copy stays valid as long as the collector does.
  std::vector<MessagePtr> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Returns only when the sequence has ended, so close the stream or the client first, or let the
  // program die.
  void Join() { thread_.join(); }

 private:
  // Call it with mu_ held; it does not lock, because WaitResults runs it as a predicate under that
  // same non-recursive mutex.
  size_t Results() {
    size_t n = 0;
    for (const auto& m : messages_) n += MessageAs<ResultMessage>(m) != nullptr;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessagePtr> messages_;
  bool ended_ = false;
  // Declared last so that it is destroyed, and thereby joined, first, while the members its thread
  // uses still exist.
  std::jthread thread_;
};

TEST(ClientTest, ConnectReadsWhatInitializeReported) {
  FakeProgram fake;
  auto client = MustClient({fake.AsOption()});
  ASSERT_TRUE(client->Connect(base::Background()));
  ASSERT_TRUE(client->Connect(base::Background()));  // idempotent
  InitializationInfo info = client->InitializationInfo();
  ASSERT_EQ(info.commands.size(), 1u);
  EXPECT_EQ(info.commands[0].name, "compact");
  EXPECT_EQ(info.commands[0].argument_hint, "<how>");
  EXPECT_TRUE(info.commands[0].aliases.empty());  // not read
  ASSERT_EQ(client->SupportedModelsFromInit().size(), 2u);
  EXPECT_EQ(info.models[1].display_name, "Opus");
  ASSERT_TRUE(info.account);
  EXPECT_EQ(info.account->email, "dev@example.com");
  EXPECT_EQ(info.account->api_provider, "");
  EXPECT_EQ(info.available_output_styles, (std::vector<std::string>{"default", "explanatory"}));
  EXPECT_EQ(info.output_style, "default");
  ASSERT_TRUE(info.pid);
  // Two independent sources must agree: the pid the program reported about itself and the id of
  // the child the transport started.
  EXPECT_EQ(*info.pid, client->ProcessID());
  std::vector<std::string> in = fake.InputLines();
  ASSERT_FALSE(in.empty());
  // The handshake is the first thing written, and it takes the first request id.
  EXPECT_EQ(
      in[0],
      R"({"type":"control_request","request_id":"req_1","request":{"subtype":"initialize"}})");
  EXPECT_TRUE(client->Close());
  // The second Close finds the client unconnected and succeeds without doing anything.
  EXPECT_TRUE(client->Close());
  EXPECT_FALSE(client->InitializationInfo().pid.has_value());
}

TEST(ClientTest, InitializationInfoFromOddAnswers) {
  // An answer without any content must give an empty report and not a failure.
  auto info = ParseInitializationInfo(SDKControlResponse{});
  EXPECT_FALSE(info.pid.has_value());
  // Wraps the text as the inner response object, the only part of the answer that the parser
  // reads.
  auto with = [](std::string_view response) {
    SDKControlResponse r;
    r.response.response = *base::json::Value::Parse(response);
    return ParseInitializationInfo(r);
  };
  EXPECT_EQ(with(R"({"pid":812.0})").pid.value_or(-1), 812);
  // The fraction is cut off, not rounded, which would give 813.
  EXPECT_EQ(with(R"({"pid":812.9})").pid.value_or(-1), 812);
  EXPECT_FALSE(with(R"({"pid":"812"})").pid.has_value());
  // An odd element costs only itself: 1 is dropped, while the object stays and its name is empty
  // because 5 is no text. The account and the models are of the wrong kind and read as absent.
  auto odd = with(R"({"commands":[1,{"name":5,"description":"d"}],"account":"x","models":{}})");
  ASSERT_EQ(odd.commands.size(), 1u);
  EXPECT_EQ(odd.commands[0].name, "");
  EXPECT_EQ(odd.commands[0].description, "d");
  EXPECT_FALSE(odd.account.has_value());
  EXPECT_TRUE(odd.models.empty());
  EXPECT_EQ(with(R"({"available_output_styles":["", 3, "dark"]})").available_output_styles,
            std::vector<std::string>{"dark"});
}

TEST(ClientTest, InitializeFailuresLeaveTheClientUnconnected) {
  struct Case {
    std::string script;
    std::string want;
  };
  // A want that ends in * fixes only the start of the message; the other texts must match in full.
  const Case cases[] = {
      {R"({"init":{"error":"bad"}})", "failed to initialize: initialization error: bad"},
      // A plain answer cannot satisfy the request: the handshake fails instead of hanging.
      {R"({"init":{"plain":true}})",
       "failed to initialize: initialization failed: protocol violation: wrong channel type for "
       "request: req_1"},
      {R"({"init":{"ignore":true}})",
       "failed to initialize: initialization failed: context deadline exceeded"},
      {R"({"startup":[{"die":2}]})", "failed to initialize: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FakeProgram fake(c.script);
    auto client = MustClient({fake.AsOption()});
    // Only the unanswered handshake needs the deadline; the others get room for a slow start.
    const bool waits = c.want.ends_with("context deadline exceeded");
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), std::chrono::seconds(waits ? 2 : 30));
    base::Status st = client->Connect(ctx);
    ASSERT_FALSE(st);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(st.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // The failed Connect left connected_ unset and has already joined its pump, so Close has
    // nothing to end and reports success.
    EXPECT_TRUE(client->Close());
  }
}

TEST(ClientTest, MissingProgram) {
  auto client = MustClient({[](Options& o) {
    o.cli_path = "/no/such/claude";
    // With skills off, the outcome does not depend on skill directories of the machine that runs
    // the test.
    o.skills_config.enable_skills = false;
  }});
  // Making the client succeeded with this path; a missing program shows up only here, as an error
  // type that callers can test for.
  base::Status st = client->Connect(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(base::As<SubprocessFailedError>(st.error()), nullptr);
}

TEST(ClientTest, TurnsModelModeAndIds) {
  // The turn sends a keep-alive, an echo of the user's text and a result. The program is also told
  // to refuse set_permission_mode, so both outcomes of a control request are seen.
  FakeProgram fake(R"({"control_errors":{"set_permission_mode":"nope"},)"
                   R"("turns":[[{"emit":{"type":"keep_alive"}},{"echo":true},{"result":{}}]]})");
  auto client = MustClient({fake.AsOption()});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream) << stream.error().Message();
  Collector got(**stream);
  ASSERT_TRUE((*stream)->Send(base::Background(), "hello", "0b6c3f4e-1d2a-4b5c-8d9e-0f1a2b3c4d5e"));
  ASSERT_TRUE(got.WaitResults(1));
  EXPECT_EQ(got.Kinds(),
            (std::vector<std::string>{"assistant", "result"}));  // keep_alive held back
  EXPECT_EQ(got.Texts(), (std::vector<std::string>{"echo: hello"}));
  auto result = MessageAs<ResultMessage>(got.Messages().back());
  ASSERT_TRUE(result->usage);
  // This is 2^53 + 1, which a double cannot hold: a count that passed through one would come out
  // as 9007199254740992.
  EXPECT_EQ(result->usage->input_tokens, 9007199254740993);
  ASSERT_TRUE((*stream)->SetModel(base::Background(), "opus"));
  base::Status mode = (*stream)->SetPermissionMode(base::Background(), "plan");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "control request \"set_permission_mode\": nope");
  std::vector<std::string> in = fake.InputLines();
  // Initialize, the user message and the two control requests. The count is settled, because both
  // control calls returned only after the program had answered them.
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(
      in[1],
      // The message carries its uuid, under which the program reports its progress.
      R"({"type":"user","uuid":"0b6c3f4e-1d2a-4b5c-8d9e-0f1a2b3c4d5e","session_id":"","message":{"role":"user","content":[{"type":"text","text":"hello"}]},"parent_tool_use_id":null})");
  // User messages take no request id, so the numbering goes on from initialize's req_1 to req_2
  // here and req_3 below.
  EXPECT_EQ(
      in[2],
      R"({"type":"control_request","request_id":"req_2","request":{"subtype":"set_model","model":"opus"}})");
  EXPECT_EQ(
      in[3],
      R"({"type":"control_request","request_id":"req_3","request":{"subtype":"set_permission_mode","mode":"plan"}})");
  // Ends live_ and with it the collector's Messages call; without this the Join would not return.
  EXPECT_TRUE((*stream)->Close());
  got.Join();
  EXPECT_TRUE(client->Close());
}

TEST(ClientTest, InterruptEndsTheRunningTurn) {
  // The turn holds after its first message until an interrupt arrives. If the interrupt got lost,
  // no result would follow and WaitResults would time out.
  FakeProgram fake(
      R"({"turns":[[{"emit":{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"working"}]}}},)"
      R"({"wait_interrupt":true}]]})");
  auto client = MustClient({fake.AsOption()});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream);
  Collector got(**stream);
  ASSERT_TRUE((*stream)->Send(base::Background(), "long job"));
  // The two lines are initialize and the user message, so the interrupt becomes the third, index 2
  // below.
  ASSERT_TRUE(fake.WaitInput(2));  // the turn is running
  ASSERT_TRUE((*stream)->Interrupt(base::Background()));
  ASSERT_TRUE(got.WaitResults(1));
  auto result = MessageAs<ResultMessage>(got.Messages().back());
  // An interrupted turn still ends with a result message, marked as an error.
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(fake.InputLines()[2],
            R"({"type":"control_request","request_id":"req_2","request":{"subtype":"interrupt"}})");
  EXPECT_TRUE((*stream)->Close());
  got.Join();
}

TEST(ClientTest, ProgramRequestsReachTheCallbacks) {
  // The program asks five things in turn: two tool permissions, a third of the "plain" family with
  // its fields in a separate payload, a hook call and an MCP message. Its result comes after them
  // all.
  FakeProgram fake(
      R"({"turns":[[)"
      R"({"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf /"},"tool_use_id":"t1"}},)"
      R"({"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t2"}},)"
      R"({"request":{"subtype":"can_use_tool"},"family":"plain","payload":{"tool_name":"Read","input":{"p":1}}},)"
      R"({"request":{"subtype":"hook_callback","callback_id":"hook_0","input":{"hook_event_name":"PreToolUse","tool_name":"Bash"}}},)"
      R"({"request":{"subtype":"mcp_message","server_name":"calc","message":{"jsonrpc":"2.0","id":3,"method":"tools/list"}}},)"
      R"({"result":{}}]]})");
  std::vector<std::string> asked;
  auto calc = std::make_shared<McpServer>("calc", "1");
  calc->AddTool(ToolDef{.name = "add"},
                [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                  return ToolResult{};
                });
  auto client = MustClient(
      {fake.AsOption(),
       WithCanUseTool([&](const base::Context&, const ToolPermissionRequest& r)
                          -> std::shared_ptr<const PermissionResult> {
         // The arguments arrive as JSON text, so the callback can search them and the test can
         // compare them as they are.
         asked.push_back(r.tool_name + " " + r.arguments);
         if (r.arguments.find("rm -rf") != std::string::npos) {
           return std::make_shared<PermissionDeny>("too dangerous");
         }
         return std::make_shared<PermissionAllow>();
       }),
       [&](Options& o) {
         // The only hook configured, which the program calls as hook_0.
         o.hooks["PreToolUse"] = {HookConfig{
             .matcher = "Bash",
             .callback = [](const base::Context&, const HookInput& in) -> base::Result<HookResult> {
               HookResult r;
               r.decision = "approve";
               // Sent back as the reason, so that the answer proves the input was read as a
               // PreToolUse hook.
               r.reason = std::string(in.HookType());
               return r;
             }}};
         o.sdk_mcp_servers["calc"] = calc;
       }});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream);
  Collector got(**stream);
  ASSERT_TRUE((*stream)->Send(base::Background(), "go"));
  ASSERT_TRUE(got.WaitResults(1));
  // The result has arrived, so the program has its answers and the callback has run for the last
  // time. The order is that of the script.
  EXPECT_EQ(asked, (std::vector<std::string>{R"(Bash {"command":"rm -rf /"})",
                                             R"(Bash {"command":"ls"})", R"(Read {"p":1})"}));
  std::vector<std::string> answers = got.Texts();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(
      answers[0],
      R"({"request_id": "fake-1", "response": {"behavior": "deny", "message": "too dangerous", "toolUseID": "t1"}, "subtype": "success"})");
  // The callback allowed the call without naming a new input, and the answer hands the original
  // one back as updatedInput.
  EXPECT_EQ(
      answers[1],
      R"({"request_id": "fake-2", "response": {"behavior": "allow", "toolUseID": "t2", "updatedInput": {"command": "ls"}}, "subtype": "success"})");
  // The plain family gets an answer of another shape: a bare flag without behavior or toolUseID.
  EXPECT_EQ(answers[2],
            R"({"request_id": "fake-3", "response": {"allowed": true}, "subtype": "success"})");
  EXPECT_EQ(
      answers[3],
      R"({"request_id": "fake-4", "response": {"decision": "approve", "reason": "PreToolUse"}, "subtype": "success"})");
  // Two ids are in play: fake-5 belongs to the control request, while 3 is the JSON-RPC id and
  // comes back inside mcp_response.
  EXPECT_EQ(
      answers[4],
      R"({"request_id": "fake-5", "response": {"mcp_response": {"id": 3, "jsonrpc": "2.0", "result": {"tools": [{"description": "", "name": "add"}]}}}, "subtype": "success"})");
  // The command line asked for permission prompts on the control channel.
  EXPECT_NE(fake.Read("argv.json").find(R"("--permission-prompt-tool", "stdio")"),
            std::string::npos);
  EXPECT_TRUE((*stream)->Close());
  got.Join();
}

TEST(ClientTest, ProgramDyingMidTurnEndsWaitsAndTheStream) {
  FakeProgram fake(R"({"turns":[[{"echo":true},{"sleep":1},{"die":3}]]})");
  auto client = MustClient({fake.AsOption()});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream);
  // Only queued here; the loop that the collector starts on the next line writes it.
  ASSERT_TRUE((*stream)->Send(base::Background(), "x"));
  Collector got(**stream);
  ASSERT_TRUE(fake.WaitInput(2));  // the turn is running
  // Sent while the program sleeps without reading; it dies before answering.
  base::Status st = (*stream)->SetModel(base::Background(), "opus");
  ASSERT_FALSE(st);
  // The bare stream error shows that the request was written and then lost its answer; a failed
  // write would put the control request's name in front.
  EXPECT_EQ(st.error().Message(), "claude response stream ended: EOF");
  ASSERT_TRUE(got.WaitEnded());
  EXPECT_EQ(got.Texts(),
            (std::vector<std::string>{"echo: x"}));  // queued records were still delivered
  got.Join();
  // The end of the program does not reset connected_, so this Close runs the full teardown on a
  // process already gone and must still succeed.
  EXPECT_TRUE(client->Close());
}

TEST(ClientTest, CloseFailsAPendingControlRequest) {
  FakeProgram fake(R"({"turns":[[{"sleep":3},{"result":{}}]]})");
  auto client = MustClient({fake.AsOption()});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Send(base::Background(), "x"));
  Collector got(**stream);
  ASSERT_TRUE(fake.WaitInput(2));  // the program has taken the user message and sleeps
  // SetModel blocks until it is answered or failed, so it needs its own thread. A deferred launch
  // would start it only at get, after the Close.
  auto pending = std::async(std::launch::async,
                            [&] { return (*stream)->SetModel(base::Background(), "opus"); });
  ASSERT_TRUE(fake.WaitInput(2));
  std::this_thread::yield();
  (void)client->Close();
  base::Status st = pending.get();
  ASSERT_FALSE(st);
  // Either the request was refused before it went out or it was failed while it waited.
  EXPECT_TRUE(st.error().Message() == "transport is closed" ||
              st.error().Message() == "control request \"set_model\": write: transport is closed")
      << st.error().Message();
  // Nobody closed the stream: the sequence ends because the pump closes the message channel when
  // the client goes.
  ASSERT_TRUE(got.WaitEnded());
  got.Join();
}

TEST(ClientTest, StreamQueueAndClose) {
  FakeProgram fake;
  auto client = MustClient({fake.AsOption()});
  auto stream = client->Stream(base::Background());
  ASSERT_TRUE(stream);
  // No send loop runs yet: four texts queue at once, the fifth waits.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE((*stream)->Send(base::Background(), "m" + std::to_string(i)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  base::Status fifth = (*stream)->Send(ctx, "m4");
  ASSERT_FALSE(fifth);
  // The caller's own deadline comes back, not the error of a closed stream, since the stream is
  // still open.
  EXPECT_EQ(fifth.error().Message(), "context deadline exceeded");
  EXPECT_EQ(fake.InputLines().size(), 1u);  // only initialize: nothing was written yet
  // It does not matter whether this Send already waits when Close comes or starts after it:
  // closed_ is tested both before and after the wait, with the same error.
  auto blocked =
      std::async(std::launch::async, [&] { return (*stream)->Send(base::Background(), "m5"); });
  EXPECT_TRUE((*stream)->Close());
  EXPECT_TRUE((*stream)->Close());
  base::Status st = blocked.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transport is closed");
  st = (*stream)->Send(base::Background(), "later");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrTransportClosed));
  // The id is copied from the options, which set none here; the stream does not learn one from the
  // program.
  EXPECT_EQ((*stream)->SessionID(), "");
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace velnor::claudeagent
