// The working-tree status: the status letters and line counts of tracked changes from one staged
// and one unstaged diff run over the directory, the untracked entries from git's listing of other
// files, and their line counts from the files themselves.
#include "server/internal/gitview/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "lib/base/files.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"

namespace velnor::gitview {

namespace paths = base::paths;

namespace {

const base::Error kErrInvalidPayload = base::NewError("invalid git status payload");
const base::Error kErrInvalidStatusPath = base::NewError("invalid git status path");
const base::Error kErrInvalidRenamePath = base::NewError("invalid git status rename path");

std::string Slashes(std::string_view p) { return base::ReplaceAll(p, "\\", "/"); }

int64_t NumstatCount(std::string_view field) {
  if (field == "-") return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
}

}  // namespace

template <class V>
void Describe(V& v, StatusItem& r) {
  v.Field("path", r.path);
  v.OmitEmpty("old_path", r.old_path);
  v.Field("status", r.status);
  v.OmitEmpty("staged", r.staged);
  v.Field("additions", r.additions);
  v.Field("deletions", r.deletions);
  v.OmitEmpty("is_dir", r.is_dir);
}
template <class V>
void Describe(V& v, StatusResult& r) {
  v.Field("available", r.available);
  v.OmitEmpty("branch", r.branch);
  v.Field("dirty_count", r.dirty_count);
  v.Field("items", r.items);
}
VELNOR_JSON_WRITER(StatusItem);
VELNOR_JSON_WRITER(StatusResult);

std::string PathJoinSlash(const std::vector<std::string_view>& pieces) {
  std::string out;
  bool first = true;
  for (std::string_view p : pieces) {
    if (base::TrimSpace(p).empty()) continue;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (!first) out += '/';
    out += p;
    first = false;
  }
  return out;
}

std::string RepoContext::ToRepoPath(std::string_view path) const {
  if (prefix.empty()) return Slashes(path);
  if (path.empty() || path == ".") return prefix;
  return Slashes(PathJoinSlash({prefix, path}));
}

std::string RepoContext::FromRepoPath(std::string_view path) const {
  std::string p = Slashes(path);
  if (p.empty() || prefix.empty()) return p;
  if (p == prefix) return ".";
  if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/') {
    return p.substr(prefix.size() + 1);
  }
  return "";
}

std::string NormalizeStatus(char x, char y) {
  if (x == '?' && y == '?') return "??";
  if (x == 'R' || y == 'R' || x == 'C' || y == 'C') return "R";
  if (x == 'D' || y == 'D') return "D";
  if (x == 'A' || y == 'A') return "A";
  return "M";
}

base::Result<std::vector<PorcelainItem>> ParsePorcelainV1Z(std::string_view data) {
  std::vector<PorcelainItem> items;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 3) return base::Unexpected(kErrInvalidPayload);
    char x = data[pos], y = data[pos + 1];
    size_t nul = data.find('\0', pos + 3);
    if (nul == std::string_view::npos) return base::Unexpected(kErrInvalidStatusPath);
    PorcelainItem item;
    item.path = std::string(data.substr(pos + 3, nul - pos - 3));
    item.status = NormalizeStatus(x, y);
    pos = nul + 1;
    if (x == 'R' || y == 'R' || x == 'C' || y == 'C') {
      size_t src = data.find('\0', pos);
      if (src == std::string_view::npos) return base::Unexpected(kErrInvalidRenamePath);
      item.old_path = std::string(data.substr(pos, src - pos));
      pos = src + 1;
    }
    item.staged = x != ' ' && x != '?';
    item.unstaged = y != ' ' && y != '?';
    items.push_back(std::move(item));
  }
  return items;
}

bool ShouldIgnoreStatusPath(std::string_view path) {
  for (const std::string& piece : base::Split(Slashes(paths::Clean(path)), "/")) {
    if (piece == ".velnor") return true;
  }
  return false;
}

std::pair<int64_t, int64_t> CountsFor(const LineCounts& counts, std::string_view path) {
  auto it = counts.find(path);
  return it == counts.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
}

