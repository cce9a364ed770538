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
#include "server/internal/agent/agentconfig/codex_toml.h"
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

// ---- YAML ----

// The mark of a plain scalar kept as written by a rewrite (ReadYAMLMapToRewrite). It begins with
// bytes that are not UTF-8, so no text read from a file starts with it.
constexpr std::string_view kKeptPlain = "\xFF\xFEplain:";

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

std::string YAMLScalar(const json::value& v);

// Text that YAML 1.1 readers (PyYAML, older agent programs) resolve to something other than a
// string, or to a string that 1.2 readers type differently: booleans of words, numbers with "_",
// binary, sexagesimal or leading-zero octal forms, dates and times, the merge key and "=".
bool YAML11Typed(const std::string& s) {
  static const RE2 k11(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "~|null|Null|NULL|<<|=|"
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
      "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+|"
      "[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9][0-9_]*([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?");
  return RE2::FullMatch(s, k11);
}

// Whether every character may stand in a YAML stream as it is (PyYAML refuses the rest even
// inside quotes): tab, line breaks and the printable ranges.
bool PrintableYAML(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t r = base::DecodeRune(s, i, &len);
    i += len;
    if (r == '\t' || r == '\n' || r == '\r') continue;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F && r != 0x85)) return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
  }
  return true;
}

// How a YAML document is read into JSON values. kValues types every scalar (the 1.2 core schema,
// merge keys applied). kRewrite, for a file that is written back, keeps what a rewrite from the
// values would change: plain scalars that some reader types otherwise, merge keys, and nodes
// with an explicit tag (!!binary, !!float 1, !!set, !!omap), whole and marked. kFilter is kRewrite
// with tagged mappings and sequences opened, so that secrets inside them can be dropped.
enum class YAMLReading { kValues, kRewrite, kFilter };

json::value FromYAML(const YAML::Node& node, YAMLReading reading);

// A plain scalar whose text some reader would take for something else than the value written in
// its place is kept as written (marked), so that a rewrite leaves it meaning what it meant to
// every reader before.
// Whether a plain scalar whose 1.2 value is v must be kept as its text: it is one line of
// characters a stream may hold, some reader types it otherwise than as a text (or differently
// from the 1.2 core schema), and what would be written for `written` differs from it.
bool KeepAsWritten(const std::string& text, const json::value& v, const json::value& written) {
  if (text.find('\n') != std::string::npos || !PrintableYAML(text) || !base::ValidUTF8(text)) {
    return false;
  }
  return (!v.is_string() || YAML11Typed(text)) && YAMLScalar(written) != text;
}

json::value PlainScalar(const std::string& text, bool keep_plain) {
  json::value v = ResolvePlainScalar(text);
  if (keep_plain && KeepAsWritten(text, v, v)) {
    return json::string(std::string(kKeptPlain) + text);
  }
  return v;
}

// Keys are held as texts: a plain key that is not one to every reader (1, yes, <<) is kept as
// written.
std::string KeyText(const YAML::Node& key, bool keep_plain) {
  const std::string& text = key.Scalar();
  if (keep_plain && key.IsScalar() && key.Tag() == "?" &&
      KeepAsWritten(text, ResolvePlainScalar(text), json::string(text))) {
    return std::string(kKeptPlain) + text;
  }
  return text;
}

// Merges the mappings of a "<<" key's value into o: keys o holds win, and of a list of
// mappings the earlier one wins.
void MergeInto(json::object& o, const json::value& merge) {
  auto add = [&o](const json::value& m) {
    if (!m.is_object()) return;
    for (const auto& kv : m.get_object()) {
      if (!o.contains(kv.key())) o[kv.key()] = kv.value();
    }
  };
  if (merge.is_array()) {
    for (const json::value& m : merge.get_array()) add(m);
  } else {
    add(merge);
  }
}

// Whether the node carries a tag of its own that a reader resolves to another type than the
// node's kind gives (a plain "?" and the non-specific "!" do not; nor !!str, !!map, !!seq on
// their own kinds).
bool ExplicitTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!") return false;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return tag != "tag:yaml.org,2002:str";
    case YAML::NodeType::Map:
      return tag != "tag:yaml.org,2002:map";
    case YAML::NodeType::Sequence:
      return tag != "tag:yaml.org,2002:seq";
    default:
      return false;
  }
}

// The tag as it can be written before a node: "!!name" for the YAML types, a local "!name"
// as it stood, anything else verbatim.
std::string TagText(const std::string& tag) {
  static const RE2 kName("[A-Za-z0-9_.-]+");
  constexpr std::string_view kYAMLTypes = "tag:yaml.org,2002:";
  if (tag.starts_with(kYAMLTypes) && RE2::FullMatch(tag.substr(kYAMLTypes.size()), kName)) {
    return "!!" + tag.substr(kYAMLTypes.size());
  }
  if (tag.size() > 1 && tag[0] == '!' && RE2::FullMatch(tag.substr(1), kName)) return tag;
  return "!<" + tag + ">";
}

