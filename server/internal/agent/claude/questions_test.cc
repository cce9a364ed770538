// Running tool calls, the tool call of a question list, and the answers given back.
#include "server/internal/agent/claude/internal/questions.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <condition_variable>
#include <future>
#include <set>

#include "lib/base/json.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;

// Comparing the whole call as text also catches fields that should be absent.
std::string Json(const types::ToolCall& call) { return base::json::Write(types::ToJson(call)); }

// For Read the title is the last part of the path, while locations and meta carry all of it. LS
// with empty input falls back to the tool name as title and has neither locations nor meta.
TEST(RunningToolCall, TakesKindAndSummary) {
  EXPECT_EQ(Json(NewRunningToolCall("tu1", "Read", "tool_use", R"({"file_path":"/r/a.go"})")),
            R"({"callId":"tu1","title":"a.go","status":"running","kind":"read",)"
            R"("locations":[{"path":"/r/a.go"}],"rawType":"tool_use",)"
            R"("meta":{"filePath":"/r/a.go","input":"{\"file_path\":\"/r/a.go\"}"}})");
  EXPECT_EQ(Json(NewRunningToolCall("tu2", "LS", "tool_use", "")),
            R"({"callId":"tu2","title":"LS","status":"running","kind":"other",)"
            R"("rawType":"tool_use"})");
}

// The two questions differ in their optional parts: the first has a header and options, the second
// has neither but allows several choices.
TEST(AskUserQuestionToolCall, ShowsQuestionsAndKeepsThemInMeta) {
  std::vector<claudelib::QuestionItem> questions = {
      {.question = "Which colour?",
       .header = "Colour",
       .options = {{.label = "Red", .description = "warm"}, {.label = "Blue"}}},
      {.question = "Which sizes?", .multi_select = true},
  };
  types::ToolCall call = AskUserQuestionToolCall("toolu_9", questions);
  EXPECT_EQ(call.call_id, "toolu_9");
  EXPECT_EQ(call.status, "running");
  EXPECT_EQ(call.kind, "ask_user");
  EXPECT_EQ(call.raw_type, "tool_use");
  EXPECT_EQ(call.title, "ask user");
  ASSERT_EQ(call.content.size(), 1u);
  // A header follows the number after a dot, and without one the number stands alone. An option
  // without description shows only its label.
  EXPECT_EQ(call.content[0].text,
            "**Q1 \u00b7 Colour**\nWhich colour?\n- **Red**: warm\n- Blue\n\n"
            "**Q2**\nWhich sizes?\n_Multiple selection allowed._");
  // Meta holds the questions twice, in two encodings. "input" is a string from EncodeToolInput,
  // which writes Blue's empty description, while "questions" is JSON from ToJson, which leaves it
  // out.
  EXPECT_EQ(
      base::json::Write(call.meta.ToObject()),
      R"({"input":)" +
          base::json::QuoteString(R"({"questions":[{"question":"Which colour?","header":"Colour",)"
                                  R"("options":[{"label":"Red","description":"warm"},)"
                                  R"({"label":"Blue","description":""}]},)"
                                  R"({"question":"Which sizes?","multiSelect":true}]})") +
          R"(,"questionCount":2,"questions":[{"question":"Which colour?","header":"Colour",)"
          R"("options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},)"
          R"({"question":"Which sizes?","multiSelect":true}],"toolUseId":"toolu_9"})");
}

TEST(AskUserAnswers, KeyedByQuestionText) {
  // The first text has outer spaces and must come out trimmed; the third is blank, so that an
  // index can point at a question without a usable name.
  std::vector<claudelib::QuestionItem> questions = {
      {.question = " Which colour? "}, {.question = "Which size?"}, {.question = "  "}};
  struct Case {
    std::string what;
    claudelib::Answers answers;
    std::map<std::string, std::string> want;
  };
  // Each case gives the raw answers and the map wanted. In the case where the text-keyed answer
  // wins, "q_1" and "Which size?" name the same question, and one entry must remain.
  for (const Case& c : std::vector<Case>{
           {"index keys become question texts",
            {{"q_0", "Red"}, {"q_1", " Large "}},
            {{"Which colour?", "Red"}, {"Which size?", "Large"}}},
           {"question texts pass through", {{"Which size?", "S"}}, {{"Which size?", "S"}}},
           {"an index outside the list keeps its key", {{"q_5", "x"}}, {{"q_5", "x"}}},
           {"a question with blank text names nothing", {{"q_2", "x"}}, {{"q_2", "x"}}},
           {"only exact index keys", {{"q_01", "x"}, {"Q_1", "y"}}, {{"q_01", "x"}, {"Q_1", "y"}}},
           {"the text-keyed answer wins",
            {{"q_1", "from index"}, {"Which size?", "from text"}},
            {{"Which size?", "from text"}}},
           {"blank pairs are dropped, the rest trimmed",
            {{" ", "x"}, {"q_0", "  "}, {" other ", " y "}},
            {{"other", "y"}}},
       }) {
    EXPECT_EQ(NormalizeAskUserAnswers(questions, c.answers), c.want) << c.what;
  }
  // The lookup called directly: index 0 gives the trimmed text, and index 3, one past the last
  // question, gives the key back.
  EXPECT_EQ(AskUserQuestionTextForKey("q_0", questions), "Which colour?");
  EXPECT_EQ(AskUserQuestionTextForKey("q_3", questions), "q_3");
}

