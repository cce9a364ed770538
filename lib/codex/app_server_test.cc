// The app-server transport and the client object against the scripted fake app server: the
// wire format, turns and their parameters, routing by thread, approvals and questions,
// interrupts, an app server that dies or floods, a failed handshake, close, forks, goals,
// review, shell commands, compaction, collaboration mode, login and slash commands.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/codex/internal/common.h"
#include "lib/codex/internal/slash.h"
#include "lib/codex/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::codex {
namespace {

using testing::AgentText;
using testing::Drain;
using testing::FakeServer;
using testing::NextOfType;
using testing::Types;
namespace bj = boost::json;

// An absent key and a value that is not a string both come back as "", so a mismatch shows as a
// failed expectation and not as an exception. A check against "" could not tell those cases apart.
std::string Str(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// The result points into msg, so the vector a message came from must outlive it. A message without
// "params" makes at() throw; requests that carry none are checked with contains() instead.
const bj::object& Params(const bj::object& msg) { return msg.at("params").as_object(); }

// One scripted turn is read to its end first, and only then are the messages the fake received
// compared in the order they were sent. A second turn on the same thread shows what the connection
// remembers.
TEST(AppServer, TurnEndToEndWireFormatAndKnownThreads) {
  FakeServer fake;
  types::ThreadOptions opts;
  opts.model = "gpt-5.5";
  opts.model_reasoning_effort = "max";
  opts.approval_policy = "on-request";
  Thread t = fake.codex->StartThread(opts);
  auto s = t.RunStreamed(RunInput(std::string("hi")));
  ASSERT_TRUE(s) << s.error().Message();
  auto evs = Drain(*s);
  // The order matters as much as the set: the thread is announced before its turn, and the retry
  // notice sits in the middle without ending the stream. Both usage reports are passed on,
  // although the totals checked below count them once.
  EXPECT_EQ(Types(evs), (std::vector<std::string>{
                            "thread.started", "turn.started", "error", "item.started",
                            "item.updated", "item.updated", "thread.tokenUsage.updated",
                            "thread.tokenUsage.updated", "item.completed", "turn.completed"}));
  EXPECT_EQ(AgentText(evs), "Hello");
  // The server's notice of a retry passes on as such; the turn goes on after it.
  auto* retry = dynamic_cast<types::ThreadErrorEvent*>(evs[2].get());
  // dynamic_cast gives null for another event type, so the assertion has to stop the test before
  // the pointer is used.
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->will_retry);
  EXPECT_EQ(retry->message, "retrying");
  auto* done = dynamic_cast<types::TurnCompletedEvent*>(evs.back().get());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->usage.input_tokens, 10);  // the repeated report is counted once
  EXPECT_EQ(done->usage.cached_input_tokens, 1);
  EXPECT_EQ(done->usage.output_tokens, 4);
  EXPECT_EQ(t.ID().value_or(""), "thr_1");

  auto got = fake.Received();
  // Guards the fixed indexes 0 to 3 used below.
  ASSERT_GE(got.size(), 4u);
  // Only requests use up ids: initialize takes 1, the initialized notification has none, and
  // thread/start therefore gets 2.
  EXPECT_EQ(got[0].at("id").as_int64(), 1);
  EXPECT_EQ(Str(got[0], "method"), "initialize");
  EXPECT_EQ(
      base::json::Write(Params(got[0])),
      R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tarnel-kit","version":"0.1.2\n"}})");
  EXPECT_EQ(base::json::Write(got[1]), R"({"method":"initialized"})");
  EXPECT_EQ(Str(got[2], "method"), "thread/start");
  EXPECT_EQ(got[2].at("id").as_int64(), 2);
  EXPECT_EQ(Str(Params(got[2]), "approvalPolicy"), "on-request");
  // Effort belongs to the turn and not to the thread, so it must be missing here and turn up in
  // turn/start.
  EXPECT_FALSE(Params(got[2]).contains("effort"));
  EXPECT_EQ(Str(got[3], "method"), "turn/start");
  const bj::object& turn = Params(got[3]);
  EXPECT_EQ(Str(turn, "threadId"), "thr_1");
  // The option was set to "max"; the client translates it, and the wire carries "xhigh".
  EXPECT_EQ(Str(turn, "effort"), "xhigh");
  EXPECT_TRUE(turn.at("stream").as_bool());
  // Messages follow the request and reply shape of JSON-RPC but leave out its "jsonrpc" member, in
  // requests and notifications alike.
  for (const auto& m : got) EXPECT_FALSE(m.contains("jsonrpc"));

  // The thread is known to this connection now: the next turn goes straight to turn/start.
  auto s2 = t.RunStreamed(RunInput(std::string("again")));
  ASSERT_TRUE(s2);
  Drain(*s2);
  EXPECT_TRUE(fake.ReceivedMethod("thread/resume").empty());
  EXPECT_EQ(fake.ReceivedMethod("turn/start").size(), 2u);
  EXPECT_GT(fake.codex->ProcessID(), 0);
}

