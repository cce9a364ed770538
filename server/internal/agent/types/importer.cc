/*
 * Names the JSON keys of a session summary and of a list of summaries, in the order they are
 * written.
 */
#include "server/internal/agent/types/importer.h"

#include "lib/base/json_mapping.h"

namespace velnor::agent::types {

// first_user_text has no entry here, which keeps it out of the JSON.
template <class V>
void Describe(V& v, ExternalSessionSummary& r) {
  v.Field("agent", r.agent);
  v.Field("agent_session_id", r.agent_session_id);
  v.OmitEmpty("cwd", r.cwd);
  v.OmitEmpty("title", r.title);
  v.Field("updated_at", r.updated_at);
}

template <class V>
void Describe(V& v, ListExternalSessionsResult& r) {
  v.Field("items", r.items);
}

VELNOR_JSON_RECORD(ExternalSessionSummary);
VELNOR_JSON_WRITER(ListExternalSessionsResult);

}  // namespace velnor::agent::types
