/*
 * Copies a JSON-lines transcript under a new session id and derives directory names from project
 * paths. A fork finds the source file by its name, parses the whole of it, cuts it if asked, maps
 * old ids to new ones, rewrites the entries and writes them beside the source. All edits are made
 * in memory and the write comes last, so an error in an earlier step leaves no new file. The two
 * naming rules differ in how they treat links, long paths and characters above U+FFFF, so their
 * results cannot be exchanged.
 */
#include "lib/claudeagent/fork.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/platform/dirs.h"
#include "lib/platform/lines.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;

// In bytes, 16,777,216, measured before trimming, so surrounding blanks and a trailing carriage
// return count.
constexpr size_t kMaxTranscriptLine = 16 * 1024 * 1024;
// Counted in UTF-16 units, not in bytes or characters.
constexpr size_t kAdapterNameUnits = 200;

bool IsAsciiAlnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters above U+FFFF become a surrogate pair. For U+1F600, v is 0xF600, so the units are
// 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::vector<uint16_t> Utf16Units(std::string_view s) {
  std::vector<uint16_t> units;
  units.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(s, i, &len);
    if (r < 0) r = 0xFFFD;  // the replacement character
    if (r > 0xFFFF) {
      const uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(r));
    }
    i += len;
  }
  return units;
}

// For "abc" h runs 97, 3105, 96354; dividing by 36 leaves 18, 12, 2 and 2, that is i, c, 2, 2 from
// the last digit to the first, giving "22ci".
std::string HashOfUnits(const std::vector<uint16_t>& units) {
  uint32_t h = 0;  // unsigned arithmetic wraps exactly as a 32-bit signed integer would
  for (uint16_t u : units) h = h * 31u + u;
  // Widened to 64 bits before negation, because the magnitude of -2147483648 does not fit in 32
  // signed bits.
  int64_t v = static_cast<int32_t>(h);
  if (v < 0) v = -v;
  // The loop below writes no digit for zero, which an empty input gives.
  if (v == 0) return "0";
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

// project_key is the directory's name under the projects directory. cwd is the dir the caller
// passed, so it is empty when all projects were searched.
struct SessionFile {
  std::string session_id;
  std::string project_key;
  std::string path;
  std::string cwd;
};

// A given dir limits the search to the one directory ProjectKey names; otherwise each directory
// under projects is a candidate. Missing directories count as holding no sessions, while other
// read errors end the search.
base::Result<std::vector<SessionFile>> FindSessionFiles(std::string_view dir,
                                                        std::string_view config_dir) {
  VELNOR_ASSIGN_OR_RETURN(std::string projects, SessionsProjectsDir(config_dir));
  std::vector<std::string> candidates;
  if (!dir.empty()) {
    candidates.push_back(ProjectKey(dir));
  } else {
    auto entries = base::ReadDir(projects);
    if (!entries) {
      if (base::IsNotExist(entries.error())) return std::vector<SessionFile>{};
      return base::Unexpected(entries.error());
    }
    for (const auto& e : *entries) {
      if (e.is_dir) candidates.push_back(e.name);
    }
  }
  std::vector<SessionFile> out;
  for (const std::string& key : candidates) {
    const std::string project_dir = base::paths::Join({projects, key});
    auto entries = base::ReadDir(project_dir);
    if (!entries) {
      if (base::IsNotExist(entries.error())) continue;
      return base::Unexpected(entries.error());
    }
    for (const auto& e : *entries) {
      if (e.is_dir || !e.name.ends_with(".jsonl")) continue;
      // The 6 is the length of ".jsonl": "0123abcd.jsonl" gives the id "0123abcd".
      out.push_back(SessionFile{e.name.substr(0, e.name.size() - 6), key,
                                base::paths::Join({project_dir, e.name}), std::string(dir)});
    }
  }
  return out;
}

// An empty optional means not found, kept apart from a read error. If several projects hold the
// id, the first in listing order wins.
base::Result<std::optional<SessionFile>> FindSessionFile(std::string_view session_id,
                                                         std::string_view dir,
                                                         std::string_view config_dir) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<SessionFile> files, FindSessionFiles(dir, config_dir));
  for (auto& f : files) {
    if (f.session_id == session_id) return std::optional<SessionFile>(std::move(f));
  }
  return std::optional<SessionFile>();
}

