// Claude sessions opened by the runtime over the scripted stand-in program
// (testing/fakes/claude_fake_cli.py): the command line and control requests of an open, the
// turn queue with its results, cancel and close, permissions and questions to the user, and
// an open through the agent pool.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/claudeagent/testing/testing.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/claude/internal/session.h"
#include "server/internal/agent/claude/runtime.h"
#include "server/internal/agent/pool.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;
using acp::testing::EventLog;
using acp::testing::TestContext;
using claudelib::testing::FakeProgram;

// The spaces around the agent name and the extra argument are there to be handled by the open: a
// test checks that the argument does not reach the program. The environment tells the program
// where its script is and where to record what it receives.
agent::ClaudeRuntimeOpenInput OpenInput(const FakeProgram& p, std::string key = "claude-k1") {
  return agent::ClaudeRuntimeOpenInput{
      .agent_name = " claude ",
      .session_key = std::move(key),
      .root_path = p.dir(),
      .command = p.Path(),
      .args = {"--not-passed-on"},
      .env = {{"CLAUDE_FAKE_SCRIPT", p.dir() + "/script.json"}, {"CLAUDE_FAKE_RECORD", p.dir()}},
  };
}

std::vector<std::string> Argv(const FakeProgram& p) {
  std::vector<std::string> out;
  auto v = boost::json::parse(p.Read("argv.json"));
  for (const auto& a : v.as_array()) out.emplace_back(a.as_string());
  return out;
}

// Looks for seq as one unbroken run, so a flag must be directly followed by its value. An empty
// seq matches any argv that has entries.
bool HasArgs(const std::vector<std::string>& argv, std::vector<std::string> seq) {
  return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
}

// The control requests the program received, as "subtype" or "subtype:model/mode".
std::vector<std::string> Controls(const FakeProgram& p) {
  std::vector<std::string> out;
  for (const std::string& line : p.InputLines()) {
    auto o = claudelib::testing::Obj(line);
    if (o["type"] != "control_request") continue;
    const auto& req = o["request"].as_object();
    std::string s(req.at("subtype").as_string());
    // A field missing from the request adds no suffix, so a set_model without a model is listed as
    // plain "set_model".
    if (const auto* m = req.if_contains("model")) s += ":" + std::string(m->as_string());
    if (const auto* m = req.if_contains("mode")) s += ":" + std::string(m->as_string());
    out.push_back(s);
  }
  return out;
}

