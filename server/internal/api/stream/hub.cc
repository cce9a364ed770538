// Stream hub: connections and their writers, bindings, frames and broadcasts.
#include "server/internal/api/stream/hub.h"

#include <boost/json.hpp>

#include <future>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "lib/net/websocket.h"
#include "server/internal/api/stream/hub_internal.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

const base::Error kErrConnectionClosed = base::NewError("connection closed");
const base::Error kErrQueueFull = base::NewError("outgoing queue full");

// Bounds of one run of frames that a writer takes from its queue and writes at once: a frame
// whose sender waits for the outcome waits for at most this much ahead of it. (The write and
// stall deadlines run from the last bytes out, not from the run's start, so a slow link
// is not given up however long a run takes it.) A single larger frame still goes alone.
constexpr size_t kMaxRunFrames = 512;
constexpr size_t kMaxRunBytes = 1u << 20;

class WebSocketConn final : public Connection {
 public:
  explicit WebSocketConn(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Status WriteText(const base::Context& ctx, std::string_view data) override {
    return ws_->WriteText(ctx, data);
  }
  void WriteTextsAsync(std::span<const std::string_view> data, base::Duration timeout,
                       std::function<void(base::Status)> done) override {
    ws_->WriteMessagesAsync(net::MessageType::kText, data,
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                            std::move(done));
  }
  std::chrono::steady_clock::time_point LastWritten() const override { return ws_->LastWritten(); }
  void Abort() override { ws_->Abort(); }
  void CloseWith(int code, std::string_view reason, base::Duration timeout) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    (void)ws_->CloseNow(ctx, code, reason, ms);
    cancel();
  }

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

std::shared_ptr<const std::string> FrameText(const WSResponse& frame) {
  return std::make_shared<const std::string>(
      base::json::Write(ToJson(frame), {.escape_html = true}));
}

}  // namespace

void Connection::WriteTextsAsync(std::span<const std::string_view> data, base::Duration timeout,
                                 std::function<void(base::Status)> done) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Status st;
  for (std::string_view d : data) {
    if (st = WriteText(ctx, d); !st) break;
  }
  cancel();
  done(st);
}

std::shared_ptr<Connection> WebSocketConnection(std::shared_ptr<net::WebSocket> ws) {
  return std::make_shared<WebSocketConn>(std::move(ws));
}

SharedJson MakeJson(boost::json::value v) {
  return std::make_shared<const boost::json::value>(std::move(v));
}

template <class V>
void Describe(V& v, WSResponseError& r) {
  v.Field("code", r.code);
  v.Field("message", r.message);
}

