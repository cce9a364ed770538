/*
 * Runs a JSON-RPC 2.0 connection in both directions over a stream of newline-terminated messages.
 * One receiver thread decodes lines and routes them: responses go to the waiting caller's mailbox,
 * notifications to a bounded queue that one processor thread works through in order, and inbound
 * requests to a thread each. Notifications are numbered, and a response carries the number of the
 * last one queued before it, so a caller resumes only after those were handled. The receiver also
 * runs the shutdown once reading ends; Close interrupts the streams and then joins the threads.
 */
#include "lib/acp/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "lib/acp/id_key.h"
#include "lib/acp/internal/raw_json.h"
#include "lib/acp/structured_log.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/platform/lines.h"

namespace velnor::acp {
namespace {

using base::Error;
using base::Unexpected;
using internal::FormatLogRecord;
using internal::Log;
using internal::LogLevel;

constexpr size_t kInitialLineBuffer = size_t{1} << 20;
constexpr size_t kMaxLineBuffer = size_t{10} << 20;  // a line and its line feed must fit
constexpr size_t kNotificationQueueCapacity = 1024;
constexpr size_t kCancelQueueCapacity = 1024;
// How long handlers of already queued notifications keep a live context after the connection has
// ended.
constexpr std::chrono::seconds kDrainTimeout{5};
// How long a full notification queue waits for the processor to take an entry before the
// connection is given up: a handler that takes nothing for this long is stuck, not slow.
constexpr std::chrono::seconds kNotificationStallTimeout{5};

// One decoded line. Raw members keep the peer's text; an absent member is "".
struct Message {
  std::optional<std::string> id;  // raw; JSON null counts as absent
  std::string method;
  std::string params;
  std::string result;
  Error error;  // holds a RequestError when the message has one
};

// The kind's numeric value indexes the table, so the names must stay in the order of the JsonKind
// enumerators.
Error TypeError(internal::JsonKind kind, std::string_view key, std::string_view type) {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return base::json::TypeError(kNames[static_cast<int>(kind)], key, type);
}

// The params member as sent: compact JSON, or "" for none. Params that could not be encoded, or
// are not JSON, are the caller's invalid params.
base::Result<std::string> ParamsBody(const base::Result<std::string>& params) {
  // The argument is a Result so that a caller can pass on its encoding step unchecked; the failure
  // surfaces here, before anything is written.
  if (!params) return Unexpected(NewInvalidParamsDetail(params.error().Message()));
  if (params->empty()) return std::string();
  // Compacting also protects the framing: a line feed between tokens of indented params would cut
  // the message into two lines.
  auto compact = internal::Compact(*params);
  if (!compact) return Unexpected(NewInvalidParamsDetail(compact.error().Message()));
  return std::move(*compact);
}

// The key a request id is matched by. An id that has no canonical form is logged and matched by
// its text as sent, so that a peer echoing it verbatim is still understood.
std::string IdKeyOrRaw(const std::string& raw, std::string_view failure, std::string_view attr) {
  // SendRequest stores its keys as plain decimal text, so the canonical form of an integer id has
  // to be that same text for HandleResponse to find the entry.
  base::Result<std::string> key = CanonicalJSONRPCIDKey(raw);
  if (key) return std::move(*key);
  Log(LogLevel::kError, failure, {{"err", key.error().Message()}, {attr, raw}});
  return raw;
}

base::Result<Error> DecodeError(std::string_view raw) {
  namespace bj = boost::json;
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw, {.allow_invalid_utf8 = true}));
  VELNOR_ASSIGN_OR_RETURN(const bj::object* obj, base::json::AsObject(v, "error"));
  const bj::value* code = obj->if_contains("code");
  // A missing or null code fails the whole line, which HandleLine then logs without waking the
  // request it answers.
  if (code == nullptr || code->is_null()) {
    return Unexpected(base::NewError("json: error object without an integer code"));
  }
  int64_t c = 0;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "code", &c));
  std::string message;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "message", &message));
  std::string data;
  if (const bj::value* d = obj->if_contains("data"); d != nullptr && !d->is_null()) {
    // Null data counts as no data. Sorted keys make the stored text independent of the order in
    // which the peer wrote the members.
    data = base::json::Write(*d, {.sort_keys = true});
  }
  return MakeRequestError(c, std::move(message), std::move(data));
}

