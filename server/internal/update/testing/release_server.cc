/*
 * Stands up an HTTP server on a local port and fills it with signed releases, so that update code
 * can run against it. SettingsFor and Publish share one path layout, so the settings lead to what
 * was published. Publish reads an archive, such as one made by WriteArchive, and stores release
 * notes, a signed manifest and the asset as fixed answers. The request handler looks those answers
 * up under the same mutex that Set, Remove and SetEndless take, so a test can change them while
 * the server runs.
 */
#include "server/internal/update/testing/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/net/server.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::testing {

namespace json = boost::json;

// If listening or starting fails, server_ stays or becomes null, which is what ok() reports.
ReleaseServer::ReleaseServer() {
  auto s = net::HttpServer::Listen("127.0.0.1:0");
  if (!s) return;
  server_ = std::move(*s);
  auto st = server_->Start([this](net::Request& req, net::Response& resp) {
    std::pair<int, std::string> answer{404, "404 page not found\n"};
    bool endless = false;
    {
      // The lock covers only the logging and the lookup. The answer is copied out, so a slow
      // client does not block Set or Requests while the response is written.
      std::lock_guard lock(mu_);
      requests_.push_back(req.path());
      agents_.push_back(req.Header("User-Agent"));
      if (auto it = answers_.find(req.path()); it != answers_.end()) answer = it->second;
      endless = endless_.contains(req.path());
    }
    // Endless wins over a fixed answer for the same path, and calling Set later does not undo it;
    // Remove clears both.
    if (endless) {
      resp.SetStatus(200);
      resp.StreamBody(uint64_t{1} << 50, [this](const net::Response::BodySink& sink) {
        const std::string zeros(64 << 10, '\0');
        // Endless for any client that bounds its download; one that does not fails at 256 MiB
        // instead of filling the test machine's disk.
        while (endless_sent_ < (256u << 20)) {
          VELNOR_RETURN_IF_ERROR(sink(zeros));
          endless_sent_ += zeros.size();
        }
        return base::Unexpected(base::NewError("endless body cut"));
      });
      return;
    }
    resp.SetStatus(answer.first);
    resp.Write(answer.second);
  });
  if (!st) server_.reset();
}

ReleaseServer::~ReleaseServer() {
  // The handler uses the mutex and maps through this, so the server is closed while they still
  // exist. server_ is declared first and would otherwise be destroyed after them.
  if (server_) server_->Close();
}

std::string ReleaseServer::BaseURL() const {
  return server_ ? "http://" + server_->Addr() : "http://127.0.0.1:1";
}

void ReleaseServer::Set(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, std::move(body)};
}

void ReleaseServer::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  answers_.erase(path);
  endless_.erase(path);
}

void ReleaseServer::SetEndless(const std::string& path) {
  std::lock_guard lock(mu_);
  endless_.insert(path);
}

uint64_t ReleaseServer::EndlessBytesSent() const { return endless_sent_; }

std::vector<std::string> ReleaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Entry i belongs to entry i of Requests(). Each call takes its own snapshot, so a request
// arriving between the two calls makes the later list longer.
std::vector<std::string> ReleaseServer::UserAgents() const {
  std::lock_guard lock(mu_);
  return agents_;
}

SigningKey::SigningKey() { pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string SigningKey::PublicBase64() const {
  unsigned char raw[32];
  // Passes the buffer's capacity in and receives the key's length back.
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), raw, &len);
  return base::Base64StdEncode(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest is null because Ed25519 does its own hashing, and it signs the whole message in one
  // call rather than in updates.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), len);
}

// The signature covers the raw payload bytes, not their base64 text, so a verifier must decode the
// payload first.
std::string SignedEnvelope(const SigningKey& key, const std::string& payload) {
  return base::json::Write(json::object{{"payload", base::Base64StdEncode(payload)},
                                        {"signature", base::Base64StdEncode(key.Sign(payload))}});
}

std::string ManifestPayload(const std::string& version, const std::string& name,
                            const std::string& sha256_hex, int64_t size) {
  return base::json::Write(json::object{
      {"version", version},
      {"repo", "tobrik/velnor"},
      {"artifacts",
       json::array{json::object{{"name", name}, {"sha256", sha256_hex}, {"size", size}}}}});
}

base::Status WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                          bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Test archives hold whole test binaries: the fastest compression keeps tests quick.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
  }
  // Format and filter have to be set before the archive is opened.
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return base::Unexpected(base::Errorf("open archive %s", path));
  }
  for (const ArchiveEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header precedes the data and carries its length, so the size must be known here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::kHardlink:
        // The link target, not the file type, makes this a hard link; no body follows it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::Kind::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return {};
}

// Publish stores nothing under the download_base prefix, so requests there get 404 unless a test
// calls Set for them.
Settings SettingsFor(const ReleaseServer& server, const SigningKey& key) {
  return {.web_base = server.BaseURL() + "/web",
          .raw_base = server.BaseURL() + "/raw",
          .download_base = server.BaseURL() + "/relay/velnor-downloads",
          .public_key = key.PublicBase64()};
}

base::Result<std::string> Publish(ReleaseServer& server, const SigningKey& key,
                                  const std::string& repo, const std::string& version,
                                  const std::string& archive_file) {
  // Reading comes first, so an unreadable archive returns an error with the server's answers
  // unchanged.
  VELNOR_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(archive_file));
  const std::string tag = internal::NormalizeTag(version);
  const std::string name =
      "velnor_" + tag + "_linux_" + std::string(internal::AssetArch()) + ".tar.gz";
  // This path has no tag in it: publishing a second version of the same repo replaces the notes,
  // while assets under other tags remain.
  server.Set("/raw/" + repo + "/main/release-notes.md",
             "# Velnor " + version + "\n\nNew things.\n");
  const std::string dir = "/web/" + repo + "/releases/download/" + tag + "/";
  // Hash and size come from the same bytes that are served below. To get a mismatch, a test can
  // replace the asset with Set afterwards.
  server.Set(dir + "velnor_" + tag + "_manifest.json",
             SignedEnvelope(key, ManifestPayload(tag, name, base::SHA256Hex(bytes),
                                                 static_cast<int64_t>(bytes.size()))));
  server.Set(dir + name, bytes);
  return name;
}

}  // namespace velnor::update::testing
