#include "server/internal/agent/agentconfig/codex_toml.h"

#include "lib/base/strings.h"

namespace velnor::agent::agentconfig {
namespace {

std::vector<std::string> Lines(std::string_view text) {
  return base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n");
}

// Walks the top-level lines and gives the value of the first line whose key is `key`.
std::string TopLevelValue(std::string_view text, std::string_view key, bool prefix_check) {
  const std::vector<std::string> lines = Lines(text);
  const std::vector<bool> continued = TomlContinuationLines(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (continued[i]) continue;
    const std::string& line = lines[i];
    if (!TomlTableHeader(line).empty()) break;
    const std::string body = base::Trimmed(TomlLineWithoutComment(line));
    if (prefix_check && !body.starts_with(key)) continue;
    const size_t eq = body.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(body).substr(0, eq)) != key) continue;
    return TomlStringValue(std::string_view(body).substr(eq + 1));
  }
  return {};
}

bool SetsKey(std::string_view trimmed, std::string_view key) {
  if (trimmed.starts_with(std::string(key) + " =")) return true;
  const size_t eq = trimmed.find('=');
  return eq != std::string_view::npos && base::TrimSpace(trimmed.substr(0, eq)) == key;
}

// The index of the first c at nesting depth 0 outside strings, from `from`; npos when none.
size_t FindOutside(std::string_view s, char c, size_t from) {
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '"' || ch == '\'') {
      const bool triple = s.substr(i).starts_with(std::string(3, ch));
      const std::string close = triple ? std::string(3, ch) : std::string(1, ch);
      size_t j = i + close.size();
      while (j < s.size() && !s.substr(j).starts_with(close))
        j += (ch == '"' && s[j] == '\\') ? 2 : 1;
      i = j + close.size() - 1;
      continue;
    }
    if (depth == 0 && ch == c) return i;
    if (ch == '[' || ch == '{') ++depth;
    if ((ch == ']' || ch == '}') && depth > 0) --depth;
  }
  return std::string_view::npos;
}

// The key of a "key = value" statement in its parts, or nothing when the line is no such
// statement.
std::vector<std::string> StatementKey(std::string_view line) {
  const std::string body = base::Trimmed(TomlLineWithoutComment(line));
  const size_t eq = FindOutside(body, '=', 0);
  if (eq == std::string::npos) return {};
  return TomlDottedKey(std::string_view(body).substr(0, eq));
}

// The key parts of a table header ("[a.'b c']" or "[[a.b]]"); empty when the text between the
// brackets is no key.
std::vector<std::string> TablePath(std::string_view header) {
  const size_t brackets = header.starts_with("[[") && header.ends_with("]]") ? 2 : 1;
  if (header.size() < 2 * brackets) return {};
  return TomlDottedKey(header.substr(brackets, header.size() - 2 * brackets));
}