// A thread that this connection did not start must be resumed before its first turn, and the
// resume request names a model provider. It comes from the thread options if given there,
// otherwise from the server's configuration.
TEST(AppServer, ResumeOfAnUnknownThreadNamesTheProvider) {
  FakeServer fake;
  Thread a = fake.codex->ResumeThread("thr_old", {});
  Drain(*a.RunStreamed(RunInput(std::string("x"))));
  auto resumes = fake.ReceivedMethod("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(Str(Params(resumes[0]), "modelProvider"), "fake-provider");
  // No provider was set in the options, so the client had to ask for the configuration once to
  // learn "fake-provider".
  EXPECT_EQ(fake.ReceivedMethod("config/read").size(), 1u);

  types::ThreadOptions o;
  // The surrounding spaces are deliberate: the value must be trimmed to "mine" before it is sent.
  o.model_provider = " mine ";
  Thread b = fake.codex->ResumeThread("thr_other", o);
  Drain(*b.RunStreamed(RunInput(std::string("x"))));
  resumes = fake.ReceivedMethod("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(Str(Params(resumes[1]), "modelProvider"), "mine");
  // Still one read in total: a provider given in the options makes the lookup unnecessary.
  EXPECT_EQ(fake.ReceivedMethod("config/read").size(), 1u);
}

// Approvals come in two forms. A request with an id is answered by a reply to that id, with the
// decision translated to the server's word; a notification is answered by a new approval/submit
// request that keeps the handler's word.
TEST(AppServer, ApprovalRequestsAreAnsweredWithTheServerSpelling) {
  FakeServer fake;
  std::vector<types::ApprovalRequest> seen;
  types::ThreadOptions o;
  // The decision depends on the item type, so the command in the first turn is approved and the
  // file change in the second is rejected. Each answer checked below can thus be traced to its own
  // call.
  o.approval_handler = [&](const types::ApprovalRequest& r) -> base::Result<std::string> {
    seen.push_back(r);
    return r.item_type == "fileChange" ? "rejected" : "approved";
  };
  Thread t = fake.codex->StartThread(o);
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("please approve"))));
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].item_id, "c1");
  EXPECT_EQ(seen[0].item_type, "commandExecution");
  bool answered = false;
  for (const auto& m : fake.Received()) {
    // A message without "method" is a reply from the client. Testing that first also keeps
    // at("id") away from notifications, which have no id and would make it throw. The id here is
    // 0, so zero has to count as a real id and not as a missing one.
    if (!m.contains("method") && m.at("id").as_int64() == 0) {
      EXPECT_EQ(base::json::Write(m), R"({"id":0,"result":{"decision":"accept"}})");
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  // The request still reaches the caller as a line.
  bool line = false;
  // The event type is the method name with dots in place of slashes. Answering the request does
  // not swallow it.
  for (const auto& e : evs) line = line || e->GetType() == "item.commandExecution.requestApproval";
  EXPECT_TRUE(line);

  // A notification form is answered with approval/submit and the handler's own decision.
  Drain(*t.RunStreamed(RunInput(std::string("fileapprove"))));
  // Here "rejected" goes out unchanged, whereas "approved" became "accept" in the reply above.
  auto submits = fake.ReceivedMethod("approval/submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(base::json::Write(Params(submits[0])),
            R"({"decision":"rejected","itemId":"f1","threadId":"thr_1"})");
}

TEST(AppServer, QuestionsAreAnsweredOnlyWithAnswers) {
  FakeServer fake;
  types::ThreadOptions o;
  // Answers are keyed by question id. The handler answers only if the question arrived with
  // exactly one option, so a question or option lost in parsing would leave the turn without a
  // reply.
  o.ask_user_handler = [](const types::AskUserRequest& r) -> base::Result<types::AskUserResponse> {
    types::AskUserResponse resp;
    if (!r.questions.empty() && r.questions[0].options.size() == 1) {
      resp.answers[r.questions[0].id].answers = {r.questions[0].options[0].label};
    }
    return resp;
  };
  Thread t = fake.codex->StartThread(o);
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("ask me"))));
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  bool answered = false;
  for (const auto& m : fake.Received()) {
    // The reply must repeat the id of the server's request, 5, and wrap the chosen label in a list
    // under the question's id, "color".
    if (!m.contains("method") && m.at("id").as_int64() == 5) {
      EXPECT_EQ(base::json::Write(m),
                R"({"id":5,"result":{"answers":{"color":{"answers":["red"]}}}})");
      answered = true;
    }
  }
  EXPECT_TRUE(answered);

  // No answers: nothing is sent; the turn waits until the caller cancels, which interrupts it.
  FakeServer fake2;
  types::ThreadOptions silent;
  silent.ask_user_handler =
      [](const types::AskUserRequest&) -> base::Result<types::AskUserResponse> {
    return types::AskUserResponse{};
  };
  Thread t2 = fake2.codex->StartThread(silent);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = t2.RunStreamed(RunInput(std::string("ask")), {.turn_context = ctx});
  ASSERT_TRUE(s);
  // Reading up to the question makes sure that it is open when the cancel comes; an earlier cancel
  // would test something else.
  NextOfType(*s, "item.tool.requestUserInput");
  cancel();
  auto rest = Drain(*s);
  EXPECT_EQ(fake2.ReceivedMethod("turn/interrupt").size(), 1u);
  // A reply would be a message without "method", so this loop proves that the empty response was
  // not sent as an answer.
  for (const auto& m : fake2.Received()) EXPECT_TRUE(m.contains("method")) << base::json::Write(m);
}

