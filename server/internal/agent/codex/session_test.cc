// Codex sessions through the agent Session interface against the scripted stand-in app server:
// turns as events with usage, tool items, failures, approvals, interrupts, questions to the
// user (secret ones included), settings and catalogues, and closing with a confirmed unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/codex/internal/session.h"
#include "server/internal/agent/codex/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent::codex {
namespace {

namespace bj = boost::json;
using acp::testing::ChunkText;
using acp::testing::EventLog;
using ::testing::ElementsAre;
using testing::FakeAgents;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestContext;
using testutil::Eventually;

// Each test gets its own scripted agents and its own event log. Turns go in through the session,
// requests that reached the app server are read back from agents_, and what a client would see is
// read from log_.
class CodexSession : public ::testing::Test {
 protected:
  // The event handler is attached before the session is handed out, so the log has the events of
  // the first turn. A failed open records a test failure and returns null.
  SessionPtr Open(agent::CodexRuntimeOpenInput in) {
    auto s = agents_.runtime()->OpenSession(TestContext(), in);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    (*s)->OnUpdate(log_.Handler());
    return *s;
  }
  SessionPtr Open() { return Open(agents_.Open("codex-chat1")); }

  // Runs a turn on its own thread, so that the test can act while it runs.
  std::future<base::Status> Start(const SessionPtr& s, std::string text) {
    // The lambda holds its own session pointer and text, so it does not depend on the caller's
    // variables. The future's destructor waits for the thread, so a test that starts a hanging
    // turn must also end it.
    return std::async(std::launch::async,
                      [s, text = std::move(text)] { return s->SendMessage(TestContext(), text); });
  }

  // Counts all turn/start requests since the test began, so n is a running total and not the
  // number of turns now active.
  bool TurnStarted(size_t n) {
    return Eventually([&] { return agents_.Received("codex", "turn/start").size() >= n; });
  }

  FakeAgents agents_;
  EventLog log_;
};

TEST_F(CodexSession, ATurnStreamsTextAndEndsWithUsage) {
  SessionPtr s = Open();
  // The id is empty until the first message has started a thread on the app server.
  EXPECT_EQ(s->SessionID(), "");
  ASSERT_TRUE(s->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(ChunkText(log_), "Hello");
  // The end marker must come last, since a client may treat the turn as finished when it sees it.
  EXPECT_EQ(log_.Types().back(), "message_done");
  auto done = log_.Payloads<types::MessageDone>("message_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].token_usage,
            (types::TokenUsage{.input_tokens = 10, .output_tokens = 4, .cache_read_tokens = 1}));
  // The total of 14 is the 10 input tokens plus the 4 output tokens; the 1 cached token is not
  // added on top.
  EXPECT_EQ(done[0].context_window.total_tokens, 14);
  EXPECT_EQ(s->SessionID(), "thr_1");
  // This includes the earliest events of the turn, although the session had no id when the message
  // was sent.
  for (const types::Event& e : log_.Events()) EXPECT_EQ(e.session_id, "thr_1");

  // The thread runs unsandboxed and never asks for approval.
  auto start = agents_.Received("codex", "thread/start");
  ASSERT_EQ(start.size(), 1u);
  const bj::object& params = start[0].at("params").as_object();
  EXPECT_EQ(params.at("sandbox").as_string(), "danger-full-access");
  EXPECT_EQ(params.at("approvalPolicy").as_string(), "never");
  EXPECT_EQ(params.at("cwd").as_string(), agents_.dir() + "/root");
}

TEST_F(CodexSession, ToolItemsPlansAndThoughts) {
  // The root's debug switch for the agent makes the raw tool items land in its debug log.
  const std::string meta = agents_.dir() + "/root/.velnor";
  ASSERT_TRUE(base::MkdirAll(meta));
  ASSERT_TRUE(base::WriteFile(meta + "/debug.json", R"({"codex":true})"));
  SessionPtr s = Open();
  ASSERT_TRUE(s->SendMessage(TestContext(), "tools"));
  auto calls = log_.Payloads<types::ToolCall>("tool_call");
  // The command opens the one tool call. The file change shows up as a tool_update of kind edit,
  // without a tool_call of its own.
  ASSERT_EQ(calls.size(), 1u);
  // The title joins a readable summary and the command line with a middle dot.
  EXPECT_EQ(calls[0].title, "Search for needle in src \u00b7 rg needle src");
  EXPECT_EQ(calls[0].status, "running");
  auto updates = log_.Payloads<types::ToolCall>("tool_update");
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates.back().kind, "edit");
  auto plans = log_.Payloads<types::PlanUpdate>("plan_update");
  ASSERT_FALSE(plans.empty());
  // Each plan update replaces the previous one as a whole, so the last one holds the complete
  // text.
  EXPECT_EQ(plans.back().content, "Step one\nStep two");
  auto todos = log_.Payloads<types::TodoUpdate>("todo_update");
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[0].items->at(1), (types::TodoItem{.content = "Write", .status = "in_progress"}));
  EXPECT_EQ(log_.Payloads<types::ThoughtChunk>("thought_chunk").at(0).content, "thinking hard");
  // The debug log lies under the root's own directory and is named after the chat key given to
  // Open, not after the thread id.
  auto debug = base::ReadFile(meta + "/sessions/codex-chat1.debug.jsonl");
  ASSERT_TRUE(debug);
  // Trimming first removes the final newline, which would otherwise add an empty fifth entry to
  // the split.
  const std::vector<std::string> lines = base::Split(base::TrimSpace(*debug), "\n");
  ASSERT_EQ(lines.size(), 4u);  // the command's start, update and completion; the file change
  EXPECT_THAT(lines[0], HasSubstr(R"("type":"commandExecution")"));
}

