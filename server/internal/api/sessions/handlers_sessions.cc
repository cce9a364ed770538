// The chat session routes: lists of one root and of all roots, children, replying sessions,
// search, one session (also as a delta) and its parts, and the changes of related files, name,
// parent, pin and existence. Each parses its request, calls one use case and replies.
#include <boost/json.hpp>

#include <charconv>

#include "lib/base/json.h"
#include "lib/base/json_text.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request.h"
#include "server/internal/api/sessions/internal/session_loads.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/api/sessions/session_routes.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/session_turns.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// The most that the change routes read of a body.
constexpr uint64_t kSessionBodyLimit = 1 << 20;

// For refusals whose text is written in this file; a failure that arrives as an error value goes
// to RespondError instead.
void FailSessionRequest(net::Response& resp, int status, std::string_view text) {
  RespondErrorText(resp, status, text);
}

usecase::Service facade(AppContext* ctx) { return usecase::Service(ctx); }

std::vector<agent::Shell> configuredShells(AppContext* ctx) { return ConfiguredShells(ctx); }

// Writes the strings as a JSON array: a and b give ["a","b"], and an empty vector gives [] and not
// null. The text goes into the body unchanged afterwards, so the quoting has to be complete here.
void appendStrings(std::string* out, const std::vector<std::string>& v) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    base::json::AppendQuoted(out, v[i], /*escape_html=*/true);
  }
  out->push_back(']');
}

// The longest 64-bit value, -9223372036854775808, has 20 characters, so 24 bytes always suffice
// and the error code of to_chars needs no check.
void appendInt(std::string* out, int64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), v).ptr;
  out->append(digits, end);
}

// The lists of one root as their JSON members, after the opening brace that the caller wrote:
// "items" ... "total_count", written straight into the body.
void appendListMembers(std::string* out, const std::vector<session::SessionPtr>& items,
                       const std::vector<session::SessionPtr>& pinned,
                       const std::vector<std::string>& pinned_keys, int64_t total_count,
                       const std::vector<agent::Shell>& shells, const std::string* root_id) {
  // The first member has no comma before it, and the later ones bring their own. A caller that has
  // already written members must add the comma, and the closing brace is left to the caller too.
  out->append(R"("items":)");
  AppendSessionListItems(out, items, shells, root_id);
  out->append(R"(,"pinned_items":)");
  AppendSessionListItems(out, pinned, shells, root_id);
  out->append(R"(,"pinned_keys":)");
  appendStrings(out, pinned_keys);
  out->append(R"(,"total_count":)");
  appendInt(out, total_count);
}

// A decimal integer; anything else 0.
int64_t parseLooseInt(std::string_view s) {
  // from_chars skips no spaces and takes no plus sign, and the comparison with the end refuses
  // leftovers. So "12" gives 12 and "-3" gives -3, while "12x", "+12", an empty string and a
  // number beyond 64 bits give 0.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The answer of a change: the list item, also sent to every client as the session's new
// metadata.
void replyChanged(AppContext* ctx, net::Response& resp, const std::string& root_id,
                  const base::Result<session::SessionPtr>& s) {
  // A failed change is answered to its sender alone; nothing is broadcast.
  if (!s) return RespondError(resp, 400, s.error());
  json::object item = SessionListResponse(s->get(), configuredShells(ctx));
  // The item is copied into the message and not moved, because the reply below still needs it.
  BroadcastToAll(ctx, "session.meta.updated",
                 json::object{{"root_id", root_id}, {"session", item}});
  RespondJSON(resp, 200, item);
}

}  // namespace

// loads_ is built from deps_.app, not from the parameter, which has been moved from by then. This
// relies on deps_ being declared before loads_, since members are initialised in the order of
// their declaration.
SessionRoutes::SessionRoutes(Deps deps)
    : deps_(std::move(deps)), loads_(std::make_unique<SessionLoads>(deps_.app)) {}