// A top-level "model_providers = { ... }" with the provider's entry under key in it (an earlier
// entry of that key replaced); nullopt when the value is not an inline table.
std::optional<std::string> SpliceInlineProvider(std::string_view statement, const std::string& key,
                                                const std::string& entry) {
  const size_t eq = FindOutside(statement, '=', 0);
  if (eq == std::string_view::npos) return std::nullopt;
  const size_t open = statement.find_first_not_of(" \t", eq + 1);
  if (open == std::string_view::npos || statement[open] != '{') return std::nullopt;
  const size_t close = FindOutside(statement, '}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = statement.substr(open + 1, close - open - 1);
  std::vector<std::string> members;
  for (size_t start = 0; start <= inner.size();) {
    size_t comma = FindOutside(inner, ',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    const std::string member = base::Trimmed(inner.substr(start, comma - start));
    const std::vector<std::string> k = StatementKey(member);
    if (!member.empty() && (k.empty() || k.front() != key)) members.push_back(member);
    start = comma + 1;
  }
  members.push_back(TomlKey(key) + " = " + entry);
  return std::string(statement.substr(0, open)) + "{ " + base::JoinStrings(members, ", ") + " }" +
         std::string(statement.substr(close + 1));
}

// The keys of the provider's entry, which the writer sets.
bool IsCodexProviderEntryKey(std::string_view k) {
  return k == "name" || k == "base_url" || k == "wire_api" || k == "experimental_bearer_token";
}

// The statement on line (its key's parts `key`, where it stood) with the key relative to the
// provider's table: "sub.x = 1" for "model_providers.mine.sub.x = 1"; the value and a comment
// as they stood.
std::string MovedStatement(std::string_view line, const std::vector<std::string>& key) {
  std::vector<std::string> parts;
  for (const std::string& k : key) parts.push_back(TomlKey(k));
  const size_t eq = FindOutside(line, '=', 0);
  return base::JoinStrings(parts, ".") + " =" + std::string(line.substr(eq + 1));
}

}  // namespace

std::vector<bool> TomlContinuationLines(const std::vector<std::string>& lines) {
  enum { kNormal, kMultiBasic, kMultiLiteral } mode = kNormal;
  int depth = 0;  // open brackets and braces of a value
  std::vector<bool> out;
  out.reserve(lines.size());
  constexpr size_t npos = std::string::npos;
  // Each step jumps to the next character that can change the state, so that a long line (a
  // backed-up file of megabytes) costs a search, not a call per byte.
  for (const std::string& line : lines) {
    out.push_back(mode != kNormal || depth > 0);
    for (size_t i = 0; i < line.size(); ++i) {
      if (mode == kMultiBasic) {
        i = line.find_first_of("\\\"", i);
        if (i == npos) break;
        if (line[i] == '\\') {
          ++i;
        } else if (line.compare(i, 3, "\"\"\"") == 0) {
          mode = kNormal;
          i += 2;
        }
        continue;
      }
      if (mode == kMultiLiteral) {
        i = line.find("'''", i);
        if (i == npos) break;
        mode = kNormal;
        i += 2;
        continue;
      }
      i = line.find_first_of("\"'#[]{}", i);
      if (i == npos) break;
      const char c = line[i];
      if (line.compare(i, 3, "\"\"\"") == 0) {
        mode = kMultiBasic;
        i += 2;
      } else if (line.compare(i, 3, "'''") == 0) {
        mode = kMultiLiteral;
        i += 2;
      } else if (c == '"') {
        // To the closing quote (or the line's end), a backslash taking the character after it.
        for (++i; i < line.size(); i += 2) {
          i = line.find_first_of("\\\"", i);
          if (i == npos || line[i] == '"') break;
        }
        if (i == npos) break;
      } else if (c == '\'') {
        i = line.find('\'', i + 1);
        if (i == npos) break;
      } else if (c == '#') {
        break;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
  }
  return out;
}

std::string TomlLineWithoutComment(std::string_view line) {
  enum { kOutside, kDouble, kSingle } state = kOutside;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (state) {
      case kOutside:
        if (c == '"')
          state = kDouble;
        else if (c == '\'')
          state = kSingle;
        else if (c == '#')
          return std::string(line.substr(0, i));
        break;
      case kDouble:
        if (c == '\\')
          ++i;
        else if (c == '"')
          state = kOutside;
        break;
      case kSingle:
        if (c == '\'') state = kOutside;
        break;
    }
  }
  return std::string(line);
}

std::string TomlTableHeader(std::string_view line) {
  std::string h = base::Trimmed(TomlLineWithoutComment(line));
  if (!h.empty() && h.front() == '[' && h.back() == ']') return h;
  return {};
}

std::optional<std::string> CodexModelProviderTableKey(std::string_view line) {
  const std::string header = TomlTableHeader(line);
  if (header.empty() || header.starts_with("[[")) return std::nullopt;
  const std::vector<std::string> path = TablePath(header);
  if (path.size() != 2 || path[0] != "model_providers") return std::nullopt;
  return path[1];
}

std::vector<std::string> TomlDottedKey(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= text.size()) return {};
    if (text[i] == '"' || text[i] == '\'') {
      const char q = text[i];
      size_t j = i + 1;
      while (j < text.size() && text[j] != q) j += (q == '"' && text[j] == '\\') ? 2 : 1;
      if (j >= text.size()) return {};
      const std::string_view quoted = text.substr(i, j - i + 1);
      std::string decoded;
      if (q == '"') {
        if (!TomlUnquote(quoted, &decoded)) return {};
      } else {
        decoded = std::string(quoted.substr(1, quoted.size() - 2));
      }
      parts.push_back(std::move(decoded));
      i = j + 1;
    } else {
      size_t j = i;
      while (j < text.size() && base::TomlBareKey(text.substr(j, 1))) ++j;
      if (j == i) return {};
      parts.emplace_back(text.substr(i, j - i));
      i = j;
    }
    skip_space();
    if (i >= text.size()) return parts;
    if (text[i] != '.') return {};
    ++i;
  }
}

