/*
 * Keeps named backups of an agent's configuration files and environment lines, and puts them back
 * on request. A backup has three parts tied together by its id: a directory of copies under
 * agents-config, an entry in manifest.json and its lines in agents-env.json. Create, delete and
 * switch hold ConfigFilesLock from the first read of these parts to the last file write, and the
 * helpers named Locked rely on that. Create and switch also snapshot the files they replace, so
 * that a failure part way can be undone. A switch hands the new environment to the running pool
 * and prober before it releases the lock, then ends the agent's process.
 */
#include "server/internal/agent/agentconfig/backups.h"

#include <re2/re2.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <ctime>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/lenient.h"
#include "server/internal/agent/agentconfig/writers.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::agent::agentconfig {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

using EnvBackups = std::map<std::string, std::vector<std::string>>;

base::Error Classified(std::string_view op, std::string_view path, const base::Error& err) {
  return apperr::Wrap(op, path, err);
}

// Local time with its offset, in the RFC 3339 form. The sign is split off first, as division would
// otherwise yield negative parts: an offset of -12600 seconds gives a = 12600, 12600 / 3600 = 3
// and 210 % 60 = 30, hence "-03:30".
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return std::string(buf) + zone;
}

json::value SourceJson(const ConfigSource& s) {
  return json::object{{"sourcePath", s.source_path}, {"backupPath", s.backup_path}};
}

// Tolerant on purpose of the lists: a source that is not an object or a key that is not a string
// is skipped and the rest of the entry is kept.
ManifestEntry EntryFromJson(const json::object& o) {
  ManifestEntry e;
  e.id = base::json::LooseString(o, "id");
  e.agent = base::json::LooseString(o, "agent");
  e.name = base::json::LooseString(o, "name");
  e.created_at = base::json::LooseString(o, "createdAt");
  e.updated_at = base::json::LooseString(o, "updatedAt");
  if (const json::array* a = base::json::GetArray(o, "sources")) {
    for (const auto& v : *a) {
      if (!v.is_object()) continue;
      e.sources.push_back({base::json::LooseString(v.get_object(), "sourcePath"),
                           base::json::LooseString(v.get_object(), "backupPath")});
    }
  }
  if (const json::array* a = base::json::GetArray(o, "envKeys")) {
    for (const auto& v : *a) {
      if (v.is_string()) e.env_keys.emplace_back(v.get_string());
    }
  }
  return e;
}

// A missing file reads as empty text, so the callers treat "not there yet" and "blank" alike. Any
// other read error is passed on.
base::Result<std::string> ReadOptional(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return *data;
  if (base::IsNotExist(data.error())) return std::string();
  return base::Unexpected(Classified("read", path, data.error()));
}

base::Status WriteStoreFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string dir = paths::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(Classified("mkdir", dir, st.error()));
  }
  if (auto st = base::WriteFileAtomic(path, text, {.mode = mode}); !st) {
    return base::Unexpected(Classified("write", path, st.error()));
  }
  return {};
}

// The manifest keeps its mode and, when linked into place, its link.
base::Status WriteManifestLocked(const config::Environment& env,
                                 const std::vector<ManifestEntry>& entries) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentConfigManifestPath(env));
  const std::string dir = paths::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(Classified("mkdir", dir, st.error()));
  }
  if (auto st = WriteKeepingFile(path, base::json::WriteIndent(ToJson(entries)) + "\n", 0644);
      !st) {
    return base::Unexpected(Classified("write", path, st.error()));
  }
  return {};
}

// Replaces the whole file: an id absent from the map loses its lines. Callers therefore read,
// change and write the map under one hold of the lock. The lines carry values as well as keys,
// which is why the file is readable by its owner alone.
base::Status WriteEnvBackupsLocked(const config::Environment& env, const EnvBackups& backups) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentEnvPath(env));
  json::object o;
  for (const auto& [id, lines] : backups) o[id] = base::json::StringArray(lines);
  return WriteStoreFile(path, base::json::Write(o, {.indent = "  ", .sort_keys = true}) + "\n",
                        0600);
}

// One path segment that names nothing but itself under agents-config.
bool SafeSegment(std::string_view s) {
  // The length 3 is given so that the NUL belongs to the set; without it the literal would end
  // there. An empty name is refused because it would stand for agents-config itself, and ".." is
  // refused anywhere, so "a..b" fails too.
  return !s.empty() && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s.find("..") == std::string_view::npos && s != ".";
}

base::Error InvalidID(std::string_view id) {
  return base::Errorf("backup id may not contain path separators or \"..\": %q", id);
}