// Waits until the program has received n user messages.
bool WaitUsers(const FakeProgram& p, size_t n) {
  // Polls the recorded input every 20 ms until the deadline, so a message that does not arrive
  // gives false instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + claudelib::testing::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t users = 0;
    // Accepts the type field with and without a space after the colon, as both are valid JSON.
    for (const std::string& l : p.InputLines())
      users += l.find(R"("type": "user")") != l.npos || l.find(R"("type":"user")") != l.npos;
    if (users >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A failed open is recorded as a test failure and gives null, so callers check the pointer with
// ASSERT_TRUE before they use it. The cast gives access to members the pool's session interface
// may lack, such as OwedResults.
std::shared_ptr<Session> Open(const agent::ClaudeRuntimeOpenInput& in, RuntimeOptions opts = {}) {
  auto s = Runtime(std::move(opts)).OpenSession(base::Background(), in);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return nullptr;
  return std::dynamic_pointer_cast<Session>(*s);
}

// Joins the chunks with nothing between them, so two turns read as "echo: oneecho: three" and
// stray output of another turn would show up in the comparison.
std::string LogTexts(EventLog& log) {
  std::string out;
  for (const auto& c : log.Payloads<types::MessageChunk>("message_chunk")) out += c.content;
  return out;
}

TEST(ClaudeSessionTest, OpenTurnAndCatalogues) {
  // Of the three commands only "compact" should be listed. The second model has blanks around its
  // value and no display name, which exercises the trimming and the fallback name.
  FakeProgram p(R"({"init":{"response":{
      "commands":[{"name":"compact","description":" Compact ","argumentHint":" <how> "},
                  {"name":"KeyBindings-Help"},{"name":"  "}],
      "models":[{"value":"default","displayName":"Default"},
                {"value":" opus ","displayName":"","description":"big"}]}}})");
  auto in = OpenInput(p);
  in.developer_instructions = "  be brief \n";
  in.plan_mode = true;
  auto s = Open(in);
  ASSERT_TRUE(s);
  const auto argv = Argv(p);
  EXPECT_TRUE(HasArgs(argv, {"--append-system-prompt", "be brief"}));
  EXPECT_TRUE(HasArgs(argv, {"--permission-mode", "plan"}));
  EXPECT_FALSE(HasArgs(argv, {"--not-passed-on"}));
  EXPECT_EQ(p.Read("cwd.txt"), p.dir());
  // No model asked for: the first one the program offers that is not "default".
  EXPECT_EQ(Controls(p),
            (std::vector<std::string>{"initialize", "set_model:opus", "set_permission_mode:plan"}));
  EXPECT_EQ(s->CurrentModel(), "opus");
  EXPECT_GT(s->ProcessID(), 0);

  EventLog log;
  s->OnUpdate(log.Handler());
  ASSERT_TRUE(s->SendMessage(TestContext(), "hello"));
  log.Seal();
  EXPECT_EQ(LogTexts(log), "echo: hello");
  EXPECT_EQ(log.Types().back(), "message_done");
  // The id comes from the messages of the turn just run, through UpdateSessionID.
  EXPECT_EQ(s->SessionID(), "11111111-2222-3333-4444-555555555555");

  auto models = s->ListModels(base::Background());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->models.size(), 2u);
  // The id stays exactly as the program gave it, while the name falls back to the trimmed value.
  EXPECT_EQ(models->models[1].id, " opus ");
  EXPECT_EQ(models->models[1].name, "opus");
  EXPECT_EQ(models->models[1].efforts,
            (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  // Matched although the listed id has blanks, because ListModels trims it for the comparison
  // only.
  EXPECT_EQ(models->current_model_id, "opus");
  auto commands = s->ListCommands(base::Background());
  ASSERT_TRUE(commands);
  // "KeyBindings-Help" is dropped despite its capitals, and the command named with two spaces is
  // dropped as blank.
  ASSERT_EQ(commands->commands.size(), 1u);
  EXPECT_EQ(commands->commands[0].description, "Compact");
  EXPECT_EQ(commands->commands[0].argument_hint, "<how>");

  // A blank model is trimmed to an empty one, which is accepted and stored.
  ASSERT_TRUE(s->SetModel(base::Background(), " "));
  EXPECT_EQ(s->CurrentModel(), "");
  EXPECT_EQ(Controls(p).back(), "set_model");  // an empty model is left out of the request
  ASSERT_TRUE(s->SetPlanMode(base::Background(), false));
  EXPECT_EQ(Controls(p).back(), "set_permission_mode:default");
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(log.LateCalls(), 0);
}

TEST(ClaudeSessionTest, ResumeAndForkOptions) {
  struct Case {
    std::string name;
    std::string resume, fork, at;
    // Each list is searched for as one unbroken run of arguments. In the last case the fork source
    // takes the place of "abc" after --resume, and "abc" must not appear at all.
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"resume", "abc", "", "", {"--resume", "abc"}, {"--fork-session"}},
      {"resume at a message", "abc", "", "m-1", {"--resume", "abc", "--resume-session-at", "m-1"}},
      {"only a message", "", "", "m-1", {"--resume-session-at", "m-1"}, {"--resume"}},
      {"fork source", "abc", "f00d-0001", "", {"--resume", "f00d-0001", "--fork-session"}, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram p;
    auto in = OpenInput(p);
    in.agent_session_id = c.resume;
    in.fork_agent_session_id = c.fork;
    in.fork_claude_message_uuid = c.at;
    auto s = Open(in);
    ASSERT_TRUE(s);
    EXPECT_TRUE(HasArgs(Argv(p), c.want));
    // The second case names nothing unwanted, and HasArgs would find an empty list in any command
    // line.
    if (!c.not_want.empty()) {
      EXPECT_FALSE(HasArgs(Argv(p), c.not_want));
    }
    // Even a resumed session has no id yet: it is set from the program's messages, and no turn has
    // run.
    EXPECT_EQ(s->SessionID(), "");
    // A resumed conversation keeps the program's model: nothing is set, nothing is known.
    if (!c.resume.empty()) {
      EXPECT_EQ(Controls(p), std::vector<std::string>{"initialize"});
      EXPECT_EQ(s->CurrentModel(), "");
      EXPECT_EQ(s->ListModels(base::Background())->current_model_id, "");
    }
    EXPECT_TRUE(s->Close());
  }
}

TEST(ClaudeSessionTest, ForkAtAMessageResumesTheCopy) {
  // A fork at a message is made from the conversation file: a copy under a new id is written
  // beside the source, and the program is started to resume that copy.
  FakeProgram p;
  const std::string config = p.dir() + "/config";
  const std::string source = "aaaaaaaa-0000-0000-0000-000000000001";
  // The source must lie in a project folder under the configuration directory, which the open is
  // pointed to through CLAUDE_CONFIG_DIR in the agent's environment.
  ASSERT_TRUE(base::MkdirAll(config + "/projects/proj"));
  ASSERT_TRUE(
      base::WriteFile(config + "/projects/proj/" + source + ".jsonl",
                      R"({"type":"user","uuid":"u-1","parentUuid":null,"sessionId":")" + source +
                          R"(","message":{"role":"user","content":"one"}})"
                          "\n"
                          R"({"type":"assistant","uuid":"u-2","parentUuid":"u-1","sessionId":")" +
                          source +
                          R"(","message":{"role":"assistant","content":[]}})"
                          "\n"));
  auto in = OpenInput(p);
  in.env["CLAUDE_CONFIG_DIR"] = config;
  in.fork_agent_session_id = source;
  in.fork_claude_message_uuid = "u-1";
  auto s = Open(in);
  ASSERT_TRUE(s);
  // Here the id is known before the first turn, as the copy's id is settled while opening.
  const std::string copy = s->SessionID();
  EXPECT_FALSE(copy.empty());
  EXPECT_NE(copy, source);
  EXPECT_TRUE(HasArgs(Argv(p), {"--resume", copy}));
  auto forked = base::ReadFile(config + "/projects/proj/" + copy + ".jsonl");
  ASSERT_TRUE(forked);
  // The fork point is "u-1", so the later record "u-2" must be missing from the copy.
  EXPECT_EQ(forked->find("u-2"), std::string::npos);
  EXPECT_TRUE(s->Close());

  // No conversation file exists for this id, so the copy fails and the open returns that error
  // behind its own prefix.
  in.fork_agent_session_id = "bbbbbbbb-0000-0000-0000-000000000009";
  auto missing = Runtime().OpenSession(base::Background(), in);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("fork claude session at message: "))
      << missing.error().Message();
}

