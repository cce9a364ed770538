#include "server/internal/agent/types/importer.h"

#include "server/internal/agent/types/json_fields.h"

namespace velnor::agent::types {

namespace json = boost::json;
using base::json::Get;
using namespace jsonf;

json::value ToJson(const ExternalSessionSummary& v) {
  json::object o;
  Str(o, "agent", v.agent);
  Str(o, "agent_session_id", v.agent_session_id);
  PutStr(o, "cwd", v.cwd);
  PutStr(o, "title", v.title);
  o["updated_at"] = v.updated_at.Format();
  return o;
}

json::value ToJson(const ListExternalSessionsResult& v) {
  json::object o;
  o["items"] = ListJson(v.items);
  return o;
}

base::Status FromJson(const json::value& j, ExternalSessionSummary* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ExternalSessionSummary"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent", &out->agent));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent_session_id", &out->agent_session_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "cwd", &out->cwd));
  VELNOR_RETURN_IF_ERROR(Get(*o, "title", &out->title));
  std::string updated;
  VELNOR_RETURN_IF_ERROR(Get(*o, "updated_at", &updated));
  if (!updated.empty()) {
    VELNOR_ASSIGN_OR_RETURN(out->updated_at, base::ParseTime(updated));
  }
  return {};
}

}  // namespace velnor::agent::types
