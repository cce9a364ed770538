/*
 * Pins the JSON form of the ACP schema types by comparing whole output texts, so a change in key
 * order, defaults or presence rules fails here. Input goes through Unmarshal into a typed value,
 * checks look at its fields, and Marshal turns it back into text. The record tests cover required,
 * optional and defaulted members and the separate Validate step. The union tests cover which
 * variant slot gets filled, in particular where several variants would fit and list order decides.
 */
#include "lib/acp/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::acp {
namespace {

// The expectation is non-fatal, so after a failed read the caller still gets whatever out holds
// and the test goes on. The input text is part of the failure message, which tells apart cases
// that run in a loop.
template <class T>
T Read(const std::string& text) {
  T out;
  auto st = Unmarshal(text, &out);
  EXPECT_TRUE(st) << text << ": " << st.error().Message();
  return out;
}

// A successful read yields the marker "<no error>" instead of a message. Tests compare with
// EXPECT_EQ where the wording is part of the contract, and with EXPECT_NE against the marker where
// it only matters that the read fails.
template <class T>
std::string ReadError(const std::string& text) {
  T out;
  auto st = Unmarshal(text, &out);
  if (st) return "<no error>";
  return st.error().Message();
}

// A failed write is reported and then gives an empty string, since there is no text to
// dereference.
template <class T>
std::string Write(const T& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}

// ---- records ----

TEST(Records, MembersAreWrittenInKeyOrderWithPresenceRules) {
  // Expected keys are in byte order, not declaration order: the underscore of _meta sorts before
  // lowercase letters, so it comes first. The unset message_id leaves no member behind.
  PromptRequest req;
  req.session_id = "s1";
  req.prompt.push_back(TextBlock("hi"));
  req.meta = *base::json::Value::Parse(R"({"trace":"x"})");
  EXPECT_EQ(Write(req),
            R"({"_meta":{"trace":"x"},"prompt":[{"text":"hi","type":"text"}],"sessionId":"s1"})");

  // Clearing meta removes _meta from the output, while a message_id set to empty text stays.
  // Presence of the optional decides, not whether its content is empty.
  PromptRequest with_id = req;
  with_id.meta = {};
  with_id.message_id = "";  // optional: a present empty text is written
  EXPECT_EQ(Write(with_id),
            R"({"messageId":"","prompt":[{"text":"hi","type":"text"}],"sessionId":"s1"})");
}

TEST(Records, McpServersRequiredForNewSessionButOnlyIfSetForResume) {
  // None of the three requests sets its server list. New and load still write an empty mcpServers
  // list, whereas resume leaves the member out.
  NewSessionRequest n;
  n.cwd = "/w";
  EXPECT_EQ(Write(n), R"({"cwd":"/w","mcpServers":[]})");
  ResumeSessionRequest r;
  r.cwd = "/w";
  r.session_id = "s";
  EXPECT_EQ(Write(r), R"({"cwd":"/w","sessionId":"s"})");
  LoadSessionRequest l;
  l.cwd = "/w";
  l.session_id = "s";
  EXPECT_EQ(Write(l), R"({"cwd":"/w","mcpServers":[],"sessionId":"s"})");
}

TEST(Records, ReadingIgnoresUnknownMembersAndKeepsAbsentOptionalsAbsent) {
  // A null title reads the same as a missing one, so both title and the absent updatedAt end up
  // without a value. The nested extra object is skipped without an error.
  auto info =
      Read<SessionInfo>(R"({"sessionId":"a","cwd":"/x","extra":{"deep":[1,2]},"title":null})");
  EXPECT_EQ(info.session_id, "a");
  EXPECT_EQ(info.cwd, "/x");
  EXPECT_FALSE(info.title.has_value());
  EXPECT_FALSE(info.updated_at.has_value());

  // The stop reason is plain text, not a closed set: an unfamiliar value is kept as it came
  // instead of failing the read.
  auto resp = Read<PromptResponse>(R"({"stopReason":"something_new"})");
  EXPECT_EQ(resp.stop_reason, "something_new");
  EXPECT_FALSE(resp.usage.has_value());
}

TEST(Records, WrongMemberTypeFailsTheWholeRead) {
  // Nothing is converted between JSON types: the text "3" is not taken as the number 3. The
  // message names both the JSON member and the expected type.
  EXPECT_EQ(ReadError<ReadTextFileRequest>(R"({"path":"/a","line":"3"})"),
            "json: cannot unmarshal string into field line of type int64");
  EXPECT_EQ(ReadError<ReadTextFileRequest>(R"({"path":5})"),
            "json: cannot unmarshal number into field path of type string");
  // A fraction does not fit an integer member, a list does not fit a record, and the cut-off text
  // is not JSON. The wording of these errors is left open.
  EXPECT_NE(ReadError<ReadTextFileRequest>(R"({"path":"/a","line":1.5})"), "<no error>");
  EXPECT_NE(ReadError<ReadTextFileRequest>(R"([1])"), "<no error>");
  EXPECT_NE(ReadError<ReadTextFileRequest>(R"({"path":)"), "<no error>");
  // A nested record's type error reaches the caller.
  EXPECT_NE(ReadError<RequestPermissionRequest>(R"({"toolCall":{"toolCallId":7}})"), "<no error>");
}

TEST(Records, MetaIsKeptAsReadAndWrittenBack) {
  // Inside _meta, z stands before a, and the result must equal the input. Record members are
  // sorted on writing, but the content of _meta keeps the order it was read in.
  const std::string text = R"({"_meta":{"z":1,"a":{"b":[true,null]}},"sessionId":"s"})";
  auto n = Read<CancelNotification>(text);
  EXPECT_EQ(Write(n), text);
  // An empty _meta holds nothing and is not written.
  EXPECT_EQ(Write(Read<CancelNotification>(R"({"_meta":{},"sessionId":"s"})")),
            R"({"sessionId":"s"})");
  EXPECT_NE(ReadError<CancelNotification>(R"({"_meta":"x"})"), "<no error>");
}

TEST(Records, RawValuesRoundTrip) {
  // The number 12345678901234 does not fit 32 bits, and Text() must still give every digit. The
  // rawOutput member is missing, so its raw value is empty and is left out on writing.
  auto update = Read<SessionNotification>(
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"T","rawInput":{"cmd":["ls","-l"],"n":12345678901234}}})");
  ASSERT_TRUE(update.update.tool_call.has_value());
  EXPECT_EQ(update.update.tool_call->raw_input.Text(), R"({"cmd":["ls","-l"],"n":12345678901234})");
  EXPECT_TRUE(update.update.tool_call->raw_output.empty());
  EXPECT_EQ(
      Write(*update.update.tool_call),
      R"({"rawInput":{"cmd":["ls","-l"],"n":12345678901234},"sessionUpdate":"tool_call","title":"T","toolCallId":"t"})");
}

