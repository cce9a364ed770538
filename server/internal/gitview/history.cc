// Commit history pages with remote marks and the upstream meeting point, and the files and
// diffs of one commit.
#include "server/internal/gitview/history.h"

#include <boost/json.hpp>

#include <tuple>

#include <unordered_set>

#include "lib/base/format.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"

namespace velnor::gitview {

namespace {

const base::Error kErrCommitRequired = base::NewError("commit required");
const base::Error kErrCommitNotFound = base::NewError("commit not found");
const base::Error kErrCommitDiffNotFound = base::NewError("git commit diff not found for path");

constexpr int kDefaultPageSize = 10;
constexpr int kMaxPageSize = 100;

// The log format ends each of three fields with a NUL and git adds a newline after each commit.
// Two commits therefore split into seven tokens: the second hash arrives as "\n" plus the hash,
// which trimming repairs, and the last token is a lone newline. The loop takes i = 0 and 3 and
// stops at 6, since 6 + 3 exceeds 7.
std::vector<HistoryItem> ParseHistoryItems(std::string_view out) {
  // The length is given because a view built from the bare literal would end at the NUL and be
  // empty.
  std::vector<std::string> tokens = base::Split(out, std::string_view("\0", 1));
  std::vector<HistoryItem> items;
  for (size_t i = 0; i + 3 <= tokens.size(); i += 3) {
    HistoryItem item;
    item.hash = std::string(base::TrimSpace(tokens[i]));
    if (item.hash.empty()) continue;
    item.message = std::string(base::TrimSpace(tokens[i + 1]));
    item.commit_time = std::string(base::TrimSpace(tokens[i + 2]));
    items.push_back(std::move(item));
  }
  return items;
}

// git prints the commit and then its parents on one line, so the first field is dropped. A root
// commit prints only itself and gives an empty list, which callers must tell apart from an error.
base::Result<std::vector<std::string>> CommitParents(const base::Context& ctx,
                                                     const RepoContext& rc,
                                                     const std::string& commit) {
  VELNOR_ASSIGN_OR_RETURN(std::string out,
                          RunGit(ctx, rc.top, {"rev-list", "--parents", "-n", "1", commit}));
  std::vector<std::string> fields = base::Fields(out);
  if (fields.size() < 2) return std::vector<std::string>();
  return std::vector<std::string>(fields.begin() + 1, fields.end());
}

// The commit where HEAD's history meets its upstream's (the newest such commit touching the
// directory when it is below the top level); "" when there is none.
std::string RemoteHistoryHead(const base::Context& ctx, const RepoContext& rc) {
  auto upstream =
      RunGit(ctx, rc.top, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  // A branch without an upstream, or a detached HEAD, fails here. It gives "" like the other
  // failures in this function, so a history page never fails for want of a meeting point.
  if (!upstream) return "";
  std::string u(base::TrimSpace(*upstream));
  if (u.empty()) return "";
  auto base = RunGit(ctx, rc.top, {"merge-base", "HEAD", u});
  if (!base) return "";
  // The variable base does not hide the namespace: a name before "::" is looked up among
  // namespaces and types only.
  std::string b(base::TrimSpace(*base));
  // Below the top level the merge base may not touch the directory and would then match no listed
  // item, so the log below looks for the newest commit at or before it that does.
  if (b.empty() || rc.prefix.empty()) return b;
  auto touched = RunGit(ctx, rc.top, {"log", "--format=%H", "--max-count=1", b, "--", rc.prefix});
  if (!touched) return "";
  return std::string(base::TrimSpace(*touched));
}

// Marks the commit as remote when some remote-tracking branch contains it; a failure leaves it.
void MarkOneRemote(const base::Context& ctx, const RepoContext& rc, HistoryItem& item) {
  auto out =
      RunGit(ctx, rc.top, {"branch", "-r", "--contains", item.hash, "--format=%(refname:short)"});
  if (out) item.remote = !base::TrimSpace(*out).empty();
}

// Sets remote on every item exactly as one "branch -r --contains" per commit would, with
// three git runs in the usual case instead of one per commit:
// 1. the commits reachable from the remote-tracking branches down to the parents of the oldest
//    item are listed once; every item among them is remote (the listing never names a commit
//    that no remote-tracking branch contains);
// 2. one "branch -r" with a --contains per remaining item tells whether any of them is remote;
//    when none is, they are all not remote;
// 3. only when some is (an item the listing did not reach, which takes an unusual commit
//    order) is each remaining item asked on its own.
void MarkRemoteHistoryItems(const base::Context& ctx, const RepoContext& rc,
                            std::vector<HistoryItem>& items) {
  // items.back() below needs at least one item.
  if (items.empty()) return;
  std::unordered_set<std::string> reachable;
  // The bound is the parents of the oldest item and not the item itself, because "--not" also
  // leaves out the commits it names. For a page h0, h1, h2 whose parent is h3, with h2 pushed, the
  // listing gives h2, and h0 and h1 go on to the next step.
  auto parents = CommitParents(ctx, rc, items.back().hash);
  // Without a parent nothing would follow "--not" and the listing would run through the whole
  // remote history. A root commit or a failed lookup therefore leaves the set empty and the items
  // to the later steps.
  if (parents && !parents->empty()) {
    std::vector<std::string> args = {"rev-list", "--remotes", "--not"};
    args.insert(args.end(), parents->begin(), parents->end());
    if (auto out = RunGit(ctx, rc.top, args)) {
      for (std::string& h : base::Fields(*out)) reachable.insert(std::move(h));
    }
  }
  // These pointers stay valid only while items is not resized.
  std::vector<HistoryItem*> rest;
  for (HistoryItem& item : items) {
    if (reachable.contains(item.hash)) {
      item.remote = true;
    } else {
      rest.push_back(&item);
    }
  }
  if (rest.empty()) return;
  std::vector<std::string> args = {"branch", "-r", "--format=%(refname:short)"};
  for (HistoryItem* item : rest) {
    args.push_back("--contains");
    args.push_back(item->hash);
  }
  // With several "--contains" git lists a branch that holds at least one of the commits, so blank
  // output clears them together. A failed run proves nothing and falls through to the single
  // questions.
  if (auto out = RunGit(ctx, rc.top, args); out && base::TrimSpace(*out).empty()) {
    for (HistoryItem* item : rest) item->remote = false;
    return;
  }
  for (HistoryItem* item : rest) MarkOneRemote(ctx, rc, *item);
}

// "--root" makes a first commit show its files as added, "--no-commit-id" keeps the hash out of
// the parsed entries, "-r" lists files instead of directories and "-z" leaves unusual names
// unquoted. A merge commit yields no entries, since diff-tree compares merges only when asked to.
base::Result<std::vector<PorcelainItem>> CommitNameStatus(const base::Context& ctx,
                                                          const RepoContext& rc,
                                                          const std::string& commit) {
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, rc.top,
                                                  {"diff-tree", "--root", "--no-commit-id",
                                                   "--name-status", "-r", "-z", "-M", commit}));
  return ParseNameStatusZ(out);
}

// The "-r", "-M" and "--root" options must match those of CommitNameStatus, or a rename would be
// counted under a path that the entries do not hold.
base::Result<LineCounts> CommitNumstat(const base::Context& ctx, const RepoContext& rc,
                                       const std::string& commit) {
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, rc.top,
                                                  {"diff-tree", "--root", "--no-commit-id",
                                                   "--numstat", "-z", "-r", "-M", commit}));
  LineCounts counts;
  ParseNumstatZ(out, false, &counts);
  return counts;
}

