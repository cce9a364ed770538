// The records of external sessions (the agents' own records, imported and synced), forks and
// edits.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/session/records.h"
#include "server/internal/session/search.h"

namespace velnor::usecase {

// The request of a listing of an agent's own sessions for a root.
struct ListExternalSessionsInput {
  std::string root_id;
  std::string agent;
  base::Time before_time;  // zero = not set
  base::Time after_time;   // zero = not set
  int limit = 0;           // 0 or less: 20
  // Leave out sessions a chat session of the root is already bound to for the agent.
  bool filter_bound = false;
};

struct ImportExternalSessionOutput {
  std::string session_key;
  std::string agent;
  std::string agent_session_id;
  int64_t imported_count = 0;
};
boost::json::value ToJson(const ImportExternalSessionOutput& v);

// The outcome for one id of a batch import.
struct ImportExternalSessionsBatchItem {
  std::string agent_session_id;
  std::string session_key;
  int64_t imported_count = 0;
  bool success = false;
  std::string error;
  std::string error_code;
  std::string error_detail;
  std::string error_path;
  std::string error_operation;
};
boost::json::value ToJson(const ImportExternalSessionsBatchItem& v);

struct ImportExternalSessionsBatchOutput {
  std::vector<ImportExternalSessionsBatchItem> items;
};
boost::json::value ToJson(const ImportExternalSessionsBatchOutput& v);

// What a delta sync added, and the time of the session's last timed exchange after it.
struct ExternalSyncResult {
  int64_t added = 0;
  base::Time last_exchange_at;
};

// The user message to replace, as the client last saw it.
struct EditTarget {
  std::string root_id;
  std::string key;
  int64_t seq = 0;  // 0 or less: the latest user message, whatever its seq
  std::string original_content;
  base::Time original_timestamp;
};

// The session after the cut of its history and the user message that was cut, its agent set to
// the agent in use.
struct EditedSession {
  session::SessionPtr session;
  session::Exchange exchange;
};

}  // namespace velnor::usecase
