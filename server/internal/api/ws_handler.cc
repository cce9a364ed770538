// The "/ws" handler: upgrade and proof, one connection per client id, pings and the read
// deadline, request decoding and dispatch, and the small answers.
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/net/http.h"
#include "lib/net/websocket.h"
#include "server/internal/api/http_handler.h"
#include "server/internal/api/internal/ws_internal.h"
#include "server/internal/api/reply.h"
#include "server/internal/api/ws.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {

namespace {

// Bounds both how long a repeated request id is recognised and how large requests_ can grow, since
// ReserveClientRequest drops entries older than this.
constexpr auto kRequestMemory = std::chrono::hours(24);

// The path and query that the upgrade's proof covers: the decoded path, then the query without
// the proof's own parameters, keys in byte order, form-encoded.
std::string WSProofPath(const net::Request& req) {
  // For "/ws?client_id=a&e2ee_ts=1&e2ee_proof=p" the result is "/ws?client_id=a". The client must
  // build exactly the same string, so a change to the filtering, order or escaping here makes its
  // proofs fail.
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& kv : req.QueryParams()) {
    if (kv.first == "e2ee_ts" || kv.first == "e2ee_proof") continue;
    params.push_back(kv);
  }
  // The sort is stable so that repeated keys keep the order QueryParams gave them: b=2, a=1, b=1
  // becomes a=1, b=2, b=1.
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

// The pinger of one connection: a ping every period until stopped; a ping that cannot be
// written ends the connection.
class Pinger {
 public:
  Pinger(std::shared_ptr<net::WebSocket> ws, base::Duration period, base::Duration timeout)
      : thread_([this, ws = std::move(ws), period, timeout] {
          std::unique_lock lock(mu_);
          // The wait returns false only when a whole period passes without a stop, so the first
          // ping goes out one period after the start and a spurious wakeup sends none.
          while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
            // The mutex is released during the ping so that Stop can set its flag at once; Stop
            // still waits in join for a ping in progress.
            lock.unlock();
            auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
            bool ok = ws->Ping(ctx).has_value();
            cancel();
            lock.lock();
            if (!ok) {
              ws->Abort();
              return;
            }
          }
        }) {}
  ~Pinger() { Stop(); }
  // Runs twice for a connection, once from ServeHTTP and once from the destructor; the joinable
  // check makes the second call harmless.
  void Stop() {
    {
      // Setting the flag under the mutex keeps it from slipping in between the thread's test of
      // stop_ and its wait, which would lose the wakeup and delay the stop by a period.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last so that the mutex, condition variable and flag exist before the thread starts to
  // use them.
  std::jthread thread_;
};

}  // namespace

WSHandler::WSHandler(StreamHub* hub, LiveContext* ctx, e2ee::Manager* e2ee, WSHandlerOptions opts)
    : hub_(hub),
      ctx_(ctx),
      e2ee_(e2ee),
      opts_(opts),
      fanout_(hub, ctx),
      listener_gate_(std::make_shared<ListenerGate>()),
      threads_(std::make_unique<Threads>()) {}

// Closes the listener gate first, then waits for the spawned tasks, which hold a plain pointer to
// this handler and must not outlive it.
WSHandler::~WSHandler() {
  {
    std::unique_lock lock(listener_gate_->mu);
    listener_gate_->open = false;
  }
  threads_->JoinAll();
}

void WSHandler::Spawn(std::function<void()> fn) { threads_->Spawn(std::move(fn)); }

// Runs on the calling thread for the whole life of the connection: checks, upgrade, registration,
// read loop, then teardown. The refusals come before the upgrade, while an ordinary HTTP status
// can still be sent.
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
  auto accepted = net::AcceptWebSocket(req, resp);
  // Nothing has been registered or started at this point, so a failed upgrade needs no teardown.
  if (!accepted) return;

  auto c = std::make_shared<WSConn>();
  c->client_id = client_id;
  c->remote = req.remote_addr();
  c->path = req.path();
  c->ws = std::make_shared<net::WebSocket>(std::move(*accepted));
  c->conn = WebSocketConnection(c->ws);
  base::Logf("[ws] connected client=%s remote=%s path=%s", c->client_id, c->remote, c->path);

  // The new connection takes over the client id before the old one is told to close with 4000, a
  // code from the range left to applications.
  if (auto old = hub_->RegisterClient(client_id, c->conn)) {
    base::Logf("[ws] superseded client=%s remote=%s path=%s", c->client_id, c->remote, c->path);
    old->CloseWith(4000, "client_superseded", opts_.control_write_timeout);
  }
  // The initial pushes are addressed by client id alone, so they come after the id has been tied
  // to this connection.
  PushInitialAppUpdate(client_id);
  PushInitialGitHubImports(client_id);