void ParseNumstatZ(std::string_view output, bool sum, LineCounts* table) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t t1 = output.find('\t', pos);
    if (t1 == std::string_view::npos) return;
    size_t t2 = output.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return;
    int64_t add = NumstatCount(output.substr(pos, t1 - pos));
    int64_t del = NumstatCount(output.substr(t1 + 1, t2 - t1 - 1));
    size_t nul = output.find('\0', t2 + 1);
    if (nul == std::string_view::npos) return;
    std::string_view path = output.substr(t2 + 1, nul - t2 - 1);
    pos = nul + 1;
    if (path.empty()) {
      // A rename or copy: the source, then the destination.
      size_t src_end = output.find('\0', pos);
      if (src_end == std::string_view::npos) return;
      size_t dst_end = output.find('\0', src_end + 1);
      if (dst_end == std::string_view::npos) return;
      path = output.substr(src_end + 1, dst_end - src_end - 1);
      pos = dst_end + 1;
    }
    auto& pair = (*table)[std::string(path)];
    if (sum) {
      pair.first += add;
      pair.second += del;
    } else {
      pair = {add, del};
    }
  }
}

base::Result<int64_t> CountFileLines(const base::Context& ctx, std::string_view path) {
  std::string p(path);
  // Non-blocking, so that a link to a FIFO cannot hold the status up; such files count 0.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathErr("open", p, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return 0;
  char buf[64 * 1024];
  int64_t lines = 0;
  char last = '\n';
  bool any = false;
  for (;;) {
    if (ctx.Err()) return base::Unexpected(ctx.Err());
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("read", p, errno));
    }
    if (n == 0) break;
    any = true;
    const char* cur = buf;
    const char* end = buf + n;
    while ((cur = static_cast<const char*>(std::memchr(cur, '\n', end - cur))) != nullptr) {
      ++lines;
      ++cur;
    }
    last = buf[n - 1];
  }
  if (any && last != '\n') ++lines;
  return lines;
}

base::Result<std::vector<StatusItem>> ItemsFromEntries(const base::Context& ctx,
                                                       const RepoContext& rc,
                                                       std::vector<PorcelainItem> entries,
                                                       const LineCounts& counts) {
  std::vector<StatusItem> items;
  items.reserve(entries.size());
  for (PorcelainItem& e : entries) {
    StatusItem item;
    item.path = rc.FromRepoPath(e.path);
    if (item.path.empty()) continue;
    if (item.path.back() == '/') item.path.pop_back();
    if (ShouldIgnoreStatusPath(item.path)) continue;
    item.old_path = rc.FromRepoPath(e.old_path);
    if (e.status == "??") {
      std::string abs = paths::Join({rc.dir, item.path});
      auto info = base::Stat(abs);
      if (!info) continue;
      if (info->is_dir) {
        item.is_dir = true;
      } else {
        auto lines = CountFileLines(ctx, abs);
        if (!lines) {
          if (ctx.Err()) return base::Unexpected(ctx.Err());
          continue;
        }
        item.additions = *lines;
      }
    } else {
      std::tie(item.additions, item.deletions) = CountsFor(counts, rc.ToRepoPath(item.path));
    }
    item.status = std::move(e.status);
    item.staged = e.staged;
    items.push_back(std::move(item));
  }
  return items;
}

base::Status ParseDiffRawNumstatZ(std::string_view output, DiffChanges* into) {
  size_t pos = 0;
  while (pos < output.size() && output[pos] == ':') {
    // ":<mode> <mode> <object> <object> <letter>[<score>]", then the path, or for a rename or a
    // copy its source and its destination.
    size_t header_end = output.find('\0', pos);
    if (header_end == std::string_view::npos) return base::Unexpected(kErrInvalidPayload);
    std::string_view header = output.substr(pos, header_end - pos);
    size_t blank = header.rfind(' ');
    if (blank == std::string_view::npos || blank + 1 >= header.size()) {
      return base::Unexpected(kErrInvalidPayload);
    }
    const char letter = header[blank + 1];
    pos = header_end + 1;
    size_t path_end = output.find('\0', pos);
    if (path_end == std::string_view::npos) return base::Unexpected(kErrInvalidStatusPath);
    std::string_view path = output.substr(pos, path_end - pos);
    pos = path_end + 1;
    std::string_view old_path;
    if (letter == 'R' || letter == 'C') {
      size_t dst_end = output.find('\0', pos);
      if (dst_end == std::string_view::npos) return base::Unexpected(kErrInvalidRenamePath);
      old_path = path;
      path = output.substr(pos, dst_end - pos);
      pos = dst_end + 1;
    }
    DiffChange& change = into->changes[std::string(path)];
    // An unmerged path is listed as such and then, compared at one of its stages, once more.
    if (change.letter == 'U') continue;
    change.letter = letter;
    change.old_path = std::string(old_path);
  }
  ParseNumstatZ(output.substr(pos), true, &into->counts);
  return {};
}