TEST(ClaudeSessionTest, OpenFailures) {
  // The program refuses only the permission mode request, so an open without plan mode does not
  // run into this error.
  FakeProgram p(R"({"control_errors":{"set_permission_mode":"no plans"}})");
  auto in = OpenInput(p, "");
  auto empty = Runtime().OpenSession(base::Background(), in);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "session key required");

  in.session_key = "k";
  in.plan_mode = true;
  in.model = " sonnet ";
  auto refused = Runtime().OpenSession(base::Background(), in);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("no plans"), std::string::npos);
  // The refusal meets the last of the three requests, after the trimmed model was set; the open as
  // a whole still fails.
  EXPECT_EQ(Controls(p), (std::vector<std::string>{"initialize", "set_model:sonnet",
                                                   "set_permission_mode:plan"}));

  in.plan_mode = false;
  // Plan mode is off again, so the unknown effort is the only thing left for the open to fail on.
  in.effort = "enormous";
  EXPECT_FALSE(Runtime().OpenSession(base::Background(), in));
}

// A turn cut short on the session's side, while the program still answers it later: the late
// result must complete nothing, so that the next turn waits for its own, and the late output
// is not shown as the next turn's.
TEST(ClaudeSessionTest, ALateResultDoesNotCompleteTheNextTurn) {
  struct Case {
    std::string name;
    std::string script_extra;
    bool cancel;  // else the caller's context ends
    std::string want;
  } cases[] = {
      {"interrupt refused", R"("control_errors":{"interrupt":"busy"},)", true, "context canceled"},
      {"interrupt never answered", R"("control_ignore":["interrupt"],)", true, "context canceled"},
      {"caller gives up", "", false, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first turn's answer is held back until the second message has arrived. Its text and
    // result then come while the second turn is waiting, which is when they could be taken for
    // that turn's own.
    FakeProgram p("{" + c.script_extra + R"("turns":[
        [{"wait_users":1},
         {"emit":{"type":"assistant","session_id":"s","message":{"role":"assistant",
                  "content":[{"type":"text","text":"late"}]}}},
         {"result":{"result":"late"}}],
        [{"echo":true},{"result":{}}]]})");
    // The short wait lets the case of the unanswered interrupt give up after 200 ms instead of the
    // default five seconds.
    auto s = Open(OpenInput(p), RuntimeOptions{.interrupt_wait = std::chrono::milliseconds(200)});
    ASSERT_TRUE(s);
    EventLog log;
    s->OnUpdate(log.Handler());
    auto [ctx, cancel] = base::WithCancel(TestContext());
    auto first =
        std::async(std::launch::async, [&, ctx = ctx] { return s->SendMessage(ctx, "one"); });
    // The turn must end only after the program has its message; otherwise there might be no late
    // result to test.
    ASSERT_TRUE(WaitUsers(p, 1));
    if (c.cancel) {
      // The cancel succeeds although the interrupt was refused or ignored, because it then ends
      // the turn's context instead.
      EXPECT_TRUE(s->CancelCurrentTurn());
    } else {
      cancel();
    }
    base::Status st = first.get();
    ASSERT_FALSE(st);
    // All three cases end through the turn's context, so the caller sees the context's error and
    // not "turn canceled".
    EXPECT_EQ(st.error().Message(), c.want);
    // The cut turn is still queued without a waiter, as its result has not come.
    EXPECT_EQ(s->OwedResults(), 1);

    ASSERT_TRUE(s->SendMessage(TestContext(), "two"));
    log.Seal();
    // Nothing of the cut turn is shown in the next one.
    EXPECT_EQ(LogTexts(log), "echo: two");
    // The late result took the cut turn off the queue before the second result answered "two".
    EXPECT_EQ(s->OwedResults(), 0);
    EXPECT_TRUE(s->Close());
    EXPECT_EQ(log.LateCalls(), 0);
  }
}

