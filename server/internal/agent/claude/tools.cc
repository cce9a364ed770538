/*
 * Turns a tool call, given as a name and the raw text of its JSON input, into a short summary: a
 * title, meta entries, file locations and content items. SummarizeToolCall trims the input, stores
 * it under "input" in a base meta and picks a summariser by the kind that MapToolKind finds for
 * the normalised name. The summarisers decode the input into a record, then either extend that
 * base meta or build a new one from the values they pick out. Input that cannot be decoded is no
 * error: the summary then has a default title and the raw input.
 */
#include "server/internal/agent/claude/internal/tools.h"

#include <boost/json.hpp>

#include <map>
#include <optional>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/tool_inputs.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;
namespace json = base::json;

namespace {

// The inputs read here that have no record of their own in the client library.
struct PathInput {
  // Read, Write, Edit and MultiEdit share this one record, so a given call fills only some of the
  // fields; the rest stay empty or false, which is what SummarizePath tests for.
  std::string file_path;
  std::string old_string;
  std::string new_string;
  std::string content;
  bool replace_all = false;
};

// Pairs each JSON key with its member for json::DecodeText. The key strings belong to the input
// format, so renaming a member must leave them alone.
template <class V>
void Describe(V& v, PathInput& r) {
  v.Field("file_path", r.file_path);
  v.Field("old_string", r.old_string);
  v.Field("new_string", r.new_string);
  v.Field("content", r.content);
  v.Field("replace_all", r.replace_all);
}

struct SearchInput {
  std::string pattern;
  std::string query;
  std::string path;
};

template <class V>
void Describe(V& v, SearchInput& r) {
  v.Field("pattern", r.pattern);
  v.Field("query", r.query);
  v.Field("path", r.path);
}

struct TaskCreateInput {
  std::string subject;
  std::string description;
  std::string active_form;
};

// The key is "activeForm" in camel case, unlike the snake-case keys of the path tools, and the
// summary repeats this spelling in its meta.
template <class V>
void Describe(V& v, TaskCreateInput& r) {
  v.Field("subject", r.subject);
  v.Field("description", r.description);
  v.Field("activeForm", r.active_form);
}

// Serves both TaskGet and TaskUpdate; only the latter looks at the status. The id is a string, so
// an input with a numeric taskId does not decode.
struct TaskRefInput {
  std::string task_id;
  std::string status;
};

template <class V>
void Describe(V& v, TaskRefInput& r) {
  v.Field("taskId", r.task_id);
  v.Field("status", r.status);
}

// The fallback of every member: the tool name as title and the raw input as meta.
ToolCallSummary Fallback(std::string_view name, const base::json::Value& base_meta) {
  return ToolCallSummary{.title = std::string(name), .meta = base_meta};
}

// Accepts both separators whatever platform the server runs on, so "src/dir" and "C:\repo" split
// alike.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The length of a leading volume name by Windows rules: a drive ("C:") or the host and share
// of a UNC path ("\\host\share"); 0 when there is none.
size_t VolumeNameLength(std::string_view p) {
  // Needs a letter before the colon: "C:main.go" has a volume of length 2, "1:x" has none.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // The third character has to start a host name, and five characters make the shortest UNC
  // volume, as in "\\h\s".
  if (p.size() < 5 || !IsSeparator(p[0]) || !IsSeparator(p[1]) || IsSeparator(p[2])) return 0;
  size_t host_end = 3;
  while (host_end < p.size() && !IsSeparator(p[host_end])) ++host_end;
  // A host without a share is no volume: "\\host" and "\\host\" give 0, and so does
  // "\\host\\share" with its doubled separator.
  if (host_end + 1 >= p.size() || IsSeparator(p[host_end + 1])) return 0;
  // For "\\host\share\dir" the host ends at index 6 and the share at 12, so 12 is returned and
  // "\dir" is left to the caller.
  size_t share_end = host_end + 1;
  while (share_end < p.size() && !IsSeparator(p[share_end])) ++share_end;
  return share_end;
}

// The last element of a path by Windows rules (both separators, a volume belongs to no
// element, trailing separators ignored): "." for "", a backslash for a path of separators.
std::string WindowsBase(std::string_view p) {
  // Handled before the trimming so that "" and "/" stay apart: the first gives ".", the second
  // ends up empty below and gives a backslash.
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  // The volume goes before the search for the last separator; otherwise "C:" or a share name would
  // pass for an element. "C:\" is trimmed to "C:", loses its volume here and comes out as a
  // backslash.
  p.remove_prefix(VolumeNameLength(p));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

// Titles the call with the last element of its path and gives the full trimmed path as the
// location. Input that does not decode, or a path that names no element, leads to the fallback.
ToolCallSummary SummarizePath(std::string_view name, std::string_view input,
                              const base::json::Value& base_meta) {
  PathInput in;
  if (!json::DecodeText(input, &in)) return Fallback(name, base_meta);
  std::string path = base::Trimmed(in.file_path);
  if (path.empty()) return Fallback(name, base_meta);
  std::string title = base::Trimmed(WindowsBase(path));
  // WindowsBase answers with "." or a backslash when it finds no element. The empty test catches
  // an element made of spaces alone, as in "a/ /".
  if (title.empty() || title == "." || title == "\\") return Fallback(name, base_meta);

  ToolCallSummary s{.title = std::move(title)};
  s.meta.SetString("filePath", path);
  // This summary starts with an empty meta, so the raw input has to be copied over. The
  // dereference relies on SummarizeToolCall having set "input" beforehand.
  s.meta.Set("input", *base_meta.Find("input"));
  if (in.replace_all) s.meta.SetBool("replaceAll", true);
  s.locations.push_back({.path = path});
  // Evens out only case and outer spaces, while MapToolKind also drops "_" and "-". A name can
  // thus be of the edit kind and still match neither branch below.
  std::string tool = base::ToLower(base::TrimSpace(name));
  // The content is passed on untrimmed, since spaces and line ends belong to the file. An empty
  // write keeps its title and location but gets no content item.
  if (tool == "write" && !in.content.empty()) {
    s.content.push_back({.type = "text", .text = in.content, .path = path, .change_kind = "add"});
  } else if ((tool == "edit" || tool == "multiedit") &&
             (!in.old_string.empty() || !in.new_string.empty())) {
    // One side with text is enough for a diff: an empty old text reads as an insertion, an empty
    // new text as a deletion.
    s.content.push_back(
        {.type = "diff", .path = path, .old_text = in.old_string, .new_text = in.new_string});
  }
  return s;
}

// Builds a new meta from the command and the description, so the raw input is kept only in the
// fallback. A blank command falls back even when a description is present.
ToolCallSummary SummarizeExecute(std::string_view name, std::string_view input,
                                 const base::json::Value& base_meta) {
  claudelib::BashInput in;
  if (!claudelib::DecodeToolInput(input, &in)) return Fallback(name, base_meta);
  std::string command = base::Trimmed(in.command);
  if (command.empty()) return Fallback(name, base_meta);
  std::string description = base::Trimmed(in.description);
  // {"command":"make","description":" Build it "} gets the title "Build it". Without a description
  // the title is the fixed text, and the command shows in meta alone.
  ToolCallSummary s{.title = description.empty() ? "Run command" : description};
  s.meta.SetString("command", command);
  if (!description.empty()) s.meta.SetString("description", description);
  return s;
}

// Takes one value out of the input for both title and meta; the other keys and the raw input are
// dropped unless the fallback is used.
ToolCallSummary SummarizeSearch(std::string_view name, std::string_view input,
                                const base::json::Value& base_meta) {
  SearchInput in;
  if (!json::DecodeText(input, &in)) return Fallback(name, base_meta);
  // The array order sets the priority: a path is used only when pattern and query are both blank.
  // The pointers refer to the local record, which outlives the loop.
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"pattern", &in.pattern}, {"query", &in.query}, {"path", &in.path}};
  for (const auto& [key, value] : keys) {
    // Blankness is judged on the trimmed text, but the value is used as it was sent: " *.go "
    // keeps its spaces in title and meta.
    if (base::TrimSpace(*value).empty()) continue;
    ToolCallSummary s{.title = *value};
    s.meta.SetString(key, *value);
    return s;
  }
  return Fallback(name, base_meta);
}

