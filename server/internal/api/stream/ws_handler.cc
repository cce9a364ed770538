// The "/ws" handler: upgrade and proof, one connection per client id, the bounds of open
// connections, pings and the read deadline on the I/O thread, request decoding and dispatch on
// the connection's serial executor, and the small answers.
#include <boost/json.hpp>

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"
#include "lib/net/http.h"
#include "lib/net/proxy.h"
#include "lib/net/websocket.h"
#include "server/internal/api/http/remote_access.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/stream/internal/ws_internal.h"
#include "server/internal/api/stream/session_turns.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {

namespace {

// How long ReserveClientRequest remembers an id; the same id sent later than that counts as a new
// request.
constexpr auto kRequestMemory = std::chrono::hours(24);

// The path and query that the upgrade's proof covers: the decoded path, then the query without
// the proof's own parameters, keys in byte order, form-encoded.
std::string WSProofPath(const net::Request& req) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& kv : req.QueryParams()) {
    if (kv.first == "e2ee_ts" || kv.first == "e2ee_proof") continue;
    params.push_back(kv);
  }
  // Only keys are compared, and the sort is stable, so values of a repeated key stay in the order
  // of the request. For example "/ws?z=1&client_id=c&e2ee_ts=5" gives "/ws?client_id=c&z=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = req.path();
  if (params.empty()) return out;
  out += "?";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += "&";
    out += net::QueryEscape(params[i].first) + "=" + net::QueryEscape(params[i].second);
  }
  return out;
}

// The peer's address without the port ("127.0.0.1:5000" -> "127.0.0.1", "[::1]:5" -> "::1").
std::string PeerHost(const std::string& remote) {
  auto hp = net::SplitHostPort(remote);
  return hp ? hp->host : remote;
}

