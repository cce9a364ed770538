// The mapping of Codex thread items to tool calls: titles, statuses, content, locations and meta
// by item kind, decoded from item JSON as the library reads it.
#include "server/internal/agent/codex/internal/tool_items.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::agent::codex {
namespace {

namespace ct = codexlib::types;

// Decodes one item. JSON the library rejects is recorded as a test failure and comes back as
// nullptr; callers dereference the result at once, so the JSON they pass must decode.
ct::ThreadItemPtr Item(std::string_view json) {
  auto item = ct::UnmarshalThreadItem(json);
  EXPECT_TRUE(item) << json;
  return item ? *item : nullptr;
}

// Maps one item as if it came from an updated or completed event, or from a started one when
// started is true. An item that maps to nothing is recorded as a failure and yields an empty
// ToolCall, so tests that expect no mapping call MapToolItem directly.
types::ToolCall Map(std::string_view json, bool started = false) {
  ct::ThreadItemPtr item = Item(json);
  auto tc = MapToolItem(*item, started);
  EXPECT_TRUE(tc.has_value()) << json;
  return tc.value_or(types::ToolCall{});
}

// Writes the whole meta object as text, so a comparison also fails on a key that should not be
// there. The expected strings list their keys in alphabetical order.
std::string Meta(const types::ToolCall& tc) { return base::json::Write(tc.meta.ToObject()); }

// A title is a label taken from the command actions, a middle dot and the command. A blank command
// reads "command". Two known kinds of action share the label "Explore files", but one unknown kind
// among them drops the label, and so does "Read" with a capital, since kinds are matched by exact
// case.
TEST(CodexToolItems, CommandTitles) {
  struct Case {
    std::string command, actions, want;
  } cases[] = {
      {"rg needle src", R"([{"type":"search","query":"needle","path":"src"}])",
       "Search for needle in src \u00b7 rg needle src"},
      {"  ", "[]", "command"},
      {"", R"([{"type":"read","name":"main.go"}])", "Read main.go \u00b7 command"},
      {"cat x", R"([{"type":"read"}])", "Read file \u00b7 cat x"},
      {"rg q", R"([{"type":"search","query":"q"}])", "Search for q \u00b7 rg q"},
      {"rg", R"([{"type":"search","path":"p"}])", "Search in p \u00b7 rg"},
      {"rg", R"([{"type":"search"}])", "Search files \u00b7 rg"},
      {"ls d", R"([{"type":"listFiles","path":"d"}])", "List files in d \u00b7 ls d"},
      {"ls", R"([{"type":"listFiles"}])", "List files \u00b7 ls"},
      {"x", R"([{"type":"Read","name":"a"}])", "x"},
      {"x", R"([{"type":"read"},{"type":"search"}])", "Explore files \u00b7 x"},
      {"x", R"([{"type":"read"},{"type":"unknown"}])", "x"},
  };
  for (const Case& c : cases) {
    // The command is pasted unescaped into a JSON string and the actions go in as a bare array, so
    // a new case must not use quotes or backslashes in its command.
    types::ToolCall tc = Map(R"({"type":"commandExecution","id":"c","command":")" + c.command +
                             R"(","commandActions":)" + c.actions + "}");
    EXPECT_EQ(tc.title, c.want) << c.actions;
  }
}

// A status on the item wins over the phase: " completed " is trimmed and gives "complete" even for
// a started item. Only an empty status falls back to the phase, "running" when started and
// "complete" otherwise.
TEST(CodexToolItems, StatusesFollowTheItemAndThePhase) {
  struct Case {
    std::string status;
    bool started;
    std::string want;
  } cases[] = {{"inProgress", false, "running"},
               {"Declined", false, "failed"},
               {"Interrupted", false, "interrupted"},
               {"", true, "running"},
               {"", false, "complete"},
               {" completed ", true, "complete"}};
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeStatus(c.status, c.started), c.want) << c.status;
  }
  // This item carries no status, so "running" can only come from the started flag that Map hands
  // on.
  types::ToolCall tc = Map(R"({"type":"commandExecution","id":"c1","command":"ls"})", true);
  EXPECT_EQ(tc.status, "running");
}

