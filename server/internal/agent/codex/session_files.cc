// Listing the sessions the Codex program recorded: the walk of its sessions tree, the head of
// each session file, the title index, the importer's index from session id to file, and the
// change cursor of a file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/importer.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::codex {

namespace bj = boost::json;
namespace json = base::json;
namespace paths = base::paths;

namespace {

// A file descriptor closed on every way out.
struct Fd {
  // A failed open also yields a negative value, so the destructor then has nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A null object reads as an empty string, the same value the callers take to mean that the field
// was not found.
std::string TrimmedText(const bj::object* o, std::string_view key) {
  return o == nullptr ? "" : TrimmedMember(*o, key);
}

// Allocated on first use and never deleted, so no destructor runs on it at process exit while
// another thread may still be reading.
historycache::Metadata<std::optional<CodexSessionFile>>& MetadataCache() {
  static auto* cache = new historycache::Metadata<std::optional<CodexSessionFile>>();
  return *cache;
}

}  // namespace

base::Result<std::vector<SessionFileCandidate>> SortedSessionJSONLFiles(
    const std::string& base_dir) {
  return historycache::SortedJSONLFiles(base::Background(), base_dir);
}

// Reads the file line by line until the id, the working directory and the first user text are all
// known. There are three outcomes: an error when the file cannot be opened, statted or read,
// nullopt when it has no id or no working directory, and otherwise the filled record. The title
// stays empty here; ScanSessionFiles adds it.
base::Result<std::optional<CodexSessionFile>> InspectCodexSessionFileUncached(
    const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return base::Unexpected(apperr::Wrap("open", path, base::PathErr("open", path, errno)));
  }
  struct stat st {};
  // Taken from the open descriptor, so the time belongs to the file being read even if the path is
  // replaced meanwhile. It is taken before the read, so lines appended during the read cannot make
  // the record look newer than its content.
  if (::fstat(f.fd, &st) != 0) return base::Unexpected(base::PathErr("stat", path, errno));

  CodexSessionFile file{.path = path};
  base::Status read =
      historycache::ForEachJSONLLine(f.fd, path, [&](std::string_view line) -> base::Result<bool> {
        std::string_view trimmed = base::TrimSpace(line);
        if (trimmed.empty()) return true;
        auto entry = json::ParseObject(trimmed, {.allow_invalid_utf8 = true});
        // Returning true asks for the next line, so one damaged or half-written line does not hide
        // the rest of the session.
        if (!entry) return true;
        const std::string_view type = AsString(entry->if_contains("type"));
        const bj::object* payload = json::GetObject(*entry, "payload");
        // The first session_meta with a non-blank id wins. If its id is blank, agent_session_id
        // stays empty and a later session_meta may still fill the record.
        if (type == "session_meta" && file.agent_session_id.empty() && payload != nullptr) {
          file.agent_session_id = TrimmedText(payload, "id");
          file.cwd = NormalizeComparablePath(AsString(payload->if_contains("cwd")));
          file.agent_nickname = TrimmedText(payload, "agent_nickname");
          file.agent_role = TrimmedText(payload, "agent_role");
          // Walks source, subagent and thread_spawn, where a step that is absent gives null. A
          // session without the full chain keeps an empty parent id and is listed as a session of
          // its own.
          const bj::object* source = json::GetObject(*payload, "source");
          const bj::object* sub = source ? json::GetObject(*source, "subagent") : nullptr;
          const bj::object* spawn = sub ? json::GetObject(*sub, "thread_spawn") : nullptr;
          if (spawn != nullptr) {
            file.parent_agent_session_id = TrimmedText(spawn, "parent_thread_id");
            // The payload's own nickname and role take precedence; the spawn record fills in what
            // they leave blank.
            if (file.agent_nickname.empty()) {
              file.agent_nickname = TrimmedText(spawn, "agent_nickname");
            }
            if (file.agent_role.empty()) file.agent_role = TrimmedText(spawn, "agent_role");
          }
          return true;
        }
        // A fallback for a session_meta that carried no cwd; once a directory is known, later
        // turns do not change it.
        if (type == "turn_context" && file.cwd.empty()) {
          if (payload != nullptr) {
            file.cwd = NormalizeComparablePath(AsString(payload->if_contains("cwd")));
          }
          return true;
        }
        // The preview can come back empty, as it does for a message holding just an
        // environment_context block. The field then stays empty and the next user message is
        // tried.
        if (type == "response_item" && payload != nullptr && file.first_user_text.empty() &&
            AsString(payload->if_contains("type")) == "message" &&
            base::EqualFold(AsString(payload->if_contains("role")), "user")) {
          if (const bj::value* c = payload->if_contains("content")) {
            file.first_user_text = ExtractCodexUserPreview(*c);
          }
        }
        // False ends the read, so a long session normally costs just its first lines. A file in
        // which one of the three never appears is read to its end.
        return file.agent_session_id.empty() || file.cwd.empty() || file.first_user_text.empty();
      });
  if (!read) return base::Unexpected(read.error());
  // The user text is not required: a session without a usable message is still listed, with an
  // empty preview.
  if (file.agent_session_id.empty() || file.cwd.empty()) return std::nullopt;
  file.updated_at = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return file;
}