// A client's connection as the hub holds it from just before its upgrade is answered: what the
// hub writes meanwhile waits here and goes out first, in order, once the WebSocket is there, so
// that a client hears everything published after it read the answer.
class HeldConnection final : public Connection {
 public:
  // From here on writes go to conn, after the ones held so far; null when the upgrade failed,
  // and what was held fails.
  void Attach(std::shared_ptr<Connection> conn) {
    // Each round either finds nothing held and attaches, or takes the whole batch and sends it
    // with the lock released. attached_ stays false until a round finds held_ empty, so a new
    // write can't overtake an older one that is still held.
    while (true) {
      std::vector<HeldRun> runs;
      bool aborted = false;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) {
          conn_ = conn;
          attached_ = true;
          // Read under the same lock that sets conn_. An Abort before this point found no
          // connection and left only the flag, so Attach has to abort conn itself; a later Abort
          // finds conn_.
          aborted = aborted_;
        } else {
          runs.swap(held_);
        }
      }
      if (runs.empty()) {
        if (aborted && conn) conn->Abort();
        return;
      }
      // Writes that come meanwhile are held behind these, and sent by the next round.
      for (HeldRun& r : runs) Send(conn.get(), r);
    }
  }

  base::Status WriteText(const base::Context& ctx, std::string_view data) override {
    if (std::shared_ptr<Connection> conn = Attached()) return conn->WriteText(ctx, data);
    // The text outlives a caller that gives up before the connection takes it.
    auto text = std::make_shared<std::string>(data);
    // The view points into *text, and the callback holds both, so the bytes stay valid until done
    // as a held run requires.
    auto views = std::make_shared<std::vector<std::string_view>>(1, *text);
    // With room for one status, the callback can leave its result without a reader, even after the
    // caller has gone.
    auto outcome = std::make_shared<base::Chan<base::Status>>(1);
    WriteTextsAsync(*views, base::Duration::zero(),
                    [text, views, outcome](base::Status st) { (void)outcome->TrySend(st); });
    // If ctx ends first, its error is returned, but the write stays queued and may still go out
    // later.
    auto got = outcome->Recv(ctx);
    if (!got) return base::Unexpected(got.error());
    return got->value_or(base::Unexpected(net::kErrWebSocketClosed));
  }
  void WriteTextsAsync(std::span<const std::string_view> data, base::Duration timeout,
                       std::function<void(base::Status)> done) override {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (!attached_ && !aborted_) {
        held_.push_back({{data.begin(), data.end()}, timeout, std::move(done)});
        return;
      }
      conn = conn_;
    }
    // Sent with mu_ released, because done may run at once and call back into this object. After
    // an Abort before Attach conn is null here, and the run fails instead of being held.
    HeldRun run{{data.begin(), data.end()}, timeout, std::move(done)};
    Send(conn.get(), run);
  }
  std::chrono::steady_clock::time_point LastWritten() const override {
    std::shared_ptr<Connection> conn = Attached();
    return conn ? conn->LastWritten() : std::chrono::steady_clock::time_point();
  }
  void Abort() override {
    std::vector<HeldRun> runs;
    std::shared_ptr<Connection> conn;
    {
      // The held runs are taken under the lock, so a concurrent Attach can't also send them, and
      // each done is called from one side only.
      std::lock_guard lock(mu_);
      aborted_ = true;
      conn = conn_;
      runs.swap(held_);
    }
    if (conn) conn->Abort();
    for (HeldRun& r : runs) Send(nullptr, r);
  }
  // Before Attach there is no WebSocket to carry a close frame, so code and reason are dropped:
  // the held writes fail, and the connection is aborted as soon as it is attached.
  void CloseWith(int code, std::string_view reason, base::Duration timeout) override {
    if (std::shared_ptr<Connection> conn = Attached())
      return conn->CloseWith(code, reason, timeout);
    Abort();
  }

 private:
  // The arguments of one WriteTextsAsync call, kept together so that its texts go out as one run.
  struct HeldRun {
    std::vector<std::string_view> data;  // valid until done
    base::Duration timeout;
    std::function<void(base::Status)> done;
  };
  static void Send(Connection* conn, HeldRun& r) {
    if (conn == nullptr) return r.done(base::Unexpected(net::kErrWebSocketClosed));
    conn->WriteTextsAsync(r.data, r.timeout, std::move(r.done));
  }
  std::shared_ptr<Connection> Attached() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  // Guards the fields below. It is released before calling a connection's write, abort or close
  // and before any done callback.
  mutable std::mutex mu_;
  // Kept apart from conn_ because a failed upgrade attaches null: holding ends, and later writes
  // fail instead of waiting forever.
  bool attached_ = false;
  bool aborted_ = false;
  std::shared_ptr<Connection> conn_;
  std::vector<HeldRun> held_;
};

}  // namespace

// Without turns the handler makes and owns its own; a given one is only borrowed and must outlive
// the handler. turns_ reads own_turns_, so own_turns_ must come first in the class's member order.
WSHandler::WSHandler(StreamHub* hub, LiveContext* ctx, e2ee::Manager* e2ee, WSHandlerOptions opts,
                     SessionTurns* turns)
    : hub_(hub),
      ctx_(ctx),
      e2ee_(e2ee),
      opts_(opts),
      fanout_(hub, ctx),
      own_turns_(turns == nullptr ? std::make_unique<SessionTurns>(hub, ctx) : nullptr),
      turns_(turns != nullptr ? turns : own_turns_.get()),
      listener_gate_(std::make_shared<ListenerGate>()),
      request_pool_(std::make_unique<base::ThreadPool>(opts.request_threads)) {}