// A turn that fails on the server comes back as the error of SendMessage, with the server's
// message after a fixed prefix.
TEST_F(CodexSession, AFailedTurnIsTheTurnsError) {
  SessionPtr s = Open();
  base::Status st = s->SendMessage(TestContext(), "boom");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex turn failed: model exploded");
}

// The thread is started with the approval policy never, yet a request that still arrives has to be
// answered or the turn would wait for it. The session accepts on its own, with no call from the
// test.
TEST_F(CodexSession, ApprovalsAreGrantedWithoutAsking) {
  SessionPtr s = Open();
  ASSERT_TRUE(s->SendMessage(TestContext(), "approve"));
  bj::object answer = agents_.ResponseTo("codex", 0);
  // Checked before at() is used, so that an error reply is printed in full instead of ending in an
  // exception.
  ASSERT_TRUE(answer.contains("result")) << base::json::Write(answer);
  EXPECT_EQ(answer.at("result").at("decision").as_string(), "accept");
}

TEST_F(CodexSession, CancelInterruptsTheRunningTurn) {
  SessionPtr s = Open();
  auto turn = Start(s, "hang");
  // Both waits are needed before the cancel: the server must have received the turn, and the
  // session must know its thread id, or there might be nothing to interrupt yet.
  ASSERT_TRUE(TurnStarted(1));
  ASSERT_TRUE(Eventually([&] { return s->SessionID() == "thr_1"; }));
  ASSERT_TRUE(s->CancelCurrentTurn());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A turn ended by the user counts as success, so get() yields a good status and not a
  // cancellation error.
  EXPECT_TRUE(turn.get());
  // The turn ends when its context does; the interrupt may still be on its way to the server.
  EXPECT_TRUE(Eventually([&] { return !agents_.Received("codex", "turn/interrupt").empty(); }));
  // The wait above shows that an interrupt arrived; this shows that one cancel sends no more than
  // one.
  EXPECT_EQ(agents_.Received("codex", "turn/interrupt").size(), 1u);
  // The session goes on.
  ASSERT_TRUE(s->SendMessage(TestContext(), "again"));
  // The log still holds whatever the interrupted turn produced, so this looks for the reply as a
  // part of the text.
  EXPECT_THAT(ChunkText(log_), HasSubstr("Hello"));
  // Nothing running: cancel does nothing and does not fail.
  EXPECT_TRUE(s->CancelCurrentTurn());
}

