/*
 * Drives a ClientSideConnection against a scripted agent and compares the exact JSON lines on the
 * wire. In each test a Fixture joins a Peer, which plays the agent, to a connection that serves a
 * fake client. Outgoing calls are checked by reading the line the peer receives and sending a
 * reply; incoming ones by sending a line and reading the answer or the calls the client recorded.
 * The client is called on the connection's threads while the test runs on its own, so the recorded
 * calls are kept under a mutex. Expected lines are compared as text, so key order and omitted
 * fields matter.
 */
#include "lib/acp/client_side.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "lib/acp/testing/test_peer.h"
#include "lib/base/log.h"

namespace velnor::acp {
namespace {

using testing_peer::Event;
using testing_peer::kWait;
using testing_peer::Peer;

// Gives the JSON form of a value, so a string comes back with its quotes: a method name compares
// equal to "session/prompt" quotes included.
std::string Str(const boost::json::value& v) { return base::json::Write(v); }

// Records the calls it gets; permission requests are answered with the first option.
class FakeClient : public Client {
 public:
  base::Result<CreateTerminalResponse> CreateTerminal(const base::Context&,
                                                      const CreateTerminalRequest& r) override {
    Record("terminal/create " + r.command);
    return CreateTerminalResponse{.terminal_id = "term-1"};
  }
  base::Result<KillTerminalResponse> KillTerminal(const base::Context&,
                                                  const KillTerminalRequest&) override {
    // Already a RequestError, so the agent must see code -32000 and this text unchanged, not
    // wrapped as an internal error.
    return base::Unexpected(MakeRequestError(-32000, "no such terminal"));
  }
  base::Result<ReadTextFileResponse> ReadTextFile(const base::Context& ctx,
                                                  const ReadTextFileRequest& r) override {
    // Blocks until the request's context ends and returns that context's error, so a reply to
    // "/slow" can come only after a cancel or the end of the connection.
    if (r.path == "/slow") {
      ctx.Wait();
      return base::Unexpected(ctx.Err());
    }
    // A plain error without a code, which the connection has to turn into -32603 with this text as
    // its detail.
    if (r.path == "/broken") return base::Unexpected(base::NewError("disk on fire"));
    Record("fs/read_text_file " + r.path);
    return ReadTextFileResponse{.content = "text of " + r.path};
  }
  base::Result<ReleaseTerminalResponse> ReleaseTerminal(const base::Context&,
                                                        const ReleaseTerminalRequest&) override {
    return ReleaseTerminalResponse{};
  }
  base::Result<RequestPermissionResponse> RequestPermission(
      const base::Context&, const RequestPermissionRequest& r) override {
    // options can be dereferenced unchecked because Dispatch has validated the request first; one
    // without options is refused before it gets here.
    Record("permission " + std::to_string(r.options->size()));
    RequestPermissionResponse resp;
    // An empty list is valid but offers nothing to select, so the outcome is "cancelled"; at(0)
    // would throw.
    if (r.options->empty()) {
      resp.outcome.cancelled.emplace();
    } else {
      resp.outcome.selected =
          RequestPermissionOutcomeSelected{.option_id = r.options->at(0).option_id};
    }
    return resp;
  }
  base::Status SessionUpdate(const base::Context&, const SessionNotification& n) override {
    // Returns before Record, so a rejected update leaves no trace in the calls. The count given to
    // WaitCalls has to leave it out.
    if (n.session_id == "fail") return base::Unexpected(base::NewError("update rejected"));
    std::string text;
    // Both the update kind and the content kind are optional variants; an update of another kind
    // is recorded with empty text.
    if (n.update.agent_message_chunk && n.update.agent_message_chunk->content.text) {
      text = n.update.agent_message_chunk->content.text->text;
    }
    Record("update " + n.session_id + " " + text);
    return {};
  }
  base::Result<TerminalOutputResponse> TerminalOutput(const base::Context&,
                                                      const TerminalOutputRequest&) override {
    return TerminalOutputResponse{.output = "out", .truncated = false};
  }
  base::Result<WaitForTerminalExitResponse> WaitForTerminalExit(
      const base::Context&, const WaitForTerminalExitRequest&) override {
    return WaitForTerminalExitResponse{.exit_code = 0};
  }
  base::Result<WriteTextFileResponse> WriteTextFile(const base::Context&,
                                                    const WriteTextFileRequest& r) override {
    Record("fs/write_text_file " + r.path);
    return WriteTextFileResponse{};
  }