WSHandler::~WSHandler() {
  {
    std::unique_lock lock(listener_gate_->mu);
    listener_gate_->open = false;
  }
  // Every connection's end runs on the request threads; wait for those, then for the threads.
  std::set<std::shared_ptr<WSConn>> open;
  {
    std::lock_guard lock(conns_mu_);
    open = conns_;
  }
  // Works on a copy of the set, because EndConnection needs conns_mu_ to erase itself. The abort
  // makes the pending read fail, which leads through ReadNext to EndConnection and so to the empty
  // set awaited below.
  for (const auto& c : open) c->ws->Abort();
  open.clear();
  {
    std::unique_lock lock(conns_mu_);
    conns_cv_.wait(lock, [&] { return conns_.empty(); });
  }
  request_pool_.reset();
  threads_.Close();
}

void WSHandler::Spawn(std::function<void()> fn) { threads_.Go(std::move(fn)); }

// The checks run from client id (400) through proof or remote address (401, 403) to the limits
// (429). Up to there a refusal has nothing to undo; once a place is reserved, each way out must
// release it, either here when the upgrade fails or in EndConnection.
void WSHandler::ServeHTTP(net::Request& req, net::Response& resp) {
  RegisterListeners();
  std::string client_id(base::TrimSpace(req.Query("client_id")));
  if (client_id.empty()) {
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.SetStatus(400);
    resp.Write("client_id required\n");
    return;
  }
  if (e2ee::Enabled(e2ee_)) {
    std::string path = WSProofPath(req);
    auto checked = e2ee_->CheckRequestProof({.client_id = client_id,
                                             .method = req.method(),
                                             .path = path,
                                             .timestamp = req.Query("e2ee_ts"),
                                             .proof = req.Query("e2ee_proof"),
                                             .opens_channel = true});
    if (!checked) {
      RespondError(resp, 401, checked.error());
      return;
    }
  } else if (IsRemoteRequest(req)) {
    // As on the protected HTTP routes: without encryption only this machine may connect, since
    // the socket runs agents and commands in the roots.
    RespondError(resp, 403, ErrInvalidRequest(kRemoteNeedsEncryption));
    return;
  }
  std::string peer = PeerHost(req.remote_addr());
  // The place is taken before the upgrade, not after it, so two upgrades at the same time can't
  // both get the last one.
  if (!ReserveConnection(client_id, peer, net::IsLoopbackHost(peer))) {
    refused_log_.Logf("[ws] refused client=%s remote=%s path=%s err=too many connections",
                      client_id, req.remote_addr(), req.path());
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.SetStatus(429);
    resp.Write("too many connections\n");
    return;
  }
  // The client is the hub's before it reads the answer: whatever is published once it has read
  // it (a change it makes over HTTP at once, say) reaches it, held until the WebSocket is there.
  auto held = std::make_shared<HeldConnection>();
  std::shared_ptr<Connection> old;
  bool registered = false;
  net::AcceptOptions accept;
  // Runs inside AcceptWebSocket, so capturing the locals by reference is fine. registered tells
  // the failure path below whether the hub already knows this client: an upgrade can fail before
  // or after this point.
  accept.before_answer = [&] {
    old = hub_->RegisterClient(client_id, held);
    registered = true;
  };
  auto accepted = net::AcceptWebSocket(req, resp, accept);
  // Called on both outcomes, since registering has already replaced the old connection. It does
  // nothing when the client had none.
  auto supersede = [&] {
    if (!old) return;
    base::Logf("[ws] superseded client=%s remote=%s path=%s", client_id, req.remote_addr(),
               req.path());
    // The close frame may wait for a peer that stopped reading: not on this thread.
    const auto timeout = opts_.control_write_timeout;
    if (!request_pool_->Submit(
            [old, timeout] { old->CloseWith(4000, "client_superseded", timeout); })) {
      old->CloseWith(4000, "client_superseded", timeout);  // no thread to spare: here, bounded
    }
  };
  if (!accepted) {
    if (registered) {
      // Ends the holding first, so that writes the hub made in the meantime get their error
      // instead of waiting.
      held->Attach(nullptr);
      hub_->UnregisterClient(client_id, held);
      supersede();  // the client was taken from it
    }
    ReleaseConnection(client_id, peer);
    return;
  }

  auto c = std::make_shared<WSConn>();
  c->client_id = client_id;
  c->remote = req.remote_addr();
  c->peer = std::move(peer);
  c->path = req.path();
  c->ws = std::make_shared<net::WebSocket>(std::move(*accepted));
  held->Attach(WebSocketConnection(c->ws));
  // The hub knows this client by held, not by the WebSocket connection inside it, so EndConnection
  // has to unregister this same object.
  c->conn = held;
  std::tie(c->ctx, c->cancel) = base::WithCancel(req.ctx());
  // The pool is shared by all connections, but this executor runs one connection's tasks one after
  // another, which keeps its messages in order.
  c->exec.emplace(request_pool_.get());
  {
    std::lock_guard lock(conns_mu_);
    // Has to come before ReadNext: EndConnection erases this entry, and an insert after that would
    // leave the destructor waiting for a connection that has already ended.
    conns_.insert(c);
  }
  base::Logf("[ws] connected client=%s remote=%s path=%s", c->client_id, c->remote, c->path);

  supersede();
  PushInitialAppUpdate(client_id);
  PushInitialGitHubImports(client_id);

  auto read_timeout = opts_.read_timeout;
  c->ws->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
  // The WebSocket stores this callback, so a shared pointer in it would keep the socket alive
  // through itself.
  std::weak_ptr<net::WebSocket> weak_ws = c->ws;
  c->ws->OnPong([weak_ws, read_timeout](std::string_view) {
    if (auto ws = weak_ws.lock()) {
      ws->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
    }
  });
  auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // The pong to each ping is what moves the read deadline on; messages don't. The interval
  // therefore has to be shorter than the read timeout: with a ping every 30 s and a timeout of 20
  // s, an idle connection would end before its first pong.
  c->ws->KeepAlive(ms(opts_.ping_interval), ms(opts_.control_write_timeout));
  ReadNext(c);
}

