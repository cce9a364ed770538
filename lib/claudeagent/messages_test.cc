// Classification of stream-JSON lines and decoding of their records.
#include "lib/claudeagent/messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/testing/testing.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;

// Each row goes through ParseMessage and is judged by the MessageType of the record that comes
// back, so the test pins the dispatch rather than the field values. Most rows leave out many
// fields on purpose: a sparse line must still decode.
TEST(ParseMessageTest, ClassifiesByTypeAndSubtype) {
  struct Case {
    std::string line;
    std::string kind;
  };
  // Several rows mark a boundary. A system line with no subtype or an unknown one falls back to
  // the plain "system" record instead of failing. A stream_event becomes the partial form or the
  // plain form depending on its uuid. A control line whose subtype is "" counts as an answer, just
  // as if the subtype were absent. Extra members, as on the keep_alive row, are ignored.
  const Case cases[] = {
      {R"({"type":"user","session_id":"s","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})",
       "user"},
      {R"({"type":"assistant","message":{"role":"assistant","content":[]}})", "assistant"},
      {R"({"type":"result","subtype":"success"})", "result"},
      {R"({"type":"system","subtype":"init","model":"m"})", "system"},
      {R"({"type":"system"})", "system"},
      {R"({"type":"system","subtype":"something_new"})", "system"},
      {R"({"type":"system","subtype":"status","status":null})", "system/status"},
      {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":5}})",
       "system/compact_boundary"},
      {R"({"type":"system","subtype":"task_notification","usage":{"total_tokens":1}})",
       "system/task_notification"},
      {R"({"type":"system","subtype":"model_refusal_fallback","request_id":null})",
       "system/model_refusal_fallback"},
      {R"({"type":"stream_event","uuid":"u","event":{"type":"content_block_delta"}})",
       "stream_event"},
      {R"({"type":"stream_event","event":"delta","timestamp":"2026-01-02T03:04:05.5Z"})",
       "stream_event/plain"},
      {R"({"type":"tool_progress","elapsed_time_seconds":1.5})", "tool_progress"},
      {R"({"type":"tool_use_summary","summary":"s"})", "tool_use_summary"},
      {R"({"type":"todo_update","items":[{"content":"a","activeForm":"b","status":"pending"}]})",
       "todo_update"},
      {R"({"type":"subagent_result"})", "subagent_result"},
      {R"({"type":"prompt_suggestion"})", "prompt_suggestion"},
      {R"({"type":"auth_status","isAuthenticating":true})", "auth_status"},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"ok","resetsAt":17}})",
       "rate_limit_event"},
      {R"({"type":"command_lifecycle","command_uuid":"c","state":"queued"})", "command_lifecycle"},
      {R"({"type":"keep_alive","extra":[1,{"x":null}],"more":3})", "keep_alive"},
      {R"({"type":"control","subtype":"can_use_tool","requestId":"r"})", "control/request"},
      {R"({"type":"control","subtype":"","requestId":"r"})", "control/response"},
      {R"({"type":"control","requestId":"r","result":{"a":1}})", "control/response"},
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","input":{}}})",
       "control_request"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r"}})",
       "control_response"},
      {R"({"type":"control_cancel_request","request_id":"r"})", "control_cancel_request"},
  };
  for (const Case& c : cases) {
    auto m = ParseMessage(c.line);
    // This has to be an ASSERT because the next line dereferences the result. It also ends the
    // whole test at the first line that fails to parse, so later rows are not tried.
    ASSERT_TRUE(m) << c.line << ": " << m.error().Message();
    // MessageType is virtual, so the call through the base pointer reports the record that was
    // really built.
    EXPECT_EQ((*m)->MessageType(), c.kind) << c.line;
  }
}

