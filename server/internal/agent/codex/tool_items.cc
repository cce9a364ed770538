/*
 * Turns the items of a Codex thread into the tool calls that the rest of the server shows.
 * MapToolItem picks a mapper by the item's C++ type, or by its type name when the library only
 * delivers raw JSON, and IsToolItem answers by the same kinds whether an item belongs here. The
 * mappers share Base for the common fields, NormalizeStatus for the status and MetaOf for the
 * metadata, and keep no state between calls. Typed items always give a tool call, while a raw item
 * with a field of the wrong type gives none.
 */
#include "server/internal/agent/codex/internal/tool_items.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::agent::codex {

namespace {

namespace bj = boost::json;
namespace ct = codexlib::types;

constexpr std::string_view kSep = " \u00b7 ";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Picks the first text that isn't blank but returns it untrimmed, so callers that want a trimmed
// title trim before passing it in.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!Blank(t)) return std::string(t);
  }
  return "";
}

// Absent and blank values both come out as "", which lets callers test one condition for "nothing
// to show".
std::string StringPtrValue(const std::optional<std::string>& s) {
  return s ? base::Trimmed(*s) : "";
}

types::ToolCallContentItem TextItem(std::string text) {
  return types::ToolCallContentItem{.type = "text", .text = std::move(text)};
}

void AppendErrorContent(const std::optional<ct::McpToolCallError>& err,
                        std::vector<types::ToolCallContentItem>* out) {
  if (err && !Blank(err->message)) out->push_back(TextItem(err->message));
}

// Fills only what every kind has. The same raw type name goes into MetaOf where a mapper sets
// metadata, so the two strings must be kept equal.
types::ToolCall Base(std::string_view id, std::string_view kind, std::string_view raw_type) {
  types::ToolCall tc;
  tc.call_id = std::string(id);
  tc.kind = std::string(kind);
  tc.raw_type = std::string(raw_type);
  return tc;
}

bj::object MetaOf(std::string_view raw_type) { return bj::object{{"rawType", raw_type}}; }

types::ToolCall MapCommand(const ct::CommandExecutionItem& it, bool started) {
  types::ToolCall tc = Base(it.id, types::kToolKindExecute, "commandExecution");
  tc.title = CodexCommandTitle(it.command_actions, it.command);
  tc.status = NormalizeStatus(it.status, started);
  // Blankness is tested on a trimmed view, but the output is passed on whole, which keeps its
  // indentation and line ends.
  if (it.aggregated_output && !Blank(*it.aggregated_output)) {
    tc.content.push_back(TextItem(*it.aggregated_output));
  }
  bj::object meta = MetaOf("commandExecution");
  meta["command"] = it.command;
  if (!Blank(it.source)) meta["source"] = it.source;
  // Tests whether a code is present, not its value, so exit code 0 is recorded too.
  if (it.exit_code) meta["exitCode"] = *it.exit_code;
  tc.meta = std::move(meta);
  return tc;
}

types::ToolCall MapFileChange(const ct::FileChangeItem& it, bool started) {
  types::ToolCall tc = Base(it.id, types::kToolKindEdit, "fileChange");
  tc.status = NormalizeStatus(it.status, started);
  for (const ct::FileUpdateChange& ch : it.changes) {
    // A change without a path is skipped together with its diff. One with a path but no diff still
    // adds its location, so locations and content can differ in length.
    if (Blank(ch.path)) continue;
    tc.locations.push_back(types::ToolCallLocation{.path = ch.path});
    if (!Blank(ch.diff)) {
      tc.content.push_back(types::ToolCallContentItem{
          .type = "text", .text = ch.diff, .path = ch.path, .change_kind = ch.kind.type});
    }
  }
  // The general output follows the diffs and carries no path, which tells it apart from them.
  if (!Blank(it.output)) tc.content.push_back(TextItem(it.output));
  return tc;
}

types::ToolCall MapMcp(const ct::McpToolCallItem& it, bool started) {
  types::ToolCall tc = Base(it.id, types::kToolKindOther, "mcpToolCall");
  tc.title = FirstNonEmpty({it.tool, "mcp_tool"});
  tc.status = NormalizeStatus(it.status, started);
  AppendErrorContent(it.error, &tc.content);
  bj::object meta = MetaOf("mcpToolCall");
  meta["server"] = it.server;
  meta["tool"] = it.tool;
  tc.meta = std::move(meta);
  return tc;
}

