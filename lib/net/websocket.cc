#include "lib/net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/base/strings.h"
#include "lib/net/internal/beast.h"
#include "lib/net/internal/memory_budget.h"
#include "lib/net/internal/request_source.h"
#include "lib/net/internal/ws_stream.h"

namespace velnor::net {

const base::Error kErrWebSocketClosed = base::NewError("websocket: use of closed connection");

std::string CloseError::Text() const {
  std::string_view name;
  switch (code_) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1015:
      name = "TLS handshake error";
      break;
    default:
      break;
  }
  std::string out = "websocket: close " + std::to_string(code_);
  if (!name.empty()) out += " (" + std::string(name) + ")";
  if (!reason_.empty()) out += ": " + reason_;
  return out;
}

namespace internal {

namespace websocket = boost::beast::websocket;

// The largest message a client connection reads (the relay tunnel's frames).
constexpr size_t kMaxMessageBytes = 64 << 20;
// The largest message a served connection reads: the protocol's requests are small JSON texts
// (attachments go through the upload route), so a few MiB leave room for the largest of them in
// its encrypted form. A longer message closes the connection with 1009.
constexpr size_t kMaxServedMessageBytes = 8 << 20;
// A served connection reads a message in pieces of this size, each counted against the server's
// memory budget as it arrives.
constexpr size_t kReadPieceBytes = 64 << 10;
constexpr size_t kClientMaskBufferBytes = 256 << 10;
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(10);
// At most about this many bytes written wait unsent in the system's socket buffer (see
// Configure). The writer is woken once half of it has gone: a reader at 40 KB/s shows progress
// every 1.6 s, well within the hub's stall timeout, while a fast one still gets large writes.
constexpr int kNotSentLowWater = 128 << 10;
// How much a connection reads ahead of its reader; beyond it the peer waits (TCP flow control).
constexpr size_t kReadAheadMessages = 64;
constexpr size_t kReadAheadBytes = 1u << 20;

namespace {

// The hand-offs gathered by the thread's WriteBatch, by executor, in the order first seen.
struct GatheredPosts {
  std::vector<std::pair<asio::any_io_executor, std::vector<std::function<void()>>>> groups;
};
thread_local GatheredPosts* gathered_posts = nullptr;

// Runs fn on ex: at once through asio, or at the end of the thread's WriteBatch.
void PostOrGather(const asio::any_io_executor& ex, std::function<void()> fn) {
  if (gathered_posts == nullptr) return asio::post(ex, std::move(fn));
  for (auto& [gex, fns] : gathered_posts->groups) {
    if (gex == ex) return fns.push_back(std::move(fn));
  }
  gathered_posts->groups.emplace_back(ex, std::vector<std::function<void()>>{});
  gathered_posts->groups.back().second.push_back(std::move(fn));
}

base::Error WsError(std::string_view op, const error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
    return kErrWebSocketClosed;
  }
  if (ec == websocket::error::message_too_big) return base::Errorf("%s: message too big", op);
  return NetError(op, ec);
}

class WsConn final : public WsImpl, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(WsStream&& ws, bool client)
      : ws_(std::move(ws)),
        ex_(ws_.get_executor()),
        client_(client),
        timer_(ex_),
        close_timer_(ex_),
        write_timer_(ex_),
        ping_timer_(ex_) {}

  ~WsConn() override {
    if (budget_) budget_->Release(inbox_bytes_ + reading_reserved_);
  }

  // Server connections (the browsers of the stream hub) hold few unsent bytes in the system.
  void LimitUnsentBytes() {
#ifdef TCP_NOTSENT_LOWAT
    // The system may grow a socket's send buffer to some MiB, and wakes a writer waiting for
    // room only once a good part of it has drained: a slow reader's progress would show only
    // every few MiB, too seldom for the write time limits, which count from the last bytes out.
    // Holding few unsent bytes in the system makes the writer's bytes go out in small steps,
    // and leaves less of a slow peer's backlog stuck there.
    int lowat = kNotSentLowWater;
    ::setsockopt(ws_.next_layer().tcp().socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                 &lowat, sizeof lowat);
#endif
  }

