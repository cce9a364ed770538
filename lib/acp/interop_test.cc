// The client library against real agent programs run as child processes: a scripted stand-in
// (misordered replies, floods, ids of every JSON kind, cancellation, an agent that dies), an
// echo agent on the official ACP SDK, and gemini-cli against a fake Gemini API on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "lib/acp/client_side.h"
#include "lib/acp/testing/test_peer.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"
#include "testing/testutil/child.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::acp {
namespace {

using testing_peer::Event;
using testutil::SourceDir;

// Applies to each call separately through CallContext, so an agent that never answers fails the
// test instead of hanging it.
constexpr auto kCallTimeout = std::chrono::seconds(120);

// Grants every permission with its first "allow_once" option (else the first option), like
// the program's own client; records what the agent sends.
class RecordingClient : public Client {
 public:
  base::Result<CreateTerminalResponse> CreateTerminal(const base::Context&,
                                                      const CreateTerminalRequest&) override {
    // The client offers no terminals, so a request to create one is answered with an error, while
    // the other terminal methods return empty successes.
    return base::Unexpected(NewMethodNotFound("terminal/create"));
  }
  base::Result<KillTerminalResponse> KillTerminal(const base::Context&,
                                                  const KillTerminalRequest&) override {
    return KillTerminalResponse{};
  }
  base::Result<ReadTextFileResponse> ReadTextFile(const base::Context& ctx,
                                                  const ReadTextFileRequest& r) override {
    // A path the scripted agent uses to get a request that stays open: the handler blocks until
    // its context is cancelled, and the context's error becomes the answer.
    // CancellationInBothDirections looks for that error on the wire.
    if (r.path == "/slow") {
      ctx.Wait();
      return base::Unexpected(ctx.Err());
    }
    return ReadTextFileResponse{};
  }
  base::Result<ReleaseTerminalResponse> ReleaseTerminal(const base::Context&,
                                                        const ReleaseTerminalRequest&) override {
    return ReleaseTerminalResponse{};
  }
  base::Result<RequestPermissionResponse> RequestPermission(
      const base::Context&, const RequestPermissionRequest& r) override {
    RequestPermissionResponse resp;
    const PermissionOption* pick = nullptr;
    for (const auto& o : *r.options) {
      // The null test keeps the first match, so later "allow_once" options do not replace it.
      if (o.kind == "allow_once" && pick == nullptr) pick = &o;
    }
    if (pick == nullptr && !r.options->empty()) pick = &r.options->front();
    // Still null only when the option list is empty; the agent is then told that the request was
    // cancelled.
    if (pick == nullptr) {
      resp.outcome.cancelled.emplace();
    } else {
      resp.outcome.selected = RequestPermissionOutcomeSelected{.option_id = pick->option_id};
    }
    // Taken only for the record, since the choice uses nothing but the request. The tests read
    // permissions_ from their own thread.
    std::lock_guard lock(mu_);
    // Writes entries such as "echo-tool-1 -> allow", which the tests compare in full or by their
    // ending.
    permissions_.push_back(r.tool_call.tool_call_id + " -> " +
                           (pick != nullptr ? pick->option_id : std::string("cancelled")));
    return resp;
  }
  base::Status SessionUpdate(const base::Context&, const SessionNotification& n) override {
    // Held for the whole update, so a marker is stored and its waiters are woken in one step as
    // seen by Marker().
    std::lock_guard lock(mu_);
    const acp::SessionUpdate& u = n.update;
    // Only text chunks are counted and joined, in the order in which the updates are handled.
    if (u.agent_message_chunk && u.agent_message_chunk->content.text) {
      text_ += u.agent_message_chunk->content.text->text;
      ++chunks_;
    }
    if (u.tool_call) tool_calls_.push_back(u.tool_call->tool_call_id);
    // An update without a status is recorded as an empty entry, so the list keeps one entry per
    // update.
    if (u.tool_call_update) tool_updates_.push_back(u.tool_call_update->status.value_or(""));
    if (u.session_info_update && u.session_info_update->title) {
      // Stored even if nobody waits yet, so that a later Marker() call for the same title still
      // finds it.
      markers_.push_back(*u.session_info_update->title);
      for (auto& [name, ev] : waiting_) {
        if (name == *u.session_info_update->title) ev->Set();
      }
    }
    return {};
  }
  base::Result<TerminalOutputResponse> TerminalOutput(const base::Context&,
                                                      const TerminalOutputRequest&) override {
    return TerminalOutputResponse{};
  }
  base::Result<WaitForTerminalExitResponse> WaitForTerminalExit(
      const base::Context&, const WaitForTerminalExitRequest&) override {
    return WaitForTerminalExitResponse{};
  }
  base::Result<WriteTextFileResponse> WriteTextFile(const base::Context&,
                                                    const WriteTextFileRequest&) override {
    return WriteTextFileResponse{};
  }

