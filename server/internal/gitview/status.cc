// The working-tree status: git's porcelain status parsed, line counts of tracked changes from
// one staged and one unstaged numstat run over the directory, and of untracked files from the
// files themselves.
#include "server/internal/gitview/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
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
const base::Error kErrInvalidPath = base::NewError("invalid git status path");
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
    if (nul == std::string_view::npos) return base::Unexpected(kErrInvalidPath);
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

namespace {

// git's status of the directory as items, in git's order: untracked files with their line
// counts, tracked changes still without theirs. any_tracked tells whether one is listed.
base::Result<std::vector<StatusItem>> ListStatusItems(const base::Context& ctx,
                                                      const RepoContext& rc, bool* any_tracked) {
  std::vector<std::string> args = {"status", "--porcelain=v1", "-z", "--untracked-files=normal"};
  if (!rc.prefix.empty()) {
    args.push_back("--");
    args.push_back(rc.prefix);
  }
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGitBytes(ctx, rc.top, args));
  VELNOR_ASSIGN_OR_RETURN(std::vector<PorcelainItem> entries, ParsePorcelainV1Z(out));
  std::vector<StatusItem> items;
  items.reserve(entries.size());
  for (PorcelainItem& e : entries) {
    if (e.status != "??") *any_tracked = true;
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
    }
    item.status = std::move(e.status);
    item.staged = e.staged;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

base::Result<std::vector<StatusItem>> StatusItems(const base::Context& ctx, const RepoContext& rc) {
  // The line counts of tracked changes come from one staged and one unstaged numstat run over
  // the whole directory, looked up by path afterwards: a list of tens of thousands of changed
  // paths does not fit on one command line, and a list makes git no faster. Needing no list,
  // both runs go on beside the status run instead of after it: each costs about as much as the
  // status, and the wait is then the longest run rather than the sum (in a clean repository
  // their work is done for nothing, which costs processor time but no waiting). Rename detection
  // is off so that a renamed file counts under its own path as an added one, as it does when it
  // is asked about alone.
  struct Numstat {
    std::string out;
    base::Error err;
  } staged, unstaged;
  auto [numstat_ctx, stop_numstat] = base::WithCancel(ctx);
  auto run = [&rc, numstat_ctx = numstat_ctx](bool cached, Numstat* into) {
    std::vector<std::string> args = {"diff", "--numstat", "-z", "--no-renames"};
    if (cached) args.push_back("--cached");
    if (!rc.prefix.empty()) {
      args.push_back("--");
      args.push_back(rc.prefix);
    }
    auto r = RunGitBytes(numstat_ctx, rc.top, args);
    if (r) {
      into->out = std::move(*r);
    } else {
      into->err = r.error();
    }
  };
  bool any_tracked = false;
  base::Result<std::vector<StatusItem>> items = std::vector<StatusItem>();
  {
    std::jthread staged_run(run, true, &staged), unstaged_run(run, false, &unstaged);
    items = ListStatusItems(ctx, rc, &any_tracked);
    // Without a status the counts are of no use.
    if (!items) stop_numstat();
  }
  if (!items || !any_tracked) return items;
  if (staged.err) return base::Unexpected(staged.err);
  if (unstaged.err) return base::Unexpected(unstaged.err);
  LineCounts counts;
  ParseNumstatZ(staged.out, true, &counts);
  ParseNumstatZ(unstaged.out, true, &counts);
  for (StatusItem& item : *items) {
    if (item.status == "??") continue;
    std::tie(item.additions, item.deletions) = CountsFor(counts, rc.ToRepoPath(item.path));
  }
  return items;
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