TEST(Records, Checks) {
  // The order of the checks is observable: content is tested before path, so a request lacking
  // both reports content. Filling the members one at a time shows each message in turn.
  WriteTextFileRequest w;
  EXPECT_EQ(w.Validate().error().Message(), "content is required");  // even with no path
  w.content = "x";
  EXPECT_EQ(w.Validate().error().Message(), "path is required");
  w.path = "/p";
  EXPECT_TRUE(w.Validate());

  EXPECT_EQ(ReadTextFileRequest{}.Validate().error().Message(), "path is required");
  EXPECT_EQ(CreateTerminalRequest{}.Validate().error().Message(), "command is required");
  EXPECT_EQ(TerminalOutputRequest{}.Validate().error().Message(), "terminalId is required");
  EXPECT_EQ(ReleaseTerminalRequest{}.Validate().error().Message(), "terminalId is required");
  EXPECT_EQ(WaitForTerminalExitRequest{}.Validate().error().Message(), "terminalId is required");
  EXPECT_EQ(KillTerminalRequest{}.Validate().error().Message(), "terminalId is required");

  // A missing options member and a null one both count as not given and fail Validate, although
  // the read itself succeeds. The empty list below is given, and passes.
  for (const char* text : {R"({"sessionId":"s","toolCall":{"toolCallId":"t"}})",
                           R"({"options":null,"sessionId":"s","toolCall":{"toolCallId":"t"}})"}) {
    auto req = Read<RequestPermissionRequest>(text);
    ASSERT_FALSE(req.Validate()) << text;
    EXPECT_EQ(req.Validate().error().Message(), "options is required");
  }
  auto empty = Read<RequestPermissionRequest>(
      R"({"options":[],"sessionId":"s","toolCall":{"toolCallId":"t"}})");
  EXPECT_TRUE(empty.Validate());
}