ToolCallSummary SummarizeTodo(std::string_view input, const base::json::Value& base_meta) {
  ToolCallSummary s{.title = "todos", .meta = base_meta};
  claudelib::TodoWriteInput in;
  if (!claudelib::DecodeToolInput(input, &in)) return s;
  std::vector<std::string> lines;
  for (const auto& item : in.todos) {
    std::string content = base::Trimmed(item.content);
    std::string active = base::Trimmed(item.active_form);
    std::string status = base::ToLower(base::TrimSpace(item.status));
    // An item in progress prefers its active form, other items their content, and either takes the
    // other text when its first choice is blank. The suffix is needed because its box is as empty
    // as that of a pending item.
    if (status == "in_progress") {
      const std::string& text = active.empty() ? content : active;
      if (!text.empty()) lines.push_back("- [ ] " + text + " _(in progress)_");
      continue;
    }
    const std::string& text = content.empty() ? active : content;
    if (text.empty()) continue;
    lines.push_back((status == "completed" ? "- [x] " : "- [ ] ") + text);
  }
  if (lines.empty()) return s;
  s.meta = base::json::Value();
  // Counts the rendered lines, not the items received: five items of which one has no text give 4.
  s.meta.Set("todoCount", boost::json::value(static_cast<int64_t>(lines.size())));
  base_meta.ForEach([&](const std::string& k, const boost::json::value& v) { s.meta.Set(k, v); });
  s.content.push_back(TextContentItem(base::JoinStrings(lines, "\n")));
  return s;
}

