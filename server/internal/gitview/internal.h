// The repository context that every git operation first builds from a directory, and the
// readers of git's outputs that the status, diff and history operations share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/gitview/status.h"

namespace velnor::gitview {

struct RepoContext {
  std::string top;     // top-level directory, links resolved (git's text when that fails)
  std::string dir;     // the asked directory, cleaned, links resolved
  std::string prefix;  // dir relative to top, "/" separators; empty for the top itself
  std::string branch;  // "rev-parse --abbrev-ref HEAD"; empty when that failed

  // A path relative to dir as git takes it at the top level.
  std::string ToRepoPath(std::string_view path) const;
  // A path git printed at the top level relative to dir; "" when it lies outside dir.
  std::string FromRepoPath(std::string_view path) const;
};

// "path required" and "branch required", shared by the operations that check them.
extern const base::Error kErrPathRequired;
extern const base::Error kErrBranchRequired;

base::Result<RepoContext> LoadRepoContext(const base::Context& ctx, std::string_view dir);

// The pieces that are not blank, each without leading and trailing "/", joined with "/".
std::string PathJoinSlash(const std::vector<std::string_view>& pieces);

// Runs git with full_args (no "-C" added) under ctx as it stands: no default time-out and no
// logging. The output is stored in *output also when the run fails: standard output alone when
// errors is given (standard error goes there), else both streams together.
base::Status RunGitDirect(const base::Context& ctx, const std::vector<std::string>& full_args,
                          std::string* output, std::string* errors = nullptr);

// One entry of git's status or name-status output.
struct PorcelainItem {
  std::string path;      // repository-relative, as git printed it
  std::string old_path;  // the source of a rename or copy
  std::string status;    // "??", "R", "D", "A" or "M"
  bool staged = false;
  bool unstaged = false;  // the working-tree column is neither blank nor "?"
  friend bool operator==(const PorcelainItem&, const PorcelainItem&) = default;
};

// The status value of git's two status letters.
std::string NormalizeStatus(char x, char y);
// The entries of "status --porcelain=v1 -z" in git's order.
base::Result<std::vector<PorcelainItem>> ParsePorcelainV1Z(std::string_view data);
// Whether a path relative to the inspected directory is hidden from the status (any piece
// ".velnor").
bool ShouldIgnoreStatusPath(std::string_view path);

// Path (repository-relative, as git stores it) -> (additions, deletions).
using LineCounts = std::map<std::string, std::pair<int64_t, int64_t>, std::less<>>;
// The (additions, deletions) of path in counts; 0 and 0 when it has none.
std::pair<int64_t, int64_t> CountsFor(const LineCounts& counts, std::string_view path);
// Reads a "--numstat -z" output into table: a rename or copy counts under its new path; "-" (a
// file git does not count lines in) and unreadable counts are 0. With sum the counts are added
// to what the table holds (staged and unstaged runs), else they replace it.
void ParseNumstatZ(std::string_view output, bool sum, LineCounts* table);
// The entries of a "--name-status -z" output in git's order; staged is false.
std::vector<PorcelainItem> ParseNameStatusZ(std::string_view data);

// One path of a "diff --raw" output: its status letter ('U' for unmerged) and, for a rename or a
// copy, its source.
struct DiffChange {
  char letter = 0;
  std::string old_path;
};
// One side (staged or unstaged) of the changes: by path (the destination of a rename), and the
// line counts of its numstat part.
struct DiffChanges {
  std::map<std::string, DiffChange, std::less<>> changes;
  LineCounts counts;
};
// Reads a "diff --raw --numstat -z" output (the raw entries, then the numstat ones) into *into.
// A malformed raw entry fails with the status parse errors.
base::Status ParseDiffRawNumstatZ(std::string_view output, DiffChanges* into);
// The settings under which git's status and git's diff compare differently; "" when unset.
struct StatusSettings {
  std::string ignore_submodules;  // diff.ignoreSubmodules
  std::string renames;            // status.renames
  std::string rename_limit;       // status.renameLimit
  friend bool operator==(const StatusSettings&, const StatusSettings&) = default;
};
// The pattern of "git config --get-regexp" for those settings.
inline constexpr std::string_view kSettingsPattern =
    "^(diff\\.ignoresubmodules|status\\.renames|status\\.renamelimit)$";
// Reads a "git config -z --get-regexp" output of those settings.
StatusSettings ParseStatusSettings(std::string_view output);
// Reads "ls-files -u -z": path -> the stages (bit 0 for stage 1, ...) the index holds for it.
base::Status ParseUnmergedStagesZ(std::string_view output,
                                  std::map<std::string, int, std::less<>>* stages);
// git status's two letters for a conflict whose index holds the given stages.
std::string UnmergedLetters(int stages);
// The entries git's porcelain status would print for the staged and unstaged changes, the
// stages of unmerged paths, and a NUL-separated listing of untracked paths: tracked changes in
// path order, then the untracked ones in path order.
std::vector<PorcelainItem> MergeStatusEntries(const DiffChanges& staged,
                                              const DiffChanges& unstaged,
                                              const std::map<std::string, int, std::less<>>& stages,
                                              std::string_view untracked);
// The status items of the entries below rc.dir, in their order: untracked files counted from the
// files, the others from counts; paths outside the directory or hidden from the status dropped.
base::Result<std::vector<StatusItem>> ItemsFromEntries(const base::Context& ctx,
                                                       const RepoContext& rc,
                                                       std::vector<PorcelainItem> entries,
                                                       const LineCounts& counts);

// The changed entries below rc.dir with their line counts, in git's order.
base::Result<std::vector<StatusItem>> StatusItems(const base::Context& ctx, const RepoContext& rc);

// The number of lines of a regular file: newline bytes, plus one when the last byte is not one.
// Read in pieces, never whole; anything but a regular file (a link to a device, say) has 0.
base::Result<int64_t> CountFileLines(const base::Context& ctx, std::string_view path);

// From the last "." of the last path element on (the dot included); "" without one.
std::string PathExt(std::string_view path);
// Valid UTF-8 unchanged; else UTF-16 or GB18030 for a text-like extension; else the bytes.
std::string DecodeGitDiffOutput(std::string data, std::string_view ext);

// Whether commit names a commit; blank is false without running git.
bool CommitExists(const base::Context& ctx, const RepoContext& rc, std::string_view commit);

}  // namespace velnor::gitview