bool WSHandler::ReserveConnection(const std::string& client_id, const std::string& peer,
                                  bool loopback) {
  size_t peer_limit = loopback ? opts_.max_conns_per_loopback_peer : opts_.max_conns_per_peer;
  std::lock_guard lock(conns_mu_);
  // operator[] adds a zero entry for a new id or peer. A refusal removes such entries again, so
  // that refused attempts don't make the maps grow. With a client limit of 2, a third connection
  // finds 2 >= 2 and is refused with both counts unchanged.
  size_t& by_client = conns_by_client_[client_id];
  size_t& by_peer = conns_by_peer_[peer];
  if (by_client >= opts_.max_conns_per_client || by_peer >= peer_limit) {
    if (by_client == 0) conns_by_client_.erase(client_id);
    if (by_peer == 0) conns_by_peer_.erase(peer);
    return false;
  }
  ++by_client;
  ++by_peer;
  return true;
}

// Must be called once for each successful ReserveConnection; a second call would give away the
// place of another connection with the same id or peer. Entries are removed when they reach zero.
void WSHandler::ReleaseConnection(const std::string& client_id, const std::string& peer) {
  std::lock_guard lock(conns_mu_);
  if (auto it = conns_by_client_.find(client_id);
      it != conns_by_client_.end() && --it->second == 0) {
    conns_by_client_.erase(it);
  }
  if (auto it = conns_by_peer_.find(peer); it != conns_by_peer_.end() && --it->second == 0) {
    conns_by_peer_.erase(it);
  }
}