// Defined here because destroying loads_ needs the full type of SessionLoads, which this file
// includes.
SessionRoutes::~SessionRoutes() = default;

// The handlers are bound to this object and the gate keeps the plain pointer from loads_, so the
// object must live as long as the routes are served.
std::vector<Route> SessionRoutes::Routes() {
  // Readers of a session whose record is being loaded wait for that one load without a thread.
  auto wait_for_load = [loads = loads_.get()](const net::Request& req,
                                              const net::RouteParams& params) -> net::Gate {
    // The gate gets the root and key exactly as the request gave them, the same values that
    // readSession later uses for the read.
    for (const auto& [name, value] : params) {
      if (name == "key") return loads->GateFor(req.Query("root"), value);
    }
    return nullptr;
  };
  return {
      {"GET", "/api/replying-sessions", Bind(this, &SessionRoutes::HandleReplyingSessions)},
      {"GET", "/api/sessions", Bind(this, &SessionRoutes::HandleSessions)},
      {"GET", "/api/sessions/children", Bind(this, &SessionRoutes::HandleSessionChildren)},
      {"POST", "/api/sessions/edit", Bind(this, &SessionRoutes::HandleSessionEdit)},
      {"GET", "/api/sessions/external", Bind(this, &SessionRoutes::HandleExternalSessionsList)},
      {"POST", "/api/sessions/fork", Bind(this, &SessionRoutes::HandleSessionFork)},
      {"POST", "/api/sessions/import", Bind(this, &SessionRoutes::HandleExternalSessionImport)},
      {"POST", "/api/sessions/import/batch",
       Bind(this, &SessionRoutes::HandleExternalSessionImportBatch)},
      {"GET", "/api/sessions/search", Bind(this, &SessionRoutes::HandleSessionSearch)},
      {.method = "GET",
       .path = "/api/sessions/{key}",
       .handler = Bind(this, &SessionRoutes::HandleSessionGet),
       .gate = wait_for_load},
      {"DELETE", "/api/sessions/{key}", Bind(this, &SessionRoutes::HandleSessionDelete)},
      {"POST", "/api/sessions/{key}/detach", Bind(this, &SessionRoutes::HandleSessionDetach)},
      {"GET", "/api/sessions/{key}/log-path", Bind(this, &SessionRoutes::HandleSessionLogPathGet)},
      {"POST", "/api/sessions/{key}/messages",
       Bind(this, &SessionRoutes::HandleSessionUserMessage)},
      {"POST", "/api/sessions/{key}/pin", Bind(this, &SessionRoutes::HandleSessionPin)},
      {"GET", "/api/sessions/{key}/related-files",
       Bind(this, &SessionRoutes::HandleSessionRelatedFilesGet)},
      {"DELETE", "/api/sessions/{key}/related-files",
       Bind(this, &SessionRoutes::HandleSessionRelatedFilesDelete)},
      {"POST", "/api/sessions/{key}/rename", Bind(this, &SessionRoutes::HandleSessionRename)},
      {"POST", "/api/sessions/{key}/sync", Bind(this, &SessionRoutes::HandleSessionSync)},
      {"GET", "/api/sessions/{key}/toolcalls/{callID}",
       Bind(this, &SessionRoutes::HandleSessionToolCallGet)},
  };
}