TEST(AppServer, CancellationInterruptsAndTheTurnRunsToItsEnd) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = t.RunStreamed(RunInput(std::string("hang")), {.turn_context = ctx});
  ASSERT_TRUE(s);
  // Once turn.started has been seen, the turn has an id that the interrupt can name.
  NextOfType(*s, "turn.started");
  cancel();
  Drain(*s);
  auto interrupts = fake.ReceivedMethod("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(base::json::Write(Params(interrupts[0])), R"({"threadId":"thr_1","turnId":"turn_1"})");

  // The transport's own view: lines until turn/completed, then the cancellation error.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // These arguments go straight to the transport, past the Thread object. "thr_1" was started by
  // the run above on the same connection.
  CodexExecArgs args;
  args.input = "hang";
  args.thread_id = "thr_1";
  args.context = ctx2;
  ExecQueue q = fake.app()->Run(args);
  std::vector<ExecResult> results;
  // Reading has a context of its own with a time limit. If it shared ctx2, the cancel would stop
  // the reading as well and the final results would never be seen.
  auto [wctx, wcancel] = base::WithTimeout(base::Background(), testing::kWait);
  while (true) {
    // Three outcomes are possible: a failed result means that the wait ran out, an empty optional
    // that the queue has ended, and a value is the next line or error.
    auto r = q->Recv(wctx);
    ASSERT_TRUE(r);
    if (!r->has_value()) break;
    if ((*r)->line.find("turn.started") != std::string::npos) cancel2();
    results.push_back(**r);
  }
  // Two results are needed before size() - 2 can be used as an index.
  ASSERT_GE(results.size(), 2u);
  // The last two results are fixed in order: the line that ends the turn, then the cancellation
  // error. The cancel does not cut off the lines still to come.
  EXPECT_NE(results[results.size() - 2].line.find("turn.completed"), std::string::npos);
  EXPECT_TRUE(base::Is(results.back().error, base::kCanceled));
}

// Cancellations around the start of a turn. A turn whose start is still unanswered is
// interrupted all the same once the server names it; one without a turn id ends at once. Either
// way the run ends with the cancellation.
TEST(AppServer, CancellationBeforeOrWithoutATurnId) {
  // cancel_at is a piece of text; the line that contains it triggers the cancel. interrupts is the
  // number of turn/interrupt requests expected by the end of the run.
  struct Case {
    std::string input, cancel_at;
    size_t interrupts;
  } cases[] = {
      // The thread is made; then "turn/start" goes out and stays unanswered.
      {"slowstart hang", "thread.started", 1},
      {"noturnid", "turn.started", 0},
  };
  for (const Case& c : cases) {
    FakeServer fake;
    // No thread id is set, so each run makes its own thread first.
    CodexExecArgs args;
    args.input = c.input;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    args.context = ctx;
    ExecQueue q = fake.app()->Run(args);
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), testing::kWait);
    // Overwritten by every result, so after the loop it holds the error of the last one. A
    // cancellation followed by a further line without an error would fail the check.
    base::Error last;
    while (true) {
      auto r = q->Recv(wctx);
      ASSERT_TRUE(r) << c.input;
      if (!r->has_value()) break;
      if ((*r)->line.find(c.cancel_at) != std::string::npos) {
        // In the "slowstart" case the thread.started line can be read before turn/start has gone
        // out. Cancelling at that moment might leave no turn to interrupt, so the cancel waits
        // until the fake has the request.
        ASSERT_TRUE(
            testutil::Eventually([&] { return !fake.ReceivedMethod("turn/start").empty(); }));
        cancel();
      }
      last = (*r)->error;
    }
    EXPECT_TRUE(base::Is(last, base::kCanceled)) << c.input;
    auto interrupts = fake.ReceivedMethod("turn/interrupt");
    ASSERT_EQ(interrupts.size(), c.interrupts) << c.input;
    // With no turn id there is nothing to name in an interrupt, and interrupts[0] would not exist.
    if (c.interrupts > 0) {
      EXPECT_EQ(base::json::Write(Params(interrupts[0])),
                R"({"threadId":"thr_1","turnId":"turn_1"})");
    }
  }
}