// A model the app server cannot reach: every attempt it makes is told as it happens, and the
// turn fails once the server gives up, or when the user stops waiting first.
TEST_F(CodexSession, RetriesOfAnUnreachableModelAreToldAndItsFailureEndsTheTurn) {
  SessionPtr s = Open();
  auto failed = s->SendMessage(TestContext(), "unreachable");
  ASSERT_FALSE(failed);
  // The prefix differs from that of a failed turn: here the server reported an error for the
  // thread.
  EXPECT_EQ(failed.error().Message(),
            "codex thread error: stream disconnected before completion: error sending request");
  std::vector<std::string> notices;
  for (const auto& r : log_.Payloads<types::RecoveryStatus>("recovery")) {
    notices.push_back(r.message);
  }
  // The match is exact and in order. Each notice puts the attempt count first and the cause in
  // brackets, and the final failure adds no third notice.
  EXPECT_THAT(notices,
              ElementsAre("Reconnecting... 1/5 (Connection failed: error sending request)",
                          "Reconnecting... 2/5 (Connection failed: error sending request)"));

  // Retries without end until the user cancels.
  auto turn = Start(s, "unreachable stuck");
  // The log already holds the 2 notices of the first turn, so more than 3 means that at least 2
  // came from this one and that the server is really retrying.
  ASSERT_TRUE(
      Eventually([&] { return log_.Payloads<types::RecoveryStatus>("recovery").size() > 3; }));
  ASSERT_TRUE(s->CancelCurrentTurn());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  (void)turn.get();
  // Exactly one in the whole test: the first turn failed by itself and sent no interrupt.
  EXPECT_TRUE(Eventually([&] { return agents_.Received("codex", "turn/interrupt").size() == 1; }));
  // The session goes on.
  ASSERT_TRUE(s->SendMessage(TestContext(), "hello"));
}