// Frames and events are only written; their shared payloads are copied in as they are.
template <class V>
void Describe(V& v, WSResponse& r) {
  v.OmitEmpty("id", r.id);
  v.Field("type", r.type);
  if constexpr (V::kWriting)
    v.object()["payload"] = r.payload ? *r.payload : boost::json::value(nullptr);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Describe(V& v, StreamEvent& r) {
  v.Field("type", r.type);
  if constexpr (V::kWriting) {
    if (r.data && !r.data->is_null()) v.object()["data"] = *r.data;
  }
  v.OmitEmpty("event_cursor", r.event_cursor);
}

VELNOR_JSON_WRITER(WSResponse);
VELNOR_JSON_WRITER(StreamEvent);

template <class V>
void Describe(V& v, PendingUserMessage& r) {
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("mode", r.mode);
  v.OmitEmpty("effort", r.effort);
  v.OmitEmpty("fast_service", r.fast_service);
  v.OmitEmpty("plan_mode", r.plan_mode);
  v.Field("content", r.content);
  v.Field("timestamp", r.timestamp);
}

// The message's keys follow the id at the same level; the client context is never written.
template <class V>
void Describe(V& v, QueuedUserMessage& r) {
  v.Field("id", r.id);
  Describe(v, r.message);
}

template <class V>
void Describe(V& v, ReplyingSessionState& r) {
  v.Field("rootId", r.root_id);
  v.Field("sessionKey", r.session_key);
  v.Field("sessionTitle", r.session_title);
  v.Field("status", r.status);
  v.Field("summary", r.summary);
  v.Field("updatedAt", r.updated_at);
}

boost::json::object ToJson(const PendingUserMessage& m) { return base::json::RecordObject(m); }
boost::json::object ToJson(const QueuedUserMessage& m) { return base::json::RecordObject(m); }
boost::json::object ToJson(const ReplyingSessionState& s) { return base::json::RecordObject(s); }

// ---- Outbox ----

// One run of frames handed to the connection: the items (for their senders' outcomes), the
// texts as written (sealed per client when encryption is on), and a sealing error that ends
// the connection once the frames before it went out.
struct StreamHub::Outbox::Run {
  std::vector<Item> items;
  std::vector<std::string_view> out;
  std::vector<std::string> envelopes;
  base::Status sealed;
};

StreamHub::Outbox::Outbox(std::shared_ptr<Connection> conn, e2ee::Manager* e2ee,
                          const HubOptions& opts)
    : conn_(std::move(conn)), e2ee_(e2ee), opts_(opts) {}

StreamHub::Outbox::~Outbox() = default;

bool StreamHub::Outbox::OverLocked() const {
  return items_.size() > opts_.max_queued_frames ||
         (items_.size() > 1 && bytes_ > opts_.max_queued_bytes);
}

bool StreamHub::Outbox::Push(Item item, bool* kick_later, bool* over) {
  std::unique_lock lock(mu_);
  if (dead_) return false;
  // An idle connection had nothing to take: its stall, if any, starts now.
  if (!writing_) last_taken_ = std::chrono::steady_clock::now();
  bytes_ += item.text->size();
  items_.push_back(std::move(item));
  const bool past = OverLocked();
  if (over) *over = past;
  if (!writing_) {
    if (kick_later) {
      *kick_later = true;
      return true;
    }
    writing_ = true;
    StartRunLocked(lock);
  } else {
    lock.unlock();
  }
  if (past && !over) return WaitForRoom();
  return true;
}

bool StreamHub::Outbox::WaitForRoom() {
  std::unique_lock lock(mu_);
  while (!dead_ && OverLocked()) {
    // Progress is a run starting or bytes of the run on the wire going out: a client that
    // reads a long run slowly is still reading.
    auto deadline = std::max(last_taken_, conn_->LastWritten()) + opts_.stall_timeout;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Nothing taken or written for the stall timeout: a client that does not read at all
      // loses its connection rather than holding up the others.
      dead_ = true;
      FailPendingLocked(kErrQueueFull);
      cv_.notify_all();
      lock.unlock();
      conn_->Abort();  // also ends a write in progress
      return false;
    }
    ++room_waiters_;
    cv_.wait_until(lock, deadline);
    --room_waiters_;
  }
  return !dead_;
}

void StreamHub::Outbox::Kick() {
  std::unique_lock lock(mu_);
  if (writing_ || dead_ || items_.empty()) return;
  writing_ = true;
  StartRunLocked(lock);
}

