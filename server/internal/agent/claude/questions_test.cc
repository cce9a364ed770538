// Running tool calls, the tool call of a question list, and the answers given back.
#include "server/internal/agent/claude/internal/questions.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;

std::string Json(const types::ToolCall& call) { return base::json::Write(types::ToJson(call)); }

TEST(RunningToolCall, TakesKindAndSummary) {
  EXPECT_EQ(Json(NewRunningToolCall("tu1", "Read", "tool_use", R"({"file_path":"/r/a.go"})")),
            R"({"callId":"tu1","title":"a.go","status":"running","kind":"read",)"
            R"("locations":[{"path":"/r/a.go"}],"rawType":"tool_use",)"
            R"("meta":{"filePath":"/r/a.go","input":"{\"file_path\":\"/r/a.go\"}"}})");
  EXPECT_EQ(Json(NewRunningToolCall("tu2", "LS", "tool_use", "")),
            R"({"callId":"tu2","title":"LS","status":"running","kind":"other",)"
            R"("rawType":"tool_use"})");
}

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
  EXPECT_EQ(call.content[0].text,
            "**Q1 \u00b7 Colour**\nWhich colour?\n- **Red**: warm\n- Blue\n\n"
            "**Q2**\nWhich sizes?\n_Multiple selection allowed._");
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
  std::vector<claudelib::QuestionItem> questions = {
      {.question = " Which colour? "}, {.question = "Which size?"}, {.question = "  "}};
  struct Case {
    std::string what;
    claudelib::Answers answers;
    std::map<std::string, std::string> want;
  };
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
  EXPECT_EQ(AskUserQuestionTextForKey("q_0", questions), "Which colour?");
  EXPECT_EQ(AskUserQuestionTextForKey("q_3", questions), "q_3");
}

TEST(AskUserAnswers, AnsweredInputKeepsTheToolsKeys) {
  std::vector<claudelib::QuestionItem> questions = {{.question = "One?"}, {.question = "Two?"}};
  claudelib::Answers answers = {{"q_0", "yes"}, {"q_1", "no"}};
  struct Case {
    std::string input, want;
  };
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

}  // namespace
}  // namespace velnor::agent::claude