// A file's bytes and permission bits before a switch changed it, to put it back.
struct Previous {
  std::string path;
  // False tells Restore to delete the file instead of writing it back.
  bool existed = false;
  std::string data;
  mode_t mode = 0600;
};

// A missing file is a valid snapshot, not an error: it comes back with existed false.
base::Result<Previous> Snapshot(const std::string& path) {
  Previous p{.path = path};
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return p;
    return base::Unexpected(Classified("read", path, data.error()));
  }
  p.existed = true;
  p.data = std::move(*data);
  // Keeps the permission bits and drops any file type: 0100644 becomes 0644. If Stat fails, the
  // mode stays at 0600.
  if (auto info = base::Stat(path)) p.mode = info->mode & 07777;
  return p;
}

// Goes on after a failure so that as many files as possible come back, and joins the errors; the
// result tests false when there were none. Walking backwards leaves the earliest snapshot in place
// when a path is listed twice.
base::Error Restore(const std::vector<Previous>& written) {
  std::vector<base::Error> errs;
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    if (it->existed) {
      if (auto st = WriteTextFile(it->path, it->data, it->mode); !st) errs.push_back(st.error());
      // The mode given to the write counts only for a new file, so the old bits are set explicitly
      // on one that already exists.
      if (auto st = base::Chmod(it->path, it->mode); !st) errs.push_back(st.error());
    } else if (auto st = base::RemoveFile(it->path); !st && !base::IsNotExist(st.error())) {
      errs.push_back(st.error());
    }
  }
  return base::Join(errs);
}

// Copies one file's bytes over the target through a temporary sibling: a new target gets 0600,
// an existing one keeps its mode.
base::Status CopyFile(const std::string& source, const std::string& target) {
  auto data = base::ReadFile(source);
  if (!data) return base::Unexpected(Classified("open", source, data.error()));
  return WriteTextFile(target, *data, 0600);
}

base::Result<std::string> BackupCopyPath(const std::string& root, const ManifestEntry& e,
                                         const ConfigSource& s) {
  // The manifest is a file on disk: a backupPath that leaves the backup's own directory is
  // refused rather than read.
  const std::string rel = paths::FromSlash(s.backup_path);
  // Cleaned before the prefix test, which compares text only. With id "codex-work",
  // "codex-work/001-a" passes, while "codex-work/../manifest.json" becomes root/manifest.json and
  // is refused. The id is checked as well because it also comes from the manifest, and one such as
  // ".." would shift the allowed directory itself. The directory alone is no copy and is refused.
  const std::string full = paths::Clean(paths::Join({root, rel}));
  if (!SafeSegment(e.id) || !paths::HasPrefixDir(full, paths::Join({root, e.id})) ||
      full == paths::Join({root, e.id})) {
    return base::Unexpected(base::Errorf("invalid backup path: %q", s.backup_path));
  }
  return full;
}

// Replaces the agent's whole environment instead of merging into it; without vars the environment
// is cleared.
base::Status UpdateAgentEnvLocked(const config::Environment& env, const std::string& agent,
                                  const std::optional<EnvMap>& vars) {
  return UpdateAgentDefinitionLocked(env, agent,
                                     [&](Definition& d) { d.env = vars.value_or(EnvMap{}); });
}

// The trimmed key before the first "=" and the text after it, as it stands.
base::Result<std::pair<std::string, std::string>> SplitEnvLine(const std::string& line) {
  // Only the first "=" splits: "A = x=y" gives the key "A" and the value " x=y". A line without
  // "=" or with a blank key is an error.
  const size_t eq = line.find('=');
  std::string key = eq == std::string::npos ? "" : base::Trimmed(line.substr(0, eq));
  if (key.empty()) return base::Unexpected(base::Errorf("invalid env line: %s", line));
  return std::pair{std::move(key), line.substr(eq + 1)};
}

}  // namespace

const base::Error kErrBackupExists = base::NewError("backup already exists");

bool ValidBackupID(std::string_view id) { return SafeSegment(id); }
const base::Error kErrAgentNotConfigured = base::NewError("agent not configured");

// Empty lists are left out. EntryFromJson reads a missing list as empty, so an entry survives the
// round trip unchanged.
json::value ToJson(const ManifestEntry& e) {
  json::object o{{"id", e.id},
                 {"agent", e.agent},
                 {"name", e.name},
                 {"createdAt", e.created_at},
                 {"updatedAt", e.updated_at}};
  if (!e.sources.empty()) {
    json::array a;
    for (const auto& s : e.sources) a.push_back(SourceJson(s));
    o["sources"] = std::move(a);
  }
  if (!e.env_keys.empty()) o["envKeys"] = base::json::StringArray(e.env_keys);
  return o;
}