void StreamHub::Outbox::StartRunLocked(std::unique_lock<std::mutex>& lock) {
  auto run = std::make_shared<Run>();
  // Everything queued meanwhile goes in one write; a frame whose sender waits for the outcome
  // ends the run, so that the outcome is its own.
  size_t bytes = 0;
  while (!items_.empty() && run->items.size() < kMaxRunFrames &&
         (run->items.empty() || bytes + items_.front().text->size() <= kMaxRunBytes)) {
    bytes += items_.front().text->size();
    run->items.push_back(std::move(items_.front()));
    items_.pop_front();
    if (run->items.back().done) break;
  }
  bytes_ -= bytes;
  last_taken_ = std::chrono::steady_clock::now();
  if (room_waiters_ > 0) cv_.notify_all();
  preparing_ = true;
  lock.unlock();

  const bool encrypt = e2ee::Enabled(e2ee_);
  run->out.reserve(run->items.size());
  if (encrypt) run->envelopes.reserve(run->items.size());
  for (const Item& item : run->items) {
    if (!encrypt || item.always_plain) {
      run->out.push_back(*item.text);
      continue;
    }
    auto session = e2ee_->SessionForClient(item.client_id);
    if (!session) continue;  // no live encryption session: dropped, as if written
    auto enc = e2ee::EncryptBytes(session->key, *item.text, session->nonces.get());
    if (!enc) {
      // The frames before it still go out; the connection is then given up.
      run->sealed = base::Unexpected(enc.error());
      break;
    }
    run->out.push_back(run->envelopes.emplace_back(e2ee::EncodeEnvelope(*enc)));
  }

  lock.lock();
  preparing_ = false;
  if (stopped_) cv_.notify_all();
  lock.unlock();
  if (run->out.empty()) return RunDone(run, {});
  conn_->WriteTextsAsync(
      run->out, opts_.write_timeout,
      [self = shared_from_this(), run](base::Status st) { self->RunDone(run, std::move(st)); });
}

void StreamHub::Outbox::RunDone(const std::shared_ptr<Run>& run, base::Status st) {
  if (st && !run->sealed) st = run->sealed;
  for (Item& item : run->items) {
    if (item.done) item.done->set_value(st);
  }
  std::unique_lock lock(mu_);
  if (!st) {
    // A failed or stalled write: the connection is no use any more.
    writing_ = false;
    const bool close = !stopped_;
    dead_ = true;
    FailPendingLocked(kErrConnectionClosed);
    cv_.notify_all();
    lock.unlock();
    if (close) conn_->Abort();
    return;
  }
  if (dead_ || items_.empty()) {
    writing_ = false;
    return;
  }
  StartRunLocked(lock);
}

void StreamHub::Outbox::Kill() {
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    FailPendingLocked(kErrConnectionClosed);
    cv_.notify_all();
  }
  conn_->Abort();  // also ends a write in progress
}

void StreamHub::Outbox::Stop() {
  std::unique_lock lock(mu_);
  dead_ = stopped_ = true;
  FailPendingLocked(kErrConnectionClosed);
  cv_.notify_all();
  // A run being sealed uses the hub's encryption manager, which may go away after this.
  cv_.wait(lock, [&] { return !preparing_; });
}

void StreamHub::Outbox::FailPendingLocked(const base::Error& err) {
  for (Item& it : items_) {
    if (it.done) it.done->set_value(base::Unexpected(err));
  }
  items_.clear();
  bytes_ = 0;
}

// ---- StreamHub: clients, bindings and writes ----

StreamHub::StreamHub(e2ee::Manager* e2ee, HubOptions opts) : e2ee_(e2ee), opts_(opts) {}

StreamHub::~StreamHub() {
  std::unordered_map<const Connection*, std::shared_ptr<Outbox>> boxes;
  {
    std::unique_lock lock(mu_);
    boxes.swap(outboxes_);
  }
  for (auto& [conn, box] : boxes) box->Stop();
}

std::shared_ptr<StreamHub::Outbox> StreamHub::MakeOutboxLocked(
    const std::string&, const std::shared_ptr<Connection>& conn) {
  auto& slot = outboxes_[conn.get()];
  if (!slot) slot = std::make_shared<Outbox>(conn, e2ee_, opts_);
  return slot;
}

std::shared_ptr<Connection> StreamHub::RegisterClient(const std::string& client_id,
                                                      std::shared_ptr<Connection> conn) {
  if (base::TrimSpace(client_id).empty() || !conn) return nullptr;
  std::unique_lock lock(mu_);
  std::shared_ptr<Connection> old = clients_[client_id];
  clients_[client_id] = conn;
  MakeOutboxLocked(client_id, conn);
  return old == conn ? nullptr : old;
}

