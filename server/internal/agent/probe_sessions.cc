/*
 * Keeps one agent-session binding per agent in a map in memory and mirrors the whole map to a JSON
 * file. Loading fills the map once, lookups read it under a shared lock, and a change edits it
 * under the exclusive lock and then rewrites the file. The two free functions at the end hold the
 * policy: a probe asks one before resuming a session, and hands the other the session it opened to
 * work out the count and creation time.
 */
#include "server/internal/agent/probe_sessions.h"

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::agent {

namespace json = boost::json;

namespace {

constexpr std::string_view kFileName = "probe-sessions.json";
constexpr auto kRotateAge = std::chrono::hours(24);

}  // namespace

template <class V>
void Describe(V& v, ProbeSessionBinding& r) {
  // These strings are the keys of each record in the file, so changing one changes the stored
  // format. A count of 0 is left out, so an entry that came without a count is written back
  // without one.
  v.Field("agent_session_id", r.agent_session_id);
  v.OmitEmpty("probe_count", r.probe_count);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

std::string EncodeProbeSessions(const std::map<std::string, ProbeSessionBinding>& data) {
  json::object top;
  for (const auto& [name, binding] : data) top[name] = base::json::RecordValue(binding);
  return base::json::WriteIndent(top) + "\n";
}

base::Result<std::unique_ptr<ProbeSessionStore>> ProbeSessionStore::Load(
    const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return LoadAt(base::paths::Join({dir, kFileName}));
}

base::Result<std::unique_ptr<ProbeSessionStore>> ProbeSessionStore::LoadAt(std::string path) {
  std::unique_ptr<ProbeSessionStore> store(new ProbeSessionStore(std::move(path)));
  {
    // LoadLocked expects mu_ to be held. The inner scope ends the lock before the store is handed
    // out or, on an error, destroyed.
    std::unique_lock lock(store->mu_);
    VELNOR_RETURN_IF_ERROR(store->LoadLocked());
  }
  return store;
}

base::Status ProbeSessionStore::LoadLocked() {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return {};
    return base::Unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return {};
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(*data));
  // Decoding goes into a local map, so a file that fails halfway leaves data_ unchanged.
  std::map<std::string, ProbeSessionBinding> loaded;
  VELNOR_RETURN_IF_ERROR(base::json::Decode(v, &loaded));
  data_ = std::move(loaded);
  return {};
}

base::Status ProbeSessionStore::SaveLocked() {
  // Bindings are replaced whole through a temporary sibling, so a crash leaves the old or the
  // new table, never a torn one and never no file at all.
  return base::WriteFileAtomic(path_, EncodeProbeSessions(data_),
                               {.mode = 0600, .mkdir_mode = 0755});
}

std::optional<ProbeSessionBinding> ProbeSessionStore::Get(std::string_view agent_name) const {
  const std::string name(base::TrimSpace(agent_name));
  if (name.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = data_.find(name);
  if (it == data_.end() || base::TrimSpace(it->second.agent_session_id).empty()) {
    return std::nullopt;
  }
  return it->second;
}

base::Status ProbeSessionStore::PutBinding(std::string_view agent_name,
                                           std::string_view agent_session_id, int64_t probe_count,
                                           base::Time created_at, base::Time updated_at) {
  const std::string name(base::TrimSpace(agent_name));
  const std::string id(base::TrimSpace(agent_session_id));
  if (name.empty()) return base::Unexpected(base::NewError("agent required"));
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));
  const base::Time now = base::Time::Now();
  ProbeSessionBinding b{
      .agent_session_id = id,
      .probe_count = probe_count > 0 ? probe_count : 1,
      .created_at = created_at.IsZero() ? now : created_at,
      .updated_at = updated_at.IsZero() ? now : updated_at,
  };
  std::unique_lock lock(mu_);
  // Memory changes before the file. After a failed write the map is ahead of the file, and the
  // next successful save for any agent brings both together.
  data_[name] = std::move(b);
  return SaveLocked();
}

base::Status ProbeSessionStore::Delete(std::string_view agent_name) {
  const std::string name(base::TrimSpace(agent_name));
  if (name.empty()) return {};
  std::unique_lock lock(mu_);
  auto it = data_.find(name);
  if (it == data_.end()) return {};
  data_.erase(it);
  return SaveLocked();
}

// For example, 101 probes over 25 hours rotate, while 500 probes over exactly 24 hours do not. A
// zero creation time would look centuries old, so it blocks rotation; the next recorded probe sets
// it to now.
bool ShouldRotateProbeSession(const ProbeSessionBinding& b, base::Time now) {
  if (b.probe_count <= kProbeSessionRotateThreshold) return false;
  if (b.created_at.IsZero()) return false;
  return now.Sub(b.created_at) > kRotateAge;
}

base::Status StoreProbeSessionBinding(ProbeSessionStore* store, std::string_view agent_name,
                                      std::string_view agent_session_id, bool resumed,
                                      const std::optional<ProbeSessionBinding>& previous) {
  const std::string id(base::TrimSpace(agent_session_id));
  if (store == nullptr || id.empty()) return {};
  const base::Time now = base::Time::Now();
  const bool same_session =
      resumed && previous && base::TrimSpace(previous->agent_session_id) == id;
  int64_t count = 1;
  base::Time created = now;
  // Resuming the same id at count 4 stores 5 and keeps the creation time, so the age runs from the
  // first use. A previous count of 0 starts again at 1 with now, even if that binding has a
  // creation time.
  if (same_session && previous->probe_count > 0) {
    count = previous->probe_count + 1;
    if (!previous->created_at.IsZero()) created = previous->created_at;
  }
  return store->PutBinding(agent_name, id, count, created, now);
}

}  // namespace velnor::agent