json::value ToJson(const std::vector<ManifestEntry>& entries) {
  json::array a;
  for (const auto& e : entries) a.push_back(ToJson(e));
  return a;
}

base::Result<std::string> AgentConfigRootDir(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string state, env.StateDir());
  return paths::Join({state, "agents-config"});
}

base::Result<std::string> AgentConfigManifestPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string root, AgentConfigRootDir(env));
  return paths::Join({root, "manifest.json"});
}

// This file lies beside agents-config, not in it, so removing a backup's directory leaves its
// lines behind; delete erases them as a step of its own.
base::Result<std::string> AgentEnvPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string state, env.StateDir());
  return paths::Join({state, "agents-env.json"});
}

// A missing, blank or null manifest means no backups. Broken JSON or another kind of value is an
// error instead, because a create or delete that took it for an empty list would then write over
// the file.
base::Result<std::vector<ManifestEntry>> ReadAgentConfigManifest(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentConfigManifestPath(env));
  VELNOR_ASSIGN_OR_RETURN(std::string data, ReadOptional(path));
  std::vector<ManifestEntry> out;
  if (base::TrimSpace(data).empty()) return out;
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(data));
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return base::Unexpected(base::Errorf("json: cannot unmarshal %s into manifest",
                                         std::string(base::json::KindName(v))));
  }
  for (const auto& item : v.get_array()) {
    if (item.is_object()) out.push_back(EntryFromJson(item.get_object()));
  }
  return out;
}

base::Result<EnvBackups> ReadAgentEnvBackups(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentEnvPath(env));
  VELNOR_ASSIGN_OR_RETURN(std::string data, ReadOptional(path));
  EnvBackups out;
  if (base::TrimSpace(data).empty()) return out;
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(data));
  if (v.is_null()) return out;
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(v, "agents-env"));
  for (const auto& kv : *o) {
    // An id whose value is not an array stays in the map with no lines, so a lookup still finds
    // it.
    std::vector<std::string> lines;
    if (kv.value().is_array()) {
      for (const auto& l : kv.value().get_array()) {
        if (l.is_string()) lines.emplace_back(l.get_string());
      }
    }
    out[std::string(kv.key())] = std::move(lines);
  }
  return out;
}

base::Result<BackupID> NormalizeAgentConfigRequest(std::string_view agent, std::string_view name) {
  BackupID r{base::Trimmed(agent), base::Trimmed(name), ""};
  if (r.agent.empty()) return base::Unexpected(base::NewError("agent required"));
  if (r.name.empty()) return base::Unexpected(base::NewError("backup name required"));
  static const RE2 kName("[A-Za-z0-9._-]+");
  // FullMatch requires the whole name to fit the pattern. Dots are allowed there, so "v1..2" would
  // pass it and needs the separate test.
  if (!RE2::FullMatch(r.name, kName) || r.name.find("..") != std::string::npos) {
    return base::Unexpected(base::NewError(
        "backup name may only contain letters, numbers, dot, underscore, and hyphen"));
  }
  // Agent "codex" and name "work" give "codex-work", which is the manifest id, the directory name
  // and the key in agents-env.json.
  r.id = r.agent + "-" + r.name;
  // The id names a directory that a create or delete removes whole: an agent name with a path
  // separator or ".." would reach beyond agents-config.
  if (!SafeSegment(r.id)) return base::Unexpected(InvalidID(r.id));
  return r;
}

// Expands "~", "~/x" and "~\x" only. Another path such as "~bob/x" is returned trimmed but
// otherwise as it is, and a blank one gives an empty string without an error. The home directory
// is asked for only when it is needed.
base::Result<std::string> ExpandUserPath(const config::Environment& env, std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return p;
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    VELNOR_ASSIGN_OR_RETURN(std::string home, env.HomeDir());
    if (p == "~") return home;
    // Drops each leading separator, so "~//a" joins home with "a" and not with an absolute-looking
    // "/a".
    std::string_view rest = std::string_view(p).substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return paths::Join({home, rest});
  }
  return p;
}