// Pins the exact error texts, so rewording a decoder message breaks this test.
TEST(ParseMessageTest, DecodeErrors) {
  struct Case {
    std::string line;
    std::string want;  // the error text, or a prefix ending in "*"
  };
  // A missing "type" is reported as an unknown type with an empty name, and "User" shows that
  // matching is case-sensitive. A "type" of the wrong JSON kind is a decoding error, not an
  // unknown type. An object as event fails here because the line has no uuid, and the plain form
  // takes only a string. The value 1.5 is refused for an integer field, not cut down to 1.
  const Case cases[] = {
      {R"({})", "unknown message type: "},
      {R"({"type":"User"})", "unknown message type: User"},
      {R"({"type":7})", "json: cannot unmarshal number into field type of type string"},
      {R"([1])", "json: cannot unmarshal array into object"},
      {R"(not json)", "*"},
      {R"({"type":"user","message":{"role":"user","content":"hi"}})",
       "json: cannot unmarshal string into field content of type []object"},
      {R"({"type":"stream_event","event":{"type":"x"}})",
       "json: cannot unmarshal object into field event of type string"},
      {R"({"type":"result","num_turns":1.5})",
       "json: cannot unmarshal number 1.5 into field num_turns of type int64"},
      {R"({"type":"system","subtype":5})",
       "json: cannot unmarshal number into field subtype of type string"},
      {R"({"type":"control","subtype":"x","payload":[]})",
       "json: cannot unmarshal array into field payload of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    auto m = ParseMessage(c.line);
    ASSERT_FALSE(m) << c.line;
    // For the row that is not JSON at all, failing is enough; the wording of the syntax error is
    // left open.
    if (c.want.ends_with("*")) continue;
    EXPECT_EQ(m.error().Message(), c.want) << c.line;
  }
  // Callers can tell an unknown type from other failures by the error's class, without comparing
  // text, and can read the offending name from it as it was spelled in the line.
  auto unknown = ParseMessage(R"({"type":"User"})");
  ASSERT_NE(base::As<UnknownMessageTypeError>(unknown.error()), nullptr);
  EXPECT_EQ(base::As<UnknownMessageTypeError>(unknown.error())->type(), "User");
}

// Checks the decoded fields themselves: large integers, raw JSON members, and the difference
// between absent, null and zero.
TEST(ParseMessageTest, RecordFieldsKeepExactValues) {
  auto m = ParseMessage(
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"total_cost_usd":0.5,)"
      R"("usage":{"input_tokens":9007199254740993,"output_tokens":2,"cache_read_input_tokens":4,"cache_creation_input_tokens":5},)"
      R"("modelUsage":{"opus":{"inputTokens":1,"contextWindow":200000}},"stop_reason":null,)"
      R"("permission_denials":[{"tool_name":"Bash","tool_input":{"b":[1, 2],"a":"x"},"reason":"no"}],)"
      R"("structured_output":{"k":[1]},"ttft_stream_ms":0})");
  ASSERT_TRUE(m) << m.error().Message();
  // MessageAs returns a plain pointer into the record that the shared pointer in m owns, so r is
  // valid only while m keeps that record.
  const auto* r = MessageAs<ResultMessage>(*m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num_turns, 3);
  ASSERT_TRUE(r->usage);
  // This is 2^53 + 1, the first positive integer a double cannot hold. Had the number passed
  // through a double, it would have come back as 9007199254740992.
  EXPECT_EQ(r->usage->input_tokens, 9007199254740993);
  EXPECT_EQ(r->model_usage.at("opus").context_window, 200000);
  // The line carries "stop_reason":null, and for an optional field null reads the same as absent.
  EXPECT_FALSE(r->stop_reason.has_value());
  ASSERT_EQ(r->permission_denials.size(), 1u);
  // Raw members are rewritten compactly, so "[1, 2]" loses its space, but the keys keep the order
  // of the line: "b" stays ahead of "a".
  EXPECT_EQ(r->permission_denials[0].tool_input, R"({"b":[1,2],"a":"x"})");
  EXPECT_EQ(r->structured_output.Text(), R"({"k":[1]})");
  ASSERT_TRUE(r->ttft_stream_ms.has_value());  // present zero is kept apart from absent
  EXPECT_EQ(*r->ttft_stream_ms, 0);
  EXPECT_FALSE(r->time_to_request_ms.has_value());

  // The first block has a member the record does not know ("other"), which must be dropped without
  // an error and without leaking into the raw input.
  auto a = ParseMessage(
      R"({"type":"assistant","uuid":"u1","session_id":"s","parent_tool_use_id":"p",)"
      R"("message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"},"other":1},{"type":"text","text":"ok"}]}})");
  ASSERT_TRUE(a) << a.error().Message();
  const auto* am = MessageAs<AssistantMessage>(*a);
  ASSERT_NE(am, nullptr);
  ASSERT_EQ(am->message.content.size(), 2u);
  EXPECT_EQ(am->message.content[0].input, R"({"command":"ls"})");
  // The text block has no input member, and a raw member that is absent is the empty string, not
  // "null" or "{}".
  EXPECT_EQ(am->message.content[1].input, "");
  EXPECT_EQ(am->parent_tool_use_id.value_or(""), "p");
  EXPECT_FALSE(am->usage.has_value());

  // Without a uuid the line gives the older form, where event is plain text and the timestamp is
  // parsed. The half second has to survive parsing and formatting.
  auto s = ParseMessage(
      R"({"type":"stream_event","event":"delta","delta":"x","timestamp":"2026-01-02T03:04:05.5Z"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(MessageAs<StreamEvent>(*s)->timestamp.Format(), "2026-01-02T03:04:05.5Z");
  // The same type with a uuid gives the partial form, whose event is kept as raw JSON. The space
  // after the comma disappears in the compact text.
  auto p =
      ParseMessage(R"({"type":"stream_event","uuid":"u","event":{"type":"message_start", "n":1}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(MessageAs<PartialAssistantMessage>(*p)->event, R"({"type":"message_start","n":1})");
}

// Builds the record by hand instead of parsing it, so the expected text shows what the writer does
// with default values: the empty uuid and the other unset fields vanish, while session_id and the
// null parent stay.
TEST(UserMessageTest, WrittenFormKeepsSessionIdAndNullParent) {
  UserMessage m;
  m.type = "user";
  m.message.role = "user";
  // The second value is the block's text. Being empty, it is left out, so the block is written
  // with its type alone.
  m.message.content.push_back({"text", ""});
  EXPECT_EQ(
      bj::serialize(ToJson(m)),
      R"({"type":"user","session_id":"","message":{"role":"user","content":[{"type":"text"}]},"parent_tool_use_id":null})");
}

// One line of every record kind, every field set, keys in the program's order: each one is
// written back exactly as it was read.
TEST(MessageWriterTest, EveryKindIsWrittenAsRead) {
  auto text = base::ReadFile("testdata/messages.jsonl");
  ASSERT_TRUE(text) << text.error().Message();
  // Holding views is sound because each MessageType returns a string literal, which outlives the
  // record. A name built at run time would dangle once m is released at the end of an iteration.
  std::set<std::string_view> kinds;
  for (const std::string& line : base::Split(*text, "\n")) {
    // An empty piece, such as one after a final line feed, is no record and would fail to parse.
    if (line.empty()) continue;
    MessagePtr m = testing::Parse(line);
    ASSERT_NE(m, nullptr);
    // A set counts each kind once, so a second line of a kind already seen does not raise the
    // total.
    kinds.insert(m->MessageType());
    auto written = EncodeMessage(*m);
    ASSERT_TRUE(written) << line << ": " << written.error().Message();
    // The comparison is byte for byte, so a line in the data file must be compact, follow the
    // record's field order and contain no unknown members.
    EXPECT_EQ(*written, line);
  }
  EXPECT_EQ(kinds.size(), 41u);  // every kind of record ParseMessage gives
}

// The lines the other tests feed in, sparse and odd ones included: what is written reads back
// into the same record, and missing fields are written with their empty values.
TEST(MessageWriterTest, WrittenFormsReadBackUnchanged) {
  struct Case {
    std::string line;
    std::string want;  // the written form when it differs from the line
  };
  // An empty object in a member marked omitted when empty disappears: "input":{} and "response":{}
  // are gone from the written form. Records differ in how they treat an absent parent: user and
  // partial lines write null, while the assistant line leaves the key out.
  const Case cases[] = {
      {R"({"type":"user","session_id":"s","message":{"role":"user","content":[{"type":"text","text":"hi","extra":1}]}})",
       R"({"type":"user","session_id":"s","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"parent_tool_use_id":null})"},
      {R"({"type":"assistant","message":{"role":"assistant","content":[]}})",
       R"({"type":"assistant","uuid":"","session_id":"","message":{"role":"assistant","content":[]},"request_id":"","supersedes":[],"subagent_type":"","task_description":"","error":""})"},
      {R"({"type":"subagent_result"})",
       R"({"type":"subagent_result","agent_name":"","status":"","result":""})"},
      {R"({"type":"system"})",
       R"({"type":"system","subtype":"","uuid":"","session_id":"","apiKeySource":"","cwd":"","tools":[],"mcp_servers":[],"model":"","permissionMode":"","slash_commands":[],"output_style":"","claude_code_version":"","skills":[],"plugins":[],"agents":[],"betas":[]})"},
      {R"({"type":"system","subtype":"status","status":null})",
       R"({"type":"system","subtype":"status","permissionMode":"","compact_result":"","compact_error":"","uuid":"","session_id":""})"},
      {R"({"type":"system","subtype":"something_new","model":"m"})", ""},
      {R"({"type":"system","subtype":"task_notification","usage":{"total_tokens":1}})", ""},
      {R"({"type":"system","subtype":"model_refusal_fallback","request_id":null})", ""},
      {R"({"type":"stream_event","uuid":"u","event":{"type":"message_start", "n":1}})",
       R"({"type":"stream_event","event":{"type":"message_start","n":1},"parent_tool_use_id":null,"uuid":"u","session_id":""})"},
      {R"({"type":"stream_event","event":"delta","timestamp":"2026-01-02T03:04:05.5Z"})",
       R"({"type":"stream_event","event":"delta","timestamp":"2026-01-02T03:04:05.5Z"})"},
      {R"({"type":"result","subtype":"success","stop_reason":null,"ttft_stream_ms":0,"structured_output":null,)"
       R"("permission_denials":[{"tool_name":"Bash","tool_input":null}]})",
       ""},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"ok","resetsAt":17}})", ""},
      {R"({"type":"command_lifecycle","command_uuid":"c","state":"cancelled","idle":true,"x":1})",
       R"({"type":"command_lifecycle","command_uuid":"c","state":"cancelled","idle":true,"uuid":"","session_id":""})"},
      {R"({"type":"keep_alive","extra":[1,{"x":null}],"more":3})", R"({"type":"keep_alive"})"},
      {R"({"type":"control","subtype":"can_use_tool","requestId":"r"})",
       R"({"type":"control","subtype":"can_use_tool","requestId":"r"})"},
      {R"({"type":"control","subtype":"","requestId":"r","result":{}})",
       R"({"type":"control","requestId":"r"})"},
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","input":{}}})",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})"},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"r","response":{}}})",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r"}})"},
      {R"({"type":"control_cancel_request","request_id":"r"})",
       R"({"type":"control_cancel_request","request_id":"r"})"},
  };
  for (const Case& c : cases) {
    // Adds the input line to any failure reported in this iteration, since the checks below do not
    // print it themselves.
    SCOPED_TRACE(c.line);
    MessagePtr first = testing::Parse(c.line);
    ASSERT_NE(first, nullptr);
    auto once = EncodeMessage(*first);
    ASSERT_TRUE(once) << once.error().Message();
    // Rows with an empty want skip only this comparison; they still go through the read-back
    // checks that follow.
    if (!c.want.empty()) {
      EXPECT_EQ(*once, c.want);
    }
    // Reading the written text again and writing it once more stands in for comparing records
    // field by field. The first text may differ from the input line, but from then on the form
    // must not change.
    MessagePtr second = testing::Parse(*once);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->MessageType(), first->MessageType());
    auto twice = EncodeMessage(*second);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
  }
  // A raw member keeps null apart from absent.
  MessagePtr result = testing::Parse(
      R"({"type":"result","permission_denials":[{"tool_name":"a","tool_input":null},{"tool_name":"b"}]})");
  const auto* r = MessageAs<ResultMessage>(result);
  ASSERT_NE(r, nullptr);
  // The two denials differ only in whether tool_input is present: a null in the line is kept as
  // the text "null", while a missing member stays empty.
  EXPECT_EQ(r->permission_denials[0].tool_input, "null");
  EXPECT_EQ(r->permission_denials[1].tool_input, "");
}