// The task-list tools; nullopt for any other name.
std::optional<ToolCallSummary> SummarizeTaskList(std::string_view name, std::string_view input,
                                                 const base::json::Value& base_meta) {
  std::string tool = NormalizeToolName(name);
  if (tool == "tasklist") return ToolCallSummary{.title = "TaskList", .meta = base_meta};
  if (tool == "taskget") {
    ToolCallSummary s{.title = "TaskGet", .meta = base_meta};
    TaskRefInput in;
    if (json::DecodeText(input, &in)) {
      std::string id = base::Trimmed(in.task_id);
      if (!id.empty()) s.meta.SetString("taskId", id);
    }
    return s;
  }
  if (tool == "taskcreate") {
    TaskCreateInput in;
    if (!json::DecodeText(input, &in)) return ToolCallSummary{.title = "task", .meta = base_meta};
    std::string subject = base::Trimmed(in.subject);
    std::string description = base::Trimmed(in.description);
    std::string active = base::Trimmed(in.active_form);
    ToolCallSummary s{.meta = base_meta};
    // The first text that is not blank becomes the title, in the order subject, active form,
    // description.
    for (const std::string* t : {&subject, &active, &description}) {
      if (!t->empty()) {
        s.title = *t;
        break;
      }
    }
    if (s.title.empty()) s.title = "task";
    if (!subject.empty()) s.meta.SetString("subject", subject);
    if (!description.empty()) s.meta.SetString("description", description);
    if (!active.empty()) s.meta.SetString("activeForm", active);
    // Adds the description as content only where the title does not already show it:
    // {"description":"Docs"} gives the title "Docs" and no content.
    if (!description.empty() && description != s.title)
      s.content.push_back(TextContentItem(description));
    return s;
  }
  if (tool == "taskupdate") {
    // Never shown on its own: its result updates the card of the task it names.
    ToolCallSummary s{.meta = base_meta};
    TaskRefInput in;
    if (!json::DecodeText(input, &in)) return s;
    std::string id = base::Trimmed(in.task_id);
    if (!id.empty()) s.meta.SetString("taskId", id);
    std::string status = NormalizeTaskListStatus(in.status);
    // A status without a mapping, such as "pending", comes back empty, and the key is then left
    // out instead of being set to a blank.
    if (!status.empty()) s.meta.SetString("taskStatus", status);
    return s;
  }
  return std::nullopt;
}