// Gives two shapes of answer. With multi_root it is {"groups":[...]}, where each group holds the
// list members of one root, and of the paging parameters only limit_per_root is read; otherwise it
// is one object with the list members of the root in the query. The JSON is appended as text, so
// each comma and bracket is placed by hand and must stay balanced when a member is added.
void SessionRoutes::HandleSessions(net::Request& req, net::Response& resp) {
  usecase::Service svc = facade(deps_.app);
  const auto shells = configuredShells(deps_.app);
  if (TruthyQuery(req, "multi_root")) {
    auto per_root = ParsePositiveIntQuery(req, "limit_per_root");
    if (!per_root)
      return FailSessionRequest(resp, 400, "limit_per_root must be a positive integer");
    // A limit of 0 stands for none given and selects 6 sessions per root.
    auto groups = svc.ListMultiRootSessions(req.ctx(), *per_root == 0 ? 6 : *per_root);
    if (!groups) return RespondError(resp, 503, groups.error());
    std::string body = R"({"groups":[)";
    for (size_t i = 0; i < groups->size(); ++i) {
      const usecase::SessionRootGroup& g = (*groups)[i];
      body.append(i > 0 ? R"(,{"root_id":)" : R"({"root_id":)");
      base::json::AppendQuoted(&body, g.root_id, /*escape_html=*/true);
      body.append(R"(,"root_name":)");
      base::json::AppendQuoted(&body, g.root_name, /*escape_html=*/true);
      body.append(R"(,"latest_session_time":)");
      base::json::AppendQuoted(&body, g.latest_session_time.Format(), /*escape_html=*/true);
      // appendListMembers starts without a comma, so the one after latest_session_time is written
      // here.
      body.push_back(',');
      // Items in a group are written with that group's root id; the form for one root passes null
      // instead.
      appendListMembers(&body, g.sessions, g.pinned_sessions, g.pinned_keys, g.total_count, shells,
                        &g.root_id);
      body.push_back('}');
    }
    body.append("]}");
    return RespondJSONText(resp, 200, std::move(body));
  }
  // The time window is checked before the limit, so a request with both wrong gets the error about
  // the window.
  auto window = ParseTimeWindowQuery(req);
  if (!window) return RespondError(resp, 400, window.error());
  auto limit = ParsePositiveIntQuery(req, "limit");
  if (!limit) return FailSessionRequest(resp, 400, "limit must be a positive integer");
  auto out =
      svc.ListSessions(req.ctx(), {.root_id = req.Query("root"),
                                   .before_time = window->before,
                                   .after_time = window->after,
                                   .limit = *limit == 0 ? 50 : *limit,
                                   .top_level_only = TruthyQuery(req, "top_level"),
                                   .include_children = TruthyQuery(req, "include_children")});
  // With the parameters already checked, a failure here comes from the use case and is answered as
  // 503, not as a bad request.
  if (!out) return RespondError(resp, 503, out.error());
  std::string body = "{";
  appendListMembers(&body, out->sessions, out->pinned_sessions, out->pinned_keys, out->total_count,
                    shells, nullptr);
  body.push_back('}');
  RespondJSONText(resp, 200, std::move(body));
}

// The answer is a bare array, unlike the object of HandleSessions: AppendSessionListItems writes
// the brackets itself, as its use right after "items": shows.
void SessionRoutes::HandleSessionChildren(net::Request& req, net::Response& resp) {
  const std::string parent = base::Trimmed(req.Query("parent_session_key"));
  if (parent.empty()) return FailSessionRequest(resp, 400, "parent_session_key required");
  auto before = ParseOptionalTimeQuery(req, "before_time");
  if (!before) return RespondError(resp, 400, before.error());
  auto limit = ParsePositiveIntQuery(req, "limit");
  if (!limit) return FailSessionRequest(resp, 400, "limit must be a positive integer");
  // 0 selects the default of 20, and a larger number is cut to 50 without an error: 10 stays 10
  // and 200 becomes 50.
  int64_t n = *limit == 0 ? 20 : std::min<int64_t>(*limit, 50);
  auto out = facade(deps_.app).ListChildSessions(req.ctx(), {.root_id = req.Query("root"),
                                                             .parent_session_key = parent,
                                                             .before_time = *before,
                                                             .limit = n});
  if (!out) return RespondError(resp, 503, out.error());
  std::string body;
  AppendSessionListItems(&body, out->sessions, configuredShells(deps_.app));
  RespondJSONText(resp, 200, std::move(body));
}

