// The control protocol over an in-memory transport: ids, the initialize handshake, answers
// and their waiters, termination, and the program's own requests (permissions, elicitations,
// dialogs, tokens, hooks, in-process MCP servers) with the answers they get.
#include "lib/claudeagent/internal/protocol.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <thread>

#include "lib/base/strings.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/testing/testing.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
using testing::FakeTransport;
using testing::Obj;
using testing::Parse;

// Shared by the tests below. options_ is handed over by pointer, so a test can change a callback
// after Make and the same protocol sees the change on its next request. The protocol starts out
// null: Make must run before Feed or any helper built on it.
class ProtocolTest : public ::testing::Test {
 protected:
  // Replaces any earlier protocol, which gives a fresh id counter starting again at req_1. The
  // transport is kept, so frames written for an earlier protocol stay in its list and the frame
  // count goes on rising.
  Protocol& Make(std::map<std::string, std::shared_ptr<McpServer>> servers = {}) {
    protocol_ = std::make_unique<Protocol>(&transport_, &options_, std::move(servers));
    return *protocol_;
  }
  // Hands one line to the protocol as the reading thread would.
  base::Status Feed(std::string_view line) {
    return protocol_->HandleControlMessage(base::Background(), Parse(line));
  }
  // The answer written for the request on this line: its "response" body.
  bj::object Answer(std::string_view line) {
    // The count is taken before feeding, so the helper finds its own frame even when a test has
    // already caused others. It also demands exactly one new frame by the time Feed returns:
    // requests are answered within the call, not later on another thread.
    const size_t before = transport_.Count();
    // Feed must succeed even when the answer is an error. A refused request is still a handled
    // one: the refusal travels in the written frame, and a failed status is left for protocol
    // violations.
    EXPECT_TRUE(Feed(line));
    EXPECT_EQ(transport_.Count(), before + 1) << "no answer written";
    bj::object frame = transport_.Frame(before);
    EXPECT_EQ(frame["type"], "control_response");
    return frame["response"].as_object();
  }
  // The payload of a success answer.
  bj::object Payload(std::string_view line) {
    bj::object body = Answer(line);
    EXPECT_EQ(body["subtype"], "success") << bj::serialize(body);
    // A success answer may carry no payload; that reads as an empty object here, so a test
    // comparing the payload fails on its own expectation.
    if (!body.contains("response")) return {};
    return body["response"].as_object();
  }
  // Counterpart of Payload for requests that must be refused. If the error text is missing it
  // returns an empty string, which then fails the comparison with the expected message.
  std::string ErrorOf(std::string_view line) {
    bj::object body = Answer(line);
    EXPECT_EQ(body["subtype"], "error") << bj::serialize(body);
    return body.contains("error") ? std::string(body["error"].as_string()) : "";
  }
  // Completes the handshake for tests that need its effects, such as hook ids. Initialize blocks
  // until its answer arrives, so a second thread must play the other side: it takes the frame at
  // index, copies the request id out of it and feeds a success with that id.
  void InitializeOk() {
    const size_t index = transport_.Count();
    std::thread answer([&, index] {
      bj::object f = transport_.Frame(index);
      (void)Feed(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
                 std::string(f["request_id"].as_string()) + R"(","response":{}}})");
    });
    ASSERT_TRUE(protocol_->Initialize(base::Background()));
    answer.join();
  }

  // The transport and the options stand before protocol_, which works through pointers to both.
  // Members are destroyed in reverse order, so the protocol goes first and its pointers never
  // outlive what they point to.
  FakeTransport transport_;
  Options options_ = DefaultOptions();
  std::unique_ptr<Protocol> protocol_;
};

// Fills in one option of many kinds, then checks the exact request they turn into, the effect of
// the answer and the id counter afterwards.
TEST_F(ProtocolTest, InitializeAnnouncesHooksServersAndFlagsThenGetsFirstId) {
  HookCallback cb = [](const base::Context&, const HookInput&) { return HookResult{}; };
  // Two entries under one event show that ids follow the entries, not the events: PreToolUse takes
  // hook_0 and hook_1, and Stop goes on with hook_2. The second entry sets no timeout, and its key
  // is missing from the request.
  options_.hooks["PreToolUse"] = {HookConfig{.matcher = "Bash", .timeout = 30, .callback = cb},
                                  HookConfig{.matcher = "", .callback = cb}};
  options_.hooks["Stop"] = {HookConfig{.matcher = "x", .callback = cb}};
  options_.exclude_dynamic_system_prompt_sections = true;
  options_.prompt_suggestions = false;
  options_.system_prompt = "be brief";
  options_.agents["rev"] = AgentDefinition{.description = "reviews", .prompt = "look"};
  options_.tool_aliases = {{"b", "Bash"}};
  auto server = std::make_shared<McpServer>("calc", "1.0");
  Make({{"calc", server}});
  // Initialize does not return before its answer is fed, so it runs on its own thread while the
  // test reads the request and answers it.
  auto done =
      std::async(std::launch::async, [&] { return protocol_->Initialize(base::Background()); });
  bj::object frame = transport_.Frame(0);
  EXPECT_EQ(frame["type"], "control_request");
  EXPECT_EQ(frame["request_id"], "req_1");
  bj::object body = frame["request"].as_object();
  EXPECT_EQ(body["subtype"], "initialize");
  // One counter over the whole map: three ids, each matcher carrying exactly one.
  EXPECT_EQ(
      bj::serialize(body["hooks"]),
      R"({"PreToolUse":[{"matcher":"Bash","hookCallbackIds":["hook_0"],"timeout":30},)"
      R"({"hookCallbackIds":["hook_1"]}],"Stop":[{"matcher":"x","hookCallbackIds":["hook_2"]}]})");
  EXPECT_EQ(bj::serialize(body["sdkMcpServers"]), R"(["calc"])");
  EXPECT_EQ(body["excludeDynamicSections"], true);
  EXPECT_EQ(body["promptSuggestions"], false);  // set, so written even when false
  // Options that were not set are left out altogether, unlike promptSuggestions above, whose false
  // was chosen. The reader can thus tell "off" from "not said".
  EXPECT_FALSE(body.contains("agentProgressSummaries"));
  EXPECT_FALSE(body.contains("title"));
  // A server living in this process is announced by name alone, under sdkMcpServers; it gets no
  // entry under mcpServers.
  EXPECT_FALSE(body.contains("mcpServers"));
  EXPECT_EQ(body["systemPrompt"], "be brief");
  EXPECT_EQ(bj::serialize(body["agents"]), R"({"rev":{"description":"reviews","prompt":"look"}})");
  EXPECT_EQ(bj::serialize(body["toolAliases"]), R"({"b":"Bash"})");
  ASSERT_TRUE(Feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{"pid":5}}})"));
  ASSERT_TRUE(done.get());
  ASSERT_TRUE(protocol_->InitializationResponse().has_value());
  // Done once: a second call writes nothing.
  EXPECT_TRUE(protocol_->Initialize(base::Background()));
  EXPECT_EQ(transport_.Count(), 1u);
  // The handshake used req_1 and the repeated call took no id, so the next one handed out is
  // req_2. A repeat that drew an id without writing would show up here as req_3.
  EXPECT_EQ(protocol_->NextRequestID(), "req_2");
}

