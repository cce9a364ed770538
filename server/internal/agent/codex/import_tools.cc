// The tool calls of an imported Codex session: classifying a recorded call, its title, content,
// locations and meta, unwrapping calls made through the JavaScript "exec" tool, and completing
// a call with its recorded output.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/import.h"

namespace velnor::agent::codex {

namespace bj = boost::json;
namespace json = base::json;

namespace {

// Builds ToolCall values from recorded payloads, then completes them when their outputs turn up.
// ParseImportedCodexToolCall unwraps an exec program first, because the inner tool's name and
// argument decide the kind, and the kind decides title, meta, locations and content. The input it
// keeps in meta is read again by ImportedCodexAskUserAnswers, so a call has to be parsed before
// its output is applied. ApplyImportedCodexToolOutput reaches the stored call through a map from
// call id to exchange and aux indexes. The JavaScript helpers are small scanners, not a parser,
// and rely on ClosingQuote to step over strings.
bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII letters, underscore and dollar sign; an identifier with other letters ends at the first
// such byte.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentByte(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The position of the quote that closes the string opened at start, or npos.
size_t ClosingQuote(std::string_view text, size_t start) {
  const char q = text[start];
  for (size_t i = start + 1; i < text.size(); ++i) {
    // A backslash hides the byte after it, so in 'it\'s' the middle quote does not end the string.
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == q) return i;
  }
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

void SetMeta(types::ToolCall& call, std::string_view key, bj::value v) {
  bj::value& m = call.meta.mutable_get();
  // A call starts without a meta object, and a value of another type is replaced, so the member
  // write below has an object to work on.
  if (!m.is_object()) m = bj::object();
  m.get_object()[key] = std::move(v);
}

const bj::value* MetaMember(const types::ToolCall& call, std::string_view key) {
  const bj::object* m = call.meta.object();
  return m == nullptr ? nullptr : m->if_contains(key);
}

}  // namespace

// The first matching rule wins, so the order of the tests is part of the result: shell_edit
// contains both "edit" and "shell" and becomes an edit. The name is trimmed and lowercased first,
// which is why MultiEdit matches "edit".
std::string ImportedCodexToolKind(std::string_view raw) {
  const std::string name = base::ToLower(base::TrimSpace(raw));
  auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  if (name == "apply_patch" || has("edit") || has("write_file")) return "edit";
  if (name == "exec" || name == "exec_command" || name == "write_stdin" || has("shell") ||
      has("command")) {
    return "execute";
  }
  if (name == "web__run" || name == "web_search") return "web_search";
  if (name == "update_plan" || name == "plan") return "think";
  if (has("request_user_input") || has("ask_user")) return "ask_user";
  return "other";
}

// Returns the byte offset of the first "tools." outside a string literal, or -1. Text inside
// quotes is jumped over, so a program that prints "tools.x(1)" does not count as a call.
int64_t ImportedCodexToolCallIndex(std::string_view text) {
  size_t i = 0;
  // Six is the length of "tools."; with fewer bytes left there can be no match.
  while (i + 6 <= text.size()) {
    if (IsQuote(text[i])) {
      size_t end = ClosingQuote(text, i);
      // After an unclosed quote the rest of the text is string content, so no call can follow.
      if (end == std::string_view::npos) return -1;
      i = end + 1;
      continue;
    }
    if (text.substr(i).starts_with("tools.")) return static_cast<int64_t>(i);
    ++i;
  }
  return -1;
}

// Copies the bracketed value that begins at start, both outer brackets included. Callers pass a
// start that points at the open bracket. The result is empty when the brackets or a string inside
// them are not closed.
std::optional<std::string> ImportedCodexBalancedJavaScriptValue(std::string_view text, size_t start,
                                                                char open, char close) {
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // Brackets inside strings must not change the depth: in {b: "}"} the quoted one is skipped and
    // the last one closes the value.
    if (IsQuote(c)) {
      size_t end = ClosingQuote(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return std::string(text.substr(start, i - start + 1));
      --depth;
    }
  }
  return std::nullopt;
}

// Puts double quotes around bare object keys so that the JSON parser can read a JavaScript
// literal: {a: true} becomes {"a": true}. Strings are copied as they stand, so a single-quoted
// value stays single-quoted and the later parse fails on it.
std::string QuoteImportedJavaScriptObjectKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsQuote(c)) {
      size_t end = ClosingQuote(text, i);
      // With no closing quote the rest of the text is copied unchanged and the loop ends.
      if (end == std::string_view::npos) end = text.size() - 1;
      out.append(text.substr(i, end - i + 1));
      i = end + 1;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i + 1;
      while (j < text.size() && IsIdentByte(text[j])) ++j;
      std::string_view ident = text.substr(i, j - i);
      size_t after = SkipBlanks(text, j);
      // Looks back in the output, not the input; blanks have been copied there too, so this finds
      // the last significant byte before the identifier.
      size_t before = out.find_last_not_of(" \t\r\n");
      // A key needs a colon after it and an opening brace or comma before it. In {a: true} the
      // word true follows a colon and stays bare.
      const bool key = after < text.size() && text[after] == ':' && before != std::string::npos &&
                       (out[before] == '{' || out[before] == ',');
      if (key) {
        out += '"';
        out.append(ident);
        out += '"';
      } else {
        out.append(ident);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Returns the string's value and the position just past its closing quote, or nothing when start
// is not on a quote or the string is not closed.
std::optional<std::pair<std::string, size_t>> ImportedCodexJavaScriptString(std::string_view text,
                                                                            size_t start) {
  if (start >= text.size() || !IsQuote(text[start])) return std::nullopt;
  size_t end = ClosingQuote(text, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = text.substr(start + 1, end - start - 1);
  // A double-quoted literal is close enough to JSON to have its escapes decoded by the parser.
  // Other quote styles, and double-quoted text the parser rejects, come back raw with their
  // backslashes.
  if (text[start] == '"') {
    auto decoded = json::Parse(text.substr(start, end - start + 1), {.allow_invalid_utf8 = true});
    if (decoded && decoded->is_string()) {
      return std::make_pair(std::string(decoded->get_string()), end + 1);
    }
  }
  return std::make_pair(std::string(raw), end + 1);
}

// Finds the string a variable was declared with. The words are tried in the order const, let, var,
// and for each one just the last declaration in the text is looked at.
std::optional<std::string> ImportedCodexJavaScriptVariable(std::string_view before,
                                                           std::string_view name) {
  for (std::string_view word : {"const ", "let ", "var "}) {
    const std::string decl = std::string(word) + std::string(name);
    size_t at = before.rfind(decl);
    if (at == std::string_view::npos) continue;
    size_t i = SkipBlanks(before, at + decl.size());
    // Also rejects longer names: a search for p hits "const path = ", but the next byte is a, not
    // an equals sign.
    if (i >= before.size() || before[i] != '=') continue;
    i = SkipBlanks(before, i + 1);
    if (auto s = ImportedCodexJavaScriptString(before, i)) return s->first;
  }
  return std::nullopt;
}

// Reads the first tools.NAME(ARG) in an exec program. True means a call was found, even if its
// argument could not be read; arg is then null. A false result leaves the caller to treat the
// input as a plain exec program.
bool ImportedCodexWrappedTool(const bj::value& input, std::string* name, bj::value* arg) {
  *arg = nullptr;
  if (!input.is_string()) return false;
  std::string_view text = base::TrimSpace(input.get_string());
  int64_t at = ImportedCodexToolCallIndex(text);
  if (at < 0) return false;
  // Steps over the six bytes of "tools." to the start of the tool's name.
  size_t i = static_cast<size_t>(at) + 6;
  size_t j = i;
  while (j < text.size() && IsIdentByte(text[j])) ++j;
  *name = base::Trimmed(text.substr(i, j - i));
  if (name->empty()) return false;
  j = SkipBlanks(text, j);
  if (j >= text.size() || text[j] != '(') return false;
  j = SkipBlanks(text, j + 1);
  // A program cut off after the parenthesis still names its tool, so it counts as a call with a
  // null argument.
  if (j >= text.size()) return true;
  const char c = text[j];
  if (IsQuote(c)) {
    if (auto s = ImportedCodexJavaScriptString(text, j)) *arg = bj::string(s->first);
  } else if (c == '{') {
    if (auto v = ImportedCodexBalancedJavaScriptValue(text, j, '{', '}')) {
      // The keys are quoted first because the parser needs JSON; if the text still does not parse
      // to an object, arg stays null.
      auto o = json::Parse(QuoteImportedJavaScriptObjectKeys(*v), {.allow_invalid_utf8 = true});
      if (o && o->is_object()) *arg = std::move(*o);
    }
  } else {
    size_t k = j;
    while (k < text.size() && IsIdentByte(text[k])) ++k;
    if (k > j) {
      // Only the text before the call is searched, so a declaration further down is not picked up.
      // An argument such as makePatch() is looked up as makePatch and yields null when no string
      // was assigned to that name.
      if (auto v = ImportedCodexJavaScriptVariable(text.substr(0, at), text.substr(j, k - j))) {
        *arg = bj::string(*v);
      }
    }
  }
  return true;
}

// Inside single quotes a shell has no escapes, so each quote is written as close, escaped quote,
// reopen: echo 'hi' becomes 'echo '\''hi'\'''.
std::string QuoteImportedShellCommand(std::string_view command) {
  return "'" + base::ReplaceAll(command, "'", "'\\''") + "'";
}

// Gives the command line to show for exec_command, or nothing when the input has no cmd. The
// call's own shell wins over default_shell.
std::optional<std::string> ImportedCodexExecCommand(const bj::value& input,
                                                    std::string_view default_shell, bool wrapped) {
  auto o = ImportedCodexInputObject(input);
  if (!o) return std::nullopt;
  std::string cmd = TrimmedMember(*o, "cmd");
  if (cmd.empty()) return std::nullopt;
  std::string shell = TrimmedMember(*o, "shell");
  if (shell.empty()) shell = base::Trimmed(default_shell);
  const bj::value* login = o->if_contains("login");
  // Login shells are the default: -c is chosen only for a literal false, while a missing or
  // non-boolean login gives -lc.
  const std::string flag = login && login->is_bool() && !login->get_bool() ? "-c" : "-lc";
  // The shell prefix is added to wrapped calls alone; a direct call shows its bare command even if
  // it names a shell.
  if (shell.empty() || !wrapped) return cmd;
  return shell + " " + flag + " " + QuoteImportedShellCommand(cmd);
}

// Picks the text that stands for a web call. The lists are tried in order and blank entries
// skipped, so a search_query holding only blanks falls through to the ref_id of an open entry.
std::string ImportedCodexWebQuery(const bj::object& input) {
  auto first = [&](std::string_view list, std::string_view key) -> std::string {
    const bj::array* a = json::GetArray(input, list);
    if (a == nullptr) return "";
    for (const bj::value& e : *a) {
      if (const bj::object* o = e.if_object()) {
        if (std::string t = TrimmedMember(*o, key); !t.empty()) return t;
      }
    }
    return "";
  };
  for (auto [list, key] : {std::pair{"search_query", "q"}, std::pair{"image_query", "q"},
                           std::pair{"open", "ref_id"}}) {
    if (std::string q = first(list, key); !q.empty()) return q;
  }
  return "";
}

std::string ImportedCodexWorldStateShell(const bj::object& line) {
  const bj::object* o = &line;
  // The path goes through two nested members that are both called environments, so the repeated
  // key is needed. A missing step gives an empty string.
  for (std::string_view key : {"payload", "state", "environments", "environments", "local"}) {
    o = json::GetObject(*o, key);
    if (o == nullptr) return "";
  }
  return TrimmedMember(*o, "shell");
}

std::vector<types::ToolCallContentItem> ImportedCodexToolInputContent(std::string_view kind,
                                                                      const bj::value& input) {
  if (kind != "edit") return {};
  std::string text = input.is_string() ? base::Trimmed(input.get_string()) : "";
  if (text.empty()) text = base::Trimmed(CompactJSON(input));
  // A null input serializes to the text null, which would otherwise be shown as content.
  if (text.empty() || text == "null") return {};
  return {{.type = "text", .text = std::move(text)}};
}

// Returns nothing for payloads that are not calls and for kinds that are not imported. The index
// is used only to make up an id when the payload has neither ids nor a timestamp.
std::optional<types::ToolCall> ParseImportedCodexToolCall(const bj::object& payload, int index,
                                                          std::string_view default_shell) {
  const std::string raw_type = TrimmedMember(payload, "type");
  std::string call_id = TrimmedMember(payload, "call_id");
  if (call_id.empty()) call_id = TrimmedMember(payload, "id");
  if (call_id.empty()) call_id = "codex-import-tool-" + TrimmedMember(payload, "timestamp");
  // The id still equals the bare prefix when the timestamp was blank too; index 7 then gives
  // codex-import-tool-7.
  if (call_id == "codex-import-tool-") call_id += std::to_string(index);
  std::string name = TrimmedMember(payload, "name");

  static const bj::value kNull;
  const bj::value* found = nullptr;
  if (raw_type == "function_call") {
    found = payload.if_contains("arguments");
  } else if (raw_type == "custom_tool_call") {
    found = payload.if_contains("input");
  } else {
    return std::nullopt;
  }
  bj::value input = found ? *found : kNull;
  bool wrapped = false;
  if (raw_type == "custom_tool_call" && name == "exec") {
    std::string inner;
    bj::value arg;
    if (ImportedCodexWrappedTool(input, &inner, &arg)) {
      wrapped = true;
      // From here on the call is judged as the inner tool, with the inner argument as its input.
      // If unwrapping fails, the name stays exec and the program text is the input.
      name = inner;
      input = std::move(arg);
    }
  }
  const std::string kind = ImportedCodexToolKind(name);
  // Web searches and unrecognised tools count only when they came through exec; called directly,
  // they are dropped here.
  const bool imported = kind == "execute" || kind == "edit" || kind == "think" ||
                        kind == "ask_user" ||
                        (wrapped && (kind == "web_search" || kind == "other"));
  if (!imported) return std::nullopt;

  types::ToolCall call{.call_id = call_id, .kind = kind, .raw_type = raw_type};
  SetMeta(call, "rawType", bj::string(raw_type));
  if (wrapped) SetMeta(call, "tool", bj::string(name));
  // ImportedCodexAskUserAnswers later reads the questions back from this member, so it has to stay
  // parseable as the input object.
  if (std::string t = ImportedCodexInputText(input); !t.empty())
    SetMeta(call, "input", bj::string(t));
  call.title = name.empty() ? raw_type : name;

  if (kind == "execute" && name == "exec_command") {
    if (auto cmd = ImportedCodexExecCommand(input, default_shell, wrapped)) {
      SetMeta(call, "command", bj::string(*cmd));
      call.title = *cmd;
    }
  }
  if (auto o = ImportedCodexInputObject(input)) {
    if (kind == "edit") {
      std::string path = TrimmedMember(*o, "path");
      if (path.empty()) path = TrimmedMember(*o, "file_path");
      if (!path.empty()) {
        call.locations = {{.path = path}};
        call.title = path;
      }
    } else if (kind == "execute") {
      std::string cmd = TrimmedMember(*o, "command");
      if (cmd.empty()) cmd = TrimmedMember(*o, "cmd");
      const bj::value* have = MetaMember(call, "command");
      // Fills in the command only where none was set. An exec_command call may already hold a form
      // with its shell, such as bash -lc 'make', which the bare cmd must not replace.
      if (!cmd.empty() && (have == nullptr || base::TrimSpace(AsString(have)).empty())) {
        SetMeta(call, "command", bj::string(cmd));
        call.title = cmd;
      }
    } else if (kind == "ask_user") {
      if (const bj::value* q = o->if_contains("questions"); q && !q->is_null()) {
        SetMeta(call, "questions", *q);
      }
    } else if (kind == "web_search") {
      if (std::string q = ImportedCodexWebQuery(*o); !q.empty()) {
        SetMeta(call, "query", bj::string(q));
        call.title = q;
      }
    }
  }
  const std::string status = base::ToLower(TrimmedMember(payload, "status"));
  if (status == "error" || status == "failed") {
    call.status = "failed";
  } else if (status == "success" || status == "complete" || status == "completed" ||
             status == "succeeded") {
    call.status = "complete";
  } else {
    // A missing or unknown status counts as running until ApplyImportedCodexToolOutput sets the
    // final one.
    call.status = "running";
  }
  // Edits start with their raw input as content; below, a parsed patch takes its place, or failing
  // that, a structured edit.
  call.content = ImportedCodexToolInputContent(kind, input);
  if (kind == "edit") {
    ImportedPatch patch = ParseImportedCodexPatch(input);
    if (!patch.locations.empty()) {
      // One changed file gives its base name as the title, so src/a.cc shows as a.cc. With several
      // files the earlier title stays.
      if (patch.locations.size() == 1) {
        // This view points into patch.locations, so the title has to be built before the locations
        // are moved out below.
        std::string_view p = patch.locations[0].path;
        size_t slash = p.find_last_of('/');
        call.title = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
      }
      call.locations = std::move(patch.locations);
      call.content = std::move(patch.content);
    } else if (auto edit = ImportedCodexStructuredEditContent(input); !edit.empty()) {
      call.content = std::move(edit);
    }
  }
  return call;
}

std::string ImportedCodexOutputBlockText(const bj::array& blocks) {
  std::string out;
  for (const bj::value& b : blocks) {
    const bj::object* o = b.if_object();
    if (o == nullptr) continue;
    std::string_view t = AsString(o->if_contains("text"));
    if (t.empty()) continue;
    // Adds a line break only where neither side has one: "a" then "\nb" joins as "a\nb", while "b"
    // then "c" gets a break.
    if (!out.empty() && out.back() != '\n' && t.front() != '\n') out += '\n';
    out.append(t);
  }
  return base::Trimmed(out);
}

// Returns the text to show and whether the output reports a failure. Block arrays and plain text
// carry no failure mark here, so only a JSON object can set the flag.
std::pair<std::string, bool> ImportedCodexToolOutput(const bj::value& output) {
  if (const bj::array* a = output.if_array()) return {ImportedCodexOutputBlockText(*a), false};
  std::string text = output.is_string() ? base::Trimmed(output.get_string()) : "";
  if (text.empty()) text = base::Trimmed(CompactJSON(output));
  if (text.empty() || text == "null") return {"", false};
  // The output may be JSON held in a string, so strings and serialized values go through the same
  // parse.
  auto parsed = json::Parse(text, {.allow_invalid_utf8 = true});
  if (parsed && parsed->is_array())
    return {ImportedCodexOutputBlockText(parsed->get_array()), false};
  if (!parsed || !parsed->is_object()) return {text, false};
  const bj::object& o = parsed->get_object();
  auto nonzero_exit = [](const bj::object& obj) {
    const bj::value* e = obj.if_contains("exit_code");
    // An exit_code that is not a number is ignored rather than taken as a failure.
    return e != nullptr && e->is_number() && e->to_number<double>() != 0;
  };
  const bj::value* is_error = o.if_contains("is_error");
  const bj::object* metadata = json::GetObject(o, "metadata");
  const bool failed = (is_error && is_error->is_bool() && is_error->get_bool()) ||
                      nonzero_exit(o) || (metadata && nonzero_exit(*metadata)) ||
                      !TrimmedMember(o, "error").empty();
  std::string out = TrimmedMember(o, "output");
  // An object without output text is shown whole, so a lone {"is_error":true} still leaves
  // something to read.
  return {out.empty() ? text : out, failed};
}

std::string CleanImportedCodexExecOutput(std::string_view text) {
  std::vector<std::string> lines = base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n");
  // The header is removed only when all three of its lines are there in order; otherwise the text
  // is kept, with its line ends normalized and its outer blanks trimmed.
  if (lines.size() >= 3 && base::TrimSpace(lines[0]) == "Script completed" &&
      base::TrimSpace(lines[1]).starts_with("Wall time ") &&
      base::TrimSpace(lines[2]) == "Output:") {
    std::string rest;
    for (size_t i = 3; i < lines.size(); ++i) {
      if (i > 3) rest += '\n';
      rest += lines[i];
    }
    return base::Trimmed(rest);
  }
  return base::Trimmed(base::ReplaceAll(text, "\r\n", "\n"));
}

// Flattens an answer of nested shape by recursion: {"answers":["x"," ","y"]} gives "x, y". Blank
// parts are dropped, and numbers, booleans and null give an empty string.
std::string ImportedCodexAskUserAnswerText(const bj::value& answer) {
  if (answer.is_string()) return base::Trimmed(answer.get_string());
  if (const bj::array* a = answer.if_array()) {
    std::string out;
    for (const bj::value& e : *a) {
      std::string t = ImportedCodexAskUserAnswerText(e);
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }
  if (const bj::object* o = answer.if_object()) {
    // The keys are tried in this order, and one with an empty result falls through to the next.
    for (std::string_view key : {"answers", "answer", "value"}) {
      if (const bj::value* v = o->if_contains(key)) {
        if (std::string t = ImportedCodexAskUserAnswerText(*v); !t.empty()) return t;
      }
    }
  }
  return "";
}

std::map<std::string, std::string> ImportedCodexAskUserAnswers(const bj::value& output,
                                                               const types::ToolCall& call) {
  std::map<std::string, std::string> out;
  auto o = ImportedCodexInputObject(output);
  const bj::object* answers = o ? json::GetObject(*o, "answers") : nullptr;
  if (answers == nullptr || answers->empty()) return out;
  const bj::value* input = MetaMember(call, "input");
  auto in = input ? ImportedCodexInputObject(*input) : std::nullopt;
  const bj::array* questions = in ? json::GetArray(*in, "questions") : nullptr;
  if (questions == nullptr) return out;
  for (size_t i = 0; i < questions->size(); ++i) {
    const bj::object* q = (*questions)[i].if_object();
    if (q == nullptr) continue;
    std::string id = TrimmedMember(*q, "id");
    if (id.empty()) continue;
    const bj::value* a = answers->if_contains(id);
    if (a == nullptr) continue;
    if (std::string t = ImportedCodexAskUserAnswerText(*a); !t.empty()) {
      // The key uses the question's position in the input, not a count of the answers: if only the
      // second question is answered, the result holds q_1 and no q_0.
      out["q_" + std::to_string(i)] = std::move(t);
    }
  }
  return out;
}

void ApplyImportedCodexToolOutput(std::vector<types::ImportedExchange>& exchanges,
                                  const ImportedToolLocations& locations, const bj::object& payload,
                                  base::Time at) {
  auto loc = locations.find(TrimmedMember(payload, "call_id"));
  if (loc == locations.end()) return;
  const auto [ei, ai] = loc->second;
  // The map is kept apart from the exchanges, so both indexes and the presence of a call are
  // checked before use.
  if (ei < 0 || static_cast<size_t>(ei) >= exchanges.size()) return;
  types::ImportedExchange& ex = exchanges[ei];
  if (ai < 0 || static_cast<size_t>(ai) >= ex.aux.size() || !ex.aux[ai].tool_call) return;
  // A zero time means none is known, and the earlier timestamp is kept.
  if (!at.IsZero()) ex.timestamp = at;
  const bj::value* out_value = payload.if_contains("output");
  // Without a usable output member the whole payload stands in for it, which lets error fields at
  // its top level be seen as well.
  const bj::value output = out_value && !out_value->is_null() ? *out_value : bj::value(payload);
  auto [text, failed] = ImportedCodexToolOutput(output);
  // Works on a copy that replaces the stored call once every change has been made.
  types::ToolCall call = *ex.aux[ai].tool_call;
  if (call.kind == "ask_user") {
    auto answers = ImportedCodexAskUserAnswers(output, call);
    if (!answers.empty()) {
      bj::object a;
      for (auto& [k, v] : answers) a[k] = v;
      SetMeta(call, "answers", std::move(a));
    }
  }
  if (call.kind == "execute") text = CleanImportedCodexExecOutput(text);
  call.status =
      failed || base::EqualFold(TrimmedMember(payload, "status"), "failed") ? "failed" : "complete";
  // Blank output changes only the status; existing content is left alone and no output member is
  // written.
  if (!base::TrimSpace(text).empty()) {
    SetMeta(call, "output", bj::string(text));
    // An edit goes on showing its patch, with the output kept in meta; an edit without content
    // shows the output instead.
    if (!(call.kind == "edit" && !call.content.empty())) {
      call.content = {{.type = "text", .text = text}};
    }
  }
  ex.aux[ai].tool_call = std::move(call);
}

// The map holds positions, so it goes stale once exchanges or aux entries are inserted or removed,
// and has to be computed again.
ImportedToolLocations RebuildImportedCodexToolLocations(
    const std::vector<types::ImportedExchange>& exchanges) {
  ImportedToolLocations out;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    for (size_t j = 0; j < exchanges[i].aux.size(); ++j) {
      const auto& tc = exchanges[i].aux[j].tool_call;
      if (!tc) continue;
      // Trimmed because the lookup in ApplyImportedCodexToolOutput uses a trimmed id.
      std::string id = base::Trimmed(tc->call_id);
      if (id.empty()) continue;
      // When an id occurs twice the later call wins, so outputs go to the latest one.
      out[id] = {static_cast<int>(i), static_cast<int>(j)};
    }
  }
  return out;
}

}  // namespace velnor::agent::codex