// A program that reports the progress of each message: a turn cancelled while its message
// still waits behind the rest of a cut turn ends at once, and the message is stopped as soon
// as the program starts it; nothing of either shows in the next turn.
TEST(ClaudeSessionTest, ACancelledTurnWaitingBehindACutOneEndsAtOnce) {
  // The first turn starts, echoes, waits for the second message and reports it queued, then runs
  // on until an interrupt. The second reports itself started and runs until a second interrupt,
  // then sends text that must stay hidden. The third is an ordinary turn.
  FakeProgram p(R"({"turns":[
      [{"lifecycle":"started"},{"echo":true},{"wait_users":1},{"lifecycle":"queued","of":"next"},
       {"wait_interrupts":1},{"result":{"is_error":true,"result":"stopped"}},
       {"lifecycle":"cancelled"}],
      [{"lifecycle":"started"},{"wait_interrupts":2},
       {"emit":{"type":"assistant","session_id":"s","message":{"role":"assistant",
                "content":[{"type":"text","text":"late two"}]}}},
       {"result":{"is_error":true,"result":"stopped"}},{"lifecycle":"cancelled","idle":true}],
      [{"lifecycle":"started"},{"echo":true},{"result":{}},{"lifecycle":"completed"}]]})");
  auto s = Open(OpenInput(p));
  ASSERT_TRUE(s);
  EventLog log;
  s->OnUpdate(log.Handler());
  auto [ctx, cancel] = base::WithCancel(TestContext());
  auto first =
      std::async(std::launch::async, [&, ctx = ctx] { return s->SendMessage(ctx, "one"); });
  // Shown once the program has reported the first message started.
  ASSERT_TRUE(log.WaitFor("message_chunk"));
  cancel();  // the caller of the first turn gives up; the program goes on with it
  ASSERT_FALSE(first.get());

  auto second =
      std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "two"); });
  // The program now has the second message but is still busy with the first. Whether its "queued"
  // report has been read yet makes no difference: CancelCurrentTurn treats sent and queued turns
  // alike.
  ASSERT_TRUE(WaitUsers(p, 2));
  // This interrupt stops the rest of the first turn. The second one is sent by the session itself
  // when the program reports "two" started.
  EXPECT_TRUE(s->CancelCurrentTurn());
  base::Status st = second.get();
  ASSERT_FALSE(st);
  // This text, and not "context canceled", shows that the turn was ended through its waiter
  // without waiting for the program.
  EXPECT_EQ(st.error().Message(), "turn canceled");

  ASSERT_TRUE(s->SendMessage(TestContext(), "three"));
  log.Seal();
  // "late two" is missing because the only turn the program had taken in at that point was already
  // cut.
  EXPECT_EQ(LogTexts(log), "echo: oneecho: three");
  const auto controls = Controls(p);
  // One from the cancel and one from the start of the cancelled message; the third turn must not
  // be interrupted.
  EXPECT_EQ(std::count(controls.begin(), controls.end(), "interrupt"), 2);
  // The cut turns have left the queue, so nothing remains that could swallow a later result.
  EXPECT_EQ(s->OwedResults(), 0);
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(log.LateCalls(), 0);
}