// The prompt makes the fake exit in the middle of a turn. The error must be the final event, with
// no turn.completed after it, and it stays with the client for whatever is asked next.
TEST(AppServer, AnAppServerThatExitsEndsTheTurnWithAnError) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("die now"))));
  ASSERT_FALSE(evs.empty());
  auto* err = dynamic_cast<types::ThreadErrorEvent*>(evs.back().get());
  ASSERT_NE(err, nullptr) << evs.back()->GetType();
  EXPECT_EQ(err->message, "codex app server exited: exit status 3");
  // Later requests fail at once with the same error instead of waiting for a dead child.
  auto r = fake.codex->ListModels(base::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codex app server exited: exit status 3");
  auto s = fake.codex->StartThread({}).RunStreamed(RunInput(std::string("x")));
  // Starting the stream still succeeds; the failure is delivered inside it as the one and only
  // event.
  ASSERT_TRUE(s);
  auto again = Drain(*s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(dynamic_cast<types::ThreadErrorEvent*>(again[0].get())->message,
            "codex app server exited: exit status 3");
}

TEST(AppServer, FloodOfMessagesNeverLosesTheTurnEnd) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto s = t.RunStreamed(RunInput(std::string("flood")));
  ASSERT_TRUE(s);
  // The agent text is checked for characters other than 'x', not for its length. Text deltas may
  // be dropped when a subscription is full, so a shortened or even empty text passes, while text
  // from the other thread would not.
  auto evs = Drain(*s);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  // Only this turn's messages reach its stream; the other thread's never do.
  EXPECT_EQ(AgentText(evs).find_first_not_of('x'), std::string::npos);
}

// Token counts are summed over the reports of a turn. A sum too large for int64_t stops at
// INT64_MAX and does not wrap to a negative number, and a report whose number does not fit is left
// out as a whole.
TEST(AppServer, UsageCountersBeyondInt64AreSkippedAndSumsSaturate) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto s = t.RunStreamed(RunInput(std::string("bigusage")));
  ASSERT_TRUE(s) << s.error().Message();
  auto evs = Drain(*s);
  // The report with 2^63 is dropped; the stream and the connection go on.
  EXPECT_EQ(Types(evs),
            (std::vector<std::string>{"thread.started", "turn.started", "thread.tokenUsage.updated",
                                      "thread.tokenUsage.updated", "turn.completed"}));
  auto* done = dynamic_cast<types::TurnCompletedEvent*>(evs.back().get());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->usage.input_tokens, INT64_MAX);  // INT64_MAX + 5, held at the limit
  EXPECT_EQ(done->usage.output_tokens, 2);
  bool logged = false;
  // 9223372036854775808 is INT64_MAX + 1, the smallest whole number that no longer fits. The
  // dropped report leaves its trace in the verbose log, with the number as it was received.
  for (const std::string& line : fake.Verbose()) {
    if (line.find("thread/tokenUsage/updated") != std::string::npos &&
        line.find("9223372036854775808") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // A plain turn on the same thread shows that the bad report did not upset the reader of the
  // connection.
  auto again = t.RunStreamed(RunInput(std::string("hi")));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(AgentText(Drain(*again)), "Hello");
}

// The second argument of Offer says whether the event must be kept. Without it an event is refused
// once kCapacity are queued; with it the queue may grow past that limit, because a lost request or
// turn end would leave somebody waiting.
TEST(Subscription, KeepsTurnEndsAndRequestsBeyondItsCapacity) {
  internal::Subscription sub("t");
  for (size_t i = 0; i < internal::Subscription::kCapacity; ++i) {
    EXPECT_TRUE(sub.Offer(internal::AppEvent{.method = "item/agentMessage/delta"}, false));
  }
  // The queue holds exactly kCapacity events here, so this droppable delta is the first to be
  // refused.
  EXPECT_FALSE(sub.Offer(internal::AppEvent{.method = "item/agentMessage/delta"}, false));
  EXPECT_TRUE(sub.Offer(internal::AppEvent{.id = 3, .method = "item/tool/requestUserInput"}, true));
  EXPECT_TRUE(sub.Offer(internal::AppEvent{.method = "turn/completed"}, true));
  sub.End(base::NewError("gone"));
  // After End even an event that must be kept is refused, so nothing can follow the end.
  EXPECT_FALSE(sub.Offer(internal::AppEvent{.method = "x"}, true));
  internal::AppEvent ev;
  size_t n = 0;
  std::string last;
  // Ending does not discard what is queued: Wait hands out the remaining events first and reports
  // something other than kEvent only when they are used up.
  while (sub.Wait(nullptr, std::nullopt, &ev) == internal::Subscription::Next::kEvent) {
    ++n;
    last = ev.method;
  }
  // The kCapacity deltas plus the two events that had to be kept; the refused delta and the late
  // "x" are not among them.
  EXPECT_EQ(n, internal::Subscription::kCapacity + 2);
  EXPECT_EQ(last, "turn/completed");
  EXPECT_EQ(sub.Err().Message(), "gone");
  internal::Subscription empty("");
  // A subscription that is empty but not ended reports a timeout at its deadline, which a caller
  // can tell from the end.
  EXPECT_EQ(empty.Wait(nullptr, base::Clock::now() + std::chrono::milliseconds(10), &ev),
            internal::Subscription::Next::kTimeout);
}

// The handshake runs as part of the first request, so its failure is what that request returns. It
// is then kept and given to later requests.
TEST(AppServer, FailedHandshakeStopsTheChildAndIsKept) {
  FakeServer fake({"--fail-init"});
  auto r = fake.codex->AppServerRPC(base::Background(), "model/list", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "app server error (-32600): initialize refused");
  const int64_t pid = fake.codex->ProcessID();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
  // but has not been waited for would still be found, so a failure here shows that it was reaped
  // too.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // stopped and collected
  auto again = fake.codex->AppServerRPC(base::Background(), "model/list", nullptr);
  EXPECT_EQ(again.error().Message(), r.error().Message());
  // One handshake for two calls: the second call got the stored error and did not try again.
  EXPECT_EQ(fake.ReceivedMethod("initialize").size(), 1u);
}

TEST(AppServer, CloseFailsPendingCallsAndEndsStreamsQuietly) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto s = t.RunStreamed(RunInput(std::string("hang")));
  ASSERT_TRUE(s);
  NextOfType(*s, "turn.started");
  // The call blocks until it is answered or the client closes, so it needs a thread of its own
  // while this one goes on to close the client.
  auto pending = std::async(std::launch::async, [&] {
    return fake.codex->AppServerRPC(base::Background(), "test/silent", nullptr);
  });
  // Wait until the fake has the request, so that it is pending when the close comes.
  for (int i = 0; i < 600 && fake.ReceivedMethod("test/silent").empty(); ++i) {
    // At most 600 rounds of 50 ms, about 30 seconds, for the request to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int64_t pid = fake.codex->ProcessID();
  EXPECT_TRUE(fake.codex->Close());
  auto r = pending.get();
  ASSERT_FALSE(r);
  // A call that was already waiting gets the close as an app server error with code 0. A call made
  // after the close, at the end of this test, gets the bare message.
  EXPECT_EQ(r.error().Message(), "app server error (0): app server exec is closed");
  auto rest = Drain(*s);
  // Closing is the caller's own doing, so the open stream just ends: no made-up turn end and no
  // error event.
  for (const auto& e : rest) {
    EXPECT_NE(e->GetType(), "turn.completed");
    EXPECT_NE(e->GetType(), "error");
  }
  // Closing twice is allowed, and the process id stays readable afterwards.
  EXPECT_TRUE(fake.codex->Close());
  EXPECT_EQ(fake.codex->ProcessID(), pid);
  EXPECT_EQ(fake.codex->ListModels(base::Background(), {}).error().Message(),
            "app server exec is closed");
}

// The connection keeps a set of threads it knows. Both a thread/closed notification and an
// unsubscribe take a thread out of it, and the next turn on such a thread must begin with
// thread/resume.
TEST(AppServer, ClosedAndUnsubscribedThreadsAreResumedAgain) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("closed"))));
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  // The thread/closed notification follows the turn's end; wait until it has been read.
  for (int i = 0; i < 600 && fake.app()->KnowsThread("thr_1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fake.app()->KnowsThread("thr_1"));
  Drain(*t.RunStreamed(RunInput(std::string("x"))));
  // The first turn used thread/start, so the single resume belongs to the turn after the close.
  EXPECT_EQ(fake.ReceivedMethod("thread/resume").size(), 1u);
  EXPECT_TRUE(fake.app()->KnowsThread("thr_1"));
  auto u = t.Unsubscribe(base::Background());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, "unsubscribed");
  EXPECT_FALSE(fake.app()->KnowsThread("thr_1"));
  // This thread object has run no turn and so was never loaded; the call still succeeds and says
  // so in its status.
  EXPECT_EQ(fake.codex->StartThread({}).Unsubscribe(base::Background())->status, "notLoaded");
}

