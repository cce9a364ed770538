// The probe-session store: per agent, the agent-side session that the full probe last used, how
// many probes used it and since when, kept in probe-sessions.json in the state directory; and the
// rules that decide when the next probe resumes that session, renews its binding or rotates it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {

struct ProbeSessionBinding {
  std::string agent_session_id;
  int64_t probe_count = 0;  // at least 1 when written by the program
  base::Time created_at;    // when this agent session was first recorded
  base::Time updated_at;    // when the binding was last written
  friend bool operator==(const ProbeSessionBinding&, const ProbeSessionBinding&) = default;
};

// Bindings above this many probes (and older than a day) are given up.
inline constexpr int64_t kProbeSessionRotateThreshold = 100;

// The store works from memory after loading and rewrites the whole file on every change.
// Thread-safe.
class ProbeSessionStore {
 public:
  // The store over probe-sessions.json in env's state directory (loadProbeSessionStore).
  static base::Result<std::unique_ptr<ProbeSessionStore>> Load(const config::Environment& env);
  // The store over the file at path: a missing or blank file is an empty store, a file that does
  // not read or parse is an error.
  static base::Result<std::unique_ptr<ProbeSessionStore>> LoadAt(std::string path);

  // A copy of the agent's binding (name trimmed) when it has a non-blank agent session id.
  std::optional<ProbeSessionBinding> Get(std::string_view agent_name) const;
  // Replaces the agent's binding and writes the file; the binding stays in memory when the
  // write fails. "agent required", "agent session id required". A count below 1 is stored as
  // 1, a zero time as now.
  base::Status PutBinding(std::string_view agent_name, std::string_view agent_session_id,
                          int64_t probe_count, base::Time created_at, base::Time updated_at);
  // Removes the agent's binding and writes the file; without a binding nothing is written.
  base::Status Delete(std::string_view agent_name);

  const std::string& path() const { return path_; }

 private:
  explicit ProbeSessionStore(std::string path) : path_(std::move(path)) {}
  base::Status LoadLocked();
  base::Status SaveLocked();

  mutable std::shared_mutex mu_;  // guards data_ and the file
  const std::string path_;
  std::map<std::string, ProbeSessionBinding> data_;
};

// The file form: keys in byte order, two-space indentation, a final newline.
std::string EncodeProbeSessions(const std::map<std::string, ProbeSessionBinding>& data);

// True when the binding has served more than the threshold of probes and is more than 24 hours
// old (both strict).
bool ShouldRotateProbeSession(const ProbeSessionBinding& b, base::Time now);

// Records the session a probe opened: the count grows when the probe resumed the previous
// binding's session and the agent kept its id; any other id starts again at 1 with a new
// creation time. Nothing is recorded without a store or for a blank id.
base::Status StoreProbeSessionBinding(ProbeSessionStore* store, std::string_view agent_name,
                                      std::string_view agent_session_id, bool resumed,
                                      const std::optional<ProbeSessionBinding>& previous);

}  // namespace velnor::agent