  // Settings common to both roles; call once, before the connection is shared. The messages
  // read count against budget when there is one.
  void Configure(size_t max_message, std::shared_ptr<MemoryBudget> budget = nullptr) {
    max_message_ = max_message;
    budget_ = std::move(budget);
    ws_.read_message_max(max_message);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout t;
    t.handshake_timeout = kCloseHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Beast's own limit does not cover a closing handshake that the peer began.
    ws_.next_layer().impl().SetTeardownLimit(kCloseHandshakeTimeout);
    std::weak_ptr<WsConn> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self) return;
      if (kind == websocket::frame_type::close) self->peer_closed_ = true;
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> fn;
      {
        std::lock_guard lock(self->mu_);
        fn = self->on_pong_;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  WsStream& ws() { return ws_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // Messages are read ahead on the I/O thread (a few, see kReadAheadMessages): a reader that
  // keeps up takes them without a hand-off to that thread per message.
  base::Result<Message> Read(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (reading_) return base::Unexpected(base::NewError("websocket: concurrent read"));
    if (auto r = TakeReadLocked()) return std::move(*r);
    // Nothing read yet: wait for the next message, the end of reading, or ctx.
    reading_ = true;
    lock.unlock();
    struct Cancel {
      bool cancelled = false;  // under mu_
    };
    auto cancel = std::make_shared<Cancel>();
    auto self = this->shared_from_this();
    base::Context::Registration reg = ctx.OnDone([self, cancel] {
      std::lock_guard lock(self->mu_);
      cancel->cancelled = true;
      self->read_cv_.notify_all();
    });
    lock.lock();
    std::optional<base::Result<Message>> r;
    while (!cancel->cancelled && !(r = TakeReadLocked())) read_cv_.wait(lock);
    reading_ = false;
    if (!cancel->cancelled) {
      lock.unlock();
      reg.Stop();
      return std::move(*r);
    }
    read_error_ = ctx.Err();
    base::Error err = read_error_;
    lock.unlock();
    reg.Stop();
    Abort();
    // The read in flight ends before the connection's owner may go on to drop it.
    lock.lock();
    read_cv_.wait(lock, [&] { return !pumping_; });
    return base::Unexpected(err);
  }

  base::Status Write(const base::Context& ctx, MessageType type,
                     std::span<const std::string_view> data) override {
    if (data.empty()) return {};
    auto w = std::make_shared<PendingWrite>();
    w->text = type == MessageType::kText;
    // The caller waits until the run has completed (a cancelled wait too), so its buffers
    // stay valid for as long as the I/O thread uses them: no copy.
    w->data.assign(data.begin(), data.end());
    w->waiter = SyncWaiter::Make();
    auto self = this->shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (aborted_ || close_queued_) return base::Unexpected(kErrWebSocketClosed);
      writes_.push_back(w);
      if (!writing_) {
        writing_ = true;
        asio::post(ex_, [self] { self->NextWrite(); });
      }
    }
    bool cancelled = w->waiter->Wait(ctx, [self, w] {
      {
        std::lock_guard lock(self->mu_);
        if (!w->started) {
          // Not on the wire yet: it simply never goes.
          auto it = std::find(self->writes_.begin(), self->writes_.end(), w);
          if (it != self->writes_.end()) self->writes_.erase(it);
          w->waiter->Complete(asio::error::operation_aborted);
          return;
        }
      }
      self->Abort();  // half a message cannot be taken back
    });
    if (cancelled) return base::Unexpected(ctx.Err());
    if (w->waiter->ec()) return base::Unexpected(WsError("websocket: write", w->waiter->ec()));
    return {};
  }

  void WriteAsync(MessageType type, std::span<const std::string_view> data,
                  std::chrono::milliseconds timeout,
                  std::function<void(base::Status)> done) override {
    auto w = std::make_shared<PendingWrite>();
    w->text = type == MessageType::kText;
    w->data.assign(data.begin(), data.end());
    w->timeout = timeout;
    w->on_done = std::move(done);
    auto self = this->shared_from_this();
    std::lock_guard lock(mu_);
    if (aborted_ || close_queued_) {
      // Completed on the I/O thread all the same, never inside the caller's call.
      asio::post(ex_, [self, w] { self->CompleteWrite(w, asio::error::operation_aborted); });
      return;
    }
    writes_.push_back(w);
    if (!writing_) {
      writing_ = true;
      PostOrGather(ex_, [self] { self->NextWrite(); });
    }
  }

  base::Status Ping(const base::Context& ctx, std::string_view payload) override {
    if (payload.size() > 125) {
      return base::Unexpected(base::NewError("websocket: control frame too long"));
    }
    auto c = std::make_shared<Control>();
    c->payload = std::string(payload);
    return RunControl(ctx, c);
  }

  base::Status Close(const base::Context& ctx, int code, std::string_view reason) override {
    auto c = std::make_shared<Control>();
    c->close = true;
    c->code = code;
    c->payload = std::string(reason.substr(0, 123));
    auto st = RunControl(ctx, c);
    Abort();
    return st;
  }

  base::Status CloseNow(const base::Context& ctx, int code, std::string_view reason,
                        std::chrono::milliseconds write_timeout) override {
    auto c = std::make_shared<Control>();
    c->close = true;
    c->drop = true;
    c->code = code;
    c->payload = std::string(reason.substr(0, 123));
    c->write_timeout = write_timeout;
    auto st = RunControl(ctx, c);
    Abort();
    return st;
  }

  void Abort() override {
    {
      std::lock_guard lock(mu_);
      if (aborted_) return;
      aborted_ = true;
      read_cv_.notify_all();
    }
    asio::post(ex_, [self = this->shared_from_this()] { self->AbortOnStrand(); });
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    asio::post(ex_, [self = this->shared_from_this(), t] {
      uint64_t gen = ++self->deadline_gen_;
      self->timer_.cancel();
      if (!t || !self->open_) return;
      self->timer_.expires_at(*t);
      self->timer_.async_wait([self, gen](const error_code& ec) {
        if (ec || gen != self->deadline_gen_) return;
        self->deadline_hit_ = true;
        {
          std::lock_guard lock(self->mu_);
          self->aborted_ = true;
          if (!self->read_end_) self->read_end_ = kErrTimeout;
          self->read_cv_.notify_all();
        }
        self->AbortOnStrand();
      });
    });
  }

  void OnPong(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(fn);
  }

  void ReadAsync(std::function<void(base::Result<Message>)> fn) override {
    auto self = this->shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (reading_ || async_read_) {
        asio::post(ex_, [fn = std::move(fn)] {
          fn(base::Unexpected(base::NewError("websocket: concurrent read")));
        });
        return;
      }
      async_read_ = std::move(fn);
    }
    asio::post(ex_, [self] { self->FeedAsyncReader(); });
  }