// Accepts a file directly in the Codex home, for that agent, or a path below home whose links stay
// inside home. The path need not exist, because a switch may have to create the file. A relative
// path is refused, and an absolute one needs allow_absolute.
base::Status CheckBackupSourcePath(const config::Environment& env, std::string_view agent,
                                   std::string_view source_path, bool allow_absolute) {
  // Made once and returned for each refusal, so the message names the path but not the reason.
  const base::Error refused = base::Errorf("backup source path not allowed: %s", source_path);
  auto expanded = ExpandUserPath(env, source_path);
  // The agent's own files outside home: the Codex configuration lives wherever CODEX_HOME says.
  if (expanded && base::Trimmed(agent) == "codex") {
    // Only direct children pass here: with CODEX_HOME at /srv/codex, /srv/codex/config.toml does,
    // while /srv/codex/sub/a goes on to the home rule. The last test demands an already clean
    // path, so that one with "x/.." in the middle is not accepted by way of its cleaned parent.
    const std::string codex_home = agent::internal::CodexHomeDir(env);
    if (!codex_home.empty() && paths::IsAbs(*expanded) &&
        paths::Clean(paths::Dir(*expanded)) == paths::Clean(codex_home) &&
        paths::Base(*expanded) != ".." && paths::Clean(*expanded) == *expanded) {
      return {};
    }
  }
  auto home = env.HomeDir();
  if (!home || home->empty() || !expanded) return base::Unexpected(refused);
  std::string rel;
  if (source_path.starts_with("~/")) {
    rel = std::string(source_path.substr(2));
  } else if (allow_absolute && paths::IsAbs(source_path)) {
    // For a path outside home the result climbs: /etc/a seen from /home/u is "../../etc/a". The
    // loop below refuses it at the first "..".
    auto r = paths::Rel(*home, source_path);
    if (!r) return base::Unexpected(refused);
    rel = *r;
  } else {
    return base::Unexpected(refused);
  }
  std::vector<std::string> parts;
  // Backslashes count as separators too, so that "a\..\b" cannot hide its ".." inside a single
  // part.
  for (const std::string& part : base::Split(base::ReplaceAll(rel, "\\", "/"), "/")) {
    if (part == "..") return base::Unexpected(refused);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  // Nothing left means the path is home itself, which is not a file to back up.
  if (parts.empty()) return base::Unexpected(refused);
  // A link on the way may lead anywhere: each one met must resolve inside home.
  const std::string real_home = paths::EvalSymlinks(*home).value_or(*home);
  std::string cur = *home;
  for (const std::string& part : parts) {
    cur = paths::Join({cur, part});
    auto info = base::Lstat(cur);
    if (!info) {
      // Nothing exists below the first missing part, so there are no further links to check and
      // the path is accepted.
      if (base::IsNotExist(info.error())) break;
      return base::Unexpected(refused);
    }
    if (!info->is_symlink) continue;
    auto resolved = paths::EvalSymlinks(cur);
    // A link that cannot be resolved is refused, as is one that leads to home itself.
    if (!resolved || !paths::HasPrefixDir(*resolved, real_home) || *resolved == real_home) {
      return base::Unexpected(refused);
    }
  }
  return {};
}

// Strict, since the user named these files: one that is missing or is a directory fails the whole
// request. Blank entries are dropped and the order is kept.
base::Result<std::vector<std::string>> NormalizeFileSources(const config::Environment& env,
                                                            const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    if (base::TrimSpace(raw).empty()) continue;
    VELNOR_ASSIGN_OR_RETURN(std::string p, ExpandUserPath(env, raw));
    // Compared after expansion, so "~/.a" and "/home/u/.a" count as one file when home is /home/u.
    if (!seen.insert(p).second) continue;
    auto info = base::Stat(p);
    if (!info) return base::Unexpected(Classified("stat", p, info.error()));
    if (info->is_dir) return base::Unexpected(base::Errorf("config source is a directory: %s", p));
    out.push_back(std::move(p));
  }
  return out;
}

// The lenient counterpart of NormalizeFileSources for remembered defaults: a file that has since
// gone, or a path that cannot be expanded, is left out without an error.
std::vector<std::string> ExistingDefaultFileSources(const config::Environment& env,
                                                    const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : in) {
    if (base::TrimSpace(raw).empty()) continue;
    auto p = ExpandUserPath(env, raw);
    if (!p || p->empty() || !seen.insert(*p).second) continue;
    auto info = base::Stat(*p);
    if (info && !info->is_dir) out.push_back(*p);
  }
  return out;
}