// The answers go in under index keys and must come out under the question texts, next to the other
// fields of the tool's input.
TEST(AskUserAnswers, AnsweredInputKeepsTheToolsKeys) {
  std::vector<claudelib::QuestionItem> questions = {{.question = "One?"}, {.question = "Two?"}};
  claudelib::Answers answers = {{"q_0", "yes"}, {"q_1", "no"}};
  struct Case {
    std::string input, want;
  };
  // The first input carries an unknown field, which must stay, and an old "answers" object, which
  // must vanish entirely and not be merged.
  for (
      const Case& c : std::vector<Case>{
          {R"({"questions":[{"question":"One?"},{"question":"Two?"}],"extra":1,"answers":{"old":"x"}})",
           R"({"questions":[{"question":"One?"},{"question":"Two?"}],"extra":1,)"
           R"("answers":{"One?":"yes","Two?":"no"}})"},
          // Input that is no object: the questions alone stand for it.
          {"[1]", R"({"questions":[{"question":"One?"},{"question":"Two?"}],)"
                  R"("answers":{"One?":"yes","Two?":"no"}})"},
      }) {
    EXPECT_EQ(AskUserQuestionAnsweredInput(c.input, questions, answers).Text(), c.want) << c.input;
  }
}

// ---- waiting for the user ----

// The tool-call events of a session, in order.
class Events {
 public:
  // The returned function keeps a pointer to this object, so Events must outlive whoever holds the
  // emitter. It is called from the asking threads as well as from the test's own, hence the lock.
  ToolCallEmitter Emitter() {
    return [this](std::string_view type, const types::ToolCall& call) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(std::string(type), call);
      cv_.notify_all();
    };
  }
  // Waits until n events were seen and returns the n-th (from 1).
  std::pair<std::string, types::ToolCall> Wait(size_t n) {
    // After 30 seconds the expectation fails and an empty pair is returned, so a missing event
    // shows as a failed test and not as a read past the end of seen_.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; }));
    return seen_.size() >= n ? seen_[n - 1] : std::pair<std::string, types::ToolCall>{};
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and only appended to, so an event keeps its position and Wait(1) gives the same
  // one however late it is called.
  std::vector<std::pair<std::string, types::ToolCall>> seen_;
};

// A permission result flattened into plain values that a test can compare. The field that does not
// apply stays empty.
struct Decision {
  bool allow = false;
  std::string reason;         // of a deny
  std::string updated_input;  // of an allow; "" when absent
};

// IsAllow decides which of the two types the result is cast to. A null result becomes a deny with
// its own reason, so it cannot pass for an expected one.
Decision Decide(const std::shared_ptr<const claudelib::PermissionResult>& r) {
  if (r == nullptr) return {.reason = "<null>"};
  if (r->IsAllow()) {
    const auto& a = static_cast<const claudelib::PermissionAllow&>(*r);
    return {.allow = true, .updated_input = a.updated_input.Text()};
  }
  return {.reason = static_cast<const claudelib::PermissionDeny&>(*r).reason};
}

claudelib::ToolPermissionRequest Request(std::string tool, std::string input, std::string id) {
  return {.tool_name = std::move(tool),
          .arguments = std::move(input),
          .context = {.tool_use_id = std::move(id)}};
}

// The "extra" field is not part of any question; it shows that the updated input is built from the
// original one.
constexpr std::string_view kTwoQuestions =
    R"({"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red"}]},)"
    R"({"question":"How many?","multiSelect":true}],"extra":"kept"})";

// The order of the members matters: questions is built from pending and events, so it is declared
// last and destroyed first.
struct QuestionSession {
  PendingToolCalls pending;
  Events events;
  PendingQuestions questions{pending, events.Emitter()};

  // Asks on another thread, as the client's reading thread does, and waits for its call.
  std::future<Decision> Ask(const base::Context& ctx, std::string id,
                            std::string_view input = kTwoQuestions) {
    // Counting first makes this wait for a new event, even if earlier questions or cancels have
    // emitted some. Await registers the question before emitting, so once Ask returns it can be
    // answered or cancelled.
    size_t before = events.size();
    // A deferred launch would not run before get(), and the wait below would time out. The lambda
    // holds copies of ctx, id and input, as the thread outlasts this call. The destructor of such
    // a future waits for the thread, so a test has to answer, cancel or end the context before
    // dropping it.
    auto f = std::async(std::launch::async, [this, ctx, id, in = std::string(input)] {
      return Decide(HandleCanUseTool(ctx, Request("AskUserQuestion", in, id), questions));
    });
    events.Wait(before + 1);
    return f;
  }
};