TEST(CodexToolItems, CommandOutputAndMeta) {
  types::ToolCall tc =
      Map(R"({"type":"commandExecution","id":"c1","command":"ls","aggregatedOutput":"a\n",)"
          R"("exitCode":2,"source":"agent","status":"completed"})");
  EXPECT_EQ(tc.call_id, "c1");
  EXPECT_EQ(tc.kind, "execute");
  EXPECT_EQ(tc.raw_type, "commandExecution");
  // ASSERT, because the next line indexes the vector: a wrong size has to end the test before that
  // read.
  ASSERT_EQ(tc.content.size(), 1u);
  EXPECT_EQ(tc.content[0].text, "a\n");
  EXPECT_EQ(Meta(tc),
            R"({"command":"ls","exitCode":2,"rawType":"commandExecution","source":"agent"})");
  // Output of white space alone counts as no output, while the "a\n" above keeps its line break. A
  // missing exit code or source is left out of the meta rather than written as 0 or "".
  types::ToolCall bare =
      Map(R"({"type":"commandExecution","id":"c2","command":"ls","aggregatedOutput":"  "})");
  EXPECT_TRUE(bare.content.empty());
  EXPECT_EQ(Meta(bare), R"({"command":"ls","rawType":"commandExecution"})");
}

// The change with the blank path is dropped whole: it gives no location, and its diff "lost" shows
// up nowhere. The item's own output follows the diffs as the last content entry.
TEST(CodexToolItems, FileChangesSkipBlankPathsAndEndWithTheOutput) {
  types::ToolCall tc =
      Map(R"({"type":"fileChange","id":"f","status":"completed","output":"done","changes":[)"
          R"({"path":" ","kind":{"type":"add"},"diff":"lost"},)"
          R"({"path":"a.txt","kind":{"type":"update","move_path":"b.txt"},"diff":"@@"}]})");
  EXPECT_EQ(tc.kind, "edit");
  EXPECT_FALSE(tc.meta.present());
  // One location for two changes: the blank path is gone, and the move target b.txt does not get a
  // location of its own.
  ASSERT_EQ(tc.locations.size(), 1u);
  EXPECT_EQ(tc.locations[0].path, "a.txt");
  ASSERT_EQ(tc.content.size(), 2u);
  EXPECT_EQ(tc.content[0],
            (types::ToolCallContentItem{
                .type = "text", .text = "@@", .path = "a.txt", .change_kind = "update"}));
  EXPECT_EQ(tc.content[1].text, "done");
}

TEST(CodexToolItems, McpWebSearchAndErrorItems) {
  types::ToolCall mcp =
      Map(R"({"type":"mcpToolCall","id":"m","server":"s","tool":" ","error":{"message":" "}})");
  // A blank tool name falls back to "mcp_tool" in the title, but the meta keeps the name as it
  // came, a single space. The blank error message adds no content.
  EXPECT_EQ(mcp.title, "mcp_tool");
  EXPECT_TRUE(mcp.content.empty());
  EXPECT_EQ(Meta(mcp), R"({"rawType":"mcpToolCall","server":"s","tool":" "})");

  // Here the meta holds the trimmed query, so two spaces become "", unlike the tool name of the
  // MCP call above.
  types::ToolCall ws = Map(R"({"type":"webSearch","id":"w","query":"  "})", true);
  EXPECT_EQ(ws.title, "web search");
  EXPECT_EQ(ws.status, "running");
  EXPECT_TRUE(ws.content.empty());
  EXPECT_EQ(Meta(ws), R"({"query":"","rawType":"webSearch"})");
  types::ToolCall ws2 = Map(R"({"type":"webSearch","id":"w","query":" cats "})");
  EXPECT_EQ(ws2.content[0].text, "**Query:** cats");

  // An error item is "failed" whatever the phase; by the phase alone this one would be "complete".
  // An empty message is replaced by a fixed text, so the content is not blank.
  types::ToolCall err = Map(R"({"type":"error","id":"e","message":""})");
  EXPECT_EQ(err.title, "error");
  EXPECT_EQ(err.status, "failed");
  EXPECT_EQ(err.content[0].text, "codex item error");
}

TEST(CodexToolItems, CollaborationCalls) {
  // 100 characters are more than the 80 the title keeps, so the title ends in "..." while the
  // content still carries the whole prompt.
  const std::string prompt(100, 'p');
  types::ToolCall spawn = Map(R"({"type":"collabToolCall","id":"k","tool":"spawnAgent",)"
                              R"("receiverThreadIds":["","t2"],"model":"m","prompt":")" +
                              prompt + R"(","status":"completed"})");
  // The empty receiver id is skipped, which leaves t2 as the only name. Two spaces part the model
  // from the prompt.
  EXPECT_EQ(spawn.title, "Spawn t2 (m)  " + std::string(80, 'p') + "...");
  EXPECT_EQ(spawn.kind, "task");
  ASSERT_EQ(spawn.content.size(), 1u);
  EXPECT_EQ(spawn.content[0].text, prompt);
  const boost::json::object& meta = spawn.meta.get().as_object();
  EXPECT_EQ(meta.at("model").as_string(), "m");
  EXPECT_FALSE(meta.contains("reasoningEffort"));
  EXPECT_EQ(meta.at("status").as_string(), "complete");
  // These keys are present even when the item lacks them, as senderThreadId and agentsStates do
  // here, whereas reasoningEffort is left out when absent.
  for (const char* key : {"type", "tool", "senderThreadId", "receiverThreadIds", "agentsStates"}) {
    EXPECT_TRUE(meta.contains(key)) << key;
  }

  // A wait shows its prompt neither in the title nor in the content. With no receivers the title
  // ends after "for", and the meta holds null instead of an empty array.
  types::ToolCall wait = Map(R"({"type":"collabToolCall","id":"k","tool":"wait","prompt":"x"})");
  EXPECT_EQ(wait.title, "Waiting for");
  EXPECT_TRUE(wait.content.empty());
  EXPECT_TRUE(wait.meta.get().as_object().at("receiverThreadIds").is_null());
  // With a capital W the title is the tool name as given, yet the prompt still stays out of the
  // content.
  types::ToolCall wait2 = Map(R"({"type":"collabToolCall","id":"k","tool":"Wait","prompt":"x"})");
  EXPECT_EQ(wait2.title, "Wait");
  EXPECT_TRUE(wait2.content.empty());
}