base::Result<std::optional<CodexSessionFile>> InspectCodexSessionFile(const std::string& path) {
  return MetadataCache().Read(path, [&](const std::string&) {
    // The file as it was named, not its cleaned key: the index keeps the path it was found at.
    return InspectCodexSessionFileUncached(path);
  });
}

// Titles are optional, so no failure here reaches the caller. A file that cannot be opened gives
// an empty map, logged just for a permission error, and a read that breaks off keeps the titles
// gathered so far.
std::map<std::string, std::string> ReadCodexSessionTitles(const std::string& title_path) {
  std::map<std::string, std::string> titles;
  Fd f{::open(title_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    base::Error err = base::PathErr("open", title_path, errno);
    if (apperr::IsPermission(err)) {
      base::Logf("[agent/codex/importer] read title index failed path=%s err=%v", title_path, err);
    }
    return titles;
  }
  (void)historycache::ForEachJSONLLine(
      f.fd, title_path, [&](std::string_view line) -> base::Result<bool> {
        std::string_view trimmed = base::TrimSpace(line);
        if (trimmed.empty()) return true;
        auto entry = json::ParseObject(trimmed, {.allow_invalid_utf8 = true});
        if (!entry) return true;
        std::string id = TrimmedText(&*entry, "id");
        std::string title = TrimmedText(&*entry, "thread_name");
        // The last line for an id wins, so a rename appended to the index replaces the earlier
        // title. A line with a blank title leaves the earlier one in place.
        if (!id.empty() && !title.empty()) titles[id] = std::move(title);
        return true;
      });
  return titles;
}

// A negative result puts a first: the newer file, and for equal times the greater session id.
int CompareCodexSessionFile(const CodexSessionFile& a, const CodexSessionFile& b) {
  if (a.updated_at > b.updated_at) return -1;
  if (a.updated_at < b.updated_at) return 1;
  if (a.agent_session_id > b.agent_session_id) return -1;
  if (a.agent_session_id < b.agent_session_id) return 1;
  return 0;
}

// Needs files to be sorted by CompareCodexSessionFile already and keeps it so. With times 30, 20
// and 10 in the list, a file of time 25 goes in at index 1.
void AppendSortedCodexSession(std::vector<CodexSessionFile>& files, CodexSessionFile file) {
  auto at = std::upper_bound(files.begin(), files.end(), file,
                             [](const CodexSessionFile& x, const CodexSessionFile& y) {
                               return CompareCodexSessionFile(x, y) < 0;
                             });
  files.insert(at, std::move(file));
}

// A blank base directory is an empty listing, not an error, whereas a failure to walk the tree
// fails the whole scan. Titles are read afresh on each scan, so a rename shows up even when the
// session file itself has not changed.
base::Result<std::vector<CodexSessionFile>> ScanSessionFiles(
    const base::Context& ctx, const ScanSessionFilesInput& in,
    const types::ExternalSessionVisitFunc& visit) {
  std::vector<CodexSessionFile> files;
  if (base::TrimSpace(in.base_dir).empty()) return files;
  const auto titles = ReadCodexSessionTitles(in.title_path);
  auto candidates = SortedSessionJSONLFiles(in.base_dir);
  if (!candidates) return base::Unexpected(candidates.error());
  // Subagent threads are listed with their parent, not on their own.
  auto inspect = [&](const std::string& path) -> base::Result<std::optional<CodexSessionFile>> {
    auto inspected = InspectCodexSessionFile(path);
    if (!inspected || !*inspected) return inspected;
    // Nullopt drops the file in the same way as one that had no id or directory.
    if (!(*inspected)->parent_agent_session_id.empty()) return std::nullopt;
    if (auto t = titles.find((*inspected)->agent_session_id); t != titles.end()) {
      (*inspected)->title = t->second;
    }
    return inspected;
  };
  return historycache::ScanSessionCandidates<CodexSessionFile>(
      ctx, *candidates,
      {.before_time = in.before_time,
       .after_time = in.after_time,
       .limit = in.limit,
       .agent_name = in.agent_name,
       .log_tag = "[agent/codex/importer]"},
      inspect, AppendSortedCodexSession, visit);
}

// ---- the importer ----

Importer::Importer(std::string_view agent_name, std::string codex_home)
    : SessionFileImporter(agent_name, paths::Join({codex_home, "sessions"}),
                          agent::NormalizeComparablePath),
      title_path_(paths::Join({codex_home, "session_index.jsonl"})) {}

Importer::~Importer() = default;

std::shared_ptr<Importer> NewImporter(std::string_view agent_name, const config::Environment& env) {
  std::string home = agent::internal::CodexHomeDir(env);
  // With no home known the path is relative, so the sessions are looked up under the working
  // directory.
  if (home.empty()) home = ".codex";
  return std::make_shared<Importer>(agent_name, std::move(home));
}

void RegisterImporter(agent::ImporterConstructors* constructors, const config::Environment& env) {
  // The environment is captured by value, so the constructor can be called after the caller's env
  // is gone.
  constructors->codex = [env](const std::string& agent_name) -> agent::ImporterPtr {
    return NewImporter(agent_name, env);
  };
}

base::Status Importer::ScanExternalSessions(const base::Context& ctx,
                                            const types::ListExternalSessionsInput& in,
                                            const types::ExternalSessionVisitFunc& visit) {
  auto files = ScanSessionFiles(ctx,
                                {.base_dir = BaseDir(),
                                 .title_path = title_path_,
                                 .agent_name = AgentName(),
                                 .before_time = in.before_time,
                                 .after_time = in.after_time,
                                 .limit = in.EffectiveLimit()},
                                visit);
  if (!files) return base::Unexpected(files.error());
  // Reached just when the scan succeeded: an error from the visitor returns above and nothing from
  // that scan is stored.
  StoreSessionFiles(*files);
  return {};
}

// Uses no visitor, no time bounds and the largest possible limit, so the stored files cover all
// the sessions found and not just one page of them.
base::Result<std::vector<CodexSessionFile>> Importer::ScanAll(const base::Context& ctx) {
  auto files = ScanSessionFiles(ctx, {.base_dir = BaseDir(),
                                      .title_path = title_path_,
                                      .agent_name = AgentName(),
                                      .limit = std::numeric_limits<int64_t>::max()});
  if (!files) return base::Unexpected(files.error());
  StoreSessionFiles(*files);
  return files;
}

}  // namespace velnor::agent::codex