TEST(AppServer, ConcurrentCallsGetTheirOwnReplies) {
  FakeServer fake;
  // The two lambdas send different requests at the same time and check a value only their own
  // reply can hold, so replies matched to the wrong call would show. They return a bool, which
  // leaves the assertions to the test's own thread.
  auto models = [&] {
    for (int i = 0; i < 20; ++i) {
      auto m = fake.codex->ListModels(base::Background(), {});
      if (!m || m->data.size() != 1 || m->data[0].id != "m-1") return false;
    }
    return true;
  };
  auto configs = [&] {
    for (int i = 0; i < 20; ++i) {
      auto c = fake.codex->ReadConfig(base::Background(), false, "/w");
      if (!c || c->config.model_provider.value_or("") != "fake-provider") return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, models);
  auto b = std::async(std::launch::async, configs);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto reads = fake.ReceivedMethod("config/read");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(base::json::Write(Params(reads[0])), R"({"includeLayers":false,"cwd":"/w"})");
}

// The client asks the server to fork up to a given turn and then looks at what it got. If the copy
// holds more turns than wanted, it rolls the surplus back. The blocks differ in how far the fake
// follows the request.
TEST(Fork, CutsTheCopyBackToTheUserMessage) {
  {
    FakeServer fake;
    ThreadForkOptions o;
    o.truncate_before_nth_user_message = 1;
    auto t = fake.codex->ForkThread(base::Background(), " thr_src ", o);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->ID().value_or(""), "fork_1");
    auto got = fake.Received();
    std::vector<std::string> methods;
    for (const auto& m : got) methods.push_back(Str(m, "method"));
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/read",
                                                 "thread/fork", "thread/rollback"}));
    // Reading the source first is what lets the client turn message number 1 into a turn id, "t2".
    // The fake ignores that limit and copies everything, so the two turns after t2 are rolled back
    // on the fork, never on the source.
    EXPECT_EQ(Str(Params(got[3]), "lastTurnId"), "t2");
    EXPECT_EQ(base::json::Write(Params(got[4])), R"({"numTurns":2,"threadId":"fork_1"})");
  }
  {
    FakeServer fake({"--fork-honours-last"});
    ThreadForkOptions o;
    o.truncate_before_nth_user_message = 1;
    ASSERT_TRUE(fake.codex->ForkThread(base::Background(), "thr_src", o));
    // The copy already ends at the requested turn, so a rollback would remove turns that should
    // stay.
    EXPECT_TRUE(fake.ReceivedMethod("thread/rollback").empty());
  }
  {
    FakeServer fake({"--fork-without-turns"});
    ThreadForkOptions o;
    // With number 0 nothing before the message remains, so there is no last turn to name and the
    // source is not read.
    o.truncate_before_nth_user_message = 0;
    ASSERT_TRUE(fake.codex->ForkThread(base::Background(), "thr_src", o));
    auto reads = fake.ReceivedMethod("thread/read");
    ASSERT_EQ(reads.size(), 1u);
    // The fork reply lists no turns, so the client reads the new thread, not the source, to learn
    // how many to remove: here 4.
    EXPECT_EQ(Str(Params(reads[0]), "threadId"), "fork_1");
    auto rb = fake.ReceivedMethod("thread/rollback");
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(Params(rb[0]).at("numTurns").as_int64(), 4);
  }
  {
    FakeServer fake;
    ThreadForkOptions o;
    o.last_turn_id = "missing";
    EXPECT_EQ(fake.codex->ForkThread(base::Background(), "thr_src", o).error().Message(),
              "forked history is missing the requested last turn");
    // The fake answers this fork with "fork_1", the id that was passed in. An id equal to the
    // source cannot be a copy, so it is an error.
    EXPECT_EQ(fake.codex->ForkThread(base::Background(), "fork_1", {}).error().Message(),
              "thread/fork did not return a new thread id");
  }
}