types::ToolCall MapWebSearch(const ct::WebSearchItem& it, bool started) {
  types::ToolCall tc = Base(it.id, types::kToolKindWebSearch, "webSearch");
  const std::string query = base::Trimmed(it.query);
  tc.title = FirstNonEmpty({query, "web search"});
  // The item's own status isn't consulted for a search, so started alone decides between "running"
  // and "complete".
  tc.status = NormalizeStatus("", started);
  if (!query.empty()) tc.content.push_back(TextItem("**Query:** " + query));
  bj::object meta = MetaOf("webSearch");
  meta["query"] = query;
  tc.meta = std::move(meta);
  return tc;
}

// Takes no started flag, since an error item is "failed" from the outset. A blank message gets a
// stock text, so the content is never empty.
types::ToolCall MapErrorItem(const ct::ErrorItem& it) {
  types::ToolCall tc = Base(it.id, types::kToolKindOther, "error");
  tc.title = "error";
  tc.status = "failed";
  const std::string msg = base::Trimmed(it.message);
  tc.content.push_back(TextItem(msg.empty() ? "codex item error" : msg));
  tc.meta = MetaOf("error");
  return tc;
}

std::string CollabTitle(const ct::CollabToolCallItem& it) {
  std::string receiver;
  // Only the first receiver that isn't blank is named in the title; the full list goes into the
  // metadata in MapCollab.
  for (const std::string& r : it.receiver_thread_ids) {
    if (!Blank(r)) {
      receiver = r;
      break;
    }
  }
  const std::string tool = base::Trimmed(it.tool);
  // Trimming removes the trailing space when there is no receiver, leaving "Waiting for".
  if (tool == "wait") return base::Trimmed("Waiting for " + receiver);
  if (tool == "spawnAgent") {
    std::vector<std::string> parts;
    if (!StringPtrValue(it.model).empty()) parts.push_back(StringPtrValue(it.model));
    if (!StringPtrValue(it.reasoning_effort).empty()) {
      parts.push_back(StringPtrValue(it.reasoning_effort));
    }
    const std::string detail = parts.empty() ? "" : " (" + base::JoinStrings(parts, " ") + ")";
    const std::string prompt = TruncateRunes(StringPtrValue(it.prompt), 80);
    // Receiver "t2", model "m", effort "high" and prompt "Fix it" give "Spawn t2 (m high)  Fix
    // it". With none of them set, trimming leaves just "Spawn". The prompt is cut to 80
    // characters, with "..." added after the cut.
    return base::Trimmed("Spawn " + receiver + detail + "  " + prompt);
  }
  return FirstNonEmpty({tool, "collab_tool"});
}

types::ToolCall MapCollab(const ct::CollabToolCallItem& it, bool started) {
  types::ToolCall tc = Base(it.id, types::kToolKindTask, "collabToolCall");
  tc.title = CollabTitle(it);
  tc.status = NormalizeStatus(it.status, started);
  // The prompt of a wait call isn't shown as content, though the metadata below still records it.
  if (!base::EqualFold(base::TrimSpace(it.tool), "wait") && !StringPtrValue(it.prompt).empty()) {
    tc.content.push_back(TextItem(StringPtrValue(it.prompt)));
  }
  AppendErrorContent(it.error, &tc.content);
  bj::object meta = MetaOf("collabToolCall");
  meta["type"] = it.type;
  meta["tool"] = it.tool;
  // This is the normalised status from tc, not the item's raw one, so metadata and tool call
  // agree.
  meta["status"] = tc.status;
  meta["senderThreadId"] = it.sender_thread_id;
  // An empty list is written as null rather than as an empty array, and agentsStates below follows
  // the same rule. The keys are thus present in either case.
  if (it.receiver_thread_ids.empty()) {
    meta["receiverThreadIds"] = nullptr;
  } else {
    bj::array ids;
    for (const std::string& r : it.receiver_thread_ids) ids.emplace_back(r);
    meta["receiverThreadIds"] = std::move(ids);
  }
  bj::object states;
  for (const auto& [id, st] : it.agents_states) {
    bj::object s{{"status", st.status}};
    // The message key is written for each agent, with null when there is no message.
    s["message"] = st.message ? bj::value(*st.message) : bj::value(nullptr);
    states[id] = std::move(s);
  }
  meta["agentsStates"] = it.agents_states.empty() ? bj::value(nullptr) : bj::value(states);
  // These three keys are left out when blank, unlike the two above, which turn to null. The pairs
  // hold pointers, so the optionals aren't copied.
  for (auto [key, val] : {std::pair{"prompt", &it.prompt}, std::pair{"model", &it.model},
                          std::pair{"reasoningEffort", &it.reasoning_effort}}) {
    if (!StringPtrValue(*val).empty()) meta[key] = StringPtrValue(*val);
  }
  if (it.arguments.present()) meta["arguments"] = it.arguments.get();
  if (it.result.present()) meta["result"] = it.result.get();
  tc.meta = std::move(meta);
  return tc;
}