TEST(ClaudeSessionTest, AcceptedInterrupts) {
  struct Case {
    // In both cases the program accepts the interrupt and the turn still ends with its result: an
    // error becomes a cancel, a success stays a success.
    std::string name;
    std::string turn;
    bool ok;
  } cases[] = {
      {"error result", R"([{"wait_interrupt":true}])", false},
      {"success result", R"([{"wait_request":"interrupt"},{"result":{}}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram p(R"({"turns":[)" + c.turn + "]}");
    auto s = Open(OpenInput(p));
    ASSERT_TRUE(s);
    // Logs are captured from here on to check that a turn the user cancelled is not reported as a
    // failed send.
    base::CaptureLogs(true);
    auto turn = std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "go"); });
    // Without this wait the cancel could come before the turn exists and would have nothing to
    // mark.
    ASSERT_TRUE(WaitUsers(p, 1));
    EXPECT_TRUE(s->CancelCurrentTurn());
    base::Status st = turn.get();
    const std::string logs = base::TakeCapturedLogs();
    base::CaptureLogs(false);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "turn canceled");
    }
    EXPECT_EQ(logs.find("send.error"), std::string::npos) << logs;
    // The turn was answered by its own result and not cut, so no result is outstanding.
    EXPECT_EQ(s->OwedResults(), 0);
    EXPECT_TRUE(s->Close());
  }
}

TEST(ClaudeSessionTest, AnInterruptWhileIdleDoesNotMarkTheNextTurn) {
  FakeProgram p(R"({"turns":[[{"result":{"is_error":true,"result":"real failure"}}]]})");
  auto s = Open(OpenInput(p));
  ASSERT_TRUE(s);
  // No turn is running, so the cancel must leave no mark behind.
  EXPECT_TRUE(s->CancelCurrentTurn());
  base::Status st = s->SendMessage(TestContext(), "one");
  ASSERT_FALSE(st);
  // If the earlier cancel had marked this turn, its error result would have been turned into "turn
  // canceled".
  EXPECT_EQ(st.error().Message(), "real failure");
  EXPECT_TRUE(s->Close());
}