// Blank text is tested first because CommitExists is also false for it, and the caller would then
// get "commit not found" in place of "commit required".
base::Result<std::string> CheckedCommit(const base::Context& ctx, const RepoContext& rc,
                                        std::string_view commit) {
  std::string c(base::TrimSpace(commit));
  if (c.empty()) return base::Unexpected(kErrCommitRequired);
  if (!CommitExists(ctx, rc, c)) return base::Unexpected(kErrCommitNotFound);
  return c;
}

}  // namespace

template <class V>
void Describe(V& v, HistoryItem& r) {
  v.Field("hash", r.hash);
  v.Field("message", r.message);
  v.Field("commit_time", r.commit_time);
  v.Field("remote", r.remote);
}
// The tests compare the written JSON as text, so key names, their order and the choice between
// Field and OmitEmpty are part of the contract.
template <class V>
void Describe(V& v, HistoryResult& r) {
  v.Field("available", r.available);
  v.Field("items", r.items);
  v.Field("has_more", r.has_more);
  v.OmitEmpty("commit_missing", r.commit_missing);
  v.OmitEmpty("remote_head", r.remote_head);
}
template <class V>
void Describe(V& v, CommitFilesResult& r) {
  v.Field("commit", r.commit);
  v.Field("items", r.items);
}
VELNOR_JSON_WRITER(HistoryItem);
VELNOR_JSON_WRITER(HistoryResult);
VELNOR_JSON_WRITER(CommitFilesResult);