// Field readers for the raw objects of the kinds the library does not know; a wrong type fails.
bool ReadText(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  // A missing or null field counts as success and leaves *out untouched, so the caller's initial
  // value serves as the default. Only a value of another type returns false.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

bool ReadOptText(const bj::object& o, std::string_view key, std::optional<std::string>* out) {
  std::string s;
  const bj::value* v = o.if_contains(key);
  // Checked here before ReadText, which also succeeds for a missing field; otherwise absent would
  // become an empty string instead of nullopt.
  if (v == nullptr || v->is_null()) return true;
  if (!ReadText(o, key, &s)) return false;
  *out = std::move(s);
  return true;
}

bool ReadObjects(const bj::object& o, std::string_view key, std::vector<const bj::object*>* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const bj::value& e : v->as_array()) {
    if (!e.is_object()) return false;
    // The pointers refer into o's own array, so they are valid only while the raw value lives
    // unchanged. One element that isn't an object fails the whole read.
    out->push_back(&e.as_object());
  }
  return true;
}

const bj::object* RawObject(const base::json::Value& raw) { return raw.object(); }

std::optional<types::ToolCall> MapDynamicToolCall(const base::json::Value& raw, bool started) {
  const bj::object* o = RawObject(raw);
  if (o == nullptr) return std::nullopt;
  std::string id, tool, status;
  std::optional<std::string> ns;
  std::vector<const bj::object*> items;
  // One field of the wrong type rejects the item as a whole, so no half-filled tool call is
  // returned.
  if (!ReadText(*o, "id", &id) || !ReadText(*o, "tool", &tool) ||
      !ReadText(*o, "status", &status) || !ReadOptText(*o, "namespace", &ns) ||
      !ReadObjects(*o, "contentItems", &items)) {
    return std::nullopt;
  }
  // Optional, so that a reported false can be told from no report; only the former reaches the
  // metadata.
  std::optional<bool> success;
  if (const bj::value* v = o->if_contains("success"); v && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    success = v->as_bool();
  }
  std::optional<int64_t> duration;
  if (const bj::value* v = o->if_contains("durationMs"); v && !v->is_null()) {
    // JSON integers may be held as signed or unsigned, so both are accepted as long as the value
    // fits int64_t. 1500 passes, while 1.5 or "1500" rejects the item.
    if (v->is_int64()) {
      duration = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
      duration = static_cast<int64_t>(v->as_uint64());
    } else {
      return std::nullopt;
    }
  }
  types::ToolCall tc = Base(id, types::kToolKindOther, "dynamicToolCall");
  tc.title = FirstNonEmpty({tool, "dynamic tool"});
  tc.status = NormalizeStatus(status, started);
  for (const bj::object* item : items) {
    std::string text, url;
    if (!ReadText(*item, "text", &text) || !ReadText(*item, "imageUrl", &url)) return std::nullopt;
    // Text takes precedence over an image address in the same item, and the address is itself
    // added as plain text. An item with neither adds nothing.
    if (!Blank(text)) {
      tc.content.push_back(TextItem(text));
    } else if (!Blank(url)) {
      tc.content.push_back(TextItem(url));
    }
  }
  bj::object meta = MetaOf("dynamicToolCall");
  meta["tool"] = tool;
  if (ns && !Blank(*ns)) meta["namespace"] = base::Trimmed(*ns);
  if (const bj::value* args = o->if_contains("arguments"); args != nullptr) {
    // The arguments are stored as JSON text, not as a nested value: an object {"a":1} becomes the
    // string {"a":1}. A JSON null is left out.
    const std::string text = base::json::Write(*args);
    if (!text.empty() && text != "null") meta["arguments"] = text;
  }
  if (success) meta["success"] = *success;
  if (duration) meta["durationMs"] = *duration;
  tc.meta = std::move(meta);
  return tc;
}