// The three ways the handshake can fail, each with its own prefix: the other side refuses, it
// accepts with a payload that does not decode, or the request cannot be written. The cause is kept
// after the prefix.
TEST_F(ProtocolTest, InitializeFailures) {
  struct Case {
    std::string answer;  // "" when the write fails
    std::string want;
  };
  const Case cases[] = {
      {R"({"subtype":"error","request_id":"req_1","error":"boom"})", "initialization error: boom"},
      {R"({"subtype":"success","request_id":"req_1","response":{"commands":"no"}})",
       "failed to parse initialization response: json: cannot unmarshal string into field "
       "commands of type []object"},
      {"", "failed to send initialize request: pipe gone"},
  };
  for (const Case& c : cases) {
    // Each case has its own transport and protocol, because the prepared answers name req_1 and
    // only the first request of a new protocol has that id.
    FakeTransport transport;
    // Set before Initialize starts, so the first write already fails. No frame exists then, and
    // the block that waits for one and answers it has to be skipped.
    if (c.answer.empty()) transport.FailWrites(base::NewError("pipe gone"));
    Protocol p(&transport, &options_, {});
    auto done = std::async(std::launch::async, [&] { return p.Initialize(base::Background()); });
    if (!c.answer.empty()) {
      (void)transport.Frame(0);
      // Handling the line succeeds in both answered cases, even for the payload that does not
      // decode. The answer has reached its waiter, so the failure belongs to the caller of
      // Initialize and not to the reading thread.
      ASSERT_TRUE(p.HandleControlMessage(
          base::Background(), Parse(R"({"type":"control_response","response":)" + c.answer + "}")));
    }
    base::Status st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// Two separate rules: a success answer without a "response" body completes the handshake, and
// dialog kinds may only be declared together with a callback that can serve them.
TEST_F(ProtocolTest, InitializeWithoutResponseSucceedsAndDialogKindsNeedCallback) {
  Make();
  auto done =
      std::async(std::launch::async, [&] { return protocol_->Initialize(base::Background()); });
  (void)transport_.Frame(0);
  ASSERT_TRUE(
      Feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1"}})"));
  EXPECT_TRUE(done.get());

  Options o = DefaultOptions();
  o.supported_dialog_kinds = {"confirm"};
  FakeTransport t;
  Protocol p(&t, &o, {});
  // Called directly, without a helper thread, because the options are checked before anything is
  // sent. The frame count of 0 below confirms that the call neither wrote nor waited.
  base::Status st = p.Initialize(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SupportedDialogKinds requires WithOnUserDialog");
  EXPECT_EQ(t.Count(), 0u);
}

// The request goes out in the control_request form, so its answer must be a control_response. An
// answer of type "control" that names the same id is a violation, reported twice: to the thread
// feeding the line and to the caller waiting in Exchange.
TEST_F(ProtocolTest, PlainAnswerToAPendingRequestFailsTheWaiter) {
  Make();
  auto done = std::async(std::launch::async, [&] {
    bool write_failed = false;
    return protocol_->Exchange(base::Background(), SDKControlRequestBody{.subtype = "interrupt"},
                               &write_failed);
  });
  (void)transport_.Frame(0);
  base::Status st = Feed(R"({"type":"control","requestId":"req_1","result":{}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "protocol violation: wrong channel type for request: req_1");
  // No further line is fed, so the waiter can only have been released by the violation itself. If
  // only the reader were told, the caller would go on waiting for an answer.
  ASSERT_EQ(done.wait_for(testing::kWait), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  // The caller can recognise the violation by its type and need not match the message text.
  EXPECT_NE(base::As<ProtocolViolationError>(r.error()), nullptr);
}

// Answers nobody asked for, and control types that are not expected on this path, fail the call
// that fed them.
TEST_F(ProtocolTest, AnswersWithoutAWaiterAreViolations) {
  Make();
  base::Status st =
      Feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_9"}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "protocol violation: unexpected SDK control response for request: req_9");
  // A "control" line without a subtype is taken as an answer, not as a request. That is why this
  // reports an unexpected response, while the same type with an unknown subtype gets an error
  // answer in a later test.
  st = Feed(R"({"type":"control","requestId":"p1"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "protocol violation: unexpected control response for request: p1");
  for (std::string_view line :
       {R"({"type":"keep_alive"})", R"({"type":"control_cancel_request","request_id":"x"})"}) {
    st = Feed(line);
    ASSERT_FALSE(st);
    EXPECT_TRUE(
        st.error().Message().starts_with("protocol violation: unexpected control message type: "))
        << st.error().Message();
  }
  // Violations are reported through the returned status only. Nothing is written back, since none
  // of these lines was a request that could be answered.
  EXPECT_EQ(transport_.Count(), 0u);
}

// Covers the race between a delivered answer and a cancelled context: whatever the timing of the
// two threads, a caller whose answer has already arrived must receive it.
TEST_F(ProtocolTest, AnswerAlreadyThereWinsOverAnEndedContext) {
  Make();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread answer([&] {
    (void)transport_.Frame(0);
    ASSERT_TRUE(Feed(
        R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{"a":1}}})"));
    // A second answer with the same id finds no waiter.
    EXPECT_FALSE(Feed(
        R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1"}})"));
    // Cancelled only after the answer was delivered, so Exchange may wake up and find both ready.
    // Choosing the ended context then would lose an answer that the other side believes was
    // received.
    cancel();
  });
  bool write_failed = false;
  auto r = protocol_->Exchange(ctx, SDKControlRequestBody{.subtype = "set_model", .model = "opus"},
                               &write_failed);
  answer.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->response.response.Text(), R"({"a":1})");
  // Only the fields that were set reach the wire: here the subtype and the model, out of a body
  // type shared by several kinds of request.
  EXPECT_EQ(bj::serialize(transport_.Frame(0)["request"]),
            R"({"subtype":"set_model","model":"opus"})");
}

// Terminate releases the callers that are waiting and also decides the outcome of later calls. The
// first reason stays: the second Terminate changes nothing, so both calls report the ended stream.
TEST_F(ProtocolTest, TerminationEndsWaitsNowAndLater) {
  Make();
  auto waiting = std::async(std::launch::async, [&] {
    bool wf = false;
    return protocol_->Exchange(base::Background(), SDKControlRequestBody{.subtype = "interrupt"},
                               &wf);
  });
  (void)transport_.Frame(0);
  protocol_->Terminate(base::NewError("claude response stream ended: EOF"));
  protocol_->Terminate(base::NewError("second"));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claude response stream ended: EOF");
  bool wf = false;
  // Runs on the test's own thread and nobody answers it, so it must come back by itself. The
  // request is still written, as req_2 below shows; write_failed stays false because the end of
  // the stream, not the write, is what failed it.
  auto later =
      protocol_->Exchange(base::Background(), SDKControlRequestBody{.subtype = "interrupt"}, &wf);
  ASSERT_FALSE(later);
  EXPECT_FALSE(wf);
  EXPECT_EQ(later.error().Message(), "claude response stream ended: EOF");
  EXPECT_EQ(transport_.Frame(1)["request_id"], "req_2");
}

// A caller can give up on a request that never gets an answer, and doing so must also remove its
// waiting entry.
TEST_F(ProtocolTest, ContextEndsAWait) {
  Make();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    bool wf = false;
    return protocol_->Exchange(ctx, SDKControlRequestBody{.subtype = "interrupt"}, &wf);
  });
  (void)transport_.Frame(0);
  // Cancelled after the request frame has appeared, so it is the wait that ends and not an attempt
  // to send.
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The entry is gone: a late answer finds nobody.
  EXPECT_FALSE(
      Feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_1"}})"));
}