  // Called from the notification thread and from request threads, possibly at once, so the list
  // and the wanted count are guarded together. The order of the entries is the order in which the
  // calls took the lock.
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
    // want_ starts at SIZE_MAX, so the event is not set until WaitCalls has asked for a number.
    if (calls_.size() >= want_) got_.Set();
  }
  // Returns a copy, which the test can go through while calls are still being recorded.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until n calls were recorded.
  bool WaitCalls(size_t n) {
    {
      // The count is set and compared under one lock, so a call recorded at this moment is either
      // seen in the size here or sees the new want_ and sets the event. With two separate locks,
      // the last call could slip in between and the wait would miss it.
      std::lock_guard lock(mu_);
      want_ = n;
      if (calls_.size() >= n) return true;
    }
    // Waits with the lock released; Record needs it to add the call that ends the wait.
    return got_.Wait();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  size_t want_ = SIZE_MAX;
  Event got_;
};

// Offers two of the optional interfaces, extension methods and mcp/connect, and leaves out the
// others, so one client shows both the offered and the refused case.
class ExtendedClient : public FakeClient,
                       public ExtensionMethodHandler,
                       public UnstableConnectMcpHandler {
 public:
  base::Result<std::string> HandleExtensionMethod(const base::Context&, std::string_view method,
                                                  std::string_view params) override {
    // Records the raw params text as received, which lets the test check that the connection did
    // not rewrite it. "_fail" is recorded as well, before its error is returned.
    Record(std::string("ext ") + std::string(method) + " " + std::string(params));
    // A cancellation error with no code of its own, expected on the wire as -32800.
    if (method == "_fail") return base::Unexpected(base::kCanceled);
    return std::string(R"({"handled":true})");
  }
  base::Result<UnstableConnectMcpResponse> UnstableConnectMcp(
      const base::Context&, const UnstableConnectMcpRequest& r) override {
    return UnstableConnectMcpResponse{.connection_id = "conn-" + r.acp_id};
  }
};

// Owns both ends of one connection. A test that needs its own client type passes it in and keeps
// its own pointer to it.
struct Fixture {
  // conn is built from the streams taken out of peer, so peer must already exist at that point;
  // its place as first member ensures this.
  explicit Fixture(std::shared_ptr<FakeClient> c = std::make_shared<FakeClient>())
      : client(std::move(c)), conn(client, peer.TakeInput(), peer.TakeOutput()) {}
  // The order of these members matters: they are built top down and destroyed bottom up, so conn
  // goes first and joins its threads while the peer and the client are still alive.
  Peer peer;
  std::shared_ptr<FakeClient> client;
  ClientSideConnection conn;
};

// Request ids count up from 1 across the whole test, and each expected line contains its id.
// Adding, removing or moving a call changes the ids of all those after it.
TEST(ClientSide, OutboundMethodsAndTheirWireForms) {
  Fixture f;
  // Performs one round trip: starts the call, checks the line the agent receives, answers it with
  // reply_result and returns what the call decoded.
  auto run = [&](auto call, std::string_view want_line, std::string_view reply_result) {
    // The call blocks until it is answered, so it runs on another thread while this one plays the
    // agent.
    auto fut = std::async(std::launch::async, call);
    std::string line = f.peer.ReadLine();
    EXPECT_EQ(line, want_line);
    auto v = base::json::Parse(line);
    // The id is taken from the line just read and not from a counter, so the reply matches its
    // request even if the comparison above failed.
    f.peer.Send(R"({"jsonrpc":"2.0","id":)" + Str(v->as_object()["id"]) + R"(,"result":)" +
                std::string(reply_result) + "}");
    return fut.get();
  };
  const auto bg = base::Background();
  // Empty capabilities are still written out, as "auth":{} and "fs":{}, inside clientCapabilities.
  auto init = run(
      [&] {
        return f.conn.Initialize(
            bg, InitializeRequest{.client_capabilities = {}, .protocol_version = 1});
      },
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"auth":{},"fs":{}},"protocolVersion":1}})",
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_TRUE(init->agent_capabilities.load_session);

  // mcpServers was not set, yet the line must contain it as an empty array; session/resume below
  // leaves it out.
  auto created = run(
      [&] { return f.conn.NewSession(bg, NewSessionRequest{.cwd = "/w"}); },
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})",
      R"({"sessionId":"s1","modes":{"availableModes":[],"currentModeId":"default"}})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->session_id, "s1");
  EXPECT_EQ(created->modes->current_mode_id, "default");

  // A result of null is accepted as an empty response, not taken for a missing answer.
  EXPECT_TRUE(run(
      [&] { return f.conn.LoadSession(bg, LoadSessionRequest{.cwd = "/w", .session_id = "s1"}); },
      R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{"cwd":"/w","mcpServers":[],"sessionId":"s1"}})",
      "null"));
  EXPECT_TRUE(run(
      [&] {
        return f.conn.ResumeSession(bg, ResumeSessionRequest{.cwd = "/w", .session_id = "s1"});
      },
      R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{"cwd":"/w","sessionId":"s1"}})",
      "{}"));
  // Only cwd is set, and the unset optional fields must not show up in the params.
  auto listed = run([&] { return f.conn.ListSessions(bg, ListSessionsRequest{.cwd = "/w"}); },
                    R"({"jsonrpc":"2.0","id":5,"method":"session/list","params":{"cwd":"/w"}})",
                    R"({"sessions":[{"sessionId":"a","cwd":"/w"}],"nextCursor":"c2"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->sessions.at(0).session_id, "a");
  EXPECT_EQ(listed->next_cursor, "c2");

  // TextBlock produces a tagged block, so the "type":"text" member on the wire comes from the
  // content and not from the prompt.
  PromptRequest prompt{.session_id = "s1"};
  prompt.prompt.push_back(TextBlock("hello"));
  auto answered = run(
      [&] { return f.conn.Prompt(bg, prompt); },
      R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"prompt":[{"text":"hello","type":"text"}],"sessionId":"s1"}})",
      R"({"stopReason":"end_turn","usage":{"inputTokens":3,"outputTokens":4,"totalTokens":7}})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->usage->total_tokens, 7);

  EXPECT_TRUE(run(
      [&] { return f.conn.CloseSession(bg, CloseSessionRequest{.session_id = "s1"}); },
      R"({"jsonrpc":"2.0","id":7,"method":"session/close","params":{"sessionId":"s1"}})", "{}"));
  // The request is a variant; its value_id alternative is written straight into params, with no
  // wrapper object or tag around it.
  SetSessionConfigOptionRequest set;
  set.value_id =
      SetSessionConfigOptionValueId{.config_id = "model", .session_id = "s1", .value = "fast"};
  auto options = run(
      [&] { return f.conn.SetSessionConfigOption(bg, set); },
      R"({"jsonrpc":"2.0","id":8,"method":"session/set_config_option","params":{"configId":"model","sessionId":"s1","value":"fast"}})",
      R"({"configOptions":[{"type":"boolean","id":"b","name":"B","currentValue":true}]})");
  ASSERT_TRUE(options);
  // "type":"boolean" in the reply decides which alternative is filled; reading current_value
  // through boolean depends on that.
  EXPECT_TRUE(options->config_options.at(0).boolean->current_value);
  EXPECT_TRUE(run(
      [&] { return f.conn.UnstableSetSessionModel(bg, {.model_id = "m", .session_id = "s1"}); },
      R"({"jsonrpc":"2.0","id":9,"method":"session/set_model","params":{"modelId":"m","sessionId":"s1"}})",
      "{}"));
  EXPECT_TRUE(run(
      [&] { return f.conn.SetSessionMode(bg, {.mode_id = "plan", .session_id = "s1"}); },
      R"({"jsonrpc":"2.0","id":10,"method":"session/set_mode","params":{"modeId":"plan","sessionId":"s1"}})",
      "{}"));

  // Called directly, without run: a notification gets no reply to wait for, and the line has no
  // id.
  ASSERT_TRUE(f.conn.Cancel(bg, CancelNotification{.session_id = "s1"}));
  EXPECT_EQ(f.peer.ReadLine(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
}

// Ending a prompt's context must free the caller though the agent never answers, and must tell the
// agent in both ways it may understand.
TEST(ClientSide, CancelledPromptSendsSessionCancelAndCancelRequest) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  PromptRequest prompt{.session_id = "s9"};
  prompt.prompt.push_back(TextBlock("long task"));
  // ctx is copied into the lambda by name, since it is a structured binding; prompt and f are
  // captured by reference and outlive the future's get().
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return f.conn.Prompt(ctx, prompt); });
  // Reading the request first makes sure it was sent before the cancel; otherwise the call might
  // end before there was anything to cancel.
  EXPECT_EQ(Str(f.peer.ReadMessage()["method"]), R"("session/prompt")");
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The local cancellation must reach the caller as a RequestError, in the same form as an error
  // from the agent.
  const RequestError* re = AsRequestError(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code(), kRequestCancelled);
  EXPECT_EQ(re->Detail(), "context canceled");
  // The two notifications may arrive in either order, so they are compared as a set.
  std::set<std::string> lines = {f.peer.ReadLine(), f.peer.ReadLine()};
  // requestId is 1 because the prompt was the first request on this connection.
  EXPECT_EQ(lines,
            (std::set<std::string>{
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s9"}})",
                R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})"}));
}

