// Tool kinds of the tool names and the summaries derived from tool inputs.
#include "server/internal/agent/claude/internal/tools.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::agent::claude {
namespace {

// The summary as one compact JSON text: {"title", "meta", "locations", "content"}, the
// lists and meta left out when empty, so a case states everything it expects at once.
std::string Render(const ToolCallSummary& s) {
  // The keys go in as title, meta, locations, content, and the expected texts are compared
  // character by character, so this order matters. The title is written even when empty, as the
  // TaskUpdate cases show.
  boost::json::object o;
  o["title"] = s.title;
  // The expected texts list the meta keys alphabetically, whatever order the summarisers set them
  // in.
  if (!s.meta.empty()) o["meta"] = s.meta.ToObject();
  if (!s.locations.empty()) {
    boost::json::array a;
    for (const auto& l : s.locations) a.push_back(types::ToJson(l));
    o["locations"] = std::move(a);
  }
  if (!s.content.empty()) {
    boost::json::array a;
    for (const auto& c : s.content) a.push_back(types::ToJson(c));
    o["content"] = std::move(a);
  }
  return base::json::Write(o);
}

// The meta {"input": input} of the fallback, in rendered form.
std::string InputMeta(std::string_view input) {
  // The input is quoted because the meta holds it as text: "{}" gives "meta":{"input":"{}"}. The
  // brace closes the meta only, so each case adds the one that ends the summary.
  return R"("meta":{"input":)" + base::json::QuoteString(input) + "}";
}

// Covers differences in case, outer spaces and separators as well as the plain names.
// "NotebookEdit" is "other" because names match as a whole, not by a part such as "edit".
TEST(ToolKind, NamesMapOntoKinds) {
  struct Case {
    std::string name;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{
           {"Bash", "execute"},
           {"  bash\t", "execute"},
           {"BASH", "execute"},
           {"execute", "execute"},
           {"Web_Search", "web_search"},
           {"web-search", "web_search"},
           {"WebSearch", "web_search"},
           {"Agent", "task"},
           {"TaskCreate", "task"},
           {"task_update", "task"},
           {"Task", "task"},
           {"NotebookEdit", "other"},
           {"LS", "other"},
           {"", "other"},
           {"Read", "read"},
           {"Write", "edit"},
           {"MultiEdit", "edit"},
           {"Edit", "edit"},
           {"Delete", "delete"},
           {"Rename", "move"},
           {"Move", "move"},
           {"Glob", "search"},
           {"Grep", "search"},
           {"search", "search"},
           {"think", "think"},
           {"update_plan", "think"},
           {"EnterPlanMode", "think"},
           {"ExitPlanMode", "think"},
           {"WebFetch", "fetch"},
           {"fetch", "fetch"},
           {"switch_mode", "switch_mode"},
           {"AskUserQuestion", "ask_user"},
           {"TodoWrite", "todo"},
           {"todos", "todo"},
           {"TaskGet", "task"},
           {"TaskList", "task"},
       }) {
    EXPECT_EQ(MapToolKind(c.name), c.kind) << c.name;
  }
  // Puts trimming, lower-casing and the removal of both separators into one check; the trailing
  // "X" shows that an unknown name is normalised too.
  EXPECT_EQ(NormalizeToolName(" Web_Search-X "), "websearchx");
}

// Checks the name test and the status mapping on which the task-list summaries rest.
TEST(ToolKind, TaskListNamesAndStatuses) {
  for (std::string_view name : {"TaskGet", "task_list", "TASKCREATE", " Task-Update "}) {
    EXPECT_TRUE(IsTaskListToolName(name)) << name;
  }
  // "Task" and "Agent" have the same kind as the task-list tools, and "TaskStop" has the same
  // prefix; neither is enough.
  for (std::string_view name : {"Task", "Agent", "TodoWrite", "TaskStop", ""}) {
    EXPECT_FALSE(IsTaskListToolName(name)) << name;
  }
  struct Case {
    std::string in, out;
  };
  // The last three rows expect the empty string, meaning no mapping. "in-progress" is among them
  // because only the joined and underscore spellings are known.
  for (const Case& c : std::vector<Case>{
           {"done", "complete"},
           {" Complete ", "complete"},
           {"completed", "complete"},
           {"error", "failed"},
           {"FAILED", "failed"},
           {"running", "running"},
           {"inprogress", "running"},
           {"in_progress", "running"},
           {"canceled", "cancelled"},
           {"Cancelled", "cancelled"},
           {"pending", ""},
           {"in-progress", ""},
           {"", ""},
       }) {
    EXPECT_EQ(NormalizeTaskListStatus(c.in), c.out) << c.in;
  }
}

// One call and its expected summary. Name and input go to SummarizeToolCall unchanged, so padding
// in them is part of the case.
struct SummaryCase {
  std::string name;
  std::string input;
  std::string want;  // Render of the summary
};

// Runs the cases through the public entry point, so the choice of summariser is tested together
// with its result.
void CheckSummaries(const std::vector<SummaryCase>& cases) {
  for (const SummaryCase& c : cases) {
    // EXPECT_EQ lets the later cases run after a mismatch, and the message names the call, since
    // the line number is the same for each case.
    EXPECT_EQ(Render(SummarizeToolCall(c.name, c.input)), c.want) << c.name << " with " << c.input;
  }
}

// Blank input leaves the title alone, with the spaces of " Read " kept. For the kinds without a
// summariser the meta holds the trimmed input: " {"x":1} " loses its outer spaces.
TEST(ToolSummary, BlankInputAndKindsWithoutSummary) {
  CheckSummaries({
      {"Bash", "", R"({"title":"Bash"})"},
      {" Read ", " \n\t", R"({"title":" Read "})"},
      {"NotebookEdit", R"( {"x":1} )",
       R"({"title":"NotebookEdit",)" + InputMeta(R"({"x":1})") + "}"},
      {"WebFetch", R"({"url":"u"})", R"({"title":"WebFetch",)" + InputMeta(R"({"url":"u"})") + "}"},
      {"ExitPlanMode", "{}", R"({"title":"ExitPlanMode",)" + InputMeta("{}") + "}"},
  });
}

// Follows one path from input to title, meta, location and content, and checks which inputs end in
// the fallback.
TEST(ToolSummary, PathTools) {
  // In a raw string "\\" is the JSON escape for one backslash, so the decoded path is
  // C:\repo\src\main.go and its title "main.go".
  const std::string read = R"({"file_path":"C:\\repo\\src\\main.go"})";
  // An empty old text with a new one still makes a diff; this input is used again below under a
  // name that gets none.
  const std::string edit_new = R"({"file_path":"/r/a.txt","old_string":"","new_string":"x"})";
  // With both texts empty there is nothing to compare, so title and location remain but the
  // content is left out.
  const std::string edit_empty = R"({"file_path":"/r/a.txt","old_string":"","new_string":""})";
  // The spaces around the path disappear from meta, location and diff, and the true flag adds
  // "replaceAll" to the meta.
  const std::string edit_all =
      R"({"file_path":" /r/b.txt ","old_string":"a","new_string":"b","replace_all":true})";
  const std::string write_empty = R"({"file_path":"/r/w.txt","content":""})";
  // The leading space and the line end of the content must come through unchanged, unlike the
  // path, which is trimmed.
  const std::string write = R"({"file_path":"/r/w.txt","content":" hi\n"})";
  // A number where the path should be a string makes the decode fail, which gives the same
  // fallback as the array "[1]" below.
  const std::string bad_type = R"({"file_path":3})";
  // The drive and share cases work alike: "\\host\share\" loses its last separator, then its
  // volume, and the empty rest is reported as a backslash, which SummarizePath turns down.
  // "src/dir/" does name an element, so its title is "dir" while the path keeps its slash.
  CheckSummaries({
      {"Read", read,
       R"({"title":"main.go","meta":{"filePath":"C:\\repo\\src\\main.go","input":)" +
           base::json::QuoteString(read) + R"(},"locations":[{"path":"C:\\repo\\src\\main.go"}]})"},
      // Paths that name no element fall back to the tool name.
      {"Read", R"({"file_path":"C:\\"})",
       R"({"title":"Read",)" + InputMeta(R"({"file_path":"C:\\"})") + "}"},
      {"Read", R"({"file_path":"///"})",
       R"({"title":"Read",)" + InputMeta(R"({"file_path":"///"})") + "}"},
      {"Read", R"({"file_path":"."})",
       R"({"title":"Read",)" + InputMeta(R"({"file_path":"."})") + "}"},
      {"Read", R"({"file_path":"\\\\host\\share\\"})",
       R"({"title":"Read",)" + InputMeta(R"({"file_path":"\\\\host\\share\\"})") + "}"},
      {"Read", R"({"file_path":"  "})",
       R"({"title":"Read",)" + InputMeta(R"({"file_path":"  "})") + "}"},
      {"Read", bad_type, R"({"title":"Read",)" + InputMeta(bad_type) + "}"},
      {"Read", "[1]", R"({"title":"Read",)" + InputMeta("[1]") + "}"},
      {"Read", R"({"file_path":"src/dir/"})",
       R"({"title":"dir","meta":{"filePath":"src/dir/","input":)" +
           base::json::QuoteString(R"({"file_path":"src/dir/"})") +
           R"(},"locations":[{"path":"src/dir/"}]})"},
      {"Edit", edit_new,
       R"({"title":"a.txt","meta":{"filePath":"/r/a.txt","input":)" +
           base::json::QuoteString(edit_new) +
           R"(},"locations":[{"path":"/r/a.txt"}],)"
           R"("content":[{"type":"diff","path":"/r/a.txt","oldText":"","newText":"x"}]})"},
      {"Edit", edit_empty,
       R"({"title":"a.txt","meta":{"filePath":"/r/a.txt","input":)" +
           base::json::QuoteString(edit_empty) + R"(},"locations":[{"path":"/r/a.txt"}]})"},
      {"MultiEdit", edit_all,
       R"({"title":"b.txt","meta":{"filePath":"/r/b.txt","input":)" +
           base::json::QuoteString(edit_all) +
           R"(,"replaceAll":true},"locations":[{"path":"/r/b.txt"}],)"
           R"("content":[{"type":"diff","path":"/r/b.txt","oldText":"a","newText":"b"}]})"},
      {"Write", write_empty,
       R"({"title":"w.txt","meta":{"filePath":"/r/w.txt","input":)" +
           base::json::QuoteString(write_empty) + R"(},"locations":[{"path":"/r/w.txt"}]})"},
      {"Write", write,
       R"({"title":"w.txt","meta":{"filePath":"/r/w.txt","input":)" +
           base::json::QuoteString(write) +
           R"(},"locations":[{"path":"/r/w.txt"}],)"
           R"("content":[{"type":"text","text":" hi\n","path":"/r/w.txt","changeKind":"add"}]})"},
      // Content goes by the plain lower-cased name: "multi_edit" is an edit kind but no diff.
      {"multi_edit", edit_new,
       R"({"title":"a.txt","meta":{"filePath":"/r/a.txt","input":)" +
           base::json::QuoteString(edit_new) + R"(},"locations":[{"path":"/r/a.txt"}]})"},
  });
}

// A successful summary here has no "input" in its meta, so the presence of that key tells the
// fallback cases from the others.
TEST(ToolSummary, ExecuteAndSearch) {
  // The description "d" does not save the call: a blank command leads to the fallback first.
  const std::string blank_cmd = R"({"command":"  ","description":"d"})";
  // The command is fine, but the wrong type of timeout makes the whole decode fail, so "ls" shows
  // only inside the raw input.
  const std::string bad = R"({"command":"ls","timeout":"soon"})";
  // The blank pattern is passed over and the absent query is empty, so the path supplies title and
  // meta.
  const std::string blank_grep = R"({"pattern":"  ","path":"src"})";
  // Pattern and query are blank and the path is absent, so no key is left and the tool name
  // becomes the title.
  const std::string none = R"({"pattern":"","query":" "})";
  CheckSummaries({
      {"Bash", R"({"command":" ls -la "})",
       R"({"title":"Run command","meta":{"command":"ls -la"}})"},
      {"Bash", R"({"command":"make","description":" Build it ","run_in_background":true})",
       R"({"title":"Build it","meta":{"command":"make","description":"Build it"}})"},
      {"Bash", blank_cmd, R"({"title":"Bash",)" + InputMeta(blank_cmd) + "}"},
      {"Bash", bad, R"({"title":"Bash",)" + InputMeta(bad) + "}"},
      {"Grep", blank_grep, R"({"title":"src","meta":{"path":"src"}})"},
      {"Glob", R"({"pattern":" *.go ","path":"src"})",
       R"({"title":" *.go ","meta":{"pattern":" *.go "}})"},
      {"search", R"({"query":"q","path":"p"})", R"({"title":"q","meta":{"query":"q"}})"},
      {"Grep", none, R"({"title":"Grep",)" + InputMeta(none) + "}"},
      {"Grep", R"({"pattern":true})",
       R"({"title":"Grep",)" + InputMeta(R"({"pattern":true})") + "}"},
  });
}

// Checks the checkbox lines and the cases in which the summary keeps only its default title and
// the raw input.
TEST(ToolSummary, Todos) {
  const std::string blank = R"({"todos":[{"content":" ","activeForm":"","status":"pending"}]})";
  // Item by item: the padded, mixed-case status counts as in progress and shows "Building"; the
  // second has no content and shows its active form, ticked; the third prefers "Ship" to
  // "Shipping"; the fourth has no text and is skipped; the fifth has no status and stays unticked.
  // That makes four lines.
  const std::string list =
      R"({"todos":[{"content":"Build","activeForm":"Building","status":" In_Progress "},)"
      R"({"content":"","activeForm":"Testing","status":"completed"},)"
      R"({"content":"Ship","activeForm":"Shipping","status":"pending"},)"
      R"({"content":"","activeForm":"","status":"completed"},)"
      R"({"content":"","activeForm":"Docs","status":""}]})";
  // An object in place of the array does not decode, so its "x" is not shown as an item.
  const std::string bad = R"({"todos":{"content":"x"}})";
  CheckSummaries({
      {"TodoWrite", blank, R"({"title":"todos",)" + InputMeta(blank) + "}"},
      {"TodoWrite", R"({"todos":[]})", R"({"title":"todos",)" + InputMeta(R"({"todos":[]})") + "}"},
      {"TodoWrite", bad, R"({"title":"todos",)" + InputMeta(bad) + "}"},
      {"TodoWrite", list,
       R"({"title":"todos","meta":{"input":)" + base::json::QuoteString(list) +
           R"(,"todoCount":4},"content":[{"type":"text","text":)" +
           base::json::QuoteString(
               "- [ ] Building _(in progress)_\n- [x] Testing\n- [ ] Ship\n- [ ] Docs") +
           "}]}"},
  });
}

// Covers the choice of the title and the repeated prompt for the calls that are not task-list
// tools.
TEST(ToolSummary, Tasks) {
  // After trimming, the prompt equals the description, so the content shows the text once while
  // the meta has it under both keys.
  const std::string same =
      R"({"description":"Fix it","prompt":" Fix it ","subagent_type":"coder"})";
  const std::string both = R"({"description":"Short","prompt":"Long prompt"})";
  // Without a description the prompt serves as the title, and it is still repeated as content.
  const std::string prompt_only = R"({"prompt":"Only prompt"})";
  // Here the call decodes but yields no text, and the result looks the same as for a failed
  // decode.
  const std::string empty = R"({"description":" "})";
  const std::string bad = R"({"prompt":1})";
  // Begins with a comma and ends with the brace of the whole summary, so the text before it must
  // stop right after the meta.
  auto text = [](std::string_view t) {
    return R"(,"content":[{"type":"text","text":)" + base::json::QuoteString(t) + "}]}";
  };
  CheckSummaries({
      {"Task", same,
       R"({"title":"Fix it","meta":{"description":"Fix it","input":)" +
           base::json::QuoteString(same) + R"(,"prompt":"Fix it","subagentType":"coder"})" +
           text("**Subagent:** coder\n\n**Description:** Fix it")},
      {"Agent", both,
       R"({"title":"Short","meta":{"description":"Short","input":)" +
           base::json::QuoteString(both) + R"(,"prompt":"Long prompt"})" +
           text("**Description:** Short\n\n**Prompt:**\nLong prompt")},
      {"Task", prompt_only,
       R"({"title":"Only prompt","meta":{"input":)" + base::json::QuoteString(prompt_only) +
           R"(,"prompt":"Only prompt"})" + text("**Prompt:**\nOnly prompt")},
      {"Task", empty, R"({"title":"task",)" + InputMeta(empty) + "}"},
      {"Task", bad, R"({"title":"task",)" + InputMeta(bad) + "}"},
  });
}

// Each of the four tools has its own default title: "TaskList", "TaskGet", "task" and, for
// TaskUpdate, an empty one.
TEST(ToolSummary, TaskListTools) {
  // The blank subject gives way to the active form "Writing" as title. The description differs
  // from it and therefore becomes content, trimmed.
  const std::string create =
      R"({"subject":" ","description":" Write the docs ","activeForm":"Writing"})";
  // The description is itself the title, so no content item repeats it.
  const std::string create_same = R"({"description":"Docs"})";
  // The id is trimmed to "7", and "Done" becomes the status "complete".
  const std::string update = R"({"taskId":" 7 ","status":"Done"})";
  // "pending" has no mapping, so the id is there but taskStatus is missing.
  const std::string update_pending = R"({"taskId":"7","status":"pending"})";
  const std::string get = R"({"taskId":"3"})";
  // The number 3 is not accepted as an id: TaskGet and TaskUpdate keep their default titles and
  // add no taskId.
  const std::string bad_id = R"({"taskId":3})";
  // TaskList takes nothing from its input, so the unrelated key "x" just shows up in the raw text.
  CheckSummaries({
      {"TaskList", R"({"x":[1]})", R"({"title":"TaskList",)" + InputMeta(R"({"x":[1]})") + "}"},
      {"TaskGet", get,
       R"({"title":"TaskGet","meta":{"input":)" + base::json::QuoteString(get) +
           R"(,"taskId":"3"}})"},
      {"TaskGet", bad_id, R"({"title":"TaskGet",)" + InputMeta(bad_id) + "}"},
      {"TaskCreate", create,
       R"({"title":"Writing","meta":{"activeForm":"Writing","description":"Write the docs",)"
       R"("input":)" +
           base::json::QuoteString(create) +
           R"(},"content":[{"type":"text","text":"Write the docs"}]})"},
      {"TaskCreate", create_same,
       R"({"title":"Docs","meta":{"description":"Docs","input":)" +
           base::json::QuoteString(create_same) + "}}"},
      {"TaskCreate", R"({"subject":[]})",
       R"({"title":"task",)" + InputMeta(R"({"subject":[]})") + "}"},
      {"TaskCreate", "{}", R"({"title":"task",)" + InputMeta("{}") + "}"},
      {"TaskUpdate", update,
       R"({"title":"","meta":{"input":)" + base::json::QuoteString(update) +
           R"(,"taskId":"7","taskStatus":"complete"}})"},
      {"TaskUpdate", update_pending,
       R"({"title":"","meta":{"input":)" + base::json::QuoteString(update_pending) +
           R"(,"taskId":"7"}})"},
      {"TaskUpdate", bad_id, R"({"title":"",)" + InputMeta(bad_id) + "}"},
  });
}

// Checks the Markdown of both summaries and the titles they use when the input gives none.
TEST(ToolSummary, AskUserAndWebSearch) {
  // Of the three options the one with a blank label is dropped. "A" has a description and is set
  // in bold, "B" has none and stays plain.
  const std::string one = R"({"questions":[{"question":"Which?","header":" Pick ",)"
                          R"("options":[{"label":"A","description":"first"},{"label":" "},)"
                          R"({"label":"B"}],"multiSelect":true}]})";
  // With a single question and no header, the trimmed question becomes the title and the block
  // starts with a bare "**Q1**".
  const std::string one_no_header = R"({"questions":[{"question":" Which? "}]})";
  // Two questions keep the title "ask user" although the first has a header. The second has no
  // text but still counts and gets its "**Q2**" line.
  const std::string two = R"({"questions":[{"question":"One?","header":"H"},{"question":""}]})";
  // An empty list gives no questionCount of 0; the summary looks the same as for the input below,
  // which does not decode.
  const std::string none = R"({"questions":[]})";
  const std::string bad = R"({"questions":[{"multiSelect":"yes"}]})";
  // Query and domain lists each give a meta entry and a paragraph; the domains are joined with a
  // comma and a space.
  const std::string search =
      R"({"query":" cats ","allowed_domains":["a.com","b.org"],"blocked_domains":["c.net"]})";
  const std::string search_empty = R"({"query":" "})";
  // A string where a list belongs fails the decode, so "a.com" appears in the raw input only.
  const std::string search_bad = R"({"allowed_domains":"a.com"})";
  auto text = [](std::string_view t) {
    return R"(,"content":[{"type":"text","text":)" + base::json::QuoteString(t) + "}]}";
  };
  CheckSummaries({
      {"AskUserQuestion", one,
       R"({"title":"Pick","meta":{"input":)" + base::json::QuoteString(one) +
           R"(,"questionCount":1})" +
           text("**Q1 \u00b7 Pick**\nWhich?\n_Multiple selection allowed._\n- **A**: first\n- B")},
      {"AskUserQuestion", one_no_header,
       R"({"title":"Which?","meta":{"input":)" + base::json::QuoteString(one_no_header) +
           R"(,"questionCount":1})" + text("**Q1**\nWhich?")},
      {"AskUserQuestion", two,
       R"({"title":"ask user","meta":{"input":)" + base::json::QuoteString(two) +
           R"(,"questionCount":2})" + text("**Q1 \u00b7 H**\nOne?\n\n**Q2**")},
      {"AskUserQuestion", none, R"({"title":"ask user",)" + InputMeta(none) + "}"},
      {"AskUserQuestion", bad, R"({"title":"ask user",)" + InputMeta(bad) + "}"},
      {"WebSearch", search,
       R"({"title":"cats","meta":{"allowedDomains":["a.com","b.org"],)"
       R"("blockedDomains":["c.net"],"input":)" +
           base::json::QuoteString(search) + R"(,"query":"cats"})" +
           text("**Query:** cats\n\n**Allowed domains:** a.com, b.org\n\n"
                "**Blocked domains:** c.net")},
      {"web_search", search_empty, R"({"title":"web search",)" + InputMeta(search_empty) + "}"},
      {"WebSearch", search_bad, R"({"title":"web search",)" + InputMeta(search_bad) + "}"},
  });
}

}  // namespace
}  // namespace velnor::agent::claude
