// File diffs: the working-tree change of a status entry, an untracked file against an empty
// file, the change of a file in the commit that followed a recorded one, and the readers of
// git's name-status output.
#include "server/internal/gitview/diff.h"

#include <unistd.h>

#include <boost/json.hpp>

#include <tuple>

#include "lib/base/files.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/dirs.h"
#include "lib/platform/process.h"
#include "server/internal/fs/text.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"

namespace velnor::gitview {

namespace paths = base::paths;

namespace {

const base::Error kErrDiffNotFound = base::NewError("git diff not found for path");
const base::Error kErrRelatedDiffNotFound =
    base::NewError("git related file diff not found for path");
const base::Error kErrRecordedCommit = base::NewError("记录的提交不存在或不在当前分支历史中");

// The text without its trailing line feeds and carriage returns.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lets git compare two plain files, because an untracked file has no index entry to compare with.
// It calls RunGitDirect because RunGitBytes would log exit code 1 as a failure and drop the diff
// text. No default time limit applies on this way, so the run is bounded by ctx alone.
base::Result<std::string> DiffAgainstEmptyFile(const base::Context& ctx, std::string_view top,
                                               std::string_view file) {
  VELNOR_ASSIGN_OR_RETURN(base::TempFile tmp,
                          base::CreateTempFile(platform::TempDir(), "velnor-git-empty-"));
  ::close(tmp.fd);
  // Deletes the temporary file on each return below, also when git fails. A failed deletion does
  // not change the result.
  struct Remover {
    std::string path;
    ~Remover() { (void)base::RemoveFile(path); }
  } remover{tmp.path};
  std::string out, errors;
  base::Status st = RunGitDirect(ctx,
                                 {"-C", std::string(top), "diff", "--no-index", "--no-ext-diff",
                                  "--", tmp.path, std::string(file)},
                                 &out, &errors);
  if (!st) {
    // Exit code 1 is how git diff --no-index says that the files differ, the expected outcome
    // here, and out already holds the diff. Other codes, and errors that are no exit status at
    // all, are reported with the text of both streams.
    const auto* exit = base::As<platform::ExitError>(st.error());
    if (exit == nullptr || exit->status().code != 1)
      return base::Unexpected(FormatGitError(st.error(), out + errors));
  }
  return DecodeGitDiffOutput(std::move(out), PathExt(file));
}

// Returns an untracked file's diff as git wrote it, while the parts of a tracked file lose their
// trailing newlines before they are joined. The result is empty when neither comparison shows a
// change.
base::Result<std::string> DiffContent(const base::Context& ctx, const RepoContext& rc,
                                      const StatusItem& item) {
  if (item.status == "??") {
    return DiffAgainstEmptyFile(ctx, rc.top, paths::Join({rc.dir, item.path}));
  }
  std::string repo_path = rc.ToRepoPath(item.path);
  std::string ext = PathExt(item.path);
  std::string content;
  // First the index against HEAD, then the working tree against the index. A file staged and then
  // edited again has both parts: "X\n" and "Y\n" become "X\n\nY". A blank part is skipped and adds
  // no separator.
  for (bool staged : {true, false}) {
    std::vector<std::string> args = {"diff", "--no-ext-diff"};
    if (staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(repo_path);
    // Run from the top of the repository, because repo_path is counted from there.
    VELNOR_ASSIGN_OR_RETURN(std::string out, RunGitBytes(ctx, rc.top, args));
    std::string text = DecodeGitDiffOutput(std::move(out), ext);
    if (base::TrimSpace(text).empty()) continue;
    if (!content.empty()) content += "\n\n";
    content += TrimTrailingNewlines(text);
  }
  return content;
}

// git answers through its exit code, so a plain "no" and a run that failed or timed out both give
// false. A commit counts as its own ancestor, so HEAD itself passes. The text is not checked for a
// leading "-" here; CommitExists has to be asked first.
bool CommitInCurrentHistory(const base::Context& ctx, const RepoContext& rc,
                            std::string_view commit) {
  std::string c(base::TrimSpace(commit));
  if (c.empty()) return false;
  return RunGit(ctx, rc.top, {"merge-base", "--is-ancestor", c, "HEAD"}).has_value();
}

// Lists the commits between the given one and HEAD, oldest first, keeping those that descend from
// it, and takes the first. With history A, B, C and HEAD at C, asking for A lists B and C and
// returns B. For HEAD the list is empty and so is the returned string, which ReadRelatedFileDiff
// takes as the sign to show the working tree.
base::Result<std::string> NextCommitAfter(const base::Context& ctx, const RepoContext& rc,
                                          std::string_view commit) {
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, rc.top,
                                                  {"rev-list", "--reverse", "--ancestry-path",
                                                   std::string(commit) + "..HEAD"}));
  for (const std::string& line : base::Split(out, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return std::string();
}

base::Result<DiffResult> DiffBetweenCommits(const base::Context& ctx, const RepoContext& rc,
                                            std::string_view base_commit, std::string_view target,
                                            std::string_view path_in) {
  std::string_view path = base::TrimSpace(path_in);
  if (path.empty()) return base::Unexpected(kErrPathRequired);
  std::string repo_path = rc.ToRepoPath(path);
  std::string b(base_commit), t(target);
  // Asked for the whole tree, not for the one path: git can pair a rename only when it sees both
  // its sides. The line counts below use the same -M, so that their entries pair up the same way.
  VELNOR_ASSIGN_OR_RETURN(std::string ns,
                          RunGit(ctx, rc.top, {"diff", "--name-status", "-z", "-M", b, t}));
  std::vector<PorcelainItem> entries = ParseNameStatusZ(ns);
  VELNOR_ASSIGN_OR_RETURN(std::string nums,
                          RunGit(ctx, rc.top, {"diff", "--numstat", "-z", "-M", b, t}));
  LineCounts counts;
  ParseNumstatZ(nums, false, &counts);
  const PorcelainItem* entry = nullptr;
  for (const PorcelainItem& e : entries) {
    // Either side of a rename matches. If old.txt became new.txt, asking for old.txt finds the
    // entry, and the result then carries new.txt as its path and old.txt as its old path.
    if (e.path == repo_path || e.old_path == repo_path) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return base::Unexpected(kErrRelatedDiffNotFound);
  VELNOR_ASSIGN_OR_RETURN(
      std::string out,
      RunGitBytes(ctx, rc.top, {"diff", "--no-ext-diff", "--find-renames", b, t, "--", repo_path}));
  DiffResult res;
  res.path = rc.FromRepoPath(entry->path);
  res.old_path = rc.FromRepoPath(entry->old_path);
  res.status = entry->status;
  std::tie(res.additions, res.deletions) = CountsFor(counts, entry->path);
  res.content = DecodeGitDiffOutput(std::move(out), PathExt(entry->path));
  return res;
}

}  // namespace

template <class V>
void Describe(V& v, DiffResult& r) {
  v.Field("path", r.path);
  v.OmitEmpty("old_path", r.old_path);
  v.Field("status", r.status);
  v.Field("additions", r.additions);
  v.Field("deletions", r.deletions);
  v.Field("content", r.content);
  v.OmitEmpty("file_meta", r.file_meta);
}
template <class V>
void Describe(V& v, RelatedFileDiffResult& r) {
  // Uses the same visitor, so the diff's keys stand beside base_head and source and not in a
  // nested object.
  Describe(v, r.diff);
  v.OmitEmpty("base_head", r.base_head);
  v.OmitEmpty("target_head", r.target_head);
  v.OmitEmpty("source", r.source);
}
VELNOR_JSON_WRITER(DiffResult);
VELNOR_JSON_WRITER(RelatedFileDiffResult);

// Looks for the dot after the last separator, so "a/b.c/d" gives "". The last dot counts and is
// kept: "a\b.tar.gz" gives ".gz", and a name such as ".profile" is returned whole.
std::string PathExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// Valid UTF-8, plain ASCII included, is returned unchanged whatever the extension. Other bytes go
// to TryDecodeText, and when that gives nothing they are returned raw, so the result is not
// guaranteed to be UTF-8.
std::string DecodeGitDiffOutput(std::string data, std::string_view ext) {
  if (base::ValidUTF8(data)) return data;
  if (auto decoded = fs::TryDecodeText(data, ext)) return std::move(decoded->text);
  return data;
}

// Reads records of a status and one path, or of a status and two paths for renames and copies.
// "M", "a.txt", "R100", "old", "new", each ended by a zero byte, give a.txt as "M" and new as "R"
// with old as its source.
std::vector<PorcelainItem> ParseNameStatusZ(std::string_view data) {
  // The length is given because a bare "\0" would be taken as an empty string. The zero byte after
  // the last path leaves an empty token at the end, which the loop skips.
  std::vector<std::string> tokens = base::Split(data, std::string_view("\0", 1));
  std::vector<PorcelainItem> items;
  size_t i = 0;
  while (i < tokens.size()) {
    std::string_view tok = tokens[i];
    if (base::TrimSpace(tok).empty()) {
      ++i;
      continue;
    }
    std::string status;
    // Just the letter counts, since git adds a similarity score to renames and copies, as in
    // "R100". Copies are reported as renames, and a letter not named here, such as the "T" of a
    // type change, as "M".
    switch (tok.front()) {
      case 'A':
        status = "A";
        break;
      case 'D':
        status = "D";
        break;
      case 'R':
      case 'C':
        status = "R";
        break;
      default:
        status = "M";
    }
    if (status == "R") {
      // A record cut short ends the parsing; the items read before it are kept.
      if (i + 2 >= tokens.size()) break;
      const std::string& src = tokens[i + 1];
      const std::string& dst = tokens[i + 2];
      if (!dst.empty()) items.push_back({dst, src, "R", false});
      i += 3;
    } else {
      if (i + 1 >= tokens.size()) break;
      const std::string& p = tokens[i + 1];
      if (!p.empty()) items.push_back({p, "", status, false});
      i += 2;
    }
  }
  return items;
}

bool CommitExists(const base::Context& ctx, const RepoContext& rc, std::string_view commit) {
  std::string c(base::TrimSpace(commit));
  // A text that git would read as an option names no commit.
  if (c.empty() || c.front() == '-') return false;
  // The suffix makes git follow an annotated tag to its commit and refuse the id of a tree or
  // file.
  return RunGit(ctx, rc.top, {"cat-file", "-e", c + "^{commit}"}).has_value();
}

base::Result<DiffResult> ReadDiff(const base::Context& ctx, std::string_view dir,
                                  std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  VELNOR_ASSIGN_OR_RETURN(std::vector<StatusItem> items, StatusItems(ctx, rc));
  const StatusItem* item = nullptr;
  // The path is compared as it stands, without trimming or cleaning: "./a.txt" does not find
  // "a.txt". The counts come from the same status entry, so they cover staged and unstaged changes
  // together.
  for (const StatusItem& it : items) {
    if (it.path == path) {
      item = &it;
      break;
    }
  }
  if (item == nullptr) return base::Unexpected(kErrDiffNotFound);
  VELNOR_ASSIGN_OR_RETURN(std::string content, DiffContent(ctx, rc, *item));
  DiffResult res;
  res.path = item->path;
  res.status = item->status;
  res.additions = item->additions;
  res.deletions = item->deletions;
  res.content = std::move(content);
  return res;
}

base::Result<RelatedFileDiffResult> ReadRelatedFileDiff(const base::Context& ctx,
                                                        std::string_view dir,
                                                        std::string_view head_in,
                                                        std::string_view path_in) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  std::string head(base::TrimSpace(head_in));
  RelatedFileDiffResult res;
  if (head.empty()) {
    VELNOR_ASSIGN_OR_RETURN(res.diff, ReadDiff(ctx, dir, path_in));
    res.source = "worktree";
    return res;
  }
  // CommitExists goes first because it turns away a text starting with "-" before merge-base would
  // get it as an argument.
  if (!CommitExists(ctx, rc, head) || !CommitInCurrentHistory(ctx, rc, head)) {
    return base::Unexpected(kErrRecordedCommit);
  }
  std::string_view path = base::TrimSpace(path_in);
  if (path.empty()) return base::Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string next, NextCommitAfter(ctx, rc, head));
  res.base_head = head;
  // One commit is compared, not the whole way to HEAD. With history A, B, C and head A, a file
  // first changed in C is therefore reported as not found.
  if (!next.empty()) {
    VELNOR_ASSIGN_OR_RETURN(res.diff, DiffBetweenCommits(ctx, rc, head, next, path));
    res.target_head = next;
    res.source = "commit_range";
    return res;
  }
  // No commit follows head, so head is HEAD and what has changed since is in the working tree.
  VELNOR_ASSIGN_OR_RETURN(res.diff, ReadDiff(ctx, dir, path));
  res.source = "worktree";
  return res;
}

}  // namespace velnor::gitview
