// Listing the conversations Claude Code recorded for a root: the walk of its project directory,
// the head of each transcript, and the importer's index from session id to transcript.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/internal/history.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;
namespace bj = boost::json;
namespace json = base::json;
namespace paths = base::paths;

namespace {

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    // A negative descriptor, from a failed open or the default, was never opened, so there is
    // nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// Missing, or a path through something that is not a directory.
bool IsMissing(const base::Error& err) {
  // ENOTDIR counts as missing too: if a parent such as "projects" is a plain file, no transcript
  // can lie below it.
  auto e = base::ErrnoOf(err);
  return base::IsNotExist(err) || (e && *e == ENOTDIR);
}

// The path's elements relative to base hold a "subagents" directory.
bool IsClaudeSubagentSessionFile(const std::string& project_dir, const std::string& path) {
  // Only the part below project_dir is looked at, so a project that itself lives under some
  // "subagents" directory is not caught. With project_dir "/p", "/p/s1/subagents/a.jsonl" matches
  // and "/p/subagents-notes.jsonl" does not, since whole elements are compared.
  auto rel = paths::Rel(project_dir, path);
  if (!rel) return false;
  for (const std::string& part : base::Split(*rel, "/")) {
    if (part == "subagents") return true;
  }
  return false;
}

// Newest first, with the larger session id first when times are equal. It must stay a strict
// ordering, because AppendSortedClaudeSession runs a binary search with it.
bool SortsBefore(const ClaudeSessionFile& a, const ClaudeSessionFile& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.agent_session_id > b.agent_session_id;
}

}  // namespace

// Gives "" for a null object, an absent key and a value that is not a string alike, so callers can
// pass the result of if_object() unchecked.
std::string TrimmedText(const bj::object* o, std::string_view key) {
  if (o == nullptr) return "";
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return "";
  return std::string(base::TrimSpace(it->value().get_string()));
}

// Returns "" when the base directory is blank or the root yields no directory name;
// ScanSessionFiles takes that as a root without sessions, so base_dir itself is never walked as if
// it were one project.
std::string ClaudeProjectDir(std::string_view base_dir, std::string_view root) {
  if (base::TrimSpace(base_dir).empty()) return "";
  std::string name = claudelib::ClaudeProjectDirName(root);
  if (name.empty()) return "";
  return paths::Join({base_dir, name});
}

// The visitor returns true to go on to the next line and false to stop early; an error it returns
// is a third outcome, apart from both.
base::Status ForEachJSONLLine(int fd, std::string_view path,
                              const std::function<base::Result<bool>(std::string_view)>& visit) {
  return historycache::ForEachJSONLLine(fd, path, visit);
}

// Tells text a person typed from text the program put into a user entry. Matching runs on a
// lower-cased copy, so every marker listed here must be in lower case.
bool IsMeaningfulClaudeUserText(std::string_view text) {
  std::string t(base::TrimSpace(base::ReplaceAll(text, "\r\n", "\n")));
  if (t.empty()) return false;
  const std::string lower = base::ToLower(t);
  // These count only at the start: "why does <command-name> appear?" is kept, while
  // "<command-name>/clear" is rejected.
  for (std::string_view prefix :
       {"<local-command-caveat>", "<command-name>", "<local-command-stdout>",
        "<local-command-stderr>", "this session was migrated from elsewhere.",
        "this session is being continued from a previous conversation"}) {
    if (lower.starts_with(prefix)) return false;
  }
  // These reject the text wherever they stand, so even a sentence that merely quotes
  // "<command-args>" gives no preview.
  for (std::string_view fragment :
       {"<command-message>", "<command-args>", "<local-command-stdout>", "<local-command-stderr>",
        "<local-command-caveat>", "\"type\": \"tool_result\"", "'type': 'tool_result'"}) {
    if (lower.find(fragment) != std::string::npos) return false;
  }
  return true;
}

// Content is either a plain string or an array of blocks. In an array the last meaningful text
// block wins: "fix the bug" followed by a "<command-args>" block gives "fix the bug". Any other
// shape, or no meaningful text, gives "".
std::string ExtractClaudeUserPreview(const bj::value& content) {
  if (const auto* s = content.if_string()) {
    std::string text(base::TrimSpace(*s));
    return IsMeaningfulClaudeUserText(text) ? text : "";
  }
  const auto* blocks = content.if_array();
  if (blocks == nullptr) return "";
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    // A block that is not an object gives null here, which TrimmedText turns into "", so the type
    // test skips it.
    const auto* o = it->if_object();
    if (TrimmedText(o, "type") != "text") continue;
    std::string text = TrimmedText(o, "text");
    if (IsMeaningfulClaudeUserText(text)) return text;
  }
  return "";
}