// Trims both sides and drops keys without a value: "A = x" becomes "A=x" and "B=" disappears. A
// repeated key keeps each of its lines but is listed once: "A=1" and "A=2" give two lines and the
// single key A.
base::Result<EnvLines> NormalizeEnvLines(const std::vector<std::string>& lines) {
  EnvLines out;
  for (const std::string& raw : lines) {
    const std::string line = base::Trimmed(raw);
    if (line.empty()) continue;
    VELNOR_ASSIGN_OR_RETURN(auto kv, SplitEnvLine(line));
    const std::string& key = kv.first;
    const std::string value = base::Trimmed(kv.second);
    if (value.empty()) continue;
    out.lines.push_back(key + "=" + value);
    if (std::find(out.keys.begin(), out.keys.end(), key) == out.keys.end()) out.keys.push_back(key);
  }
  return out;
}

base::Result<std::pair<EnvMap, std::vector<std::string>>> EnvLinesToMap(
    const std::vector<std::string>& lines) {
  std::pair<EnvMap, std::vector<std::string>> out;
  for (const std::string& raw : lines) {
    const std::string line = base::Trimmed(raw);
    if (line.empty()) continue;
    VELNOR_ASSIGN_OR_RETURN(auto kv, SplitEnvLine(line));
    // The last line of a key wins, so "A=1" followed by "A=2" yields 2. The key list beside the
    // map keeps the repeats, in line order.
    out.first[kv.first] = kv.second;
    out.second.push_back(kv.first);
  }
  return out;
}