  void KeepAlive(std::chrono::milliseconds period, std::chrono::milliseconds timeout) override {
    asio::post(ex_, [self = this->shared_from_this(), period, timeout] {
      self->ping_period_ = period;
      self->ping_timeout_ = timeout;
      self->ping_ = nullptr;
      self->ping_timer_.cancel();
      self->ArmPing(period);
    });
  }

  std::chrono::steady_clock::time_point LastWritten() override {
    return ws_.next_layer().impl().LastWritten();
  }

 private:
  // A run of messages of one type, sent back to back.
  struct PendingWrite {
    bool text = true;
    std::vector<std::string_view> data;  // the writer's buffers
    size_t next = 0;                     // strand only: the next message of the run
    // Either a blocked caller's waiter, or (WriteAsync) a function called on the strand.
    std::shared_ptr<SyncWaiter> waiter;
    std::function<void(base::Status)> on_done;
    // WriteAsync: how long the run may go without a byte going out (0: no limit).
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point deadline;  // strand only, once started
    bool timed_out = false;                          // strand only
    bool started = false;                            // under mu_
  };
  struct Control {
    bool close = false;
    bool drop = false;  // close without waiting for the peer's answer
    int code = 0;
    std::string payload;
    std::chrono::milliseconds write_timeout{0};
    std::shared_ptr<SyncWaiter> waiter = SyncWaiter::Make();
    bool finished = false;  // strand only
    // Completes the waiter once, whichever of the frame, the deadline or the close op ends first.
    void Finish(const error_code& ec) {
      if (finished) return;
      finished = true;
      waiter->Complete(ec);
    }
  };

