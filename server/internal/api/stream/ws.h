// The live stream's WebSocket side: agent events in their stream form, the readers of request
// payloads, the fan-out of a session's turn to its clients with the notifications that go with
// it, and the "/ws" handler that serves one browser connection per client id.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/executor.h"
#include "lib/base/log.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/session/records.h"
#include "server/internal/usecase/service.h"

namespace velnor::net {
class Request;
class Response;
}  // namespace velnor::net
namespace velnor::session {
class Manager;
}
namespace velnor::agent {
class Pool;
class Prober;
}  // namespace velnor::agent
namespace velnor::agent::types {
struct Status;
}
namespace velnor::fs {
struct FileChangeEvent;
struct FileChangeBatchEvent;
struct RelatedFileEvent;
}  // namespace velnor::fs
namespace velnor::githubimport {
class Service;
struct Status;
}  // namespace velnor::githubimport
namespace velnor::update {
class Service;
struct Status;
}  // namespace velnor::update

namespace velnor::api {

// ---- agent events and request payloads ----

// The stream form of an agent event: the ten known types (a tool update becomes
// "tool_call_update"), with the payload they name; a payload of another kind gives none, except
// for "message_done" and "recovery", which then carry an empty record. Other types give none.
std::optional<StreamEvent> UpdateToEvent(const agent::types::EventType& type,
                                         const std::string& agent_session_id,
                                         const agent::types::EventData& data);
// An error's text for the clients: "Unknown error" for none or a blank text; the non-blank
// "message" of a text that is a JSON object; otherwise the trimmed text.
std::string NormalizeAgentErrorMessage(const base::Error& err);
std::string NormalizeAgentErrorMessage(std::string_view text);
// (true, the rest trimmed) for "/plan" alone or followed by a space, in any case; otherwise
// (false, content unchanged).
std::pair<bool, std::string> ParsePlanMessage(std::string_view content);
// Payload readers; payload may be null. GetInt: integers, numbers truncated toward zero, texts
// of decimal digits only (trimmed); 0 otherwise. GetBool: booleans, and the texts "1", "on",
// "yes", "fast", "true" in any case.
int64_t GetInt(const boost::json::object* payload, std::string_view key);
bool GetBool(const boost::json::object* payload, std::string_view key);
// A text value of the payload, "" when absent or not a text (used as sent, not trimmed).
std::string GetString(const boost::json::object* payload, std::string_view key);
// "on", "off" or "".
std::string NormalizeFastServiceValue(std::string_view text);
// An object's non-blank text values, and its lists of texts joined with ", ", by trimmed key;
// nullopt for a value that is not an object.
std::optional<std::map<std::string, std::string>> ParseStringMap(const boost::json::value& v);
// The payload's "context" over a start of {current_root: root_id}; an empty current root
// falls back to root_id.
usecase::ClientContext ParseClientContext(const boost::json::object* payload,
                                          const std::string& root_id);

// ---- what the live stream needs of the application context ----

// One notification as the fan-out decides it; the notification services build and deliver the
// payload ("session.done", "session.ask_user", "scheduled.done", "scheduled.failed").
struct Notification {
  std::string kind;
  std::string root_id, root_title;
  std::string session_key, session_title;
  std::string task_id, task_name;  // scheduled kinds
  std::string summary;             // session kinds: the body; scheduled: the result
  std::string error_text;          // scheduled.failed
  std::string event_id;
};

// Web Push and the notification script behind one door; each delivers on a thread of its own
// and drops an event id it accepted within the last 30 minutes.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const base::Context& ctx, const Notification& n) = 0;
};

// A worktree made for a session: its path, and the branch and head it was found on ("" when
// they could not be found).
struct SessionWorktree {
  std::string path, branch, head;
};