  // The requests' context ends with the connection; turns take their own.
  auto [conn_ctx, conn_cancel] = base::WithCancel(req.ctx());
  auto read_timeout = opts_.read_timeout;
  // In this function only a pong moves the deadline; ordinary messages do not. The ping interval
  // must therefore stay shorter than the read timeout, or an otherwise healthy connection would
  // expire.
  c->ws->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
  // The callback is stored in the socket itself, so a shared pointer here would form a cycle and
  // keep the socket alive forever.
  std::weak_ptr<net::WebSocket> weak_ws = c->ws;
  c->ws->OnPong([weak_ws, read_timeout](std::string_view) {
    if (auto ws = weak_ws.lock()) {
      ws->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
    }
  });
  // Started after the pong callback is set, so that the answer to the first ping already extends
  // the deadline.
  Pinger pinger(c->ws, opts_.ping_interval, opts_.control_write_timeout);

  while (true) {
    auto msg = c->ws->Read(conn_ctx);
    // A failed read of either sort ends the loop and leads to the teardown below; the two branches
    // differ only in what is logged.
    if (!msg) {
      if (auto* ce = base::As<net::CloseError>(msg.error())) {
        base::Logf("[ws] read.closed client=%s remote=%s path=%s code=%d text=%q", c->client_id,
                   c->remote, c->path, ce->code(), ce->reason());
      } else {
        base::Logf("[ws] read.error client=%s remote=%s path=%s err=%v", c->client_id, c->remote,
                   c->path, msg.error());
      }
      break;
    }
    std::string text = std::move(msg->data);
    if (e2ee::Enabled(e2ee_)) {
      // The session is looked up again for each message rather than kept from the upgrade. When it
      // is missing, or the message cannot be decoded or decrypted, that message is dropped with an
      // e2ee.error and the connection stays open.
      auto sess = e2ee_->SessionForClient(client_id);
      if (!sess) {
        (void)WriteJSON(
            c, {.type = "e2ee.error",
                .payload = MakeJson(boost::json::object{{"code", sess.error().Message()}})});
        continue;
      }
      // Text that is no envelope is answered with the session-missing code, while an envelope that
      // does not decrypt gets the proof-invalid code.
      auto env = e2ee::DecodeEnvelope(text);
      if (!env) {
        (void)WriteJSON(
            c, {.type = "e2ee.error",
                .payload =
                    MakeJson(boost::json::object{{"code", e2ee::kErrSessionMissing.Message()}})});
        continue;
      }
      auto plain = e2ee::DecryptBytes(sess->key, *env);
      if (!plain) {
        (void)WriteJSON(
            c,
            {.type = "e2ee.error",
             .payload = MakeJson(boost::json::object{{"code", e2ee::kErrProofInvalid.Message()}})});
        continue;
      }
      text = std::move(*plain);
    }
    auto v = base::json::Parse(text, {.allow_invalid_utf8 = true});
    // Points into v, so it is valid only within this pass of the loop, and is null for unparseable
    // text or a non-object.
    const boost::json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
    // Dereferences o without a check, as wrong_type does, so neither may be called before the null
    // test below has passed.
    auto field = [o](std::string_view key, boost::json::kind want) -> const boost::json::value* {
      auto it = o->find(key);
      if (it == o->end() || it->value().is_null()) return nullptr;
      return it->value().kind() == want ? &it->value() : nullptr;
    };
    // A null field counts as absent: {"id":null,"type":"ping"} is accepted with an empty id, while
    // {"id":7,"type":"ping"} is refused.
    auto wrong_type = [o](std::string_view key, boost::json::kind want) {
      auto it = o->find(key);
      return it != o->end() && !it->value().is_null() && it->value().kind() != want;
    };
    if (o == nullptr || wrong_type("id", boost::json::kind::string) ||
        wrong_type("type", boost::json::kind::string) ||
        wrong_type("payload", boost::json::kind::object)) {
      // The reply carries an empty id even when the message had a usable one, so the client cannot
      // match it to a request.
      SendError(c, "", "invalid_request", "invalid request");
      continue;
    }
    auto str = [&](std::string_view key) {
      const auto* f = field(key, boost::json::kind::string);
      return f ? std::string(f->as_string()) : std::string();
    };
    Payload payload;
    if (const auto* p = field("payload", boost::json::kind::object)) payload = p->as_object();
    // Runs on the reading thread, so the next message is not read until this returns.
    HandleRequest(conn_ctx, c, str("id"), str("type"), std::move(payload));
  }