  // The next message read ahead, or the error that ends reading (kept for every later Read);
  // nullopt while the next message is still to come. A connection that the peer or the read
  // deadline ended gives the messages read before the end first.
  std::optional<base::Result<Message>> TakeReadLocked() {
    if (read_error_) return base::Unexpected(read_error_);
    if (!inbox_.empty() && (read_end_ || !aborted_)) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= m.data.size();
      // Taken by the reader: the message is no longer input being read.
      if (budget_) budget_->Release(m.data.size());
      StartReadAheadLocked();
      return m;
    }
    // A read in flight ends first (its socket closed), as a blocking read would have.
    if (!pumping_ && (read_end_ || aborted_)) {
      read_error_ = read_end_ ? read_end_ : kErrWebSocketClosed;
      return base::Unexpected(read_error_);
    }
    StartReadAheadLocked();
    return std::nullopt;
  }

  void StartReadAheadLocked() {
    if (pumping_ || read_end_ || aborted_ || inbox_.size() >= kReadAheadMessages) return;
    pumping_ = true;
    asio::post(ex_, [self = this->shared_from_this()] { self->ReadAhead(); });
  }

  // Strand: reads messages into the inbox until it holds enough or reading ends.
  void ReadAhead() {
    if (!open_) return EndRead(kErrWebSocketClosed);
    rbuf_.clear();
    if (budget_) return ReadPiece();
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->EndRead(self->ReadError(ec));
      self->TakeMessage();
    });
  }

  // Strand: the next piece of a message on a connection with a budget. The message may grow
  // only as far as the budget has room when a piece starts: beyond it Beast refuses the message
  // and closes with 1009, as for one over the size limit. A piece that arrives is counted
  // whole, so the budget is passed by at most one piece per connection.
  void ReadPiece() {
    uint64_t room = budget_->limit() - std::min(budget_->limit(), budget_->used());
    uint64_t allowed = std::min<uint64_t>(max_message_, reading_reserved_ + room);
    ws_.read_message_max(std::max<uint64_t>(allowed, 1));
    ws_.async_read_some(rbuf_, kReadPieceBytes,
                        [self = this->shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->EndRead(self->ReadError(ec));
                          uint64_t size = self->rbuf_.size();
                          if (size > self->reading_reserved_) {
                            self->budget_->Take(size - self->reading_reserved_);
                            self->reading_reserved_ = size;
                          }
                          if (!self->ws_.is_message_done()) return self->ReadPiece();
                          self->TakeMessage();
                        });
  }

  // Strand: the message in rbuf_ goes to the inbox; more are read while there is room.
  void TakeMessage() {
    {
      Message m;
      m.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
      m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.clear();
      // A large message's room is not kept for the small ones that follow.
      if (rbuf_.capacity() > kReadPieceBytes * 2) rbuf_.shrink_to_fit();
      // What was counted while reading (the message's size) now stands for it in the inbox.
      reading_reserved_ = 0;
      auto self = this->shared_from_this();
      bool more;
      {
        std::lock_guard lock(self->mu_);
        self->inbox_bytes_ += m.data.size();
        self->inbox_.push_back(std::move(m));
        if (self->reading_) self->read_cv_.notify_all();
        more = !self->aborted_ && self->inbox_.size() < kReadAheadMessages &&
               self->inbox_bytes_ < kReadAheadBytes;
        if (!more) self->pumping_ = false;
      }
      self->FeedAsyncReader();
      if (more) self->ReadAhead();
    }
  }

  // Strand: the error of a failed read.
  base::Error ReadError(const error_code& ec) {
    if (ec == websocket::error::closed || peer_closed_ ||
        ws_.reason().code != websocket::close_code::none) {
      // A close frame arrived; a peer that dropped the connection right after it makes the
      // answer or the teardown fail, which does not change what the peer said.
      auto r = ws_.reason();
      int code = r.code == websocket::close_code::none ? kCloseNoStatus : r.code;
      return base::Error(std::make_shared<CloseError>(code, Str(r.reason)));
    }
    if (deadline_hit_) return kErrTimeout;
    return WsError("websocket: read", ec);
  }

  // Strand: reading ended; any error leaves the connection closed.
  void EndRead(const base::Error& err) {
    {
      std::lock_guard lock(mu_);
      pumping_ = false;
      if (!read_end_) read_end_ = err;
      read_cv_.notify_all();
    }
    FeedAsyncReader();
    Abort();
  }

  void AbortOnStrand() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    open_ = false;
    timer_.cancel();
    close_timer_.cancel();
    write_timer_.cancel();
    ping_timer_.cancel();
    // The stream's own timer of a close handshake under way would hold the I/O thread (and so a
    // client's destructor) until it expires: an abandoned connection needs no time-out.
    websocket::stream_base::timeout off;
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_.set_option(off);
    error_code ec;
    auto& lowest = ws_.next_layer().tcp();
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.close();
    // A reader waiting without a read in flight (its inbox was full) learns of the end now.
    FeedAsyncReader();
  }

  // Strand: sends the next queued message, one at a time, so messages never interleave.
  void NextWrite() {
    std::shared_ptr<PendingWrite> w;
    std::shared_ptr<Control> parked;
    {
      std::lock_guard lock(mu_);
      if (writes_.empty()) {
        writing_ = false;
        parked = std::exchange(parked_close_, nullptr);
      } else {
        w = writes_.front();
        writes_.pop_front();
        w->started = true;
      }
    }
    if (!w) {
      current_write_ = nullptr;
      if (parked) StartDropClose(parked);
      return;
    }
    current_write_ = w;
    if (w->timeout.count() > 0) {
      w->deadline = std::chrono::steady_clock::now() + w->timeout;
      ArmWriteTimer();
    }
    WriteRun(w);
  }

  // Strand: the run's outcome to its writer.
  void CompleteWrite(const std::shared_ptr<PendingWrite>& w, const error_code& ec) {
    if (w->waiter) return w->waiter->Complete(ec);
    auto done = std::exchange(w->on_done, nullptr);
    if (!done) return;
    if (w->timed_out) return done(base::Unexpected(kErrTimeout));
    if (ec) return done(base::Unexpected(WsError("websocket: write", ec)));
    done({});
  }

  // Strand: when a run stalls: its time limit after it started or after the last bytes went
  // out, whichever is later. A peer that reads slowly keeps its connection for as long as it
  // keeps reading; one that stopped reading loses it a time limit after the socket stopped
  // taking bytes.
  std::chrono::steady_clock::time_point WriteDue(const PendingWrite& w) {
    return std::max(w.deadline, ws_.next_layer().impl().LastWritten() + w.timeout);
  }

  // Strand: one timer watches the time limits of the runs of WriteAsync. It is armed when a run
  // with a limit starts and none is armed, and when it fires it gives up a run past its limit
  // or re-arms for the run on the wire, so that a stream of runs (or a long run making
  // progress) costs a timer operation per time limit rather than per run or per write.
  void ArmWriteTimer() {
    if (write_timer_armed_ || !current_write_) return;
    write_timer_armed_ = true;
    write_timer_.expires_at(WriteDue(*current_write_));
    write_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      self->write_timer_armed_ = false;
      if (ec || !self->open_) return;
      auto w = self->current_write_;
      if (!w || w->timeout.count() == 0) return;
      if (std::chrono::steady_clock::now() < self->WriteDue(*w)) return self->ArmWriteTimer();
      w->timed_out = true;
      self->AbortOnStrand();  // the write in flight then fails
    });
  }

  // Strand: the run's next message, then the next run; a message whose write completed at once
  // goes on without leaving the I/O thread.
  void WriteRun(const std::shared_ptr<PendingWrite>& w) {
    auto& stream = ws_.next_layer().impl();
    const bool corked = w->data.size() > 1;
    if (!open_) {
      if (corked && w->next > 0) stream.Uncork(true, [](error_code) {});
      CompleteWrite(w, asio::error::operation_aborted);
      return NextWrite();
    }
    if (w->next == w->data.size()) {
      if (!corked) {
        CompleteWrite(w, {});
        return NextWrite();
      }
      // The run's messages leave in one write.
      return stream.Uncork(false, [self = this->shared_from_this(), w](error_code ec) {
        self->CompleteWrite(w, ec);
        self->NextWrite();
      });
    }
    if (corked && w->next == 0) stream.Cork();
    ws_.text(w->text);
    ws_.async_write(asio::buffer(w->data[w->next]),
                    [self = this->shared_from_this(), w, corked](const error_code& ec, size_t) {
                      if (ec) {
                        if (corked) self->ws_.next_layer().impl().Uncork(true, [](error_code) {});
                        self->CompleteWrite(w, ec);
                        return self->NextWrite();
                      }
                      ++w->next;
                      self->WriteRun(w);
                    });
  }

  base::Status RunControl(const base::Context& ctx, const std::shared_ptr<Control>& c) {
    auto self = this->shared_from_this();
    if (!QueueControl(c)) return base::Unexpected(kErrWebSocketClosed);
    if (c->waiter->Wait(ctx, [self] { self->Abort(); })) return base::Unexpected(ctx.Err());
    if (c->waiter->ec() == asio::error::timed_out) return base::Unexpected(kErrTimeout);
    if (c->waiter->ec()) {
      return base::Unexpected(
          WsError(c->close ? "websocket: close" : "websocket: ping", c->waiter->ec()));
    }
    return {};
  }

  // Queues a control frame behind those queued before; false when the connection is closed or
  // closing.
  bool QueueControl(const std::shared_ptr<Control>& c) {
    auto self = this->shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (aborted_ || close_queued_) return false;
      if (c->close) close_queued_ = true;
      if (c->drop) {
        // Messages not on the wire yet never go.
        for (auto& w : writes_) {
          if (w->waiter) {
            w->waiter->Complete(asio::error::operation_aborted);
          } else {
            asio::post(ex_, [self, w] { self->CompleteWrite(w, asio::error::operation_aborted); });
          }
        }
        writes_.clear();
      }
      controls_.push_back(c);
      if (!controlling_) {
        controlling_ = true;
        asio::post(ex_, [self] { self->NextControl(); });
      }
    }
    return true;
  }

  // Strand: the keep-alive timer. It fires for the next ping, and after a ping for the check
  // that it went out within the time limit.
  void ArmPing(std::chrono::steady_clock::duration after) {
    if (!open_ || ping_period_.count() <= 0) return;
    ping_timer_.expires_after(after);
    ping_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec || !self->open_) return;
      if (auto sent = std::exchange(self->ping_, nullptr)) {
        if (!sent->waiter->done()) {
          // A ping still queued or on the wire behind data that is still going out: the peer
          // reads slowly, and the ping gets its time limit again from the last bytes out.
          auto due = self->ws_.next_layer().impl().LastWritten() + self->ping_timeout_;
          if (std::chrono::steady_clock::now() < due) {
            self->ping_ = sent;
            return self->ArmPing(due - std::chrono::steady_clock::now());
          }
          // Nothing went out for the time limit: the peer stopped reading.
          return self->AbortOnStrand();
        }
        return self->ArmPing(
            std::max(self->ping_period_ - self->ping_timeout_, std::chrono::milliseconds(0)));
      }
      auto c = std::make_shared<Control>();
      if (!self->QueueControl(c)) return;
      self->ping_ = c;
      self->ArmPing(self->ping_timeout_);
    });
  }

  // Strand: hands the next message, or the end of reading, to a waiting ReadAsync.
  void FeedAsyncReader() {
    std::function<void(base::Result<Message>)> fn;
    std::optional<base::Result<Message>> r;
    {
      std::lock_guard lock(mu_);
      if (!async_read_) return;
      r = TakeReadLocked();
      if (!r) return;
      fn = std::exchange(async_read_, nullptr);
    }
    fn(std::move(*r));
  }

  // Strand: control frames one at a time; Beast sends each between two data frames.
  void NextControl() {
    std::shared_ptr<Control> c;
    {
      std::lock_guard lock(mu_);
      if (controls_.empty()) {
        controlling_ = false;
        return;
      }
      c = controls_.front();
      controls_.pop_front();
    }
    if (!open_) {
      c->waiter->Complete(asio::error::operation_aborted);
      return NextControl();
    }
    if (c->drop) {
      // The deadline covers the wait for the message on the wire as well as the frame.
      close_timer_.expires_after(c->write_timeout);
      close_timer_.async_wait(
          [weak = std::weak_ptr<WsConn>(this->shared_from_this()), c](const error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            c->Finish(asio::error::timed_out);
            self->AbortOnStrand();
          });
      {
        std::lock_guard lock(mu_);
        if (writing_) {
          // The message on the wire goes first; its writer starts the close (NextWrite).
          parked_close_ = c;
          return;
        }
      }
      return StartDropClose(c);
    }
    auto done = [self = this->shared_from_this(), c](const error_code& ec) {
      c->waiter->Complete(ec);
      self->NextControl();
    };
    if (c->close) {
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(c->code), c->payload), done);
    } else {
      websocket::ping_data data;
      data.assign(c->payload.data(), c->payload.size());
      ws_.async_ping(data, done);
    }
  }

  // Strand: sends the close frame and drops the connection once the frame's bytes are out (the
  // stream's write count passes them), or when the close op ends first (the deadline is armed
  // by NextControl).
  // Nothing else writes to the stream meanwhile but an answer to the peer's ping or close.
  void StartDropClose(const std::shared_ptr<Control>& c) {
    if (!open_ || c->finished) {
      c->Finish(asio::error::operation_aborted);
      return;
    }
    auto& stream = ws_.next_layer().impl();
    size_t frame = 2 + (c->code != 0 ? 2 + c->payload.size() : 0) + (client_ ? 4 : 0);
    uint64_t target = stream.BytesWritten() + frame;
    std::weak_ptr<WsConn> weak = this->shared_from_this();
    stream.OnWritten([weak, c, target](uint64_t total) {
      auto self = weak.lock();
      if (!self || total < target) return;
      c->Finish({});
      self->AbortOnStrand();
    });
    auto code =
        c->code == 0 ? websocket::close_code::none : static_cast<websocket::close_code>(c->code);
    ws_.async_close(websocket::close_reason(code, c->payload), [weak, c](const error_code& ec) {
      c->Finish(ec);
      if (auto self = weak.lock()) self->AbortOnStrand();
    });
  }

  WsStream ws_;
  const asio::any_io_executor ex_;
  const bool client_;  // frames are masked
  // Strand only:
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer write_timer_;  // the time limits of WriteAsync runs
  asio::steady_timer ping_timer_;   // KeepAlive
  std::chrono::milliseconds ping_period_{0}, ping_timeout_{0};
  std::shared_ptr<Control> ping_;  // the last ping, until its check
  bool write_timer_armed_ = false;
  std::shared_ptr<PendingWrite> current_write_;  // the run on the wire
  uint64_t deadline_gen_ = 0;
  bool deadline_hit_ = false;
  bool open_ = true;
  bool peer_closed_ = false;  // the peer's close frame arrived
  beast::flat_buffer rbuf_;
  size_t max_message_ = kMaxMessageBytes;
  // Counted against budget_: the message being read (strand), and the inbox (inbox_bytes_).
  std::shared_ptr<MemoryBudget> budget_;
  uint64_t reading_reserved_ = 0;

  std::mutex mu_;  // guards everything below
  std::deque<std::shared_ptr<PendingWrite>> writes_;
  bool writing_ = false;
  std::deque<std::shared_ptr<Control>> controls_;
  bool controlling_ = false;
  bool close_queued_ = false;
  std::shared_ptr<Control> parked_close_;  // a close waiting for the message on the wire
  bool aborted_ = false;
  bool reading_ = false;  // a Read waits on read_cv_
  std::condition_variable read_cv_;
  bool pumping_ = false;       // messages are being read ahead
  std::deque<Message> inbox_;  // read ahead, not taken by Read yet
  size_t inbox_bytes_ = 0;
  base::Error read_end_;    // what ended reading, after the inbox
  base::Error read_error_;  // returned by every Read from now on
  std::function<void(std::string_view)> on_pong_;
  std::function<void(base::Result<Message>)> async_read_;  // a waiting ReadAsync
};

}  // namespace