// The two families know different subtypes. Elicitation and token refresh are served for "control"
// lines in a later test, yet as control_request lines they are unknown. An unknown subtype is
// still answered, so the sender is not left waiting.
TEST_F(ProtocolTest, UnknownSubtypesGetErrorAnswers) {
  Make();
  EXPECT_EQ(
      ErrorOf(
          R"({"type":"control_request","request_id":"r1","request":{"subtype":"elicitation"}})"),
      "unknown control request subtype: elicitation");
  EXPECT_EQ(
      ErrorOf(
          R"({"type":"control_request","request_id":"r2","request":{"subtype":"host_auth_token_refresh"}})"),
      "unknown control request subtype: host_auth_token_refresh");
  EXPECT_EQ(ErrorOf(R"({"type":"control","subtype":"what","requestId":"p1"})"),
            "unknown control request subtype: what");
  // The request named its id under requestId, but the answer carries it as request_id: answers
  // have one form for both families.
  bj::object body = Answer(R"({"type":"control","subtype":"what","requestId":"p2"})");
  EXPECT_EQ(body["request_id"], "p2");
}

// ---- tool permissions ----

TEST_F(ProtocolTest, PermissionAnswersBothFamilies) {
  // Each decision is asked for twice, once per family, because the answers differ in form. The
  // control_request answer has behavior, toolUseID and, when allowing, the input to run with; the
  // plain one has allowed and, when denying, a reason. Without a callback the tool is allowed with
  // its input unchanged.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<const PermissionResult>()> result;  // null: no callback
    std::string sdk_payload;
    std::string plain_payload;
  };
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. If the input passed
  // through a floating-point value on its way, it would come back as 9007199254740992 and the
  // comparison would fail.
  const std::string input = R"({"command":"ls","n":9007199254740993})";
  const Case cases[] = {
      {"no callback", nullptr,
       R"({"behavior":"allow","toolUseID":"tu1","updatedInput":{"command":"ls","n":9007199254740993}})",
       R"({"allowed":true})"},
      {"allow keeps input", [] { return std::make_shared<PermissionAllow>(); },
       R"({"behavior":"allow","toolUseID":"tu1","updatedInput":{"command":"ls","n":9007199254740993}})",
       R"({"allowed":true})"},
      {"allow with new input and class",
       [] {
         // A replaced input appears only in the control_request answer. The plain answer has no
         // place for it and passes on just the permission and the classification.
         return std::make_shared<PermissionAllow>(bj::value{{"command", "pwd"}}, "user_temporary");
       },
       R"({"behavior":"allow","decisionClassification":"user_temporary","toolUseID":"tu1","updatedInput":{"command":"pwd"}})",
       R"({"allowed":true,"decisionClassification":"user_temporary"})"},
      {"deny without reason", [] { return std::make_shared<PermissionDeny>(""); },
       R"({"behavior":"deny","message":"","toolUseID":"tu1"})", R"({"allowed":false,"reason":""})"},
      {"deny with reason", [] { return std::make_shared<PermissionDeny>("no", "policy"); },
       R"({"behavior":"deny","decisionClassification":"policy","message":"no","toolUseID":"tu1"})",
       R"({"allowed":false,"decisionClassification":"policy","reason":"no"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToolPermissionRequest> seen;
    // options_ is shared by all cases, while the callback refers to seen, which lives for one
    // pass. Clearing it first also leaves the case without a callback truly without one.
    options_.can_use_tool = nullptr;
    if (c.result) {
      options_.can_use_tool = [&](const base::Context&, const ToolPermissionRequest& r) {
        seen.push_back(r);
        return c.result();
      };
    }
    Make();
    // This family keeps the tool's fields directly in "request"; the plain one below has them in
    // "payload". Order matters for the checks that follow: seen[0] is this request, the only one
    // with an agent id, and seen[1] is the plain one.
    bj::object sdk = Payload(
        R"({"type":"control_request","request_id":"s1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":)" +
        input + R"(,"tool_use_id":"tu1","agent_id":"ag"}})");
    EXPECT_EQ(bj::serialize(sdk), c.sdk_payload);
    bj::object plain = Payload(
        R"({"type":"control","subtype":"can_use_tool","requestId":"p1","payload":{"tool_name":"Bash","input":)" +
        input + R"(,"tool_use_id":"tu1"}})");
    EXPECT_EQ(bj::serialize(plain), c.plain_payload);
    if (c.result) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].tool_name, "Bash");
      EXPECT_EQ(seen[0].arguments, input);  // integers stay exact
      EXPECT_EQ(seen[0].context.tool_use_id, "tu1");
      EXPECT_EQ(seen[0].context.agent_id, "ag");
      EXPECT_EQ(seen[1].context.agent_id, "");
    }
  }
}