void StreamHub::UnregisterClient(const std::string& client_id,
                                 const std::shared_ptr<Connection>& conn) {
  if (base::TrimSpace(client_id).empty()) return;
  std::shared_ptr<Outbox> box;
  {
    std::unique_lock lock(mu_);
    if (auto it = outboxes_.find(conn.get()); it != outboxes_.end()) {
      box = std::move(it->second);
      outboxes_.erase(it);
    }
    auto it = clients_.find(client_id);
    if (it != clients_.end() && it->second == conn) {
      clients_.erase(it);
      for (auto s = session_clients_.begin(); s != session_clients_.end();) {
        s->second.erase(client_id);
        s = s->second.empty() ? session_clients_.erase(s) : std::next(s);
      }
      std::string prefix = client_id + "::";
      for (auto r = replay_states_.lower_bound(prefix);
           r != replay_states_.end() && r->first.starts_with(prefix);) {
        r = replay_states_.erase(r);
      }
    }
  }
  if (box) box->Stop();  // joins the writer, outside the hub lock
}

void StreamHub::BindSessionClient(const std::string& session_key, const std::string& client_id) {
  std::unique_lock lock(mu_);
  BindSessionClientLocked(session_key, client_id);
}

void StreamHub::BindSessionClientLocked(const std::string& session_key,
                                        const std::string& client_id) {
  if (base::TrimSpace(session_key).empty() || base::TrimSpace(client_id).empty()) return;
  if (!clients_.contains(client_id)) return;
  session_clients_[session_key].insert(client_id);
}

std::vector<std::string> StreamHub::SessionClientIDsLocked(const std::string& session_key,
                                                           bool skip_replaying) const {
  std::vector<std::string> ids;
  auto it = session_clients_.find(session_key);
  if (it == session_clients_.end()) return ids;
  for (const std::string& id : it->second) {
    if (!clients_.contains(id)) continue;
    if (skip_replaying && IsReplayClientLocked(id, session_key)) continue;
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> StreamHub::GetSessionClientIDs(const std::string& session_key,
                                                        bool skip_replaying) const {
  if (base::TrimSpace(session_key).empty()) return {};
  std::shared_lock lock(mu_);
  return SessionClientIDsLocked(session_key, skip_replaying);
}

std::vector<std::string> StreamHub::GetAllClientIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, conn] : clients_) ids.push_back(id);
  return ids;
}

std::shared_ptr<StreamHub::Outbox> StreamHub::OutboxOf(const std::string& client_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return nullptr;
  auto box = outboxes_.find(it->second.get());
  return box == outboxes_.end() ? nullptr : box->second;
}

bool StreamHub::Enqueue(const std::shared_ptr<Outbox>& box, const std::string& client_id,
                        std::shared_ptr<const std::string> text, bool always_plain) {
  if (!box) return false;
  bool over = false;
  if (!box->Push({.client_id = client_id, .text = std::move(text), .always_plain = always_plain},
                 nullptr, &over)) {
    return false;
  }
  return !over || box->WaitForRoom();
}

void StreamHub::SendToClient(const std::string& client_id, const WSResponse& frame) {
  (void)QueueToClient(client_id, frame);
}

bool StreamHub::QueueToClient(const std::string& client_id, const WSResponse& frame) {
  if (base::TrimSpace(client_id).empty()) return false;
  // Sends of one client come from a replay or a single request; waiting for room here holds
  // up only that caller.
  return Enqueue(OutboxOf(client_id), client_id, FrameText(frame), frame.type == "e2ee.error");
}