TEST(Goal, PausedGoalWithoutTurnsAnswersWithASyntheticMessage) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto s = t.RunStreamed(RunInput(std::string("/goal stay paused")));
  ASSERT_TRUE(s) << s.error().Message();
  auto evs = Drain(*s);
  // The fake runs no turn for a paused goal. The client supplies turn.started, the three item
  // events and turn.completed itself, so the caller reads it like a normal answer.
  EXPECT_EQ(Types(evs),
            (std::vector<std::string>{"thread.started", "turn.started", "item.started",
                                      "item.updated", "item.completed", "turn.completed"}));
  EXPECT_EQ(AgentText(evs), "Goal: stay paused\nStatus: paused");
  auto sets = fake.ReceivedMethod("thread/goal/set");
  ASSERT_EQ(sets.size(), 1u);
  // The request asks for "active"; the "paused" in the text above is the status the server
  // reported back.
  EXPECT_EQ(base::json::Write(Params(sets[0])),
            R"({"threadId":"thr_1","objective":"stay paused","status":"active"})");
}

TEST(Goal, ContinuationTurnsLookLikeOneTurn) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("/goal two turns"))));
  int started = 0, completed = 0;
  for (const auto& e : evs) {
    started += e->GetType() == "turn.started";
    completed += e->GetType() == "turn.completed";
  }
  // Both starts are passed on, but the first turn's completion is held back, since a caller takes
  // turn.completed as the end of the stream.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  EXPECT_EQ(AgentText(evs), "g1g2");  // texts accumulate per item across the turns
}