// The application context as the live stream uses it. Every member may be left at its default,
// which stands for the service being absent.
class LiveContext {
 public:
  virtual ~LiveContext() = default;
  // The root's session store; an error when the root is unknown.
  virtual base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) = 0;
  // The root's registry name ("" when the registry does not know the id).
  virtual std::string RootName(const std::string& /*root_id*/) { return ""; }
  // The agent pool: turns run under its context (a background one without a pool), and plan
  // mode switches reach a session's live runtime through it.
  virtual agent::Pool* AgentPool() { return nullptr; }
  // Makes a git worktree for a new session; the default has none to offer.
  virtual base::Result<SessionWorktree> CreateSessionWorktree(const base::Context& ctx,
                                                              const std::string& root_id,
                                                              const std::string& branch_mode,
                                                              const std::string& branch);
  // The chat use cases; null when there are none (turns then fail).
  virtual usecase::Service* Chat() { return nullptr; }
  // "agent.status.changed" payload of one agent (defaults and provider capabilities applied,
  // with "last_used"); nullopt without a prober or for an agent it does not know.
  virtual std::optional<boost::json::object> AgentStatusPayload(const std::string& /*agent*/) {
    return std::nullopt;
  }
  // The task attention flags of the task linked to a session, and the task board.
  virtual void ClearTaskAuxFlagsForSession(const std::string&, const std::string&) {}
  virtual void UpdateTaskAuxFlagsFromEvent(const std::string&, const std::string&,
                                           const StreamEvent&) {}
  virtual void UpdateTaskSessionErrorForSession(const std::string&, const std::string&,
                                                const std::string&) {}
  virtual void ScheduleTaskBoard(const std::string& /*root_id*/) {}
  // Clears the ask-user flag of a task whose session's question was answered (event
  // "aux_ask_user_answered"); a failure is the context's to log.
  virtual void ClearTaskAskUserWaiting(const std::string& /*root_id*/,
                                       const std::string& /*task_id*/,
                                       const std::string& /*session_key*/) {}
  // Notifications; null when none is configured.
  virtual Notifier* GetNotifier() { return nullptr; }

  // Sources of the handler's listener broadcasts.
  // The roots' file watchers: changes, flushed batches and files credited to sessions. The
  // default has no watchers and keeps nothing.
  virtual void AddFileChangeListener(std::function<void(const fs::FileChangeEvent&)>) {}
  virtual void AddFileChangeBatchListener(std::function<void(const fs::FileChangeBatchEvent&)>) {}
  virtual void AddRelatedFileListener(std::function<void(const fs::RelatedFileEvent&)>) {}
  // The agent prober, the self-update service and repository import; null when absent.
  virtual agent::Prober* GetProber() { return nullptr; }
  virtual update::Service* GetUpdateService() { return nullptr; }
  virtual githubimport::Service* GetGitHubImport() { return nullptr; }
};

// The directory a session's turns run in: its worktree when it belongs to a task or was made in
// one, else "" (the root's own directory).
std::string SessionRuntimeRootPath(const session::Session* s);

// "session.meta.updated" session shapes: A (the handler's, with pinned_at) and B (the
// application context's, with the inferred agent).
boost::json::object SessionMetaShapeA(const session::Session& s);
boost::json::object SessionMetaShapeB(const session::Session& s);

// ---- session event fan-out ----

// The one way the parts that run turns tell clients what happens in a session. Every call runs
// on its caller's thread; notifications leave asynchronously.
class SessionFanout {
 public:
  // hub and ctx must outlive the fan-out; ctx may be null.
  SessionFanout(StreamHub* hub, LiveContext* ctx) : hub_(hub), ctx_(ctx) {}

  void BroadcastSessionMetaUpdated(const std::string& root_id, const session::Session* s);
  void BroadcastAgentStatusChanged(const std::string& agent);
  void SetSessionPendingReply(const std::string& root_id, const std::string& key,
                              const std::string& name);
  // Clears the attention flags of the session's task first; every client bound to the session
  // but exclude_client_id hears of the message.
  void BroadcastSessionUserMessageAt(const std::string& root_id, const std::string& key,
                                     const std::string& session_type,
                                     const std::string& session_name,
                                     const PendingUserMessage& message,
                                     std::optional<int64_t> base_exchange_seq,
                                     const std::string& exclude_client_id = "",
                                     bool queued = false);
  void BroadcastSessionUpdate(const std::string& root_id, const std::string& key,
                              const agent::types::Event& ev);
  void BroadcastSessionError(const std::string& root_id, const std::string& key,
                             const std::string& message);
  // Notification (unless notify is false: a turn cut off rather than done), pending state
  // cleared (waits while clients replay), "session.done", task board scheduled.
  void BroadcastSessionDone(const std::string& root_id, const std::string& key,
                            const std::string& request_id, bool notify = true);
  void BroadcastScheduledTaskDone(const std::string& root_id, const std::string& task_id,
                                  const std::string& task_name, const std::string& key,
                                  const std::string& result);
  void BroadcastScheduledTaskFailed(const std::string& root_id, const std::string& task_id,
                                    const std::string& task_name, const std::string& key,
                                    const std::string& error_text);