std::string YAMLQuote(std::string_view s);

// Readers look no further than 1,024 characters for the ":" after an implicit key (some count
// bytes): a longer key is written in the explicit form ("? key", then ": value").
constexpr size_t kImplicitKeyLimit = 1024;
bool NeedsExplicitKey(std::string_view written_key) {
  return written_key.size() > kImplicitKeyLimit;
}

// The node in flow style on one line, tags kept, plain scalars as a rewrite writes them.
std::string FlowText(const YAML::Node& node) {
  std::string tag = ExplicitTag(node) ? TagText(node.Tag()) + " " : "";
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      if (!tag.empty()) return tag + YAMLQuote(base::ToValidUTF8(node.Scalar()));
      return YAMLScalar(FromYAML(node, YAMLReading::kRewrite));
    case YAML::NodeType::Sequence: {
      std::vector<std::string> items;
      for (const auto& item : node) items.push_back(FlowText(item));
      return tag + "[" + base::JoinStrings(items, ", ") + "]";
    }
    case YAML::NodeType::Map: {
      std::vector<std::string> members;
      for (const auto& kv : node) {
        const std::string key = YAMLScalar(json::string(KeyText(kv.first, true)));
        members.push_back((NeedsExplicitKey(key) ? "? " + key + " : " : key + ": ") +
                          FlowText(kv.second));
      }
      return tag + "{" + base::JoinStrings(members, ", ") + "}";
    }
    default:
      return "null";
  }
}

json::value FromYAML(const YAML::Node& node, YAMLReading reading) {
  const bool keep_plain = reading != YAMLReading::kValues;
  if (keep_plain && ExplicitTag(node) && (reading == YAMLReading::kRewrite || node.IsScalar())) {
    return json::string(std::string(kKeptPlain) + FlowText(node));
  }
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::string(node.Scalar());
      return PlainScalar(node.Scalar(), keep_plain);
    }
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& item : node) a.push_back(FromYAML(item, reading));
      return a;
    }
    case YAML::NodeType::Map: {
      json::object o;
      std::vector<json::value> merges;
      for (const auto& kv : node) {
        // Without keep_plain the merge key is applied; with it, it stays a "<<" written plain,
        // so that readers merge it as before.
        if (!keep_plain && kv.first.Tag() == "?" && kv.first.Scalar() == "<<") {
          merges.push_back(FromYAML(kv.second, reading));
          continue;
        }
        o[KeyText(kv.first, keep_plain)] = FromYAML(kv.second, reading);
      }
      for (const json::value& m : merges) MergeInto(o, m);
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

// A double-quoted scalar that every reader takes back as the same text: the characters a YAML
// stream may not hold raw (C0 and C1 controls, DEL, U+FFFE, U+FFFF), the line breaks of YAML 1.1
// (U+0085, U+2028, U+2029, which a quoted scalar would fold) and the byte-order mark escaped.
std::string YAMLQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t r = base::DecodeRune(s, i, &len);
    const std::string_view ch = s.substr(i, len);
    i += len;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out += base::Sprintf("\\x%02X", static_cast<int64_t>(r));
    } else if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) {
      out += base::Sprintf("\\u%04X", static_cast<int64_t>(r));
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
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
      // YAML 1.1 readers take a float only with a point and a signed exponent ("1.0e-07").
      std::string text = base::json::FormatNumber(d);
      const size_t e = text.find_first_of("eE");
      std::string mantissa = text.substr(0, e);
      std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
      if (mantissa.find('.') == std::string::npos) mantissa += ".0";
      if (exponent.empty()) return mantissa;
      if (exponent.front() != '-' && exponent.front() != '+') exponent.insert(0, "+");
      return mantissa + "e" + exponent;
    }
    case json::kind::string: {
      const std::string_view raw = v.get_string();
      if (raw.starts_with(kKeptPlain)) return std::string(raw.substr(kKeptPlain.size()));
      const std::string s = base::ToValidUTF8(raw);
      return SafePlainYAML(s) ? s : YAMLQuote(s);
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
  std::sort(keys.begin(), keys.end(),
            [](std::string_view a, std::string_view b) { return YAMLText(a) < YAMLText(b); });
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 || !inline_first) out.append(indent, ' ');
    const std::string key = YAMLScalar(json::string(keys[i]));
    if (NeedsExplicitKey(key)) {
      out += "? " + key + "\n";
      out.append(indent, ' ');
    } else {
      out += key;
    }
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

