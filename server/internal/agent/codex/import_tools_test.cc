// Recorded tool calls of a Codex session: classification, titles, meta and content, calls
// unwrapped from the JavaScript "exec" tool, and outputs applied to the stored call.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/codex/internal/import.h"

namespace velnor::agent::codex {
namespace {

namespace bj = boost::json;

// Feeds small recorded payloads through the import functions and checks the calls that result.
// FunctionCall and Exec build the two payload types under the id c1, and Store puts a parsed call
// into one exchange at position 0, 0, so that an output payload naming c1 finds it. The output
// tests therefore run in the order of a real import: parse, store, apply, then read the stored
// call back. The scanners and the output readers are also called directly, where the exact text or
// offset matters.
bj::object O(std::string_view text) { return base::json::Parse(text).value().as_object(); }

std::string MetaText(const types::ToolCall& c, std::string_view key) {
  const bj::object* m = c.meta.object();
  if (m == nullptr || !m->contains(key)) return "<none>";
  const bj::value& v = m->at(key);
  return v.is_string() ? std::string(v.get_string()) : base::json::Write(v, {.sort_keys = true});
}

// The arguments are stored as a string of JSON text rather than as an object, so these calls also
// cover the decoding of that string.
bj::object FunctionCall(std::string_view name, std::string_view args) {
  bj::object o{{"type", "function_call"}, {"name", name}, {"call_id", "c1"}};
  o["arguments"] = args;
  return o;
}
// The program is the raw input text, and the name exec together with this type is what makes the
// parser try to unwrap it.
bj::object Exec(std::string_view program) {
  return bj::object{
      {"type", "custom_tool_call"}, {"name", "exec"}, {"call_id", "c1"}, {"input", program}};
}

// The mixed names pin the order of the rules and the clean-up: shell_edit must be an edit although
// it contains shell, and " Update_Plan " matches only after trimming and lowercasing.
TEST(ImportedToolKind, FirstMatchingRule) {
  for (auto [name, kind] :
       std::vector<std::pair<std::string, std::string>>{{"apply_patch", "edit"},
                                                        {"MultiEdit", "edit"},
                                                        {"write_file", "edit"},
                                                        {"exec", "execute"},
                                                        {"write_stdin", "execute"},
                                                        {"local_shell", "execute"},
                                                        {"run_command", "execute"},
                                                        {"web__run", "web_search"},
                                                        {"web_search", "web_search"},
                                                        {" Update_Plan ", "think"},
                                                        {"request_user_input", "ask_user"},
                                                        {"spawn_agent", "other"},
                                                        {"", "other"},
                                                        {"shell_edit", "edit"}}) {
    EXPECT_EQ(ImportedCodexToolKind(name), kind) << name;
  }
}

TEST(ImportedToolCall, RecognisedCalls) {
  struct Case {
    std::string name;
    bj::object payload;
    std::string default_shell;
    // When this is false the remaining fields are left empty, because there is no call to compare
    // them with.
    bool imported;
    std::string kind, title, command, tool, input;
  };
  // In the login row, cmd is echo 'hi' and login is false, so the default shell bash is joined
  // with -c and each inner quote turns into '\''. In the single-quoted row the key gets its quotes
  // but 'ls' is not JSON, so the argument is null, there is no command or input, and the title
  // falls back to the tool's name.
  const std::vector<Case> cases = {
      {"shell with word list has no command", FunctionCall("shell", R"({"command":["ls","-l"]})"),
       "", true, "execute", "shell", "<none>", "<none>", R"({"command":["ls","-l"]})"},
      {"shell with text command", FunctionCall("shell", R"({"command":" ls -l "})"), "", true,
       "execute", "ls -l", "ls -l", "<none>", R"({"command":" ls -l "})"},
      {"exec_command unwrapped keeps the command alone",
       FunctionCall("exec_command", R"({"cmd":"make","shell":"zsh"})"), "bash", true, "execute",
       "make", "make", "<none>", R"({"cmd":"make","shell":"zsh"})"},
      {"spawn_agent is not imported", FunctionCall("spawn_agent", "{}"), "", false},
      {"web search needs exec", FunctionCall("web_search", R"({"search_query":[{"q":"x"}]})"), "",
       false},
      {"spawn_agent through exec",
       Exec(R"(const r = await tools.spawn_agent({agent_type: "explorer", message: "look"});)"), "",
       true, "other", "spawn_agent", "<none>", "spawn_agent",
       R"({"agent_type":"explorer","message":"look"})"},
      {"exec_command through exec with login false",
       Exec(R"(await tools.exec_command({"cmd": "echo 'hi'", login: false}))"), "bash", true,
       "execute", R"(bash -c 'echo '\''hi'\''')", R"(bash -c 'echo '\''hi'\''')", "exec_command",
       R"({"cmd":"echo 'hi'","login":false})"},
      {"single-quoted value gives a null argument",
       Exec(R"(await tools.exec_command({cmd: 'ls'}))"), "bash", true, "execute", "exec_command",
       "<none>", "exec_command", "<none>"},
      {"tools. inside a string is not a call", Exec(R"js(print("tools.x(1)"))js"), "", true,
       "execute", "exec", "<none>", "<none>", R"js(print("tools.x(1)"))js"},
      {"web search through exec",
       Exec(R"(tools.web__run({open: [{ref_id: "turn0"}], search_query: [{q: "  "}]}))"), "", true,
       "web_search", "turn0", "<none>", "web__run",
       R"({"open":[{"ref_id":"turn0"}],"search_query":[{"q":"  "}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseImportedCodexToolCall(c.payload, 1, c.default_shell);
    ASSERT_EQ(got.has_value(), c.imported);
    // Rows that expect no call end here; reading got below would not be valid for them.
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->title, c.title);
    // None of the payloads carries a status, so each imported call has to come out as running.
    EXPECT_EQ(got->status, "running");
    EXPECT_EQ(MetaText(*got, "rawType"), std::string(c.payload.at("type").as_string()));
    EXPECT_EQ(MetaText(*got, "command"), c.command);
    EXPECT_EQ(MetaText(*got, "tool"), c.tool);
    EXPECT_EQ(MetaText(*got, "input"), c.input);
  }
}

TEST(ImportedToolCall, CallIdsAndStatus) {
  // With no call_id, id or timestamp, the index 7 is the last resort for the id.
  auto unnamed = ParseImportedCodexToolCall(O(R"({"type":"function_call","name":"shell"})"), 7);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->call_id, "codex-import-tool-7");
  // The timestamp takes precedence over the index, so 7 must not show up in this id.
  auto stamped = ParseImportedCodexToolCall(
      O(R"({"type":"function_call","name":"shell","timestamp":"T1","status":"Completed"})"), 7);
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->call_id, "codex-import-tool-T1");
  EXPECT_EQ(stamped->status, "complete");
  // With call_id missing, id is used and trimmed from " i " to "i"; the status is matched without
  // regard to case.
  auto failed = ParseImportedCodexToolCall(
      O(R"({"type":"function_call","id":" i ","name":"shell","status":"ERROR"})"), 1);
  EXPECT_EQ(failed->call_id, "i");
  EXPECT_EQ(failed->status, "failed");
  // A message is not a tool call, even when it carries a tool's name.
  EXPECT_FALSE(ParseImportedCodexToolCall(O(R"({"type":"message","name":"shell"})"), 1));
}