// Handles one message at a time: the next read is asked for only after HandleMessage returns, so a
// slow handler on the executor also holds up the reading. The callbacks hold c, which keeps the
// connection alive for as long as the loop runs.
void WSHandler::ReadNext(const std::shared_ptr<WSConn>& c) {
  c->ws->ReadAsync([this, c](base::Result<net::Message> msg) {
    if (!msg) {
      // Only the log line depends on the kind of error; a close by the peer and a failed or
      // timed-out read end the connection the same way.
      if (auto* ce = base::As<net::CloseError>(msg.error())) {
        base::Logf("[ws] read.closed client=%s remote=%s path=%s code=%d text=%q", c->client_id,
                   c->remote, c->path, ce->code(), ce->reason());
      } else {
        base::Logf("[ws] read.error client=%s remote=%s path=%s err=%v", c->client_id, c->remote,
                   c->path, msg.error());
      }
      // Requests still running see the end at once; the end itself comes after them.
      c->cancel();
      c->exec->Post([this, c] { EndConnection(c); });
      return;
    }
    // Moves the work off the thread that delivered the message, so decrypting, parsing and
    // handling don't delay other sockets there.
    c->exec->Post([this, c, text = std::move(msg->data)]() mutable {
      HandleMessage(c, std::move(text));
      ReadNext(c);
    });
  });
}

// Runs as the connection's last task. The entry in conns_ goes last, because the destructor takes
// an empty set to mean that no connection uses the handler any more.
void WSHandler::EndConnection(const std::shared_ptr<WSConn>& c) {
  hub_->UnregisterClient(c->client_id, c->conn);
  base::Logf("[ws] disconnected client=%s remote=%s path=%s", c->client_id, c->remote, c->path);
  c->ws->Abort();
  ReleaseConnection(c->client_id, c->peer);
  std::lock_guard lock(conns_mu_);
  conns_.erase(c);
  // Notified with the lock still held, so the destructor can't wake, finish and destroy the
  // condition variable while this call is using it.
  conns_cv_.notify_all();
}

void WSHandler::HandleMessage(const std::shared_ptr<WSConn>& c, std::string text) {
  const std::string& client_id = c->client_id;
  if (e2ee::Enabled(e2ee_)) {
    // Looked up for each frame instead of once per connection, so a frame is opened with the
    // session the manager has at that moment.
    auto sess = e2ee_->SessionForClient(client_id);
    if (!sess) {
      (void)WriteJSON(c,
                      {.type = "e2ee.error",
                       .payload = MakeJson(boost::json::object{{"code", sess.error().Message()}})});
      return;
    }
    auto env = e2ee::DecodeEnvelope(text);
    if (!env) {
      (void)WriteJSON(
          c,
          {.type = "e2ee.error",
           .payload = MakeJson(boost::json::object{{"code", e2ee::kErrSessionMissing.Message()}})});
      return;
    }
    // Comes before AcceptEnvelope sees the nonce, so a frame that doesn't decrypt can't use up the
    // nonce of a genuine one.
    auto plain = e2ee::DecryptBytes(sess->key, *env);
    if (!plain) {
      (void)WriteJSON(
          c,
          {.type = "e2ee.error",
           .payload = MakeJson(boost::json::object{{"code", e2ee::kErrProofInvalid.Message()}})});
      return;
    }
    // A frame is taken once: one the relay sends again (a cancel, a message) does nothing.
    if (auto once = e2ee_->AcceptEnvelope(*sess, env->nonce); !once) {
      (void)WriteJSON(c,
                      {.type = "e2ee.error",
                       .payload = MakeJson(boost::json::object{{"code", once.error().Message()}})});
      return;
    }
    text = std::move(*plain);
  }
  auto v = base::json::Parse(text, {.allow_invalid_utf8 = true});
  // Null when the text doesn't parse or isn't an object. Otherwise it points into v, which has to
  // live as long as o is used.
  const boost::json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
  // This and wrong_type dereference o without a check, so they may be called only once o is known
  // not to be null; the condition below tests that first. Both treat a JSON null as an absent
  // field: {"id":null} gives an empty id, while {"id":5} is an invalid request.
  auto field = [o](std::string_view key, boost::json::kind want) -> const boost::json::value* {
    auto it = o->find(key);
    if (it == o->end() || it->value().is_null()) return nullptr;
    return it->value().kind() == want ? &it->value() : nullptr;
  };
  auto wrong_type = [o](std::string_view key, boost::json::kind want) {
    auto it = o->find(key);
    return it != o->end() && !it->value().is_null() && it->value().kind() != want;
  };
  if (o == nullptr || wrong_type("id", boost::json::kind::string) ||
      wrong_type("type", boost::json::kind::string) ||
      wrong_type("payload", boost::json::kind::object)) {
    // The answer carries an empty id even if the frame had a readable one, so the client can't
    // match it to a request.
    SendError(c, "", "invalid_request", "invalid request");
    return;
  }
  // A missing field becomes an empty string; a frame without a type therefore passes the check
  // above and ends as method_not_found.
  auto str = [&](std::string_view key) {
    const auto* f = field(key, boost::json::kind::string);
    return f ? std::string(f->as_string()) : std::string();
  };
  Payload payload;
  if (const auto* p = field("payload", boost::json::kind::object)) payload = p->as_object();
  HandleRequest(c->ctx, c, str("id"), str("type"), std::move(payload));
}

