// The HTTP API: one record whose member functions are the route handlers, the router built from
// it with the whole route table, the protection in front of most routes (the local command-line
// token, the encryption session, the request proof, encrypted bodies and replies) and the
// serving of the browser application.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/net/http.h"
#include "lib/net/router.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/switch_probes.h"
#include "server/internal/api/http/middleware.h"

namespace velnor::e2ee {
class Manager;
struct Session;
}  // namespace velnor::e2ee

namespace velnor::fs {
struct RootInfo;
}  // namespace velnor::fs

namespace velnor::kanban {
struct TaskDetail;
}  // namespace velnor::kanban

namespace velnor::agent::providers {
class ConfigWriter;
struct SyncServices;
}  // namespace velnor::agent::providers
namespace velnor::agent {
class Pool;
namespace agentconfig {
struct Running;
}  // namespace agentconfig
}  // namespace velnor::agent

namespace velnor::update {
struct Status;
}  // namespace velnor::update

namespace velnor::relay {
class Manager;
struct Status;
}  // namespace velnor::relay

namespace velnor::api {

class AppContext;
class WSHandler;
struct TransferServices;

// Request headers of the protection; names compare case-insensitively.
inline constexpr std::string_view kHeaderLocalCLIToken = "X-Velnor-Local-CLI-Token";
inline constexpr std::string_view kHeaderE2EE = "X-Velnor-E2EE";  // also "1" on encrypted replies
inline constexpr std::string_view kHeaderClientID = "X-Velnor-Client-ID";
inline constexpr std::string_view kHeaderTimestamp = "X-Velnor-TS";
inline constexpr std::string_view kHeaderProof = "X-Velnor-Proof";
// Set on requests that arrive through the relay tunnel.
inline constexpr std::string_view kHeaderRelayed = "X-Velnor-Relayed";

// Most bytes of an encrypted request body (the envelope).
inline constexpr uint64_t kMaxProtectedBody = 64ull << 20;
// Time a pairing request has for its whole body.
inline constexpr std::chrono::milliseconds kPairingBodyTimeout{10000};

// The refusal of a protected route to a remote peer while encryption is off.
inline constexpr std::string_view kRemoteNeedsEncryption =
    "end-to-end encryption required for remote access";

// Admission of pairing attempts, for all clients together: attempts are admitted at least 3 s
// apart, and while 4 or more admitted attempts still run every new one waits at least 1 s more.
class PairingLimiter {
 public:
  struct Decision {
    bool admitted = false;
    std::chrono::nanoseconds wait{0};  // how long a refused attempt has to wait
  };
  // Admits the attempt (moving the next admission 3 s past now) or refuses it with the wait;
  // a refusal changes nothing.
  Decision Begin(base::Time now);
  // Ends an admitted attempt.
  void Finish();

 private:
  std::mutex mu_;    // guards next_ and in_flight_
  base::Time next_;  // the zero time admits at once
  int in_flight_ = 0;
};

class HTTPHandler {
 public:
  // The application context every handler reaches the services through; not owned. Set by the
  // start-up before serving.
  AppContext* app_context = nullptr;
  // The browser application's directory; empty when none was found.
  std::string static_dir;
  // The service's version text.
  std::string version;
  // The local command-line token of this start; empty admits no command-line request.
  std::string local_cli_token;
  // The title of the browser application given on the command line.
  std::string ui_title;
  // The encryption manager; when unset, the application context's (see E2EEManager). None at
  // all means encryption is off.
  e2ee::Manager* e2ee = nullptr;
  // The time the pairing limiter reads; the wall clock when empty.
  std::function<base::Time()> clock;
  // Admission of POST /api/e2ee/open.
  PairingLimiter pairing_limiter;
  // Session edits and HTTP messages: the live stream's message runner that runs their turns
  // (the "/ws" handler of the start-up; not owned), and how an edit waits for the running reply
  // to stop: every edit_poll up to edit_timeout, both read on `clock`, sleeping through
  // edit_sleep (a cancellable sleep on the wall clock when empty).
  WSHandler* message_runner = nullptr;
  base::Duration edit_poll = std::chrono::milliseconds(50);
  base::Duration edit_timeout = std::chrono::seconds(45);
  std::function<bool(const base::Context& ctx, base::Duration d)> edit_sleep;
  // Model API providers: the writers of the agents' own configuration that a switch calls (not
  // owned; a switch fails with "agent configuration writer not available" while unset), the
  // limits of the probes, and the owner of the re-probes that switches start (closed, and its
  // tasks joined, when the handler goes).
  agent::providers::ConfigWriter* provider_config_writer = nullptr;
  agent::providers::ProbeOptions provider_probe;
  agent::providers::SwitchProbes switch_probes;

