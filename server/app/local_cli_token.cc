/*
 * Keeps a JSON file that maps listen addresses to the token and the HTTPS flag of the service last
 * started there. A start locks the state directory, reads the store, replaces the entry of its own
 * address and writes the whole file back. Readers take no lock: the file is replaced atomically,
 * so they see either the old or the new content. Writers and readers both turn addresses into keys
 * with LocalCLITokenKey; a change to its rules on one side only would make stored tokens
 * impossible to find.
 */
#include "server/app/local_cli_token.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"

namespace velnor::app {

// The JSON form of the store. "tls" is left out when it has no entries, and a file without it
// reads as false for any address.
template <class V>
void Describe(V& v, LocalCLITokenStore& r) {
  v.Field("tokens", r.tokens);
  v.OmitEmpty("tls", r.tls);
}

namespace {

constexpr std::string_view kStoreFile = "local-cli-tokens.json";
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::string_view kDefaultPort = "7331";

// Holds an exclusive lock on the state directory while one start rewrites the store, so two
// services starting at once on different addresses keep each other's entries.
class DirLock {
 public:
  // The lock belongs to this one opening of the directory, so it also holds off another thread of
  // the same process. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor
  // and holding the lock on.
  explicit DirLock(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      // A signal can interrupt the wait, which is then taken up again.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string LocalCLITokenKey(std::string_view addr) {
  std::string text(base::TrimSpace(addr));
  // The scheme has to be checked, because "localhost:7331" also parses as a URI, with "localhost"
  // as its scheme.
  if (auto url = boost::urls::parse_absolute_uri(text);
      url && (url->scheme() == "http" || url->scheme() == "https")) {
    text = net::JoinHostPort(url->host_address(), url->port());
  }
  if (text.empty()) return net::JoinHostPort(kDefaultHost, kDefaultPort);
  std::string host;
  std::string port;
  if (auto split = net::SplitHostPort(text)) {
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = kDefaultHost;
    port = text.starts_with(':') ? text.substr(1) : text;
  }
  if (base::TrimSpace(host).empty() || host == "0.0.0.0" || host == "::") host = kDefaultHost;
  if (base::TrimSpace(port).empty()) port = kDefaultPort;
  return net::JoinHostPort(host, port);
}

base::Result<std::string> LocalCLITokenStorePath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kStoreFile});
}

base::Result<LocalCLITokenStore> ReadLocalCLITokenStore(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // No file yet is the normal state before the first start; other read errors go to the caller.
    if (base::IsNotExist(text.error())) return LocalCLITokenStore{};
    return base::Unexpected(text.error());
  }
  LocalCLITokenStore store;
  if (base::TrimSpace(*text).empty()) return store;
  VELNOR_RETURN_IF_ERROR(base::json::DecodeText(*text, &store));
  return store;
}

base::Status WriteLocalCLITokenStore(const std::string& path, const LocalCLITokenStore& store) {
  const std::string dir = base::paths::Dir(path);
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  // MkdirAll does not narrow a directory that already exists, so the mode is set separately.
  VELNOR_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  VELNOR_ASSIGN_OR_RETURN(std::string text, base::json::EncodeText(store, {.indent = "  "}));
  text += '\n';
  // Not synced to the disk: the tokens belong to the running services, which a crash of the
  // machine ends; each start writes its own again (and a file cut short reads as empty).
  return base::WriteFileAtomic(path, text, {.mode = 0600, .sync = false});
}

std::string NewLocalCLIToken() { return base::RandomBase64URL(32); }

base::Result<std::string> EnsureLocalCLIToken(const config::Environment& env,
                                              std::string_view listen_addr, bool tls) {
  const std::string token = NewLocalCLIToken();
  VELNOR_ASSIGN_OR_RETURN(std::string path, LocalCLITokenStorePath(env));
  const std::string dir = base::paths::Dir(path);
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  // Needs the directory to exist, and is held until the return: a start that read the store before
  // another's write and wrote after it would lose that entry.
  DirLock lock(dir);
  auto store = ReadLocalCLITokenStore(path);
  if (!store) {
    // A file that cannot be decoded must not keep the service from starting: it only holds
    // tokens of earlier starts, which a new start replaces anyway.
    if (!base::IsNotExist(store.error()) && base::ReadFile(path)) {
      // The second read tells the cases apart: content that can be read but not decoded is
      // replaced, while a path that cannot be read, such as a directory, stops the start.
      base::Logf("[velnor] %s is not valid JSON (%v); writing a new one", path, store.error());
      store = LocalCLITokenStore{};
    } else {
      return base::Unexpected(store.error());
    }
  }
  const std::string key = LocalCLITokenKey(listen_addr);
  store->tokens[key] = token;
  store->tls[key] = tls;
  VELNOR_RETURN_IF_ERROR(WriteLocalCLITokenStore(path, *store));
  return token;
}

base::Result<std::string> ReadLocalCLIToken(const config::Environment& env, std::string_view addr) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, LocalCLITokenStorePath(env));
  VELNOR_ASSIGN_OR_RETURN(LocalCLITokenStore store, ReadLocalCLITokenStore(path));
  auto it = store.tokens.find(LocalCLITokenKey(addr));
  // A token that is blank once trimmed counts as missing.
  std::string token = it == store.tokens.end() ? "" : std::string(base::TrimSpace(it->second));
  if (token.empty()) {
    return base::Unexpected(base::Errorf("local CLI token not found for %s", addr));
  }
  return token;
}

base::Result<bool> ReadLocalCLITLS(const config::Environment& env, std::string_view addr) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, LocalCLITokenStorePath(env));
  VELNOR_ASSIGN_OR_RETURN(LocalCLITokenStore store, ReadLocalCLITokenStore(path));
  auto it = store.tls.find(LocalCLITokenKey(addr));
  // A missing entry is no error here, unlike in ReadLocalCLIToken, so false can mean plain HTTP or
  // an unknown address.
  return it != store.tls.end() && it->second;
}

base::Result<tlsutil::CertPaths> EnsureTLSCert(const config::Environment& env,
                                               std::string_view cert_file,
                                               std::string_view key_file) {
  return tlsutil::EnsureCert(env, cert_file, key_file);
}

}  // namespace velnor::app