// Without an application context this is still a 200 with an empty list, so a client that polls it
// needs no error path for that state.
void SessionRoutes::HandleReplyingSessions(net::Request& req, net::Response& resp) {
  json::array out;
  if (deps_.app == nullptr) return RespondJSON(resp, 200, json::object{{"sessions", out}});
  // The owner of the turns is asked when there is one; the stream hub's own list is the fallback.
  const std::vector<ReplyingSessionState> replying =
      deps_.turns != nullptr ? deps_.turns->ListReplying()
                             : deps_.app->GetSessionStreamHub()->ListReplyingSessions();
  for (const ReplyingSessionState& r : replying) {
    // Both titles have fallbacks. The root's title starts as its id and is replaced only by a name
    // that is not blank, so root "proj" named "  " shows as "proj". The session's title is the one
    // from the stream or, if that is blank, the stored name.
    std::string root_title = r.root_id, session_title = base::Trimmed(r.session_title);
    if (auto root = deps_.app->GetRoot(r.root_id)) {
      if (!base::Trimmed(root->name).empty()) root_title = root->name;
      if (session_title.empty()) {
        // The store is read only for a session that came without a title. If the store or the
        // session cannot be had, the title stays empty and the session is still listed.
        if (auto store = deps_.app->GetSessionManager(r.root_id)) {
          if (auto s = (*store)->Get(req.ctx(), r.session_key)) session_title = (*s)->name;
        }
      }
    }
    out.push_back(json::object{{"rootId", r.root_id},
                               {"rootTitle", root_title},
                               {"sessionKey", r.session_key},
                               {"sessionTitle", session_title},
                               {"status", r.status},
                               {"summary", r.summary},
                               {"updatedAt", r.updated_at.Format()}});
  }
  RespondJSON(resp, 200, json::object{{"sessions", std::move(out)}});
}

void SessionRoutes::HandleSessionSearch(net::Request& req, net::Response& resp) {
  auto limit = ParsePositiveIntQuery(req, "limit");
  if (!limit) return FailSessionRequest(resp, 400, "limit must be a positive integer");
  // The limit is cut to 1 << 30 before the cast, since a 64-bit value may not fit an int:
  // 5000000000 becomes 1073741824. A limit of 0 is passed on as it is, with no default chosen
  // here.
  auto hits = facade(deps_.app).SearchSessions(
      req.ctx(), base::Trimmed(req.Query("root")), req.Query("q"),
      static_cast<int>(std::min<int64_t>(*limit, 1 << 30)), TruthyQuery(req, "multi_root"));
  if (!hits) return RespondError(resp, 503, hits.error());
  json::array items;
  for (const auto& h : *hits) items.push_back(usecase::ToJson(h));
  RespondJSON(resp, 200, json::object{{"items", std::move(items)}});
}