  // A new router with every route of the API and the not-found handler. Protected routes are
  // wrapped by ProtectedEndpoint.
  std::unique_ptr<net::Router> Routes();

  // The encryption manager: the one set above, else the application context's.
  e2ee::Manager* E2EEManager() const;

  // ---- protection ----

  // The protection wrapper of a route (see http_protect.cc for the order of the checks).
  net::Handler ProtectedEndpoint(net::Handler next);
  // The request carries this start's token, on the command line's allow-list of routes, from a
  // loopback address.
  bool IsLocalCLIRequest(const net::Request& req) const;
  // Encryption off: nothing (not required). Otherwise the caller's live session, or
  // "e2ee_required", "client_id required", "e2ee_session_missing", "e2ee_session_expired".
  base::Result<std::optional<e2ee::Session>> RequireProtectedHTTPSession(
      const net::Request& req) const;
  // Encryption off: nothing. Otherwise the session whose key proves the request, or
  // "e2ee_proof_required", the session errors, "invalid_e2ee_ts", "e2ee_proof_expired",
  // "e2ee_proof_invalid".
  base::Result<std::optional<e2ee::Session>> RequireRequestProof(const net::Request& req) const;
  // Encryption is in force.
  bool EncryptionOn() const;
  // With encryption off, a peer that is not on a loopback address (or a request relayed from
  // afar) is answered 403 kRemoteNeedsEncryption: true when it was. The open handlers that check
  // proofs themselves (file read, upload) call it too.
  bool RefuseRemoteWithoutEncryption(const net::Request& req, net::Response& resp) const;
  // The refusals of the protection that the head of a request with a body decides, so that the
  // server answers them without reading the body: with encryption off a remote peer's 403;
  // with it on the 401 of a request without the encryption headers or the session they name.
  // The proof itself is checked by the protection once the body is read (a proof is accepted
  // once only). nullopt: the body may be read.
  std::optional<net::Response> RefuseFromHead(const net::Request& req) const;
  // The server's admission test: the CORS layer's Host and Origin refusal, RefuseFromHead, then
  // what routes says of the body (its limit and time); with encryption in force a protected
  // body may be as large as its envelope.
  net::AdmissionTest AdmissionTest(CORSOptions cors, net::AdmissionTest routes) const;

  // ---- pairing ----

  // POST /api/e2ee/open: opens an encryption session for a client that proves the pairing secret.
  void HandleE2EEOpen(net::Request& req, net::Response& resp);

  // ---- browser application ----

  void HandleFrontend(net::Request& req, net::Response& resp);
  void HandleHealth(net::Request& req, net::Response& resp);
  void HandleNotFound(net::Request& req, net::Response& resp);
  // True when a file of the static directory (or its index page) answered.
  bool ServeStaticAsset(const net::Request& req, net::Response& resp);
  void ServeFrontendIndex(const net::Request& req, net::Response& resp,
                          const std::string& index_path);
  // The page with its first "<title>Velnor</title>" holding the configured title.
  std::string ApplyUITitle(std::string page) const;
  // A relayed request to a release build: asset paths are rewritten to "/velnor-assets/".
  bool ShouldRewriteRelayedAssets(const net::Request& req) const;

  // ---- managed directories ----

