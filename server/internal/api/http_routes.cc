/*
 * Holds the HTTP API's routes as one constant table and turns that table into a router.
 * RegisterRoutes walks the table in order and asks its caller for a handler for each entry, so the
 * table needs no handler object; HTTPHandler::Routes is a caller that binds the entries to itself.
 * There an entry with a member function gets a handler that calls it, an entry with nullptr gets
 * one that answers 501, and an entry not marked open is then passed through ProtectedEndpoint.
 * RouteTable gives the same entries out for reading.
 */
#include <array>

#include "server/internal/api/internal/http_routes.h"
#include "server/internal/api/reply.h"

namespace velnor::api {
namespace {

// Method, path, handler name, open (not protected), handler. Routes whose handler is still to
// be written carry nullptr. The nine task moves (next ... fail) are one handler bound to the
// action that the path's last segment names.
constexpr RouteEntry kRoutes[] = {
    {"GET", "/", "handleFrontend", true, &HTTPHandler::HandleFrontend},
    {"GET", "/health", "handleHealth", true, &HTTPHandler::HandleHealth, true},
    {"GET", "/api/file", "handleFile", true, nullptr},
    {"POST", "/api/file", "handleFileCreate", false, nullptr},
    {"PUT", "/api/file", "handleFileSave", false, nullptr},
    {"POST", "/api/file/operation", "handleFileOperation", false, nullptr},
    {"GET", "/api/tree", "handleTree", false, nullptr},
    {"POST", "/api/upload", "handleUpload", true, nullptr},
    {"GET", "/api/git/branches", "handleGitBranches", false, nullptr},
    {"POST", "/api/git/checkout", "handleGitCheckout", false, nullptr},
    {"POST", "/api/git/commit", "handleGitCommit", false, nullptr},
    {"GET", "/api/git/commit/diff", "handleGitCommitDiff", false, nullptr},
    {"GET", "/api/git/commit/files", "handleGitCommitFiles", false, nullptr},
    {"GET", "/api/git/diff", "handleGitDiff", false, nullptr},
    {"POST", "/api/git/discard", "handleGitDiscard", false, nullptr},
    {"GET", "/api/git/history", "handleGitHistory", false, nullptr},
    {"POST", "/api/git/pull", "handleGitPull", false, nullptr},
    {"POST", "/api/git/push", "handleGitPush", false, nullptr},
    {"GET", "/api/git/related-file/diff", "handleGitRelatedFileDiff", false, nullptr},
    {"POST", "/api/git/stage", "handleGitStage", false, nullptr},
    {"GET", "/api/git/status", "handleGitStatus", false, nullptr},
    {"POST", "/api/git/unstage", "handleGitUnstage", false, nullptr},
    {"GET", "/api/git/worktrees", "handleGitWorktreeList", false, nullptr},
    {"POST", "/api/git/worktrees", "handleGitWorktreeCreate", false, nullptr},
    {"DELETE", "/api/git/worktrees", "handleGitWorktreeRemove", false, nullptr},
    {"GET", "/api/dirs", "handleDirs", false, &HTTPHandler::HandleDirs},
    {"POST", "/api/dirs", "handleAddDir", false, &HTTPHandler::HandleAddDir},
    {"DELETE", "/api/dirs", "handleRemoveDir", false, &HTTPHandler::HandleRemoveDir},
    {"POST", "/api/dirs/{id}/rename", "handleRenameDir", false, &HTTPHandler::HandleRenameDir},
    {"POST", "/api/imports/github", "handleGitHubImportStart", false,
     &HTTPHandler::HandleGitHubImportStart},
    {"GET", "/api/local_dirs", "handleLocalDirs", false, &HTTPHandler::HandleLocalDirs},
    {"GET", "/api/candidates", "handleCandidates", false, nullptr},
    {"POST", "/api/prompts", "handlePromptSave", false, nullptr},
    {"DELETE", "/api/prompts", "handlePromptDelete", false, nullptr},
    {"GET", "/api/replying-sessions", "handleReplyingSessions", false, nullptr},
    {"GET", "/api/sessions", "handleSessions", false, nullptr},
    {"GET", "/api/sessions/children", "handleSessionChildren", false, nullptr},
    {"POST", "/api/sessions/edit", "handleSessionEdit", false, nullptr},
    {"GET", "/api/sessions/external", "handleExternalSessionsList", false, nullptr},
    {"POST", "/api/sessions/fork", "handleSessionFork", false, nullptr},
    {"POST", "/api/sessions/import", "handleExternalSessionImport", false, nullptr},
    {"POST", "/api/sessions/import/batch", "handleExternalSessionImportBatch", false, nullptr},
    {"GET", "/api/sessions/search", "handleSessionSearch", false, nullptr},
    {"GET", "/api/sessions/{key}", "handleSessionGet", false, nullptr},
    {"DELETE", "/api/sessions/{key}", "handleSessionDelete", false, nullptr},
    {"POST", "/api/sessions/{key}/detach", "handleSessionDetach", false, nullptr},
    {"GET", "/api/sessions/{key}/log-path", "handleSessionLogPathGet", false, nullptr},
    {"POST", "/api/sessions/{key}/messages", "handleSessionUserMessage", false, nullptr},
    {"POST", "/api/sessions/{key}/pin", "handleSessionPin", false, nullptr},
    {"GET", "/api/sessions/{key}/related-files", "handleSessionRelatedFilesGet", false, nullptr},
    {"DELETE", "/api/sessions/{key}/related-files", "handleSessionRelatedFilesDelete", false,
     nullptr},
    {"POST", "/api/sessions/{key}/rename", "handleSessionRename", false, nullptr},
    {"POST", "/api/sessions/{key}/sync", "handleSessionSync", false, nullptr},
    {"GET", "/api/sessions/{key}/toolcalls/{callID}", "handleSessionToolCallGet", false, nullptr},
    {"GET", "/api/scheduled-agent-tasks", "handleScheduledAgentTasksList", false,
     &HTTPHandler::HandleScheduledAbsent},
    {"POST", "/api/scheduled-agent-tasks", "handleScheduledAgentTaskCreate", false,
     &HTTPHandler::HandleScheduledSaveAbsent},
    {"PUT", "/api/scheduled-agent-tasks/{id}", "handleScheduledAgentTaskUpdate", false,
     &HTTPHandler::HandleScheduledSaveAbsent},
    {"DELETE", "/api/scheduled-agent-tasks/{id}", "handleScheduledAgentTaskDelete", false,
     &HTTPHandler::HandleScheduledAbsent},
    {"POST", "/api/scheduled-agent-tasks/{id}/run", "handleScheduledAgentTaskRun", false,
     &HTTPHandler::HandleScheduledAbsent},
    {"GET", "/api/task-stage-templates", "handleTaskStageTemplatesList", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/task-stage-templates", "handleTaskStageTemplateSave", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"DELETE", "/api/task-stage-templates/{id}", "handleTaskStageTemplateDelete", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/task-templates", "handleTaskTemplatesList", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/task-templates", "handleTaskTemplateSave", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"PUT", "/api/task-templates/{id}", "handleTaskTemplateSave", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"DELETE", "/api/task-templates/{id}", "handleTaskTemplateDelete", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/task-groups", "handleTaskGroups", false, &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/task-groups", "handleTaskGroups", false, &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/task-groups/{id}", "handleTaskGroup", false, &HTTPHandler::HandleKanbanAbsent},
    {"PATCH", "/api/task-groups/{id}/context", "handleTaskGroupContext", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/task-groups/{id}/{operation}", "handleTaskGroupAction", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/tasks", "handleKanbanTasksList", false, &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks", "handleKanbanTaskCreate", false, &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/tasks/{id}", "handleTaskDetail", false, &HTTPHandler::HandleKanbanAbsent},
    {"PATCH", "/api/tasks/{id}", "handleTaskPatch", false, &HTTPHandler::HandleKanbanAbsent},
    {"DELETE", "/api/tasks/{id}", "handleTaskDelete", false, &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/input", "handleKanbanTaskInputUpdate", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/orchestration/{operation}", "handleTaskOrchestration", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"GET", "/api/tasks/{id}/read/{resource}", "handleTaskRead", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/next", "handleKanbanTaskNext", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/run-now", "handleKanbanTaskRunNow", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/prev", "handleKanbanTaskPrev", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/jump", "handleKanbanTaskJump", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/pause", "handleKanbanTaskPause", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/resume", "handleKanbanTaskResume", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/complete", "handleKanbanTaskComplete", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/cancel", "handleKanbanTaskCancel", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/tasks/{id}/fail", "handleKanbanTaskFail", false,
     &HTTPHandler::HandleKanbanAbsent},
    {"POST", "/api/e2ee/open", "handleE2EEOpen", true, &HTTPHandler::HandleE2EEOpen},
    {"POST", "/api/quillet/bind/start", "handleQuilletBindStart", false,
     &HTTPHandler::HandleRelayAbsent},
    {"GET", "/api/quillet/userinfo", "handleQuilletUserInfo", false,
     &HTTPHandler::HandleRelayAbsent},
    {"POST", "/api/relay/bind/start", "handleRelayBindStart", false,
     &HTTPHandler::HandleRelayAbsent},
    {"GET", "/api/relay/services", "handleRelayServicesList", false,
     &HTTPHandler::HandleRelayAbsent},
    {"POST", "/api/relay/services", "handleRelayServiceSave", false,
     &HTTPHandler::HandleRelayAbsent},
    {"DELETE", "/api/relay/services/{slug}", "handleRelayServiceDelete", false,
     &HTTPHandler::HandleRelayAbsent},
    {"GET", "/api/relay/status", "handleRelayStatus", true, &HTTPHandler::HandleRelayAbsent},
    {"GET", "/api/relay/tips", "handleRelayTips", false, &HTTPHandler::HandleRelayTips},
    {"GET", "/api/nodes", "handleLauncherNodes", false, nullptr},
    {"PUT", "/api/nodes", "handleLauncherNodes", false, nullptr},
    {"GET", "/api/preferences/idle-session-resource-release",
     "handleIdleSessionResourceReleasePreferenceGet", false, nullptr},
    {"PUT", "/api/preferences/idle-session-resource-release",
     "handleIdleSessionResourceReleasePreferencePut", false, nullptr},
    {"PUT", "/api/preferences/model-pins", "handleModelPinsPut", false, nullptr},
    {"GET", "/api/preferences/new-project-meta-location",
     "handleNewProjectMetaLocationPreferenceGet", false, nullptr},
    {"PUT", "/api/preferences/new-project-meta-location",
     "handleNewProjectMetaLocationPreferencePut", false, nullptr},
    {"GET", "/api/preferences/relay-connection", "handleRelayConnectionPreference", false, nullptr},
    {"PUT", "/api/preferences/relay-connection", "handleRelayConnectionPreference", false, nullptr},
    {"GET", "/api/preferences/session-naming", "handleSessionNamingPreferenceGet", false, nullptr},
    {"PUT", "/api/preferences/session-naming", "handleSessionNamingPreferencePut", false, nullptr},
    {"GET", "/api/agents", "handleAgentsList", false, nullptr},
    {"POST", "/api/agents/codex/rate-limit-reset", "handleCodexRateLimitReset", false, nullptr},
    {"GET", "/api/agents/codex/rate-limits", "handleCodexRateLimitsGet", false, nullptr},
    {"GET", "/api/agents/memory", "handleAgentMemoryGet", false, nullptr},
    {"POST", "/api/agents/release-idle", "handleAgentIdleRelease", false, nullptr},
    {"POST", "/api/agents/restart", "handleAgentRestart", false, nullptr},
    {"GET", "/api/agent-config/backups", "handleAgentConfigBackupsList", false, nullptr},
    {"POST", "/api/agent-config/backups", "handleAgentConfigBackupCreate", false, nullptr},
    {"DELETE", "/api/agent-config/backups", "handleAgentConfigBackupDelete", false, nullptr},
    {"GET", "/api/agent-config/defaults", "handleAgentConfigDefaults", false, nullptr},
    {"POST", "/api/agent-config/switch", "handleAgentConfigSwitch", false, nullptr},
    {"GET", "/api/agent-api-providers", "handleAgentAPIProvidersList", false, nullptr},
    {"POST", "/api/agent-api-providers", "handleAgentAPIProviderCreate", false, nullptr},
    {"DELETE", "/api/agent-api-providers", "handleAgentAPIProviderDelete", false, nullptr},
    {"POST", "/api/agent-api-providers/switch", "handleAgentAPIProviderSwitch", false, nullptr},
    {"POST", "/api/agent-api-providers/sync", "handleAgentAPIProvidersSync", false, nullptr},
    {"POST", "/api/agent-api-providers/sync-all", "handleAgentAPIProvidersSyncAll", false, nullptr},
    {"POST", "/api/agent-api-providers/test", "handleAgentAPIProviderTest", false, nullptr},
    {"POST", "/api/config/export", "handleConfigExport", false, nullptr},
    {"POST", "/api/config/import", "handleConfigImport", false, nullptr},
    {"GET", "/api/app/update", "handleAppUpdateGet", false, &HTTPHandler::HandleAppUpdateGet},
    {"POST", "/api/app/update", "handleAppUpdatePost", false, &HTTPHandler::HandleAppUpdatePost},
    {"GET", "/api/web-push/status", "handleWebPushStatus", false,
     &HTTPHandler::HandleWebPushStatus},
    {"POST", "/api/web-push/subscriptions", "handleWebPushSubscriptionSave", false,
     &HTTPHandler::HandleWebPushAbsent},
    {"DELETE", "/api/web-push/subscriptions", "handleWebPushSubscriptionDelete", false,
     &HTTPHandler::HandleWebPushAbsent},
    {"POST", "/api/web-push/test", "handleWebPushTest", false, &HTTPHandler::HandleWebPushAbsent},
};

}  // namespace

// The span views the constant table itself, which has static storage, so the span and references
// taken from it stay valid for the whole run and nothing is copied. Method and path together tell
// routes apart: /api/file stands under GET, POST and PUT. The handler name does not:
// handleTaskTemplateSave stands both at POST /api/task-templates and at PUT
// /api/task-templates/{id}, so a search by name can find more than one entry.
std::span<const RouteEntry> RouteTable() { return kRoutes; }

// make decides what runs for an entry. This function itself reads only the method, the path and
// never_blocks, so open and a nullptr handler have no effect unless make acts on them; a make that
// ignored open would register protected entries bare. make is called once for each entry before
// the function returns and is not kept here, so it may capture the caller's locals by reference.
// The handlers it returns go to the router, and they must not rely on such locals.
void RegisterRoutes(net::Router& router,
                    const std::function<net::Handler(const RouteEntry&)>& make) {
  // Entries reach the router in table order, in which literal paths such as /api/sessions/search
  // come ahead of the pattern /api/sessions/{key} that they also fit. e refers to the entry in
  // kRoutes and is not a copy, so a reference to it that make keeps does not dangle after the
  // loop.
  for (const RouteEntry& e : kRoutes) {
    // never_blocks is the one router option taken from the table; the others keep their defaults.
    // Only GET /health gives the sixth value, true, and the other entries leave it to the default
    // of the field. The flag promises that the handler answers from memory at once, so it has to
    // go from an entry whose handler starts to read files or to wait on something.
    router.Handle(e.method, e.path, make(e), net::RouteOptions{.never_blocks = e.never_blocks});
  }
}

// Each call builds a new router and hands its ownership to the caller. Handlers in it hold this as
// a plain pointer, so the HTTPHandler must stay at its address and outlive the router. Three
// entries show the outcomes: GET /health has a member function and is open, so it is registered
// bare; GET /api/dirs has one and is not open, so HandleDirs runs behind ProtectedEndpoint; GET
// /api/tree has nullptr and is not open, so its 501 is behind ProtectedEndpoint too.
std::unique_ptr<net::Router> HTTPHandler::Routes() {
  auto router = std::make_unique<net::Router>();
  // Capturing this alone is enough, because the lambda gets all else from the entry. It runs while
  // the router is being built, once for each route, so the choices made in it are fixed from then
  // on and cost nothing when a request comes.
  RegisterRoutes(*router, [this](const RouteEntry& e) {
    net::Handler h;
    // The test has to come before the binding, since a call through a null member pointer is
    // undefined behaviour. Whichever branch runs, h holds a callable afterwards, so an empty
    // handler is neither wrapped nor registered.
    if (e.handler != nullptr) {
      // fn is a copy of the member pointer, so the handler keeps no reference to e. Only the
      // request and the response are passed on: a member that many entries share, such as
      // HandleKanbanAbsent, is not told by this call which entry was matched.
      h = [this, fn = e.handler](net::Request& req, net::Response& resp) {
        (this->*fn)(req, resp);
      };
    } else {
      // A route without a handler is registered all the same, so that its path is known to the
      // router and has an answer of its own, apart from the one HandleNotFound gives. The lambda
      // captures nothing and does not touch the HTTPHandler. Once the table names a member
      // function for the entry, this branch is no longer taken for it.
      h = [](net::Request&, net::Response& resp) {
        RespondError(resp, 501, ErrInvalidRequest("not implemented"));
      };
    }
    // Protection goes on last, over either kind of handler, so an entry that is not open has it
    // before its handler is written as well as after. The reverse holds too: GET /api/file and
    // POST /api/upload are open and carry nullptr, so their 501 goes out without it. Only the
    // chosen arm of the conditional runs, so h is moved from only when it is being wrapped; an
    // open route returns a copy of it.
    return e.open ? h : ProtectedEndpoint(std::move(h));
  });
  // This handler is not in the table, so RouteTable does not list it and the open flag has no say
  // over it. It is set without ProtectedEndpoint, so HandleNotFound, like the handler of an open
  // route, must expect requests that have not passed the protection.
  router->NotFound([this](net::Request& req, net::Response& resp) { HandleNotFound(req, resp); });
  return router;
}

}  // namespace velnor::api
