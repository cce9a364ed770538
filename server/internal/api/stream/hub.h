// The stream hub: the registry of connected WebSocket clients and the one way every message
// reaches a browser. It binds clients to sessions, keeps each session's pending state (the
// running reply, the queued messages) and the reply's event log, and replays a session to a
// client that (re)opens it.
//
// Writes: every connection has a bounded outgoing queue, written in order in runs from the
// connection's own I/O thread. A sender whose frame finds the queue past its bound waits while
// the connection keeps taking frames; a connection that takes none and writes nothing for the
// stall timeout, or whose write moves no bytes for the write timeout, is closed (the browser
// reconnects and replays), so a client that stops reading delays the others only for that time,
// while one that reads slowly keeps its connection and slows its senders down to its pace.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/session/records.h"
#include "server/internal/usecase/service.h"

namespace velnor::e2ee {
class Manager;
}
namespace velnor::net {
class WebSocket;
}

namespace velnor::api {

// One client connection as the hub writes to it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one text message whole; blocks until it went out or ctx ended.
  virtual base::Status WriteText(const base::Context& ctx, std::string_view data) = 0;
  // Sends the text messages whole, in order and back to back, without blocking: done is called
  // once they all went out or the write failed, possibly on another thread. A run during which
  // nothing goes out for timeout fails and closes the connection. The data stays valid until
  // done. The default writes them one by one on the calling thread, within timeout in all.
  virtual void WriteTextsAsync(std::span<const std::string_view> data, base::Duration timeout,
                               std::function<void(base::Status)> done);
  // When bytes of a write last went out to the peer (partial writes count); the epoch when that
  // is not known. From any thread: a queue waiting for a long run tells a slow reader from one
  // that stopped by it.
  virtual std::chrono::steady_clock::time_point LastWritten() const { return {}; }
  // Closes the connection at once; the connection's reader then ends.
  virtual void Abort() = 0;
  // Tells the peer why with a close frame (given up after timeout), then closes the connection
  // without waiting for the answer. The default only aborts.
  virtual void CloseWith(int /*code*/, std::string_view /*reason*/, base::Duration /*timeout*/) {
    Abort();
  }
};
// A WebSocket as a hub connection.
std::shared_ptr<Connection> WebSocketConnection(std::shared_ptr<net::WebSocket> ws);

// A JSON value shared by every recipient of a frame; null stands for JSON null.
using SharedJson = std::shared_ptr<const boost::json::value>;
SharedJson MakeJson(boost::json::value v);

struct WSResponseError {
  std::string code;
  std::string message;
};

// One frame: {"id" (left out when empty), "type", "payload" (null when absent), "error"
// (only when set)}.
struct WSResponse {
  std::string id;
  std::string type;
  SharedJson payload;
  std::optional<WSResponseError> error;
};
boost::json::value ToJson(const WSResponse& r);

// One event of an agent turn as clients see it: {"type", "data" (left out when absent),
// "event_cursor" (left out when empty)}.
struct StreamEvent {
  std::string type;
  SharedJson data;
  std::string event_cursor;
};
boost::json::value ToJson(const StreamEvent& e);

// The user message of a running reply.
struct PendingUserMessage {
  std::string agent, model, mode, effort, fast_service;
  bool plan_mode = false;
  std::string content;
  base::Time timestamp;
};
// Keys "agent", "model", "mode", "effort", "fast_service" (each left out when empty),
// "plan_mode" (left out when false), "content", "timestamp".
boost::json::object ToJson(const PendingUserMessage& m);

// A message waiting for the running reply to end. The client context is never serialised.
struct QueuedUserMessage {
  std::string id;
  PendingUserMessage message;
  usecase::ClientContext client_ctx;
};
// {"id", then the message's keys at the same level}.
boost::json::object ToJson(const QueuedUserMessage& m);
using Queue = std::vector<QueuedUserMessage>;

struct ReplyingSessionState {
  std::string root_id, session_key, session_title, status, summary;
  base::Time updated_at;
};
// Keys "rootId", "sessionKey", "sessionTitle", "status", "summary", "updatedAt".
boost::json::object ToJson(const ReplyingSessionState& s);