  // The root's name or id, trimmed.
  std::string RootTitle(const std::string& root_id);
  // The session's trimmed name; "" on any failure.
  std::string SessionTitle(const std::string& root_id, const std::string& key);
  // The last reply (role "agent" or "assistant"), trimmed, its last 600 characters with "..."
  // in front when longer; "" without one.
  std::string SessionSummary(const std::string& root_id, const std::string& key);

 private:
  session::SessionPtr ReadSession(const std::string& root_id, const std::string& key);
  void NotifyAskUserIfNeeded(const std::string& root_id, const std::string& key,
                             const StreamEvent& ev, const agent::types::EventData& data);
  void NotifyScheduled(const std::string& root_id, const std::string& task_id,
                       const std::string& task_name, const std::string& key, std::string result,
                       const std::string& error_text, bool done);
  void Deliver(const Notification& n);

  StreamHub* const hub_;
  LiveContext* const ctx_;
};

// The body of a "session.ask_user" notification for an ask-user tool call.
std::string AskUserSummary(const agent::types::ToolCall& call);
// The trimmed text, its last 600 characters with "..." in front when longer.
std::string TailSummary(std::string_view text);

// Tells the session's live agent session, when the pool holds one, of its plan mode; a failure
// is only logged. pool may be null.
void SwitchSessionRuntimePlanMode(agent::Pool* pool, const base::Context& ctx,
                                  const std::string& key, const session::Session& s, bool on);

// ---- the "/ws" handler ----

class SessionTurns;

struct WSHandlerOptions {
  // A client that sends no pong for this long is dropped; the pinger's period.
  base::Duration read_timeout = std::chrono::seconds(120);
  base::Duration ping_interval = std::chrono::seconds(30);
  // Bound of a control frame's write (ping, the close of a superseded connection).
  base::Duration control_write_timeout = std::chrono::seconds(5);
  // Connections open at once, refused with 429 beyond. One client id holds one connection
  // (the newest wins) plus those still closing after being superseded, so a few suffice for a
  // reconnecting browser. Every browser that comes through the relay, and every local tab, is a
  // loopback peer, so that bound leaves room for thousands; a peer on the network talks to
  // the service directly, one browser per address, and gets far fewer.
  size_t max_conns_per_client = 8;
  size_t max_conns_per_loopback_peer = 4096;
  size_t max_conns_per_peer = 64;
  // Threads that run the work of the connections' messages; each connection's messages run one
  // at a time, in order, and hold no thread while the connection is idle.
  size_t request_threads = 64;
};

// One connection as the handler sees it.
struct WSConn;

// Serves "/ws?client_id=...": one connection per client id (the newest wins), pings, request
// dispatch, and the session requests. The service has one, made at start-up; a handler without
// a live context (the tests') registers no listeners and reaches no sessions.
class WSHandler {
 public:
  // hub must outlive the handler; ctx and e2ee may be null; turns, the service's owner of the
  // sessions' turns, must outlive it (null: the handler makes one of its own).
  WSHandler(StreamHub* hub, LiveContext* ctx, e2ee::Manager* e2ee, WSHandlerOptions opts = {},
            SessionTurns* turns = nullptr);
  // Closes its connections and waits for them and for the request threads it started.
  ~WSHandler();
  WSHandler(const WSHandler&) = delete;
  WSHandler& operator=(const WSHandler&) = delete;

  // Checks and upgrades one connection and returns; the connection is then read on the
  // server's I/O thread and its messages handled on the handler's request threads.
  void ServeHTTP(net::Request& req, net::Response& resp);

  SessionFanout& fanout() { return fanout_; }

  // The message types a client may send, in the order the handler dispatches them; any other
  // type is answered "method_not_found".
  static std::span<const std::string_view> RequestTypes();

  // (time of the first acceptance, reserved now); an empty id is always reserved, never kept.
  // Ids are remembered for 24 hours, one map for every client.
  std::pair<base::Time, bool> ReserveClientRequest(std::string_view request_id);
  // Forgets an id reserved for a request that failed before its turn was handed over, so the
  // client's retry runs.
  void ReleaseClientRequest(std::string_view request_id);

  // "session.meta.updated" with shape A to every client (null payload without a session).
  void BroadcastSessionMetaUpdated(const std::string& root_id, const session::Session* s);

  // Listener broadcasts to every client, registered with the live context's services on the
  // first request. A batch listener is always registered too, so watchers send batches.
  void BroadcastFileChange(const fs::FileChangeEvent& e);
  void BroadcastFileChangeBatch(const fs::FileChangeBatchEvent& e);
  void BroadcastRelatedFileChange(const fs::RelatedFileEvent& e);
  // "agent.status.changed" with the status's 22 client keys.
  void BroadcastAgentStatusChange(const agent::types::Status& status);
  void BroadcastAppUpdate(const update::Status& status);
  void BroadcastGitHubImport(const githubimport::Status& status);

