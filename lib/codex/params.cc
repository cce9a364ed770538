/*
 * Builds the parameter records for threads and turns and turns them into JSON objects.
 * ThreadOptionsContext makes a ThreadParams from the user's options, with ServiceTier translating
 * the fast-service switch. The Describe templates tie each member to its key, and the ToJson
 * functions pass the records to WrittenObject to get the object to send.
 */
#include "lib/codex/internal/params.h"

#include <boost/json/value.hpp>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "lib/codex/types/internal/mapping.h"

namespace velnor::codex::internal {

namespace bj = boost::json;

// The match is exact after trimming: " on " gives "fast", but "ON" gives the empty Value, as does
// an empty string. "off" gives JSON null, which is a value of its own.
base::json::Value ServiceTier(std::string_view fast_service) {
  const std::string_view fs = base::TrimSpace(fast_service);
  if (fs == "on") return bj::value("fast");
  if (fs == "off") return bj::value(nullptr);
  return {};
}

// The fields follow the order in which ThreadParams declares them, as designated initializers
// require; a new field must be inserted at its declared place.
ThreadParams ThreadOptionsContext(const types::ThreadOptions& o) {
  auto trim = [](std::string_view s) { return std::string(base::TrimSpace(s)); };
  return ThreadParams{
      .model = trim(o.model),
      .model_provider = trim(o.model_provider),
      .service_tier = ServiceTier(o.fast_service),
      .cwd = trim(o.working_directory),
      .developer_instructions = trim(o.developer_instructions),
      .approval_policy = o.approval_policy,
      .sandbox = o.sandbox_mode,
  };
}

template <class V>
void Describe(V& v, ThreadParams& p) {
  v.IfPresent("threadId", p.thread_id);
  v.OmitEmpty("lastTurnId", p.last_turn_id);
  v.OmitEmpty("model", p.model);
  v.OmitEmpty("modelProvider", p.model_provider);
  v.IfPresent("serviceTier", p.service_tier);
  v.OmitEmpty("cwd", p.cwd);
  v.OmitEmpty("developerInstructions", p.developer_instructions);
  v.OmitEmpty("approvalPolicy", p.approval_policy);
  v.OmitEmpty("sandbox", p.sandbox);
  v.IfPresent("collaborationMode", p.collaboration_mode);
  v.OmitEmpty("config", p.config);
}

template <class V>
void Describe(V& v, SandboxPolicy& p) {
  v.Field("type", p.type);
  v.Field("networkAccess", p.network_access);
  v.IfPresent("writableRoots", p.writable_roots);
}

template <class V>
void Describe(V& v, TurnStartParams& p) {
  v.Field("threadId", p.thread_id);
  v.Field("input", p.input);
  v.Field("stream", p.stream);
  v.OmitEmpty("model", p.model);
  v.IfPresent("serviceTier", p.service_tier);
  v.OmitEmpty("effort", p.effort);
  v.OmitEmpty("cwd", p.cwd);
  v.IfPresent("sandboxPolicy", p.sandbox_policy);
  v.OmitEmpty("approvalPolicy", p.approval_policy);
  v.IfPresent("collaborationMode", p.collaboration_mode);
  v.IfPresent("outputSchema", p.output_schema);
}

bj::object ToJson(const ThreadParams& p) { return types::internal::WrittenObject(p); }
bj::object ToJson(const SandboxPolicy& p) { return types::internal::WrittenObject(p); }
bj::object ToJson(const TurnStartParams& p) { return types::internal::WrittenObject(p); }

}  // namespace velnor::codex::internal
