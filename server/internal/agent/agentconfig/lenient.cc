#include "server/internal/agent/agentconfig/lenient.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/provider.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::agentconfig {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// The file a path names, links followed: rewriting a linked configuration file (kept in a
// dotfiles checkout, say) replaces the file it points to and keeps the link.
std::string WriteTarget(std::string_view path) {
  auto real = paths::EvalSymlinks(path);
  return real ? *real : std::string(path);
}

base::Result<std::string> ReadOptional(std::string_view path) {
  auto data = base::ReadFile(path);
  if (data) return *data;
  if (base::IsNotExist(data.error())) return std::string();
  return base::Unexpected(apperr::Wrap("read", path, data.error()));
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string RegexReplaceUntilStable(std::string text, const RE2& re, std::string_view rewrite) {
  for (;;) {
    std::string before = text;
    RE2::GlobalReplace(&text, re, rewrite);
    if (text == before) return text;
  }
}

// ---- YAML ----

bool MatchesFull(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// The type YAML 1.2's core schema gives a plain scalar.
json::value ResolvePlainScalar(const std::string& s) {
  static const RE2 kInt("[-+]?[0-9]+");
  static const RE2 kOct("0o[0-7]+");
  static const RE2 kHexInt("0x[0-9a-fA-F]+");
  static const RE2 kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (MatchesFull(s, kInt) || MatchesFull(s, kOct) || MatchesFull(s, kHexInt)) {
    errno = 0;
    char* end = nullptr;
    const bool oct = s.starts_with("0o");
    const char* start = oct ? s.c_str() + 2 : s.c_str();
    long long v = std::strtoll(start, &end, oct ? 8 : (s.starts_with("0x") ? 16 : 10));
    if (errno == 0 && end != nullptr && *end == '\0') return static_cast<int64_t>(v);
    return json::string(s);  // beyond 64 bits: kept as its text
  }
  if (MatchesFull(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return HUGE_VAL;
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return -HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return json::string(s);
}

json::value FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::string(node.Scalar());
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& item : node) a.push_back(FromYAML(item));
      return a;
    }
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& kv : node) o[kv.first.Scalar()] = FromYAML(kv.second);
      return o;
    }
  }
  return nullptr;
}

// Whether a text can stand unquoted and read back as the same text under YAML 1.1 and 1.2
// readers alike (the agent programs use both): plain words, paths and dotted names only, never
// a word that some reader takes for a boolean, null or number.
bool SafePlainYAML(const std::string& s) {
  static const RE2 kPlain("[A-Za-z_][A-Za-z0-9_./-]*");
  static const RE2 kOtherTypes("(?i)y|n|yes|no|on|off|true|false|null|~|\\.inf|\\.nan");
  return RE2::FullMatch(s, kPlain) && !RE2::FullMatch(s, kOtherTypes);
}

std::string YAMLScalar(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string text = base::json::FormatNumber(d);
      // A whole number stays a float when read back.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return text;
    }
    case json::kind::string: {
      const std::string s = base::ToValidUTF8(v.get_string());
      // A JSON string is a valid YAML double-quoted scalar.
      return SafePlainYAML(s) ? s : base::json::QuoteString(s);
    }
    case json::kind::array:
      return "[]";  // only empty ones are written inline
    case json::kind::object:
      return "{}";
  }
  return "null";
}

bool NonEmptyCollection(const json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void EmitYAMLSequence(std::string& out, const json::array& a, size_t indent);

// Block style: a mapping's keys at `indent`, in byte order; with inline_first the first key
// follows what the caller already wrote (a sequence's "- ").
void EmitYAMLMapping(std::string& out, const json::object& o, size_t indent, bool inline_first) {
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 || !inline_first) out.append(indent, ' ');
    out += YAMLScalar(json::string(keys[i]));
    out += ':';
    const json::value& v = o.at(keys[i]);
    if (NonEmptyCollection(v)) {
      out += '\n';
      if (v.is_object()) {
        EmitYAMLMapping(out, v.get_object(), indent + 4, false);
      } else {
        EmitYAMLSequence(out, v.get_array(), indent + 4);
      }
    } else {
      out += ' ' + YAMLScalar(v) + '\n';
    }
  }
}