namespace {

// One session, also as a delta. The read brings in first what the agent's own program recorded
// since the last synchronisation: best effort and only while no turn runs (GET), or a full
// rescan whose failure is the answer (POST .../sync).
void readSession(AppContext* ctx, net::Request& req, net::Response& resp, bool full_sync) {
  // A revision that cannot be parsed counts as 0 and does not fail the request, whereas a bad seq
  // below is refused.
  const int64_t revision = parseLooseInt(req.Query("history_revision"));
  const std::string root = req.Query("root");
  const std::string key = req.PathParam("key");
  // Only the check trims the key; the use cases get it as it came.
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  auto seq = ParsePositiveIntQuery(req, "seq");
  if (!seq) return FailSessionRequest(resp, 400, "seq must be a positive integer");

  usecase::Service svc = facade(ctx);
  // The running turn's user message reaches the store only when the turn ends.
  std::optional<session::Exchange> pending;
  if (full_sync) {
    // On this path pending stays empty, so the reply is built from the stored session alone.
    if (auto synced = svc.SyncExternalSessionDelta(req.ctx(), root, key, true); !synced) {
      return RespondError(resp, 400, synced.error());
    }
  } else {
    // A pending message is also the sign that a turn is running. With one the synchronisation is
    // left out; without one it is tried, and a failure is only logged, so the client still gets
    // the session as stored.
    if (ctx != nullptr) pending = ctx->GetSessionStreamHub()->GetPendingUserExchange(key);
    if (!pending) {
      if (auto synced = svc.SyncExternalSessionDelta(req.ctx(), root, key, false); !synced) {
        base::Logf("[session/sync] external delta best-effort failed root=%s session=%s err=%v",
                   base::Trimmed(root), base::Trimmed(key), synced.error());
      }
    }
  }

  // This comes after the synchronisation so that the answer includes what was just brought in. Any
  // error of the read is answered as 404.
  auto s = svc.GetSession(req.ctx(), root, key, *seq, revision);
  if (!s) return RespondError(resp, 404, s.error());
  // The context window and the aux data are extras: if either cannot be read, the session is sent
  // with a default window or without aux, and the client sees no error.
  agent::types::ContextWindow window;
  if (auto w = svc.GetSessionContextWindow(req.ctx(), root, key)) window = *w;
  // The client's seq only counts within the history it was taken from. With revision 3 and seq 12,
  // a session still at revision 3 needs aux after 12; if it has moved to revision 4, the start is
  // 0 and all of it is read again.
  const int64_t aux_after = revision == (*s)->history_revision ? *seq : 0;
  std::optional<session::AuxBySeq> aux;
  if (auto a = svc.GetSessionExchangeAux(req.ctx(), root, key, aux_after)) aux = std::move(*a);
  RespondSession(resp, s->get(), pending ? &*pending : nullptr, window, aux ? &*aux : nullptr,
                 configuredShells(ctx));
}

}  // namespace

void SessionRoutes::HandleSessionGet(net::Request& req, net::Response& resp) {
  readSession(deps_.app, req, resp, false);
}

// Takes the same query parameters as the GET, although it is a POST, and answers in the same form,
// so one client routine can read both. Its route has no load gate.
void SessionRoutes::HandleSessionSync(net::Request& req, net::Response& resp) {
  readSession(deps_.app, req, resp, true);
}

// Whatever error the use case gives, the answer is 404.
void SessionRoutes::HandleSessionLogPathGet(net::Request& req, net::Response& resp) {
  auto out =
      facade(deps_.app).GetSessionLogPath(req.ctx(), req.Query("root"), req.PathParam("key"));
  if (!out) return RespondError(resp, 404, out.error());
  RespondJSON(resp, 200,
              json::object{{"path", out->path}, {"agent_session_id", out->agent_session_id}});
}

void SessionRoutes::HandleSessionToolCallGet(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), call = req.PathParam("callID");
  if (base::Trimmed(key).empty() || base::Trimmed(call).empty()) {
    return FailSessionRequest(resp, 400, "session key and tool call id required");
  }
  auto tc = facade(deps_.app).GetSessionToolCall(req.ctx(), req.Query("root"), key, call);
  // Only an error that says the call does not exist becomes a 404; any other failure is a 400, so
  // a client can tell the two apart.
  if (!tc)
    return RespondError(resp, base::Is(tc.error(), base::kErrNotExist) ? 404 : 400, tc.error());
  RespondJSON(resp, 200, json::object{{"toolcall", agent::types::ToJson(*tc)}});
}

void SessionRoutes::HandleSessionRelatedFilesGet(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  auto files = facade(deps_.app).GetSessionRelatedFiles(req.ctx(), req.Query("root"), key);
  if (!files) return RespondError(resp, 404, files.error());
  // A session without related files is answered with null and not with [], so clients must accept
  // both null and an array.
  if (files->empty()) return RespondJSON(resp, 200, nullptr);
  json::array out;
  for (const auto& f : *files) out.push_back(session::ToJson(f));
  RespondJSON(resp, 200, out);
}