// All of these cases are decided without waiting, so HandleCanUseTool can run on the test's own
// thread.
TEST(HandleCanUseTool, AllowsOtherToolsAndUnusableQuestions) {
  QuestionSession s;
  struct Case {
    std::string what, tool, input, id;
    Decision want;
    std::string refusal = "";
  };
  // The last three cases pair a refusal with a real question, another tool and an empty list; only
  // the real question is denied.
  for (const Case& c : std::vector<Case>{
           {"another tool", "Bash", R"({"command":"ls"})", "tu", {.allow = true}},
           {"the name is case-sensitive",
            "askuserquestion",
            std::string(kTwoQuestions),
            "tu",
            {.allow = true}},
           {"input that does not decode",
            "AskUserQuestion",
            R"({"questions":"no"})",
            "tu",
            {.allow = true}},
           {"no questions", "AskUserQuestion", R"({"questions":[]})", "tu", {.allow = true}},
           {"no tool-use id",
            "AskUserQuestion",
            std::string(kTwoQuestions),
            "  ",
            {.reason = "ask user question missing tool use id"}},
           {"a refusal denies a question without asking",
            "AskUserQuestion",
            std::string(kTwoQuestions),
            "tu",
            {.reason = "turn canceled"},
            "turn canceled"},
           {"a refusal leaves other tools allowed",
            "Bash",
            R"({"command":"ls"})",
            "tu",
            {.allow = true},
            "turn canceled"},
           {"a refusal leaves an empty question list allowed",
            "AskUserQuestion",
            R"({"questions":[]})",
            "tu",
            {.allow = true},
            "turn canceled"},
       }) {
    Decision got = Decide(HandleCanUseTool(base::Background(), Request(c.tool, c.input, c.id),
                                           s.questions, c.refusal));
    EXPECT_EQ(got.allow, c.want.allow) << c.what;
    EXPECT_EQ(got.reason, c.want.reason) << c.what;
    EXPECT_EQ(got.updated_input, "") << c.what;
  }
  // No event and no registered wait prove that none of the cases reached the user, not even the
  // denied ones.
  EXPECT_EQ(s.events.size(), 0u);
  EXPECT_EQ(s.questions.size(), 0u);
}