base::Status WriteTextFile(std::string_view path, std::string_view text, mode_t mode,
                           bool holds_secret) {
  const std::string target = WriteTarget(path);
  const std::string dir = paths::Dir(target);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  mode_t keep = mode;
  if (auto info = base::Stat(target); info && info->is_regular) keep = info->mode & 07777;
  // A key must not stay readable by others because the file it went into was.
  if (holds_secret) keep &= 0700;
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

base::Status WriteJSONObject(std::string_view path, const json::object& obj, mode_t mode,
                             bool holds_secret) {
  return WriteTextFile(path, EncodeJSONObject(obj), mode, holds_secret);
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

namespace {

bool JSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Copies the double-quoted string that starts at text[i]; the index of its last byte copied.
size_t CopyDoubleQuoted(std::string_view text, size_t i, std::string& out) {
  out += text[i];
  for (++i; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      break;
    }
  }
  return i;
}

}  // namespace

// The last two steps act only outside double-quoted strings (the earlier steps leave no other
// kind), so that the text of a value ("a, b, ]", "x,y: z") reaches the parser as written.
std::string QuoteJSONLikeKeys(std::string_view text) {
  auto key_start = [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  auto key_char = [&](char c) {
    return key_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = CopyDoubleQuoted(text, i, out);
      continue;
    }
    out += c;
    if (c != ',' && c != '{') continue;
    size_t j = i + 1;
    while (j < text.size() && JSONSpace(text[j])) ++j;
    if (j >= text.size() || !key_start(text[j])) continue;
    size_t k = j;
    while (k < text.size() && key_char(text[k])) ++k;
    size_t colon = k;
    while (colon < text.size() && JSONSpace(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':') continue;
    out.append(text.substr(i + 1, j - i - 1));
    out += '"';
    out.append(text.substr(j, k - j));
    out += '"';
    i = k - 1;
  }
  return out;
}

std::string RemoveJSONTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = CopyDoubleQuoted(text, i, out);
      continue;
    }
    if (c == ',') {
      // A run of commas and white space before a closing bracket goes ("[1,,]" as the old
      // repeated replacement left it).
      size_t j = i;
      while (j < text.size() && (text[j] == ',' || JSONSpace(text[j]))) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string NormalizeJSONLikeConfig(std::string_view text) {
  return RemoveJSONTrailingCommas(
      QuoteJSONLikeKeys(ReplaceSingleQuotedStrings(StripJSONLikeComments(text))));
}

namespace {

base::Result<json::object> DecodeYAMLMapWith(std::string_view text, YAMLReading reading) {
  if (base::TrimSpace(text).empty()) return json::object();
  try {
    YAML::Node node = YAML::Load(std::string(text));
    if (!node || node.IsNull()) return json::object();
    if (!node.IsMap()) {
      return base::Unexpected(base::NewError("yaml: top level is not a mapping"));
    }
    return std::move(FromYAML(node, reading).get_object());
  } catch (const YAML::Exception& e) {
    return base::Unexpected(base::Errorf("yaml: %s", std::string(e.what())));
  }
}

base::Result<json::object> ReadYAMLMapWith(std::string_view path, YAMLReading reading) {
  VELNOR_ASSIGN_OR_RETURN(std::string data, ReadOptional(path));
  auto decoded = DecodeYAMLMapWith(data, reading);
  if (!decoded) return base::Unexpected(base::Errorf("parse %s: %w", path, decoded.error()));
  return decoded;
}

}  // namespace

std::string_view YAMLText(std::string_view s) {
  if (s.starts_with(kKeptPlain)) s.remove_prefix(kKeptPlain.size());
  return s;
}

base::Result<json::object> DecodeYAMLMap(std::string_view text) {
  return DecodeYAMLMapWith(text, YAMLReading::kValues);
}

base::Result<json::object> ReadYAMLMap(std::string_view path) {
  return ReadYAMLMapWith(path, YAMLReading::kValues);
}

base::Result<json::object> ReadYAMLMapToRewrite(std::string_view path) {
  return ReadYAMLMapWith(path, YAMLReading::kRewrite);
}

base::Result<json::object> DecodeYAMLMapToRewrite(std::string_view text) {
  return DecodeYAMLMapWith(text, YAMLReading::kRewrite);
}

base::Result<std::string> EncodeYAMLMap(const json::object& obj) {
  if (obj.empty()) return std::string("{}\n");
  std::string out;
  EmitYAMLMapping(out, obj, 0, false);
  return out;
}

base::Status WriteYAMLMap(std::string_view path, const json::object& obj, mode_t mode,
                          bool holds_secret) {
  VELNOR_ASSIGN_OR_RETURN(std::string text, EncodeYAMLMap(obj));
  return WriteTextFile(path, text, mode, holds_secret);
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

std::string EnvValueText(std::string_view value) {
  static const RE2 kBare("[A-Za-z0-9_./:@%+=,~^-]*");
  if (RE2::FullMatch(value, kBare)) return std::string(value);
  const bool breaks = value.find_first_of("\r\n") != std::string_view::npos;
  // dotenv takes a single-quoted value literally, and expands only \n and \r in a double-quoted
  // one.
  if (!breaks && value.find('\'') == std::string_view::npos) return "'" + std::string(value) + "'";
  if (!breaks && value.find('"') == std::string_view::npos &&
      value.find("\\n") == std::string_view::npos && value.find("\\r") == std::string_view::npos) {
    return "\"" + std::string(value) + "\"";
  }
  if (value.find('`') == std::string_view::npos) return "`" + std::string(value) + "`";
  return std::string(value);
}

std::string RewriteSimpleEnv(std::string_view existing, const EnvVars& updates) {
  std::vector<std::string> out;
  std::set<std::string> written;
  const std::string text = base::ReplaceAll(existing, "\r\n", "\n");
  std::vector<std::string> lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string& line : lines) {
    std::string_view t = base::TrimSpace(line);
    const size_t eq = t.find('=');
    if (!t.empty() && t.front() != '#' && eq != std::string_view::npos) {
      std::string name = base::Trimmed(t.substr(0, eq));
      std::string prefix;
      if (name.starts_with("export ")) {
        prefix = "export ";
        name = base::Trimmed(std::string_view(name).substr(7));
      }
      if (auto it = updates.find(name); it != updates.end()) {
        // The first line of a name takes the new value; later ones, which would win, go.
        const std::string value = base::Trimmed(it->second);
        if (written.insert(name).second && !value.empty()) {
          out.push_back(prefix + name + "=" + EnvValueText(value));
        }
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  for (const auto& [name, raw] : updates) {
    const std::string value = base::Trimmed(raw);
    if (written.contains(name) || value.empty()) continue;
    out.push_back(name + "=" + EnvValueText(value));
  }
  if (out.empty()) return {};
  return base::JoinStrings(out, "\n") + "\n";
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
  AddModelText(Models(provider), [&](const std::string& m) {
    out.push_back(json::object{{"id", m}, {"name", m}, {"envKey", key_var}, {"baseUrl", base_url}});
  });
  return out;
}

bool IsSecretSettingName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (std::string_view end : {"key", "token", "secret", "password", "credentials"}) {
    if (n.ends_with(end)) return true;
  }
  return n.find("apikey") != std::string::npos || n.find("authorization") != std::string::npos;
}

namespace {

void DropSecretMembers(json::value& v) {
  if (json::object* o = v.if_object()) {
    std::vector<std::string> drop;
    for (auto& member : *o) {
      if (IsSecretSettingName(YAMLText(member.key()))) {
        drop.emplace_back(member.key());
      } else {
        DropSecretMembers(member.value());
      }
    }
    for (const std::string& k : drop) o->erase(k);
  } else if (json::array* a = v.if_array()) {
    for (json::value& item : *a) DropSecretMembers(item);
  }
}

// The name of a "name = value", "name: value" or "export NAME=value" line; "" for other lines.
std::string SettingLineName(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return {};
  if (t.starts_with("export ")) t.remove_prefix(7);
  const size_t end = t.find_first_of("=:");
  if (end == std::string_view::npos) return {};
  std::string_view name = base::TrimSpace(t.substr(0, end));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

std::string WithoutSecretLines(std::string_view content) {
  const std::vector<std::string> lines = base::Split(content, "\n");
  const std::vector<bool> continued = TomlContinuationLines(lines);
  std::vector<std::string> kept;
  bool dropping = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!continued[i]) dropping = IsSecretSettingName(SettingLineName(lines[i]));
    if (!dropping) kept.push_back(lines[i]);
  }
  return base::JoinStrings(kept, "\n");
}

}  // namespace

std::string WithoutSecrets(std::string_view path, std::string_view content) {
  const std::string lower = base::ToLowerASCII(path);
  if (lower.ends_with(".json") || lower.ends_with(".jsonc")) {
    json::value v;
    if (auto strict = base::json::Parse(content)) {
      v = std::move(*strict);
    } else if (auto lenient = base::json::Parse(NormalizeJSONLikeConfig(content))) {
      v = std::move(*lenient);
    } else {
      return WithoutSecretLines(content);
    }
    DropSecretMembers(v);
    return base::json::Write(v, {.indent = "  "}) + "\n";
  }
  if (lower.ends_with(".yml") || lower.ends_with(".yaml")) {
    auto m = DecodeYAMLMapWith(content, YAMLReading::kFilter);
    if (!m) return WithoutSecretLines(content);
    json::value v = std::move(*m);
    DropSecretMembers(v);
    if (auto text = EncodeYAMLMap(v.get_object())) return *text;
    return WithoutSecretLines(content);
  }
  return WithoutSecretLines(content);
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