// A cursor "<base>:<seq>": base a decimal integer not below 0 (a sign allowed), seq an
// unsigned 64-bit decimal; nullopt for anything else.
std::optional<std::pair<int64_t, uint64_t>> ParseEventCursor(std::string_view cursor);

// The tail that a reply's summary keeps, in characters, and the most text a merged shell
// output snapshot keeps, in bytes.
inline constexpr size_t kSummaryRunes = 600;
inline constexpr size_t kShellSnapshotBytes = 256 * 1024;

struct HubOptions {
  // Bounds of one connection's outgoing queue. Past either, the sender waits while the
  // connection keeps taking frames or writing the ones it took (a reader slower than the agent
  // slows the agent down rather than losing its connection), and a connection that does neither
  // for stall_timeout is closed.
  // The stall timeout stays below the agent connections' own (5 s), so that a browser that
  // stopped reading is dropped before the agent's reader would give up on the agent.
  size_t max_queued_frames = 8192;
  size_t max_queued_bytes = 64u << 20;
  base::Duration stall_timeout = std::chrono::seconds(3);
  // A data write that moves no bytes for this long closes its connection.
  base::Duration write_timeout = std::chrono::seconds(10);
  // How long the end of a reply waits for clients that are replaying it. Clients still
  // replaying then have their connections closed, so they reconnect instead of missing events.
  base::Duration replay_drain_timeout = std::chrono::seconds(5);
  // Where the text of a long reply's log goes past a few megabytes (an unnamed file that
  // ends with the reply); "" is "/tmp".
  std::string spill_dir;
};

class StreamHub {
 public:
  // e2ee may be null (frames are then always plain); it must outlive the hub.
  explicit StreamHub(e2ee::Manager* e2ee, HubOptions opts = {});
  // Stops every connection's outgoing queue.
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // ---- clients, bindings and writes ----

  // Stores conn as the client's connection; returns the connection it replaced (the caller
  // closes it), or null. A blank id or a null connection registers nothing.
  std::shared_ptr<Connection> RegisterClient(const std::string& client_id,
                                             std::shared_ptr<Connection> conn);
  // Drops conn's outgoing queue; when conn is still the client's connection, also the client, its
  // session bindings and its replay states.
  void UnregisterClient(const std::string& client_id, const std::shared_ptr<Connection>& conn);
  // Binds a registered client to a session (idempotent). A client that catches up on a
  // running reply binds through ReplayPending instead: bound here first, it would receive
  // live events that its replay then sends again, ahead of the older ones.
  void BindSessionClient(const std::string& session_key, const std::string& client_id);
  // Clients of the session that have a connection; with skip_replaying, without those that
  // are replaying the session.
  std::vector<std::string> GetSessionClientIDs(const std::string& session_key,
                                               bool skip_replaying) const;
  std::vector<std::string> GetAllClientIDs() const;

  // Queues one frame for the client; failures are dropped.
  void SendToClient(const std::string& client_id, const WSResponse& frame);
  void BroadcastAll(const WSResponse& frame);
  // Logs the event in the session's reply (its cursor replaced) and sends "session.stream"
  // {root_id, session_key, event} to the session's clients that are not replaying it.
  void BroadcastSessionStream(const std::string& root_id, const std::string& session_key,
                              const std::optional<StreamEvent>& event);
  // Records the completion and sends "session.done" {root_id, session_key} with the request
  // id as frame id to every client of the session.
  void BroadcastSessionDone(const std::string& root_id, const std::string& session_key,
                            const std::string& request_id);
  // Marks the session replying with the message (SetPendingUserAt) and sends
  // "session.user_message" to its clients except excluded_client_id.
  void BroadcastSessionUserMessageAt(const std::string& root_id, const std::string& session_key,
                                     const std::string& session_type,
                                     const std::string& session_name,
                                     const PendingUserMessage& message,
                                     const std::string& excluded_client_id, bool queued,
                                     std::optional<int64_t> base_exchange_seq);
  // "session.queue.updated" {root_id, session_key, queue (null when empty), queue_frozen}.
  void BroadcastSessionQueueUpdated(const std::string& root_id, const std::string& session_key,
                                    const Queue& queue);
  // Writes one frame to conn through its queue and waits until it was written. With
  // encryption on, a frame for a client without an encryption session is dropped and counts
  // as written; "e2ee.error" frames are always plain.
  base::Status WriteJSON(const std::string& client_id, const std::shared_ptr<Connection>& conn,
                         const WSResponse& frame);
  static WSResponse BuildSessionUserMessageResponse(const std::string& root_id,
                                                    const std::string& session_key,
                                                    const std::string& session_type,
                                                    const std::string& session_name,
                                                    const PendingUserMessage& message, bool queued);