TEST(ImportedToolCall, EditsFromPatchesVariablesAndFields) {
  // A constant holding the patch, passed by name to apply_patch.
  auto via_var = ParseImportedCodexToolCall(
      Exec("const p = \"*** Begin Patch\\n*** Update File: src/a.cc\\n@@\\n-x\\n+y\\n*** End "
           "Patch\";\nawait tools.apply_patch(p);"),
      1);
  ASSERT_TRUE(via_var);
  EXPECT_EQ(via_var->kind, "edit");
  EXPECT_EQ(via_var->title, "a.cc");
  ASSERT_EQ(via_var->locations.size(), 1u);
  EXPECT_EQ(via_var->locations[0].path, "src/a.cc");
  ASSERT_EQ(via_var->content.size(), 1u);
  // The escapes in the constant have to be decoded into real line breaks before the patch can be
  // split into lines, and the file header is then written out as a pair of diff lines.
  EXPECT_EQ(via_var->content[0].text, "--- a/src/a.cc\n+++ b/src/a.cc\n@@\n-x\n+y");

  // The argument is a function call, so no string can be found for it. The call is still imported
  // as an edit, but with a null input and therefore no content.
  auto via_func = ParseImportedCodexToolCall(Exec("await tools.apply_patch(makePatch())"), 1);
  ASSERT_TRUE(via_func);
  EXPECT_EQ(via_func->kind, "edit");
  EXPECT_EQ(MetaText(*via_func, "tool"), "apply_patch");
  EXPECT_TRUE(via_func->content.empty());

  auto custom = ParseImportedCodexToolCall(
      O(R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c","input":"*** Add File: x/n.md\n+hi\n*** Delete File: old.md"})"),
      1);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->title, "apply_patch");  // two files: the name stays the title
  EXPECT_EQ(custom->locations.size(), 2u);

  // This input has fields instead of a patch, so the title is the whole file_path; shortening to
  // the base name applies to a single patch location.
  auto fields = ParseImportedCodexToolCall(
      FunctionCall("edit_file", R"({"file_path":"/r/f.txt","old_string":"a","new_string":"b"})"),
      1);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->title, "/r/f.txt");
  ASSERT_EQ(fields->content.size(), 1u);
  // The old and new strings give a structured diff, which replaces the raw input text.
  EXPECT_EQ(fields->content[0].type, "diff");
  EXPECT_EQ(fields->content[0].old_text, std::optional<std::string>("a"));

  // Neither a patch nor a structured edit can be read from this input, so its text remains as the
  // content.
  auto fallback = ParseImportedCodexToolCall(FunctionCall("edit_notes", R"({"note":1})"), 1);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->content.size(), 1u);
  EXPECT_EQ(fallback->content[0].text, R"({"note":1})");
}