TEST(SlashCommands, StreamsAndSyntheticAnswers) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  // Only the command on the first line counts; the text after the line break leaves no trace in
  // the review request.
  auto review = Drain(*t.RunStreamed(RunInput(std::string("/review\nignored"))));
  EXPECT_EQ(review.back()->GetType(), "turn.completed");
  auto starts = fake.ReceivedMethod("review/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(base::json::Write(Params(starts[0])),
            R"({"threadId":"thr_1","target":{"type":"uncommittedChanges"}})");

  auto shell = Drain(*t.RunStreamed(RunInput(std::string("/shell  ls -l "))));
  EXPECT_EQ(shell.back()->GetType(), "turn.completed");
  auto cmds = fake.ReceivedMethod("thread/shellCommand");
  ASSERT_EQ(cmds.size(), 1u);
  // Spaces around the command are trimmed, those inside it are kept.
  EXPECT_EQ(Str(Params(cmds[0]), "command"), "ls -l");

  auto compact = Drain(*t.RunStreamed(RunInput(std::string("/compact"))));
  // In this stream turn.completed comes first and the compaction item after it, so a reader that
  // stopped at turn.completed would miss the result.
  EXPECT_EQ(Types(compact),
            (std::vector<std::string>{"turn.completed", "item.started", "item.completed"}));
  auto* c = dynamic_cast<types::ItemCompletedEvent*>(compact.back().get());
  EXPECT_EQ(dynamic_cast<types::CompactedItem*>(c->item.get())->status, "complete");

  auto status = Drain(*t.RunStreamed(RunInput(std::string("/status"))));
  EXPECT_EQ(
      AgentText(status),
      "Account: not logged in\nRequires OpenAI auth: true\n\nRate limits:\n  5h limit: 75% left");
  auto rl = fake.ReceivedMethod("account/rateLimits/read");
  ASSERT_EQ(rl.size(), 1u);
  // A request without parameters leaves "params" out altogether and does not send null.
  EXPECT_FALSE(rl[0].contains("params"));

  EXPECT_EQ(AgentText(Drain(*t.RunStreamed(RunInput(std::string("/goal"))))), "No active goal.");
  EXPECT_EQ(AgentText(Drain(*t.RunStreamed(RunInput(std::string("/goal clear"))))),
            "Cleared the active goal.");
  // Counted beforehand, so that the check after "/goal edit" shows that this very command set no
  // goal.
  const size_t sets = fake.ReceivedMethod("thread/goal/set").size();
  EXPECT_EQ(AgentText(Drain(*t.RunStreamed(RunInput(std::string("/goal edit"))))),
            "Use /goal <objective> to replace the current goal.");
  EXPECT_EQ(fake.ReceivedMethod("thread/goal/set").size(), sets);

  types::ThreadOptions o;
  // The file must exist in the thread's working directory before /init runs, as that is what makes
  // the client answer by itself.
  o.working_directory = fake.dir();
  ASSERT_TRUE(base::WriteFile(fake.dir() + "/AGENTS.md", "x"));
  Thread init = fake.codex->StartThread(o);
  auto synthetic = Drain(*init.RunStreamed(RunInput(std::string("/init"))));
  // Five events and not six: no thread had to be started for this answer, so thread.started is
  // missing.
  EXPECT_EQ(synthetic.size(), 5u);
  EXPECT_EQ(AgentText(synthetic),
            "AGENTS.md already exists here. Skipping /init to avoid overwriting it.");

  // Other letter case and unlisted names go to the model as typed.
  Drain(*t.RunStreamed(RunInput(std::string("/Status"))));
  auto turns = fake.ReceivedMethod("turn/start");
  ASSERT_FALSE(turns.empty());
  // The newest turn is the one just run; its text still has the slash and the capital letter.
  EXPECT_EQ(Str(Params(turns.back()).at("input").as_array()[0].as_object(), "text"), "/Status");
}

TEST(SlashCommands, SyntheticMessageIdsAreConsecutive) {
  FakeServer fake;
  Thread t = fake.codex->StartThread({});
  auto a = Drain(*t.RunStreamed(RunInput(std::string("/goal edit"))));
  auto b = Drain(*t.RunStreamed(RunInput(std::string("/goal edit"))));
  // Index 1 is item.started because "/goal edit" starts no thread: turn.started comes first in the
  // list.
  auto id_of = [](const std::vector<types::ThreadEventPtr>& evs) {
    auto* s = dynamic_cast<types::ItemStartedEvent*>(evs[1].get());
    return dynamic_cast<types::AgentMessageItem*>(s->item.get())->id;
  };
  const std::string ia = id_of(a), ib = id_of(b);
  // The prefix is 10 characters long, which is why substr(10) below leaves just the number for
  // stoll.
  ASSERT_TRUE(ia.starts_with("msg-synth-"));
  EXPECT_EQ(std::stoll(ib.substr(10)), std::stoll(ia.substr(10)) + 1);
}

