// The texts the Codex importer takes out of recorded lines: tool inputs as text or object, the
// patches of "apply_patch" as one location and content item per file, structured edits, and
// the user's and the agent's words without the context blocks Codex injects into user turns.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/import.h"

namespace velnor::agent::codex {

namespace bj = boost::json;
namespace json = base::json;

namespace {

// One file's share of a patch while it is being parsed. The kind is "add", "delete" or "update".
// Only an update sets old_path, which keeps the header's path when a later move line changes path.
struct PatchSection {
  std::string kind;
  std::string path;
  std::string old_path;
  std::vector<std::string> lines;
};

// The separator goes only between parts, so an empty list gives "" and a single part comes back
// unchanged.
std::string JoinLines(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// A null pointer and a value of another type both read as "", so the result of if_contains can be
// passed in directly. The view points into v and must not outlive it.
std::string_view AsString(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return "";
  return v->get_string();
}

std::string TrimmedMember(const bj::object& o, std::string_view key) {
  return base::Trimmed(AsString(o.if_contains(key)));
}

// Sorted keys make the text independent of the order in which the members were recorded.
std::string CompactJSON(const bj::value& v) { return json::Write(v, {.sort_keys = true}); }

std::string ImportedCodexInputText(const bj::value& v) {
  if (v.is_null()) return "";
  // Only a string with visible text is returned as it is, trimmed. A blank one falls through to
  // the JSON writer and keeps its quotes, so three blanks become a five-character text.
  if (v.is_string() && !base::TrimSpace(v.get_string()).empty())
    return base::Trimmed(v.get_string());
  std::string text = base::Trimmed(CompactJSON(v));
  return text == "null" ? "" : text;
}

// Accepts an object or a string that holds the JSON of one. Other values, including strings
// holding an array or "null", give nullopt.
std::optional<bj::object> ImportedCodexInputObject(const bj::value& v) {
  if (v.is_object()) return v.get_object();
  if (!v.is_string()) return std::nullopt;
  std::string_view text = base::TrimSpace(v.get_string());
  if (text.empty()) return std::nullopt;
  // Recorded strings may carry broken UTF-8, which must not make the whole input unreadable.
  auto parsed = json::Parse(text, {.allow_invalid_utf8 = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// The first non-blank member wins, "patch" before "input": {"patch":"  ","input":"y"} gives "y".
// Without either, a string input stands for itself, while an object gives "".
std::string ImportedCodexPatchText(const bj::value& input) {
  std::string candidate = input.is_string() ? base::Trimmed(input.get_string()) : "";
  if (auto o = ImportedCodexInputObject(input)) {
    for (std::string_view key : {"patch", "input"}) {
      if (std::string t = TrimmedMember(*o, key); !t.empty()) return t;
    }
  }
  return candidate;
}

// Takes the prefix off once per line and keeps lines that lack it: with "+", the line "++two"
// becomes "+two" and "three" stays.
std::string StripImportedPatchPrefixes(const std::vector<std::string>& lines,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) {
    out.push_back(std::string_view(l).starts_with(prefix) ? l.substr(prefix.size()) : l);
  }
  return JoinLines(out, "\n");
}

ImportedPatch ParseImportedCodexPatch(const bj::value& input) {
  ImportedPatch out;
  const std::string text = ImportedCodexPatchText(input);
  if (text.empty()) return out;
  std::vector<PatchSection> sections;
  std::optional<PatchSection> current;
  // Closes the open section, if there is one. A section with a blank path is dropped together with
  // its body, so those lines cannot end up in the file before it.
  auto flush = [&] {
    if (current && !base::TrimSpace(current->path).empty()) sections.push_back(*current);
    current.reset();
  };
  // Line ends are unified before the split, since a trailing "\r" would defeat the exact marker
  // comparisons below and stay in the body text.
  for (const std::string& line : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view l = line;
    // The blank after the colon is part of the header, and 14 is the length of this prefix. "***
    // Add File:b" is therefore taken as a body line of the open section.
    if (l.starts_with("*** Add File: ")) {
      flush();
      current = PatchSection{.kind = "add", .path = base::Trimmed(l.substr(14))};
    } else if (l.starts_with("*** Delete File: ")) {
      flush();
      current = PatchSection{.kind = "delete", .path = base::Trimmed(l.substr(17))};
    } else if (l.starts_with("*** Update File: ")) {
      flush();
      std::string p = base::Trimmed(l.substr(17));
      current = PatchSection{.kind = "update", .path = p, .old_path = p};
    } else if (l.starts_with("*** Move to: ")) {
      std::string dest = base::Trimmed(l.substr(13));
      // Only path changes, so an update still has its source in old_path. A move without a
      // destination is ignored.
      if (current && !dest.empty()) current->path = dest;
    } else if (l == "*** Begin Patch" || l == "*** End Patch" || l == "*** End of File") {
      // markers only
    } else if (current) {
      // Text before the first header has no section and is dropped. The end marker closes nothing,
      // so text after it joins the last section.
      current->lines.push_back(line);
    }
  }
  // No header follows the last section, so it has to be stored here.
  flush();
  for (const PatchSection& s : sections) {
    types::ToolCallContentItem item{.type = "text", .path = s.path};
    if (s.kind == "add") {
      item.text = StripImportedPatchPrefixes(s.lines, "+");
      item.change_kind = "add";
    } else if (s.kind == "delete") {
      item.text = StripImportedPatchPrefixes(s.lines, "-");
      item.change_kind = "delete";
    } else {
      // An update of a.txt moved to b.txt starts with "--- a/a.txt" and "+++ b/b.txt", and its
      // hunk lines follow with their prefixes intact.
      std::vector<std::string> lines{"--- a/" + (s.old_path.empty() ? s.path : s.old_path),
                                     "+++ b/" + s.path};
      lines.insert(lines.end(), s.lines.begin(), s.lines.end());
      item.text = JoinLines(lines, "\n");
      item.change_kind = "update";
    }
    // Both lists grow together, so the same index in each means the same file.
    out.locations.push_back({.path = s.path});
    out.content.push_back(std::move(item));
  }
  return out;
}

std::vector<types::ToolCallContentItem> ImportedCodexStructuredEditContent(const bj::value& input) {
  auto o = ImportedCodexInputObject(input);
  if (!o) return {};
  std::string path = TrimmedMember(*o, "path");
  // The second name counts only when "path" is absent, blank or not a string.
  if (path.empty()) path = TrimmedMember(*o, "file_path");
  if (path.empty()) return {};
  const bj::value* old_s = o->if_contains("old_string");
  const bj::value* new_s = o->if_contains("new_string");
  // One of the two strings is enough and the other becomes "". This test precedes "content", so an
  // input with both gives a diff.
  if ((old_s && old_s->is_string()) || (new_s && new_s->is_string())) {
    return {{.type = "diff",
             .path = path,
             .old_text = std::string(AsString(old_s)),
             .new_text = std::string(AsString(new_s))}};
  }
  // An empty string still counts as content and gives an item with empty text.
  if (const bj::value* c = o->if_contains("content"); c && c->is_string()) {
    return {
        {.type = "text", .text = std::string(c->get_string()), .path = path, .change_kind = "add"}};
  }
  return {};
}

std::string ExtractCodexMessageText(const bj::value& content) {
  const bj::array* blocks = content.if_array();
  if (blocks == nullptr) return "";
  std::vector<std::string> parts;
  for (const bj::value& b : *blocks) {
    const bj::object* o = b.if_object();
    if (o == nullptr) continue;
    std::string type = TrimmedMember(*o, "type");
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    if (std::string t = TrimmedMember(*o, "text"); !t.empty()) parts.push_back(std::move(t));
  }
  return base::Trimmed(JoinLines(parts, "\n\n"));
}

namespace {

// The trimmed text of a user block of type "input_text" or "text"; "" for any other block.
std::string UserBlockText(const bj::value& b) {
  const bj::object* o = b.if_object();
  if (o == nullptr) return "";
  std::string type = TrimmedMember(*o, "type");
  if (type != "input_text" && type != "text") return "";
  return TrimmedMember(*o, "text");
}

}  // namespace

// Searches from the end, so the last meaningful block is the preview, whereas
// ExtractCodexImportedUserText joins all of them.
std::string ExtractCodexUserPreview(const bj::value& content) {
  const bj::array* blocks = content.if_array();
  if (blocks == nullptr) return "";
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    std::string t = UserBlockText(*it);
    if (IsMeaningfulCodexUserText(t)) return t;
  }
  return "";
}

std::string ExtractCodexImportedUserText(const bj::value& content) {
  if (content.is_string() && !base::TrimSpace(content.get_string()).empty()) {
    std::string t = base::Trimmed(content.get_string());
    return IsMeaningfulCodexUserText(t) ? t : "";
  }
  const bj::array* blocks = content.if_array();
  if (blocks == nullptr) return "";
  std::vector<std::string> parts;
  for (const bj::value& b : *blocks) {
    std::string t = UserBlockText(b);
    // Each block is filtered before the join. Once joined, a context block followed by a request
    // would no longer end with its closing tag and would pass the filter whole.
    if (IsMeaningfulCodexUserText(t)) parts.push_back(std::move(t));
  }
  return base::Trimmed(JoinLines(parts, "\n\n"));
}

bool IsMeaningfulCodexUserText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  // The match is case-sensitive. The AGENTS.md opener is only the start of a heading, so a path
  // may follow it on the same line.
  static constexpr std::pair<std::string_view, std::string_view> kInjected[] = {
      {"<recommended_plugins>", "</recommended_plugins>"},
      {"<environment_context>", "</environment_context>"},
      {"<permissions instructions>", "</permissions instructions>"},
      {"<skills_instructions>", "</skills_instructions>"},
      {"<apps_instructions>", "</apps_instructions>"},
      {"<plugins_instructions>", "</plugins_instructions>"},
      {"# AGENTS.md instructions", "</INSTRUCTIONS>"},
  };
  for (const auto& [open, close] : kInjected) {
    // Both ends must match. Text the user adds after the closing tag makes the whole block count
    // as meaningful, context included.
    if (t.starts_with(open) && t.ends_with(close)) return false;
  }
  return true;
}

}  // namespace velnor::agent::codex