  void HandleDirs(net::Request& req, net::Response& resp);
  void HandleAddDir(net::Request& req, net::Response& resp);
  void HandleRenameDir(net::Request& req, net::Response& resp);
  void HandleRemoveDir(net::Request& req, net::Response& resp);
  void HandleLocalDirs(net::Request& req, net::Response& resp);
  // Sends "root.changed" {"action", "root_id", then the keys of each extra in order} to every
  // client; nothing without an application context.
  void BroadcastRootChanged(std::string_view action, std::string_view root_id,
                            std::initializer_list<boost::json::object> extras = {});
  // ---- files, uploads and text editing ----

  void HandleTree(net::Request& req, net::Response& resp);
  // Not wrapped: with edit=1 it runs HandleEditableFile through the protection, otherwise it
  // checks the request proof itself (raw bytes go out unencrypted).
  void HandleFile(net::Request& req, net::Response& resp);
  void HandleEditableFile(net::Request& req, net::Response& resp);
  void HandleFileSave(net::Request& req, net::Response& resp);
  void HandleFileCreate(net::Request& req, net::Response& resp);
  void HandleFileOperation(net::Request& req, net::Response& resp);
  // Not wrapped: checks the request proof itself (the multipart body is not encrypted).
  void HandleUpload(net::Request& req, net::Response& resp);

  // ---- git view, actions and worktrees ----

  void HandleGitStatus(net::Request& req, net::Response& resp);
  void HandleGitDiff(net::Request& req, net::Response& resp);
  void HandleGitHistory(net::Request& req, net::Response& resp);
  void HandleGitCommitFiles(net::Request& req, net::Response& resp);
  void HandleGitCommitDiff(net::Request& req, net::Response& resp);
  void HandleGitRelatedFileDiff(net::Request& req, net::Response& resp);
  void HandleGitBranches(net::Request& req, net::Response& resp);
  void HandleGitWorktreeList(net::Request& req, net::Response& resp);
  void HandleGitCheckout(net::Request& req, net::Response& resp);
  void HandleGitPull(net::Request& req, net::Response& resp);
  void HandleGitPush(net::Request& req, net::Response& resp);
  void HandleGitCommit(net::Request& req, net::Response& resp);
  void HandleGitStage(net::Request& req, net::Response& resp);
  void HandleGitUnstage(net::Request& req, net::Response& resp);
  void HandleGitDiscard(net::Request& req, net::Response& resp);
  void HandleGitWorktreeCreate(net::Request& req, net::Response& resp);
  void HandleGitWorktreeRemove(net::Request& req, net::Response& resp);

  // ---- chat sessions ----

  void HandleSessions(net::Request& req, net::Response& resp);
  void HandleSessionChildren(net::Request& req, net::Response& resp);
  void HandleReplyingSessions(net::Request& req, net::Response& resp);
  void HandleSessionSearch(net::Request& req, net::Response& resp);
  void HandleSessionGet(net::Request& req, net::Response& resp);
  void HandleSessionLogPathGet(net::Request& req, net::Response& resp);
  void HandleSessionToolCallGet(net::Request& req, net::Response& resp);
  void HandleSessionRelatedFilesGet(net::Request& req, net::Response& resp);
  void HandleSessionRelatedFilesDelete(net::Request& req, net::Response& resp);
  void HandleSessionRename(net::Request& req, net::Response& resp);
  void HandleSessionDetach(net::Request& req, net::Response& resp);
  void HandleSessionPin(net::Request& req, net::Response& resp);
  void HandleSessionDelete(net::Request& req, net::Response& resp);
  // POST /api/sessions/{key}/sync: the read of one session after a full rescan of the agent's
  // own record of it.
  void HandleSessionSync(net::Request& req, net::Response& resp);

  // ---- session imports, fork, edit and messages ----

  void HandleExternalSessionsList(net::Request& req, net::Response& resp);
  void HandleExternalSessionImport(net::Request& req, net::Response& resp);
  void HandleExternalSessionImportBatch(net::Request& req, net::Response& resp);
  void HandleSessionFork(net::Request& req, net::Response& resp);
  // Stops the running reply, cuts the history before the latest user message and sends the new
  // text in its place; 202 once the new turn is handed to the runner.
  void HandleSessionEdit(net::Request& req, net::Response& resp);
  // One user message to an open chat session, queued while a turn runs; 202.
  void HandleSessionUserMessage(net::Request& req, net::Response& resp);