// The families differ in strictness. Plain fields are read one at a time and a value of the wrong
// kind counts as missing; a control_request is decoded as a whole, so one wrong kind rejects the
// line before the protocol sees it.
TEST_F(ProtocolTest, PermissionFieldKindsAndMissingInput) {
  std::vector<ToolPermissionRequest> seen;
  options_.can_use_tool = [&](const base::Context&, const ToolPermissionRequest& r) {
    seen.push_back(r);
    return std::make_shared<PermissionAllow>();
  };
  Make();
  // Plain: a number for a text reads as empty and the request is still answered.
  bj::object plain = Payload(
      R"({"type":"control","subtype":"can_use_tool","requestId":"p1","payload":{"tool_name":7}})");
  EXPECT_EQ(bj::serialize(plain), R"({"allowed":true})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tool_name, "");
  // A missing input reaches the callback as the text "null", so arguments is valid JSON even then.
  // The next test sets this apart from an empty object.
  EXPECT_EQ(seen[0].arguments, "null");
  // SDK: the same line does not decode at all.
  EXPECT_FALSE(ParseMessage(
      R"({"type":"control_request","request_id":"s","request":{"subtype":"can_use_tool","tool_name":7}})"));
  // SDK without input: the updated input is null.
  bj::object sdk = Payload(
      R"({"type":"control_request","request_id":"s2","request":{"subtype":"can_use_tool","tool_name":"Read"}})");
  EXPECT_EQ(bj::serialize(sdk), R"({"behavior":"allow","toolUseID":"","updatedInput":null})");
}

// A tool without parameters asks with the input {}: it is handed on as an object, never as
// null, in both families.
TEST_F(ProtocolTest, EmptyToolInputStaysAnObject) {
  std::vector<ToolPermissionRequest> seen;
  options_.can_use_tool = [&](const base::Context&, const ToolPermissionRequest& r) {
    seen.push_back(r);
    return std::make_shared<PermissionAllow>();
  };
  Make();
  bj::object sdk = Payload(
      R"({"type":"control_request","request_id":"s","request":{"subtype":"can_use_tool","tool_name":"TaskList","input":{},"tool_use_id":"t"}})");
  EXPECT_EQ(bj::serialize(sdk), R"({"behavior":"allow","toolUseID":"t","updatedInput":{}})");
  (void)Payload(
      R"({"type":"control","subtype":"can_use_tool","requestId":"p","payload":{"tool_name":"TaskList","input":{}}})");
  // One record per family; the first request's answer also returns {} as the updated input, where
  // a missing input gave null above.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].arguments, "{}");
  EXPECT_EQ(seen[1].arguments, "{}");
}

// A callback that returns a null pointer has decided nothing, and that must not count as consent.
// This differs from having no callback at all, which allows the tool.
TEST_F(ProtocolTest, PermissionCallbackWithoutDecisionIsARefusal) {
  options_.can_use_tool = [](const base::Context&, const ToolPermissionRequest&) {
    return std::shared_ptr<const PermissionResult>();
  };
  Make();
  bj::object p =
      Payload(R"({"type":"control","subtype":"can_use_tool","requestId":"p1","payload":{}})");
  EXPECT_EQ(p["allowed"], false);
}

// ---- elicitation, dialogs, tokens ----

TEST_F(ProtocolTest, ElicitationDialogAndTokenAnswers) {
  // One protocol goes through three rounds with the same lines: no callbacks, callbacks that
  // answer, callbacks that fail. This works because the options are consulted anew for each
  // request. An elicitation gives decline, accept, cancel; a dialog gives cancelled, completed,
  // cancelled.
  Make();
  const std::string elicit =
      R"({"type":"control","subtype":"elicitation","requestId":"e","payload":{"mcp_server_name":"s","message":"m","requested_schema":{"a":1}}})";
  EXPECT_EQ(bj::serialize(Payload(elicit)), R"({"action":"decline"})");
  const std::string dialog =
      R"({"type":"control","subtype":"request_user_dialog","requestId":"d","payload":{"dialog_kind":"confirm","payload":{"q":1},"tool_use_id":"t"}})";
  EXPECT_EQ(bj::serialize(Payload(dialog)), R"({"behavior":"cancelled"})");
  const std::string token =
      R"({"type":"control","subtype":"host_auth_token_refresh","requestId":"h"})";
  // The other two requests have a neutral answer to fall back on. A token has none, so a missing
  // callback is an error.
  EXPECT_EQ(ErrorOf(token), "GetHostAuthToken callback is not provided");

  ElicitationRequest got_elicit;
  options_.on_elicitation = [&](const base::Context&,
                                const ElicitationRequest& r) -> base::Result<ElicitationResult> {
    got_elicit = r;
    return ElicitationResult{.action = "accept", .content = bj::object{}};
  };
  UserDialogRequest got_dialog;
  options_.on_user_dialog = [&](const base::Context&,
                                const UserDialogRequest& r) -> base::Result<UserDialogResult> {
    got_dialog = r;
    return UserDialogResult{.behavior = "completed"};
  };
  options_.get_host_auth_token = [](const base::Context&) -> base::Result<std::string> {
    return "";
  };
  EXPECT_EQ(bj::serialize(Payload(elicit)), R"({"action":"accept"})");  // empty content left out
  EXPECT_EQ(got_elicit.server_name, "s");
  EXPECT_EQ(got_elicit.requested_schema.Text(), R"({"a":1})");
  // A completed dialog is sent with its result even when none was set, as null. An elicitation's
  // content is treated differently: above, it disappears when empty.
  EXPECT_EQ(bj::serialize(Payload(dialog)), R"({"behavior":"completed","result":null})");
  EXPECT_EQ(got_dialog.dialog_kind, "confirm");
  EXPECT_EQ(got_dialog.tool_use_id, "t");
  EXPECT_EQ(bj::serialize(Payload(token)), R"({"authToken":""})");

  options_.on_elicitation = [](const base::Context&,
                               const ElicitationRequest&) -> base::Result<ElicitationResult> {
    return base::Unexpected(base::NewError("no screen"));
  };
  options_.on_user_dialog = [](const base::Context&,
                               const UserDialogRequest&) -> base::Result<UserDialogResult> {
    return base::Unexpected(base::NewError("no screen"));
  };
  options_.get_host_auth_token = [](const base::Context&) -> base::Result<std::string> {
    return base::Unexpected(base::NewError("expired"));
  };
  // The text "no screen" does not reach the other side: a failed elicitation or dialog turns into
  // an ordinary cancel. Only the token request passes on its callback's message.
  EXPECT_EQ(bj::serialize(Payload(elicit)), R"({"action":"cancel"})");
  EXPECT_EQ(bj::serialize(Payload(dialog)), R"({"behavior":"cancelled"})");
  EXPECT_EQ(ErrorOf(token), "expired");
}

// ---- hooks ----

class HookTest : public ProtocolTest {
 protected:
  // The order matters: the hook must be in the options before Initialize, which hands out the ids.
  // With a single entry the id is hook_0, the one the request builders below use.
  void Register(HookCallback cb) {
    options_.hooks["PreToolUse"] = {HookConfig{.callback = std::move(cb)}};
    Make();
    InitializeOk();
  }
  // Builds a hook call in the control_request form. The input is pasted in unquoted, so it has to
  // be valid JSON itself.
  std::string SDK(std::string_view input) {
    return R"({"type":"control_request","request_id":"h","request":{"subtype":"hook_callback","callback_id":"hook_0","input":)" +
           std::string(input) + "}}";
  }
  // The same call in the plain form, with its fields under "payload". The id can be replaced to
  // ask for a hook that was never registered.
  std::string Plain(std::string_view input, std::string_view id = "hook_0") {
    return R"({"type":"control","subtype":"hook_callback","requestId":"h","payload":{"callback_id":")" +
           std::string(id) + R"(","input":)" + std::string(input) + "}}";
  }
};