// The task kind covers two families. The task-list tools are tried first by name; "task" and
// "agent" get nullopt there and are decoded below as a description, a prompt and a subagent type.
ToolCallSummary SummarizeTask(std::string_view name, std::string_view input,
                              const base::json::Value& base_meta) {
  if (auto s = SummarizeTaskList(name, input, base_meta)) return *std::move(s);
  ToolCallSummary s{.title = "task", .meta = base_meta};
  claudelib::TaskInput in;
  if (!claudelib::DecodeToolInput(input, &in)) return s;
  std::string description = base::Trimmed(in.description);
  std::string prompt = base::Trimmed(in.prompt);
  std::string subagent = base::Trimmed(in.subagent_type);
  if (!subagent.empty()) s.meta.SetString("subagentType", subagent);
  if (!description.empty()) s.meta.SetString("description", description);
  if (!prompt.empty()) s.meta.SetString("prompt", prompt);
  std::vector<std::string> lines;
  if (!subagent.empty()) lines.push_back("**Subagent:** " + subagent);
  if (!description.empty()) lines.push_back("**Description:** " + description);
  // A prompt equal to the description would show the same text twice, so the content leaves it
  // out; meta still has both.
  if (!prompt.empty() && prompt != description) lines.push_back("**Prompt:**\n" + prompt);
  if (!description.empty()) {
    s.title = description;
  } else if (!prompt.empty()) {
    s.title = prompt;
  }
  if (!lines.empty()) s.content.push_back(TextContentItem(base::JoinStrings(lines, "\n\n")));
  return s;
}

// Lists the questions as numbered Markdown blocks with their options. A failed decode and an empty
// list both return before questionCount is set, leaving the raw input as the only meta.
ToolCallSummary SummarizeAskUser(std::string_view input, const base::json::Value& base_meta) {
  ToolCallSummary s{.title = "ask user", .meta = base_meta};
  claudelib::AskUserQuestionInput in;
  if (!claudelib::DecodeToolInput(input, &in) || in.questions.empty()) return s;
  s.meta.Set("questionCount", boost::json::value(static_cast<int64_t>(in.questions.size())));
  std::vector<std::string> blocks;
  for (size_t i = 0; i < in.questions.size(); ++i) {
    const claudelib::QuestionItem& q = in.questions[i];
    std::string header = base::Trimmed(q.header);
    std::string question = base::Trimmed(q.question);
    std::vector<std::string> lines;
    std::string n = std::to_string(i + 1);
    // Numbers start at 1, and a question without header or text still gets its "**Q2**" line, so
    // the blocks agree with questionCount.
    lines.push_back(header.empty() ? "**Q" + n + "**" : "**Q" + n + " \u00b7 " + header + "**");
    if (!question.empty()) lines.push_back(question);
    if (q.multi_select) lines.push_back("_Multiple selection allowed._");
    for (const auto& opt : q.options) {
      std::string label = base::Trimmed(opt.label);
      if (label.empty()) continue;
      std::string description = base::Trimmed(opt.description);
      lines.push_back(description.empty() ? "- " + label : "- **" + label + "**: " + description);
    }
    blocks.push_back(base::JoinStrings(lines, "\n"));
  }
  s.content.push_back(TextContentItem(base::JoinStrings(blocks, "\n\n")));
  // Only a lone question can give its header, or else its text, as the title; with several, the
  // general title stays.
  if (in.questions.size() == 1) {
    std::string header = base::Trimmed(in.questions[0].header);
    std::string question = base::Trimmed(in.questions[0].question);
    s.title = !header.empty() ? header : !question.empty() ? question : "ask user";
  }
  return s;
}

// Extends the base meta with the parts that are present. A blank query with domain lists keeps the
// title "web search" but still gets content for the domains.
ToolCallSummary SummarizeWebSearch(std::string_view input, const base::json::Value& base_meta) {
  ToolCallSummary s{.title = "web search", .meta = base_meta};
  claudelib::WebSearchInput in;
  if (!claudelib::DecodeToolInput(input, &in)) return s;
  std::string query = base::Trimmed(in.query);
  std::vector<std::string> lines;
  if (!query.empty()) {
    s.title = query;
    s.meta.SetString("query", query);
    lines.push_back("**Query:** " + query);
  }
  if (!in.allowed_domains.empty()) {
    s.meta.Set("allowedDomains", json::StringArray(in.allowed_domains));
    lines.push_back("**Allowed domains:** " + base::JoinStrings(in.allowed_domains, ", "));
  }
  if (!in.blocked_domains.empty()) {
    s.meta.Set("blockedDomains", json::StringArray(in.blocked_domains));
    lines.push_back("**Blocked domains:** " + base::JoinStrings(in.blocked_domains, ", "));
  }
  if (!lines.empty()) s.content.push_back(TextContentItem(base::JoinStrings(lines, "\n\n")));
  return s;
}

}  // namespace

types::ToolCallContentItem TextContentItem(std::string text) {
  return types::ToolCallContentItem{.type = "text", .text = std::move(text)};
}