  // ---- agents, preferences and self-update ----

  // The installed agents (every configured one with ?all=1) with the user's defaults and their
  // provider-switch capability, and the shells found here.
  void HandleAgentsList(net::Request& req, net::Response& resp);
  void HandleNewProjectMetaLocationPreferenceGet(net::Request& req, net::Response& resp);
  void HandleNewProjectMetaLocationPreferencePut(net::Request& req, net::Response& resp);
  void HandleIdleSessionResourceReleasePreferenceGet(net::Request& req, net::Response& resp);
  void HandleIdleSessionResourceReleasePreferencePut(net::Request& req, net::Response& resp);
  void HandleSessionNamingPreferenceGet(net::Request& req, net::Response& resp);
  void HandleSessionNamingPreferencePut(net::Request& req, net::Response& resp);
  // GET and PUT /api/nodes.
  void HandleLauncherNodes(net::Request& req, net::Response& resp);
  // GET and PUT /api/preferences/relay-connection.
  void HandleRelayConnectionPreference(net::Request& req, net::Response& resp);

  // ---- relay and Quillet ----

  void HandleRelayStatus(net::Request& req, net::Response& resp);
  void HandleRelayBindStart(net::Request& req, net::Response& resp);
  void HandleRelayTips(net::Request& req, net::Response& resp);
  void HandleRelayServicesList(net::Request& req, net::Response& resp);
  void HandleRelayServiceSave(net::Request& req, net::Response& resp);
  void HandleRelayServiceDelete(net::Request& req, net::Response& resp);
  void HandleQuilletUserInfo(net::Request& req, net::Response& resp);
  void HandleQuilletBindStart(net::Request& req, net::Response& resp);
  // The application context's relay manager, or the 503 answered and null.
  relay::Manager* RelayManager(net::Response& resp) const;
  // "e2ee_required" and "e2ee_node_id" from the encryption manager.
  void SetRelayEncryptionFields(relay::Status& s) const;
  // The agents configuration's "quillet_url", else the built-in top-up page.
  std::string QuilletTopUpURL() const;
  // The update state; {"status": "idle"} without an update service.
  void HandleAppUpdateGet(net::Request& req, net::Response& resp);
  // Starts an update; 503 without an update service, 400 when it is refused.
  void HandleAppUpdatePost(net::Request& req, net::Response& resp);

  // ---- Web Push ----
  // {"enabled": false} alone without a Web Push service; the others answer 503 then.
  void HandleWebPushStatus(net::Request& req, net::Response& resp);
  void HandleWebPushSubscriptionSave(net::Request& req, net::Response& resp);
  void HandleWebPushSubscriptionDelete(net::Request& req, net::Response& resp);
  void HandleWebPushTest(net::Request& req, net::Response& resp);
  // ---- model API providers ----