// The test puts request between the opening of an envelope with id 1 and a closing brace, so it
// holds bare members with no braces of its own.
struct InboundCase {
  std::string request;  // params and method of a request with id 1
  std::string reply;    // the whole reply line
};

// Checks one answer for each way an incoming request can end: a result, params that do not decode,
// params that fail validation, an error from the operation, an optional operation not offered and
// an unknown method.
TEST(ClientSide, InboundDispatchAndFailures) {
  Fixture f;
  // Some cases work in pairs. For mcp/connect, acpId "a" gives -32601 but acpId 5 gives -32602,
  // which fixes decoding before the check for the operation. For permissions, an empty options
  // list is answered "cancelled" while an absent one is invalid. A request with no params at all
  // fails as empty JSON input, and "/broken" without a sessionId still reaches the client.
  const InboundCase cases[] = {
      {R"("method":"fs/read_text_file","params":{"sessionId":"s","path":"/a"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":"text of /a"}})"},
      {R"("method":"fs/write_text_file","params":{"sessionId":"s","path":"","content":""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"content is required"}}})"},
      {R"("method":"fs/write_text_file","params":{"sessionId":"s","path":"/b","content":"x"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"("method":"fs/read_text_file","params":{"path":7})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"json: cannot unmarshal number into field path of type string"}}})"},
      {R"("method":"fs/read_text_file")",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"unexpected end of JSON input"}}})"},
      {R"("method":"fs/read_text_file","params":{"path":"/broken"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error","data":{"error":"disk on fire"}}})"},
      {R"("method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]})",
       R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})"},
      {R"("method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"yes","name":"Yes","kind":"allow_once"}]})",
       R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"optionId":"yes","outcome":"selected"}}})"},
      {R"("method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"options is required"}}})"},
      {R"("method":"terminal/create","params":{"sessionId":"s","command":"ls"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"terminalId":"term-1"}})"},
      {R"("method":"terminal/create","params":{"sessionId":"s"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"command is required"}}})"},
      {R"("method":"terminal/output","params":{"sessionId":"s","terminalId":"t"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"output":"out","truncated":false}})"},
      {R"("method":"terminal/wait_for_exit","params":{"sessionId":"s","terminalId":"t"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"exitCode":0}})"},
      {R"("method":"terminal/release","params":{"sessionId":"s"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"terminalId is required"}}})"},
      {R"("method":"terminal/kill","params":{"sessionId":"s","terminalId":"t"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no such terminal"}})"},
      {R"("method":"mcp/connect","params":{"acpId":"a"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"method":"mcp/connect"}}})"},
      {R"("method":"mcp/connect","params":{"acpId":5})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"json: cannot unmarshal number into field acpId of type string"}}})"},
      {R"("method":"elicitation/create","params":{"message":"m"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"method":"elicitation/create"}}})"},
      {R"("method":"elicitation/create","params":{"mode":"form","requestedSchema":5})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"error":"invalid variant payload"}}})"},
      {R"("method":"session/fork","params":{})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"method":"session/fork"}}})"},
      {R"("method":"_vendor/thing","params":{})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"method":"_vendor/thing"}}})"},
  };
  // Each reply is read before the next request goes out: requests run on threads of their own and
  // all use id 1, so replies sent together could not be told apart.
  for (const auto& c : cases) {
    f.peer.Send(R"({"jsonrpc":"2.0","id":1,)" + c.request + "}");
    EXPECT_EQ(f.peer.ReadLine(), c.reply) << c.request;
  }
}

