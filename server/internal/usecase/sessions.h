// The records of session lists, search and creation.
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

// The request of a root's session list. Zero times are unset; with both set only before_time
// applies. A limit of 0 or less lists everything.
struct ListSessionsInput {
  std::string root_id;
  base::Time before_time;
  base::Time after_time;
  int64_t limit = 0;
  bool top_level_only = false;
  bool include_children = false;  // every listed session is followed by its direct children
};

// The request of a session's children.
struct ListChildSessionsInput {
  std::string root_id;
  std::string parent_session_key;  // required
  base::Time before_time;
  int64_t limit = 0;
};

// The answer of both lists; the child list fills sessions only.
struct ListSessionsOutput {
  std::vector<session::SessionPtr> sessions;
  std::vector<session::SessionPtr> pinned_sessions;
  std::vector<std::string> pinned_keys;
  int64_t total_count = 0;  // matches of the filter without its limit
};

// One root of the list over all roots.
struct SessionRootGroup {
  std::string root_id;
  std::string root_name;
  base::Time latest_session_time;  // of the first listed session
  std::vector<session::SessionPtr> sessions;
  std::vector<session::SessionPtr> pinned_sessions;
  std::vector<std::string> pinned_keys;
  int64_t total_count = 0;  // top-level sessions of the root
};

// One search result: the root it came from (trimmed) and the store's hit, unchanged.
struct SessionSearchHit {
  std::string root_id;
  session::SearchHit hit;
  friend bool operator==(const SessionSearchHit&, const SessionSearchHit&) = default;
};
// The hit's keys with "root_id" first (left out when empty).
boost::json::value ToJson(const SessionSearchHit& v);

// The request of CreateSession: the root, then the store's fields.
struct CreateSessionInput {
  std::string root_id;
  std::string key;   // empty: the store makes one
  std::string type;  // required: "chat" or "command"
  std::string parent_session_key;
  std::string parent_tool_call_id;
  std::string source;
  std::string task_id;
  std::string agent;
  std::string model;
  std::string shell;
  bool plan_mode = false;
  std::string name;
};

// Where a session's exchange log lies and the agent's own session id bound to it ("" if none).
struct SessionLogPath {
  std::string path;
  std::string agent_session_id;
};

}  // namespace velnor::usecase
