// The self-signed certificate that HTTPS uses when no certificate and key files are given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::tlsutil {

struct CertPaths {
  std::string cert;
  std::string key;
};

// Both paths given: returned unchanged, unchecked. Otherwise "cert.pem" and "key.pem" in the
// state directory, both created anew when either is missing; existing files are used as they
// are. Failures: "cannot determine user config dir: %w", "failed to generate self-signed
// certificate: %w".
base::Result<CertPaths> EnsureCert(const config::Environment& env, std::string_view cert_file,
                                   std::string_view key_file);

// Writes a new P-256 key (SEC 1 PEM, 0600) and a self-signed server certificate for
// "velnor-local" valid for 3650 days (PEM, 0644), naming localhost, 127.0.0.1, ::1 and the
// addresses of the network interfaces. Each file is replaced atomically.
base::Status GenerateCert(std::string_view cert_path, std::string_view key_path);

// 127.0.0.1 and ::1, then every address of every network interface that is neither loopback nor
// link-local, in interface order, as text.
base::Result<std::vector<std::string>> CollectInterfaceIPs();

}  // namespace velnor::tlsutil