TEST(ClaudeSessionTest, TurnErrorsCloseAndTheEndOfTheProgram) {
  // The first turn fails with a result. The second sends part of a reply as a delta and then the
  // program exits without a result.
  FakeProgram p(R"({"turns":[
      [{"result":{"is_error":true,"subtype":"error_during_execution","result":"it broke"}}],
      [{"emit":{"type":"stream_event","uuid":"p","session_id":"s","event":
          {"type":"content_block_delta","delta":{"type":"text_delta","text":"half"}}}},
       {"die":3}]]})");
  auto s = Open(OpenInput(p));
  ASSERT_TRUE(s);
  EventLog log;
  s->OnUpdate(log.Handler());
  base::Status failed = s->SendMessage(TestContext(), "one");
  ASSERT_FALSE(failed);
  // The result's own text is preferred to the subtype, which would have given "claude result:
  // error_during_execution".
  EXPECT_EQ(failed.error().Message(), "it broke");
  // The program dies with text still buffered: it is shown before the turn fails.
  base::Status died = s->SendMessage(TestContext(), "two");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().Message(), "response stream ended unexpectedly");
  EXPECT_EQ(log.Payloads<types::MessageChunk>("message_chunk").back().content, "half");
  // Nothing is left to answer a later turn: it fails at once rather than wait for good.
  base::Status after_death = s->SendMessage(TestContext(), "three");
  ASSERT_FALSE(after_death);
  // The error kept when the stream ended is returned by EnqueueTurn, before anything is written to
  // the program.
  EXPECT_EQ(after_death.error().Message(), "response stream ended unexpectedly");
  EXPECT_TRUE(s->Close());

  // The turn waits for a request that is not made, so only the close can end it.
  FakeProgram hang(R"({"turns":[[{"wait_request":"never"}]]})");
  auto h = Open(OpenInput(hang));
  ASSERT_TRUE(h);
  auto turn = std::async(std::launch::async, [&] { return h->SendMessage(TestContext(), "x"); });
  ASSERT_TRUE(WaitUsers(hang, 1));
  EXPECT_TRUE(h->Close());
  base::Status closed = turn.get();
  ASSERT_FALSE(closed);
  // Close fails the waiting turn with its own error, not with the one for a program that went
  // away.
  EXPECT_EQ(closed.error().Message(), "claude session closed");
  // A repeated close does nothing and reports success.
  EXPECT_TRUE(h->Close());
  base::Status after = h->SendMessage(TestContext(), "y");
  ASSERT_FALSE(after);
  // After a wanted close no stream error is kept, so the message is queued and the send then fails
  // at the closed transport.
  EXPECT_EQ(after.error().Message(), "transport is closed");
}

// Two questions in one tool call, the second with neither header nor options. Two turns of the
// next test use it, one to be answered and one to be cancelled.
constexpr std::string_view kAsk = R"({"request":{"subtype":"can_use_tool",
    "tool_name":"AskUserQuestion","tool_use_id":"q-1","input":{"questions":[
      {"question":"Q one?","header":"One","options":[{"label":"A","description":"a"}]},
      {"question":"Q two?","multiSelect":true}]}}})";