  // An event set when a session-info update with this title arrives (the scripted agent's
  // way of saying where it is).
  std::shared_ptr<Event> Marker(const std::string& title) {
    std::lock_guard lock(mu_);
    // Checking past markers and registering the new event happen under the one lock that
    // SessionUpdate takes, so a title cannot slip in between. A test may therefore ask for a
    // marker before or after the agent has sent it.
    auto ev = std::make_shared<Event>();
    for (const auto& m : markers_) {
      if (m == title) ev->Set();
    }
    waiting_.emplace_back(title, ev);
    return ev;
  }
  // This and the readers below return copies made under the lock, so a test can inspect them while
  // updates may still be arriving.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::vector<std::string> Permissions() {
    std::lock_guard lock(mu_);
    return permissions_;
  }
  std::vector<std::string> ToolCalls() {
    std::lock_guard lock(mu_);
    return tool_calls_;
  }
  std::vector<std::string> ToolUpdates() {
    std::lock_guard lock(mu_);
    return tool_updates_;
  }

 private:
  // Guards all the fields below, which are written by the connection's callbacks and read by the
  // test.
  std::mutex mu_;
  std::string text_;
  int chunks_ = 0;
  std::vector<std::string> permissions_, tool_calls_, tool_updates_, markers_;
  // Titles with the events handed out for them. Ownership is shared with the test, so an event
  // stays valid for SessionUpdate even after the test has dropped its own pointer.
  std::vector<std::pair<std::string, std::shared_ptr<Event>>> waiting_;
};

// A child agent with a client-side connection over its standard streams. Ends the child's
// whole tree first, so that the connection sees its output end, then closes the connection.
struct RunningAgent {
  // Exists before Start is called, so a test can register markers before the child runs.
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::unique_ptr<platform::Process> proc;
  std::unique_ptr<ClientSideConnection> conn;

  base::Status Start(platform::ProcessOptions opts) {
    // Set here whatever the caller chose, because the connection needs both pipes. Standard error
    // stays the caller's choice.
    opts.stdin_io = platform::Stdio::Pipe();
    opts.stdout_io = platform::Stdio::Pipe();
    VELNOR_ASSIGN_OR_RETURN(proc, platform::Process::Start(std::move(opts)));
    // Moves both pipe ends out of proc into the connection, so a test must talk to the child
    // through conn and not through proc.
    conn = std::make_unique<ClientSideConnection>(client, NewFdWriter(std::move(proc->Stdin())),
                                                  NewFdReader(std::move(proc->Stdout())));
    return {};
  }
  ~RunningAgent() {
    // Null if the child never started, for example when a test ended before Start; then there is
    // nothing to end.
    if (proc) {
      (void)proc->KillTree();
      // Bounded, so that a child that does not end cannot hang the teardown; the result is ignored
      // and the connection is closed either way.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
      (void)proc->Wait(ctx);
    }
    conn.reset();
  }
};

base::Context CallContext() {
  // Kept alive by the returned context's state; the timer cancels it.
  return base::WithTimeout(base::Background(), kCallTimeout).first;
}

// ---- the scripted stand-in ----