TEST(Records, DefaultsOfCapabilitiesAndAuthentication) {
  // An empty object is a valid request. On writing, the nested auth and fs objects appear even
  // when they hold nothing, false flags are left out, and protocolVersion is written even as 0.
  auto init = Read<InitializeRequest>("{}");
  EXPECT_FALSE(init.client_capabilities.fs.read_text_file);
  EXPECT_EQ(Write(init), R"({"clientCapabilities":{"auth":{},"fs":{}},"protocolVersion":0})");

  // A null agentCapabilities reads as the defaults, and a missing authMethods as an empty list.
  // Both come back on writing, as nested empty objects and as [].
  auto resp = Read<InitializeResponse>(R"({"protocolVersion":1,"agentCapabilities":null})");
  EXPECT_TRUE(resp.auth_methods.empty());
  EXPECT_FALSE(resp.agent_capabilities.load_session);
  EXPECT_FALSE(resp.agent_capabilities.session_capabilities.close.has_value());
  EXPECT_EQ(
      Write(resp),
      R"({"agentCapabilities":{"auth":{},"mcpCapabilities":{},"promptCapabilities":{},"sessionCapabilities":{}},"authMethods":[],"protocolVersion":1})");

  // For close, the presence of the member is the signal: an empty object turns it on, and absence
  // means off. It therefore has to be an optional and not a plain record.
  auto caps = Read<AgentCapabilities>(R"({"sessionCapabilities":{"close":{}},"loadSession":true})");
  EXPECT_TRUE(caps.session_capabilities.close.has_value());
  EXPECT_TRUE(caps.load_session);
  EXPECT_NE(ReadError<AgentCapabilities>("[]"), "<no error>");

  // Here the default is true, the reverse of the other flags. A missing secret reads as true and
  // true is not written, while false must be written, since leaving it out would turn it back into
  // true on the next read.
  auto var = Read<AuthEnvVar>(R"({"name":"KEY"})");
  EXPECT_TRUE(var.secret);
  EXPECT_FALSE(var.optional);
  EXPECT_EQ(Write(var), R"({"name":"KEY"})");
  var.secret = false;
  EXPECT_EQ(Write(var), R"({"name":"KEY","secret":false})");
  EXPECT_FALSE(Read<AuthEnvVar>(Write(var)).secret);

  // The type member falls back to "object" when missing, and both it and the empty properties are
  // written out.
  auto schema = Read<UnstableElicitationSchema>("{}");
  EXPECT_EQ(schema.type, "object");
  EXPECT_EQ(Write(schema), R"({"properties":{},"type":"object"})");
}

// ---- unions ----

TEST(Unions, SessionUpdateChosenByDiscriminator) {
  // Two unions are nested here: sessionUpdate picks the chunk kind, then type picks the content
  // block. The user chunk has the same identifying members and is listed earlier, so this also
  // proves that the discriminator is consulted before the members.
  auto n = Read<SessionNotification>(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})");
  ASSERT_TRUE(n.update.agent_message_chunk.has_value());
  ASSERT_TRUE(n.update.agent_message_chunk->content.text.has_value());
  EXPECT_EQ(n.update.agent_message_chunk->content.text->text, "hi");
  EXPECT_FALSE(n.update.user_message_chunk.has_value());
}