// One line that is too long or is not a JSON object fails the whole read, so a fork never drops an
// entry silently. Blank lines are skipped.
base::Result<std::vector<bj::object>> ReadTranscriptEntries(const std::string& path) {
  VELNOR_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::vector<bj::object> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its newline.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.size() > kMaxTranscriptLine) return base::Unexpected(platform::kErrLineTooLong);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    auto obj = base::json::ParseObject(line, {.allow_invalid_utf8 = true});
    if (!obj) return base::Unexpected(base::Errorf("%s: %w", path, obj.error()));
    entries.push_back(std::move(*obj));
  }
  return entries;
}

// Keys are sorted, so a copied line can differ from its source in key order though not in content.
// The atomic write keeps readers from seeing half a file, and the modes limit it to its owner.
base::Status WriteTranscriptEntries(const std::string& target,
                                    const std::vector<bj::object>& entries) {
  std::string data;
  for (const bj::object& e : entries) {
    data += base::json::Write(e, {.escape_html = true, .sort_keys = true});
    data += '\n';
  }
  return base::WriteFileAtomic(target, data, {.mode = 0600, .mkdir_mode = 0700});
}

// The entry that titles a transcript; the session id goes under both of its keys.
struct TitleEntry {
  std::string type = "custom-title";
  std::string custom_title;
  std::string session_id;
  std::string uuid = NewUUID();
  base::Time timestamp = base::Time::Now();
};
template <class V>
void Describe(V& v, TitleEntry& r) {
  v.Field("type", r.type);
  v.Field("customTitle", r.custom_title);
  v.Field("sessionId", r.session_id);
  v.Field("session_id", r.session_id);
  v.Field("uuid", r.uuid);
  v.Field("timestamp", r.timestamp);
}

// The entry's member as a non-empty text, or null.
const bj::string* NonEmptyText(const bj::object& e, std::string_view key) {
  const bj::value* v = e.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return nullptr;
  return &v->get_string();
}

}  // namespace

// Checks length and characters only, not the UUID layout: "0123abcd-ffff" passes.
bool ValidSessionID(std::string_view id) {
  if (id.size() < 8) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// An empty CLAUDE_CONFIG_DIR is treated like an unset one.
base::Result<std::string> SessionsProjectsDir(std::string_view config_dir) {
  std::string dir(config_dir);
  if (dir.empty()) {
    if (const char* env = std::getenv("CLAUDE_CONFIG_DIR"); env != nullptr) dir = env;
  }
  if (dir.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::string home, platform::HomeDir());
    dir = base::paths::Join({home, ".claude"});
  }
  return base::paths::Join({dir, "projects"});
}

// Cleaning works on the text alone and resolves no links, unlike NormalizeComparablePath. An
// undecodable byte becomes "-", and if no absolute path can be had the given one is used.
std::string ProjectKey(std::string_view dir) {
  std::string path = dir.empty() ? std::string(".") : std::string(dir);
  if (auto abs = base::paths::Abs(path)) path = *abs;
  path = base::paths::Clean(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    size_t len = 1;
    int32_t r = base::DecodeRune(path, i, &len);
    out += (r >= 0 && IsAsciiAlnum(static_cast<uint32_t>(r))) ? static_cast<char>(r) : '-';
    i += len;
  }
  return out;
}

// Each step is a best effort: a path whose links cannot be resolved, for instance because it does
// not exist, keeps its cleaned form.
std::string NormalizeComparablePath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "";
  p = base::paths::Clean(p);
  if (auto resolved = base::paths::EvalSymlinks(p);
      resolved && !base::TrimSpace(*resolved).empty()) {
    p = *resolved;
  }
  if (auto abs = base::paths::Abs(p)) p = *abs;
  return base::paths::Clean(p);
}

