/*
 * Collects the directories that Codex and Claude Code have worked in from their state files and
 * session logs, and makes importers for external sessions. For either agent the files that list
 * projects are tried first, and the session logs, read through ForEachLine, are the fallback. The
 * readers return text that may repeat, be padded or name directories that are gone;
 * DiscoverExternalProjectPaths normalises, checks and merges it. An empty list is the signal to
 * try the next source, whether the file was missing, undecodable or named nothing. Importer
 * creation shares no state with discovery.
 */
#include "server/internal/agent/discovery.h"

#include <stdio.h>

#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::agent {

namespace {

// Counted with the carriage return still in place: a line of 1,048,576 bytes passes, one byte more
// ends the reading.
constexpr size_t kMaxLineBytes = 1 << 20;

// Calls fn with each line (without its line feed and a carriage return before it) until fn
// returns false or the file ends. A line longer than 1 MiB ends the reading, keeping what the
// earlier lines gave. A file that cannot be opened gives no lines.
template <class Fn>
void ForEachLine(const std::string& path, Fn&& fn) {
  FILE* f = ::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::string line;
  char buf[64 * 1024];
  bool stop = false;
  auto emit = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The view points into line, which is cleared right after, so fn must copy what it wants to
    // keep.
    if (!fn(std::string_view(line))) stop = true;
    line.clear();
  };
  while (!stop) {
    size_t n = ::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    std::string_view chunk(buf, n);
    while (!stop && !chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // Tested before the append, so line never grows past the limit even in a file without line
      // feeds. Setting stop ends both loops and keeps the final emit from passing on a cut-off
      // line.
      if (line.size() + part.size() > kMaxLineBytes) {
        stop = true;
        line.clear();
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is still delivered; a file that ends in one leaves line empty
  // here and gives no extra blank line.
  if (!stop && !line.empty()) emit();
  ::fclose(f);
}

// The records read from the agents' files take what they need and pass over members of other
// kinds, as those files are the agents' own.

// ---- Codex ----

// .codex-global-state.json: the projects the Codex app lists.
struct CodexGlobalState {
  std::vector<std::string> project_order;
  std::vector<std::string> saved_roots;
};

template <class V>
void Describe(V& v, CodexGlobalState& r) {
  v.Field("project-order", r.project_order, {.loose = true});
  v.Field("electron-saved-workspace-roots", r.saved_roots, {.loose = true});
}

// A line of a Codex session log; a payload that is not an object makes the line unreadable.
struct CodexSessionPayload {
  std::string cwd;
};
struct CodexSessionLine {
  std::string type;
  std::optional<CodexSessionPayload> payload;
};

template <class V>
void Describe(V& v, CodexSessionPayload& r) {
  v.Field("cwd", r.cwd, {.loose = true});
}
template <class V>
void Describe(V& v, CodexSessionLine& r) {
  v.Field("type", r.type, {.loose = true});
  // Not loose: a string payload fails the decode, while an absent one leaves the optional empty.
  // ReadCodexSessionCwd skips the line in both cases.
  v.Field("payload", r.payload);
}

// Joins both lists, project_order first, without blanks and repeats. Only equal trimmed text is a
// repeat here: "/a" and "/a/" both stay and are merged later, once normalised.
std::vector<std::string> ReadCodexGlobalStateProjects(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  CodexGlobalState state;
  if (auto st = base::json::DecodeText(*data, &state); !st) {
    base::Logf("[agent/discovery] codex global state parse failed path=%s err=%v", path,
               st.error());
    return {};
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&state.project_order, &state.saved_roots}) {
    for (const std::string& item : *list) {
      std::string t = base::Trimmed(item);
      if (t.empty() || seen.contains(t)) continue;
      seen.insert(t);
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<std::string> ReadCodexConfigProjects(const std::string& path) {
  std::vector<std::string> out;
  ForEachLine(path, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) return true;
    if (!line.starts_with("[projects.") || !line.ends_with("]")) return true;
    // 10 is the length of "[projects." and 11 adds the closing bracket. For [projects."/a"], 15
    // characters long, this takes the 4 from position 10, quotes included. The shortest line that
    // gets here, [projects.], has 11 characters, so the length is 0 and cannot wrap around.
    std::string_view key = line.substr(10, line.size() - 11);
    key = base::TrimSpace(key);
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    if (!base::TrimSpace(key).empty()) out.emplace_back(key);
    return true;
  });
  return out;
}

std::string ReadCodexSessionCwd(const std::string& path) {
  std::string answer;
  ForEachLine(path, [&](std::string_view line) {
    CodexSessionLine rec;
    if (!base::json::DecodeText(line, &rec) || !rec.payload) return true;
    if (rec.type == "turn_context") {
      // A turn_context is final even with a blank cwd: the answer is then "" and a session_meta
      // further down is not consulted. A blank session_meta, in contrast, lets the search go on.
      answer = base::Trimmed(rec.payload->cwd);
      return false;
    }
    if (rec.type == "session_meta") {
      std::string cwd = base::Trimmed(rec.payload->cwd);
      if (!cwd.empty()) {
        answer = std::move(cwd);
        return false;
      }
    }
    return true;
  });
  return answer;
}

// Walks depth first in the order ReadDir gives and adds at most one directory per log. A directory
// that cannot be listed is skipped while its siblings are still read. The suffix test is
// case-sensitive.
void WalkCodexSessions(const std::string& dir, std::vector<std::string>& out) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = base::paths::Join({dir, e.name});
    if (e.is_dir) {
      WalkCodexSessions(path, out);
      continue;
    }
    if (!e.name.ends_with(".jsonl")) continue;
    std::string cwd = ReadCodexSessionCwd(path);
    if (!cwd.empty()) out.push_back(std::move(cwd));
  }
}

std::vector<std::string> ReadCodexSessionCwds(const std::string& sessions_dir) {
  std::vector<std::string> out;
  WalkCodexSessions(sessions_dir, out);
  return out;
}

// ---- Claude Code ----

// sessions-index.json: the project's own path and those of its sessions.
struct ClaudeIndexEntry {
  std::string project_path;
};
struct ClaudeIndex {
  std::string original_path;
  std::vector<ClaudeIndexEntry> entries;
};

template <class V>
void Describe(V& v, ClaudeIndexEntry& r) {
  v.Field("projectPath", r.project_path);
}
template <class V>
void Describe(V& v, ClaudeIndex& r) {
  // Not loose, so an originalPath of 7 fails the whole index, and DiscoverClaudeProjectPaths turns
  // to the session logs beside it.
  v.Field("originalPath", r.original_path);
  v.Field("entries", r.entries);
}

// A line of a Claude Code session log.
struct ClaudeSessionLine {
  std::string cwd;
};

template <class V>
void Describe(V& v, ClaudeSessionLine& r) {
  v.Field("cwd", r.cwd, {.loose = true});
}

// TrimSpace only decides whether a path is blank; the text is returned with its padding, which
// NormalizeComparablePath removes later.
std::vector<std::string> ReadClaudeProjectIndexPaths(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  ClaudeIndex index;
  if (auto st = base::json::DecodeText(*data, &index); !st) {
    base::Logf("[agent/discovery] claude index parse failed path=%s err=%v", path, st.error());
    return {};
  }
  std::vector<std::string> out;
  if (!base::TrimSpace(index.original_path).empty()) out.push_back(index.original_path);
  for (const ClaudeIndexEntry& e : index.entries) {
    if (!base::TrimSpace(e.project_path).empty()) out.push_back(e.project_path);
  }
  return out;
}

// The first cwd that is not blank wins and ends the reading. Lines that do not decode are passed
// over.
std::string ReadClaudeSessionCwd(const std::string& path) {
  std::string answer;
  ForEachLine(path, [&](std::string_view line) {
    ClaudeSessionLine rec;
    if (!base::json::DecodeText(line, &rec)) return true;
    std::string cwd = base::Trimmed(rec.cwd);
    if (cwd.empty()) return true;
    answer = std::move(cwd);
    return false;
  });
  return answer;
}

std::vector<std::string> ReadClaudeProjectJSONLCwds(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || base::paths::Ext(e.name) != ".jsonl") continue;
    std::string cwd = ReadClaudeSessionCwd(base::paths::Join({dir, e.name}));
    if (!cwd.empty()) out.push_back(std::move(cwd));
  }
  return out;
}

}  // namespace

