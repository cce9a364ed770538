// Test helpers of self-update: a release host on 127.0.0.1 (release notes, manifests, assets),
// an Ed25519 signing key made for the test, signed manifests, and archives built entry by entry
// (also hostile ones).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/update/update.h"

namespace velnor::net {
class HttpServer;
}

namespace velnor::update::testing {

// Serves fixed answers by path; every other path is 404.
class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  bool ok() const { return server_ != nullptr; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  void Set(const std::string& path, std::string body, int status = 200);
  void Remove(const std::string& path);
  // Answers path with 200 and a body that does not end (a length of a petabyte, zeros sent for
  // as long as the client reads, cut at 256 MiB in all); EndlessBytesSent tells how much went
  // out.
  void SetEndless(const std::string& path);
  uint64_t EndlessBytesSent() const;
  // The paths asked for, in order, and the User-Agent of each.
  std::vector<std::string> Requests() const;
  std::vector<std::string> UserAgents() const;

 private:
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_, agents_;
  std::set<std::string> endless_;
  std::atomic<uint64_t> endless_sent_{0};
};

// An Ed25519 key pair made with OpenSSL.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  // Standard base64 of the raw public key (the build setting's form).
  std::string PublicBase64() const;
  std::string Sign(std::string_view message) const;

 private:
  void* pkey_ = nullptr;
};

// An envelope {"payload": base64(payload), "signature": base64(sign(payload))}.
std::string SignedEnvelope(const SigningKey& key, const std::string& payload);
// A manifest payload naming one artifact.
std::string ManifestPayload(const std::string& version, const std::string& name,
                            const std::string& sha256_hex, int64_t size);

struct ArchiveEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // a file's content, or a link's target
  Kind kind = Kind::kFile;
  int mode = 0644;
};
// Writes a gzip-compressed tar (zip = false) or a zip of the entries in order.
base::Status WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                          bool zip = false);

// Settings that point at the server with the key.
Settings SettingsFor(const ReleaseServer& server, const SigningKey& key);

// Publishes a release of repo on the server: the notes with its heading, the asset
// (velnor_<tag>_linux_<arch>.tar.gz with the archive file's bytes) and its signed manifest.
// Returns the asset's name.
base::Result<std::string> Publish(ReleaseServer& server, const SigningKey& key,
                                  const std::string& repo, const std::string& version,
                                  const std::string& archive_file);

}  // namespace velnor::update::testing
