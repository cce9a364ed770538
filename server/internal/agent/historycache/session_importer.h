// What the importers of session files that agent programs record on their own share: the agent
// and the directory they read, and the index of the session files that listing, scanning and
// importing have met, by session id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strings.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::historycache {

// Every session file met, by session id; never pruned. File has agent_session_id and cwd.
// Thread-safe.
template <class File>
class SessionFileIndex {
 public:
  // Files without a session id are left out; a later file of an id replaces the earlier one.
  void Store(const std::vector<File>& files) {
    std::unique_lock lock(mu_);
    for (const File& f : files) {
      if (base::TrimSpace(f.agent_session_id).empty()) continue;
      files_.insert_or_assign(f.agent_session_id, f);
    }
  }
  // The file of id (trimmed) whose working directory is root, both normalised by normalize.
  std::optional<File> Lookup(std::string_view id, std::string_view root,
                             std::string (*normalize)(std::string_view)) const {
    std::shared_lock lock(mu_);
    auto it = files_.find(base::TrimSpace(id));
    if (it == files_.end()) return std::nullopt;
    if (normalize(it->second.cwd) != normalize(root)) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;  // guards files_
  std::map<std::string, File, std::less<>> files_;
};

// The base of such an importer. File may be incomplete where the derived class is declared; it
// must be complete where the derived class's constructor and destructor are defined.
template <class File>
class SessionFileImporter : public types::StreamingExternalSessionImporter,
                            public types::ForkPointResolver {
 public:
  const std::string& AgentName() const { return agent_name_; }
  const std::string& BaseDir() const { return base_dir_; }

  // The first in.EffectiveLimit() sessions ScanExternalSessions visits, in its order; its
  // error when it fails.
  base::Result<types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context& ctx, const types::ListExternalSessionsInput& in) override {
    const size_t limit = static_cast<size_t>(in.EffectiveLimit());
    types::ListExternalSessionsResult out;
    base::Status scanned = this->ScanExternalSessions(
        ctx, in, [&](const types::ExternalSessionSummary& s) -> base::Result<bool> {
          out.items.push_back(s);
          return out.items.size() < limit;
        });
    if (!scanned) return base::Unexpected(scanned.error());
    return out;
  }

 protected:
  // The agent name is trimmed; normalize makes working directories comparable.
  SessionFileImporter(std::string_view agent_name, std::string base_dir,
                      std::string (*normalize)(std::string_view))
      : agent_name_(base::TrimSpace(agent_name)),
        base_dir_(std::move(base_dir)),
        normalize_(normalize),
        index_(std::make_unique<SessionFileIndex<File>>()) {}
  ~SessionFileImporter() override = default;

  void StoreSessionFiles(const std::vector<File>& files) { index_->Store(files); }
  // The indexed file of id whose working directory is root (normalised).
  std::optional<File> LookupSessionFile(std::string_view id, std::string_view root) const {
    return index_->Lookup(id, root, normalize_);
  }

 private:
  const std::string agent_name_;
  const std::string base_dir_;
  std::string (*const normalize_)(std::string_view);
  const std::unique_ptr<SessionFileIndex<File>> index_;
};

}  // namespace velnor::agent::historycache