// What the library writes (user messages, requests, answers) comes back letter for letter.
TEST(MessageWriterTest, LibraryFramesRoundTripExactly) {
  // These lines already have the exact form the writer gives, so they are compared with the input
  // directly. The integer 9007199254740993 sits inside a nested object, showing that free-form
  // values keep 64-bit precision too.
  for (
      std::string_view line : {
          R"({"type":"user","session_id":"","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"parent_tool_use_id":null})",
          R"({"type":"control_request","request_id":"req_1","request":{"subtype":"initialize"}})",
          R"({"type":"control_request","request_id":"req_2","request":{"subtype":"set_model","model":"opus"}})",
          R"({"type":"control_response","response":{"subtype":"success","request_id":"s1","response":{"behavior":"allow","toolUseID":"tu1","updatedInput":{"command":"ls","n":9007199254740993}}}})",
          R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"unknown control request subtype: elicitation"}})",
      }) {
    MessagePtr m = testing::Parse(line);
    ASSERT_NE(m, nullptr) << line;
    auto written = EncodeMessage(*m);
    ASSERT_TRUE(written) << line;
    EXPECT_EQ(*written, line);
  }
  // The value writers give the same form.
  MessagePtr user = testing::Parse(
      R"({"type":"user","session_id":"s","message":{"role":"user","content":[]},"parent_tool_use_id":"p","isSynthetic":true})");
  const auto* u = MessageAs<UserMessage>(user);
  ASSERT_NE(u, nullptr);
  // The overload for user messages returns a value directly, while EncodeMessage starts from the
  // base record. Both must give the same text, here with isSynthetic set and an empty content
  // list.
  EXPECT_EQ(bj::serialize(ToJson(*u)), *EncodeMessage(*u));
}

TEST(MessageWriterTest, ContentBlocksAndForeignRecords) {
  // The text is left unset, yet it appears below as "text":"" because an assistant block writes
  // its empty fields, unlike a user block. The raw input is embedded as an object, not as a quoted
  // string.
  ContentBlock b{.type = "tool_use", .id = "t", .name = "Bash", .input = R"({"command":"ls"})"};
  bj::value v;
  ASSERT_TRUE(ToJson(b, &v));
  EXPECT_EQ(bj::serialize(v),
            R"({"type":"tool_use","text":"","id":"t","name":"Bash","input":{"command":"ls"}})");
  // Raw text is checked when it is written: malformed input must give an error instead of ending
  // up inside the output. Only the part of the message that names the field is compared.
  b.input = "{not json";
  auto bad = ToJson(b, &v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("json: raw text of field input: "))
      << bad.error().Message();

  // A record type the writer does not know. It satisfies the Message interface, so it compiles,
  // but the writer must refuse it at run time and name it by its MessageType.
  struct Foreign final : Message {
    std::string_view MessageType() const override { return "foreign"; }
  };
  auto foreign = EncodeMessage(Foreign{});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "json: no JSON form for message foreign");
}

}  // namespace
}  // namespace velnor::claudeagent