class ScriptedAgent : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-acp-interop-");
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on dir_
    // and record_ being set.
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    record_ = dir_->path() + "/record.jsonl";
  }

  // Starts the stand-in with the steps given (a JSON list).
  void Run(const std::string& steps) {
    const std::string scenario = dir_->path() + "/scenario.json";
    // The record path is quoted as a JSON string, but steps goes in as it is and must already be a
    // valid JSON list.
    ASSERT_TRUE(base::WriteFile(scenario, R"({"record":)" + base::json::QuoteString(record_) +
                                              R"(,"steps":)" + steps + "}"));
    platform::ProcessOptions opts;
    opts.argv = {"python3", SourceDir() + "/testing/fakes/acp_scripted_agent.py", scenario};
    // Lets the script's error output appear in the test's own output.
    opts.stderr_io = platform::Stdio::Inherit();
    auto st = agent_.Start(std::move(opts));
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Returns plain text and not parsed JSON, because the tests look for exact bytes. A file that
  // cannot be read gives an empty string, so the search in it fails.
  std::string Record() {
    auto text = base::ReadFile(record_);
    return text ? *text : std::string();
  }

  // Builds the script step whose arrival sets the event from RecordingClient::Marker with the same
  // title. The title goes in without escaping, so it must not contain quotes or backslashes. The
  // four closing braces end update, params, send and the step.
  static std::string Marker(const std::string& title) {
    return R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":")" +
           title + R"("}}}})";
  }

  // Members are destroyed in reverse order, so agent_ ends the child before dir_ goes away with
  // the files the child uses.
  std::optional<base::TempDir> dir_;
  std::string record_;
  RunningAgent agent_;
};

// Ids must match by numeric value and by JSON type. The two calls are expected to carry ids 1 and
// 2, so "2.0" answers the second and "1e0" the first. The string "1" sent between them must match
// neither; if it did, the first call would return the session id "wrong: a string id".
TEST_F(ScriptedAgent, MisorderedRepliesWithUnusualIdForms) {
  Run("["
      R"({"expect":"session/new","as":"first"},)" +
      Marker("first-seen") + "," +
      R"({"expect":"session/new","as":"second"},)"
      R"({"reply_id":"2.0","result":{"sessionId":"B"}},)"
      R"({"reply_id":"\"1\"","result":{"sessionId":"wrong: a string id"}},)"
      R"({"reply_id":"1e0","result":{"sessionId":"A"}}])");
  auto first_seen = agent_.client->Marker("first-seen");
  // The first call blocks until its reply, which the script sends last, so it needs a thread of
  // its own. If an assertion ends the test early, the future's destructor still waits for this
  // call, at most for kCallTimeout.
  auto a = std::async(std::launch::async, [&] {
    return agent_.conn->NewSession(CallContext(), NewSessionRequest{.cwd = "/a"});
  });
  // Fixes the order of the ids: /a has reached the agent before /b is sent. Without this wait
  // either call could come first, and A and B could change places.
  ASSERT_TRUE(first_seen->Wait());
  auto b = agent_.conn->NewSession(CallContext(), NewSessionRequest{.cwd = "/b"});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->session_id, "B");
  auto ra = a.get();
  ASSERT_TRUE(ra) << ra.error().Message();
  EXPECT_EQ(ra->session_id, "A");
}

// Checks ordering as well as volume: the answer is written after 1000 updates and must not
// overtake them.
TEST_F(ScriptedAgent, PromptAnswerFollowsAFloodOfUpdates) {
  Run(R"([{"expect":"session/prompt","as":"p"},)"
      R"({"flood":1000,"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}}},)"
      R"({"reply":"p","result":{"stopReason":"end_turn"}}])");
  PromptRequest req{.session_id = "s"};
  req.prompt.push_back(TextBlock("go"));
  auto r = agent_.conn->Prompt(CallContext(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stop_reason, "end_turn");
  // Read right after Prompt returns, with no further wait, so it holds only if the handlers of all
  // earlier updates have finished by then.
  EXPECT_EQ(agent_.client->Chunks(), 1000);
}