TEST_F(HookTest, ResponsesByEventAndResult) {
  // The callback returns whatever next holds at the moment, so one registration serves the whole
  // table. It is captured by reference and changed only between requests, each of which is
  // finished when Payload returns.
  HookResult next;
  Register(
      [&](const base::Context&, const HookInput&) -> base::Result<HookResult> { return next; });
  struct Case {
    std::string event;
    std::function<void(HookResult&)> set;
    std::string want;
  };
  // The same modification is sent in three forms. PreToolUse wraps it as updatedInput with an
  // allow decision, PermissionRequest puts it inside a nested decision, and PostToolUse gets a
  // plain top-level "modify".
  const bj::object modify{{"command", "ls -la"}};
  // The expected texts are exact, so they also fix which keys are absent. An untouched result
  // gives continue false, and an updated tool output is labelled PostToolUse even though the event
  // fed is PreToolUse.
  const Case cases[] = {
      {"PreToolUse", [](HookResult&) {}, R"({"continue":false})"},
      {"PreToolUse", [&](HookResult& r) { r.modify = modify; },
       R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"command":"ls -la"}}})"},
      {"PostToolUse", [&](HookResult& r) { r.modify = modify; },
       R"({"continue":false,"modify":{"command":"ls -la"}})"},
      {"PermissionRequest", [&](HookResult& r) { r.modify = modify; },
       R"({"continue":false,"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"command":"ls -la"}},"hookEventName":"PermissionRequest"}})"},
      {"Stop",
       [](HookResult& r) {
         // A decision takes the place of the continue key: the answer holds only the decision and
         // its reason, although continue_ was left at its default.
         r.decision = "block";
         r.reason = "not yet";
       },
       R"({"decision":"block","reason":"not yet"})"},
      {"Stop",
       [](HookResult& r) {
         // When the hook lets things continue, the answer is continue alone. Reason and system
         // message are dropped, as the placeholder text says.
         r.continue_ = true;
         r.reason = "unsent";
         r.system_message = "unsent";
       },
       R"({"continue":true})"},
      {"PreToolUse",
       [&](HookResult& r) {
         // A ready-made specific output wins over modify: no updatedInput or decision is derived
         // from it. The additional context is still merged in beside the custom key.
         r.modify = modify;
         r.hook_specific_output = bj::object{{"hookEventName", "PreToolUse"}, {"custom", 1}};
         r.additional_context = "ctx";
       },
       R"({"continue":false,"hookSpecificOutput":{"additionalContext":"ctx","custom":1,"hookEventName":"PreToolUse"}})"},
      {"PreToolUse", [](HookResult& r) { r.updated_tool_output = bj::value("out"); },
       R"({"continue":false,"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":"out"}})"},
      {"SessionStart",
       [](HookResult& r) {
         r.watch_paths = {"/a"};
         // A value set to false is written, as it differs from one never set.
         r.reload_skills = false;
       },
       R"({"continue":false,"hookSpecificOutput":{"hookEventName":"SessionStart","reloadSkills":false,"watchPaths":["/a"]}})"},
      {"Stop",
       [](HookResult& r) {
         // Watch paths belong to SessionStart, so for Stop they vanish without an error. The
         // terminal sequence is not tied to that event: it stays at the top level, with the
         // control character escaped as JSON requires.
         r.watch_paths = {"/a"};
         r.terminal_sequence = "\x07";
       },
       R"({"continue":false,"terminalSequence":"\u0007"})"},
      {"UserPromptSubmit", [](HookResult& r) { r.suppress_original_prompt = true; },
       R"({"continue":false,"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","suppressOriginalPrompt":true}})"},
      {"MessageDisplay", [](HookResult& r) { r.display_content = ""; },
       R"({"continue":false,"hookSpecificOutput":{"displayContent":"","hookEventName":"MessageDisplay"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.want);
    // Starts from a fresh result, or fields set by an earlier case would leak into this answer.
    next = HookResult{};
    c.set(next);
    // The hook was registered under PreToolUse, but each case names its own event here. The id
    // alone selects the callback; the event in the input decides the record type and the form of
    // the answer.
    const std::string input = R"({"hook_event_name":")" + c.event + R"("})";
    EXPECT_EQ(bj::serialize(Payload(SDK(input))), c.want);
  }
}