std::string TomlStringValue(std::string_view raw) {
  const std::string v = base::Trimmed(TomlLineWithoutComment(raw));
  if (v.size() >= 2 && v.front() == '"') {
    std::string decoded;
    if (TomlUnquote(v, &decoded)) return base::Trimmed(decoded);
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return base::Trimmed(std::string_view(v).substr(1, v.size() - 2));
  }
  return v;
}

std::string CodexModelProviderFromConfig(std::string_view text) {
  return TopLevelValue(text, "model_provider", true);
}

std::string CodexTopLevelStringValue(std::string_view text, std::string_view key) {
  return TopLevelValue(text, key, false);
}

std::string CodexModelForProvider(std::string_view text, const std::vector<std::string>& models) {
  const std::string model = CodexTopLevelStringValue(text, "model");
  if (model.empty()) return {};
  for (const std::string& m : models) {
    if (base::TrimSpace(m) == model) return model;
  }
  return {};
}

std::string InsertCodexTopLevelProviderConfig(std::string_view text, std::string_view model,
                                              std::string_view provider_key) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::vector<std::string> lines = base::Split(text, "\n");
  const std::vector<bool> continued = TomlContinuationLines(lines);
  size_t first_header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!continued[i] && !TomlTableHeader(lines[i]).empty()) {
      first_header = i;
      break;
    }
  }
  std::vector<std::string> out;
  bool dropping = false;
  for (size_t i = 0; i < first_header; ++i) {
    std::string_view t = base::TrimSpace(lines[i]);
    if (!continued[i]) dropping = SetsKey(t, "model") || SetsKey(t, "model_provider");
    if (dropping) continue;
    out.push_back(lines[i]);
  }
  // Blank lines that end the top level go: the keys would otherwise be pushed one line further
  // down by every application.
  while (!out.empty() && base::TrimSpace(out.back()).empty()) out.pop_back();
  if (!model.empty()) out.push_back("model = " + TomlQuote(model));
  out.push_back("model_provider = " + TomlQuote(provider_key));
  if (first_header < lines.size()) {
    out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<ptrdiff_t>(first_header), lines.end());
  }
  return base::Trimmed(base::JoinStrings(out, "\n"));
}