// Follows one question through its whole life: asked, wrongly answered, asked twice, answered, and
// answered again too late.
TEST(PendingQuestions, AnswerAllowsTheToolWithAnswersByQuestionText) {
  QuestionSession s;
  // The id is given with spaces and must appear trimmed in the event, in meta and in the pending
  // calls.
  auto decision = s.Ask(base::Background(), " tu_1 ");
  auto [type, call] = s.events.Wait(1);
  EXPECT_EQ(type, "tool_call");
  EXPECT_EQ(call.call_id, "tu_1");
  EXPECT_EQ(call.kind, "ask_user");
  EXPECT_EQ(call.status, "running");
  EXPECT_EQ(call.meta.GetString("toolUseId"), "tu_1");
  EXPECT_EQ(base::json::Write(*call.meta.Find("questions")),
            R"([{"question":"Which colour?","header":"Colour","options":[{"label":"Red"}]},)"
            R"({"question":"How many?","multiSelect":true}])");
  EXPECT_TRUE(s.pending.Has("tu_1"));  // until the program's result arrives

  // Answers the question cannot take leave it waiting.
  struct Bad {
    types::AskUserAnswer answer;
    std::string want;
  };
  // The id is checked first, then whether there are answers, then whether the question is pending,
  // and last whether a pair remains after trimming. The third entry passes the first three checks
  // and fails at the last.
  for (const Bad& b : std::vector<Bad>{
           {{.tool_use_id = " ", .answers = {{"q_0", "Red"}}}, "toolUseId required"},
           {{.tool_use_id = "tu_1"}, "answers required"},
           {{.tool_use_id = "tu_1", .answers = {{"q_0", "  "}, {" ", "x"}}}, "answers required"},
           {{.tool_use_id = "other", .answers = {{"q_0", "Red"}}},
            "question is not pending: other"},
       }) {
    base::Status st = s.questions.Answer(base::Background(), b.answer);
    // A fatal check, because reading the error on the next line needs a failed status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), b.want);
  }
  EXPECT_EQ(s.questions.size(), 1u);

  // A second question under the same id is refused while the first waits.
  Decision twice = Decide(HandleCanUseTool(
      base::Background(), Request("AskUserQuestion", std::string(kTwoQuestions), "tu_1"),
      s.questions));
  EXPECT_EQ(twice.reason, "ask user question already pending: tu_1");

  // The spaces around id, key and value must all be trimmed. "q_9" has no question and must reach
  // the tool under its own key.
  ASSERT_TRUE(s.questions.Answer(
      base::Background(),
      {.tool_use_id = " tu_1 ", .answers = {{" q_0 ", " Red "}, {"q_1", "3"}, {"q_9", "odd"}}}));
  Decision got = decision.get();
  EXPECT_TRUE(got.allow) << got.reason;
  // The answers are in the byte order of the map's keys, where capitals sort before small letters,
  // so "q_9" comes last.
  EXPECT_EQ(
      got.updated_input,
      R"({"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red"}]},)"
      R"({"question":"How many?","multiSelect":true}],"extra":"kept",)"
      R"("answers":{"How many?":"3","Which colour?":"Red","q_9":"odd"}})");
  // Await removes its entry before it returns, so after decision.get() the count must already be
  // zero.
  EXPECT_EQ(s.questions.size(), 0u);
  base::Status late =
      s.questions.Answer(base::Background(), {.tool_use_id = "tu_1", .answers = {{"q_0", "Blue"}}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "question is not pending: tu_1");
}

// Two questions wait at once, and a single CancelAll has to end both and fail both calls.
TEST(PendingQuestions, CancelAndCloseDenyAndFailTheCall) {
  struct Case {
    std::string what;
    base::Error err;
    std::string want;
  };
  // The null error stands for a cancel without a reason and must give the default text.
  for (const Case& c : std::vector<Case>{
           {"a cancelled turn", base::Error(), "turn canceled"},
           {"a closed session", base::NewError("claude session closed"), "claude session closed"},
       }) {
    QuestionSession s;
    auto first = s.Ask(base::Background(), "tu_a");
    auto second = s.Ask(base::Background(), "tu_b");
    s.questions.CancelAll(c.err);
    EXPECT_EQ(first.get().reason, c.want) << c.what;
    EXPECT_EQ(second.get().reason, c.want) << c.what;
    // A set, because CancelAll makes no promise about which question it ends first.
    std::set<std::string> failed;
    // Events 1 and 2 are the two questions being asked, so the updates are numbers 3 and 4.
    for (size_t i = 3; i <= 4; ++i) {
      auto [type, call] = s.events.Wait(i);
      EXPECT_EQ(type, "tool_update") << c.what;
      EXPECT_EQ(call.status, "failed") << c.what;
      EXPECT_EQ(call.meta.GetString("error"), c.want) << c.what;
      failed.insert(call.call_id);
    }
    EXPECT_EQ(failed, (std::set<std::string>{"tu_a", "tu_b"})) << c.what;
    EXPECT_FALSE(s.pending.Has("tu_a") || s.pending.Has("tu_b")) << c.what;
    EXPECT_EQ(s.questions.size(), 0u) << c.what;
    s.questions.CancelAll();  // nothing left: no events
    EXPECT_EQ(s.events.size(), 4u) << c.what;
  }
}

TEST(PendingQuestions, AnEndedWaitLeavesTheNextQuestionUnderItsIDWaiting) {
  // The cancelled waiter unregisters on its own thread, possibly after the program asked
  // again under the same id; it must not take the new question's entry. Repeated, so that
  // both orders occur.
  for (int round = 0; round < 50; ++round) {
    QuestionSession s;
    auto first = s.Ask(base::Background(), "tu");
    // This empties the map before returning, so the next Ask under "tu" is not refused even if the
    // first thread has yet to unregister.
    s.questions.CancelAll();
    auto second = s.Ask(base::Background(), "tu");
    // Waiting for the first decision also waits for its cleanup. Only after that does a count of 1
    // show that the cleanup left the second question's entry in place.
    EXPECT_EQ(first.get().reason, "turn canceled");
    ASSERT_EQ(s.questions.size(), 1u) << "round " << round;
    ASSERT_TRUE(
        s.questions.Answer(base::Background(), {.tool_use_id = "tu", .answers = {{"q_0", "Red"}}}));
    EXPECT_TRUE(second.get().allow) << "round " << round;
  }
}

// Ending the context is a third way out of Await, besides an answer and a cancel, and it needs no
// call on PendingQuestions.
TEST(PendingQuestions, TheEndOfTheContextDenies) {
  QuestionSession s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto decision = s.Ask(ctx, "tu");
  cancel();
  // The error of the wait itself becomes the reason of the deny.
  EXPECT_EQ(decision.get().reason, "context canceled");
  EXPECT_EQ(s.questions.size(), 0u);
  // The call stays pending: the program still owes its result.
  EXPECT_TRUE(s.pending.Has("tu"));
}

}  // namespace
}  // namespace velnor::agent::claude