std::string ClaudeProjectPathHash(std::string_view s) { return HashOfUnits(Utf16Units(s)); }

std::string ClaudeProjectDirName(std::string_view root) {
  const std::string normalized = NormalizeComparablePath(root);
  if (normalized.empty()) return "";
  const std::vector<uint16_t> units = Utf16Units(normalized);
  std::string out;
  const size_t n = std::min(units.size(), kAdapterNameUnits);
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) out += IsAsciiAlnum(units[i]) ? static_cast<char>(units[i]) : '-';
  // The hash covers all units before any replacement, so long paths that agree in their first 200
  // units can still get different names.
  if (units.size() > kAdapterNameUnits) out += "-" + HashOfUnits(units);
  return out;
}

std::string NewUUID() {
  std::string b = base::RandomBytes(16);
  // Sets the version and variant bits: a byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes
  // 0xBF. They start the third and fourth groups.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

base::Result<ForkSessionResult> ForkSession(std::string_view session_id,
                                            const std::optional<ForkSessionOptions>& options) {
  const ForkSessionOptions opts = options.value_or(ForkSessionOptions{});
  if (!ValidSessionID(session_id)) {
    return base::Unexpected(base::Errorf("invalid sessionId: %s", session_id));
  }
  VELNOR_ASSIGN_OR_RETURN(std::optional<SessionFile> file,
                          FindSessionFile(session_id, opts.dir, opts.config_dir));
  if (!file) return base::Unexpected(base::Errorf("session %s not found", session_id));
  VELNOR_ASSIGN_OR_RETURN(std::vector<bj::object> entries, ReadTranscriptEntries(file->path));
  if (!opts.up_to_message_id.empty()) {
    std::optional<size_t> keep;
    for (size_t i = 0; i < entries.size() && !keep; ++i) {
      const bj::value* u = entries[i].if_contains("uuid");
      // keep is a count, so the matching entry stays: a match at index 0 keeps one entry.
      if (u != nullptr && u->is_string() && u->get_string() == opts.up_to_message_id) keep = i + 1;
    }
    if (!keep) return base::Unexpected(base::Errorf("message %s not found", opts.up_to_message_id));
    entries.resize(*keep);
  }
  const std::string new_id = NewUUID();
  std::map<std::string, std::string> ids;
  // Lets a parentUuid that names the session itself follow it to the new id.
  ids[std::string(session_id)] = new_id;
  // The map must be complete before any entry is rewritten, since a parent may stand later in the
  // file and a repeated uuid takes the last id drawn for it.
  for (const bj::object& e : entries) {
    if (const bj::string* u = NonEmptyText(e, "uuid")) ids[std::string(*u)] = NewUUID();
  }
  for (bj::object& e : entries) {
    // Set before the NonEmptyText calls, because adding a key can move the object's storage and
    // leave their pointers dangling.
    e["sessionId"] = new_id;
    e["session_id"] = new_id;
    if (const bj::string* u = NonEmptyText(e, "uuid")) e["uuid"] = ids[std::string(*u)];
    if (const bj::string* p = NonEmptyText(e, "parentUuid")) {
      auto it = ids.find(std::string(*p));
      // Parents not in the map, including those removed by the cut, keep their old id.
      if (it != ids.end() && !it->second.empty()) e["parentUuid"] = it->second;
    }
  }
  const std::string title(base::TrimSpace(opts.title));
  if (!title.empty()) {
    bj::value entry;
    VELNOR_RETURN_IF_ERROR(
        base::json::Encode(TitleEntry{.custom_title = title, .session_id = new_id}, &entry));
    // Added after the remapping loop, as its ids are already the new ones.
    entries.push_back(std::move(entry.get_object()));
  }
  const std::string target = base::paths::Join({base::paths::Dir(file->path), new_id + ".jsonl"});
  VELNOR_RETURN_IF_ERROR(WriteTranscriptEntries(target, entries));
  return ForkSessionResult{new_id};
}

}  // namespace velnor::claudeagent
