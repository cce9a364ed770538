// The git runner of the git view: git is started as a child process per question, its combined
// output taken whole, and failures logged and reported with what git printed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/process.h"

namespace velnor::gitview {

// A run whose context has no deadline of its own ends after this long.
inline constexpr base::Duration kDefaultGitTimeout = std::chrono::seconds(30);

// The child-process settings of a git run: the program "git" with these arguments, the service's
// environment with pathspecs taken literally, no working directory, a process group of its own,
// no standard input.
platform::ProcessOptions NewGitCommand(std::vector<std::string> args);

// Runs "git -C dir args..." to completion and returns its standard output, the text that is
// parsed (git's warnings on standard error never mix into it). A failure (git not found, a
// non-zero exit, the context ending) is logged and returned as FormatGitError of the failure
// and what git wrote on both streams.
base::Result<std::string> RunGitBytes(const base::Context& ctx, std::string_view dir,
                                      const std::vector<std::string>& args);
// The same, returning standard output and standard error together in the order they arrived:
// for what is shown to the user as the command's own output (a push reports on standard error).
base::Result<std::string> RunGitCombined(const base::Context& ctx, std::string_view dir,
                                         const std::vector<std::string>& args);
inline base::Result<std::string> RunGit(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& args) {
  return RunGitBytes(ctx, dir, args);
}

// "<failure>: <output trimmed>", still wrapping the failure; the failure itself when git printed
// nothing.
base::Error FormatGitError(const base::Error& err, std::string_view output);

// Whether an error says that there is no repository.
bool IsNotRepoError(const base::Error& err);
// Whether an error says that there is no working tree to look at: no repository, or one without
// a working tree (a bare repository, or the inside of a ".git" directory). The git view shows
// such a directory as having no repository rather than failing.
bool IsNoWorkTreeError(const base::Error& err);

// Whether dir lies in the working tree of a git repository: false without error when git says
// it is none (a bare repository is none either); an error when git is missing or fails
// otherwise.
base::Result<bool> HasRepo(const base::Context& ctx, std::string_view dir);

}  // namespace velnor::gitview
