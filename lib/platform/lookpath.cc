#include "lib/platform/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/paths.h"

namespace velnor::platform {

const base::Error kErrNotFound = base::NewError("executable file not found in $PATH");

std::string ExecError::Text() const {
  return "exec: " + base::Quote(name_) + ": " + cause_.Message();
}

namespace {

// The absent error when file is a regular file this process may execute.
base::Error CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return base::PathErr("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return base::Errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Errno(EACCES);
  // The effective ids decide, as they do for execve.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return base::Errno(errno);
  return base::Error();
}

base::Error NotFound(std::string_view name, base::Error cause) {
  return base::Error(std::make_shared<ExecError>(std::string(name), std::move(cause)));
}

}  // namespace

base::Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    if (base::Error err = CheckExecutable(file)) return base::Unexpected(NotFound(name, err));
    return file;
  }
  if (name.empty()) return base::Unexpected(NotFound(name, kErrNotFound));
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    start = end + 1;
    // A relative element names a place under the current directory: a program planted in a
    // work tree must never be picked up by a search.
    if (!base::paths::IsAbs(dir)) continue;
    std::string file = base::paths::Join({dir, name});
    if (!CheckExecutable(file)) return file;
  }
  return base::Unexpected(NotFound(name, kErrNotFound));
}

base::Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path != nullptr ? path : "");
}

}  // namespace velnor::platform