TEST(ImportedJavaScript, Scanners) {
  // The quoted "tools.a" starts at offset 5 and is skipped as part of its string; the next match
  // starts at 17, after the two letters at 15 and 16.
  EXPECT_EQ(ImportedCodexToolCallIndex(R"(x = "tools.a"; mytools.run())"), 17);
  EXPECT_EQ(ImportedCodexToolCallIndex("no call"), -1);
  // The escaped quote does not end the string, so the whole text is one literal and holds no call.
  EXPECT_EQ(ImportedCodexToolCallIndex(R"('it\'s tools.')"), -1);
  // The brace inside "}" is not counted. The depth goes from 1 to 2 and back, and the tail after
  // the outer brace is left out.
  EXPECT_EQ(ImportedCodexBalancedJavaScriptValue(R"({a: {b: "}"}} tail)", 0, '{', '}'),
            std::optional<std::string>(R"({a: {b: "}"}})"));
  EXPECT_FALSE(ImportedCodexBalancedJavaScriptValue("{a: 1", 0, '{', '}'));
  // Covers a bare key, a key that already has quotes and a key with a blank before its colon. The
  // values true, null and x follow a colon and stay as they are.
  EXPECT_EQ(QuoteImportedJavaScriptObjectKeys(R"({a: true, "b": null, c_1 : x})"),
            R"({"a": true, "b": null, "c_1" : x})");
  // const is tried before let, so the second declaration is chosen, and its \n is decoded because
  // the literal is double-quoted.
  EXPECT_EQ(ImportedCodexJavaScriptVariable("let v = 'a'; const v = \"b\\n\";", "v"),
            std::optional<std::string>("b\n"));
  // Template strings are not evaluated; the placeholder is returned as text.
  EXPECT_EQ(ImportedCodexJavaScriptVariable("var v = `t ${x}`;", "v"),
            std::optional<std::string>("t ${x}"));
  // The initializer is a call, not a string literal, so there is no value to return.
  EXPECT_FALSE(ImportedCodexJavaScriptVariable("const v = f();", "v"));
}

TEST(ImportedToolOutput, TextsAndErrors) {
  struct Case {
    std::string name, output;
    std::string text;
    bool failed;
  };
  // In the blocks row, "\nb" brings its own line break, the empty block is skipped, and a break is
  // added before "c". In the is_error row there is no output member, so the JSON text itself is
  // returned.
  for (const Case& c : std::vector<Case>{
           {"plain", " ok ", "ok", false},
           {"exit code in metadata", R"({"output":"done","metadata":{"exit_code":1}})", "done",
            true},
           {"is_error", R"({"is_error":true})", R"({"is_error":true})", true},
           {"error text", R"({"output":"x","error":" boom "})", "x", true},
           {"exit zero", R"({"output":"x","exit_code":0})", "x", false},
           {"blocks", R"([{"type":"text","text":"a"},{"text":"\nb"},{"text":""},{"text":"c"}])",
            "a\nb\nc", false},
       }) {
    auto [text, failed] = ImportedCodexToolOutput(bj::string(c.output));
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
  }
  EXPECT_EQ(CleanImportedCodexExecOutput("Script completed\r\nWall time 1.2s\r\nOutput:\r\nhi\r\n"),
            "hi");
  // The third line is hi instead of "Output:", so the header is incomplete and must be kept.
  EXPECT_EQ(CleanImportedCodexExecOutput("Script completed\nWall time 1s\nhi"),
            "Script completed\nWall time 1s\nhi");
}

// One agent exchange holding the call, with its location.
struct Stored {
  std::vector<types::ImportedExchange> exchanges;
  ImportedToolLocations locations;
};
// The location is written by hand as the first aux entry of the first exchange, which is where the
// call was just put.
Stored Store(const types::ToolCall& call) {
  Stored s;
  s.exchanges.push_back({.role = "agent", .aux = {{.tool_call = call}}});
  s.locations[call.call_id] = {0, 0};
  return s;
}