TEST(CollaborationMode, ConfirmedByTheThreadsSettingsEvent) {
  FakeServer fake;
  types::ThreadOptions o;
  o.model = "m";
  o.model_reasoning_effort = "high";
  Thread t = fake.codex->StartThread(o);
  // No turn has run yet, so the switch itself has to start the thread; that is why it has an id
  // right after.
  ASSERT_TRUE(t.SetCollaborationMode(base::Background(), types::NewCollaborationMode("plan")));
  EXPECT_EQ(t.collaboration_mode()->mode, "plan");
  EXPECT_EQ(t.ID().value_or(""), "thr_1");
  // A turn right after the switch runs undisturbed by the finished wait, and carries the mode.
  auto evs = Drain(*t.RunStreamed(RunInput(std::string("hi"))));
  EXPECT_EQ(evs.back()->GetType(), "turn.completed");
  EXPECT_TRUE(fake.ReceivedMethod("turn/interrupt").empty());
  auto turns = fake.ReceivedMethod("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(Str(Params(turns[0]).at("collaborationMode").as_object(), "mode"), "plan");
  auto updates = fake.ReceivedMethod("thread/settings/update");
  ASSERT_EQ(updates.size(), 1u);
  // The caller gave only the mode. Model and effort were filled in from the thread's options.
  EXPECT_EQ(
      base::json::Write(Params(updates[0])),
      R"({"collaborationMode":{"mode":"plan","settings":{"model":"m","reasoning_effort":"high"}},"threadId":"thr_1"})");
  // An empty thread id in the line matches whichever thread is asked for, but the mode must still
  // agree, and a line without threadSettings confirms nothing.
  EXPECT_TRUE(ThreadSettingsCollaborationModeLineMatches(
      R"({"threadId":"","threadSettings":{"collaborationMode":{"mode":"plan","settings":{"model":"m"}}}})",
      "any", "plan"));
  EXPECT_FALSE(ThreadSettingsCollaborationModeLineMatches(
      R"({"threadId":"","threadSettings":{"collaborationMode":{"mode":"plan"}}})", "t", "default"));
  EXPECT_FALSE(ThreadSettingsCollaborationModeLineMatches(R"({"threadId":"t"})", "t", "plan"));
}

TEST(Login, DeviceCodeEvents) {
  FakeServer fake;
  auto q = fake.codex->LoginChatGPTDeviceCode(base::Background());
  ASSERT_TRUE(q);
  std::vector<types::LoginEvent> evs;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), testing::kWait);
  while (true) {
    // A failed result means that the time limit was reached; an empty optional is the regular end
    // of the queue after the last login event.
    auto e = (*q)->Recv(ctx);
    ASSERT_TRUE(e);
    if (!e->has_value()) break;
    evs.push_back(**e);
  }
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(
      base::json::Write(types::ToJson(evs[0])),
      R"({"status":"pending","loginId":"L1","verificationUrl":"https://example.invalid/device","userCode":"ABCD"})");
  EXPECT_EQ(evs[1].status, "account_updated");
  EXPECT_EQ(evs[1].account_updated->plan_type.value_or(""), "plus");
  // A failed login arrives as an event with its message, and the queue then ends normally.
  EXPECT_EQ(evs[2].status, "error");
  EXPECT_EQ(evs[2].error, "login failed");
  auto starts = fake.ReceivedMethod("account/login/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(base::json::Write(Params(starts[0])), R"({"type":"chatgptDeviceCode"})");
}

TEST(CodexClient, TypedRequestsAndCatalogues) {
  FakeServer fake;
  auto models = fake.codex->ListModels(base::Background(), {.limit = 5});
  ASSERT_TRUE(models);
  ASSERT_EQ(models->data.size(), 1u);
  EXPECT_EQ(models->data[0].supported_reasoning_efforts[0].reasoning_effort, "low");
  // Only the field that was set is sent; the others are left out.
  EXPECT_EQ(base::json::Write(Params(fake.ReceivedMethod("model/list")[0])), R"({"limit":5})");
  auto cfg = fake.codex->ReadConfig(base::Background(), true, "");
  ASSERT_TRUE(cfg);
  // A key the server does not give stays an empty optional and does not turn into "".
  EXPECT_FALSE(cfg->config.model.has_value());
  // With an empty ResultDecoder the call still reports success, for callers that do not need the
  // result.
  EXPECT_TRUE(fake.codex->AppServerRPCTyped(base::Background(), "approval/submit", nullptr,
                                            ResultDecoder()));
  auto err = fake.codex->AppServerRPC(base::Background(), "no/such", nullptr);
  EXPECT_EQ(err.error().Message(), "app server error (-32601): unknown method no/such");
  EXPECT_EQ(fake.codex->SupportedSlashCommands().size(), 8u);
  // The child's standard error reaches the verbose log (read on a thread of its own).
  bool stderr_logged = false;
  // Up to 3000 rounds of 20 ms, a minute at most. The line may be logged later than the replies
  // above, since nothing orders the two outputs.
  for (int i = 0; i < 3000 && !stderr_logged; ++i) {
    for (const auto& l : fake.Verbose()) {
      stderr_logged = stderr_logged || l == "app server stderr: fake app server started";
    }
    if (!stderr_logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stderr_logged);
}

// A program that writes junk on both of its outputs gets its first lines logged and then only
// counts: 2 × 3000 lines of 4000 bytes leave a few dozen lines in the log, and requests still work.
TEST(CodexClient, JunkOutputReachesTheLogWithinABound) {
  FakeServer fake({"--junk", "3000"});
  auto models = fake.codex->ListModels(base::Background(), {.limit = 5});
  ASSERT_TRUE(models) << models.error().Message();
  size_t bytes = 0;
  std::vector<std::string> lines;
  // The standard error is read on a thread of its own: wait until it reported its limit.
  for (int i = 0; i < 3000; ++i) {
    lines = fake.Verbose();
    int limited = 0;
    // Each of the two outputs reports its limit once, so a count of 2 means that both are done
    // logging and the counts below are final.
    for (const auto& l : lines) limited += l.find("log_limited") != std::string::npos;
    if (limited == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int stderr_lines = 0, parse_lines = 0;
  for (const auto& l : lines) {
    bytes += l.size();
    stderr_lines += l.starts_with("app server stderr: noise");
    parse_lines += l.starts_with("app server: failed to parse line");
  }
  // Each output may log 20 lines. On standard error the start message uses one of them, which
  // leaves 19 for the noise.
  EXPECT_EQ(stderr_lines, 19);  // and "fake app server started"
  EXPECT_EQ(parse_lines, 20);
  // 39 junk lines at their full 4000 bytes would make 156,000 bytes, above the 102,400 allowed
  // here. The bound therefore also checks that long lines are shortened in the log, not just that
  // their number is limited.
  EXPECT_LT(bytes, 100u * 1024) << lines.size() << " lines";
}

}  // namespace
}  // namespace velnor::codex