TEST(ClientSide, AgentCancelOfARequestAnswersRequestCancelled) {
  Fixture f;
  // Uses a string id, which must come back as a string both in the match with requestId and in the
  // reply.
  f.peer.Send(
      R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"sessionId":"s","path":"/slow"}})");
  // The cancel may arrive before the handler runs; the context is cancelled either way.
  f.peer.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"r1"}})");
  // The "/slow" handler returns only once its context ends, so getting this line shows that the
  // cancel reached that request's context.
  EXPECT_EQ(
      f.peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})");
}

TEST(ClientSide, NotificationsReachTheClientInOrderAndFailuresAreOnlyLogged) {
  // Turned on before the connection exists, so lines from its threads are captured from the start.
  base::CaptureLogs(true);
  {
    // Lives in an inner scope so that the connection is gone, and its threads joined, before the
    // captured logs are taken.
    Fixture f;
    // The texts "0" to "4" number the updates; since notifications are handled one at a time, they
    // must be recorded in this order.
    for (int i = 0; i < 5; ++i) {
      f.peer.Send(
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
          std::to_string(i) + R"("}}}})");
    }
    // Sent after the five good updates; the client rejects it, and as a notification it gets no
    // error reply, which leaves the log as the only place to see it.
    f.peer.Send(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"fail","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})");
    f.peer.Send(R"({"jsonrpc":"2.0","method":"_qwencode/slash_command","params":{"command":"x"}})");
    // A request sent last. If either notification before it had wrongly been answered, the next
    // line read could be that answer instead of this reply.
    f.peer.Send(
        R"({"jsonrpc":"2.0","id":"sync","method":"terminal/create","params":{"command":"sync"}})");
    EXPECT_EQ(f.peer.ReadLine(),
              R"({"jsonrpc":"2.0","id":"sync","result":{"terminalId":"term-1"}})");
    // Six calls are the five updates and the one terminal/create; the rejected update is not
    // recorded.
    ASSERT_TRUE(f.client->WaitCalls(6));
    auto calls = f.client->Calls();
    std::vector<std::string> updates;
    // terminal/create runs on its own thread and may be recorded anywhere among the updates, so it
    // is filtered out before the order is checked.
    for (const auto& c : calls) {
      if (c.starts_with("update")) updates.push_back(c);
    }
    EXPECT_EQ(updates, (std::vector<std::string>{"update s 0", "update s 1", "update s 2",
                                                 "update s 3", "update s 4"}));
    // Joins the connection's threads, after which they can add nothing more to the log.
    f.conn.Close();
  }
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // The client's plain "update rejected" has become a -32603 error by the time it is logged, and
  // its JSON form appears quoted, with the inner quotes escaped.
  EXPECT_NE(logs.find("ERROR failed to handle notification method=session/update "
                      "err=\"{\\\"code\\\":-32603,\\\"message\\\":\\\"Internal "
                      "error\\\",\\\"data\\\":{\\\"error\\\":\\\"update rejected\\\"}}\""),
            std::string::npos)
      << logs;
  // An extension notification nobody handles is dropped quietly.
  EXPECT_EQ(logs.find("_qwencode"), std::string::npos) << logs;
}