// Collects the session id, the working directory and the first meaningful user text, which may
// come from different lines, and stops reading once it has all three. A transcript without an id
// or a directory gives nullopt, not an error; one without user text is still returned, but only
// after being read to its end.
base::Result<std::optional<ClaudeSessionFile>> InspectClaudeSessionFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0)
    return base::Unexpected(apperr::Wrap("open", path, base::PathErr("open", path, errno)));
  // Taken from the open descriptor, so the time belongs to the file being read even if the path is
  // replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Unexpected(base::PathErr("stat", path, errno));

  ClaudeSessionFile file{.path = path};
  bool have_user = false;
  base::Status read =
      ForEachJSONLLine(f.fd, path, [&](std::string_view line) -> base::Result<bool> {
        std::string_view trimmed = base::TrimSpace(line);
        if (trimmed.empty()) return true;
        // A line that does not parse as an object, such as one cut short, is skipped and does not
        // fail the whole transcript.
        auto entry = json::ParseObject(trimmed, {.allow_invalid_utf8 = true});
        if (!entry) return true;
        if (file.agent_session_id.empty()) {
          file.agent_session_id =
              std::string(base::TrimSpace(json::LooseString(*entry, "sessionId")));
        }
        if (file.cwd.empty()) {
          if (auto it = entry->find("cwd"); it != entry->end() && it->value().is_string()) {
            file.cwd = claudelib::NormalizeComparablePath(it->value().get_string());
          }
        }
        if (!have_user && base::EqualFold(json::LooseString(*entry, "type"), "user")) {
          if (const auto* message = json::GetObject(*entry, "message")) {
            if (auto c = message->find("content"); c != message->end()) {
              // An entry with no usable text leaves have_user false, so a later user entry is
              // tried: after "<command-name>/clear", a following "fix the bug" becomes the
              // preview.
              file.first_user_text = ExtractClaudeUserPreview(c->value());
              have_user = !file.first_user_text.empty();
            }
          }
        }
        return file.agent_session_id.empty() || file.cwd.empty() || !have_user;
      });
  if (!read) return base::Unexpected(read.error());
  if (file.agent_session_id.empty() || file.cwd.empty()) return std::nullopt;
  // The session's age is the file's modification time, not a timestamp from its entries, since
  // reading may stop long before the last one.
  file.updated_at = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return file;
}

base::Result<std::vector<SessionFileCandidate>> SortedSessionJSONLFiles(
    const base::Context& ctx, const std::string& project_dir) {
  return historycache::SortedJSONLFiles(ctx, project_dir, [&](const std::string& path) {
    return IsClaudeSubagentSessionFile(project_dir, path);
  });
}

// Requires files to be in SortsBefore order already and keeps it so; an entry equal to existing
// ones goes after them.
void AppendSortedClaudeSession(std::vector<ClaudeSessionFile>& files, ClaudeSessionFile file) {
  auto at = std::upper_bound(files.begin(), files.end(), file, SortsBefore);
  files.insert(at, std::move(file));
}

// A root with no project directory, or with something else in its place, gives an empty list;
// other stat failures and a failed candidate listing are errors.
base::Result<std::vector<ClaudeSessionFile>> ScanSessionFiles(
    const base::Context& ctx, const ScanSessionFilesInput& in,
    const types::ExternalSessionVisitFunc& visit) {
  std::vector<ClaudeSessionFile> files;
  const std::string project_dir = ClaudeProjectDir(in.base_dir, in.root_path);
  if (project_dir.empty()) return files;
  auto info = base::Stat(project_dir);
  if (!info) {
    if (IsMissing(info.error())) return files;
    return base::Unexpected(apperr::Wrap("stat", project_dir, info.error()));
  }
  if (!info->is_dir) return files;
  auto candidates = SortedSessionJSONLFiles(ctx, project_dir);
  if (!candidates) return base::Unexpected(candidates.error());
  return historycache::ScanSessionCandidates<ClaudeSessionFile>(
      ctx, *candidates,
      {.before_time = in.before_time,
       .after_time = in.after_time,
       .limit = in.limit,
       .agent_name = in.agent_name,
       .log_tag = "[agent/claude/importer]"},
      InspectClaudeSessionFile, AppendSortedClaudeSession, visit);
}

// ---- the importer ----

Importer::Importer(std::string_view agent_name, std::string base_dir)
    : SessionFileImporter(agent_name, std::move(base_dir), claudelib::NormalizeComparablePath) {}

Importer::~Importer() = default;

std::shared_ptr<Importer> NewImporter(std::string_view agent_name, const config::Environment& env) {
  return std::make_shared<Importer>(agent_name,
                                    paths::Join({agent::UserHomeDir(env), ".claude", "projects"}));
}

void RegisterImporter(agent::ImporterConstructors* constructors, const config::Environment& env) {
  // The environment is captured by copy, because the constructor may run after the caller's
  // reference has gone.
  constructors->claude = [env](const std::string& agent_name) -> agent::ImporterPtr {
    return NewImporter(agent_name, env);
  };
}

base::Status Importer::ScanExternalSessions(const base::Context& ctx,
                                            const types::ListExternalSessionsInput& in,
                                            const types::ExternalSessionVisitFunc& visit) {
  // The root goes through the same normalization as each transcript's cwd, so the two can be
  // compared as text.
  const std::string root = claudelib::NormalizeComparablePath(in.root_path);
  if (root.empty()) return base::Unexpected(base::NewError("root path required"));
  auto files = ScanSessionFiles(ctx,
                                {.base_dir = BaseDir(),
                                 .root_path = root,
                                 .agent_name = AgentName(),
                                 .before_time = in.before_time,
                                 .after_time = in.after_time,
                                 .limit = in.EffectiveLimit()},
                                visit);
  if (!files) return base::Unexpected(files.error());
  // Reached only when the scan succeeded, so a failed one does not store a partial list.
  StoreSessionFiles(*files);
  return {};
}

}  // namespace velnor::agent::claude