base::Result<ManifestEntry> CreateAgentConfigBackup(const config::Environment& env,
                                                    const BackupRequest& req) {
  VELNOR_ASSIGN_OR_RETURN(BackupID id, NormalizeAgentConfigRequest(req.agent, req.name));
  VELNOR_ASSIGN_OR_RETURN(Config cfg, LoadConfig(env, ""));
  if (!cfg.GetAgent(id.agent)) {
    return base::Unexpected(base::Errorf("agent not configured: %s", id.agent));
  }
  // Held until the function returns, so that the manifest and environment maps read below are
  // still current when they are written back.
  std::lock_guard lock(ConfigFilesLock());
  VELNOR_ASSIGN_OR_RETURN(std::vector<ManifestEntry> manifest, ReadAgentConfigManifest(env));
  std::optional<size_t> position;
  std::string created_at;
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (manifest[i].id != id.id) continue;
    if (!req.overwrite) return base::Unexpected(kErrBackupExists);
    // An overwritten backup keeps its place in the manifest and its creation time; only updated_at
    // moves on.
    position = i;
    created_at = manifest[i].created_at;
  }
  const std::string now = NowText();
  ManifestEntry entry{.id = id.id,
                      .agent = id.agent,
                      .name = id.name,
                      .created_at = created_at.empty() ? now : created_at,
                      .updated_at = now};
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> sources,
                          NormalizeFileSources(env, req.file_sources));
  // The rule the switch and the import apply: a backup that could never be put back (or carried
  // in an archive) is not made.
  for (const std::string& source : sources) {
    VELNOR_RETURN_IF_ERROR(CheckBackupSourcePath(env, id.agent, source, true));
  }
  VELNOR_ASSIGN_OR_RETURN(EnvLines lines, NormalizeEnvLines(req.env_lines));
  // Tested after normalising: a request whose only line is "A=" has nothing left by now and is
  // refused before any directory is made.
  if (sources.empty() && lines.lines.empty()) {
    return base::Unexpected(base::NewError("config source or environment variables required"));
  }

  // The copies go to a staging directory first; the old backup is swapped out only once every
  // copy has been made, and comes back if anything after the swap fails.
  VELNOR_ASSIGN_OR_RETURN(std::string root, AgentConfigRootDir(env));
  if (auto st = base::MkdirAll(root, 0755); !st) {
    return base::Unexpected(Classified("mkdir", root, st.error()));
  }
  // Made inside agents-config so that the later rename stays on one file system and need not copy.
  // mkdtemp fills in the X characters in place, which is why the string is not const.
  std::string staging = paths::Join({root, ".staging-" + id.id + "-XXXXXX"});
  if (::mkdtemp(staging.data()) == nullptr) {
    return base::Unexpected(Classified("mkdir", staging, base::Errorf("%s", std::strerror(errno))));
  }
  // Removes what is listed on every way out of the function. The list follows the state: first the
  // staging directory, after the swap the displaced old backup, and nothing once a rollback
  // starts.
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      for (const auto& d : dirs) (void)base::RemoveAll(d);
    }
  } cleanup{{staging}};
  for (size_t i = 0; i < sources.size(); ++i) {
    // The number keeps files with the same base name apart: ~/.a/config and ~/.b/config become
    // 001-config and 002-config.
    const std::string copy_name =
        base::Sprintf("%03d-%s", static_cast<int64_t>(i + 1), paths::Base(sources[i]));
    VELNOR_RETURN_IF_ERROR(CopyFile(sources[i], paths::Join({staging, copy_name})));
    // Recorded under the final id, not the staging name, and relative to agents-config, as
    // BackupCopyPath expects it.
    entry.sources.push_back({sources[i], id.id + "/" + copy_name});
  }
  entry.env_keys = lines.keys;

  VELNOR_ASSIGN_OR_RETURN(EnvBackups env_backups, ReadAgentEnvBackups(env));
  // The three files the create rewrites, as they are: a failure on the way puts all back.
  std::vector<Previous> before;
  for (auto path : {AgentEnvPath(env), ResolveConfigPath(env), AgentConfigManifestPath(env)}) {
    if (!path) return base::Unexpected(path.error());
    VELNOR_ASSIGN_OR_RETURN(Previous prev, Snapshot(*path));
    before.push_back(std::move(prev));
  }
  // An overwrite without lines must drop those of the old backup, or they would stay stored under
  // an id whose entry lists no keys.
  if (lines.lines.empty()) {
    env_backups.erase(id.id);
  } else {
    env_backups[id.id] = lines.lines;
  }

  const std::string target = paths::Join({root, id.id});
  std::string displaced;
  if (auto exists = base::Exists(target); exists && *exists) {
    // The old backup is moved aside instead of deleted, so it can come back. A leftover of that
    // name is cleared first because it would block the rename.
    displaced = paths::Join({root, ".old-" + id.id + "-" + std::to_string(::getpid())});
    (void)base::RemoveAll(displaced);
    if (auto st = base::Rename(target, displaced); !st) {
      return base::Unexpected(Classified("remove", target, st.error()));
    }
  }
  // Without a displaced backup this only removes the new directory, which leaves the id unused as
  // before.
  auto put_back = [&] {
    (void)base::RemoveAll(target);
    if (!displaced.empty()) (void)base::Rename(displaced, target);
  };
  if (auto st = base::Rename(staging, target); !st) {
    put_back();
    return base::Unexpected(Classified("write", target, st.error()));
  }
  // The staging directory has become the target, so it leaves the list. The displaced backup takes
  // its place and is deleted when the create succeeds.
  cleanup.dirs = {};
  if (!displaced.empty()) cleanup.dirs.push_back(displaced);

  // Wrapped in a lambda so that a failure of any of the three writes reaches the one rollback
  // below. The manifest comes last: a new backup is not listed before its files and lines are in
  // place.
  base::Status rest = [&]() -> base::Status {
    VELNOR_RETURN_IF_ERROR(WriteEnvBackupsLocked(env, env_backups));
    VELNOR_RETURN_IF_ERROR(UpdateAgentDefinitionLocked(env, id.agent, [&](Definition& d) {
      // Remembers the choice in the agent's definition, from where AgentConfigDefaults offers it
      // for the next backup.
      d.config_backup.file_sources = sources;
      d.config_backup.env_keys = lines.keys;
    }));
    if (position) {
      manifest[*position] = entry;
    } else {
      manifest.push_back(entry);
    }
    return WriteManifestLocked(env, manifest);
  }();
  if (!rest) {
    // Cleared before putting back: if the rename of the old backup fails, its only copy stays on
    // disk under the displaced name instead of being deleted on return.
    cleanup.dirs = {};
    put_back();
    if (base::Error undo = Restore(before)) {
      // A failed undo is only logged; the caller gets the error that caused the rollback.
      base::Logf("[agent-config] create.rollback.error id=%s err=%v", id.id, undo);
    }
    return base::Unexpected(rest.error());
  }
  return entry;
}

