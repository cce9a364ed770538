#include "lib/platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lib/base/paths.h"
#include "lib/platform/dirs_internal.h"

namespace velnor::platform {
namespace internal {

base::Result<std::string> ResolveHomeDir(const char* home_env, const char* passwd_home) {
  if (home_env != nullptr && home_env[0] != '\0') return std::string(home_env);
  // A service started without a login environment still has a home in the password database.
  if (passwd_home != nullptr && passwd_home[0] != '\0') return std::string(passwd_home);
  return base::Unexpected(base::NewError("$HOME is not defined"));
}

base::Result<std::string> ResolveUserConfigDir(const char* xdg_env,
                                               const base::Result<std::string>& home) {
  // A relative $XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (xdg_env != nullptr && base::paths::IsAbs(xdg_env)) return std::string(xdg_env);
  if (!home) {
    return base::Unexpected(base::NewError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return *home + "/.config";
}

}  // namespace internal

namespace {

// A field of the password database's entry of uid, or an empty text.
std::string PasswdField(uid_t uid, char* passwd::*field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return "";
    return found->*field;
  }
}

// The password database's home of the real user, or an empty text.
std::string PasswdHome() { return PasswdField(::getuid(), &passwd::pw_dir); }

}  // namespace

std::string UserName(uid_t uid) { return PasswdField(uid, &passwd::pw_name); }

std::string UserText(uid_t uid) {
  const std::string name = UserName(uid);
  const std::string number = "uid " + std::to_string(uid);
  return name.empty() ? number : name + " (" + number + ")";
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  std::string pw = PasswdHome();
  return internal::ResolveHomeDir(nullptr, pw.c_str());
}

base::Result<std::string> UserConfigDir() {
  return internal::ResolveUserConfigDir(std::getenv("XDG_CONFIG_HOME"), HomeDir());
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] != '\0') ? std::string(t) : std::string("/tmp");
}

base::Result<uint32_t> LogicalDrives() { return 0u; }

base::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Unexpected(base::PathErr("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed executable; its former name is the useful one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace velnor::platform