void SessionRoutes::HandleSessionRelatedFilesDelete(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), root = req.Query("root");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  const std::string path = base::Trimmed(req.Query("path"));
  if (path.empty()) return FailSessionRequest(resp, 400, "path required");
  // The key and the path are required, but head, repo_path and repo_kind may be missing and are
  // then passed on as empty strings.
  auto st = facade(deps_.app).RemoveSessionRelatedFile(
      req.ctx(), root, key, path, base::Trimmed(req.Query("head")),
      base::Trimmed(req.Query("repo_path")), base::Trimmed(req.Query("repo_kind")));
  if (!st) return RespondError(resp, 404, st.error());
  // The message names only the root and the session, not the files that are left, so a client that
  // shows the list has to fetch it again. It is sent only after the removal succeeded.
  BroadcastToAll(deps_.app, "session.related_files.updated",
                 json::object{{"root_id", root}, {"session_key", key}});
  resp.SetStatus(204);
}

void SessionRoutes::HandleSessionRename(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), root = req.Query("root");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  auto body = ReadBodyObject(req, kSessionBodyLimit);
  std::string name;
  // Only the form of the body is judged here. Whether a name is acceptable, a blank one for
  // instance, is left to RenameSession, whose error becomes a 400.
  if (!body || !base::json::Get(*body, "name", &name))
    return FailSessionRequest(resp, 400, "invalid json body");
  auto s = facade(deps_.app).RenameSession(req.ctx(), root, key, name);
  if (!s) return RespondError(resp, 400, s.error());
  json::object item = SessionListResponse(s->get(), configuredShells(deps_.app));
  // The other clients get this selection and not the whole item, which goes only to the caller;
  // that is why replyChanged is not used here.
  json::object meta;
  for (const char* k : {"key", "name", "model", "mode", "effort", "fast_service", "plan_mode",
                        "pinned_at", "updated_at"}) {
    // On a JSON object the subscript operator inserts null for a missing key. All nine members are
    // therefore in the message, for example "pinned_at":null if the item had none, and the reply
    // below gains the same nulls.
    meta[k] = item[k];
  }
  BroadcastToAll(deps_.app, "session.meta.updated",
                 json::object{{"root_id", root}, {"session", std::move(meta)}});
  RespondJSON(resp, 200, item);
}

// Needs no body: the path and the root say it all. Success and failure both go through
// replyChanged, so other clients learn of the new metadata.
void SessionRoutes::HandleSessionDetach(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), root = req.Query("root");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  auto s = facade(deps_.app).DetachSession(req.ctx(), root, key);
  replyChanged(deps_.app, resp, root, s);
}

// The body carries the wanted state and does not toggle it, so sending the same request twice asks
// for the same result.
void SessionRoutes::HandleSessionPin(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), root = req.Query("root");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  auto body = ReadBodyObject(req, kSessionBodyLimit);
  bool pinned = false;
  if (!body || !base::json::Get(*body, "pinned", &pinned)) {
    return FailSessionRequest(resp, 400, "invalid json body");
  }
  auto s = facade(deps_.app).PinSession(req.ctx(), root, key, pinned);
  replyChanged(deps_.app, resp, root, s);
}

void SessionRoutes::HandleSessionDelete(net::Request& req, net::Response& resp) {
  const std::string key = req.PathParam("key"), root = req.Query("root");
  if (base::Trimmed(key).empty()) return FailSessionRequest(resp, 400, "session key required");
  // Only the exact text 1 keeps the children; "true", "yes" or a missing parameter does not.
  const bool keep_children = req.Query("keep_children") == "1";
  auto st = facade(deps_.app).DeleteSession(req.ctx(), root, key, keep_children);
  if (!st) return RespondError(resp, 404, st.error());
  // Success has no body, and this handler itself sends no broadcast, unlike the rename, pin and
  // detach handlers.
  resp.SetStatus(204);
}

}  // namespace velnor::api