TEST_F(HookTest, InputRecordsAndErrors) {
  // The callback flattens each typed record into a few texts, so one comparison at the end checks
  // the values and their order.
  std::vector<std::string> seen;
  Register([&](const base::Context&, const HookInput& in) -> base::Result<HookResult> {
    seen.push_back(std::string(in.HookType()));
    if (auto* p = dynamic_cast<const PreToolUseInput*>(&in))
      seen.push_back("input=" + p->tool_input);
    if (auto* b = dynamic_cast<const PostToolBatchInput*>(&in)) {
      // Of the three entries fed, the bare number 3 is skipped because it is not an object. Tool
      // inputs come back with sorted keys, {"b":2,"a":1} as {"a":1,"b":2}. A tool_response of null
      // is kept as the text "null", while a missing one has no value at all.
      for (const auto& c : b->tool_calls) {
        seen.push_back(c.tool_name + ":" + c.tool_input + ":" + c.tool_response.value_or("<none>"));
      }
    }
    if (auto* l = dynamic_cast<const InstructionsLoadedInput*>(&in)) {
      // Elements that are not text are skipped and the rest stay in order: ["*.md",4,"*.txt"]
      // gives "*.md,*.txt".
      seen.push_back(base::JoinStrings(l->globs, ","));
    }
    // A fractional count is cut, not rounded: 12.9 becomes 12. The text "12" is not converted; it
    // counts as missing and gives 0.
    if (auto* c = dynamic_cast<const PreCompactInput*>(&in))
      seen.push_back(std::to_string(c->message_count));
    if (auto* s = dynamic_cast<const SessionStartInput*>(&in)) {
      seen.push_back(s->session_title ? "title=" + *s->session_title : "no title");
      seen.push_back(s->Base().effort ? s->Base().effort->level : "no effort");
      seen.push_back(s->Base().cwd);
    }
    // Fails for one event only, to show that the callback's own message becomes the error answer.
    // That event is fed after seen has been compared, so it does not appear in the expected list.
    if (in.HookType() == "Notification") return base::Unexpected(base::NewError("hook broke"));
    return HookResult{};
  });
  EXPECT_TRUE(Payload(SDK(R"({"hook_event_name":"PreToolUse"})")).contains("continue"));
  EXPECT_TRUE(
      Payload(
          SDK(R"({"hook_event_name":"PostToolBatch","tool_calls":[{"tool_name":"A","tool_input":{"b":2,"a":1},"tool_response":null},3,{"tool_name":"B"}]})"))
          .contains("continue"));
  EXPECT_TRUE(Payload(SDK(R"({"hook_event_name":"InstructionsLoaded","globs":["*.md",4,"*.txt"]})"))
                  .contains("continue"));
  EXPECT_TRUE(Payload(SDK(R"({"hook_event_name":"PreCompact","message_count":12.9})"))
                  .contains("continue"));
  EXPECT_TRUE(Payload(SDK(R"({"hook_event_name":"PreCompact","message_count":"12"})"))
                  .contains("continue"));
  EXPECT_TRUE(
      Payload(
          Plain(
              R"({"hook_event":"SessionStart","session_title":"","effort":{"level":"high"},"cwd":5})"))
          .contains("continue"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PreToolUse", "input=null", "PostToolBatch", "A:{\"a\":1,\"b\":2}:null",
                      "B:null:<none>", "InstructionsLoaded", "*.md,*.txt", "PreCompact", "12",
                      "PreCompact", "0", "SessionStart", "title=", "high", ""}));
  EXPECT_EQ(ErrorOf(SDK(R"({"hook_event_name":"Notification"})")), "hook broke");
  // Each family reads the event name under its own key.
  EXPECT_EQ(ErrorOf(SDK(R"({"hook_event":"PreToolUse"})")), "unknown hook event name: ");
  EXPECT_EQ(ErrorOf(Plain(R"({"hook_event_name":"PreToolUse"})")), "unknown hook type: ");
  // Event names are matched with their exact capitals.
  EXPECT_EQ(ErrorOf(Plain(R"({"hook_event":"pretooluse"})")), "unknown hook type: pretooluse");
  EXPECT_EQ(ErrorOf(Plain(R"({"hook_event":"PreToolUse"})", "hook_7")), "unknown hook ID: hook_7");
  // This input has no event name either, yet the complaint is about the id: in this family the
  // callback is looked up before the input is read.
  EXPECT_EQ(
      ErrorOf(
          R"({"type":"control_request","request_id":"h","request":{"subtype":"hook_callback","callback_id":"x","input":{}}})"),
      "unknown hook callback ID: x");
}

