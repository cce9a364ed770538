/*
 * Keeps one SQLite row per distinct command, directory, shell and root, and answers completion
 * queries from those rows and from the shells' own history files. UpsertCommandSuggestion and
 * SearchCommandSuggestions each open the database through openCommandHistoryDB, which also creates
 * the directory and table, so no handle is shared between calls. SearchSystemShellHistory turns a
 * shell into a kind, the kind into file paths, and each file into cleaned commands, newest first.
 * SearchCommandCandidates joins both sources, recorded rows first. Text matching happens in C++
 * after the rows or lines are read, not in SQL.
 */
#include "server/internal/commandexec/history.h"

#include <fcntl.h>

#include <array>
#include <unordered_set>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/fd.h"
#include "lib/platform/lines.h"
#include "lib/sqlite/db.h"
#include "server/internal/commandexec/internal/history.h"
#include "server/internal/commandexec/internal/shell.h"

namespace velnor::commandexec {

namespace sql = ::velnor::sqlite;

namespace {

// The four columns of the primary key identify a row, and the conflict clause of kUpsert names the
// same four. SQLite needs a unique key over exactly those columns, so change both together.
constexpr std::string_view kCreateTable = R"(
CREATE TABLE IF NOT EXISTS command_suggestions (
	command TEXT NOT NULL,
	cwd TEXT NOT NULL,
	shell TEXT NOT NULL,
	root_id TEXT NOT NULL,
	use_count INTEGER NOT NULL DEFAULT 0,
	success_count INTEGER NOT NULL DEFAULT 0,
	last_exit_code INTEGER,
	last_duration_ms INTEGER,
	last_used_at TEXT NOT NULL,
	PRIMARY KEY(command, cwd, shell, root_id)
);)";

// In the update part a bare use_count is the value already stored, while excluded.x is the value
// this insert tried to write. A third run of a command thus takes use_count from 2 to 3 and
// replaces the exit code, duration and time.
constexpr std::string_view kUpsert = R"(
INSERT INTO command_suggestions (
	command, cwd, shell, root_id, use_count, success_count, last_exit_code, last_duration_ms, last_used_at
) VALUES (?, ?, ?, ?, 1, 1, ?, ?, ?)
ON CONFLICT(command, cwd, shell, root_id) DO UPDATE SET
	use_count = use_count + 1,
	success_count = success_count + 1,
	last_exit_code = excluded.last_exit_code,
	last_duration_ms = excluded.last_duration_ms,
	last_used_at = excluded.last_used_at
)";

// The limit applies before any text matching, because the query string is compared only once a row
// has been read. A match older than the root's 200 newest rows is therefore not found. Rows with
// the same time are ordered by use count.
constexpr std::string_view kSearch = R"(
SELECT command, cwd, shell, use_count, success_count, last_duration_ms, last_used_at
FROM command_suggestions
WHERE root_id = ?
ORDER BY last_used_at DESC, use_count DESC
LIMIT 200
)";

// Longest history line read; a longer one ends the file.
constexpr size_t kMaxHistoryLine = 1 << 20;

// The candidates' shared key: lower-cased and trimmed.
std::string candidateKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// The query must already be lower-cased by the caller, since only name is folded here. An empty
// query matches everything.
bool matches(std::string_view name, const std::string& lowered_query) {
  return lowered_query.empty() || base::ToLower(name).find(lowered_query) != std::string::npos;
}

// The last element of a program path, either slash separating.
std::string programBase(std::string_view program) {
  // "/bin/bash" gives "bash" and "C:\x\sh.exe" gives "sh.exe"; a name without a slash is returned
  // whole.
  size_t slash = program.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// Opened afresh by every call and closed when it returns.
base::Result<std::unique_ptr<sql::Db>> openCommandHistoryDB(const session::Manager& store) {
  std::string meta = store.MetaDir();
  if (base::TrimSpace(meta).empty()) {
    VELNOR_ASSIGN_OR_RETURN(meta, store.Root().EnsureMetaDir());
  }
  // SQLite creates a missing database file but not its directory, so the directory has to exist
  // before the open.
  const std::string dir = base::paths::Join({meta, "commands"});
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, fs::kMetaDirMode));
  // No busy time-out of our own: a lock held elsewhere is the engine's error of the call.
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<sql::Db> db,
                          sql::Db::Open(base::paths::Join({dir, "history.db"}), 0));
  // Registered before the table is created, so that the very first commit in a new metadata
  // directory already runs it. The lambda holds its own copy of the root and does not depend on
  // the store staying alive.
  db->OnCommit([root = store.Root()] { root.KeepMetaOutOfGit(); });
  // Run on each open. On a fresh root it lets a search find an empty table rather than fail on a
  // missing one.
  VELNOR_RETURN_IF_ERROR(db->Exec(kCreateTable));
  return db;
}