std::optional<types::ToolCall> MapHookPrompt(const base::json::Value& raw, bool started) {
  const bj::object* o = RawObject(raw);
  if (o == nullptr) return std::nullopt;
  std::string id;
  std::vector<const bj::object*> fragments;
  if (!ReadText(*o, "id", &id) || !ReadObjects(*o, "fragments", &fragments)) return std::nullopt;
  std::vector<std::string> texts, runs;
  for (const bj::object* f : fragments) {
    std::string text, run;
    if (!ReadText(*f, "text", &text) || !ReadText(*f, "hookRunId", &run)) return std::nullopt;
    // Texts and run ids are gathered independently, so a fragment with a blank text can still add
    // its run id. Positions in the two lists therefore needn't correspond.
    if (!Blank(text)) texts.push_back(base::Trimmed(text));
    if (!Blank(run)) runs.push_back(base::Trimmed(run));
  }
  types::ToolCall tc = Base(id, types::kToolKindOther, "hookPrompt");
  tc.title = "hook prompt";
  tc.status = NormalizeStatus("", started);
  // All fragments end up in one content item, with a blank line between them.
  if (!texts.empty()) tc.content.push_back(TextItem(base::JoinStrings(texts, "\n\n")));
  bj::object meta = MetaOf("hookPrompt");
  if (!runs.empty()) {
    bj::array ids;
    for (const std::string& r : runs) ids.emplace_back(r);
    meta["hookRunIds"] = std::move(ids);
  }
  tc.meta = std::move(meta);
  return tc;
}

std::optional<types::ToolCall> MapImageGeneration(const base::json::Value& raw, bool started) {
  const bj::object* o = RawObject(raw);
  if (o == nullptr) return std::nullopt;
  std::string id, status, result, saved;
  std::optional<std::string> revised;
  if (!ReadText(*o, "id", &id) || !ReadText(*o, "status", &status) ||
      !ReadOptText(*o, "revisedPrompt", &revised) || !ReadText(*o, "result", &result) ||
      !ReadText(*o, "savedPath", &saved)) {
    return std::nullopt;
  }
  types::ToolCall tc = Base(id, types::kToolKindOther, "imageGeneration");
  tc.title = "image generation";
  tc.status = NormalizeStatus(status, started);
  // Content order is revised prompt, result, then saved path, each left out when blank.
  if (!StringPtrValue(revised).empty()) tc.content.push_back(TextItem(StringPtrValue(revised)));
  if (!Blank(result)) tc.content.push_back(TextItem(result));
  if (!Blank(saved)) tc.content.push_back(TextItem(saved));
  tc.meta = MetaOf("imageGeneration");
  return tc;
}

// These names must match the ones MapToolItem compares for unknown items; a kind added in only one
// place would be recognised but not mapped, or the reverse.
bool IsUnknownToolType(std::string_view type) {
  return type == "hookPrompt" || type == "dynamicToolCall" || type == "imageGeneration";
}

}  // namespace

// Ignores case and surrounding spaces, so " InProgress " gives "running". The started flag matters
// only for a blank status: "failed" stays "failed" even when started is true. An unlisted status
// passes through trimmed and in lower case, so callers can see values beyond the three usual ones.
std::string NormalizeStatus(std::string_view status, bool started) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  if (s.empty()) return started ? "running" : "complete";
  if (s == "pending" || s == "running" || s == "inprogress" || s == "in_progress") {
    return "running";
  }
  if (s == "success" || s == "complete" || s == "completed") return "complete";
  if (s == "error" || s == "failed" || s == "declined") return "failed";
  return s;
}