  // The owner of the sessions' turns that the handler's messages go through.
  SessionTurns& turns() { return *turns_; }

 private:
  friend struct WSRequestScope;
  using Payload = boost::json::object;

  // The connection's read loop without a thread: one message at a time is handed to the
  // connection's serial executor, and the next read starts when it has been handled.
  void ReadNext(const std::shared_ptr<WSConn>& c);
  void HandleMessage(const std::shared_ptr<WSConn>& c, std::string text);
  void EndConnection(const std::shared_ptr<WSConn>& c);
  // Counts a connection against its client id's and peer's bounds; false when either is full.
  bool ReserveConnection(const std::string& client_id, const std::string& peer, bool loopback);
  void ReleaseConnection(const std::string& client_id, const std::string& peer);

  void HandleRequest(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                     const std::string& id, const std::string& type, Payload payload);
  // One client message type and what handles it.
  struct RequestRoute {
    std::string_view type;
    void (*run)(WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                const std::string& id, Payload& payload);
  };
  static std::span<const RequestRoute> RequestRoutes();
  void SendError(const std::shared_ptr<WSConn>& c, const std::string& id, const std::string& code,
                 const std::string& message);
  void SendAccepted(const std::shared_ptr<WSConn>& c, const std::string& id,
                    const std::string& root_id, const std::string& key, base::Time at);
  base::Status WriteJSON(const std::shared_ptr<WSConn>& c, const WSResponse& frame);
  // Runs fn on a thread of its own, joined by the destructor.
  void Spawn(std::function<void()> fn);

  void HandlePing(const std::shared_ptr<WSConn>& c, const std::string& id);
  // Names a new session after its first message in the background (an agent suggests the
  // title); every client hears of a new name.
  void StartTitleTask(const std::string& root_id, const std::string& key, const std::string& agent,
                      const std::string& text);
  void HandleSessionMessage(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                            const std::string& id, const Payload& p);
  void HandleSessionReady(const std::string& client_id, const Payload& p);
  void HandleSessionCancel(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                           const std::string& id, const Payload& p);
  void HandleQueueRemove(const std::shared_ptr<WSConn>& c, const std::string& id, const Payload& p);
  void HandleQueueUpdate(const std::shared_ptr<WSConn>& c, const std::string& id, const Payload& p);
  void HandleQueueSendNow(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                          const std::string& id, const Payload& p);
  base::Context SessionMessageContext(std::function<void()>* cancel);
  void HandlePlanModeSet(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                         const std::string& id, const Payload& p);
  void HandleAnswerQuestion(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                            const std::string& id, const Payload& p);
  // "session.slash_command.run": a Codex /status or /login streamed to the requester alone.
  void HandleSlashCommandRun(const std::shared_ptr<WSConn>& c, const std::string& id,
                             const Payload& p);

  // Listener registration (once per source, on the first request whatever its outcome) and
  // what a client gets right after connecting.
  void RegisterListeners();
  void PushInitialAppUpdate(const std::string& client_id);
  void PushInitialGitHubImports(const std::string& client_id);

  StreamHub* const hub_;
  LiveContext* const ctx_;
  e2ee::Manager* const e2ee_;
  const WSHandlerOptions opts_;
  SessionFanout fanout_;
  std::unique_ptr<SessionTurns> own_turns_;
  SessionTurns* const turns_;

  // Listener broadcasts: each source registers once; the gate keeps a listener that the
  // services call after this handler went from reaching it.
  struct ListenerGate;
  std::shared_ptr<ListenerGate> listener_gate_;
  std::once_flag file_once_, related_file_once_, prober_once_, update_once_, github_once_;

  std::mutex request_mu_;  // guards requests_
  std::map<std::string, base::Time> requests_;

  base::TaskGroup threads_;  // the request threads, each joined before the handler goes

  // Open connections: counted by client id and by peer, and closed by the destructor.
  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::map<std::string, size_t> conns_by_client_, conns_by_peer_;
  std::set<std::shared_ptr<WSConn>> conns_;
  // Refusals come as fast as a client retries: the first are logged, then a count a minute.
  base::LogLimiter refused_log_{"[ws] refused"};
  std::unique_ptr<base::ThreadPool> request_pool_;
};

}  // namespace velnor::api