namespace internal {

// A CODEX_HOME of spaces counts as unset. With no home either, "" is returned, as a bare ".codex"
// would be looked up under the process's current directory.
std::string CodexHomeDir(const config::Environment& env) {
  if (std::string h = base::Trimmed(env.Get("CODEX_HOME")); !h.empty()) return h;
  const std::string home = UserHomeDir(env);
  if (home.empty()) return "";
  return base::paths::Join({home, ".codex"});
}

// The sources are alternatives and are not merged: the first that names anything ends the search.
// Existence is not checked here, so a global state that lists only deleted projects still keeps
// config.toml and the sessions unread.
std::vector<std::string> DiscoverCodexProjectPaths(const std::string& codex_home) {
  if (codex_home.empty()) return {};
  auto found =
      ReadCodexGlobalStateProjects(base::paths::Join({codex_home, ".codex-global-state.json"}));
  if (!found.empty()) return found;
  found = ReadCodexConfigProjects(base::paths::Join({codex_home, "config.toml"}));
  if (!found.empty()) return found;
  return ReadCodexSessionCwds(base::paths::Join({codex_home, "sessions"}));
}

std::vector<std::string> DiscoverClaudeProjectPaths(const std::string& home) {
  if (home.empty()) return {};
  const std::string projects = base::paths::Join({home, ".claude", "projects"});
  auto entries = base::ReadDir(projects);
  if (!entries) return {};
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    const std::string dir = base::paths::Join({projects, e.name});
    auto found = ReadClaudeProjectIndexPaths(base::paths::Join({dir, "sessions-index.json"}));
    // Decided for each project directory on its own, so the index of one does not keep the logs of
    // another unread.
    if (found.empty()) found = ReadClaudeProjectJSONLCwds(dir);
    for (auto& f : found) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace internal

std::vector<std::string> DiscoverExternalProjectPaths(const config::Environment& env) {
  std::vector<std::string> candidates =
      internal::DiscoverCodexProjectPaths(internal::CodexHomeDir(env));
  for (auto& c : internal::DiscoverClaudeProjectPaths(UserHomeDir(env))) {
    candidates.push_back(std::move(c));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // Normalising comes before the lookup in seen, so a link to /p1 and /p1 itself count once, at
    // the place of the first.
    std::string p = NormalizeComparablePath(c);
    if (p.empty() || seen.contains(p)) continue;
    auto st = base::Stat(p);
    if (!st || !st->is_dir) continue;
    seen.insert(p);
    out.push_back(std::move(p));
  }
  return out;
}

std::string NormalizeComparablePath(std::string_view path) {
  const std::string trimmed = base::Trimmed(path);
  if (trimmed.empty()) return "";
  std::string p = base::paths::Clean(trimmed);
  // Resolving fails for a path that does not exist, and the cleaned text is then kept. In /w,
  // "./no-such/x/../y/" becomes "no-such/y" here and "/w/no-such/y" below.
  if (auto resolved = base::paths::EvalSymlinks(p); resolved && !base::Trimmed(*resolved).empty()) {
    p = *resolved;
  }
  if (auto abs = base::paths::Abs(p)) p = *abs;
  return base::paths::Clean(p);
}

std::string UserHomeDir(const config::Environment& env) {
  auto home = env.HomeDir();
  if (!home) return "";
  return base::Trimmed(*home);
}

base::Result<ImporterPtr> NewExternalSessionImporter(const Definition& def,
                                                     const ImporterConstructors& constructors) {
  const std::string name = base::Trimmed(def.name);
  if (name.empty()) return base::Unexpected(base::NewError("agent name required"));
  // Given the trimmed name, so " codex " without a protocol of its own still selects the Codex
  // importer.
  const Protocol protocol = EffectiveProtocol(def, name);
  auto unsupported = [&] {
    return base::Unexpected(base::NewError("unsupported agent protocol: " + protocol));
  };
  if (protocol == kProtocolCodex) {
    // Calling an empty std::function throws, so an adapter that was not supplied is reported like
    // an unknown protocol.
    if (!constructors.codex) return unsupported();
    return constructors.codex(name);
  }
  if (protocol == kProtocolClaude) {
    if (!constructors.claude) return unsupported();
    return constructors.claude(name);
  }
  if (protocol == kProtocolACP) {
    if (!constructors.acp) return unsupported();
    // The resolver keeps its own copy: later changes of the caller's definition do not reach it.
    auto copy = std::make_shared<const Definition>(def);
    // Copies of the std::function share one Definition through the captured pointer; it lives as
    // long as the last of them, even after def is gone.
    CwdResolver resolve = [copy](const std::string& root) { return copy->ResolveCwd(root); };
    return constructors.acp(name, base::Trimmed(def.command), def.args, def.env,
                            std::move(resolve));
  }
  return unsupported();
}

}  // namespace velnor::agent