base::Result<WebSocket> AdoptServerWebSocket(const base::Context& ctx, AnyStream&& stream,
                                             UpgradeRequest&& req, const Headers& extra,
                                             const std::string& subprotocol, Adoption adoption) {
  auto conn = std::make_shared<WsConn>(WsStream(std::move(stream)), /*client=*/false);
  conn->Configure(kMaxServedMessageBytes, adoption.budget);
  conn->LimitUnsentBytes();
  conn->remote_addr = adoption.remote_addr;
  conn->local_addr = adoption.local_addr;
  conn->subprotocol = subprotocol;
  auto waiter = SyncWaiter::Make();
  auto req_ptr = std::make_shared<UpgradeRequest>(std::move(req));
  asio::post(conn->executor(), [conn, waiter, req_ptr, extra, subprotocol] {
    conn->ws().next_layer().tcp().expires_never();
    conn->ws().set_option(
        websocket::stream_base::decorator([extra, subprotocol](websocket::response_type& res) {
          res.erase(http::field::server);
          for (const auto& [k, v] : extra) res.insert(k, v);
          if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
        }));
    conn->ws().async_accept(*req_ptr,
                            [waiter, req_ptr](const error_code& ec) { waiter->Complete(ec); });
  });
  if (waiter->Wait(ctx, [conn] { conn->Abort(); })) {
    conn->Abort();
    return base::Unexpected(ctx.Err());
  }
  if (waiter->ec()) {
    conn->Abort();
    return base::Unexpected(NetError("websocket: accept", waiter->ec()));
  }
  if (adoption.on_open) adoption.on_open(conn);
  return WebSocket(conn, nullptr, std::move(adoption.on_destroy));
}