void EmitYAMLSequence(std::string& out, const json::array& a, size_t indent) {
  for (const json::value& item : a) {
    out.append(indent, ' ');
    out += '-';
    if (item.is_object() && !item.get_object().empty()) {
      out += ' ';
      EmitYAMLMapping(out, item.get_object(), indent + 2, true);
    } else if (item.is_array() && !item.get_array().empty()) {
      out += '\n';
      EmitYAMLSequence(out, item.get_array(), indent + 4);
    } else {
      out += ' ' + YAMLScalar(item) + '\n';
    }
  }
}

void AddModelText(const std::vector<std::string>& models,
                  const std::function<void(const std::string&)>& fn) {
  for (const std::string& m : models) {
    if (std::string t = base::Trimmed(m); !t.empty()) fn(t);
  }
}

}  // namespace

base::Status WriteTextFile(std::string_view path, std::string_view text, mode_t mode) {
  const std::string target = WriteTarget(path);
  const std::string dir = paths::Dir(target);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  mode_t keep = mode;
  if (auto info = base::Stat(target); info && info->is_regular) keep = info->mode & 07777;
  if (auto st = base::WriteFileAtomic(target, text, {.mode = keep}); !st) {
    return base::Unexpected(apperr::Wrap("write", target, st.error()));
  }
  return {};
}

base::Result<json::object> ReadJSONObject(std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(std::string data, ReadOptional(path));
  // Editors on Windows save JSON with a byte-order mark; it is no part of the document, and the
  // file is written back without one.
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  if (base::TrimSpace(data).empty()) return json::object();
  auto parse = [](std::string_view text) -> base::Result<json::object> {
    VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(text));
    if (v.is_null()) return json::object();
    if (!v.is_object()) {
      return base::Unexpected(base::Errorf("json: cannot unmarshal %s into object",
                                           std::string(base::json::KindName(v))));
    }
    return std::move(v.get_object());
  };
  auto strict = parse(data);
  if (strict) return strict;
  const std::string normalized = NormalizeJSONLikeConfig(data);
  if (normalized != data) {
    if (auto lenient = parse(normalized)) return lenient;
  }
  return base::Unexpected(base::Errorf("parse %s: %w", path, strict.error()));
}

std::string EncodeJSONObject(const json::object& obj) {
  return base::json::Write(obj, {.indent = "  ", .escape_html = true, .sort_keys = true}) + "\n";
}

base::Status WriteJSONObject(std::string_view path, const json::object& obj, mode_t mode) {
  return WriteTextFile(path, EncodeJSONObject(obj), mode);
}

std::string StripJSONLikeComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      i = nl - 1;  // the line feed itself is kept
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    out += c;
  }
  return out;
}

std::string ReplaceSingleQuotedStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  enum { kOutside, kDouble, kSingle } state = kOutside;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case kOutside:
        if (c == '"') {
          state = kDouble;
          out += c;
        } else if (c == '\'') {
          state = kSingle;
          out += '"';
        } else {
          out += c;
        }
        break;
      case kDouble:
        out += c;
        if (c == '\\' && i + 1 < text.size()) {
          out += text[++i];
        } else if (c == '"') {
          state = kOutside;
        }
        break;
      case kSingle:
        if (c == '\\') {
          if (i + 1 >= text.size()) break;  // a final backslash is dropped
          const char next = text[++i];
          if (next != '\'') out += '\\';
          out += next;
        } else if (c == '"') {
          out += "\\\"";
        } else if (c == '\'') {
          out += '"';
          state = kOutside;
        } else {
          out += c;
        }
        break;
    }
  }
  return out;
}

std::string QuoteJSONLikeKeys(std::string_view text) {
  static const RE2 kBareKey("([,{]\\s*)([A-Za-z_$][A-Za-z0-9_$-]*)(\\s*:)");
  return RegexReplaceUntilStable(std::string(text), kBareKey, "\\1\"\\2\"\\3");
}

std::string RemoveJSONTrailingCommas(std::string_view text) {
  static const RE2 kTrailingComma(",\\s*([}\\]])");
  return RegexReplaceUntilStable(std::string(text), kTrailingComma, "\\1");
}