TEST(ClaudeSessionTest, PermissionsAndQuestions) {
  // Three turns in order: an ordinary tool, a question that gets its answers, and the same
  // question cancelled while it waits.
  FakeProgram p(std::string(R"({"turns":[
      [{"request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1",
                   "input":{"command":"ls"}}},{"result":{}}],
      [)") + std::string(kAsk) +
                R"(,{"result":{}}],
      [)" + std::string(kAsk) +
                R"(,{"result":{}}]]})");
  auto s = Open(OpenInput(p));
  ASSERT_TRUE(s);
  EventLog log;
  s->OnUpdate(log.Handler());

  // Every tool but AskUserQuestion is allowed at once.
  ASSERT_TRUE(s->SendMessage(TestContext(), "bash"));
  // The program shows the permission answer it received as reply text, which is how the test can
  // read it.
  EXPECT_NE(LogTexts(log).find(R"("behavior": "allow")"), std::string::npos) << LogTexts(log);
  EXPECT_TRUE(log.Payloads<types::ToolCall>("tool_call").empty());

  // A question waits for the user's answers, which reach the program keyed by question text.
  auto asked = std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "ask"); });
  // The call appears once the question is pending; an answer sent earlier would be refused.
  ASSERT_TRUE(log.WaitFor("tool_call"));
  auto call = log.Payloads<types::ToolCall>("tool_call").back();
  EXPECT_EQ(call.kind, "ask_user");
  EXPECT_EQ(call.status, "running");
  EXPECT_EQ(call.meta.GetString("toolUseId"), "q-1");
  ASSERT_NE(call.meta.Find("questions"), nullptr);
  EXPECT_EQ(call.meta.Find("questions")->as_array().size(), 2u);
  base::Status blank =
      s->AnswerQuestion(TestContext(), {.tool_use_id = "q-1", .answers = {{"q_0", "  "}}});
  ASSERT_FALSE(blank);
  // A refused answer leaves the question pending: the same id is answered successfully below.
  EXPECT_EQ(blank.error().Message(), "answers required");
  base::Status unknown =
      s->AnswerQuestion(TestContext(), {.tool_use_id = " zz ", .answers = {{"q_0", "A"}}});
  ASSERT_FALSE(unknown);
  // The id is trimmed before the lookup, so the error names "zz" without its blanks.
  EXPECT_EQ(unknown.error().Message(), "question is not pending: zz");
  // Answers are keyed by the question's position, counted from zero, and trimmed: " A " under
  // "q_0" reaches the program as "A" under "Q one?".
  ASSERT_TRUE(s->AnswerQuestion(TestContext(),
                                {.tool_use_id = "q-1", .answers = {{"q_0", " A "}, {"q_1", "B"}}}));
  ASSERT_TRUE(asked.get());
  const std::string answer = LogTexts(log);
  EXPECT_NE(answer.find(R"("answers": {"Q one?": "A", "Q two?": "B"})"), std::string::npos)
      << answer;

  // A cancel denies the waiting question and fails its call.
  auto canceled =
      std::async(std::launch::async, [&] { return s->SendMessage(TestContext(), "ask again"); });
  ASSERT_TRUE(log.WaitFor("tool_call"));
  // The call of the previous turn is still in the log and satisfies the wait above, so the test
  // counts calls to be sure that the second question has been asked.
  while (log.Payloads<types::ToolCall>("tool_call").size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(s->CancelCurrentTurn());
  (void)canceled.get();
  // The denied question reaches the program with the cancel's text as its reason.
  EXPECT_NE(LogTexts(log).find(R"("message": "turn canceled")"), std::string::npos)
      << LogTexts(log);
  auto updates = log.Payloads<types::ToolCall>("tool_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().call_id, "q-1");
  // The call's card is closed as failed, so it does not go on showing as running.
  EXPECT_EQ(updates.back().status, "failed");
  EXPECT_TRUE(s->Close());
}

TEST(ClaudeSessionTest, ASubagentTaskIsOneCardFromStartToResult) {
  // The scripted task has an id of its own, "t1", and the id of the tool call that started it,
  // "toolu_9". Its steps come first, followed by the main reply.
  FakeProgram p(R"({"turns":[[{"task":{"task_id":"t1","tool_use_id":"toolu_9",
      "description":"Find bugs","prompt":"Look at parser.cc","subagent_type":"explorer",
      "reply":"Two bugs found.","summary":"Read parser.cc","status":"completed",
      "patch":{"status":"running","is_backgrounded":true},"result":"2 bugs"}},
      {"echo":true},{"result":{}}]]})");
  auto s = Open(OpenInput(p));
  ASSERT_TRUE(s);
  EventLog log;
  s->OnUpdate(log.Handler());
  ASSERT_TRUE(s->SendMessage(TestContext(), "go"));
  log.Seal();

  struct Step {
    std::string type, raw_type, status, title;
  };
  std::vector<Step> cards;
  for (const types::Event& e : log.Events()) {
    const auto* c = std::get_if<types::ToolCall>(&e.data);
    if (c == nullptr) continue;
    // Each event about the task carries the tool call's id and not the task's, so they all update
    // one card.
    EXPECT_EQ(c->call_id, "toolu_9");
    EXPECT_EQ(c->kind, "task");
    cards.push_back({e.type, c->raw_type, c->status, c->title});
  }
  // The Task call, replaced by its card; progress keeps the title; the result finishes it.
  const std::vector<std::string> want = {"tool_call/tool_use/running/Find bugs",
                                         "tool_call/claude_task/running/Find bugs",
                                         "tool_update/claude_task/running/",
                                         "tool_update/claude_task/running/Find bugs",
                                         "tool_update/claude_task/complete/Read parser.cc",
                                         "tool_update/claude_task/complete/Find bugs"};
  // Each step is flattened into one string, so a mismatch prints the whole sequence and checks the
  // order as well.
  std::vector<std::string> got;
  for (const Step& c : cards)
    got.push_back(c.type + "/" + c.raw_type + "/" + c.status + "/" + c.title);
  EXPECT_EQ(got, want);

  // The subagent's own text names its task; the main reply does not.
  auto chunks = log.Payloads<types::MessageChunk>("message_chunk");
  // One chunk from the subagent and one from the main reply; the parent id tells them apart.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "Two bugs found.");
  EXPECT_EQ(chunks[0].parent_tool_use_id, "toolu_9");
  EXPECT_EQ(chunks[0].subagent_type, "explorer");
  EXPECT_EQ(chunks[1].content, "echo: go");
  EXPECT_EQ(chunks[1].parent_tool_use_id, "");
  EXPECT_EQ(log.Types().back(), "message_done");
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(log.LateCalls(), 0);
}