base::Result<std::vector<ManifestEntry>> DeleteAgentConfigBackup(const config::Environment& env,
                                                                 std::string_view raw_id) {
  const std::string id = base::Trimmed(raw_id);
  if (id.empty()) return base::Unexpected(base::NewError("backup id required"));
  std::lock_guard lock(ConfigFilesLock());
  VELNOR_ASSIGN_OR_RETURN(std::vector<ManifestEntry> manifest, ReadAgentConfigManifest(env));
  std::vector<ManifestEntry> kept;
  for (auto& e : manifest) {
    if (e.id != id) kept.push_back(std::move(e));
  }
  // Moving entries out does not shrink the manifest, so equal sizes mean that no entry had this
  // id.
  if (kept.size() == manifest.size()) return base::Unexpected(base::NewError("backup not found"));
  // The id was found in a file that may have been edited by hand. It is checked before the first
  // write, since RemoveAll on an id such as ".." would take the state directory.
  if (!SafeSegment(id)) return base::Unexpected(InvalidID(id));
  // The entry goes first: if a later step fails, the files or lines stay behind unlisted, and no
  // listed backup lacks its content.
  VELNOR_RETURN_IF_ERROR(WriteManifestLocked(env, kept));
  VELNOR_ASSIGN_OR_RETURN(std::string root, AgentConfigRootDir(env));
  const std::string dir = paths::Join({root, id});
  if (auto st = base::RemoveAll(dir); !st)
    return base::Unexpected(Classified("remove", dir, st.error()));
  VELNOR_ASSIGN_OR_RETURN(EnvBackups env_backups, ReadAgentEnvBackups(env));
  // The file is rewritten only when it held lines for this id, so deleting a backup of files alone
  // leaves it untouched.
  if (env_backups.erase(id) > 0) VELNOR_RETURN_IF_ERROR(WriteEnvBackupsLocked(env, env_backups));
  return kept;
}