base::Result<Message> DecodeMessage(std::string_view line) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<internal::RawMember> members, internal::SplitObject(line));
  Message m;
  // Members are applied in order, so a later one with the same key overwrites an earlier one, and
  // unknown keys are ignored.
  for (const internal::RawMember& mem : members) {
    using internal::JsonKind;
    if (mem.key == "jsonrpc") {
      // Only the type is checked here; the version text is not compared, and a missing member is
      // accepted.
      if (mem.kind != JsonKind::kString && mem.kind != JsonKind::kNull) {
        return Unexpected(TypeError(mem.kind, "jsonrpc", "string"));
      }
    } else if (mem.key == "id") {
      if (mem.kind == JsonKind::kNull) {
        // With the id absent, a message that has a method is handled as a notification, and one
        // without a method is logged as stray.
        m.id.reset();
      } else {
        m.id = std::string(mem.value);
      }
    } else if (mem.key == "method") {
      if (mem.kind == JsonKind::kNull) {
        m.method.clear();
      } else if (mem.kind == JsonKind::kString) {
        m.method = internal::DecodeString(mem.value);
      } else {
        return Unexpected(TypeError(mem.kind, "method", "string"));
      }
    } else if (mem.key == "params") {
      // A JSON null stays as the text "null", so here and in result it remains distinct from an
      // absent member.
      m.params = std::string(mem.value);
    } else if (mem.key == "result") {
      m.result = std::string(mem.value);
    } else if (mem.key == "error") {
      if (mem.kind == JsonKind::kNull) {
        m.error = Error();
      } else {
        VELNOR_ASSIGN_OR_RETURN(m.error, DecodeError(mem.value));
      }
    }
  }
  return m;
}

// One message as one line: {"jsonrpc":"2.0","id":…,"method":…,"params":…,"result":…,"error":…}.
// Raw parts are compact JSON already.
std::string BuildLine(const std::optional<std::string>& id, std::string_view method,
                      std::string_view params, std::string_view result, const Error& error) {
  // Empty arguments are left out, which lets one function build requests, notifications and
  // replies. For id 7 and result "null" the line is {"jsonrpc":"2.0","id":7,"result":null} plus a
  // line feed.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (id) out.append(",\"id\":").append(*id);
  // The method is the one part held decoded, so it is quoted again here, while a string id still
  // carries its own quotes.
  if (!method.empty()) out.append(",\"method\":").append(base::json::QuoteString(method));
  if (!params.empty()) out.append(",\"params\":").append(params);
  if (!result.empty()) out.append(",\"result\":").append(result);
  if (error) {
    const RequestError* re = AsRequestError(error);
    out.append(",\"error\":").append(re != nullptr ? re->Text() : error.Message());
  }
  out.append("}\n");
  return out;
}

// A response together with the sequence number of the last notification queued before it; 0 means
// none had been queued, so there is nothing to wait for.
struct ResponseEnvelope {
  Message msg;
  uint64_t notification_watermark = 0;
};

// The one-slot mailbox of an outbound request. The flags are set by context callbacks so that
// a waiter never calls into a context while holding the mailbox lock.
struct PendingResponse {
  std::mutex mu;
  std::condition_variable cv;
  // Filled at most once, by HandleResponse on the receiver thread.
  std::optional<ResponseEnvelope> envelope;
  bool connection_ended = false;
  bool request_ended = false;
};

// Sequence numbers start at 1 and rise by one per queued entry, which leaves 0 free to mean
// "none".
struct QueuedNotification {
  uint64_t seq = 0;
  Message msg;
};

// The notification sequence, its queue and the lock both share.
struct NotifyState {
  std::mutex mu;
  std::condition_variable cond;      // a notification completed, the connection ended, a wait ended
  std::condition_variable queue_cv;  // an entry was queued or the queue closed
  std::condition_variable room_cv;   // an entry was taken, the queue closed or Close began
  uint64_t last_enqueued = 0;
  // Sequence number of the last handled entry. One thread handles entries in queue order, so
  // completed >= n means that everything up to n is done.
  uint64_t completed = 0;
  std::deque<QueuedNotification> queue;
  bool closed = false;  // the connection has ended; the queue takes nothing more
};

}  // namespace