TEST_F(ScriptedAgent, RequestIdsOfEveryKindAreEchoedVerbatim) {
  const std::vector<std::string> ids = {R"("perm-1")",
                                        "7.50",
                                        "-0",
                                        "1E+2",
                                        "0",
                                        R"("")",
                                        R"("\u00e9t\u00e9")",
                                        "123456789012345678901234567890"};
  std::string steps = "[";
  for (const auto& id : ids) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":)" + id +
        R"(,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]}})";
    // Carries the request as a quoted string, so that reading the scenario as JSON cannot respell
    // the id inside it.
    steps += R"({"raw":)" + base::json::QuoteString(line) + "},";
  }
  // The expected responses come after all the requests, so the agent does not wait for one answer
  // before it sends the next request.
  for (const auto& id : ids) steps += R"({"expect_response":)" + base::json::QuoteString(id) + "},";
  steps += Marker("all-answered") + "]";
  // Registered before the child starts, which works because the client exists as soon as the
  // fixture does.
  auto answered = agent_.client->Marker("all-answered");
  Run(steps);
  ASSERT_TRUE(answered->Wait());
  std::string record = Record();
  for (const auto& id : ids) {
    // Compares the whole response, including field order and spacing, so a change in how the
    // client writes JSON shows up here too.
    EXPECT_NE(record.find(R"({"jsonrpc":"2.0","id":)" + id +
                          R"(,"result":{"outcome":{"optionId":"ok","outcome":"selected"}}})"),
              std::string::npos)
        << id << "\n"
        << record;
  }
}

// First the client gives up its own prompt, which must send both session/cancel and
// $/cancel_request. Then the agent cancels a file read that it asked the client for. The script
// answers the prompt only after it has seen both cancels, and starts the file read after that.
TEST_F(ScriptedAgent, CancellationInBothDirections) {
  Run(R"([{"expect":"session/prompt","as":"p"},)" + Marker("prompt-received") + "," +
      R"({"expect":"session/cancel"},{"expect":"$/cancel_request","as":"cancel"},)" +
      Marker("both-cancels-seen") + "," +
      R"({"reply":"p","result":{"stopReason":"cancelled"}},)"
      R"({"send":{"jsonrpc":"2.0","id":"slow-1","method":"fs/read_text_file","params":{"sessionId":"s","path":"/slow"}}},)"
      R"({"send":{"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"slow-1"}}},)"
      R"({"expect_response":"\"slow-1\""},)" +
      Marker("slow-answered") + "]");
  auto received = agent_.client->Marker("prompt-received");
  auto both = agent_.client->Marker("both-cancels-seen");
  auto slow = agent_.client->Marker("slow-answered");
  // Derived from the call context, so the prompt ends either by cancel() or by the time limit.
  auto [ctx, cancel] = base::WithCancel(CallContext());
  PromptRequest req{.session_id = "s-cancel"};
  req.prompt.push_back(TextBlock("long"));
  // The prompt runs on another thread so that this one can cancel it. The init capture gives the
  // lambda its own copy of ctx, which is a structured binding here.
  auto fut =
      std::async(std::launch::async, [&, ctx = ctx] { return agent_.conn->Prompt(ctx, req); });
  // Without this wait the cancel could come before the prompt is sent, and the script would then
  // wait in vain for its first step.
  ASSERT_TRUE(received->Wait());
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The caller sees the cancellation as an error, even though the script also answers the prompt
  // with a normal "cancelled" result.
  EXPECT_EQ(AsRequestError(r.error())->code(), kRequestCancelled);
  // Both waits must come before Record(), so that the script has got past the messages searched
  // for below.
  ASSERT_TRUE(both->Wait());
  ASSERT_TRUE(slow->Wait());
  std::string record = Record();
  // The script itself uses the session id "s", so finding "s-cancel" shows that the id was taken
  // from the prompt request.
  EXPECT_NE(record.find(
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-cancel"}})"),
            std::string::npos)
      << record;
  // The prompt is the first request on this connection, so its id is 1. A request sent before it
  // would change the expected text.
  EXPECT_NE(
      record.find(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})"),
      std::string::npos)
      << record;
  // The data comes from the error that ReadTextFile returns for /slow once its context is
  // cancelled; the code and message are the protocol's form of it.
  EXPECT_NE(
      record.find(
          R"({"jsonrpc":"2.0","id":"slow-1","error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})"),
      std::string::npos)
      << record;
}