  void HandleAgentAPIProvidersList(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderCreate(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderDelete(net::Request& req, net::Response& resp);
  // 200 with the result also when the call failed; 400 when none could be made.
  void HandleAgentAPIProviderTest(net::Request& req, net::Response& resp);
  void HandleAgentAPIProvidersSync(net::Request& req, net::Response& resp);
  void HandleAgentAPIProvidersSyncAll(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderSwitch(net::Request& req, net::Response& resp);
  // What the provider operations reach of the running service.
  agent::providers::SyncServices ProviderServices();
  // Answers 503 "app context unavailable" without an application context: true when it did.
  bool RefuseWithoutProviderStore(net::Response& resp);
  // ---- agent configuration, memory, rate limits and model pins ----

  void HandleAgentConfigDefaults(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupsList(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupCreate(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupDelete(net::Request& req, net::Response& resp);
  void HandleAgentConfigSwitch(net::Request& req, net::Response& resp);
  void HandleAgentRestart(net::Request& req, net::Response& resp);
  void HandleAgentMemoryGet(net::Request& req, net::Response& resp);
  void HandleAgentIdleRelease(net::Request& req, net::Response& resp);
  void HandleCodexRateLimitsGet(net::Request& req, net::Response& resp);
  void HandleCodexRateLimitReset(net::Request& req, net::Response& resp);
  void HandleModelPinsPut(net::Request& req, net::Response& resp);
  // The pool, prober and preferences a switch or restart acts on, and its re-probe.
  agent::agentconfig::Running AgentConfigRunning();
  // The pool and the idle-release hours, or the 503 answered and null.
  agent::Pool* AgentMemoryDependencies(net::Response& resp, int64_t* idle_hours);

  // ---- configuration export and import ----

  // POST /api/config/export: the archive of the categories asked for.
  void HandleConfigExport(net::Request& req, net::Response& resp);
  // POST /api/config/import: applies the chosen categories of an archive.
  void HandleConfigImport(net::Request& req, net::Response& resp);
  // What a transfer reads and writes of the running service.
  TransferServices ConfigTransferServices();

  // ---- completions and saved prompts ----

  void HandleCandidates(net::Request& req, net::Response& resp);
  void HandlePromptSave(net::Request& req, net::Response& resp);
  void HandlePromptDelete(net::Request& req, net::Response& resp);

  // ---- task board: tasks and templates ----

  void HandleKanbanTasksList(net::Request& req, net::Response& resp);
  void HandleKanbanTaskCreate(net::Request& req, net::Response& resp);
  void HandleTaskDetail(net::Request& req, net::Response& resp);
  // The edit (strict keys, 409 when the board refuses) and the deletion (204) of a task; the
  // board announces both itself.
  void HandleTaskPatch(net::Request& req, net::Response& resp);
  void HandleTaskDelete(net::Request& req, net::Response& resp);
  void HandleKanbanTaskInputUpdate(net::Request& req, net::Response& resp);
  // The nine moves: one handler, bound to the action its route names.
  void HandleKanbanTaskMove(net::Request& req, net::Response& resp, std::string_view action);
  void HandleKanbanTaskNext(net::Request& req, net::Response& resp);
  void HandleKanbanTaskRunNow(net::Request& req, net::Response& resp);
  void HandleKanbanTaskPrev(net::Request& req, net::Response& resp);
  void HandleKanbanTaskJump(net::Request& req, net::Response& resp);
  void HandleKanbanTaskPause(net::Request& req, net::Response& resp);
  void HandleKanbanTaskResume(net::Request& req, net::Response& resp);
  void HandleKanbanTaskComplete(net::Request& req, net::Response& resp);
  void HandleKanbanTaskCancel(net::Request& req, net::Response& resp);
  void HandleKanbanTaskFail(net::Request& req, net::Response& resp);
  void HandleTaskStageTemplatesList(net::Request& req, net::Response& resp);
  void HandleTaskStageTemplateSave(net::Request& req, net::Response& resp);
  void HandleTaskStageTemplateDelete(net::Request& req, net::Response& resp);
  void HandleTaskTemplatesList(net::Request& req, net::Response& resp);
  // POST /api/task-templates and PUT /api/task-templates/{id}.
  void HandleTaskTemplateSave(net::Request& req, net::Response& resp);
  void HandleTaskTemplateDelete(net::Request& req, net::Response& resp);
  // Sends "task.updated" {"root_id", "task"} to every client; nothing without a context.
  void BroadcastTaskUpdated(std::string_view root_id, const kanban::TaskDetail& detail);

  // Task groups and orchestration (handlers_groups.cc).
  void HandleTaskGroups(net::Request& req, net::Response& resp);
  void HandleTaskGroup(net::Request& req, net::Response& resp);
  void HandleTaskGroupContext(net::Request& req, net::Response& resp);
  void HandleTaskGroupAction(net::Request& req, net::Response& resp);
  void HandleTaskOrchestration(net::Request& req, net::Response& resp);
  void HandleTaskRead(net::Request& req, net::Response& resp);
  // Scheduled agent tasks (handlers_scheduled.cc).
  void HandleScheduledAgentTasksList(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskCreate(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskUpdate(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskDelete(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskRun(net::Request& req, net::Response& resp);
  void HandleGitHubImportStart(net::Request& req, net::Response& resp);
};

// Encrypts the value with the session key and writes the envelope {"nonce", "ciphertext"} as
// compact JSON and a newline, with "Content-Type: application/json" and "X-Velnor-E2EE: 1".
base::Status WriteProtectedJSON(net::Response& resp, int status, std::string_view key,
                                const boost::json::value& value);
// The path a request proof covers: the escaped path as the client sent it (when that is a valid
// escaping, else the canonical one), then "?" and the raw query when there is one.
std::string RequestProofPath(const net::Request& req);
// The command line's allow-list of methods and paths.
bool IsLocalCLIPath(const net::Request& req);
// The peer address ("127.0.0.1:5000", "[::1]:5000", a bare host) is a loopback IP address.
bool IsLoopbackAddr(std::string_view remote_addr);
// The request comes from beyond this machine: a peer off loopback, or relayed from afar. Such a
// request is refused while encryption is off.
bool IsRemoteRequest(const net::Request& req);
// The warning to log at start-up when the service listens beyond loopback without encryption;
// nothing otherwise.
std::optional<std::string> RemoteWithoutEncryptionWarning(std::string_view listen_addr,
                                                          bool encryption_on);

// The JSON of one managed root: id, display name, path, metadata location, times, and the
// directory's size, modification time and git kind where they can be found.
boost::json::object ManagedDirResponse(const fs::RootInfo& root);

// The update state as the API and the live stream send it: every key in order, the empty
// latest version and release texts left out.
boost::json::object UpdateStatusJSON(const update::Status& s);

// ---- query parsing ----
// Each reads the first value of the parameter, trimmed; absent or blank counts as not given.

// 0 when not given; "<name> must be non-negative" for anything but a base-10 integer >= 0.
base::Result<int64_t> ParseNonNegativeInt64Query(const net::Request& req, std::string_view name);
// 0 when not given; "<name> must be positive" for anything but a base-10 integer > 0.
base::Result<int64_t> ParsePositiveIntQuery(const net::Request& req, std::string_view name);
// The zero time when not given; "<name> must be RFC3339" for anything but an RFC 3339 time,
// which is read as that instant in UTC.
base::Result<base::Time> ParseOptionalTimeQuery(const net::Request& req, std::string_view name);
// "1", "true", "yes" or "on" in any letter case.
bool TruthyQuery(const net::Request& req, std::string_view name);

// ---- browser application helpers ----

// The request path as a name relative to the static directory: "/" gives "", "/a/../b/" gives
// "b", "/../x" gives "x".
std::string PathForStaticAsset(std::string_view request_path);
// A reference of the index page as a relative file path; "" for external, anchor and climbing
// references.
std::string CleanFrontendResourcePath(std::string_view reference);
// The first asset the index page references that the static directory lacks, as "/path"; "".
std::string MissingFrontendIndexResource(const std::string& static_dir, std::string_view index);
// "frontend assets missing: web/<name> not found. Please reinstall or check the install
// directory."
std::string FrontendAssetMissingNotice(std::string_view path);
// The built-in page with the notice in place of its placeholder.
std::string RenderFallbackFrontend(std::string_view page, std::string_view notice);
// The built-in page shown when the browser application is missing or broken.
std::string_view FallbackFrontendPage();
// Sets Cache-Control for a file of the static directory by its relative name.
void ApplyStaticCacheHeaders(net::Response& resp, std::string_view name);
bool IsRelayedRequest(const net::Request& req);
// "1.2.3" or "v1.2.3": three parts of ASCII digits.
bool IsStandardReleaseVersion(std::string_view version);
// HTML escaping of &, <, >, " and ' (and NUL as U+FFFD).
std::string HTMLEscape(std::string_view s);

}  // namespace velnor::api