// Odd input must not fail a hook call: a value of the wrong kind is treated as missing, and the
// rest of the record is still delivered. Each input below mixes usable and unusable values so that
// the two can be told apart.
TEST_F(HookTest, LenientInputsTellKindsApart) {
  std::vector<std::string> seen;
  Register([&](const base::Context&, const HookInput& in) -> base::Result<HookResult> {
    if (auto* s = dynamic_cast<const SessionStartInput*>(&in)) {
      // A numeric title is reported as no title, not as an empty one, and an effort given as plain
      // text instead of an object is no effort.
      seen.push_back(s->session_title ? "title=" + *s->session_title : "no title");
      seen.push_back(s->Base().effort ? s->Base().effort->level : "no effort");
    }
    if (auto* e = dynamic_cast<const ElicitationInput*>(&in)) {
      // An empty object is a schema and stays distinct from none; the array [1] is not an object
      // and is dropped.
      seen.push_back(e->requested_schema ? "schema=" + e->requested_schema.Text() : "no schema");
    }
    if (auto* st = dynamic_cast<const StopInput*>(&in)) {
      // Of [null, {"id":"b1","status":7}, "x"] only the object survives, and its numeric status
      // reads as empty, giving "task=b1/".
      for (const auto& t : st->background_tasks) seen.push_back("task=" + t.id + "/" + t.status);
      // An object where a list is expected yields no entries at all. Inside a list, an entry with
      // a bad field is kept with its default: "yes" is not a boolean, so it reads as not
      // recurring.
      for (const auto& c : st->session_crons) seen.push_back(c.recurring ? "cron=yes" : "cron=no");
    }
    return HookResult{};
  });
  for (std::string_view input : {
           R"({"hook_event_name":"SessionStart","session_title":5,"effort":{"level":""}})",
           R"({"hook_event_name":"SessionStart","session_title":"t","effort":"high"})",
           R"({"hook_event_name":"Elicitation","requested_schema":{}})",
           R"({"hook_event_name":"Elicitation","requested_schema":[1]})",
           R"({"hook_event_name":"Stop","background_tasks":[null,{"id":"b1","status":7},"x"],)"
           R"("session_crons":{"recurring":true}})",
           R"({"hook_event_name":"Stop","session_crons":[{"recurring":"yes"},{"recurring":true}]})",
       }) {
    EXPECT_TRUE(Payload(SDK(input)).contains("continue")) << input;
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"no title", "no effort", "title=t", "no effort", "schema={}",
                                      "no schema", "task=b1/", "cron=no", "cron=yes"}));
}

// ---- in-process MCP servers ----