// The counterpart of the refusals above: the same methods succeed once the client's class derives
// from the matching interface.
TEST(ClientSide, ExtensionsAndOptionalOperationsWhenOffered) {
  auto client = std::make_shared<ExtendedClient>();
  Fixture f(client);
  f.peer.Send(
      R"({"jsonrpc":"2.0","method":"_qwencode/slash_command","params":{"command":"compress"}})");
  // A notification has no reply to read, so the test waits for the recorded call before looking at
  // it.
  ASSERT_TRUE(client->WaitCalls(1));
  EXPECT_EQ(client->Calls().at(0), R"(ext _qwencode/slash_command {"command":"compress"})");
  // Params here are an array, which the extension path passes on without expecting an object; the
  // handler's JSON text becomes the result as it stands.
  f.peer.Send(R"({"jsonrpc":"2.0","id":2,"method":"_vendor/x","params":[1]})");
  EXPECT_EQ(f.peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"handled":true}})");
  // Sent without params: unlike the standard methods, an extension is not refused for that, and
  // the error in the reply is the handler's own.
  f.peer.Send(R"({"jsonrpc":"2.0","id":3,"method":"_fail"})");
  EXPECT_EQ(
      f.peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})");
  // "conn-a" is built from the acpId, so the reply shows that the decoded request reached the
  // handler.
  f.peer.Send(R"({"jsonrpc":"2.0","id":4,"method":"mcp/connect","params":{"acpId":"a"}})");
  EXPECT_EQ(f.peer.ReadLine(), R"({"jsonrpc":"2.0","id":4,"result":{"connectionId":"conn-a"}})");
  // Not offered by this client either.
  f.peer.Send(
      R"({"jsonrpc":"2.0","id":5,"method":"mcp/disconnect","params":{"connectionId":"c"}})");
  EXPECT_EQ(
      f.peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found","data":{"method":"mcp/disconnect"}}})");
}

}  // namespace
}  // namespace velnor::acp
