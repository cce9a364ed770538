// The session routes that bring sessions in or make new ones: the listing and import of the
// sessions an agent's own program recorded, and the fork of a session at one of its messages.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/reply_texts.h"
#include "server/internal/api/http/request.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/api/sessions/session_routes.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Turns HTTP requests about externally recorded sessions and forks into calls on the use case
// service, and its results into JSON replies and stream broadcasts. The handlers that change
// something share one path: read and check the input, call the service, broadcast, then reply.
// Refused input or a failed service call ends the handler with a 400 before any broadcast, so
// clients hear only of calls that succeeded. The listing broadcasts nothing.
constexpr uint64_t kForkBodyLimit = 1 << 20;
// The import bodies carry ids only; a batch of thousands of ids stays far below this.
constexpr uint64_t kSessionImportBodyLimit = 4 << 20;

// Both import routes build their broadcast here, so a client can handle session.imported the same
// way whether the session came alone or in a batch.
json::object importedPayload(const std::string& root_id, const std::string& key,
                             const std::string& agent, const std::string& agent_session_id,
                             int64_t count) {
  return json::object{{"root_id", root_id},
                      {"session_key", key},
                      {"agent", agent},
                      {"agent_session_id", agent_session_id},
                      {"imported_count", count}};
}

}  // namespace

void SessionRoutes::HandleExternalSessionsList(net::Request& req, net::Response& resp) {
  const std::string root = base::Trimmed(req.Query("root")),
                    agent = base::Trimmed(req.Query("agent"));
  if (root.empty() || agent.empty()) {
    return RespondErrorText(resp, 400, "root and agent are required");
  }
  auto window = ParseTimeWindowQuery(req);
  if (!window) return RespondError(resp, 400, window.error());
  // An absent limit passes this check, while limit=0 is refused.
  auto limit = ParsePositiveIntQuery(req, "limit");
  if (!limit) return RespondErrorText(resp, 400, "limit must be a positive integer");
  const std::string bound = base::Trimmed(req.Query("filter_bound"));
  // Exactly these four spellings switch the filter on; another value, such as yes or tRUE, counts
  // as false and is not an error.
  const bool filter_bound = bound == "1" || bound == "true" || bound == "True" || bound == "TRUE";
  // The limit is parsed as 64 bits but handed on as an int, so it is capped at 1 << 30
  // (1,073,741,824) first; 5,000,000,000 would not fit the cast.
  auto items = usecase::Service(deps_.app).ListExternalSessions(
      req.ctx(), {.root_id = root,
                  .agent = agent,
                  .before_time = window->before,
                  .after_time = window->after,
                  .limit = static_cast<int>(std::min<int64_t>(*limit, 1 << 30)),
                  .filter_bound = filter_bound});
  if (!items) return RespondError(resp, 400, items.error());
  json::array out;
  out.reserve(items->size());
  for (const auto& s : *items) out.push_back(ExternalSessionListResponse(s));
  RespondJSON(resp, 200, out);
}

void SessionRoutes::HandleExternalSessionImport(net::Request& req, net::Response& resp) {
  auto body = ReadBodyObject(req, kSessionImportBodyLimit);
  std::string root, agent, id;
  // Get fails on a field of the wrong type but lets a missing one pass with its string still
  // empty; the check after trimming then reports it as required.
  if (!body || !base::json::Get(*body, "root_id", &root) ||
      !base::json::Get(*body, "agent", &agent) ||
      !base::json::Get(*body, "agent_session_id", &id)) {
    return RespondErrorText(resp, 400, "invalid json body");
  }
  root = base::Trimmed(root);
  agent = base::Trimmed(agent);
  id = base::Trimmed(id);
  if (root.empty() || agent.empty() || id.empty()) {
    return RespondErrorText(resp, 400, "root_id, agent, agent_session_id are required");
  }
  auto out = usecase::Service(deps_.app).ImportExternalSession(req.ctx(), root, agent, id);
  if (!out) return RespondError(resp, 400, out.error());
  BroadcastToAll(deps_.app, "session.imported",
                 importedPayload(root, out->session_key, out->agent, out->agent_session_id,
                                 out->imported_count));
  RespondJSON(resp, 200, usecase::ToJson(*out));
}

void SessionRoutes::HandleExternalSessionImportBatch(net::Request& req, net::Response& resp) {
  auto body = ReadBodyObject(req, kSessionImportBodyLimit);
  std::string root, agent;
  std::vector<std::string> ids;
  if (!body || !base::json::Get(*body, "root_id", &root) ||
      !base::json::Get(*body, "agent", &agent) ||
      !base::json::Get(*body, "agent_session_ids", &ids)) {
    return RespondErrorText(resp, 400, "invalid json body");
  }
  root = base::Trimmed(root);
  agent = base::Trimmed(agent);
  // Only an empty list is refused here. The ids go on as sent, so blanks and repeats among them
  // are left to the service.
  if (root.empty() || agent.empty() || ids.empty()) {
    return RespondErrorText(resp, 400, "root_id, agent, agent_session_ids are required");
  }
  auto items = usecase::Service(deps_.app).ImportExternalSessionsBatch(req.ctx(), root, agent, ids);
  if (!items) return RespondError(resp, 400, items.error());
  // One bad id does not fail the batch: the reply is still 200 and carries the failed item too,
  // but only a success with a session key is broadcast.
  for (const auto& item : *items) {
    if (!item.success || base::Trimmed(item.session_key).empty()) continue;
    BroadcastToAll(
        deps_.app, "session.imported",
        importedPayload(root, item.session_key, agent, item.agent_session_id, item.imported_count));
  }
  RespondJSON(resp, 200, usecase::ToJson(usecase::ImportExternalSessionsBatchOutput{*items}));
}

void SessionRoutes::HandleSessionFork(net::Request& req, net::Response& resp) {
  auto body = ReadBodyObject(req, kForkBodyLimit);
  std::string root, key;
  int64_t seq = 0;
  bool independent = false;
  // A missing independent stays false. A seq sent as the string "2" fails here, while a missing
  // seq stays 0 and is caught by the range check below.
  if (!body || !base::json::Get(*body, "root_id", &root) ||
      !base::json::Get(*body, "session_key", &key) || !base::json::Get(*body, "seq", &seq) ||
      !base::json::Get(*body, "independent", &independent)) {
    return RespondErrorText(resp, 400, "invalid json body");
  }
  if (base::Trimmed(root).empty() || base::Trimmed(key).empty() || seq <= 0) {
    return RespondErrorText(resp, 400, "root_id, session_key and seq are required");
  }
  auto forked = usecase::Service(deps_.app).ForkSession(req.ctx(), root, key, seq, independent);
  if (!forked) {
    base::Logf("[session/fork] failed root=%s parent=%s seq=%d err=%v", root, key, seq,
               forked.error());
    return RespondError(resp, 400, forked.error());
  }
  // Read once, so that the broadcast and the reply describe the new session with the same shells.
  const auto shells = ConfiguredShells(deps_.app);
  BroadcastToAll(
      deps_.app, "session.created",
      json::object{{"root_id", root}, {"session", SessionListResponse(forked->get(), shells)}});
  // The reply is built in a callback because the marks are handed in there; SessionResponse gets
  // them so that long texts can be streamed from the fork's log.
  RespondJSONWithLogTexts(resp, 200, [&](LogTextMarks* marks) -> json::value {
    return json::object{
        {"session_key", (*forked)->key},
        {"session", SessionResponse(forked->get(), nullptr, {}, nullptr, shells, marks)}};
  });
}

}  // namespace velnor::api