TEST(Unions, UnknownKindsFallBackToIdentifyingMembers) {
  // The three chunk variants all ask for sessionUpdate and content. The name matches none of them,
  // so the first in the list, the user chunk, is taken.
  auto u = Read<SessionUpdate>(
      R"({"sessionUpdate":"future_kind","content":{"type":"text","text":"x"}})");
  EXPECT_TRUE(u.user_message_chunk.has_value());

  // The session-info update needs nothing beyond sessionUpdate and comes before usage.
  u = Read<SessionUpdate>(R"({"sessionUpdate":"future_kind","used":1,"size":2})");
  EXPECT_TRUE(u.session_info_update.has_value());
  EXPECT_FALSE(u.usage_update.has_value());

  // The members are the same as in the previous input; only the known name changes the result from
  // session info to usage.
  u = Read<SessionUpdate>(R"({"sessionUpdate":"usage_update","used":1,"size":2})");
  ASSERT_TRUE(u.usage_update.has_value());
  EXPECT_EQ(u.usage_update->size, 2);

  // Without a discriminator no variant is identified; the first variant that reads wins.
  u = Read<SessionUpdate>(R"({"used":1})");
  EXPECT_TRUE(u.user_message_chunk.has_value());
}

TEST(Unions, NullReadsAsFirstVariantWithEveryMemberEmpty) {
  // The slot is set although the input carried nothing, so a filled slot alone does not prove that
  // any member was present.
  auto u = Read<SessionUpdate>("null");
  ASSERT_TRUE(u.user_message_chunk.has_value());
  EXPECT_EQ(u.user_message_chunk->session_update, "");
  auto c = Read<ContentBlock>("null");
  ASSERT_TRUE(c.text.has_value());
  EXPECT_EQ(c.text->text, "");
}

// One input text and the name SlotOf is expected to return for it.
struct ContentCase {
  std::string json;
  std::string slot;
};

// Reports the first filled slot in the order of the variant list, so a second filled slot would go
// unnoticed.
std::string SlotOf(const ContentBlock& c) {
  if (c.text) return "text";
  if (c.image) return "image";
  if (c.audio) return "audio";
  if (c.resource_link) return "resource_link";
  if (c.resource) return "resource";
  return "none";
}