std::string MergeCodexAPIProviderConfig(std::string_view existing, const Provider& provider) {
  std::string key = CodexModelProviderFromConfig(existing);
  if (key.empty()) key = ConfigName(provider);
  const std::string new_header = "[model_providers." + TomlKey(key) + "]";

  const std::string entry_values =
      "{ name = " + TomlQuote(provider.name) +
      ", base_url = " + TomlQuote(OpenAIModelsBaseURL(provider.base_url)) +
      ", wire_api = \"responses\", experimental_bearer_token = " + TomlQuote(provider.api_key) +
      " }";
  std::vector<std::string> kept;
  // The provider's sub-tables in dotted form, in any of the three places they can stand (the
  // top level, [model_providers], the provider's table), as lines of the provider's table: they
  // stay as the sub-tables under headers of their own do, and go into the appended table, which
  // they would otherwise clash with.
  std::vector<std::string> moved;
  bool moving = false;  // the last line that began a key was moved
  std::string current_header;
  std::vector<std::string> current_table;  // the key parts of current_header ([] at the top)
  bool in_provider = false;
  bool dropping = false;  // the last line that began a key or header was dropped
  bool spliced = false;   // the entry went into a top-level inline model_providers table
  const std::vector<std::string> lines = Lines(existing);
  const std::vector<bool> continued = TomlContinuationLines(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (continued[i]) {
      if (moving) {
        moved.push_back(line);
      } else if (!in_provider && !dropping) {
        kept.push_back(line);
      }
      continue;
    }
    dropping = false;
    moving = false;
    if (std::string header = TomlTableHeader(line); !header.empty()) {
      // The provider's table in any spelling of its header goes, and so does an array of
      // tables under its key, which the appended table would clash with; sub-tables stay.
      current_table = TablePath(header);
      in_provider = current_table.size() == 2 && current_table[0] == "model_providers" &&
                    current_table[1] == key;
      current_header = std::move(header);
      if (!in_provider) kept.push_back(line);
      continue;
    }
    const std::vector<std::string> stmt = StatementKey(line);
    // The key below the provider's table that the line sets, when it sets one of a sub-table.
    std::vector<std::string> sub;
    if (in_provider) {
      sub = stmt;
    } else if (current_header.empty() && stmt.size() >= 2 && stmt[0] == "model_providers" &&
               stmt[1] == key) {
      sub.assign(stmt.begin() + 2, stmt.end());
    } else if (current_table == std::vector<std::string>{"model_providers"} &&
               !current_header.starts_with("[[") && !stmt.empty() && stmt[0] == key) {
      sub.assign(stmt.begin() + 1, stmt.end());
    }
    if (sub.size() >= 2 && !IsCodexProviderEntryKey(sub[0])) {
      moved.push_back(MovedStatement(line, sub));
      moving = true;
      continue;
    }
    if (in_provider) continue;
    const std::string_view t = base::TrimSpace(line);
    if (current_header.empty() && !stmt.empty()) {
      // Only these top-level keys are the writer's; other providers' definitions, inline or
      // dotted, stay. A dotted definition of the provider's own key, of any length, would
      // clash with its table.
      bool owned =
          stmt.size() == 1 && (stmt[0] == "model_provider" || stmt[0] == "base_url" ||
                               stmt[0] == "wire_api" || stmt[0] == "experimental_bearer_token");
      owned = owned || (stmt.size() >= 2 && stmt[0] == "model_providers" && stmt[1] == key);
      if (stmt.size() == 1 && stmt[0] == "model_providers" && !spliced) {
        std::string statement = line;
        size_t j = i + 1;
        for (; j < lines.size() && continued[j]; ++j) statement += "\n" + lines[j];
        if (auto out = SpliceInlineProvider(statement, key, entry_values)) {
          kept.push_back(*out);
          spliced = true;
          i = j - 1;
          continue;
        }
      }
      // A model_providers that is no inline table (a string, an array) is no table the
      // provider's table could go into; it goes too.
      if (owned || (stmt.size() == 1 && stmt[0] == "model_providers" && !spliced)) {
        dropping = true;
        continue;
      }
    }
    if (current_table == std::vector<std::string>{"model_providers"} &&
        !current_header.starts_with("[[") && !stmt.empty() && stmt[0] == key) {
      dropping = true;
      continue;
    }
    if (current_header == "[tui.model_availability_nux]" && t.starts_with("model =")) {
      dropping = true;
      continue;
    }
    kept.push_back(line);
  }
  const std::string model = CodexModelForProvider(existing, Models(provider));
  const std::string top =
      InsertCodexTopLevelProviderConfig(base::JoinStrings(kept, "\n"), model, key);
  if (spliced) return top + "\n";
  const std::string entry =
      new_header + "\nname = " + TomlQuote(provider.name) +
      "\nbase_url = " + TomlQuote(OpenAIModelsBaseURL(provider.base_url)) +
      "\nwire_api = \"responses\"\nexperimental_bearer_token = " + TomlQuote(provider.api_key) +
      "\n" + (moved.empty() ? "" : base::JoinStrings(moved, "\n") + "\n");
  if (top.empty()) return entry;
  return top + "\n\n" + entry;
}

}  // namespace velnor::agent::agentconfig
