// Lines of a repository's own exclude file, which git reads like an ignore file but which is not
// part of the repository's content.
#pragma once

#include <string_view>

#include "lib/base/errors.h"

namespace velnor::fs {

// Appends the line to ".git/info/exclude" of a root whose ".git" is a directory (a linked
// worktree's or a submodule's ".git" file is left alone), creating "info", unless a line of it,
// trimmed, is the line already. A file that ended without a line feed gets one first; with
// blank_before, a file that is not empty always does (leaving a blank line after a last line feed).
// Nothing is done without a ".git".
base::Status EnsureGitExcludeLine(std::string_view root_dir, std::string_view line,
                                  bool blank_before);

}  // namespace velnor::fs