class McpTest : public ProtocolTest {
 protected:
  // Three tools cover the outcomes of a call: content, an empty result and an error. No handshake
  // is run, since server messages are answered without it.
  void SetUp() override {
    auto server = std::make_shared<McpServer>("calc", "2.1");
    server->AddTool(
        ToolDef{
            .name = "add", .description = "adds", .input_schema = bj::object{{"type", "object"}}},
        [this](const base::Context&, std::string_view args) -> base::Result<ToolResult> {
          // Keeps the arguments as the text the tool received, so a test can check the key order,
          // the exact numbers and what arrives when none were sent.
          args_.emplace_back(args);
          return ToolResult{.content = {ToolContent{.type = "text", .text = "3"}}};
        });
    server->AddTool(ToolDef{.name = "nothing"},
                    [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                      return ToolResult{};
                    });
    server->AddTool(ToolDef{.name = "fail"},
                    [](const base::Context&, std::string_view) -> base::Result<ToolResult> {
                      return base::Unexpected(base::NewError("tool broke"));
                    });
    Make({{"calc", server}});
  }
  // The server name can be replaced to address one that does not exist. The message is a JSON-RPC
  // object pasted in as it is.
  std::string SDK(std::string_view message, std::string_view server = "calc") {
    return R"({"type":"control_request","request_id":"m","request":{"subtype":"mcp_message","server_name":")" +
           std::string(server) + R"(","message":)" + std::string(message) + "}}";
  }
  // The plain form carries a message_id of its own beside the message, and the answer returns it
  // in place of the JSON-RPC id.
  std::string Plain(std::string_view message) {
    return R"({"type":"control","subtype":"mcp_message","requestId":"m","payload":{"server_name":"calc","message_id":"mid","message":)" +
           std::string(message) + "}}";
  }
  std::vector<std::string> args_;
};

// In this family the answer holds a complete JSON-RPC reply under mcp_response. The message's id
// comes back with its kind unchanged: 7 stays a number and "t1" a text.
TEST_F(McpTest, SdkFamily) {
  EXPECT_EQ(
      bj::serialize(Payload(SDK(R"({"jsonrpc":"2.0","id":7,"method":"initialize"})"))),
      R"({"mcp_response":{"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2025-11-25","serverInfo":{"name":"calc","version":"2.1"}}}})");
  // A notification has no id and would get no reply in JSON-RPC, but the control request around it
  // needs one. The reply therefore has a null id and an empty result.
  EXPECT_EQ(bj::serialize(Payload(SDK(R"({"method":"notifications/initialized"})"))),
            R"({"mcp_response":{"id":null,"jsonrpc":"2.0","result":{}}})");
  // Tools are listed by name, not in the order they were added: "fail" comes before "nothing". A
  // tool without a schema has no inputSchema key, while its missing description is written as an
  // empty text.
  EXPECT_EQ(
      bj::serialize(Payload(SDK(R"({"id":"t1","method":"tools/list"})"))),
      R"({"mcp_response":{"id":"t1","jsonrpc":"2.0","result":{"tools":[{"description":"adds","inputSchema":{"type":"object"},"name":"add"},)"
      R"({"description":"","name":"fail"},{"description":"","name":"nothing"}]}}})");
  EXPECT_EQ(
      bj::serialize(Payload(SDK(
          R"({"id":1,"method":"tools/call","params":{"name":"add","arguments":{"b":2,"a":9007199254740993}}})"))),
      R"({"mcp_response":{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"3","type":"text"}],"isError":false}}})");
  // A result without content is still a success and is sent as null, not as an empty list.
  EXPECT_EQ(
      bj::serialize(Payload(SDK(R"({"id":2,"method":"tools/call","params":{"name":"nothing"}})"))),
      R"({"mcp_response":{"id":2,"jsonrpc":"2.0","result":{"content":null,"isError":false}}})");
  EXPECT_EQ(
      bj::serialize(Payload(SDK(R"({"id":3,"method":"tools/call","params":{"name":"add"}})"))),
      R"({"mcp_response":{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"3","type":"text"}],"isError":false}}})");
  // Only "add" records its arguments, so there are two entries. The first shows sorted keys and
  // the large integer intact; the second, from the call without arguments, is the text "null".
  EXPECT_EQ(args_, (std::vector<std::string>{R"({"a":9007199254740993,"b":2})", "null"}));
  // A tool's failure, an unknown tool and an unknown method come back as errors of the control
  // request itself, not as JSON-RPC error objects or results with isError set.
  EXPECT_EQ(ErrorOf(SDK(R"({"id":4,"method":"tools/call","params":{"name":"fail"}})")),
            "tool broke");
  EXPECT_EQ(ErrorOf(SDK(R"({"id":5,"method":"tools/call","params":{"name":"gone"}})")),
            "tool not found: gone");
  EXPECT_EQ(ErrorOf(SDK(R"({"id":6})")), "unknown MCP method: ");
  EXPECT_EQ(ErrorOf(SDK(R"({"method":"tools/list"})", "other")), "unknown MCP server: other");
}

// Here the answer is the bare result beside message_id, with no JSON-RPC wrapping. The arguments
// are the array [1], and the call goes through: their shape is left to the tool.
TEST_F(McpTest, PlainFamily) {
  EXPECT_EQ(
      bj::serialize(
          Payload(Plain(R"({"method":"tools/call","params":{"name":"add","arguments":[1]}})"))),
      R"({"message_id":"mid","result":{"content":[{"text":"3","type":"text"}],"isError":false}})");
  // The initialize method and its notification are answered in the other family but are unknown in
  // this one.
  EXPECT_EQ(ErrorOf(Plain(R"({"method":"initialize"})")), "unknown MCP method: initialize");
  EXPECT_EQ(ErrorOf(Plain(R"({"method":"notifications/initialized"})")),
            "unknown MCP method: notifications/initialized");
}

}  // namespace
}  // namespace velnor::claudeagent