std::shared_ptr<WsImpl> WrapWebSocket(WsStream&& ws, std::string remote, std::string local,
                                      std::string subprotocol) {
  auto conn = std::make_shared<WsConn>(std::move(ws), /*client=*/true);
  conn->Configure(kMaxMessageBytes);
  // A client masks what it sends, through a buffer of this size: with Beast's default of 4 KiB
  // a large message goes out in as many small writes, each a wake-up of the peer's reader.
  conn->ws().write_buffer_bytes(kClientMaskBufferBytes);
  conn->remote_addr = std::move(remote);
  conn->local_addr = std::move(local);
  conn->subprotocol = std::move(subprotocol);
  return conn;
}

}  // namespace internal

using namespace internal;  // NOLINT

// ---- WebSocket ----

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<WsImpl> impl, std::unique_ptr<WsRuntime> rt,
                     std::function<void()> on_destroy)
    : impl_(std::move(impl)), runtime_(std::move(rt)), on_destroy_(std::move(on_destroy)) {}
WebSocket::WebSocket(WebSocket&& o) noexcept
    : impl_(std::move(o.impl_)),
      runtime_(std::move(o.runtime_)),
      on_destroy_(std::exchange(o.on_destroy_, nullptr)) {}
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
  if (this != &o) {
    WebSocket old(std::move(*this));  // ends the connection held so far
    impl_ = std::move(o.impl_);
    runtime_ = std::move(o.runtime_);
    on_destroy_ = std::exchange(o.on_destroy_, nullptr);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (impl_) impl_->Abort();
  // The client's own I/O thread ends once the aborted operations have finished.
  if (runtime_) runtime_->Stop();
  impl_.reset();
  runtime_.reset();
  if (on_destroy_) std::exchange(on_destroy_, nullptr)();
}