// The agent exits after a partial message and without answering. The waiting call must fail
// promptly with an error of its own, and the connection must also report that it has ended.
TEST_F(ScriptedAgent, AgentDyingMidTurnFailsThePrompt) {
  Run(R"([{"expect":"session/prompt"},)"
      R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"partial"}}}}},)"
      R"({"exit":1}])");
  PromptRequest req{.session_id = "s"};
  req.prompt.push_back(TextBlock("go"));
  auto r = agent_.conn->Prompt(CallContext(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRequestError(r.error())->Detail(), "peer disconnected before response");
  // The failed call and the end of the connection are separate signals, so the test waits for Done
  // before it reads its error.
  ASSERT_TRUE(agent_.conn->Done().WaitFor(testing_peer::kWait));
  EXPECT_EQ(agent_.conn->Done().Err().Message(), "peer connection closed");
}

// ---- real agents on npm ----

std::string PeersDir() { return SourceDir() + "/testing/peers/acp"; }

// What keeps the pinned peers from running here; "" when nothing does.
InitializeRequest ProgramInitialize() {
  // Shared by the tests against the npm agents. It sets only the protocol version and the client's
  // name and version; the other fields keep their defaults.
  InitializeRequest init;
  init.protocol_version = 1;
  init.client_info = Implementation{.name = "velnor", .version = "test"};
  return init;
}

// Runs one session through its normal course, then a cancelled prompt, a further prompt and an
// unsupported method. All of it uses one connection, so the later steps also show that the earlier
// ones left it usable.
TEST(EchoAgent, InitializeSessionStreamedPromptAndPermission) {
  // Holds the reason why the agents cannot run, or nothing when they can; the check on the next
  // line gets both the condition and the text.
  const std::string missing = testutil::MissingACPPeers();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  RunningAgent agent;
  platform::ProcessOptions opts;
  opts.argv = {"node", PeersDir() + "/echo_agent.mjs"};
  opts.stderr_io = platform::Stdio::Inherit();
  ASSERT_TRUE(agent.Start(std::move(opts)));

  auto init = agent.conn->Initialize(CallContext(), ProgramInitialize());
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->protocol_version, 1);
  ASSERT_TRUE(init->agent_info.has_value());
  EXPECT_EQ(init->agent_info->name, "velnor-echo-agent");

  auto session = agent.conn->NewSession(CallContext(), NewSessionRequest{.cwd = "/tmp"});
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->session_id, "echo-1");

  PromptRequest req{.session_id = session->session_id};
  req.prompt.push_back(TextBlock("hello big world"));
  auto r = agent.conn->Prompt(CallContext(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stop_reason, "end_turn");
  // Every update sent before the answer has been handled when the answer is returned.
  EXPECT_EQ(agent.client->Text(), "hello big world[permission selected:allow]");
  // The text alone would also match if it came as one chunk; the count shows that it was streamed.
  EXPECT_EQ(agent.client->Chunks(), 4);
  // Shows the choice from the client's side, while the text above ends with the same choice as the
  // agent received it.
  EXPECT_EQ(agent.client->Permissions(), std::vector<std::string>{"echo-tool-1 -> allow"});

  // A cancelled prompt: the SDK takes both cancels and the agent stays usable.
  auto [ctx, cancel] = base::WithCancel(CallContext());
  PromptRequest wait{.session_id = session->session_id};
  wait.prompt.push_back(TextBlock("wait"));
  auto fut =
      std::async(std::launch::async, [&, ctx = ctx] { return agent.conn->Prompt(ctx, wait); });
  // No marker is awaited here, so the cancel may come before or after the agent sees the prompt;
  // the expected error is the same in both cases.
  cancel();
  auto cancelled = fut.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(AsRequestError(cancelled.error())->code(), kRequestCancelled);
  // Sends the first request again in the same session, to show that the cancelled turn has not
  // blocked it.
  auto again = agent.conn->Prompt(CallContext(), req);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->stop_reason, "end_turn");

  // A method the agent does not offer comes back as its own error.
  auto listed = agent.conn->ListSessions(CallContext(), ListSessionsRequest{});
  ASSERT_FALSE(listed);
  EXPECT_EQ(AsRequestError(listed.error())->code(), kMethodNotFound);
}