// The limit bounds the total size of out, not the number added by this call. Passing the same seen
// set to a later call makes the earlier source win: its spelling and description stay, and the
// later duplicate is dropped.
void appendUnique(std::vector<CommandCandidate>& out, std::unordered_set<std::string>& seen,
                  const std::vector<CommandCandidate>& from, size_t limit) {
  for (const CommandCandidate& c : from) {
    if (out.size() >= limit) return;
    std::string key = candidateKey(c.name);
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(c);
  }
}

}  // namespace

namespace internal {

// Only a bare "~" or a "~" followed by a slash is expanded. "~user/x" names another user's home
// and comes back unchanged.
std::string ExpandHome(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return base::paths::Join({home, path.substr(2)});
  }
  return std::string(path);
}

// Any kind other than zsh, bash and fish, including an unknown one, gets the two PSReadLine paths.
// The order of the result matters: the search reads the files in turn and keeps the first spelling
// it meets.
std::vector<std::string> HistoryFiles(std::string_view kind, const config::Environment& env) {
  auto home_r = env.HomeDir();
  const std::string home = home_r ? *home_r : "";
  std::vector<std::string> files;
  // HISTFILE replaces the default file and is not read in addition to it. Only the zsh and bash
  // branches use it.
  auto histfile_or = [&](std::string_view fallback) {
    std::string hf = base::Trimmed(env.Get("HISTFILE"));
    files.push_back(hf.empty() ? base::paths::Join({home, fallback}) : ExpandHome(hf, home));
  };
  if (kind == "zsh") {
    histfile_or(".zsh_history");
  } else if (kind == "bash") {
    histfile_or(".bash_history");
  } else if (kind == "fish") {
    files.push_back(base::paths::Join({home, ".local", "share", "fish", "fish_history"}));
  } else {
    std::string appdata = base::Trimmed(env.Get("APPDATA"));
    if (appdata.empty()) appdata = base::paths::Join({home, "AppData", "Roaming"});
    files.push_back(base::paths::Join(
        {appdata, "Microsoft", "Windows", "PowerShell", "PSReadLine", "ConsoleHost_history.txt"}));
    files.push_back(base::paths::Join(
        {appdata, "Microsoft", "PowerShell", "PSReadLine", "ConsoleHost_history.txt"}));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& f : files) {
    std::string t = base::Trimmed(f);
    // The insert copies t, so t is still intact when it is moved into out.
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Returns an empty string for a line that carries no command, which ReadHistoryFile then skips.
std::string ParseHistoryLine(std::string_view kind, std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return "";
  if (kind == "zsh") {
    if (t.starts_with(": ")) {
      // Extended zsh entries look like ": 1:0;a;b". Cutting at the first semicolon gives "a;b", so
      // semicolons within the command survive. Without a semicolon, or with nothing after it, the
      // line is kept whole.
      size_t semi = t.find(';');
      if (semi == std::string_view::npos || semi + 1 == t.size()) return std::string(t);
      return base::Trimmed(t.substr(semi + 1));
    }
    return std::string(t);
  }
  if (kind == "fish") {
    constexpr std::string_view kCmd = "- cmd:";
    // A fish entry spans several lines; those such as "when: 1" are not commands and are dropped
    // here.
    if (!t.starts_with(kCmd)) return "";
    return base::Trimmed(t.substr(kCmd.size()));
  }
  return std::string(t);
}

// Blank text counts as a control line, so callers can drop both with one test.
bool IsVelnorControlHistoryCommand(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  // These markers are searched anywhere in the line and in exact letter case.
  for (std::string_view c :
       {"__VELNOR_CMD_START_", "__VELNOR_CMD_END_", "__velnor_status", "$global:LASTEXITCODE",
        "[Console]::OutputEncoding", "[Console]::InputEncoding"}) {
    if (t.find(c) != std::string_view::npos) return true;
  }
  const std::string lower = base::ToLower(t);
  // These are compared with the lower-cased line and only at its start, so a new entry must be
  // written in lower case or it will not match.
  for (std::string_view p : {"command printf ", "write-output ", "echo __velnor_cmd_",
                             "set -l __velnor_status ", "prompt $s", "chcp 65001 "}) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// Gives the unquoted word and the text after its closing quote, or nothing when s does not start
// with a quote or the quote is not closed. The rest is a view into s, so the caller must keep s
// alive while using it.
std::optional<std::pair<std::string, std::string_view>> ReadShellSingleQuoted(std::string_view s) {
  if (s.empty() || s[0] != '\'') return std::nullopt;
  std::string word;
  for (size_t i = 1; i < s.size();) {
    // Must be tested before the lone quote, or the word would end at the first embedded one. For
    // 'a '\''b'\''' the loop takes "a ", a quote, "b", a quote, and then the last quote closes the
    // word: a 'b'.
    if (s.substr(i, 4) == "'\\''") {
      word.push_back('\'');
      i += 4;
    } else if (s[i] == '\'') {
      return std::make_pair(std::move(word), s.substr(i + 1));
    } else {
      word.push_back(s[i++]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> UnwrapVelnorEvalHistoryCommand(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("eval ")) return std::nullopt;
  t.remove_prefix(5);
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
  auto word = ReadShellSingleQuoted(t);
  // The rest must be exactly "</dev/null" once trimmed. Any other form, such as "< /dev/null", is
  // left as the command the user typed.
  if (!word || base::TrimSpace(word->second) != "</dev/null") return std::nullopt;
  return std::move(word->first);
}

// The control test sees the whole line before unwrapping, so a marker inside the quoted part of an
// eval also drops the line. An empty result means there is nothing to show.
std::string CleanSystemHistoryCommand(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || IsVelnorControlHistoryCommand(t)) return "";
  if (auto inner = UnwrapVelnorEvalHistoryCommand(t)) return base::Trimmed(*inner);
  return std::string(t);
}

// Cancellation, a read error and the end of the file all end the loop alike; the caller gets what
// was read until then and no error.
std::vector<std::string> ReadHistoryFile(const base::Context& ctx, const std::string& path,
                                         std::string_view kind) {
  std::vector<std::string> out;
  if (base::TrimSpace(path).empty()) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  platform::FileDesc file(fd, path);
  platform::LineReader reader(
      platform::LineReaderOptions{.initial_buffer = 64 * 1024,
                                  .max_line = kMaxHistoryLine,
                                  .long_lines = platform::LongLines::kFail});
  for (;;) {
    if (ctx.Err()) break;
    auto line = reader.Next(ctx, file);
    if (!line || !*line) break;
    std::string cmd = CleanSystemHistoryCommand(ParseHistoryLine(kind, **line));
    if (!cmd.empty()) out.push_back(std::move(cmd));
  }
  // Shells append to these files, so reversing the lines puts the newest first.
  return std::vector<std::string>(out.rbegin(), out.rend());
}

}  // namespace internal

base::Status UpsertCommandSuggestion(const session::Manager* store, std::string_view command,
                                     std::string_view cwd, std::string_view shell,
                                     std::string_view root_id, int exit_code, int64_t duration_ms,
                                     base::Time used_at) {
  // The key parts are trimmed before they are bound, so " make " and "make" share one row. A blank
  // command returns before the database is opened, and so creates no file.
  const std::string cmd = base::Trimmed(command);
  if (store == nullptr || cmd.empty()) return {};
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<sql::Db> db, openCommandHistoryDB(*store));
  if (used_at.IsZero()) used_at = base::Time::Now();
  // The values must follow the placeholders of kUpsert in order; the two starting counts are
  // literals in the statement and are not bound.
  return db->Exec(kUpsert, {cmd, base::Trimmed(cwd), base::Trimmed(shell), base::Trimmed(root_id),
                            static_cast<int64_t>(exit_code), duration_ms, used_at.Format()});
}

base::Result<std::vector<CommandCandidate>> SearchCommandSuggestions(const base::Context& ctx,
                                                                     const session::Manager* store,
                                                                     std::string_view root_id,
                                                                     std::string_view query,
                                                                     int limit) {
  std::vector<CommandCandidate> out;
  if (store == nullptr) return out;
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<sql::Db> db, openCommandHistoryDB(*store));
  if (limit <= 0) limit = 10;
  const std::string q = base::ToLower(base::TrimSpace(query));
  // The context is looked at here, before the query; the loop below does not check it again.
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  VELNOR_ASSIGN_OR_RETURN(sql::Stmt rows, db->Query(kSearch, {base::Trimmed(root_id)}));
  for (;;) {
    VELNOR_ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more || out.size() >= static_cast<size_t>(limit)) break;
    // The column numbers follow the select list of kSearch: 0 command, 1 cwd, 2 shell, 3
    // use_count.
    std::string command = rows.Text(0);
    if (!matches(command, q)) continue;
    std::string desc = base::Trimmed(rows.Text(1));
    // A blank directory is shown as ".", so a description reads like ". · bash · 2 次使用".
    if (desc.empty()) desc = ".";
    if (std::string shell = rows.Text(2); !shell.empty()) desc += " · " + programBase(shell);
    if (int64_t uses = rows.Int(3); uses > 0) desc += " · " + std::to_string(uses) + " 次使用";
    out.push_back(CommandCandidate{.type = "command", .name = command, .description = desc});
  }
  return out;
}

base::Result<std::vector<CommandCandidate>> SearchCommandCandidates(
    const base::Context& ctx, const session::Manager* store, std::string_view root_id,
    std::string_view query, int limit, std::string_view shell, const config::Environment& env) {
  // Normalised here as well, because the remainder for the shell history is computed from it
  // below.
  if (limit <= 0) limit = 10;
  VELNOR_ASSIGN_OR_RETURN(std::vector<CommandCandidate> recorded,
                          SearchCommandSuggestions(ctx, store, root_id, query, limit));
  std::vector<CommandCandidate> out;
  std::unordered_set<std::string> seen;
  // The same command recorded for two directories or shells is two rows; this folds them into one,
  // keeping the more recent.
  appendUnique(out, seen, recorded, static_cast<size_t>(limit));
  // The check is needed because SearchSystemShellHistory takes 0 as its default of 10 and would
  // read the files for nothing.
  if (out.size() < static_cast<size_t>(limit)) {
    appendUnique(
        out, seen,
        SearchSystemShellHistory(ctx, shell, query, limit - static_cast<int>(out.size()), env),
        static_cast<size_t>(limit));
  }
  return out;
}

std::vector<CommandCandidate> SearchSystemShellHistory(const base::Context& ctx,
                                                       std::string_view shell,
                                                       std::string_view query, int limit,
                                                       const config::Environment& env) {
  if (limit < 1) limit = 10;
  std::string program = base::Trimmed(shell);
  if (program.empty()) program = base::Trimmed(env.Get("SHELL"));
  const std::string kind = internal::ShellKind(program);
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<CommandCandidate> out;
  std::unordered_set<std::string> seen;
  for (const std::string& file : internal::HistoryFiles(kind, env)) {
    for (const std::string& cmd : internal::ReadHistoryFile(ctx, file, kind)) {
      // Tested before each command, so a full list ends the search across the remaining files too.
      if (out.size() >= static_cast<size_t>(limit)) return out;
      std::string key = candidateKey(cmd);
      // Repeats differ only in letter case, which matches ignores, so testing for them before the
      // query loses no result. The first spelling met is the one kept.
      if (key.empty() || !seen.insert(key).second) continue;
      if (!matches(cmd, q)) continue;
      out.push_back(
          CommandCandidate{.type = "command", .name = cmd, .description = "shell history"});
    }
  }
  return out;
}

}  // namespace velnor::commandexec
