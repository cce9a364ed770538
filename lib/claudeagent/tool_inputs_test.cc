// The tool-input records: decoding what the program sends, the type errors of wrong key kinds,
// and the written form of a question list.
#include "lib/claudeagent/tool_inputs.h"

#include <gtest/gtest.h>

namespace velnor::claudeagent {
namespace {

// Feeds one realistic input per tool, mixing in unknown keys, absent keys and nulls, which must
// not cause an error.
TEST(ToolInputsTest, DecodesWhatTheProgramSends) {
  AskUserQuestionInput ask;
  // The keys come in another order than in the record, "Blue" has no description, and the
  // top-level "answers" object is unknown to the record and ignored.
  ASSERT_TRUE(DecodeToolInput(
      R"({"questions":[{"question":"Which colour?","header":"Colour","multiSelect":true,)"
      R"("options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},{"question":"Why?"}],)"
      R"("answers":{"ignored":"here"}})",
      &ask));
  ASSERT_EQ(ask.questions.size(), 2u);
  EXPECT_EQ(ask.questions[0].question, "Which colour?");
  EXPECT_EQ(ask.questions[0].header, "Colour");
  EXPECT_TRUE(ask.questions[0].multi_select);
  ASSERT_EQ(ask.questions[0].options.size(), 2u);
  EXPECT_EQ(ask.questions[0].options[0].description, "warm");
  EXPECT_EQ(ask.questions[0].options[1].label, "Blue");
  // The second question carries only its text, so the remaining members keep their defaults.
  EXPECT_FALSE(ask.questions[1].multi_select);
  EXPECT_TRUE(ask.questions[1].options.empty());

  BashInput bash;
  // "sandbox" is an unknown key with an object as its value; its kind must not matter either.
  ASSERT_TRUE(DecodeToolInput(
      R"({"command":"make -j3","description":"Build","timeout":600000,"run_in_background":true,"sandbox":{}})",
      &bash));
  EXPECT_EQ(bash.command, "make -j3");
  EXPECT_EQ(bash.description, "Build");
  EXPECT_EQ(bash.timeout, 600000);
  EXPECT_TRUE(bash.run_in_background);

  TodoWriteInput todo;
  ASSERT_TRUE(DecodeToolInput(
      R"({"todos":[{"content":"Write tests","status":"in_progress","activeForm":"Writing tests"},null]})",
      &todo));
  ASSERT_EQ(todo.todos.size(), 2u);
  EXPECT_EQ(todo.todos[0].active_form, "Writing tests");
  EXPECT_EQ(todo.todos[0].status, "in_progress");
  EXPECT_EQ(todo.todos[1].content, "");  // a null element is an empty item

  TaskInput task;
  ASSERT_TRUE(DecodeToolInput(
      R"({"description":"Find callers","prompt":"Look for callers of F","subagent_type":"Explore"})",
      &task));
  EXPECT_EQ(task.subagent_type, "Explore");
  EXPECT_EQ(task.prompt, "Look for callers of F");

  WebSearchInput search;
  // A null list reads like a missing one and leaves the vector empty.
  ASSERT_TRUE(DecodeToolInput(
      R"({"query":"boost json","allowed_domains":["boost.org"],"blocked_domains":null})", &search));
  EXPECT_EQ(search.query, "boost json");
  EXPECT_EQ(search.allowed_domains, std::vector<std::string>{"boost.org"});
  EXPECT_TRUE(search.blocked_domains.empty());

  Answers answers;
  // The keys are free text here: an identifier or the question itself. The null answer keeps its
  // key, with empty text.
  ASSERT_TRUE(DecodeToolInput(R"({"q_0":"Red","Why?":"because","q_9":null})", &answers));
  EXPECT_EQ(answers, (Answers{{"q_0", "Red"}, {"Why?", "because"}, {"q_9", ""}}));

  // A tool without input ("null") decodes to an empty record.
  BashInput none;
  ASSERT_TRUE(DecodeToolInput("null", &none));
  EXPECT_EQ(none.command, "");
}