// Follows a whole turn: the CLI asks the fake model, requests permission through the client,
// writes a file and reports the end. The fake API must be listening before the CLI starts, because
// its port goes into the CLI's environment.
TEST(GeminiCli, FullTurnWithPermissionAgainstFakeGemini) {
  const std::string missing = testutil::MissingACPPeers();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  auto tmp = base::TempDir::Create("velnor-acp-gemini-");
  ASSERT_TRUE(tmp);
  // A home of its own keeps the CLI away from the settings of the user who runs the test; work is
  // both the process directory and the session's cwd.
  const std::string home = tmp->path() + "/home";
  const std::string work = tmp->path() + "/work";
  ASSERT_TRUE(base::MkdirAll(home));
  ASSERT_TRUE(base::MkdirAll(work));

  platform::ProcessOptions fake_opts;
  fake_opts.argv = {"python3", SourceDir() + "/testing/fakes/acp_fake_gemini.py", "--log",
                    tmp->path() + "/gemini-requests.jsonl"};
  // Piped because the server tells its port on the first line of its output.
  fake_opts.stdout_io = platform::Stdio::Pipe();
  fake_opts.stderr_io = platform::Stdio::Inherit();
  auto fake = platform::Process::Start(std::move(fake_opts));
  ASSERT_TRUE(fake) << fake.error().Message();
  // Placed before the next assertion, since a failed ASSERT returns from the test at once. Locals
  // are destroyed in reverse order, so the agent declared below ends before the fake API it talks
  // to.
  testutil::ChildGuard kill_fake(fake->get());
  // An empty line means that no port was announced, and the test stops before it builds a useless
  // address.
  const std::string port = testutil::FirstLine((*fake)->Stdout());
  ASSERT_FALSE(port.empty());

  RunningAgent agent;
  platform::ProcessOptions opts;
  opts.argv = {"node", PeersDir() + "/node_modules/@google/gemini-cli/bundle/gemini.js", "--acp"};
  opts.dir = work;
  // Points the CLI at the fake API on loopback; the key is a dummy value.
  opts.env_overrides = {"HOME=" + home, "GEMINI_API_KEY=fake",
                        "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:" + port,
                        "GEMINI_CLI_NO_RELAUNCH=true", "NO_BROWSER=true"};
  opts.stderr_io = platform::Stdio::File(tmp->path() + "/gemini-stderr.log");
  ASSERT_TRUE(agent.Start(std::move(opts)));

  auto init = agent.conn->Initialize(CallContext(), ProgramInitialize());
  ASSERT_TRUE(init) << init.error().Message();
  ASSERT_TRUE(init->agent_info.has_value());
  EXPECT_EQ(init->agent_info->name, "gemini-cli");
  EXPECT_TRUE(init->agent_capabilities.load_session);
  // Here and for the modes below only the presence of entries is checked, so the test does not
  // depend on which ones the CLI offers.
  EXPECT_FALSE(init->auth_methods.empty());

  auto session = agent.conn->NewSession(CallContext(), NewSessionRequest{.cwd = work});
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_FALSE(session->session_id.empty());
  ASSERT_TRUE(session->modes.has_value());
  EXPECT_FALSE(session->modes->available_modes.empty());

  PromptRequest req{.session_id = session->session_id};
  // Gives an absolute path inside work, the same path that is read back at the end.
  req.prompt.push_back(TextBlock("please write the file " + work + "/out.txt"));
  auto r = agent.conn->Prompt(CallContext(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stop_reason, "end_turn");
  // Must be an ASSERT, because the next check indexes the first entry.
  ASSERT_EQ(agent.client->Permissions().size(), 1u);
  // Compares only the ending, as the tool call id in front of it is chosen by the CLI.
  EXPECT_TRUE(agent.client->Permissions()[0].ends_with("-> proceed_once"))
      << agent.client->Permissions()[0];
  // RecordingClient's WriteTextFile stores nothing, so the file can exist only if the agent's side
  // wrote it after permission was granted.
  auto written = base::ReadFile(work + "/out.txt");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, "hello from the fake\n");
  // Searches for a part of the text, so other messages from the CLI in the same turn do not
  // matter.
  EXPECT_NE(agent.client->Text().find("tool finished"), std::string::npos) << agent.client->Text();
}

}  // namespace
}  // namespace velnor::acp