StatusSettings ParseStatusSettings(std::string_view output) {
  StatusSettings s;
  // "<key>\n<value>" per entry (no line feed for a key without a value); keys in lower case; the
  // last one wins, as it does for git.
  for (const std::string& entry : base::Split(output, std::string_view("\0", 1))) {
    size_t nl = entry.find('\n');
    std::string key = entry.substr(0, nl);
    // A key without a value means true.
    std::string value = nl == std::string::npos ? "true" : entry.substr(nl + 1);
    if (key == "diff.ignoresubmodules") {
      s.ignore_submodules = value;
    } else if (key == "status.renames") {
      s.renames = value;
    } else if (key == "status.renamelimit") {
      s.rename_limit = value;
    }
  }
  return s;
}

base::Status ParseUnmergedStagesZ(std::string_view output,
                                  std::map<std::string, int, std::less<>>* stages) {
  // "<mode> <object> <stage>\t<path>" per entry.
  for (const std::string& entry : base::Split(output, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    size_t tab = entry.find('\t');
    if (tab == std::string::npos || tab == 0 || entry[tab - 1] < '1' || entry[tab - 1] > '3') {
      return base::Unexpected(kErrInvalidPayload);
    }
    (*stages)[entry.substr(tab + 1)] |= 1 << (entry[tab - 1] - '1');
  }
  return {};
}

std::string UnmergedLetters(int stages) {
  // git's status of a conflict, from the stages the index holds: 1 the common ancestor, 2 ours,
  // 3 theirs.
  switch (stages) {
    case 0b001:
      return "DD";
    case 0b010:
      return "AU";
    case 0b011:
      return "UD";
    case 0b100:
      return "UA";
    case 0b101:
      return "DU";
    case 0b110:
      return "AA";
    default:
      return "UU";
  }
}

std::vector<PorcelainItem> MergeStatusEntries(const DiffChanges& staged,
                                              const DiffChanges& unstaged,
                                              const std::map<std::string, int, std::less<>>& stages,
                                              std::string_view untracked) {
  struct Columns {
    char x = ' ', y = ' ';
    std::string old_path;
  };
  std::map<std::string_view, Columns> merged;
  for (const auto& [path, change] : unstaged.changes) {
    Columns& c = merged[path];
    c.y = change.letter;
    if (!change.old_path.empty()) c.old_path = change.old_path;
  }
  for (const auto& [path, change] : staged.changes) {
    Columns& c = merged[path];
    c.x = change.letter;
    if (!change.old_path.empty()) c.old_path = change.old_path;
  }
  std::vector<PorcelainItem> entries;
  entries.reserve(merged.size());
  for (auto& [path, c] : merged) {
    PorcelainItem e;
    e.path = std::string(path);
    if (c.x == 'U' || c.y == 'U') {
      auto it = stages.find(path);
      std::string letters = UnmergedLetters(it == stages.end() ? 0 : it->second);
      c.x = letters[0];
      c.y = letters[1];
    } else if (c.x == 'R' || c.x == 'C' || c.y == 'R' || c.y == 'C') {
      e.old_path = std::move(c.old_path);
    }
    e.status = NormalizeStatus(c.x, c.y);
    e.staged = c.x != ' ' && c.x != '?';
    e.unstaged = c.y != ' ' && c.y != '?';
    entries.push_back(std::move(e));
  }
  std::vector<std::string> others = base::Split(untracked, std::string_view("\0", 1));
  std::sort(others.begin(), others.end());
  for (std::string& path : others) {
    if (path.empty()) continue;
    entries.push_back({std::move(path), "", "??", false, false});
  }
  return entries;
}

namespace {

// The git runs of one status, each with its output or its failure.
struct GitRun {
  std::vector<std::string> args;
  std::string out;
  // Exit code 1 with no output is an empty answer, not a failure (git config finding nothing).
  bool may_find_nothing = false;
};

base::Result<std::string> RunOne(const base::Context& ctx, const RepoContext& rc, const GitRun& r) {
  if (!r.may_find_nothing) return RunGitBytes(ctx, rc.top, r.args);
  std::vector<std::string> full = {"-C", rc.top};
  full.insert(full.end(), r.args.begin(), r.args.end());
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kDefaultGitTimeout);
  std::string out, errors;
  base::Status st = RunGitDirect(run_ctx, full, &out, &errors);
  if (st) return out;
  const auto* exit = base::As<platform::ExitError>(st.error());
  if (exit != nullptr && exit->status().code == 1 && base::TrimSpace(out).empty()) {
    return std::string();
  }
  return base::Unexpected(FormatGitError(st.error(), errors));
}

// Runs every run at once in the top level (the last on this thread); the first failure stops
// the others and is returned.
base::Status RunAllAtOnce(const base::Context& ctx, const RepoContext& rc,
                          std::vector<GitRun*> runs) {
  auto [runs_ctx, stop] = base::WithCancel(ctx);
  std::mutex first_mu;
  base::Error first;
  auto run = [&rc, &first_mu, &first, runs_ctx = runs_ctx, stop = stop](GitRun* r) {
    auto res = RunOne(runs_ctx, rc, *r);
    if (res) {
      r->out = std::move(*res);
      return;
    }
    std::lock_guard lock(first_mu);
    if (!first) {
      first = res.error();
      stop();
    }
  };
  {
    std::vector<std::jthread> others;
    for (size_t i = 0; i + 1 < runs.size(); ++i) others.emplace_back(run, runs[i]);
    run(runs.back());
  }
  if (first) return base::Unexpected(first);
  return {};
}

std::vector<std::string> WithPrefix(std::vector<std::string> args, const RepoContext& rc) {
  if (!rc.prefix.empty()) {
    args.push_back("--");
    args.push_back(rc.prefix);
  }
  return args;
}

// git diff's command line for one side of the status: the changes as git's status sees them
// under the given settings. Where the two commands' defaults differ, the diff is told the
// status's: the status counts a submodule with untracked files in it as changed (the diff's
// default does not), it compares the submodules recorded in the index with HEAD whatever a
// submodule's own "ignore" setting says, and it detects renames as "status.renames" and
// "status.renameLimit" say when they are set.
std::vector<std::string> DiffArgs(const RepoContext& rc, const StatusSettings& settings,
                                  bool cached) {
  std::string ignore = settings.ignore_submodules.empty() ? "none" : settings.ignore_submodules;
  std::vector<std::string> args;
  if (!settings.renames.empty())
    args.insert(args.end(), {"-c", "diff.renames=" + settings.renames});
  if (!settings.rename_limit.empty()) {
    args.insert(args.end(), {"-c", "diff.renameLimit=" + settings.rename_limit});
  }
  if (cached) {
    args.insert(args.end(), {"diff", "--cached", "--ignore-submodules=" + ignore});
  } else {
    args.insert(args.end(), {"-c", "diff.ignoreSubmodules=" + ignore, "diff"});
  }
  args.insert(args.end(), {"--raw", "--numstat", "-z"});
  return WithPrefix(std::move(args), rc);
}

// Paths per recount run: far below the system's limit on a child's arguments.
constexpr size_t kRecountBatch = 1000;

// Replaces the counts of the renamed and copied destinations of one side by what git counts
// for them as added files, in batches of paths.
base::Status RecountWithoutRenames(const base::Context& ctx, const RepoContext& rc, bool cached,
                                   DiffChanges* side) {
  std::vector<std::string> dests;
  for (const auto& [path, change] : side->changes) {
    if (change.letter == 'R' || change.letter == 'C') dests.push_back(path);
  }
  for (size_t from = 0; from < dests.size(); from += kRecountBatch) {
    std::vector<std::string> args = {"diff", "--numstat", "-z", "--no-renames"};
    if (cached) args.push_back("--cached");
    args.push_back("--");
    size_t to = std::min(dests.size(), from + kRecountBatch);
    args.insert(args.end(), dests.begin() + static_cast<ptrdiff_t>(from),
                dests.begin() + static_cast<ptrdiff_t>(to));
    VELNOR_ASSIGN_OR_RETURN(std::string out, RunGitBytes(ctx, rc.top, args));
    LineCounts fresh;
    ParseNumstatZ(out, true, &fresh);
    for (size_t i = from; i < to; ++i) side->counts[dests[i]] = CountsFor(fresh, dests[i]);
  }
  return {};
}

}  // namespace