// Pins the exact wording of type errors, including which field is blamed and how the expected type
// is spelled.
TEST(ToolInputsTest, WrongKeyTypesFail) {
  // One decode attempt: a label for failure output, the status obtained, and the message expected.
  struct Case {
    std::string name;
    base::Status status;
    std::string want;
  };
  // Shared by the cases below and reused after failed decodes. That does no harm, as only the
  // statuses are examined and never the records.
  AskUserQuestionInput ask;
  BashInput bash;
  TodoWriteInput todo;
  TaskInput task;
  WebSearchInput search;
  Answers answers;
  // The decodes run while this array is being built; the loop merely compares. A nested error
  // names the innermost key, so a bad option label is reported as "label" without its path. A bad
  // list element is reported under the list's key with the element's type, string instead of
  // []string. The number itself appears in the message for 1.5 but not for 5 given as a command.
  // The last two cases have no field to name, because the whole input is of the wrong kind.
  const Case cases[] = {
      {"questions as text", DecodeToolInput(R"({"questions":"which?"})", &ask),
       "json: cannot unmarshal string into field questions of type []object"},
      {"multiSelect as text",
       DecodeToolInput(R"({"questions":[{"question":"q","multiSelect":"yes"}]})", &ask),
       "json: cannot unmarshal string into field multiSelect of type bool"},
      {"option label as number",
       DecodeToolInput(R"({"questions":[{"question":"q","options":[{"label":1}]}]})", &ask),
       "json: cannot unmarshal number into field label of type string"},
      {"command as number", DecodeToolInput(R"({"command":5})", &bash),
       "json: cannot unmarshal number into field command of type string"},
      {"timeout as text", DecodeToolInput(R"({"command":"ls","timeout":"5"})", &bash),
       "json: cannot unmarshal string into field timeout of type int64"},
      {"timeout with a fraction", DecodeToolInput(R"({"command":"ls","timeout":1.5})", &bash),
       "json: cannot unmarshal number 1.5 into field timeout of type int64"},
      {"background as text", DecodeToolInput(R"({"run_in_background":"true"})", &bash),
       "json: cannot unmarshal string into field run_in_background of type bool"},
      {"todo status as list", DecodeToolInput(R"({"todos":[{"status":[]}]})", &todo),
       "json: cannot unmarshal array into field status of type string"},
      {"todos as object", DecodeToolInput(R"({"todos":{}})", &todo),
       "json: cannot unmarshal object into field todos of type []object"},
      {"subagent type as bool", DecodeToolInput(R"({"subagent_type":true})", &task),
       "json: cannot unmarshal bool into field subagent_type of type string"},
      {"domains as text", DecodeToolInput(R"({"allowed_domains":"a.org"})", &search),
       "json: cannot unmarshal string into field allowed_domains of type []string"},
      {"domain as number", DecodeToolInput(R"({"blocked_domains":["a.org",7]})", &search),
       "json: cannot unmarshal number into field blocked_domains of type string"},
      {"answer as number", DecodeToolInput(R"({"q_0":5})", &answers),
       "json: cannot unmarshal number into field q_0 of type string"},
      {"input as list", DecodeToolInput(R"([1])", &bash),
       "json: cannot unmarshal array into object"},
      {"answers as list", DecodeToolInput(R"(["a"])", &answers),
       "json: cannot unmarshal array into map[string]string"},
  };
  for (const Case& c : cases) {
    // Has to be an ASSERT: the next line reads the error, which exists only if the decode failed.
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().Message(), c.want) << c.name;
  }
  // Text that breaks off in the middle must fail too; just the failure is checked, not the
  // parser's wording.
  EXPECT_FALSE(DecodeToolInput(R"({"command":)", &bash));
}

// Compares whole strings, so key order, spacing and the choice between writing and omitting an
// empty member are all fixed here.
TEST(ToolInputsTest, WrittenForms) {
  // The first question sets every member and the second only its text, which shows both sides of
  // the omission rule in one output.
  AskUserQuestionInput ask{.questions = {QuestionItem{.question = "Which colour?",
                                                      .header = "Colour",
                                                      .options = {{"Red", "warm"}, {"Blue", ""}},
                                                      .multi_select = true},
                                         QuestionItem{.question = "Why?"}}};
  auto text = EncodeToolInput(ask);
  ASSERT_TRUE(text) << text.error().Message();
  // "Blue" keeps "description":"" because that key is always written, whereas the second question
  // loses its header, options and multiSelect.
  EXPECT_EQ(*text, R"({"questions":[{"question":"Which colour?","header":"Colour","options":[)"
                   R"({"label":"Red","description":"warm"},{"label":"Blue","description":""}],)"
                   R"("multiSelect":true},{"question":"Why?"}]})");
  // Round trip: the records define no equality operator, so the decoded copy is encoded again and
  // the two texts are compared.
  AskUserQuestionInput back;
  ASSERT_TRUE(DecodeToolInput(*text, &back));
  EXPECT_EQ(*EncodeToolInput(back), *text);

  // The zero timeout, the false flag and the empty description all disappear, leaving the command
  // alone.
  EXPECT_EQ(*EncodeToolInput(BashInput{.command = "ls"}), R"({"command":"ls"})");
  // With timeout 5 and the flag set, both keys return after the command; the description is still
  // left out.
  EXPECT_EQ(*EncodeToolInput(BashInput{.command = "ls", .timeout = 5, .run_in_background = true}),
            R"({"command":"ls","timeout":5,"run_in_background":true})");
  // The item is initialised by position, so "doing a" is the third member and comes out under
  // "activeForm".
  EXPECT_EQ(*EncodeToolInput(TodoWriteInput{.todos = {{"a", "pending", "doing a"}}}),
            R"({"todos":[{"content":"a","status":"pending","activeForm":"doing a"}]})");
  // No member of this record is mandatory in the output, so the prompt can stand alone.
  EXPECT_EQ(*EncodeToolInput(TaskInput{.prompt = "p"}), R"({"prompt":"p"})");
  // The two lists are omitted independently: the empty allowed_domains goes, blocked_domains
  // stays.
  EXPECT_EQ(*EncodeToolInput(WebSearchInput{.query = "q", .blocked_domains = {"x.org"}}),
            R"({"query":"q","blocked_domains":["x.org"]})");
  // Answers is a std::map, so its keys are written sorted: "b" is given first but "a" comes out
  // first.
  EXPECT_EQ(*EncodeToolInput(Answers{{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
}

}  // namespace
}  // namespace velnor::claudeagent
