// The local command-line token: every start of the service issues a new random token for its
// listen address and records it, with whether it serves HTTPS, in the state directory's
// "local-cli-tokens.json"; the command line reads them back to talk to the running service.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"
#include "server/internal/tlsutil/tlsutil.h"

namespace velnor::app {

struct LocalCLITokenStore {
  std::map<std::string, std::string> tokens;  // token per normalised listen address
  std::map<std::string, bool> tls;            // whether the service there serves HTTPS
};

// Issues a new token for the address, stores it with the TLS flag (other addresses' entries
// are kept) and returns it. The token is a secret: it is never logged.
base::Result<std::string> EnsureLocalCLIToken(const config::Environment& env,
                                              std::string_view listen_addr, bool tls);
// The stored token of the address; "local CLI token not found for <addr>" when there is none.
base::Result<std::string> ReadLocalCLIToken(const config::Environment& env, std::string_view addr);
// The stored TLS flag of the address; false when none is stored.
base::Result<bool> ReadLocalCLITLS(const config::Environment& env, std::string_view addr);

// The store's key of a listen address or URL: "127.0.0.1:7331" for the default, a wildcard or
// blank host read as 127.0.0.1, a blank port as 7331.
std::string LocalCLITokenKey(std::string_view addr);
base::Result<std::string> LocalCLITokenStorePath(const config::Environment& env);
// A missing or blank file is an empty store; invalid JSON is an error.
base::Result<LocalCLITokenStore> ReadLocalCLITokenStore(const std::string& path);
// Two-space indented JSON with a final newline, mode 0600 in a 0700 directory, replaced
// atomically.
base::Status WriteLocalCLITokenStore(const std::string& path, const LocalCLITokenStore& store);
// 32 random bytes in unpadded base64url (43 characters).
std::string NewLocalCLIToken();

// The certificate and key for HTTPS: both files as given, else the self-signed pair of the
// state directory.
base::Result<tlsutil::CertPaths> EnsureTLSCert(const config::Environment& env,
                                               std::string_view cert_file,
                                               std::string_view key_file);

}  // namespace velnor::app