static const std::string kEmpty;

base::Result<Message> WebSocket::Read(const base::Context& ctx) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->Read(ctx);
}
base::Status WebSocket::Write(const base::Context& ctx, MessageType type, std::string_view data) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->Write(ctx, type, std::span<const std::string_view>(&data, 1));
}
base::Status WebSocket::WriteMessages(const base::Context& ctx, MessageType type,
                                      std::span<const std::string_view> data) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->Write(ctx, type, data);
}
WriteBatch::WriteBatch() {
  if (gathered_posts != nullptr) return;
  gathered_posts = new GatheredPosts;
  owner_ = true;
}

WriteBatch::~WriteBatch() {
  if (!owner_) return;
  std::unique_ptr<GatheredPosts> posts(std::exchange(gathered_posts, nullptr));
  for (auto& [ex, fns] : posts->groups) {
    asio::post(ex, [fns = std::move(fns)] {
      for (const auto& fn : fns) fn();
    });
  }
}

void WebSocket::WriteMessagesAsync(MessageType type, std::span<const std::string_view> data,
                                   std::chrono::milliseconds timeout, WriteDone done) {
  if (!impl_) {
    if (done) done(base::Unexpected(kErrWebSocketClosed));
    return;
  }
  impl_->WriteAsync(type, data, timeout, std::move(done));
}
base::Status WebSocket::Ping(const base::Context& ctx, std::string_view payload) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->Ping(ctx, payload);
}
base::Status WebSocket::Close(const base::Context& ctx, int code, std::string_view reason) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->Close(ctx, code, reason);
}
base::Status WebSocket::CloseNow(const base::Context& ctx, int code, std::string_view reason,
                                 std::chrono::milliseconds write_timeout) {
  if (!impl_) return base::Unexpected(kErrWebSocketClosed);
  return impl_->CloseNow(ctx, code, reason, write_timeout);
}
void WebSocket::Abort() {
  if (impl_) impl_->Abort();
}
void WebSocket::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  if (impl_) impl_->SetReadDeadline(t);
}
void WebSocket::OnPong(std::function<void(std::string_view)> fn) {
  if (impl_) impl_->OnPong(std::move(fn));
}
void WebSocket::ReadAsync(ReadDone done) {
  if (!impl_) {
    if (done) done(base::Unexpected(kErrWebSocketClosed));
    return;
  }
  impl_->ReadAsync(std::move(done));
}
void WebSocket::KeepAlive(std::chrono::milliseconds period, std::chrono::milliseconds timeout) {
  if (impl_) impl_->KeepAlive(period, timeout);
}
std::chrono::steady_clock::time_point WebSocket::LastWritten() const {
  return impl_ ? impl_->LastWritten() : std::chrono::steady_clock::time_point();
}
const std::string& WebSocket::remote_addr() const { return impl_ ? impl_->remote_addr : kEmpty; }
const std::string& WebSocket::local_addr() const { return impl_ ? impl_->local_addr : kEmpty; }
const std::string& WebSocket::subprotocol() const { return impl_ ? impl_->subprotocol : kEmpty; }