TEST(Unions, ContentBlockVariantChoice) {
  // Follow {"type":"video","data":"d","mimeType":"m"}: no variant is called video, text lacks its
  // text member, and image has all it asks for, so image is chosen before audio is looked at. With
  // type "audio" the same members give audio.
  const ContentCase cases[] = {
      {R"({"type":"image"})", "image"},  // named: missing members read as empty
      {R"({"type":"video","text":"t"})", "text"},
      {R"({"type":"video","data":"d","mimeType":"m"})", "image"},  // earlier variant wins
      {R"({"type":"audio","data":"d","mimeType":"m"})", "audio"},
      {R"({"type":"whatever","name":"n","uri":"u"})", "resource_link"},
      {R"({"type":"resource","resource":{"uri":"file:///a","text":"body"}})", "resource"},
      {R"({"data":"d"})", "text"},  // nothing identifies: fallback
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotOf(Read<ContentBlock>(c.json)), c.slot) << c.json;
  }
  auto img = Read<ContentBlock>(R"({"type":"image"})");
  EXPECT_EQ(img.image->data, "");
  EXPECT_EQ(img.image->mime_type, "");
  // The inner resource has no discriminator of its own; its blob member is what selects the blob
  // contents over the text contents.
  auto res =
      Read<ContentBlock>(R"({"type":"resource","resource":{"uri":"file:///a","blob":"AA=="}})");
  ASSERT_TRUE(res.resource->resource.blob_resource_contents.has_value());
  EXPECT_EQ(res.resource->resource.blob_resource_contents->blob, "AA==");
}

TEST(Unions, EarlierVariantWinsOnIdentifyingMembers) {
  // The http and sse servers ask for the same members, so an unknown type lands on http, which is
  // listed first.
  auto mcp = Read<McpServer>(R"({"type":"new","name":"n","url":"u","headers":[]})");
  EXPECT_TRUE(mcp.http.has_value());
  // Without a type, the http, sse and acp variants cannot be identified, since each asks for that
  // member. Only stdio is complete.
  auto stdio = Read<McpServer>(R"({"name":"n","command":"c","args":[],"env":[]})");
  EXPECT_TRUE(stdio.stdio.has_value());

  // The cancelled variant asks for nothing but outcome and comes first, so an unknown outcome
  // reads as cancelled even when an optionId is present.
  auto outcome = Read<RequestPermissionOutcome>(R"({"outcome":"maybe","optionId":"o"})");
  EXPECT_TRUE(outcome.cancelled.has_value());
  EXPECT_FALSE(outcome.selected.has_value());

  auto resp = Read<UnstableCreateElicitationResponse>(R"({"action":"later"})");
  EXPECT_TRUE(resp.accept.has_value());

  // The two inputs without a type go to the variant that does not ask for one: agent here,
  // value_id below.
  auto auth = Read<AuthMethod>(R"({"id":"a","name":"Agent"})");
  EXPECT_TRUE(auth.agent.has_value());
  auto set = Read<SetSessionConfigOptionRequest>(R"({"configId":"c","sessionId":"s","value":"v"})");
  EXPECT_TRUE(set.value_id.has_value());
}

TEST(Unions, ReadFailures) {
  // The discriminator names a variant but the payload does not fit it.
  EXPECT_EQ(ReadError<ContentBlock>(R"({"type":"text","text":5})"), "invalid variant payload");
  // Identifying members present, payload does not fit.
  EXPECT_EQ(ReadError<ContentBlock>(R"({"type":"video","text":5})"), "invalid variant payload");
  // A discriminator that is not a text counts as no value; the variant then fails to read it.
  EXPECT_EQ(ReadError<ContentBlock>(R"({"type":3,"text":"x"})"), "invalid variant payload");
  // JSON values other than objects match no variant. Null is the exception and is covered by its
  // own test.
  for (const char* text : {"[]", "\"text\"", "5", "true"}) {
    EXPECT_EQ(ReadError<ContentBlock>(text), "no matching variant for union") << text;
  }
  EXPECT_NE(ReadError<ContentBlock>("{"), "no matching variant for union");
}

TEST(Unions, WritingInsertsDiscriminatorAndDropsWhatBlocksDoNotCarry) {
  ContentBlock block = TextBlock("hello");
  block.text->annotations = Annotations{.audience = {"user"}};
  block.text->meta = *base::json::Value::Parse(R"({"k":1})");
  EXPECT_EQ(Write(block), R"({"text":"hello","type":"text"})");

  // The caller leaves type unset, and the writer supplies it from the slot that is filled.
  ContentBlock image;
  image.image = ContentBlockImage{.data = "AA==", .mime_type = "image/png"};
  EXPECT_EQ(Write(image), R"({"data":"AA==","mimeType":"image/png","type":"image"})");

  RequestPermissionOutcome outcome;
  outcome.selected = RequestPermissionOutcomeSelected{.option_id = "allow"};
  EXPECT_EQ(Write(outcome), R"({"optionId":"allow","outcome":"selected"})");

  // A discriminator the caller set wrongly is replaced; a variant without one gets none.
  SetSessionConfigOptionRequest set;
  set.value_id =
      SetSessionConfigOptionValueId{.config_id = "model", .session_id = "s", .value = "m"};
  EXPECT_EQ(Write(set), R"({"configId":"model","sessionId":"s","value":"m"})");
  // The value_id slot is still set from above, so two slots are filled now. The boolean variant is
  // listed first and is the one written. Its unset session_id appears as empty text.
  set.boolean = SetSessionConfigOptionBoolean{.config_id = "b", .type = "wrong", .value = true};
  EXPECT_EQ(Write(set), R"({"configId":"b","sessionId":"","type":"boolean","value":true})");
}

TEST(Unions, WritingWithNoVariantSetFailsTheEnclosingWrite) {
  // An empty union has no JSON form, so writing reports an error instead of producing null or {}.
  // The error also stops the request that contains such a block.
  EXPECT_FALSE(Marshal(ContentBlock{}));
  PromptRequest req;
  req.session_id = "s";
  req.prompt.emplace_back();  // no slot set
  EXPECT_FALSE(Marshal(req));
}

TEST(Unions, SelectOptionsListsAreToldApartByTheirElements) {
  // An empty list fits both shapes equally well; the ungrouped one is checked first and wins.
  auto opt = Read<SessionConfigOption>(
      R"({"type":"select","id":"model","name":"Model","currentValue":"a","options":[]})");
  ASSERT_TRUE(opt.select.has_value());
  ASSERT_TRUE(opt.select->options.ungrouped.has_value());
  EXPECT_TRUE(opt.select->options.ungrouped->empty());

  // The element has no value member, which rules out the ungrouped shape, and it has group, name
  // and options, which confirms the grouped one.
  auto grouped = Read<SessionConfigSelectOptions>(
      R"([{"group":"g","name":"G","options":[{"name":"A","value":"a"}]}])");
  ASSERT_TRUE(grouped.grouped.has_value());
  EXPECT_EQ(grouped.grouped->at(0).options.at(0).value, "a");
  EXPECT_FALSE(grouped.ungrouped.has_value());

  // Mixed shapes: the ungrouped reading is tried first and succeeds.
  auto mixed = Read<SessionConfigSelectOptions>(
      R"([{"name":"A","value":"a"},{"group":"g","name":"G","options":[]}])");
  ASSERT_TRUE(mixed.ungrouped.has_value());
  EXPECT_EQ(mixed.ungrouped->size(), 2u);

  // Null is treated like an empty list and fills the ungrouped slot. A lone object is no list at
  // all and fails.
  auto none = Read<SessionConfigSelectOptions>("null");
  EXPECT_TRUE(none.ungrouped.has_value());
  EXPECT_EQ(ReadError<SessionConfigSelectOptions>(R"({"name":"A"})"),
            "no matching variant for union");
  EXPECT_EQ(Write(grouped), R"([{"group":"g","name":"G","options":[{"name":"A","value":"a"}]}])");
  EXPECT_FALSE(Marshal(SessionConfigSelectOptions{}));
}

TEST(Unions, ElicitationRequestCheck) {
  // Walks through zero, one and two filled slots; only one passes.
  UnstableCreateElicitationRequest req;
  EXPECT_EQ(req.Validate().error().Message(),
            "UnstableCreateElicitationRequest must have exactly one variant set");
  req.form.emplace();
  EXPECT_TRUE(req.Validate());
  req.url.emplace();
  EXPECT_FALSE(req.Validate());
  // The requested schema gives no type and gets the default, while its properties are kept as raw
  // JSON text.
  auto read = Read<UnstableCreateElicitationRequest>(
      R"({"mode":"form","message":"m","requestedSchema":{"properties":{"a":{"type":"string"}}}})");
  ASSERT_TRUE(read.form.has_value());
  EXPECT_EQ(read.form->requested_schema.type, "object");
  EXPECT_EQ(read.form->requested_schema.properties.Text(), R"({"a":{"type":"string"}})");
}

TEST(Unions, InitializeResponseWithAuthMethods) {
  // The first method is named by its type; the second has none and is identified as agent by id
  // and name. In the output the agent entry gains no type, and the secret flag that was read as
  // true is left out again.
  auto resp = Read<InitializeResponse>(
      R"({"protocolVersion":1,"authMethods":[{"id":"k","name":"Key","type":"env_var","vars":[{"name":"API_KEY"}]},{"id":"login","name":"Log in","description":"d"}],"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":true}}})");
  ASSERT_EQ(resp.auth_methods.size(), 2u);
  ASSERT_TRUE(resp.auth_methods[0].env_var.has_value());
  EXPECT_TRUE(resp.auth_methods[0].env_var->vars.at(0).secret);
  ASSERT_TRUE(resp.auth_methods[1].agent.has_value());
  EXPECT_TRUE(resp.agent_capabilities.mcp_capabilities.http);
  EXPECT_EQ(
      Write(resp),
      R"({"agentCapabilities":{"auth":{},"loadSession":true,"mcpCapabilities":{"http":true},"promptCapabilities":{},"sessionCapabilities":{}},"authMethods":[{"id":"k","name":"Key","type":"env_var","vars":[{"name":"API_KEY"}]},{"description":"d","id":"login","name":"Log in"}],"protocolVersion":1})");
}

}  // namespace
}  // namespace velnor::acp