base::Result<std::vector<StatusItem>> StatusItems(const base::Context& ctx, const RepoContext& rc) {
  // The status letters and the line counts come from the same runs, which between them do the
  // work of one "git status": the unstaged diff compares the working tree with the index (the
  // one pass over every tracked file), the staged one the index with HEAD, and the listing of
  // other files walks the directories for untracked ones, collapsing an untracked directory and
  // leaving out one with nothing but ignored files, as the status does. They run side by side.
  // A separate status run would stat every tracked file once more, and the runs contend for the
  // file system. Paths never go on the command line, so the change set can be of any size.
  //
  // The diffs are told to compare as the status does (see DiffArgs), assuming the settings that
  // differ between the two are unset; the settings are read beside them, and in the rare
  // repository that has them the diffs are run again with them.
  StatusSettings assumed;
  GitRun unstaged{DiffArgs(rc, assumed, false)};
  GitRun staged{DiffArgs(rc, assumed, true)};
  GitRun untracked{WithPrefix(
      {"ls-files", "--others", "--exclude-standard", "--directory", "--no-empty-directory", "-z"},
      rc)};
  GitRun config{{"config", "-z", "--get-regexp", std::string(kSettingsPattern)}};
  config.may_find_nothing = true;
  VELNOR_RETURN_IF_ERROR(RunAllAtOnce(ctx, rc, {&config, &staged, &untracked, &unstaged}));
  StatusSettings settings = ParseStatusSettings(config.out);
  if (settings != assumed) {
    unstaged = GitRun{DiffArgs(rc, settings, false)};
    staged = GitRun{DiffArgs(rc, settings, true)};
    VELNOR_RETURN_IF_ERROR(RunAllAtOnce(ctx, rc, {&staged, &unstaged}));
  }
  DiffChanges staged_changes, unstaged_changes;
  VELNOR_RETURN_IF_ERROR(ParseDiffRawNumstatZ(staged.out, &staged_changes));
  VELNOR_RETURN_IF_ERROR(ParseDiffRawNumstatZ(unstaged.out, &unstaged_changes));
  // A renamed file counts under its own path as an added one, as it does when it is asked about
  // alone: its counts from the rename's diff are replaced.
  VELNOR_RETURN_IF_ERROR(RecountWithoutRenames(ctx, rc, true, &staged_changes));
  VELNOR_RETURN_IF_ERROR(RecountWithoutRenames(ctx, rc, false, &unstaged_changes));
  // The kind of a conflict comes from the stages of the path in the index.
  std::map<std::string, int, std::less<>> stages;
  auto unmerged = [](const DiffChanges& side) {
    return std::any_of(side.changes.begin(), side.changes.end(),
                       [](const auto& kv) { return kv.second.letter == 'U'; });
  };
  if (unmerged(staged_changes) || unmerged(unstaged_changes)) {
    VELNOR_ASSIGN_OR_RETURN(std::string out,
                            RunGitBytes(ctx, rc.top, WithPrefix({"ls-files", "-u", "-z"}, rc)));
    VELNOR_RETURN_IF_ERROR(ParseUnmergedStagesZ(out, &stages));
  }
  LineCounts counts = std::move(staged_changes.counts);
  for (const auto& [path, pair] : unstaged_changes.counts) {
    auto& sum = counts[path];
    sum.first += pair.first;
    sum.second += pair.second;
  }
  return ItemsFromEntries(
      ctx, rc, MergeStatusEntries(staged_changes, unstaged_changes, stages, untracked.out), counts);
}

base::Result<StatusResult> InspectStatus(const base::Context& ctx, std::string_view dir) {
  StatusResult res;
  auto rc = LoadRepoContext(ctx, dir);
  if (!rc) {
    if (IsNoWorkTreeError(rc.error())) return res;
    return base::Unexpected(rc.error());
  }
  VELNOR_ASSIGN_OR_RETURN(res.items, StatusItems(ctx, *rc));
  res.available = true;
  res.branch = rc->branch;
  res.dirty_count = static_cast<int64_t>(res.items.size());
  return res;
}

}  // namespace velnor::gitview