  // Joins the ping thread first, so no ping is attempted while the connection is being taken down.
  pinger.Stop();
  hub_->UnregisterClient(client_id, c->conn);
  base::Logf("[ws] disconnected client=%s remote=%s path=%s", c->client_id, c->remote, c->path);
  // Ends the context that spawned request handlers copied from this connection.
  conn_cancel();
  c->ws->Abort();
}

// The spawned types run on their own threads and may overlap with or finish after later messages;
// the rest are handled in arrival order before the next read. Spawned lambdas copy the id and take
// over the payload because the caller's references die with its loop pass.
void WSHandler::HandleRequest(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                              const std::string& id, const std::string& type, Payload payload) {
  if (type == "ping") return HandlePing(c, id);
  if (type == "session.message") {
    return Spawn([this, ctx, c, id, payload = std::move(payload)] {
      HandleSessionMessage(ctx, c, id, payload);
    });
  }
  if (type == "session.ready") {
    return Spawn([this, client = c->client_id, payload = std::move(payload)] {
      HandleSessionReady(client, payload);
    });
  }
  if (type == "session.cancel") return HandleSessionCancel(ctx, c, id, payload);
  if (type == "session.queue.remove") return HandleQueueRemove(c, id, payload);
  if (type == "session.queue.update") return HandleQueueUpdate(c, id, payload);
  if (type == "session.queue.send_now") return HandleQueueSendNow(ctx, c, id, payload);
  if (type == "session.plan_mode.set") return HandlePlanModeSet(ctx, c, id, payload);
  if (type == "session.answer_question") {
    return Spawn([this, ctx, c, id, payload = std::move(payload)] {
      HandleAnswerQuestion(ctx, c, id, payload);
    });
  }
  if (type == "session.slash_command.run") {
    return Spawn(
        [this, c, id, payload = std::move(payload)] { HandleSlashCommandRun(c, id, payload); });
  }
  // A message without a type also ends up here, its type having been read as an empty string.
  SendError(c, id, "method_not_found", "method not found");
}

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
  // A default time means that the caller has none to report, and the key is then left out.
  if (at != base::Time()) p["timestamp"] = at.Format();
  (void)WriteJSON(c, {.id = id, .type = "session.accepted", .payload = MakeJson(std::move(p))});
}

base::Status WSHandler::WriteJSON(const std::shared_ptr<WSConn>& c, const WSResponse& frame) {
  // Without a connection there is nobody to answer, and that counts as success.
  if (c == nullptr) return {};
  // The e2ee.error frames arise where no session was found or a message could not be read; they
  // alone are passed to the hub without the client id.
  return hub_->WriteJSON(frame.type == "e2ee.error" ? "" : c->client_id, c->conn, frame);
}

// Returns the time of the first reservation and whether this call made it. An id reserved at 10:00
// and sent again at 10:05 gives 10:00 and false; at 10:01 the next day it counts as new. A blank
// id is never recorded, so it is accepted every time. The key is the id alone, so a resend over
// another connection is recognised too.
std::pair<base::Time, bool> WSHandler::ReserveClientRequest(std::string_view request_id) {
  std::string id(base::TrimSpace(request_id));
  base::Time now = base::Time::Now();
  if (id.empty()) return {now, true};
  std::lock_guard lock(request_mu_);
  base::Time horizon = now.Add(-kRequestMemory);
  // Expired entries go before the lookup, so an old id cannot be taken for a duplicate. A repeat
  // does not renew the stored time.
  std::erase_if(requests_, [&](const auto& kv) { return kv.second < horizon; });
  if (auto it = requests_.find(id); it != requests_.end()) return {it->second, false};
  requests_[id] = now;
  return {now, true};
}

// Forgets an id so that the same request can be reserved again. It must trim as
// ReserveClientRequest does, or the key would not match.
void WSHandler::ReleaseClientRequest(std::string_view request_id) {
  std::string id(base::TrimSpace(request_id));
  if (id.empty()) return;
  std::lock_guard lock(request_mu_);
  requests_.erase(id);
}

void WSHandler::BroadcastSessionMetaUpdated(const std::string& root_id, const session::Session* s) {
  // Without a session the event goes out bare, with neither root nor session in it.
  if (s == nullptr) {
    hub_->BroadcastAll({.type = "session.meta.updated"});
    return;
  }
  boost::json::object p{{"root_id", root_id}, {"session", SessionMetaShapeA(*s)}};
  hub_->BroadcastAll({.type = "session.meta.updated", .payload = MakeJson(std::move(p))});
}

}  // namespace velnor::api