// ---- accepting ----

bool IsWebSocketUpgrade(const Request& req) {
  return req.headers().HasToken("Connection", "upgrade") &&
         req.headers().HasToken("Upgrade", "websocket");
}

namespace {

bool SameOrigin(const Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view authority = std::string_view(origin).substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return EqualFoldASCII(authority, req.host());
}

bool ValidKey(std::string_view key) {
  // The Base64 form of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

base::Result<WebSocket> AcceptWebSocket(Request& req, Response& resp, const AcceptOptions& opts) {
  auto refuse = [&](int status, std::string_view text) {
    resp.Text(status, text);
    return base::Unexpected(base::NewError(std::string(text)));
  };
  const Headers& h = req.headers();
  if (!h.HasToken("Connection", "upgrade")) {
    return refuse(400, "websocket: not a websocket handshake: no 'upgrade' token in 'Connection'");
  }
  if (!h.HasToken("Upgrade", "websocket")) {
    return refuse(400, "websocket: not a websocket handshake: no 'websocket' token in 'Upgrade'");
  }
  if (req.method() != "GET") return refuse(405, "websocket: handshake method is not GET");
  if (!h.HasToken("Sec-WebSocket-Version", "13")) {
    resp.SetHeader("Sec-WebSocket-Version", "13");
    return refuse(400, "websocket: unsupported version: 'Sec-WebSocket-Version' is not 13");
  }
  bool origin_ok = opts.check_origin ? opts.check_origin(req) : SameOrigin(req);
  if (!origin_ok) return refuse(403, "websocket: request origin not allowed");
  if (!ValidKey(base::TrimSpace(h.Get("Sec-WebSocket-Key")))) {
    return refuse(400, "websocket: not a websocket handshake: bad 'Sec-WebSocket-Key'");
  }
  if (!req.source()) {
    return refuse(500, "websocket: the connection cannot be taken over");
  }
  std::string chosen;
  for (const std::string& want : opts.subprotocols) {
    for (const std::string& line : h.Values("Sec-WebSocket-Protocol")) {
      for (const std::string& offered : base::Split(line, ",")) {
        if (chosen.empty() && base::TrimSpace(offered) == want) chosen = want;
      }
    }
  }
  if (opts.before_answer) opts.before_answer();
  auto ws = req.source()->Upgrade(req.ctx(), req, opts.response_headers, chosen);
  resp.set_hijacked();
  return ws;
}

}  // namespace velnor::net