TEST_F(CodexSession, AQuestionIsShownAndAnsweredSecretsMasked) {
  // Switched on before the session opens, so that the check for the secret covers the logs of the
  // whole exchange.
  base::CaptureLogs(true);
  SessionPtr s = Open();
  auto turn = Start(s, "ask secret");
  // The turn is blocked on the question, so SendMessage cannot return before an answer or a
  // cancel; the test therefore has to act from this thread.
  ASSERT_TRUE(log_.WaitFor("tool_call"));
  types::ToolCall ask = log_.Payloads<types::ToolCall>("tool_call").at(0);
  EXPECT_EQ(ask.call_id, "q1");
  EXPECT_EQ(ask.kind, "ask_user");
  EXPECT_EQ(ask.title, "ask user");
  EXPECT_EQ(ask.raw_type, "request_user_input");
  EXPECT_EQ(ask.meta.GetString("threadId"), "thr_1");
  const bj::array& qs = ask.meta.Find("questions")->as_array();
  ASSERT_EQ(qs.size(), 2u);
  // The question as shown carries no id, so a client can answer by position: q_0 stands for the
  // first question, whose id color appears in the reply below.
  EXPECT_EQ(
      base::json::Write(qs[0]),
      R"({"question":"Which color?","header":"Color","options":[{"label":"red","description":"warm"}]})");
  EXPECT_TRUE(qs[1].at("isSecret").as_bool());
  // The input text is the same list of questions, serialized under one key.
  EXPECT_EQ(ask.meta.GetString("input"), base::json::Write(bj::object{{"questions", qs}}));

  // Bad answers leave the question pending.
  auto ctx = TestContext();
  // A blank tool use id is refused before the answers are looked at; the answer given here is
  // otherwise well formed.
  EXPECT_EQ(s->AnswerQuestion(ctx, {.tool_use_id = " ", .answers = {{"a", "b"}}}).error().Message(),
            "toolUseId required");
  // An answer consisting of blanks counts as no answer.
  EXPECT_EQ(
      s->AnswerQuestion(ctx, {.tool_use_id = "q1", .answers = {{"q_0", "  "}}}).error().Message(),
      "answers required");
  EXPECT_EQ(
      s->AnswerQuestion(ctx, {.tool_use_id = "nope", .answers = {{"q_0", "x"}}}).error().Message(),
      "question is not pending: nope");
  // Answers whose keys name none of the questions could not be sent to the app server.
  auto unnamed =
      s->AnswerQuestion(ctx, {.tool_use_id = "q1", .answers = {{"q_9", "x"}, {"size", "L"}}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "no answer names a question of q1");
  // One usable key is enough. The tool use id and the text are trimmed, q_0 is matched by position
  // and token by the question's own id, while q_01 names nothing and is left out of the reply.
  ASSERT_TRUE(s->AnswerQuestion(
      ctx, {.tool_use_id = " q1 ",
            .answers = {{"q_0", " blue "}, {"token", "s3cr3t-value"}, {"q_01", "x"}}}));
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  bj::object answer = agents_.ResponseTo("codex", 5);
  // The reply is keyed by the ids of the questions, and each answer is wrapped in a list. The
  // secret has to reach the server in the clear; the masking concerns the logs.
  EXPECT_EQ(base::json::Write(answer.at("result")),
            R"({"answers":{"color":{"answers":["blue"]},"token":{"answers":["s3cr3t-value"]}}})");
  // The captured text is taken before capturing is switched off.
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_THAT(logs, Not(HasSubstr("s3cr3t")));
  // An answer uses the question up, so a second one for the same id is refused like an unknown id.
  EXPECT_EQ(
      s->AnswerQuestion(ctx, {.tool_use_id = "q1", .answers = {{"q_0", "x"}}}).error().Message(),
      "question is not pending: q1");
}

TEST_F(CodexSession, CancelFailsAPendingQuestionAndEndsTheTurn) {
  SessionPtr s = Open();
  auto turn = Start(s, "ask");
  ASSERT_TRUE(log_.WaitFor("tool_call"));
  // The turn is waiting inside the question, so the cancel has to release that wait as well as
  // interrupt the server.
  ASSERT_TRUE(s->CancelCurrentTurn());
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  EXPECT_TRUE(Eventually([&] { return agents_.Received("codex", "turn/interrupt").size() == 1; }));
  EXPECT_TRUE(agents_.ResponseTo("codex", 5).empty());  // no answer was sent
  // The canceled question is no longer registered, so a late answer gets an error and is not sent.
  EXPECT_EQ(s->AnswerQuestion(TestContext(), {.tool_use_id = "q1", .answers = {{"q_0", "x"}}})
                .error()
                .Message(),
            "question is not pending: q1");
}

// Here the caller's context ends the turn instead of CancelCurrentTurn. The status of the turn is
// not checked; what counts is that it returns, that the question is gone and that the session can
// run another turn.
TEST_F(CodexSession, AQuestionEndsWithItsTurnsContext) {
  SessionPtr s = Open();
  auto [ctx, cancel] = base::WithCancel(TestContext());
  // The lambda uses s and ctx by reference. The future is declared after them, so it is destroyed
  // first, and its destructor waits for the thread.
  auto turn = std::async(std::launch::async, [&] { return s->SendMessage(ctx, "ask"); });
  ASSERT_TRUE(log_.WaitFor("tool_call"));
  cancel();
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  (void)turn.get();
  EXPECT_EQ(s->AnswerQuestion(TestContext(), {.tool_use_id = "q1", .answers = {{"q_0", "x"}}})
                .error()
                .Message(),
            "question is not pending: q1");
  // The library's turn task is free again: the next turn runs.
  ASSERT_TRUE(s->SendMessage(TestContext(), "hello"));
}

TEST(CodexQuestionKeys, AnswerKeysNameQuestions) {
  // The third question has an id that itself looks like a positional key, which lets the cases
  // tell the two ways of matching apart.
  std::vector<codexlib::types::AskUserQuestion> qs = {{.id = " a "}, {.id = "b"}, {.id = "q_7"}};
  struct Case {
    std::string key, want;
  } cases[] = {{"q_0", "a"}, {"q_1", "b"},   {"b", "b"}, {"q_01", ""},
               {"q_3", ""},  {"q_7", "q_7"}, {"q_", ""}, {"c", ""}};
  // With three questions, q_0 gives the first id trimmed to a, and q_3 is one past the end and
  // gives nothing. q_7 is also out of range but matches the third question's own id. The leading
  // zero in q_01 and the lack of digits in q_ make both invalid.
  for (const Case& c : cases) EXPECT_EQ(CodexQuestionIDForAnswerKey(c.key, qs), c.want) << c.key;
}

TEST_F(CodexSession, SettingsAndCatalogues) {
  SessionPtr s = Open();
  auto ctx = TestContext();
  // Settings belong to a thread, and none exists before the first message, so these calls fail at
  // once.
  EXPECT_EQ(s->SetModel(ctx, "m-2").error().Message(), "codex thread id unavailable");
  EXPECT_EQ(s->SetPlanMode(ctx, true).error().Message(), "codex thread id unavailable");
  // Following events is an optional capability looked up on the session; it needs a thread id just
  // as the settings do.
  auto* follow = types::Capability<types::ThreadEventSubscriber>(s.get());
  ASSERT_NE(follow, nullptr);
  EXPECT_EQ(follow->SubscribeThreadEvents(ctx).error().Message(), "codex thread id required");
  ASSERT_TRUE(s->SendMessage(ctx, "hello"));

  // The model name is trimmed before it is kept.
  ASSERT_TRUE(s->SetModel(ctx, " m-2 "));
  EXPECT_EQ(s->CurrentModel(), "m-2");
  ASSERT_TRUE(s->SetPlanMode(ctx, true));
  auto updates = agents_.Received("codex", "thread/settings/update");
  // Two settings were changed but just one update was sent: plan mode goes out at once, while the
  // model travels with the next turn, as turns[1] shows.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("params").at("collaborationMode").at("mode").as_string(), "plan");
  ASSERT_TRUE(s->SendMessage(ctx, "hello"));
  auto turns = agents_.Received("codex", "turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].at("params").at("model").as_string(), "m-2");

  auto models = s->ListModels(ctx);
  ASSERT_TRUE(models) << models.error().Message();
  // The catalogue gives m-1 as current even though this session was set to m-2 above, so the two
  // values must not be taken for one another.
  EXPECT_EQ(models->current_model_id, "m-1");
  ASSERT_EQ(models->models.size(), 1u);
  EXPECT_EQ(models->models[0], (types::ModelInfo{.id = "m-1",
                                                 .name = "Model One",
                                                 .description = "first",
                                                 .support_effort = true,
                                                 .efforts = {"low"}}));
  auto commands = s->ListCommands(ctx);
  ASSERT_TRUE(commands);
  // The position of a command is checked along with its content, so adding or reordering commands
  // requires a change here.
  ASSERT_EQ(commands->commands.size(), 8u);
  EXPECT_EQ(commands->commands[2],
            (types::CommandInfo{.name = "shell",
                                .description = "Run a shell command in the current thread.",
                                .argument_hint = "<command>"}));
  // The session offers no modes, and setting one succeeds whatever its name, so callers need no
  // special case for Codex.
  EXPECT_TRUE(s->ListModes(ctx)->modes.empty());
  EXPECT_TRUE(s->SetMode(ctx, "anything"));
  auto* defaults = types::Capability<types::DefaultsReader>(s.get());
  ASSERT_NE(defaults, nullptr);
  auto d = defaults->RuntimeDefaults(ctx);
  ASSERT_TRUE(d);
  // The reader exists and succeeds but has nothing to report, which differs from the capability
  // being absent.
  EXPECT_EQ(*d, types::RuntimeDefaults{});
}

TEST_F(CodexSession, DeviceCodeLoginReportsNotices) {
  SessionPtr s = Open();
  // The login is an extra interface of the concrete session, so it is reached by a cast that gives
  // null where it is not supported.
  auto* login = dynamic_cast<DeviceCodeLogin*>(s.get());
  ASSERT_NE(login, nullptr);
  base::Status st = login->LoginChatGPTDeviceCode(TestContext());
  // The failure is told twice: as the returned error for the caller and as the last notice for
  // whoever follows the events.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "login failed");
  auto notices = log_.Payloads<types::LoginNotice>("login_notice");
  ASSERT_GE(notices.size(), 2u);
  // The first notice has to carry the user code, because the user needs it while the login is
  // still pending.
  EXPECT_EQ(notices[0].status, "pending");
  EXPECT_EQ(notices[0].user_code, "ABCD");
  EXPECT_EQ(notices.back().status, "error");
  EXPECT_EQ(notices.back().error, "login failed");
}

TEST_F(CodexSession, CloseUnsubscribesAndConfirmsTheUnload) {
  SessionPtr fresh = Open();
  ASSERT_TRUE(fresh->Close());  // never started: nothing to release
  // Opening a session sends no thread/start, so closing an unused one has no thread to
  // unsubscribe.
  EXPECT_TRUE(agents_.Received("codex", "thread/unsubscribe").empty());

  // Three threads stay loaded, so the confirmation pages through the list.
  std::vector<SessionPtr> sessions;
  // Each key gets its own session, and each needs a message so that its thread is really loaded.
  for (const char* key : {"codex-a", "codex-b", "codex-c", "codex-d"}) {
    sessions.push_back(Open(agents_.Open(key)));
    ASSERT_TRUE(sessions.back()->SendMessage(TestContext(), "hello"));
  }
  ASSERT_TRUE(sessions.back()->Close());
  // Closing one session must not release the threads of the other three.
  EXPECT_EQ(agents_.Received("codex", "thread/unsubscribe").size(), 1u);
  // At least two list requests show that the check follows the list past its first page; a thread
  // on a later page would otherwise pass for unloaded.
  EXPECT_GE(agents_.Received("codex", "thread/loaded/list").size(), 2u);
  // The app server keeps running for the others.
  ASSERT_TRUE(sessions[0]->SendMessage(TestContext(), "hello"));
}

// Close succeeds just when the thread is known to be gone. The two cases are a status the session
// does not know and an accepted unsubscribe after which the thread stays loaded.
TEST_F(CodexSession, CloseFailsWhenTheUnloadIsNotConfirmed) {
  SessionPtr weird = Open(agents_.Open("codex-a", "weird", {"--unsubscribe-status", "gone?"}));
  ASSERT_TRUE(weird->SendMessage(TestContext(), "hello"));
  // An unknown status is reported in quotes as received, without waiting for the unload.
  EXPECT_EQ(weird->Close().error().Message(),
            "codex thread/unsubscribe returned unknown status \"gone?\"");

  SessionPtr stuck =
      Open(agents_.Open("codex-b", "stuck", {"--unsubscribe-status", "unsubscribed"}));
  ASSERT_TRUE(stuck->SendMessage(TestContext(), "hello"));
  // The status itself is a valid one here, so Close goes on to wait for the unload and gives up
  // when its deadline passes.
  EXPECT_EQ(stuck->Close().error().Message(),
            "wait for codex thread thr_1 to unload: context deadline exceeded");
}

}  // namespace
}  // namespace velnor::agent::codex