TEST(ImportedToolOutput, AppliedToTheStoredCall) {
  // The later cases store this same parsed call again, so each of them starts from a call without
  // output.
  auto shell = ParseImportedCodexToolCall(FunctionCall("shell", R"({"command":"ls"})"), 1);
  Stored s = Store(*shell);
  const base::Time at = base::Time::FromUnix(1'800'000'000);
  // The failure comes from the payload's own status in capitals, since the output is plain text;
  // its line break must also be normalized.
  ApplyImportedCodexToolOutput(s.exchanges, s.locations,
                               O(R"({"call_id":"c1","status":"FAILED","output":"a\r\nb"})"), at);
  const types::ToolCall& done = *s.exchanges[0].aux[0].tool_call;
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(MetaText(done, "output"), "a\nb");
  ASSERT_EQ(done.content.size(), 1u);
  EXPECT_EQ(done.content[0].text, "a\nb");
  EXPECT_EQ(s.exchanges[0].timestamp, at);

  // No output member: the whole payload is the output.
  Stored whole = Store(*shell);
  // The empty time is zero and so leaves the exchange's timestamp alone.
  ApplyImportedCodexToolOutput(whole.exchanges, whole.locations, O(R"({"call_id":"c1"})"), {});
  EXPECT_EQ(MetaText(*whole.exchanges[0].aux[0].tool_call, "output"), R"({"call_id":"c1"})");
  EXPECT_EQ(whole.exchanges[0].aux[0].tool_call->status, "complete");

  // An unknown call id changes nothing.
  Stored other = Store(*shell);
  ApplyImportedCodexToolOutput(other.exchanges, other.locations, O(R"({"call_id":"zz"})"), at);
  EXPECT_EQ(*other.exchanges[0].aux[0].tool_call, *shell);
  // The time passed in is not zero, so this shows that the lookup fails before the timestamp is
  // touched.
  EXPECT_TRUE(other.exchanges[0].timestamp.IsZero());

  // An edit keeps its patch content.
  auto edit = ParseImportedCodexToolCall(
      FunctionCall("apply_patch", R"({"patch":"*** Add File: a\n+x"})"), 1);
  Stored e = Store(*edit);
  ApplyImportedCodexToolOutput(e.exchanges, e.locations, O(R"({"call_id":"c1","output":"ok"})"),
                               {});
  // The output "ok" must not replace the patch; it is found in meta only.
  EXPECT_EQ(e.exchanges[0].aux[0].tool_call->content, edit->content);
  EXPECT_EQ(MetaText(*e.exchanges[0].aux[0].tool_call, "output"), "ok");
}

TEST(ImportedToolOutput, AnswersToQuestions) {
  auto ask = ParseImportedCodexToolCall(
      FunctionCall("request_user_input",
                   R"({"questions":[{"id":"a","question":"A?"},{"id":"b","question":"B?"}]})"),
      1);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->kind, "ask_user");
  EXPECT_EQ(MetaText(*ask, "questions"),
            R"([{"id":"a","question":"A?"},{"id":"b","question":"B?"}])");
  Stored s = Store(*ask);
  // The output is JSON text inside a string, and the answer to b is an object that holds a list,
  // so both the parse and the recursive flattening are needed.
  ApplyImportedCodexToolOutput(
      s.exchanges, s.locations,
      O(R"({"call_id":"c1","output":"{\"answers\":{\"b\":{\"answers\":[\"x\",\" \",\"y\"]}}}"})"),
      {});
  // Question b stands at position 1, hence q_1; the blank entry is dropped from the joined text,
  // and the unanswered question a adds no key.
  EXPECT_EQ(MetaText(*s.exchanges[0].aux[0].tool_call, "answers"), R"({"q_1":"x, y"})");
}

TEST(ImportedToolLocations, RebuiltFromWhatRemains) {
  std::vector<types::ImportedExchange> ex = {
      {.role = "agent",
       .aux = {{.tool_call = types::ToolCall{.call_id = " a "}}, {.plan = types::PlanUpdate{}}}},
      {.role = "user"},
      {.role = "agent",
       .aux = {{.tool_call = types::ToolCall{.call_id = "b"}},
               {.tool_call = types::ToolCall{.call_id = "a"}},
               {.tool_call = types::ToolCall{.call_id = " "}}}},
  };
  // The id a occurs twice once blanks are trimmed, and the later place, exchange 2 and aux 1,
  // wins. The plan entry, the exchange without aux and the call with a blank id add nothing.
  ImportedToolLocations want{{"a", {2, 1}}, {"b", {2, 0}}};
  EXPECT_EQ(RebuildImportedCodexToolLocations(ex), want);
}

}  // namespace
}  // namespace velnor::agent::codex