std::string NormalizeJSONLikeConfig(std::string_view text) {
  return RemoveJSONTrailingCommas(
      QuoteJSONLikeKeys(ReplaceSingleQuotedStrings(StripJSONLikeComments(text))));
}

base::Result<json::object> DecodeYAMLMap(std::string_view text) {
  if (base::TrimSpace(text).empty()) return json::object();
  try {
    YAML::Node node = YAML::Load(std::string(text));
    if (!node || node.IsNull()) return json::object();
    if (!node.IsMap()) {
      return base::Unexpected(base::NewError("yaml: top level is not a mapping"));
    }
    return std::move(FromYAML(node).get_object());
  } catch (const YAML::Exception& e) {
    return base::Unexpected(base::Errorf("yaml: %s", std::string(e.what())));
  }
}

base::Result<json::object> ReadYAMLMap(std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(std::string data, ReadOptional(path));
  auto decoded = DecodeYAMLMap(data);
  if (!decoded) return base::Unexpected(base::Errorf("parse %s: %w", path, decoded.error()));
  return decoded;
}

base::Result<std::string> EncodeYAMLMap(const json::object& obj) {
  if (obj.empty()) return std::string("{}\n");
  std::string out;
  EmitYAMLMapping(out, obj, 0, false);
  return out;
}

base::Status WriteYAMLMap(std::string_view path, const json::object& obj, mode_t mode) {
  VELNOR_ASSIGN_OR_RETURN(std::string text, EncodeYAMLMap(obj));
  return WriteTextFile(path, text, mode);
}

std::string ReplaceManagedBlock(std::string_view existing, std::string_view block,
                                std::string_view begin_marker, std::string_view end_marker) {
  std::string text = TrimTrailingNewlines(base::ReplaceAll(existing, "\r\n", "\n"));
  if (size_t b = text.find(begin_marker); b != std::string::npos) {
    if (size_t e = text.find(end_marker, b); e != std::string::npos) {
      std::string before = TrimTrailingNewlines(text.substr(0, b));
      std::string_view after = std::string_view(text).substr(e + end_marker.size());
      while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
      text = before + "\n\n" + std::string(after);
    }
  }
  const std::string new_block = TrimTrailingNewlines(std::string(block));
  if (!base::TrimSpace(text).empty()) {
    return TrimTrailingNewlines(text) + "\n\n" + new_block + "\n";
  }
  return new_block + "\n";
}

EnvVars ParseSimpleEnv(std::string_view text) {
  EnvVars out;
  for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = base::Trimmed(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    auto is_quote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    out[std::move(name)] = std::string(value);
  }
  return out;
}

std::string FormatSimpleEnv(const EnvVars& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    std::string v = base::Trimmed(value);
    if (v.empty()) continue;
    out += name + "=" + v + "\n";
  }
  return out;
}

json::array ModelArray(const std::vector<std::string>& models) {
  json::array out;
  AddModelText(models, [&](const std::string& m) {
    out.push_back(json::object{{"id", m}, {"name", m}});
  });
  return out;
}

json::object ModelObject(const std::vector<std::string>& models) {
  json::object out;
  AddModelText(models, [&](const std::string& m) { out[m] = json::object{{"name", m}}; });
  return out;
}

json::array QwenModelEntries(std::string_view key_var, std::string_view base_url,
                             const Provider& provider) {
  json::array out;
  AddModelText(provider.models, [&](const std::string& m) {
    out.push_back(json::object{{"id", m}, {"name", m}, {"envKey", key_var}, {"baseUrl", base_url}});
  });
  return out;
}

std::string AnthropicBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.ends_with("/v1")) url.remove_suffix(3);
  return std::string(url);
}

std::string GeminiModelsBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.ends_with("/v1beta")) return std::string(url);
  return std::string(url) + "/v1beta";
}

std::string PiAgentBaseURL(const Provider& provider) {
  const std::string protocol = ActiveProtocol(provider);
  if (protocol == kGeminiCompatible) return GeminiModelsBaseURL(provider.base_url);
  if (protocol == kAnthropicCompatible) return AnthropicBaseURL(provider.base_url);
  return OpenAIModelsBaseURL(provider.base_url);
}

}  // namespace velnor::agent::agentconfig