StreamHub::ReplaySend StreamHub::QueueReplayFrame(const std::string& client_id,
                                                  const std::string& session_key, uint64_t serial,
                                                  const WSResponse& frame) {
  auto text = FrameText(frame);
  std::shared_ptr<Outbox> box;
  bool kick = false, over = false;
  {
    // Shared: pushes to one outbox are serialised by the outbox; a takeover, which writes the
    // replay's serial, waits for this hold to end.
    std::shared_lock lock(mu_);
    auto rs = replay_states_.find(ReplayKey(client_id, session_key));
    if (rs != replay_states_.end() && rs->second.serial != serial) return ReplaySend::kSuperseded;
    auto c = clients_.find(client_id);
    if (c == clients_.end()) return ReplaySend::kGone;
    auto b = outboxes_.find(c->second.get());
    if (b == outboxes_.end()) return ReplaySend::kGone;
    box = b->second;
    if (!box->Push({.client_id = client_id, .text = std::move(text)}, &kick, &over)) {
      return ReplaySend::kGone;
    }
  }
  if (kick) box->Kick();
  if (over && !box->WaitForRoom()) return ReplaySend::kGone;
  return ReplaySend::kQueued;
}

void StreamHub::SendFrameTo(const std::vector<std::string>& client_ids, const WSResponse& frame) {
  if (client_ids.empty()) return;
  auto text = FrameText(frame);
  bool plain = frame.type == "e2ee.error";
  std::vector<std::shared_ptr<Outbox>> full;
  {
    net::WriteBatch batch;  // nothing here waits for a write
    for (const std::string& id : client_ids) {
      auto box = OutboxOf(id);
      bool over = false;
      if (box &&
          box->Push({.client_id = id, .text = text, .always_plain = plain}, nullptr, &over) &&
          over) {
        full.push_back(std::move(box));
      }
    }
  }
  // After the batch, whose hand-offs start the runs waited for.
  for (const auto& box : full) (void)box->WaitForRoom();
}

void StreamHub::BroadcastAll(const WSResponse& frame) { SendFrameTo(GetAllClientIDs(), frame); }

void StreamHub::BroadcastSessionStream(const std::string& root_id, const std::string& session_key,
                                       const std::optional<StreamEvent>& event) {
  if (!event) return;
  // Logging the event, choosing its live recipients and queueing it happen under one hold of
  // the lock, the same hold in which a replay decides that it has caught up: every client gets
  // the event exactly once, by replay or live, and in cursor order.
  std::unique_lock lock(mu_);
  StreamEvent logged = AppendReplyEventLocked(session_key, event->type, event->data);
  std::vector<std::string> ids = SessionClientIDsLocked(session_key, true);
  if (ids.empty()) return;
  boost::json::object payload{
      {"root_id", root_id}, {"session_key", session_key}, {"event", ToJson(logged)}};
  auto text = FrameText({.type = "session.stream", .payload = MakeJson(std::move(payload))});
  // Idle connections start their runs once the hub lock is released, so that handing the runs
  // to their I/O threads does not hold up the hub.
  std::vector<std::shared_ptr<Outbox>> kick, full;
  for (const std::string& id : ids) {
    auto box = outboxes_.find(clients_.at(id).get());
    if (box == outboxes_.end()) continue;
    bool kick_later = false, over = false;
    (void)box->second->Push({.client_id = id, .text = text}, &kick_later, &over);
    if (kick_later) kick.push_back(box->second);
    if (over) full.push_back(box->second);
  }
  lock.unlock();
  {
    // One hand-off per I/O thread rather than per connection; nothing here waits for a write.
    net::WriteBatch batch;
    for (const auto& box : kick) box->Kick();
  }
  // The event is queued everywhere, in order; a client that is behind but reading now holds
  // the agent's events back to its pace, one that reads nothing is closed after its stall.
  for (const auto& box : full) (void)box->WaitForRoom();
}

void StreamHub::BroadcastSessionDone(const std::string& root_id, const std::string& session_key,
                                     const std::string& request_id) {
  {
    std::unique_lock lock(mu_);
    completed_[session_key] = {request_id, base::Time::Now()};
  }
  SendFrameTo(GetSessionClientIDs(session_key, false),
              {.id = request_id,
               .type = "session.done",
               .payload = MakeJson(
                   boost::json::object{{"root_id", root_id}, {"session_key", session_key}})});
}