// Owns the streams, the threads and the state they share. Its locks are never nested: each of mu_,
// write_mu_, threads_mu_, the notification lock and a mailbox lock is released before another is
// taken. Keep it so, because cancelling a context runs callbacks that take locks themselves.
class Connection::Impl {
 public:
  Impl(MethodHandler handler, std::unique_ptr<Writer> w, std::unique_ptr<Reader> r,
       std::vector<std::string> ordered_methods)
      : handler_(std::move(handler)),
        w_(std::move(w)),
        r_(std::move(r)),
        ordered_methods_(std::move(ordered_methods)) {
    // There are two contexts because they end at different times: ctx_ as soon as reading stops,
    // inbound_ctx_ only after queued notifications were handled or the drain timed out.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    std::tie(inbound_ctx_, inbound_cancel_) = base::WithCancel(base::Background());
    // The threads start last, when the members and contexts they use are in place.
    cancel_sender_ = std::jthread([this] { SendCancelRequests(); });
    receiver_ = std::jthread([this] { Receive(); });
    processor_ = std::jthread([this] { ProcessNotifications(); });
  }

  ~Impl() { Close(); }

  void Close() {
    // A second call returns at once, even while the first is still joining. Close must not run on
    // a handler's thread, because it joins those threads.
    if (closed_.exchange(true)) return;
    // Set before the lock below is taken: a receiver that checks its wait condition under that
    // lock either sees the flag or is already waiting when the notification comes.
    closing_.store(true);
    {
      // A receiver waiting for room in the queue stops waiting.
      std::lock_guard lock(notify_->mu);
      notify_->room_cv.notify_all();
    }
    r_->Interrupt();
    // A peer that stopped reading must not keep a writer, and so this call, waiting forever.
    w_->Interrupt();
    // The receiver goes first because its Shutdown call starts drain_ and tells the processor and
    // the cancel sender to stop. Only after this join is drain_ settled and fit to be examined.
    if (receiver_.joinable()) receiver_.join();
    if (processor_.joinable()) processor_.join();
    if (drain_.joinable()) drain_.join();
    if (cancel_sender_.joinable()) cancel_sender_.join();
    // The threads are moved out and joined without the lock, since each one takes threads_mu_ at
    // its end to record that it finished; joining under the lock would deadlock.
    std::map<uint64_t, std::jthread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(request_threads_);
    }
    threads.clear();  // joins
  }

  base::Context Done() const { return ctx_; }

  // Registers a mailbox, writes the request, waits for the response and then for the notifications
  // that preceded it. A notification handler must not call this on the processor thread: the
  // watermark would cover its own entry, which completes only after the handler returns.
  base::Result<std::string> SendRequest(const base::Context& ctx, std::string_view method,
                                        base::Result<std::string> params) {
    // Ids start at 1, and one is used up even when the params turn out to be invalid.
    const uint64_t id = next_id_.fetch_add(1) + 1;
    const std::string key = std::to_string(id);
    VELNOR_ASSIGN_OR_RETURN(std::string body, ParamsBody(params));
    auto pending = std::make_shared<PendingResponse>();
    {
      std::lock_guard lock(mu_);
      // The entry must exist before the line is written, or a fast response would find no entry
      // and be discarded.
      pending_[key] = pending;
    }
    if (base::Status st = WriteLine(BuildLine(key, method, body, "", Error())); !st) {
      CleanupPending(key);
      return Unexpected(NewInternalErrorDetail(st.error().Message()));
    }
    VELNOR_ASSIGN_OR_RETURN(ResponseEnvelope env, WaitForResponse(ctx, pending, key));
    VELNOR_RETURN_IF_ERROR(WaitNotificationsUpTo(ctx, env.notification_watermark));
    // The peer's error is reported only after the wait too, so the effects of earlier
    // notifications are in place on either outcome.
    if (env.msg.error) return Unexpected(env.msg.error);
    return std::move(env.msg.result);
  }

  base::Status SendNotification(const base::Context& ctx, std::string_view method,
                                base::Result<std::string> params) {
    // The context is checked only here; once the write has begun, its end does not stop it.
    if (Error e = ctx.Err()) return Unexpected(NewInternalErrorDetail(e.Message()));
    VELNOR_ASSIGN_OR_RETURN(std::string body, ParamsBody(params));
    if (base::Status st = WriteLine(BuildLine(std::nullopt, method, body, "", Error())); !st) {
      return Unexpected(NewInternalErrorDetail(st.error().Message()));
    }
    return {};
  }

 private:
  base::Status WriteLine(const std::string& line) {
    std::lock_guard lock(write_mu_);
    return w_->Write(line);
  }

  // The entry may already be gone, taken by HandleResponse, and then this does nothing. A response
  // that arrives after the removal is dropped there.
  void CleanupPending(const std::string& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

  base::Result<ResponseEnvelope> WaitForResponse(const base::Context& ctx,
                                                 const std::shared_ptr<PendingResponse>& p,
                                                 const std::string& key) {
    // The callbacks share ownership of the mailbox, so one that is still running when this
    // function returns does not touch freed memory.
    auto on_connection_end = ctx_.OnDone([p] {
      std::lock_guard lock(p->mu);
      p->connection_ended = true;
      p->cv.notify_all();
    });
    auto on_request_end = ctx.OnDone([p] {
      std::lock_guard lock(p->mu);
      p->request_ended = true;
      p->cv.notify_all();
    });
    bool connection_ended;
    {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return p->envelope || p->connection_ended || p->request_ended; });
      // A response that has arrived wins, even if the connection or the request ended at the same
      // moment.
      if (p->envelope) return std::move(*p->envelope);
      connection_ended = p->connection_ended;
    }
    // The context is asked again because the two callbacks can run in either order. A lost
    // connection takes precedence over a cancelled request, and no cancel message is queued for
    // it.
    if (connection_ended || ctx_.Done()) {
      CleanupPending(key);
      return Unexpected(NewInternalErrorDetail("peer disconnected before response"));
    }
    // This only queues the message, so a cancelled caller is not held up by a peer that reads
    // slowly. Nor does it wait for the peer's answer.
    SendCancelRequest(key);
    CleanupPending(key);
    Error cause = ctx.Err();
    if (!cause) return Unexpected(NewInternalErrorDetail("request context ended without cause"));
    return Unexpected(ToReqErr(cause));
  }

  // Blocks until the entry numbered watermark has been handled. With watermark 7 and completed 5
  // it waits for entries 6 and 7; an entry 8 queued meanwhile does not matter.
  base::Status WaitNotificationsUpTo(const base::Context& ctx, uint64_t watermark) {
    if (watermark == 0) return {};
    auto n = notify_;
    auto request_ended = std::make_shared<bool>(false);  // guarded by n->mu
    auto on_request_end = ctx.OnDone([n, request_ended] {
      std::lock_guard lock(n->mu);
      *request_ended = true;
      n->cond.notify_all();
    });
    bool ended = false;
    {
      std::unique_lock lock(n->mu);
      // Reaching the watermark wins over an ended connection, which in turn wins over an ended
      // request.
      while (n->completed < watermark) {
        if (n->closed) {
          return Unexpected(NewInternalErrorDetail(
              "peer disconnected while waiting for pre-response notifications"));
        }
        if (*request_ended) {
          ended = true;
          break;
        }
        n->cond.wait(lock);
      }
    }
    if (!ended) return {};
    if (ctx_.Done()) {
      return Unexpected(
          NewInternalErrorDetail("peer disconnected while waiting for pre-response notifications"));
    }
    Error cause = ctx.Err();
    if (!cause) {
      return Unexpected(NewInternalErrorDetail(
          "request context ended without cause while waiting for notifications"));
    }
    return Unexpected(ToReqErr(cause));
  }

  void SendCancelRequest(const std::string& key) {
    if (base::TrimSpace(key).empty() || ctx_.Done()) return;
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      // When the queue is full, the new key is the one dropped. The caller still stops waiting;
      // only the peer is not told.
      if (pending_cancel_.size() < kCancelQueueCapacity) {
        pending_cancel_.push_back(key);
      } else {
        dropped = true;
      }
      cancel_signal_ = true;
      cancel_cv_.notify_all();
    }
    if (dropped) {
      Log(LogLevel::kDebug, "dropping $/cancel_request due to full queue",
          {{"queue_len", kCancelQueueCapacity}});
    }
  }

  void SendCancelRequests() {
    std::unique_lock lock(mu_);
    while (true) {
      cancel_cv_.wait(lock, [&] { return cancel_signal_ || cancel_stop_; });
      // A stop is looked at before the queue, so keys still queued on this wakeup are not sent.
      if (cancel_stop_) return;
      // Cleared before the queue is emptied: a key added while the lock is released sets it again
      // and costs at most one empty pass.
      cancel_signal_ = false;
      while (!pending_cancel_.empty()) {
        std::string key = std::move(pending_cancel_.front());
        pending_cancel_.pop_front();
        // The write may block on a slow peer, and the receiver needs mu_ to match responses, so
        // the lock must not be held across it.
        lock.unlock();
        // Keys are decimal numbers made by SendRequest, so they go in without quotes, as in
        // {"requestId":7}.
        base::Status st = SendNotification(base::Background(), "$/cancel_request",
                                           std::string("{\"requestId\":") + key + "}");
        if (!st)
          Log(LogLevel::kDebug, "failed to send $/cancel_request", {{"err", st.error().Message()}});
        lock.lock();
      }
    }
  }

  // Every way out has called Shutdown exactly once, either here or in EnqueueNotification before
  // it returned false. Shutdown therefore runs on this thread alone.
  void Receive() {
    // The line feed takes one byte of the buffer, so the longest accepted line is 10485760 - 1 =
    // 10485759 bytes.
    platform::LineReader lines(
        {.initial_buffer = kInitialLineBuffer, .max_line = kMaxLineBuffer - 1});
    auto read = [this](std::span<char> buf) { return r_->Read(buf.data(), buf.size()); };
    while (true) {
      base::Result<std::optional<std::string_view>> line = lines.Next(read);
      if (!line) {
        if (base::Is(line.error(), platform::kErrLineTooLong)) {
          Shutdown(base::Errorf("read agent output: line longer than %d bytes",
                                static_cast<int64_t>(kMaxLineBuffer - 1)));
        } else {
          // Close interrupts the reader, and the read error this causes is reported as an ordinary
          // close.
          Shutdown(closing_.load() ? base::NewError("connection closed") : line.error());
        }
        return;
      }
      if (!line->has_value()) {
        Shutdown(base::NewError("peer connection closed"));
        return;
      }
      if (!HandleLine(**line)) return;
    }
  }

  // False when reading must stop.
  bool HandleLine(std::string_view line) {
    if (base::TrimSpace(line).empty()) return true;
    base::Result<Message> msg = DecodeMessage(line);
    if (!msg) {
      stray_log_.LogWith([&] {
        return FormatLogRecord(LogLevel::kError, "failed to parse incoming message",
                               {{"err", msg.error().Message()}, {"raw", line}});
      });
      // A line that cannot be decoded is skipped, and the connection goes on.
      return true;
    }
    // The id and the method decide the kind: id alone is a response, both together a request, a
    // method alone a notification.
    if (msg->id && msg->method.empty()) {
      HandleResponse(std::move(*msg));
      return true;
    }
    // Handled at once on this thread. In the queue it would wait behind the notifications before
    // it and could come too late to stop anything.
    if (!msg->id && msg->method == "$/cancel_request") {
      HandleCancelRequest(*msg);
      return true;
    }
    if (msg->method.empty()) {
      stray_log_.LogWith([&] {
        return FormatLogRecord(LogLevel::kError, "received message with neither id nor method",
                               {{"raw", line}});
      });
      return true;
    }
    if (msg->id) {
      StartInboundRequest(std::move(*msg));
      return true;
    }
    return EnqueueNotification(std::move(*msg));
  }

  bool EnqueueNotification(Message msg) {
    size_t queued = 0;
    {
      std::unique_lock lock(notify_->mu);
      // A full queue waits while the processor keeps taking entries: an agent that writes
      // faster than its updates are handled is slowed down to that pace (its output pipe
      // fills and its writes wait) instead of losing its connection in the middle of a turn.
      // Only a processor that takes nothing for the stall timeout, a handler that is stuck,
      // ends the connection.
      const bool room = notify_->room_cv.wait_for(lock, kNotificationStallTimeout, [&] {
        return notify_->queue.size() < kNotificationQueueCapacity || closing_.load();
      });
      if (room && closing_.load()) {
        // Shutdown takes the same lock, which is not recursive.
        lock.unlock();
        Shutdown(base::NewError("connection closed"));
        return false;
      }
      // Space is missing here only after the wait timed out. While this thread waits, responses
      // and cancel messages further down the stream wait as well.
      if (notify_->queue.size() < kNotificationQueueCapacity) {
        // Numbering and queuing happen under one lock, so the queue order is the sequence order.
        ++notify_->last_enqueued;
        notify_->queue.push_back({notify_->last_enqueued, std::move(msg)});
        notify_->queue_cv.notify_one();
        return true;
      }
      queued = notify_->queue.size();
    }
    Log(LogLevel::kError, "failed to queue notification; closing connection",
        {{"err", "notification queue overflow"},
         {"capacity", kNotificationQueueCapacity},
         {"queued", queued}});
    Shutdown(base::NewError("notification queue overflow"));
    return false;
  }

  void ProcessNotifications() {
    while (true) {
      QueuedNotification entry;
      {
        std::unique_lock lock(notify_->mu);
        notify_->queue_cv.wait(lock, [&] { return !notify_->queue.empty() || notify_->closed; });
        // Entries left when the connection ends are still handled; the thread stops only once the
        // queue is empty and closed.
        if (notify_->queue.empty()) return;
        entry = std::move(notify_->queue.front());
        notify_->queue.pop_front();
        notify_->room_cv.notify_one();
      }
      // The handler runs without the lock, so the receiver can go on queuing meanwhile.
      HandleInbound(inbound_ctx_, entry.msg);
      {
        std::lock_guard lock(notify_->mu);
        // Advanced even when the handler failed, since waiters need the entry to be over, not to
        // have succeeded.
        notify_->completed = entry.seq;
        notify_->cond.notify_all();
      }
    }
  }

  void StartInboundRequest(Message msg) {
    std::string key = IdKeyOrRaw(*msg.id, "failed to canonicalize inbound request id", "id");
    // The request's context ends with the connection as a plain cancellation, so that a handler
    // that gives back its context's error is answered "Request cancelled".
    auto [rctx, rcancel] = base::WithCancel(base::Background());
    base::Context::Registration on_end =
        ctx_.OnDone([rcancel = rcancel] { rcancel.Cancel(base::kCanceled); });
    {
      std::lock_guard lock(mu_);
      // Entered on the receiver thread before the request's own thread starts, so a cancel message
      // on the very next line already finds it.
      inflight_[key] = rcancel;
    }
    uint64_t watermark = 0;
    // Requests for ordered methods wait for the notifications read before them; others keep
    // watermark 0 and start straight away.
    if (std::find(ordered_methods_.begin(), ordered_methods_.end(), msg.method) !=
        ordered_methods_.end()) {
      std::lock_guard lock(notify_->mu);
      watermark = notify_->last_enqueued;
    }
    ReapRequestThreads();
    // Held until the thread is in the map. One that finishes immediately blocks on this lock, so
    // its serial is not listed as finished before its entry exists.
    std::lock_guard lock(threads_mu_);
    const uint64_t serial = next_thread_++;
    request_threads_.emplace(serial, std::jthread([this, serial, rctx = rctx, rcancel = rcancel,
                                                   on_end = std::move(on_end), key = std::move(key),
                                                   msg = std::move(msg), watermark] {
                               // A failed wait (the connection or the request ended) still
                               // reaches the handler, whose context then says why.
                               (void)WaitNotificationsUpTo(rctx, watermark);
                               HandleInbound(rctx, msg);
                               {
                                 std::lock_guard lock(mu_);
                                 inflight_.erase(key);
                               }
                               rcancel();
                               std::lock_guard lock(threads_mu_);
                               // A thread cannot join itself, so it leaves its serial for the next
                               // inbound request or for Close to deal with.
                               finished_threads_.push_back(serial);
                             }));
  }

  // Joins the request threads that have finished, so that their number stays bounded.
  void ReapRequestThreads() {
    // Declared outside the locked block, so the joins happen as it is destroyed, after the lock is
    // released.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(threads_mu_);
      for (uint64_t serial : finished_threads_) {
        auto it = request_threads_.find(serial);
        if (it == request_threads_.end()) continue;
        done.push_back(std::move(it->second));
        request_threads_.erase(it);
      }
      finished_threads_.clear();
    }
  }

  // Calls the handler for both kinds of message, on the processor thread or a request's thread. A
  // request is answered with a result or an error; a notification gets no reply, and its failure
  // is at most logged.
  void HandleInbound(const base::Context& ctx, const Message& msg) {
    const bool is_request = msg.id.has_value();
    base::Result<std::string> result;
    if (!handler_) {
      if (!is_request) return;
      result = Unexpected(NewMethodNotFound(msg.method));
    } else {
      result = handler_(ctx, msg.method, msg.params);
    }
    if (!is_request) {
      if (result) return;
      Error err = ToReqErr(result.error());
      const RequestError* re = AsRequestError(err);
      // An unknown notification whose name begins with an underscore is ignored without a log
      // entry.
      if (re->code() == kMethodNotFound && msg.method.starts_with("_")) return;
      Log(LogLevel::kError, "failed to handle notification",
          {{"method", msg.method}, {"err", err.Message()}});
      return;
    }
    std::string line;
    if (!result) {
      // The reply carries the id in the peer's own text, not the canonical key used for matching.
      line = BuildLine(msg.id, "", "", "", ToReqErr(result.error()));
    } else if (result->empty()) {
      // BuildLine leaves out an empty result, and a reply with neither result nor error would be
      // malformed, so null is sent.
      line = BuildLine(msg.id, "", "", "null", Error());
    } else if (auto compact = internal::Compact(*result); compact) {
      line = BuildLine(msg.id, "", "", *compact, Error());
    } else {
      // A result that is not valid JSON becomes an error reply, so the peer is not left waiting.
      line = BuildLine(msg.id, "", "", "", NewInternalErrorDetail(compact.error().Message()));
    }
    (void)WriteLine(line);  // a peer that cannot take the reply has gone; nothing to do
  }

  void HandleCancelRequest(const Message& msg) {
    std::string raw_id;
    if (base::TrimSpace(msg.params) != "null") {
      auto members = internal::SplitObject(msg.params);
      if (!members) {
        Log(LogLevel::kError, "failed to parse $/cancel_request params",
            {{"err", members.error().Message()}});
        return;
      }
      for (const internal::RawMember& m : *members) {
        if (m.key == "requestId") raw_id = std::string(m.value);
      }
    }
    if (base::TrimSpace(raw_id).empty()) {
      Log(LogLevel::kError, "received $/cancel_request without requestId");
      return;
    }
    // Made the same way as the key in StartInboundRequest, so the two match even when the peer
    // spells the id differently.
    std::string key =
        IdKeyOrRaw(raw_id, "failed to canonicalize $/cancel_request requestId", "requestId");
    base::CancelFunc cancel;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      auto it = inflight_.find(key);
      if (it != inflight_.end()) {
        // Copied out and called after the lock is released, because cancelling runs callbacks. An
        // id that is not found belongs to a finished or unknown request and is ignored.
        cancel = it->second;
        found = true;
      }
    }
    if (found) cancel.Cancel(base::kCanceled);
  }

  void HandleResponse(Message msg) {
    std::string key = IdKeyOrRaw(*msg.id, "failed to canonicalize response id", "id");
    std::shared_ptr<PendingResponse> p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;  // unknown, abandoned or duplicate
      p = std::move(it->second);
      // Taking the entry out under the lock means a second response with the same id finds
      // nothing.
      pending_.erase(it);
    }
    // Only this thread queues notifications, so the count is exact: with three read before this
    // response and a fourth after it, the watermark is 3.
    uint64_t watermark;
    {
      std::lock_guard lock(notify_->mu);
      watermark = notify_->last_enqueued;
    }
    std::lock_guard lock(p->mu);
    if (!p->envelope) p->envelope = ResponseEnvelope{std::move(msg), watermark};
    p->cv.notify_all();
  }

  void Shutdown(Error cause) {
    if (!cause) cause = base::NewError("connection closed");
    // Wakes the callers waiting for responses; they report the disconnect.
    cancel_.Cancel(cause);
    uint64_t target;
    {
      std::lock_guard lock(notify_->mu);
      notify_->closed = true;
      // Final, because the receiver is the only one that queues and it reads nothing after this.
      target = notify_->last_enqueued;
      notify_->cond.notify_all();
      notify_->queue_cv.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      cancel_stop_ = true;
      cancel_cv_.notify_all();
    }
    // Runs on its own thread so that the receiver can finish. Cancelling after the wait tells a
    // handler that is still running to give up.
    drain_ = std::jthread([this, target, cause] {
      WaitForNotificationDrain(target, kDrainTimeout);
      inbound_cancel_.Cancel(cause);
    });
    Log(LogLevel::kInfo, "connection closed", {{"cause", cause.Message()}});
  }

  void WaitForNotificationDrain(uint64_t target, std::chrono::seconds timeout) {
    if (target == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(notify_->mu);
    // Returns as soon as the target is reached, or silently at the deadline; the caller cancels in
    // either case.
    notify_->cond.wait_until(lock, deadline, [&] { return notify_->completed >= target; });
  }

  // Called from the processor and from several request threads at once, so it must allow
  // concurrent calls.
  const MethodHandler handler_;
  const std::unique_ptr<Writer> w_;
  const std::unique_ptr<Reader> r_;
  // Lines from the peer that are not messages: a peer that writes junk for ever must not fill
  // the log.
  base::LogLimiter stray_log_{"ERROR incoming lines that are not messages"};

  std::mutex mu_;  // guards pending_, inflight_, pending_cancel_, cancel_signal_, cancel_stop_
  // Outbound requests awaiting a response, by decimal id.
  std::map<std::string, std::shared_ptr<PendingResponse>> pending_;
  // Cancel functions of the inbound requests being handled, by canonical id.
  std::map<std::string, base::CancelFunc> inflight_;
  std::deque<std::string> pending_cancel_;
  bool cancel_signal_ = false;
  bool cancel_stop_ = false;
  std::condition_variable cancel_cv_;

  std::mutex write_mu_;  // one message line per write
  std::atomic<uint64_t> next_id_{0};

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context inbound_ctx_;
  base::CancelFunc inbound_cancel_;

  // Shared rather than owned outright, because context callbacks hold it and may outlast this
  // object.
  const std::shared_ptr<NotifyState> notify_ = std::make_shared<NotifyState>();

  std::mutex threads_mu_;  // guards request_threads_, finished_threads_, next_thread_
  std::map<uint64_t, std::jthread> request_threads_;
  // Fixed after construction, so it is read without a lock.
  const std::vector<std::string> ordered_methods_;
  std::vector<uint64_t> finished_threads_;
  uint64_t next_thread_ = 0;

  // Tells the receiver that the end of reading was asked for; closed_ only makes Close run once.
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::jthread cancel_sender_;
  std::jthread receiver_;
  std::jthread processor_;
  std::jthread drain_;  // started by the receiver when reading ends
};

// The threads are running before this returns, so the handler can be called while the constructor
// is still at work.
Connection::Connection(MethodHandler handler, std::unique_ptr<Writer> peer_input,
                       std::unique_ptr<Reader> peer_output,
                       std::vector<std::string> ordered_methods)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(peer_input),
                                   std::move(peer_output), std::move(ordered_methods))) {}

Connection::~Connection() { impl_->Close(); }

base::Result<std::string> Connection::SendRequestRaw(const base::Context& ctx,
                                                     std::string_view method,
                                                     base::Result<std::string> params) {
  return impl_->SendRequest(ctx, method, std::move(params));
}

base::Status Connection::SendNotificationRaw(const base::Context& ctx, std::string_view method,
                                             base::Result<std::string> params) {
  return impl_->SendNotification(ctx, method, std::move(params));
}

// The context ends when reading stops, which can be before the last queued notifications have been
// handled.
base::Context Connection::Done() const { return impl_->Done(); }

void Connection::Close() { impl_->Close(); }

}  // namespace velnor::acp