  // ---- pending sessions and queue ----

  struct ReserveResult {
    Queue queue;
    bool queued = false;
  };
  // Reserves the session for a turn (queued false), or queues the message when a reply runs
  // or an edit is in progress (which also freezes the queue).
  ReserveResult ReserveOrQueueSessionMessage(const std::string& root_id,
                                             const std::string& session_key,
                                             const std::string& session_title,
                                             QueuedUserMessage message);
  // A turn started: stores its user message (timestamp in UTC, now when zero) and starts a
  // new reply log with the base exchange count (0 unless given above 0).
  PendingUserMessage SetPendingUserAt(const std::string& root_id, const std::string& session_key,
                                      const std::string& session_title, PendingUserMessage message,
                                      std::optional<int64_t> base_exchange_seq);
  // Marks a session that has no user message of its own (a subagent's) as replying.
  void SetPendingReply(const std::string& root_id, const std::string& session_key,
                       const std::string& session_title);
  Queue RemoveQueuedSessionMessage(const std::string& session_key, const std::string& id);
  Queue UpdateQueuedSessionMessage(const std::string& session_key, const std::string& id,
                                   const std::string& content);
  // (queue, frozen): false for no state or an empty queue.
  std::pair<Queue, bool> FreezeQueuedSessionMessages(const std::string& session_key);
  // (queue, changed).
  std::pair<Queue, bool> UnfreezeQueuedSessionMessages(const std::string& session_key);
  struct PopResult {
    std::optional<QueuedUserMessage> message;
    Queue queue;
    bool taken = false;
  };
  // Takes the message with the id (the first unless frozen when empty) and marks the session
  // active; nothing while a reply runs or an edit is in progress.
  PopResult PopQueuedSessionMessage(const std::string& session_key, const std::string& id);
  std::pair<Queue, bool> PromoteQueuedSessionMessage(const std::string& session_key,
                                                     const std::string& id);
  bool IsSessionReplying(const std::string& session_key) const;
  struct QueueSnapshot {
    std::string root_id;
    Queue queue;
    bool frozen = false;
  };
  QueueSnapshot GetQueueSnapshot(const std::string& session_key) const;
  struct PendingSnapshot {
    std::string root_id, session_title, summary;
    base::Time updated_at;
  };
  PendingSnapshot PendingSessionSnapshot(const std::string& session_key) const;
  std::optional<session::Exchange> GetPendingUserExchange(const std::string& session_key);

  // Session history edits (the owner of the sessions' turns, SessionTurns, hands them over).
  bool BeginSessionEdit(const std::string& session_key);
  void FinishSessionEdit(const std::string& session_key, bool activate);

  // ---- reply log and replay ----

  // Logs one event of the session's reply and returns it with its new cursor.
  StreamEvent AppendReplyEvent(const std::string& session_key, const std::string& type,
                               SharedJson data);
  // Binds the client to the session and replays the session to it from the cursor: the
  // queue, the missed events, then the completion; the client then receives the session's
  // events live. The binding and the start of the replay happen under one hold of the lock,
  // so no live event reaches the client before its replay. Blocks until done.
  void ReplayPending(const std::string& root_id, const std::string& client_id,
                     const std::string& session_key, const std::string& cursor);
  bool HasReplayClients(const std::string& session_key) const;
  // How many replays have begun since the hub was made.
  uint64_t ReplaysBegun() const;
  // Ends the session's reply; waits (bounded) for clients replaying it.
  void ClearSessionPending(const std::string& session_key);
  std::vector<ReplyingSessionState> ListReplyingSessions() const;