// A pool whose agent "claude" is the stand-in program with its script.
std::unique_ptr<agent::Pool> PoolOver(const FakeProgram& p) {
  // Registers the Claude runtime and moves it into the pool with the configuration. The agent's
  // protocol leads the pool to that runtime, and its environment carries the paths of the script
  // and the record.
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes, config::Environment(p.dir() + "/state", p.dir()));
  agent::Config cfg;
  auto in = OpenInput(p);
  cfg.agents.push_back(agent::Definition{.name = "claude",
                                         .command = in.command,
                                         .protocol = std::string(agent::kProtocolClaude),
                                         .env = in.env});
  return std::make_unique<agent::Pool>(std::move(cfg), std::move(runtimes));
}

TEST(ClaudeSessionTest, ThePoolOpensClaudeAgentsThroughTheRuntime) {
  // With no script given, the program answers a message by echoing it.
  FakeProgram p;
  std::unique_ptr<agent::Pool> owned = PoolOver(p);
  agent::Pool& pool = *owned;
  auto s =
      pool.GetOrCreate(base::Background(), agent::OpenSessionInput{.session_key = "claude-chat-1",
                                                                   .agent_name = "claude",
                                                                   .model = "opus",
                                                                   .root_path = p.dir()});
  ASSERT_TRUE(s) << s.error().Message();
  EventLog log;
  (*s)->OnUpdate(log.Handler());
  ASSERT_TRUE((*s)->SendMessage(TestContext(), "via the pool"));
  EXPECT_EQ(LogTexts(log), "echo: via the pool");
  // The session handed out by the pool must still offer its process id, which is asked for as an
  // optional capability.
  EXPECT_NE(types::Capability<types::ProcessIDProvider>(s->get()), nullptr);
  pool.CloseAll();
}

// A close of the key (the chat session deleted) while its agent program is still in its
// handshake ends the open at once, instead of when the handshake gives up.
TEST(ClaudeSessionTest, ClosingTheKeyEndsItsOpenUnderWay) {
  // The program leaves the initialize request unanswered, which keeps the open in its handshake
  // until something ends it.
  FakeProgram p(R"({"init":{"ignore":true}})");
  std::unique_ptr<agent::Pool> owned = PoolOver(p);
  agent::Pool& pool = *owned;
  // The open blocks, so it runs on another thread while this one closes the key.
  auto opening = std::async(std::launch::async, [&] {
    return pool.GetOrCreate(pool.Context(), agent::OpenSessionInput{.session_key = "claude-chat-1",
                                                                    .agent_name = "claude",
                                                                    .root_path = p.dir()});
  });
  ASSERT_TRUE(p.WaitInput(1));  // the initialize request, which is never answered
  pool.Close("claude-chat-2");  // another key's close leaves the open alone
  pool.Close("claude-chat-1");
  // The wait is bounded because a future from std::async blocks in its destructor: an open that
  // went on would otherwise hang the test instead of failing it.
  if (opening.wait_for(claudelib::testing::kWait) != std::future_status::ready) {
    pool.CloseAll();  // lets the open go, so that the test ends
    FAIL() << "the open went on after its key was closed";
  }
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  // The open must fail as cancelled, which tells the close of its key from a handshake that failed
  // or ran out of time.
  EXPECT_TRUE(base::Is(opened.error(), base::kCanceled)) << opened.error().Message();
  // The ended open must leave no session behind under its key.
  EXPECT_EQ(pool.Get("claude-chat-1"), nullptr);
  pool.CloseAll();
}

}  // namespace
}  // namespace velnor::agent::claude