// Reduces the spellings of a name to one key: " Web_Search-X " becomes "websearchx". Spaces inside
// the name stay, so "web search" does not match "websearch".
std::string NormalizeToolName(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return out;
}

types::ToolKind MapToolKind(std::string_view name) {
  // Built once on first use and not destroyed at exit. New keys must be written in the form
  // NormalizeToolName returns, lower case without "_" or "-", or the lookup cannot find them.
  static const auto* kinds = new std::map<std::string, std::string_view, std::less<>>{
      {"read", types::kToolKindRead},
      {"edit", types::kToolKindEdit},
      {"write", types::kToolKindEdit},
      {"multiedit", types::kToolKindEdit},
      {"delete", types::kToolKindDelete},
      {"move", types::kToolKindMove},
      {"rename", types::kToolKindMove},
      {"glob", types::kToolKindSearch},
      {"grep", types::kToolKindSearch},
      {"search", types::kToolKindSearch},
      {"bash", types::kToolKindExecute},
      {"execute", types::kToolKindExecute},
      {"think", types::kToolKindThink},
      {"updateplan", types::kToolKindThink},
      {"enterplanmode", types::kToolKindThink},
      {"exitplanmode", types::kToolKindThink},
      {"fetch", types::kToolKindFetch},
      {"webfetch", types::kToolKindFetch},
      {"websearch", types::kToolKindWebSearch},
      {"switchmode", types::kToolKindSwitchMode},
      {"askuserquestion", types::kToolKindAskUser},
      {"todos", types::kToolKindTodo},
      {"todowrite", types::kToolKindTodo},
      {"task", types::kToolKindTask},
      {"agent", types::kToolKindTask},
      {"taskget", types::kToolKindTask},
      {"tasklist", types::kToolKindTask},
      {"taskcreate", types::kToolKindTask},
      {"taskupdate", types::kToolKindTask},
  };
  auto it = kinds->find(NormalizeToolName(name));
  return types::ToolKind(it == kinds->end() ? types::kToolKindOther : it->second);
}

// True for the four names that SummarizeTaskList handles, so the two have to change together.
// "task" and "agent" share their kind but give false.
bool IsTaskListToolName(std::string_view name) {
  std::string n = NormalizeToolName(name);
  return n == "taskget" || n == "tasklist" || n == "taskcreate" || n == "taskupdate";
}

// Folds the spellings of a status into "complete", "failed", "running" or "cancelled". The empty
// string means no mapping. Hyphens are not dropped as in tool names, so "in-progress" maps to
// nothing.
std::string NormalizeTaskListStatus(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "done" || s == "complete" || s == "completed") return "complete";
  if (s == "error" || s == "failed") return "failed";
  if (s == "running" || s == "inprogress" || s == "in_progress") return "running";
  if (s == "canceled" || s == "cancelled") return "cancelled";
  return "";
}

ToolCallSummary SummarizeToolCall(std::string_view name, std::string_view input) {
  std::string trimmed = base::Trimmed(input);
  // Without input there is nothing to keep as meta, so the name, with its spaces and case
  // unchanged, is the whole summary.
  if (trimmed.empty()) return ToolCallSummary{.title = std::string(name)};
  base::json::Value base_meta;
  // Holds the input as a text string, not as parsed JSON, so it survives even when it is
  // malformed. The summarisers depend on this key being there.
  base_meta.SetString("input", trimmed);
  types::ToolKind kind = MapToolKind(name);
  if (kind == types::kToolKindRead || kind == types::kToolKindEdit) {
    return SummarizePath(name, trimmed, base_meta);
  }
  if (kind == types::kToolKindExecute) return SummarizeExecute(name, trimmed, base_meta);
  if (kind == types::kToolKindSearch) return SummarizeSearch(name, trimmed, base_meta);
  if (kind == types::kToolKindTodo) return SummarizeTodo(trimmed, base_meta);
  if (kind == types::kToolKindTask) return SummarizeTask(name, trimmed, base_meta);
  if (kind == types::kToolKindAskUser) return SummarizeAskUser(trimmed, base_meta);
  if (kind == types::kToolKindWebSearch) return SummarizeWebSearch(trimmed, base_meta);
  // Reached by the kinds without a summariser, such as fetch, think, move and delete, and by names
  // that map to no kind.
  return Fallback(name, base_meta);
}

}  // namespace velnor::agent::claude