std::string TruncateRunes(std::string_view s, int limit) {
  std::string_view t = base::TrimSpace(s);
  // A limit of zero or less means no limit. That test comes first, so the cast never sees a
  // negative number.
  if (limit <= 0 || base::RuneCount(t) <= static_cast<size_t>(limit)) return std::string(t);
  // The dots come on top of the limit: "abcdef" with limit 3 gives "abc...", six characters long.
  return std::string(base::TruncateRunes(t, static_cast<size_t>(limit))) + "...";
}

// Puts a readable summary before the command, such as "Read a.cc · cat a.cc", and falls back to
// the command alone when the actions don't explain it. A blank command is shown as "command".
std::string CodexCommandTitle(const std::vector<ct::CommandAction>& actions,
                              std::string_view command) {
  const std::string cmd = FirstNonEmpty({base::TrimSpace(command), "command"});
  if (actions.empty()) return cmd;
  if (actions.size() > 1) {
    // With several actions a single unknown one is enough to drop the summary, since "Explore
    // files" would then claim more than is known.
    for (const ct::CommandAction& a : actions) {
      if (a.type == "unknown") return cmd;
    }
    return "Explore files" + std::string(kSep) + cmd;
  }
  const ct::CommandAction& a = actions.front();
  const std::string path = StringPtrValue(a.path);
  const std::string sep(kSep);
  if (a.type == "read") {
    // The name is preferred, with the path used only when the name is blank.
    const std::string what = FirstNonEmpty({base::TrimSpace(a.name), path});
    return what.empty() ? "Read file" + sep + cmd : "Read " + what + sep + cmd;
  }
  if (a.type == "search") {
    const std::string query = StringPtrValue(a.query);
    if (!query.empty() && !path.empty()) return "Search for " + query + " in " + path + sep + cmd;
    if (!query.empty()) return "Search for " + query + sep + cmd;
    if (!path.empty()) return "Search in " + path + sep + cmd;
    return "Search files" + sep + cmd;
  }
  if (a.type == "listFiles") {
    return path.empty() ? "List files" + sep + cmd : "List files in " + path + sep + cmd;
  }
  // Reached by a single action of any other type, "unknown" included.
  return cmd;
}

// An empty result means either that the item isn't a tool item or that its raw JSON had an
// unexpected shape.
std::optional<types::ToolCall> MapToolItem(const ct::ThreadItem& item, bool started) {
  if (auto* c = dynamic_cast<const ct::CommandExecutionItem*>(&item))
    return MapCommand(*c, started);
  if (auto* f = dynamic_cast<const ct::FileChangeItem*>(&item)) return MapFileChange(*f, started);
  if (auto* m = dynamic_cast<const ct::McpToolCallItem*>(&item)) return MapMcp(*m, started);
  if (auto* w = dynamic_cast<const ct::WebSearchItem*>(&item)) return MapWebSearch(*w, started);
  if (auto* e = dynamic_cast<const ct::ErrorItem*>(&item)) return MapErrorItem(*e);
  if (auto* t = dynamic_cast<const ct::CollabToolCallItem*>(&item)) return MapCollab(*t, started);
  if (auto* u = dynamic_cast<const ct::UnknownItem*>(&item)) {
    if (u->type == "dynamicToolCall") return MapDynamicToolCall(u->raw, started);
    if (u->type == "hookPrompt") return MapHookPrompt(u->raw, started);
    if (u->type == "imageGeneration") return MapImageGeneration(u->raw, started);
  }
  return std::nullopt;
}

bool IsToolItem(const ct::ThreadItem& item) {
  // Looks at the type name only and doesn't read the raw JSON, so an item can count as a tool item
  // here and still give no tool call from MapToolItem.
  if (auto* u = dynamic_cast<const ct::UnknownItem*>(&item)) return IsUnknownToolType(u->type);
  return dynamic_cast<const ct::CommandExecutionItem*>(&item) ||
         dynamic_cast<const ct::FileChangeItem*>(&item) ||
         dynamic_cast<const ct::McpToolCallItem*>(&item) ||
         dynamic_cast<const ct::WebSearchItem*>(&item) ||
         dynamic_cast<const ct::ErrorItem*>(&item) ||
         dynamic_cast<const ct::CollabToolCallItem*>(&item);
}

}  // namespace velnor::agent::codex