base::Result<HistoryResult> ListHistory(const base::Context& ctx, std::string_view dir,
                                        int page_size, std::string_view before_in,
                                        std::string_view after_in) {
  HistoryResult res;
  auto loaded = LoadRepoContext(ctx, dir);
  if (!loaded) {
    // A directory without a work tree is an ordinary answer here, with available still false.
    // Other load errors are passed on.
    if (IsNoWorkTreeError(loaded.error())) return res;
    return base::Unexpected(loaded.error());
  }
  const RepoContext& rc = *loaded;
  res.available = true;
  std::string before(base::TrimSpace(before_in));
  std::string after(base::TrimSpace(after_in));
  if (page_size <= 0) page_size = kDefaultPageSize;
  if (page_size > kMaxPageSize) page_size = kMaxPageSize;

  // A blank cursor means none was given and is skipped. Both cursors are checked even though only
  // one is used below, and before either becomes an argument of the log, where text such as "-x"
  // would read as an option.
  if ((!before.empty() && !CommitExists(ctx, rc, before)) ||
      (!after.empty() && !CommitExists(ctx, rc, after))) {
    res.commit_missing = true;
    res.remote_head = RemoteHistoryHead(ctx, rc);
    return res;
  }
  res.remote_head = RemoteHistoryHead(ctx, rc);

  // One commit more than the page is asked for, which tells whether others follow without a second
  // run. For a page of 3, git may return 4: the fourth is cut off and has_more is set.
  std::vector<std::string> args = {"log", "--format=%H%x00%s%x00%cI%x00",
                                   base::Sprintf("--max-count=%d", page_size + 1)};
  // When both cursors are given, after decides and before has no effect on the page. The log still
  // starts at HEAD, so has_more then means that commits remain between the page and the cursor.
  if (!after.empty()) {
    args.push_back(after + "..HEAD");
  } else if (!before.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> parents, CommitParents(ctx, rc, before));
    // Without this return the log would have no revision argument and would start again from HEAD.
    if (parents.empty()) return res;
    // Starting from the parents leaves before itself out, and a merge continues along each of its
    // parents.
    args.insert(args.end(), parents.begin(), parents.end());
  }
  if (!rc.prefix.empty()) {
    args.push_back("--");
    args.push_back(rc.prefix);
  }
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, rc.top, args));
  res.items = ParseHistoryItems(out);
  if (res.items.size() > static_cast<size_t>(page_size)) {
    // The cut comes before the marking, so the extra commit costs no lookup and the last item is
    // the page's own oldest.
    res.items.resize(page_size);
    res.has_more = true;
  }
  MarkRemoteHistoryItems(ctx, rc, res.items);
  return res;
}

base::Result<CommitFilesResult> ListCommitFiles(const base::Context& ctx, std::string_view dir,
                                                std::string_view commit_in) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  CommitFilesResult res;
  VELNOR_ASSIGN_OR_RETURN(res.commit, CheckedCommit(ctx, rc, commit_in));
  VELNOR_ASSIGN_OR_RETURN(std::vector<PorcelainItem> entries,
                          CommitNameStatus(ctx, rc, res.commit));
  VELNOR_ASSIGN_OR_RETURN(LineCounts counts, CommitNumstat(ctx, rc, res.commit));
  for (const PorcelainItem& e : entries) {
    StatusItem item;
    item.path = rc.FromRepoPath(e.path);
    // An empty path means that the entry lies outside dir. A rename into dir from elsewhere is
    // kept with status "R" and an empty old_path.
    if (item.path.empty()) continue;
    if (item.path.back() == '/') item.path.pop_back();
    item.old_path = rc.FromRepoPath(e.old_path);
    item.status = e.status;
    // The counts are keyed by git's top-level path, such as "web/a.txt", and not by the shortened
    // item.path.
    std::tie(item.additions, item.deletions) = CountsFor(counts, e.path);
    res.items.push_back(std::move(item));
  }
  return res;
}

base::Result<DiffResult> ReadCommitDiff(const base::Context& ctx, std::string_view dir,
                                        std::string_view commit_in, std::string_view path_in) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  // The commit is checked before the path, so a call with both blank reports "commit required".
  VELNOR_ASSIGN_OR_RETURN(std::string commit, CheckedCommit(ctx, rc, commit_in));
  std::string path(base::TrimSpace(path_in));
  if (path.empty()) return base::Unexpected(kErrPathRequired);
  std::string repo_path = rc.ToRepoPath(path);
  VELNOR_ASSIGN_OR_RETURN(std::vector<PorcelainItem> entries, CommitNameStatus(ctx, rc, commit));
  VELNOR_ASSIGN_OR_RETURN(LineCounts counts, CommitNumstat(ctx, rc, commit));
  // Points into entries, which must stay unchanged until the result is filled.
  const PorcelainItem* entry = nullptr;
  for (const PorcelainItem& e : entries) {
    // Only the new path is compared, so asking for the old name of a renamed file ends in the
    // not-found error.
    if (e.path == repo_path) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return base::Unexpected(kErrCommitDiffNotFound);
  // The empty "--format=" drops the commit header so that the content is the diff alone, and
  // "--no-ext-diff" keeps a configured external diff program from replacing git's own output.
  VELNOR_ASSIGN_OR_RETURN(
      std::string out, RunGitBytes(ctx, rc.top,
                                   {"show", "--format=", "--no-ext-diff", "--find-renames", commit,
                                    "--", repo_path}));
  DiffResult res;
  res.path = path;
  res.old_path = rc.FromRepoPath(entry->old_path);
  res.status = entry->status;
  std::tie(res.additions, res.deletions) = CountsFor(counts, entry->path);
  res.content = DecodeGitDiffOutput(std::move(out), PathExt(entry->path));
  return res;
}

}  // namespace velnor::gitview