TEST(CodexToolItems, ItemsTheLibraryDoesNotKnow) {
  // The namespace is trimmed, null arguments are left out of the meta, an image counts as content
  // through its URL, and the blank text entry is dropped.
  types::ToolCall dyn = Map(
      R"({"type":"dynamicToolCall","id":"d","tool":"t","namespace":" ns ","arguments":null,)"
      R"("contentItems":[{"type":"image","imageUrl":"http://x/y.png"},{"text":" "}],"success":true})");
  EXPECT_EQ(dyn.title, "t");
  ASSERT_EQ(dyn.content.size(), 1u);
  EXPECT_EQ(dyn.content[0].text, "http://x/y.png");
  EXPECT_EQ(Meta(dyn),
            R"({"namespace":"ns","rawType":"dynamicToolCall","success":true,"tool":"t"})");
  // Arguments given as an object are stored as JSON text inside a string, hence the escaped
  // quotes. The missing tool name gives a default title but "" in the meta.
  types::ToolCall dyn2 =
      Map(R"({"type":"dynamicToolCall","id":"d","arguments":{"a":1},"durationMs":5})");
  EXPECT_EQ(dyn2.title, "dynamic tool");
  EXPECT_EQ(Meta(dyn2),
            R"({"arguments":"{\"a\":1}","durationMs":5,"rawType":"dynamicToolCall","tool":""})");

  // Texts are joined by an empty line and blank ones skipped, but run ids are collected apart from
  // the texts: the blank fragment still adds its "r1", and the last one, having no id, adds none.
  types::ToolCall hook =
      Map(R"({"type":"hookPrompt","id":"h","fragments":[)"
          R"({"text":"a","hookRunId":"r1"},{"text":" ","hookRunId":"r1"},{"text":"b"}]})");
  EXPECT_EQ(hook.content[0].text, "a\n\nb");
  EXPECT_EQ(Meta(hook), R"({"hookRunIds":["r1","r1"],"rawType":"hookPrompt"})");

  // The empty result gives no content entry, so the path comes straight after the trimmed prompt.
  types::ToolCall img = Map(R"({"type":"imageGeneration","id":"i","status":"completed",)"
                            R"("revisedPrompt":" cat ","result":"","savedPath":"/tmp/c.png"})");
  ASSERT_EQ(img.content.size(), 2u);
  EXPECT_EQ(img.content[0].text, "cat");
  EXPECT_EQ(img.content[1].text, "/tmp/c.png");

  // A tool-like unknown item that does not decode is no tool call, but still a tool item.
  ct::ThreadItemPtr bad = Item(R"({"type":"dynamicToolCall","id":"d","tool":7})");
  EXPECT_FALSE(MapToolItem(*bad, false));
  EXPECT_TRUE(IsToolItem(*bad));
  // None of these is a tool item, so the started phase gives no tool call either. The last has a
  // type made up for the test.
  for (const char* json :
       {R"({"type":"agentMessage","id":"a","text":"x"})", R"({"type":"reasoning","id":"r"})",
        R"({"type":"somethingNew","id":"s"})"}) {
    ct::ThreadItemPtr item = Item(json);
    EXPECT_FALSE(IsToolItem(*item)) << json;
    EXPECT_FALSE(MapToolItem(*item, true)) << json;
  }
}

TEST(CodexToolItems, TruncateRunesCountsCodePoints) {
  EXPECT_EQ(TruncateRunes("  \u00e9\u00e9\u00e9  ", 2), "\u00e9\u00e9...");
  EXPECT_EQ(TruncateRunes(" abc ", 3), "abc");
  EXPECT_EQ(TruncateRunes("abc", 0), "abc");
}

}  // namespace
}  // namespace velnor::agent::codex