WSResponse StreamHub::BuildSessionUserMessageResponse(const std::string& root_id,
                                                      const std::string& session_key,
                                                      const std::string& session_type,
                                                      const std::string& session_name,
                                                      const PendingUserMessage& m, bool queued) {
  std::string ts = m.timestamp.Format();
  boost::json::object session{{"key", session_key},
                              {"type", session_type},
                              {"agent", m.agent},
                              {"model", m.model},
                              {"mode", m.mode},
                              {"effort", m.effort},
                              {"fast_service", m.fast_service},
                              {"plan_mode", m.plan_mode},
                              {"created_at", ts},
                              {"updated_at", ts}};
  if (!base::TrimSpace(session_name).empty()) session["name"] = session_name;
  boost::json::object exchange{
      {"role", "user"},       {"agent", m.agent},
      {"model", m.model},     {"mode", m.mode},
      {"effort", m.effort},   {"fast_service", m.fast_service},
      {"content", m.content}, {"timestamp", ts},
      {"queued", queued},     {"queue_state", queued ? "dequeued" : "active"}};
  return {.type = "session.user_message",
          .payload = MakeJson(boost::json::object{{"root_id", root_id},
                                                  {"session_key", session_key},
                                                  {"session", std::move(session)},
                                                  {"exchange", std::move(exchange)}})};
}

void StreamHub::BroadcastSessionUserMessageAt(
    const std::string& root_id, const std::string& session_key, const std::string& session_type,
    const std::string& session_name, const PendingUserMessage& message,
    const std::string& excluded_client_id, bool queued, std::optional<int64_t> base_exchange_seq) {
  PendingUserMessage stored =
      SetPendingUserAt(root_id, session_key, session_name, message, base_exchange_seq);
  WSResponse frame = BuildSessionUserMessageResponse(root_id, session_key, session_type,
                                                     session_name, stored, queued);
  std::vector<std::string> ids = GetSessionClientIDs(session_key, false);
  std::erase(ids, excluded_client_id);
  SendFrameTo(ids, frame);
}

void StreamHub::BroadcastSessionQueueUpdated(const std::string& root_id,
                                             const std::string& session_key, const Queue& queue) {
  bool frozen = GetQueueSnapshot(session_key).frozen;
  boost::json::value q = nullptr;
  if (!queue.empty()) {
    boost::json::array arr;
    for (const QueuedUserMessage& m : queue) arr.push_back(ToJson(m));
    q = std::move(arr);
  }
  SendFrameTo(GetSessionClientIDs(session_key, false),
              {.type = "session.queue.updated",
               .payload = MakeJson(boost::json::object{{"root_id", root_id},
                                                       {"session_key", session_key},
                                                       {"queue", std::move(q)},
                                                       {"queue_frozen", frozen}})});
}

base::Status StreamHub::WriteJSON(const std::string& client_id,
                                  const std::shared_ptr<Connection>& conn,
                                  const WSResponse& frame) {
  if (!conn) return {};
  std::shared_ptr<Outbox> box;
  {
    std::shared_lock lock(mu_);
    auto it = outboxes_.find(conn.get());
    if (it != outboxes_.end()) box = it->second;
  }
  auto text = FrameText(frame);
  bool plain = frame.type == "e2ee.error";
  if (!box) {
    // A connection the hub does not hold (not registered yet, or already gone): written at
    // once on this thread, with the same rules.
    auto one_off = std::make_shared<Outbox>(conn, e2ee_, opts_);
    auto done = std::make_shared<std::promise<base::Status>>();
    auto result = done->get_future();
    if (!one_off->Push({client_id, text, plain, done})) {
      return base::Unexpected(kErrConnectionClosed);
    }
    return result.get();
  }
  auto done = std::make_shared<std::promise<base::Status>>();
  auto result = done->get_future();
  if (!box->Push({client_id, text, plain, done})) return base::Unexpected(kErrConnectionClosed);
  return result.get();
}

}  // namespace velnor::api
