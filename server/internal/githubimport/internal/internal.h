// The pieces of repository import that its tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::githubimport::internal {

struct RepoURL {
  std::string owner;
  std::string name;        // without one trailing ".git"
  std::string normalized;  // "https://" host "/" owner "/" name
};

// A repository URL of the host (letter case ignored, no port): "only <host> repositories are
// supported", "invalid github repository url", or the URL parser's message.
base::Result<RepoURL> ParseGitHubRepoURL(std::string_view text, std::string_view host);

// The directory name of a repository: trimmed ("repo" when empty), "/", "\", ":" and blanks as
// "-", lower case. "invalid repository name" for "." and "..", which name no directory of its own.
base::Result<std::string> SanitizeName(std::string_view name);

}  // namespace velnor::githubimport::internal
