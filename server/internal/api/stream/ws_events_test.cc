/*
 * Checks the conversion of agent events to stream events and the readers of request payloads,
 * mostly through tables of inputs and expected results. No hub, socket or agent is involved: each
 * case calls the function directly and compares what it returns. The tables put near misses and
 * wrong types beside the good inputs, because these functions answer bad input with a default or
 * nullopt instead of an error. Cases share no state, and the failure text names the input or key
 * concerned.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/stream/ws.h"

namespace velnor::api {
namespace {

namespace types = agent::types;

// An event without data reads as "", which no JSON record can be written as, so a lost payload
// shows up as a mismatch.
std::string DataText(const StreamEvent& e) { return e.data ? base::json::Write(*e.data) : ""; }

// Expected data is written through the same ToJson the code uses. The test thus pins which record
// is sent under which type, not the field layout of the records.
TEST(UpdateToEventTest, TypesAndPayloads) {
  types::ToolCall call{.call_id = "c1", .title = "Read", .status = "running", .kind = "read"};
  struct Case {
    std::string type;
    types::EventData data;
    std::optional<std::string> want_type;  // nullopt: no stream event
    std::string want_data;
  };
  // Type names are spelled out instead of taken from the constants, so changing a constant's value
  // fails here.
  std::vector<Case> cases = {
      {"message_chunk", types::MessageChunk{.content = "hi"}, "message_chunk",
       base::json::Write(types::ToJson(types::MessageChunk{.content = "hi"}))},
      {"thought_chunk", types::ThoughtChunk{.id = "t", .content = "hm"}, "thought_chunk",
       base::json::Write(types::ToJson(types::ThoughtChunk{.id = "t", .content = "hm"}))},
      {"tool_call", call, "tool_call", base::json::Write(types::ToJson(call))},
      // An update of a tool call reaches clients as "tool_call_update".
      {"tool_update", call, "tool_call_update", base::json::Write(types::ToJson(call))},
      {"plan_update", types::PlanUpdate{.content = "p"}, "plan_update",
       base::json::Write(types::ToJson(types::PlanUpdate{.content = "p"}))},
      {"todo_update", types::TodoUpdate{}, "todo_update",
       base::json::Write(types::ToJson(types::TodoUpdate{}))},
      {"compact_notice", types::CompactNotice{.status = "done"}, "compact_notice",
       base::json::Write(types::ToJson(types::CompactNotice{.status = "done"}))},
      {"login_notice", types::LoginNotice{.status = "ok"}, "login_notice",
       base::json::Write(types::ToJson(types::LoginNotice{.status = "ok"}))},
      {"recovery", types::RecoveryStatus{.message = "again"}, "recovery",
       base::json::Write(types::ToJson(types::RecoveryStatus{.message = "again"}))},
      // Wrong payloads: none, except for the two that then carry an empty record.
      {"tool_call", types::MessageChunk{.content = "x"}, std::nullopt, ""},
      {"message_chunk", std::monostate{}, std::nullopt, ""},
      {"message_done", std::monostate{}, "message_done",
       base::json::Write(types::ToJson(types::MessageDone{}))},
      {"recovery", types::MessageChunk{}, "recovery",
       base::json::Write(types::ToJson(types::RecoveryStatus{}))},
      // Types outside the table, and near misses.
      {"user_message_chunk", types::MessageChunk{.content = "x"}, std::nullopt, ""},
      {"tool_call_update", call, std::nullopt, ""},
      {"Message_Chunk", types::MessageChunk{.content = "x"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = UpdateToEvent(c.type, "agent-session", c.data);
    // ASSERT because the lines below dereference both optionals; past this check they are either
    // both set or both empty.
    ASSERT_EQ(got.has_value(), c.want_type.has_value()) << c.type;
    if (!got) continue;
    EXPECT_EQ(got->type, *c.want_type) << c.type;
    EXPECT_EQ(DataText(*got), c.want_data) << c.type;
    // The cursor must still be empty at this stage, whatever the type.
    EXPECT_EQ(got->event_cursor, "") << c.type;
  }
}

TEST(PayloadReadersTest, ErrorMessagesAndPlanMessages) {
  EXPECT_EQ(NormalizeAgentErrorMessage(base::Error()), "Unknown error");
  // The third and fourth rows hold objects without a usable message, which come back whole. The
  // row with broken JSON shows that a leading brace alone does not make the text an object.
  struct {
    std::string in, want;
  } errors[] = {
      {"  ", "Unknown error"},
      {R"( {"message":" quota exceeded ","code":429} )", "quota exceeded"},
      {R"({"message":"  "})", R"({"message":"  "})"},
      {R"({"code":1})", R"({"code":1})"},
      {"{not json", "{not json"},
      {"  plain failure\n", "plain failure"},
  };
  for (const auto& c : errors) EXPECT_EQ(NormalizeAgentErrorMessage(c.in), c.want) << c.in;
  EXPECT_EQ(NormalizeAgentErrorMessage(base::NewError(" boom ")), "boom");

  // A tab after "/plan" does not count as the separating space, and a message that is no plan
  // keeps its outer spaces.
  struct {
    std::string in;
    bool plan;
    std::string text;
  } plans[] = {
      {"/plan", true, ""},
      {"  /PLAN  ", true, ""},
      {"/PLAN Fix The Bug ", true, "Fix The Bug"},
      {"/plan    spaced", true, "spaced"},
      {"/planning ahead", false, "/planning ahead"},
      {"/plan\ttab", false, "/plan\ttab"},
      {"  keep me  ", false, "  keep me  "},
  };
  for (const auto& c : plans) {
    auto [plan, text] = ParsePlanMessage(c.in);
    EXPECT_EQ(plan, c.plan) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

// One payload feeds both readers, so each key also shows what the reader it was not meant for
// makes of it.
TEST(PayloadReadersTest, NumbersBooleansAndFastService) {
  auto p = base::json::ParseObject(R"({
    "digits": " 120 ", "minus": "-3", "point": "1.5", "letter": "12a", "empty": "",
    "float": 80.9, "neg": -2.9, "int": 7, "bool": true, "null": null, "list": [1],
    "yes": "YES", "fast": " Fast ", "one": "1", "no": "nope", "num1": 1, "off": false
  })");
  ASSERT_TRUE(p.has_value());
  // Columns are the key, the GetInt result and the GetBool result. "one" is the text "1" and
  // satisfies both readers, while "num1" is the number 1 and is no true boolean.
  struct {
    std::string key;
    int64_t i;
    bool b;
  } cases[] = {
      {"digits", 120, false}, {"minus", 0, false},  {"point", 0, false}, {"letter", 0, false},
      {"empty", 0, false},    {"float", 80, false}, {"neg", -2, false},  {"int", 7, false},
      {"bool", 0, true},      {"null", 0, false},   {"list", 0, false},  {"missing", 0, false},
      {"yes", 0, true},       {"fast", 0, true},    {"one", 1, true},    {"no", 0, false},
      {"num1", 1, false},     {"off", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetInt(&*p, c.key), c.i) << c.key;
    EXPECT_EQ(GetBool(&*p, c.key), c.b) << c.key;
  }
  // A null payload must behave like a missing key, since both readers accept a pointer.
  EXPECT_EQ(GetInt(nullptr, "x"), 0);
  EXPECT_FALSE(GetBool(nullptr, "x"));
  EXPECT_EQ(GetInt(&*p, "x"), 0);
  // Beyond 64 bits a digit text is no count.
  auto big = base::json::ParseObject(R"({"n":"99999999999999999999"})");
  // Twenty nines exceed the int64 maximum, which has 19 digits; the result is 0, neither a wrapped
  // nor a capped number.
  EXPECT_EQ(GetInt(&*big, "n"), 0);

  EXPECT_EQ(NormalizeFastServiceValue("  ON "), "on");
  EXPECT_EQ(NormalizeFastServiceValue("off"), "off");
  // "fast" is true for GetBool but no value here, where only "on" and "off" pass.
  EXPECT_EQ(NormalizeFastServiceValue("fast"), "");
  EXPECT_EQ(NormalizeFastServiceValue(""), "");
}

TEST(PayloadReadersTest, StringMapsAndClientContext) {
  // Covers trimming of keys and values, an array with unusable items, and four entries that must
  // vanish: a number, a blank key, a blank value and an object.
  auto v = base::json::Parse(
      R"({" Which? ":" blue ","Both":[" a ",3,"","b"],"n":5,"  ":"x","blank":"  ","obj":{}})");
  ASSERT_TRUE(v.has_value());
  auto m = ParseStringMap(*v);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"Which?", "blue"}, {"Both", "a, b"}}));
  // A non-object must give nullopt, which callers can tell from an empty map.
  EXPECT_FALSE(ParseStringMap(boost::json::array{"a"}).has_value());
  EXPECT_FALSE(ParseStringMap(boost::json::string("a")).has_value());

  EXPECT_EQ(ParseClientContext(nullptr, "r").current_root, "r");
  // Every case runs with "r" as the session's root, so "r" in the root column means that the
  // context did not replace it.
  struct {
    std::string payload;
    std::string root;
    std::string catalog;
    bool selection;
  } cases[] = {
      {R"({})", "r", "", false},
      {R"({"context":null})", "r", "", false},
      {R"({"context":{"current_root":""}})", "r", "", false},
      {R"({"context":{"current_root":"other","plugin_catalog":"cat"}})", "other", "cat", false},
      {R"({"context":{"selection":{"file_path":"a.go","start_line":1,"end_line":2,"text":"x"}}})",
       "r", "", true},
      // A field of the wrong type is left out.
      {R"({"context":{"current_root":"other","plugin_catalog":5}})", "other", "", false},
  };
  for (const auto& c : cases) {
    auto p = base::json::ParseObject(c.payload);
    ASSERT_TRUE(p.has_value());
    auto got = ParseClientContext(&*p, "r");
    // In the last case current_root survives although the catalog beside it has the wrong type:
    // one bad field does not discard the others.
    EXPECT_EQ(got.current_root, c.root) << c.payload;
    EXPECT_EQ(got.plugin_catalog, c.catalog) << c.payload;
    EXPECT_EQ(got.selection.has_value(), c.selection) << c.payload;
  }
}

}  // namespace
}  // namespace velnor::api