std::span<const WSHandler::RequestRoute> WSHandler::RequestRoutes() {
  // The requests that may take long (a turn, a replay, an answer, a slash command) run on a
  // thread of their own; the others run in order on the connection's executor.
  static constexpr RequestRoute kRequestRoutes[] = {
      {"ping", [](WSHandler& h, const base::Context&, const std::shared_ptr<WSConn>& c,
                  const std::string& id, Payload&) { h.HandlePing(c, id); }},
      {"session.message",
       [](WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) {
         // The thread outlives this call, so everything but the handler is copied or moved into
         // it. The executor goes straight on to the next message, so a later session.cancel can be
         // handled before this one has got anywhere.
         h.Spawn([&h, ctx, c, id, p = std::move(p)] { h.HandleSessionMessage(ctx, c, id, p); });
       }},
      {"session.ready",
       [](WSHandler& h, const base::Context&, const std::shared_ptr<WSConn>& c, const std::string&,
          Payload& p) {
         // Takes only the client id, neither the connection nor its context, so the end of this
         // connection doesn't cancel the work through ctx.
         h.Spawn(
             [&h, client = c->client_id, p = std::move(p)] { h.HandleSessionReady(client, p); });
       }},
      {"session.cancel",
       [](WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) { h.HandleSessionCancel(ctx, c, id, p); }},
      {"session.queue.remove",
       [](WSHandler& h, const base::Context&, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) { h.HandleQueueRemove(c, id, p); }},
      {"session.queue.update",
       [](WSHandler& h, const base::Context&, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) { h.HandleQueueUpdate(c, id, p); }},
      {"session.queue.send_now",
       [](WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) { h.HandleQueueSendNow(ctx, c, id, p); }},
      {"session.plan_mode.set",
       [](WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) { h.HandlePlanModeSet(ctx, c, id, p); }},
      {"session.answer_question",
       [](WSHandler& h, const base::Context& ctx, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) {
         h.Spawn([&h, ctx, c, id, p = std::move(p)] { h.HandleAnswerQuestion(ctx, c, id, p); });
       }},
      {"session.slash_command.run",
       [](WSHandler& h, const base::Context&, const std::shared_ptr<WSConn>& c,
          const std::string& id, Payload& p) {
         // Gets the connection for its answer but not ctx, so a disconnect doesn't cancel the
         // command that way.
         h.Spawn([&h, c, id, p = std::move(p)] { h.HandleSlashCommandRun(c, id, p); });
       }},
  };
  // The table is static, so the returned span stays valid after the call.
  return kRequestRoutes;
}

std::span<const std::string_view> WSHandler::RequestTypes() {
  // Built from the route table on the first call, so a new route shows up here without a second
  // list to maintain.
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const RequestRoute& r : RequestRoutes()) out.push_back(r.type);
    return out;
  }();
  return types;
}