// Meant to be called up to twice. Without confirm_overwrite it stops at the first target that
// exists and returns needs_confirm with all the targets, having changed nothing; the caller
// repeats the call with the flag set. If no target exists, the first call does the switch.
base::Result<SwitchResult> SwitchAgentConfig(const config::Environment& env,
                                             std::string_view raw_id, bool confirm_overwrite,
                                             const Running& running) {
  const std::string id = base::Trimmed(raw_id);
  if (id.empty()) return base::Unexpected(base::NewError("backup id required"));
  std::unique_lock lock(ConfigFilesLock());
  VELNOR_ASSIGN_OR_RETURN(std::vector<ManifestEntry> manifest, ReadAgentConfigManifest(env));
  const ManifestEntry* found = nullptr;
  for (const auto& e : manifest) {
    if (e.id == id) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return base::Unexpected(base::NewError("backup not found"));
  const ManifestEntry entry = *found;
  if (entry.sources.empty() && entry.env_keys.empty()) {
    return base::Unexpected(base::NewError("backup has no config content"));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string root, AgentConfigRootDir(env));
  VELNOR_ASSIGN_OR_RETURN(Config cfg, LoadConfig(env, ""));
  const std::optional<Definition> def = cfg.GetAgent(entry.agent);
  if (!def) return base::Unexpected(base::Errorf("agent not configured: %s", entry.agent));
  std::vector<std::string> targets;
  for (const auto& s : entry.sources) {
    // Checked again although create did so, because the manifest may have been edited and links on
    // the way may have changed since.
    VELNOR_RETURN_IF_ERROR(CheckBackupSourcePath(env, entry.agent, s.source_path, true));
    VELNOR_ASSIGN_OR_RETURN(std::string target, ExpandUserPath(env, s.source_path));
    targets.push_back(std::move(target));
  }
  if (!confirm_overwrite) {
    for (const std::string& target : targets) {
      auto info = base::Stat(target);
      if (info) return SwitchResult{.needs_confirm = true, .backup = entry, .targets = targets};
      // Only a definite "not there" lets the switch go on unconfirmed. If the target cannot be
      // examined, it stops.
      if (!base::IsNotExist(info.error())) {
        return base::Unexpected(Classified("stat", target, info.error()));
      }
    }
  }

  // Every target's old bytes are read before the first is replaced, so that a failure on the
  // way puts all of them back.
  std::vector<std::pair<std::string, std::string>> copies;  // backup copy, target
  std::vector<Previous> before;
  for (const auto& s : entry.sources) {
    VELNOR_ASSIGN_OR_RETURN(std::string target, ExpandUserPath(env, s.source_path));
    VELNOR_ASSIGN_OR_RETURN(std::string copy, BackupCopyPath(root, entry, s));
    VELNOR_ASSIGN_OR_RETURN(Previous prev, Snapshot(target));
    copies.emplace_back(std::move(copy), std::move(target));
    before.push_back(std::move(prev));
  }
  std::vector<Previous> written;
  // Puts back just the files replaced so far and returns the error that stopped the switch. The
  // agent's environment is not covered and needs undo_env.
  auto fail = [&](const base::Error& err) -> std::unexpected<base::Error> {
    base::Error undo = Restore(written);
    if (undo) base::Logf("[agent-config] switch.rollback.error id=%s err=%v", id, undo);
    return base::Unexpected(err);
  };
  for (size_t i = 0; i < copies.size(); ++i) {
    if (auto st = CopyFile(copies[i].first, copies[i].second); !st) return fail(st.error());
    // Added only after the copy succeeded. A copy goes through a temporary sibling, so a failed
    // one has left its target alone.
    written.push_back(before[i]);
  }
  // Stays unset for a backup without env keys, and the update below then clears the agent's
  // environment: switching to a backup of files alone removes the variables set before.
  std::optional<EnvMap> vars;
  if (!entry.env_keys.empty()) {
    auto backups = ReadAgentEnvBackups(env);
    if (!backups) return fail(backups.error());
    auto it = backups->find(id);
    // The manifest promises keys but the lines are gone. Going on would clear the environment, so
    // the files are put back instead.
    if (it == backups->end()) return fail(base::NewError("environment backup not found"));
    auto mapped = EnvLinesToMap(it->second);
    if (!mapped) return fail(mapped.error());
    vars = std::move(mapped->first);
  }
  if (vars && vars->empty()) vars.reset();
  if (auto st = UpdateAgentEnvLocked(env, entry.agent, vars); !st) return fail(st.error());
  const EnvMap applied = vars.value_or(EnvMap{});
  // Returns to the environment loaded at the start of the call, before the definition was changed.
  auto undo_env = [&] { (void)UpdateAgentEnvLocked(env, entry.agent, def->env); };
  if (running.pool != nullptr) {
    if (auto st = running.pool->SetAgentEnv(entry.agent, applied); !st) {
      undo_env();
      return fail(st.error());
    }
  }
  if (running.prober != nullptr) {
    if (auto st = running.prober->SetAgentEnv(entry.agent, applied); !st) {
      undo_env();
      // The pool has already taken the new environment by now, so it is given the old one again to
      // match the restored definition.
      if (running.pool != nullptr) (void)running.pool->SetAgentEnv(entry.agent, def->env);
      return fail(st.error());
    }
  }
  // The files are settled, so the lock is not held across the calls into the pool, the preferences
  // and the reprobe callback. Nothing is rolled back from here on.
  lock.unlock();
  // A running process may still work with the configuration it started with, so it is ended. The
  // result is ignored and does not fail the switch.
  if (running.pool != nullptr) (void)running.pool->KillAgentProcess(entry.agent);
  if (running.prefs != nullptr) {
    VELNOR_RETURN_IF_ERROR(
        running.prefs->UpdateAgentLastConfigSelection(entry.agent, "backup", entry.id, entry.name));
  }
  if (running.reprobe) running.reprobe(entry.agent);
  return SwitchResult{.needs_confirm = false, .backup = entry, .targets = std::move(targets)};
}

// Works on the running pool alone and takes no file lock. The outcome of the kill is ignored, so
// the reprobe follows in either case; it is optional and skipped when unset.
base::Status RestartAgent(std::string_view raw_agent, const Running& running) {
  const std::string agent = base::Trimmed(raw_agent);
  if (agent.empty()) return base::Unexpected(base::NewError("agent required"));
  if (running.pool == nullptr) return base::Unexpected(base::NewError("agent pool not configured"));
  if (!running.pool->Config().GetAgent(agent)) {
    return base::Unexpected(base::Errorf("agent not configured: %s", agent));
  }
  (void)running.pool->KillAgentProcess(agent);
  if (running.reprobe) running.reprobe(agent);
  return {};
}

base::Result<BackupDefaults> AgentConfigDefaults(const config::Environment& env,
                                                 std::string_view agent) {
  VELNOR_ASSIGN_OR_RETURN(Config cfg, LoadConfig(env, ""));
  auto def = cfg.GetAgent(agent);
  if (!def) return base::Unexpected(kErrAgentNotConfigured);
  BackupDefaults out;
  // These are the files of the last backup made for the agent, or whatever the definition holds.
  // Those no longer on disk drop out here.
  std::vector<std::string> files = ExistingDefaultFileSources(env, def->config_backup.file_sources);
  // Only defaults that a backup may be made of are offered.
  std::erase_if(files, [&](const std::string& f) {
    return !CheckBackupSourcePath(env, def->name, f, true).has_value();
  });
  // Each field is filled only when something remains to offer. The env part holds key names, not
  // values.
  if (!files.empty()) out.file_sources = std::move(files);
  if (!def->config_backup.env_keys.empty()) out.env_keys = def->config_backup.env_keys;
  return out;
}

}  // namespace velnor::agent::agentconfig