 private:
  class Outbox;
  struct PendingState;
  // One client's replay of one session. A replay follows the log of one reply (generation);
  // when the session starts a new log meanwhile, the replay goes on from that log's start.
  struct ReplayState {
    bool live = false;
    uint64_t last_event_seq = 0;
    uint64_t generation = 0;
    uint64_t serial = 0;  // tells this replay from a later one of the same client and session
  };
  struct Completed {
    std::string request_id;
    base::Time completed;
  };

  std::shared_ptr<Outbox> OutboxOf(const std::string& client_id) const;
  std::shared_ptr<Outbox> MakeOutboxLocked(const std::string& client_id,
                                           const std::shared_ptr<Connection>& conn);
  // Queues the frame text, waiting for room while the connection keeps taking frames; false
  // when the frame was not queued or the connection was closed meanwhile.
  bool Enqueue(const std::shared_ptr<Outbox>& box, const std::string& client_id,
               std::shared_ptr<const std::string> text, bool always_plain);
  // SendToClient that says whether the frame was queued.
  bool QueueToClient(const std::string& client_id, const WSResponse& frame);
  enum class ReplaySend { kQueued, kSuperseded, kGone };
  // Queues a frame of the client's replay numbered serial, unless a later replay of the same
  // client and session has taken over: the check and the queueing happen under one hold of the
  // lock that a takeover needs, so that nothing of a superseded replay follows the later one's
  // frames.
  ReplaySend QueueReplayFrame(const std::string& client_id, const std::string& session_key,
                              uint64_t serial, const WSResponse& frame);
  void SendFrameTo(const std::vector<std::string>& client_ids, const WSResponse& frame);
  PendingState& StateLocked(const std::string& session_key);
  PendingState* FindStateLocked(const std::string& session_key);
  const PendingState* FindStateLocked(const std::string& session_key) const;
  Queue EnqueueSessionMessageLocked(const std::string& root_id, const std::string& session_key,
                                    const std::string& session_title, QueuedUserMessage message);
  StreamEvent AppendReplyEventLocked(const std::string& session_key, const std::string& type,
                                     SharedJson data);
  void ClearReplayStatesLocked(const std::string& session_key);
  bool IsReplayClientLocked(const std::string& client_id, const std::string& session_key) const;
  // (events, done) of the client's next replay step, the replay numbered serial; done with
  // *superseded set when a later replay of the same client and session has taken over.
  std::pair<std::vector<StreamEvent>, bool> NextReplayStepLocked(const std::string& client_id,
                                                                 const std::string& session_key,
                                                                 uint64_t serial, bool* superseded);
  void BindSessionClientLocked(const std::string& session_key, const std::string& client_id);
  std::vector<std::string> SessionClientIDsLocked(const std::string& session_key,
                                                  bool skip_replaying) const;

  e2ee::Manager* const e2ee_;
  const HubOptions opts_;

  mutable std::shared_mutex mu_;  // guards every map below; never held while a frame is written
  std::unordered_map<std::string, std::shared_ptr<Connection>> clients_;
  std::unordered_map<const Connection*, std::shared_ptr<Outbox>> outboxes_;
  std::unordered_map<std::string, std::set<std::string>> session_clients_;
  std::unordered_map<std::string, std::unique_ptr<PendingState>> pending_;
  std::map<std::string, ReplayState> replay_states_;  // "<client id>::<session key>"
  std::unordered_map<std::string, Completed> completed_;
  std::unordered_map<std::string, bool> edits_;
  uint64_t next_generation_ = 0;
  uint64_t next_replay_serial_ = 0;
};

}  // namespace velnor::api