void WSHandler::HandleRequest(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                              const std::string& id, const std::string& type, Payload payload) {
  // The type must match exactly, case and spaces included. The payload is passed by reference so
  // that a route with its own thread can move it out.
  for (const RequestRoute& r : RequestRoutes()) {
    if (r.type == type) return r.run(*this, ctx, c, id, payload);
  }
  SendError(c, id, "method_not_found", "method not found");
}

// Answers on the connection's executor, so a handler that is slow there delays the pong. This is
// separate from the WebSocket pings, whose pongs move the read deadline.
void WSHandler::HandlePing(const std::shared_ptr<WSConn>& c, const std::string& id) {
  (void)WriteJSON(c,
                  {.id = id,
                   .type = "pong",
                   .payload = MakeJson(boost::json::object{{"ts", base::Time::Now().Format()}})});
}

void WSHandler::SendError(const std::shared_ptr<WSConn>& c, const std::string& id,
                          const std::string& code, const std::string& message) {
  (void)WriteJSON(c, {.id = id,
                      .type = "session.error",
                      .payload = MakeJson(boost::json::object{}),
                      .error = WSResponseError{code, message}});
}

void WSHandler::SendAccepted(const std::shared_ptr<WSConn>& c, const std::string& id,
                             const std::string& root_id, const std::string& key, base::Time at) {
  boost::json::object p{{"request_id", id}, {"root_id", root_id}, {"session_key", key}};
  // The zero time means the caller has no time to report, and the field is then left out.
  if (at != base::Time()) p["timestamp"] = at.Format();
  (void)WriteJSON(c, {.id = id, .type = "session.accepted", .payload = MakeJson(std::move(p))});
}

// A null connection counts as success, so callers needn't check for one. An e2ee.error is passed
// on without a client id, since it is also sent when no session was found for the client.
base::Status WSHandler::WriteJSON(const std::shared_ptr<WSConn>& c, const WSResponse& frame) {
  if (c == nullptr) return {};
  return hub_->WriteJSON(frame.type == "e2ee.error" ? "" : c->client_id, c->conn, frame);
}

// Returns the time of acceptance and whether the request is new. A repeat gets the first time and
// false, and doesn't extend how long the id is remembered. A blank id is new each time and is
// never stored.
std::pair<base::Time, bool> WSHandler::ReserveClientRequest(std::string_view request_id) {
  std::string id(base::TrimSpace(request_id));
  base::Time now = base::Time::Now();
  if (id.empty()) return {now, true};
  std::lock_guard lock(request_mu_);
  base::Time horizon = now.Add(-kRequestMemory);
  // Old ids are dropped before the lookup, so an expired one counts as new. An id stored at 10:00
  // is removed by the first call with an id after 10:00 the next day.
  std::erase_if(requests_, [&](const auto& kv) { return kv.second < horizon; });
  if (auto it = requests_.find(id); it != requests_.end()) return {it->second, false};
  requests_[id] = now;
  return {now, true};
}

// Forgets the id, so the same request can be sent again and be taken as new. It trims as
// ReserveClientRequest does, or the keys wouldn't match.
void WSHandler::ReleaseClientRequest(std::string_view request_id) {
  std::string id(base::TrimSpace(request_id));
  if (id.empty()) return;
  std::lock_guard lock(request_mu_);
  requests_.erase(id);
}

void WSHandler::BroadcastSessionMetaUpdated(const std::string& root_id, const session::Session* s) {
  // Without a session there is nothing to describe, so the frame goes out with no payload and
  // root_id isn't sent.
  if (s == nullptr) {
    hub_->BroadcastAll({.type = "session.meta.updated"});
    return;
  }
  boost::json::object p{{"root_id", root_id}, {"session", SessionMetaShapeA(*s)}};
  hub_->BroadcastAll({.type = "session.meta.updated", .payload = MakeJson(std::move(p))});
}

}  // namespace velnor::api
