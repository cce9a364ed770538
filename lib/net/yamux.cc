#include "lib/net/yamux.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/log.h"
#include "lib/net/internal/io_loop.h"

namespace velnor::net {

const base::Error kErrSessionShutdown = base::NewError("session shutdown");
const base::Error kErrStreamClosed = base::NewError("stream closed");
const base::Error kErrStreamReset = base::NewError("stream reset");
const base::Error kErrRemoteGoAway = base::NewError("remote end is not accepting connections");
const base::Error kErrKeepAliveTimeout = base::NewError("keepalive timeout");
const base::Error kErrConnectionWriteTimeout = base::NewError("connection write timeout");
const base::Error kErrStreamOpenTimeout = base::NewError("stream open timeout");
const base::Error kErrMuxProtocol = base::NewError("yamux protocol error");

namespace internal {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kVersion = 0;
constexpr uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocol = 1, kGoAwayInternal = 2;
constexpr uint32_t kInitialWindow = 256 * 1024;
constexpr size_t kHeaderSize = 12;
// Largest data frame written at once; a larger write becomes several frames.
constexpr uint32_t kMaxDataFrame = 256 * 1024;
// Frames gathered into one write to the connection (one WebSocket message over a WebSocket).
constexpr size_t kWriteBatchBytes = 512 * 1024;
// Payload buffers kept for reuse: about a full window of frames in flight.
constexpr size_t kMaxPooledBytes = 8u << 20;
constexpr size_t kMinPooledBuffer = 16 * 1024;
// A stream the peer opened is acknowledged with its first frame out (its answer, the
// acknowledgement and the answer's first frame then go out in one write), or at the latest on
// the next tick of this period.
constexpr auto kAckTick = std::chrono::milliseconds(5);
// Ticks without a stream to acknowledge before the tick stops (it starts again with the next).
constexpr int kAckIdleTicks = 200;

struct Header {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0, length = 0;
};

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
uint32_t Get32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

std::string Frame(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length,
                  std::string_view payload = {}) {
  std::string f(kHeaderSize + payload.size(), '\0');
  f[0] = static_cast<char>(kVersion);
  f[1] = static_cast<char>(type);
  Put16(&f[2], flags);
  Put32(&f[4], stream);
  Put32(&f[8], length);
  if (!payload.empty()) std::memcpy(&f[kHeaderSize], payload.data(), payload.size());
  return f;
}

// A caller's thread waiting for one operation, completed by whichever thread moves it on.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
  size_t n = 0;
  std::shared_ptr<MuxStreamState> stream;

  void Complete(base::Error e, size_t count = 0) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    n = count;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  bool IsDone() {
    std::lock_guard lock(mu);
    return done;
  }
};

}  // namespace

// A stream's state; guarded by its session's mu_.
struct MuxStreamState {
  uint32_t id = 0;
  bool opened_here = false;
  bool acked = false;        // the peer acknowledged our SYN (or we acknowledged theirs)
  bool ack_pending = false;  // accepted here, its acknowledgement not queued yet
  bool local_fin = false;    // we sent FIN
  bool remote_fin = false;   // the peer sent FIN
  bool reset = false;
  bool removed = false;
  uint32_t recv_window = kInitialWindow;
  uint32_t send_window = kInitialWindow;
  std::deque<std::string> inbuf;
  size_t inbuf_off = 0;  // consumed bytes of inbuf.front()
  size_t inbuf_len = 0;
  // The pending read (one at a time) and write (one at a time).
  std::shared_ptr<Waiter> read_w;
  char* read_buf = nullptr;
  size_t read_n = 0;
  std::shared_ptr<Waiter> write_w;
  const char* write_data = nullptr;
  size_t write_len = 0, write_off = 0;
  std::unique_ptr<asio::steady_timer> open_timer, close_timer;
};

class MuxCore : public std::enable_shared_from_this<MuxCore> {
 public:
  MuxCore(std::unique_ptr<Conn> conn, const MuxConfig& cfg)
      : cfg_(cfg),
        conn_(std::move(conn)),
        work_(ioc_.get_executor()),
        keepalive_timer_(ioc_),
        pong_timer_(ioc_),
        write_timer_(ioc_),
        ack_timer_(ioc_),
        async_writes_(conn_->CanWriteAsync()) {
    local_addr_ = conn_->LocalAddr();
    remote_addr_ = conn_->RemoteAddr();
  }

  void Start() {
    io_thread_ = std::jthread([this] { RunIoLoop("yamux", [this] { ioc_.run(); }); });
    reader_ = std::jthread([this] { ReadLoop(); });
    // A connection that writes from a thread of its own (a WebSocket) is handed each batch by
    // the thread that queued its first frame, and the next batch from its completion: a frame
    // then costs no hand-over to a writer thread and back.
    if (!async_writes_) writer_ = std::jthread([this] { WriteLoop(); });
    if (cfg_.enable_keepalive) WithLock([&] { ArmKeepAliveLocked(); });
  }

  // Runs fn on the caller's thread with the session's state locked; false (fn not run) once the
  // session's threads are gone. Never called with mu_ held.
  template <class F>
  bool WithLock(F&& fn) {
    std::lock_guard lock(mu_);
    if (io_stopped_) return false;
    std::forward<F>(fn)();
    return true;
  }

  // Runs start, then waits for the waiter unless start completed it; ctx's end runs cancel with
  // ctx's error.
  base::Error Await(const base::Context& ctx, const std::shared_ptr<Waiter>& w,
                    const std::function<void()>& start, std::function<void(base::Error)> cancel) {
    if (!WithLock(start)) return EndError();
    if (!w->IsDone()) {
      auto self = shared_from_this();
      base::Context::Registration reg = ctx.OnDone([self, ctx, cancel = std::move(cancel)] {
        base::Error err = ctx.Err();
        self->WithLock([&] { cancel(err); });
      });
      w->Wait();
      reg.Stop();
    }
    return w->err;
  }

  base::Error EndError() {
    std::lock_guard lock(end_mu_);
    return end_err_ ? end_err_ : kErrSessionShutdown;
  }

  // ---- stream operations (mu_ held) ----

  void StartReadLocked(const std::shared_ptr<MuxStreamState>& s, std::shared_ptr<Waiter> w,
                       char* buf, size_t n) {
    if (s->read_w) return w->Complete(base::NewError("concurrent read on one stream"));
    s->read_w = std::move(w);
    s->read_buf = buf;
    s->read_n = n;
    PumpReadLocked(*s);
  }

  void PumpReadLocked(MuxStreamState& s) {
    if (!s.read_w) return;
    if (s.reset) return FinishReadLocked(s, kErrStreamReset);
    if (s.inbuf_len > 0 && s.read_n > 0) {
      size_t got = 0;
      while (got < s.read_n && !s.inbuf.empty()) {
        std::string& front = s.inbuf.front();
        size_t take = std::min(s.read_n - got, front.size() - s.inbuf_off);
        std::memcpy(s.read_buf + got, front.data() + s.inbuf_off, take);
        got += take;
        s.inbuf_off += take;
        if (s.inbuf_off == front.size()) {
          RecycleBuffer(std::move(front));
          s.inbuf.pop_front();
          s.inbuf_off = 0;
        }
      }
      s.inbuf_len -= got;
      FinishReadLocked(s, {}, got);
      if (s.removed) return;
      // Before its acknowledgement (which grows the window) a stream waits for its first frame
      // out, unless the peer has used half the window it started with.
      if (!s.ack_pending) return SendWindowUpdateLocked(s, 0);
      if (s.recv_window < kInitialWindow / 2) FlushAckLocked(s, true);
      return;
    }
    if (s.read_n == 0) return FinishReadLocked(s, {}, 0);
    if (s.remote_fin) return FinishReadLocked(s, kErrEOF);
    if (closed_) return FinishReadLocked(s, end_err_);
    if (s.removed) return FinishReadLocked(s, kErrStreamClosed);
  }

  void FinishReadLocked(MuxStreamState& s, base::Error err, size_t n = 0) {
    auto w = std::move(s.read_w);
    s.read_w.reset();
    s.read_buf = nullptr;
    if (w) w->Complete(std::move(err), n);
  }

  void CancelReadLocked(const std::shared_ptr<MuxStreamState>& s, const std::shared_ptr<Waiter>& w,
                        base::Error err) {
    if (s->read_w == w) FinishReadLocked(*s, std::move(err));
  }

  void StartWriteLocked(const std::shared_ptr<MuxStreamState>& s, std::shared_ptr<Waiter> w,
                        std::string_view data) {
    if (s->write_w) return w->Complete(base::NewError("concurrent write on one stream"));
    // A stream reset here stays reset, also once the session has ended after it.
    if (s->reset) return w->Complete(kErrStreamReset);
    if (closed_) return w->Complete(end_err_);
    if (s->local_fin || s->removed) return w->Complete(kErrStreamClosed);
    s->write_w = std::move(w);
    s->write_data = data.data();
    s->write_len = data.size();
    s->write_off = 0;
    PumpWriteLocked(*s);
  }

  void PumpWriteLocked(MuxStreamState& s) {
    if (!s.write_w) return;
    // The first write of a stream not acknowledged yet goes out with the acknowledgement, and
    // waits (at most a tick) for what the stream queues next, its close after a whole answer.
    const bool hold = s.ack_pending;
    FlushAckLocked(s, false);
    while (s.write_off < s.write_len && s.send_window > 0) {
      uint32_t chunk = static_cast<uint32_t>(
          std::min<size_t>({s.write_len - s.write_off, s.send_window, kMaxDataFrame}));
      Queue(Frame(kTypeData, 0, s.id, chunk, {s.write_data + s.write_off, chunk}), false, !hold);
      s.write_off += chunk;
      s.send_window -= chunk;
    }
    if (s.write_off == s.write_len) return FinishWriteLocked(s, {}, s.write_len);
    // Waiting for the peer's window: what is queued must reach it first.
    if (hold) Kick();
  }

  // Queues the acknowledgement of a stream the peer opened, once.
  void FlushAckLocked(MuxStreamState& s, bool kick) {
    if (!s.ack_pending) return;
    s.ack_pending = false;
    SendWindowUpdateLocked(s, kFlagACK, kick);
  }

  // Acknowledges a stream taken from the backlog with its first frame out or on the next tick.
  void DeferAckLocked(const std::shared_ptr<MuxStreamState>& s) {
    s->ack_pending = true;
    pending_acks_.push_back(s);
    ArmAckTickLocked();
  }

  void ArmAckTickLocked() {
    if (ack_tick_armed_ || closed_) return;
    ack_tick_armed_ = true;
    ack_timer_.expires_after(kAckTick);
    ack_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      WithLock([&] {
        ack_tick_armed_ = false;
        if (closed_) return;
        auto pending = std::move(pending_acks_);
        pending_acks_.clear();
        for (auto& s : pending) {
          if (!s->removed) FlushAckLocked(*s, false);
        }
        // Frames held for the rest of an answer go out now too.
        Kick();
        ack_idle_ticks_ = pending.empty() ? ack_idle_ticks_ + 1 : 0;
        if (ack_idle_ticks_ < kAckIdleTicks) ArmAckTickLocked();
      });
    });
  }

  void FinishWriteLocked(MuxStreamState& s, base::Error err, size_t n = 0) {
    auto w = std::move(s.write_w);
    s.write_w.reset();
    s.write_data = nullptr;
    if (w) w->Complete(std::move(err), n);
  }

  void CancelWriteLocked(const std::shared_ptr<MuxStreamState>& s, const std::shared_ptr<Waiter>& w,
                         base::Error err) {
    if (s->write_w == w) FinishWriteLocked(*s, std::move(err), s->write_off);
  }

  void CloseStreamLocked(const std::shared_ptr<MuxStreamState>& s) {
    if (closed_ || s->reset || s->local_fin || s->removed) return;
    s->local_fin = true;
    FlushAckLocked(*s, false);
    Queue(Frame(kTypeWindowUpdate, kFlagFIN, s->id, 0));
    if (s->write_w) FinishWriteLocked(*s, kErrStreamClosed, s->write_off);
    if (s->remote_fin) return RemoveLocked(*s);
    s->close_timer = std::make_unique<asio::steady_timer>(ioc_);
    s->close_timer->expires_after(cfg_.stream_close_timeout);
    s->close_timer->async_wait([this, s](const boost::system::error_code& ec) {
      if (ec) return;
      WithLock([&] {
        if (s->removed || closed_) return;
        base::Logf("[yamux] stream %d not closed by the peer in time; resetting it", s->id);
        ResetStreamLocked(*s, true);
      });
    });
  }

  void ResetStreamLocked(MuxStreamState& s, bool tell_peer) {
    if (s.removed && !tell_peer) return;
    if (tell_peer && !closed_ && !s.reset && !s.removed) {
      Queue(Frame(kTypeWindowUpdate, kFlagRST, s.id, 0));
    }
    s.ack_pending = false;
    s.reset = true;
    FinishReadLocked(s, kErrStreamReset);
    FinishWriteLocked(s, kErrStreamReset, s.write_off);
    RemoveLocked(s);
  }

  void RemoveLocked(MuxStreamState& s) {
    if (s.removed) return;
    s.removed = true;
    if (s.open_timer) s.open_timer->cancel();
    if (s.close_timer) s.close_timer->cancel();
    if (s.opened_here && !s.acked) ReleaseOpenSlotLocked();
    streams_.erase(s.id);
  }

  // Grows the peer's allowance back towards the maximum once it is half used (always when
  // flags are set: the SYN or ACK of a stream carries its first update).
  void SendWindowUpdateLocked(MuxStreamState& s, uint16_t flags, bool kick = true) {
    int64_t max = cfg_.max_stream_window;
    int64_t delta = max - static_cast<int64_t>(s.inbuf_len) - static_cast<int64_t>(s.recv_window);
    if (delta < max / 2 && flags == 0) return;
    if (delta < 0) delta = 0;
    s.recv_window += static_cast<uint32_t>(delta);
    Queue(Frame(kTypeWindowUpdate, flags, s.id, static_cast<uint32_t>(delta)), true, kick);
  }

  // ---- accepting (mu_ not held) ----

  // The next stream the peer opened, taken from the backlog under the backlog's own lock: a peer
  // that opens a stream per request makes this the session's rate of requests, which then does
  // not wait for the session's lock, taken for every frame.
  base::Result<std::shared_ptr<MuxStreamState>> TakeAccepted(const base::Context& ctx) {
    // Registered before the lock is taken: the callback runs here when ctx is done already.
    base::Context::Registration reg = ctx.OnDone([this] {
      std::lock_guard lock(accept_mu_);
      accept_cv_.notify_all();
    });
    std::shared_ptr<MuxStreamState> s;
    {
      std::unique_lock lock(accept_mu_);
      accept_cv_.wait(lock, [&] { return !backlog_.empty() || accept_closed_ || ctx.Done(); });
      if (!backlog_.empty()) {
        s = std::move(backlog_.front());
        backlog_.pop_front();
      }
    }
    reg.Stop();
    if (!s) {
      if (base::Error err = ctx.Err(); err && !closed_flag()) return base::Unexpected(err);
      return base::Unexpected(EndError());
    }
    // Acknowledged before anything the caller writes on the stream.
    if (!WithLock([&] {
          if (s->removed || closed_) return;
          s->acked = true;
          DeferAckLocked(s);
        })) {
      return base::Unexpected(EndError());
    }
    return s;
  }

  // ---- session operations (mu_ held) ----

  void StartOpenLocked(std::shared_ptr<Waiter> w) {
    if (closed_) return w->Complete(end_err_);
    if (remote_goaway_) return w->Complete(kErrRemoteGoAway);
    if (unacked_opens_ >= cfg_.accept_backlog) {
      open_waiters_.push_back(std::move(w));
      return;
    }
    if (next_id_ > UINT32_MAX - 2) return w->Complete(base::NewError("streams exhausted"));
    auto s = std::make_shared<MuxStreamState>();
    s->id = next_id_;
    next_id_ += 2;
    s->opened_here = true;
    streams_[s->id] = s;
    ++unacked_opens_;
    SendWindowUpdateLocked(*s, kFlagSYN);
    s->open_timer = std::make_unique<asio::steady_timer>(ioc_);
    s->open_timer->expires_after(cfg_.stream_open_timeout);
    s->open_timer->async_wait([this, s](const boost::system::error_code& ec) {
      if (ec) return;
      WithLock([&] {
        if (s->acked || s->removed || closed_) return;
        base::Logf("[yamux] aborted stream open (no acknowledgement of stream %d)", s->id);
        FailLocked(kErrStreamOpenTimeout);
      });
    });
    w->stream = std::move(s);
    w->Complete({});
  }

  void CancelOpenLocked(const std::shared_ptr<Waiter>& w, base::Error err) {
    auto it = std::find(open_waiters_.begin(), open_waiters_.end(), w);
    if (it == open_waiters_.end()) return;
    open_waiters_.erase(it);
    w->Complete(std::move(err));
  }

  void ReleaseOpenSlotLocked() {
    --unacked_opens_;
    while (!open_waiters_.empty() && unacked_opens_ < cfg_.accept_backlog) {
      auto w = std::move(open_waiters_.front());
      open_waiters_.pop_front();
      StartOpenLocked(std::move(w));
    }
  }

  void StartPingLocked(std::shared_ptr<Waiter> w) {
    if (closed_) return w->Complete(end_err_);
    uint32_t id = ++ping_id_;
    ping_waiters_[id] = std::move(w);
    Queue(Frame(kTypePing, kFlagSYN, 0, id), true);
  }

  void CancelPingLocked(const std::shared_ptr<Waiter>& w, base::Error err) {
    for (auto it = ping_waiters_.begin(); it != ping_waiters_.end(); ++it) {
      if (it->second == w) {
        ping_waiters_.erase(it);
        return w->Complete(std::move(err));
      }
    }
  }

  void SendGoAwayLocked() {
    if (closed_ || local_goaway_) return;
    local_goaway_ = true;
    Queue(Frame(kTypeGoAway, 0, 0, kGoAwayNormal));
  }

  // Ends the session with err: every waiting operation fails, the connection is closed.
  // graceful: the frames queued so far (a go-away) are written first, within a second.
  void FailLocked(base::Error err, bool graceful = false) {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(end_mu_);
      end_err_ = err;
    }
    keepalive_timer_.cancel();
    pong_timer_.cancel();
    write_timer_.cancel();
    ack_timer_.cancel();
    pending_acks_.clear();
    for (auto& w : open_waiters_) w->Complete(err);
    open_waiters_.clear();
    for (auto& [id, w] : ping_waiters_) w->Complete(err);
    ping_waiters_.clear();
    {
      std::lock_guard lock(accept_mu_);
      accept_closed_ = true;
      for (auto& s : backlog_) s->removed = true;
      backlog_.clear();
    }
    accept_cv_.notify_all();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (s->open_timer) s->open_timer->cancel();
      if (s->close_timer) s->close_timer->cancel();
      s->removed = true;
      FinishWriteLocked(*s, err, s->write_off);
      PumpReadLocked(*s);
    }
    bool written_out = false;
    {
      std::lock_guard lock(wmu_);
      wstop_ = true;
      if (!graceful) {
        wq_.clear();
        urgent_.clear();
      }
      // Without a write in flight nothing is left for the asynchronous writer to send: it is
      // done, and closes the connection as the writer thread does when it ends.
      written_out = async_writes_ && !writing_ && wq_.empty() && urgent_.empty();
      if (written_out) writer_done_ = true;
      wcv_.notify_all();
    }
    if (written_out) conn_->Close();
    if (graceful) {
      // The writer closes the connection once the queued frames are out; a writer stuck on a
      // peer that reads nothing is cut off here.
      write_timer_.expires_after(std::min<std::chrono::milliseconds>(
          std::chrono::seconds(1), cfg_.connection_write_timeout));
      write_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) WithLock([&] { conn_->Close(); });
      });
    } else {
      conn_->Close();
    }
    ended_cv_.notify_all();
  }

  // ---- keep-alive and write time-outs (mu_ held) ----

  void ArmKeepAliveLocked() {
    if (closed_) return;
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    keepalive_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      WithLock([&] {
        if (closed_) return;
        if (!ping_outstanding_) {
          ping_outstanding_ = true;
          keepalive_id_ = ++ping_id_;
          Queue(Frame(kTypePing, kFlagSYN, 0, keepalive_id_), true);
          pong_timer_.expires_after(cfg_.connection_write_timeout);
          pong_timer_.async_wait([this](const boost::system::error_code& ec2) {
            if (ec2) return;
            WithLock([&] {
              if (closed_ || !ping_outstanding_) return;
              base::Logf("[yamux] keepalive failed: %v", kErrKeepAliveTimeout);
              FailLocked(kErrKeepAliveTimeout);
            });
          });
        }
        ArmKeepAliveLocked();
      });
    });
  }

  // Watches the writer's write in flight: the session ends when one has not completed within
  // the write time-out. The writer only stamps the start of each write and clears the stamp
  // after it, and asks for the watch when none is running, so a busy writer does not take the
  // session's lock per write; the watch wakes once per time-out while writes go on and stops
  // when the writer is idle.
  void WatchWriteLocked() {
    if (closed_) return;
    int64_t since = write_since_.load();
    if (since == 0) {
      write_watched_.store(false);
      // A write that began after the load above, and found the watch still on, has no watch.
      since = write_since_.load();
      if (since == 0 || write_watched_.exchange(true)) return;
    }
    const Clock::time_point deadline =
        Clock::time_point(Clock::duration(since)) + cfg_.connection_write_timeout;
    if (Clock::now() >= deadline) {
      base::Logf("[yamux] connection write did not complete in %v; closing the session",
                 cfg_.connection_write_timeout);
      return FailLocked(kErrConnectionWriteTimeout);
    }
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) WithLock([&] { WatchWriteLocked(); });
    });
  }

  // ---- incoming frames (mu_ held) ----

  void ProtocolErrorLocked(std::string_view what) {
    if (closed_) return;
    base::Logf("[yamux] %s", what);
    Queue(Frame(kTypeGoAway, 0, 0, kGoAwayProtocol));
    FailLocked(base::Errorf("%w: %s", kErrMuxProtocol, what), true);
  }

  void HandleLocked(const Header& h, std::string payload) {
    if (closed_) return;
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        return HandleStreamLocked(h, std::move(payload));
      case kTypePing:
        if (h.flags & kFlagSYN) {
          Queue(Frame(kTypePing, kFlagACK, 0, h.length), true);
        } else if (h.flags & kFlagACK) {
          if (ping_outstanding_ && h.length == keepalive_id_) {
            ping_outstanding_ = false;
            pong_timer_.cancel();
          } else if (auto it = ping_waiters_.find(h.length); it != ping_waiters_.end()) {
            it->second->Complete({});
            ping_waiters_.erase(it);
          }
        }
        return;
      case kTypeGoAway:
        if (h.length == kGoAwayNormal) {
          remote_goaway_ = true;
          for (auto& w : open_waiters_) w->Complete(kErrRemoteGoAway);
          open_waiters_.clear();
          return;
        }
        if (h.length == kGoAwayProtocol) {
          return FailLocked(base::Errorf("%w: received protocol error go away", kErrMuxProtocol));
        }
        return FailLocked(base::NewError(h.length == kGoAwayInternal
                                             ? "yamux: received internal error go away"
                                             : "yamux: received unexpected go away"));
      default:
        return ProtocolErrorLocked(base::Sprintf("invalid frame type %d", h.type));
    }
  }

  void HandleStreamLocked(const Header& h, std::string payload) {
    std::shared_ptr<MuxStreamState> s;
    if (auto it = streams_.find(h.stream); it != streams_.end()) s = it->second;
    if (h.flags & kFlagSYN) {
      if (s) return ProtocolErrorLocked(base::Sprintf("duplicate stream %d", h.stream));
      if (h.stream == 0 || h.stream % 2 == 1) {
        return ProtocolErrorLocked(
            base::Sprintf("peer opened stream %d of the wrong parity", h.stream));
      }
      s = std::make_shared<MuxStreamState>();
      s->id = h.stream;
      if (local_goaway_) {
        Queue(Frame(kTypeWindowUpdate, kFlagRST, h.stream, 0));
        return;
      }
      {
        std::lock_guard lock(accept_mu_);
        if (static_cast<int>(backlog_.size()) >= cfg_.accept_backlog) {
          backlog_log_.Logf("[yamux] backlog exceeded, forcing stream %d reset", h.stream);
          Queue(Frame(kTypeWindowUpdate, kFlagRST, h.stream, 0));
          return;
        }
        backlog_.push_back(s);
      }
      accept_cv_.notify_one();
      streams_[s->id] = s;
    }
    if (!s) return;  // a frame for a stream already gone: its data is dropped
    if (h.type == kTypeWindowUpdate) {
      uint64_t w = uint64_t{s->send_window} + h.length;
      s->send_window = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    } else if (h.length > 0) {
      if (h.length > s->recv_window) {
        return ProtocolErrorLocked(base::Sprintf(
            "stream %d received %d bytes over its window of %d", s->id, h.length, s->recv_window));
      }
      s->recv_window -= h.length;
      s->inbuf_len += payload.size();
      s->inbuf.push_back(std::move(payload));
    }
    if (h.flags & kFlagACK) {
      if (s->opened_here && !s->acked) {
        s->acked = true;
        if (s->open_timer) s->open_timer->cancel();
        ReleaseOpenSlotLocked();
      }
    }
    if (h.flags & kFlagRST) {
      s->remote_fin = true;
      ResetStreamLocked(*s, false);
      return;
    }
    if (h.flags & kFlagFIN) {
      s->remote_fin = true;
      if (s->local_fin) RemoveLocked(*s);
    }
    PumpReadLocked(*s);
    PumpWriteLocked(*s);
  }

  // ---- connection I/O ----

  // A buffer of n bytes for a frame's payload: one the streams' readers have emptied when there
  // is one (a new one costs its allocation and the page faults of first use, per frame), its
  // bytes left as they are since the frame overwrites them.
  std::string TakeBuffer(size_t n) {
    std::string b;
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        b = std::move(pool_.back());
        pool_.pop_back();
        pool_bytes_ -= b.capacity();
      }
    }
    // Emptied first, so that a buffer too small is replaced without its old bytes copied. The
    // size is n, not the count the callback is given: the standard library of GCC 12 gives it
    // the new capacity when the buffer grows (twice the old one when that is more, 30 for a new
    // string), and a frame would carry that many bytes, the rest stale heap memory.
    b.clear();
    b.resize_and_overwrite(n, [n](char*, size_t) { return n; });
    return b;
  }

  // Keeps an emptied payload buffer for the reader.
  void RecycleBuffer(std::string b) {
    if (b.capacity() < kMinPooledBuffer) return;
    std::lock_guard lock(pool_mu_);
    if (pool_bytes_ + b.capacity() > kMaxPooledBytes) return;
    pool_bytes_ += b.capacity();
    pool_.push_back(std::move(b));
  }

  // Queues a frame for the writer. An urgent one (a window update, a ping or its answer) goes
  // out ahead of the data frames already queued: up to a whole window of data can wait there,
  // and a window update held up behind it stalls the peer's sending for as long. Without kick
  // the frame waits for the next frame queued with one (or the acknowledgement tick).
  void Queue(std::string frame, bool urgent = false, bool kick = true) {
    {
      std::lock_guard lock(wmu_);
      if (wstop_) return;
      wq_bytes_ += frame.size();
      (urgent ? urgent_ : wq_).push_back(std::move(frame));
    }
    if (kick) Kick();
  }

  // Starts writing the frames queued, unless a write in flight takes them on when it completes.
  // Called without wmu_ held (the caller may hold mu_: nothing here takes it).
  void Kick() {
    std::string batch;
    {
      std::lock_guard lock(wmu_);
      if (wq_.empty() && urgent_.empty()) return;
      if (!async_writes_) {
        wcv_.notify_one();
        return;
      }
      if (writing_) return;
      writing_ = true;
      TakeBatchLocked(batch);
    }
    StartAsyncWrite(std::move(batch));
  }

  // Moves the next batch of queued frames into batch (urgent frames first). wmu_ held.
  void TakeBatchLocked(std::string& batch) {
    batch.clear();
    for (; !urgent_.empty(); urgent_.pop_front()) {
      batch += urgent_.front();
      wq_bytes_ -= urgent_.front().size();
    }
    while (!wq_.empty() &&
           (batch.empty() || batch.size() + wq_.front().size() <= kWriteBatchBytes)) {
      // A lone data frame is written as it is, without a copy.
      if (batch.empty()) {
        batch = std::move(wq_.front());
      } else {
        batch += wq_.front();
      }
      wq_bytes_ -= wq_.front().size();
      wq_.pop_front();
    }
  }

  // Hands a batch to the connection; its completion, on the connection's thread, hands on the
  // next one. Called without mu_ and wmu_ held (the caller may hold mu_: nothing here takes it).
  void StartAsyncWrite(std::string batch) {
    write_since_.store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()));
    if (!write_watched_.exchange(true)) {
      asio::post(ioc_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->WithLock([&] { self->WatchWriteLocked(); });
      });
    }
    conn_->WriteAsync(std::move(batch),
                      [weak = weak_from_this(), running = completions_](base::Status st) {
                        running->Enter();
                        if (auto self = weak.lock()) self->AsyncWritten(st);
                        running->Leave();  // after the core is let go: Join waits for this
                      });
  }

  void AsyncWritten(const base::Status& st) {
    write_since_.store(0);
    std::string batch;
    bool done = false;  // read under the lock: the session's end sets it too
    {
      std::lock_guard lock(wmu_);
      if (!st) {
        writing_ = false;
        writer_done_ = true;
        wcv_.notify_all();
      } else if (wq_.empty() && urgent_.empty()) {
        writing_ = false;
        if (wstop_) writer_done_ = true;
        wcv_.notify_all();
      } else {
        TakeBatchLocked(batch);
      }
      done = writer_done_;
    }
    if (!st) {
      // The session's lock may be held by a thread that queued a frame: the failure is handled
      // on the session's own I/O thread.
      asio::post(ioc_, [weak = weak_from_this(), err = st.error()] {
        auto self = weak.lock();
        if (!self) return;
        self->WithLock([&] { self->FailLocked(err); });
        self->conn_->Close();
      });
      return;
    }
    if (!batch.empty()) return StartAsyncWrite(std::move(batch));
    if (done) conn_->Close();
  }

  void ReadLoop() {
    char hb[kHeaderSize];
    for (;;) {
      if (auto st = ReadFull(*conn_, hb, kHeaderSize); !st) {
        base::Error err = st.error();
        WithLock([&] { FailLocked(err); });
        return;
      }
      Header h;
      h.version = static_cast<uint8_t>(hb[0]);
      h.type = static_cast<uint8_t>(hb[1]);
      h.flags = static_cast<uint16_t>((static_cast<unsigned char>(hb[2]) << 8) |
                                      static_cast<unsigned char>(hb[3]));
      h.stream = Get32(hb + 4);
      h.length = Get32(hb + 8);
      if (h.version != kVersion) {
        WithLock(
            [&] { ProtocolErrorLocked(base::Sprintf("invalid protocol version %d", h.version)); });
        return;
      }
      std::string payload;
      if (h.type == kTypeData && h.length > 0) {
        // No stream may hold more than the largest window: a longer frame is refused before
        // anything is allocated for it.
        if (h.length > cfg_.max_stream_window) {
          WithLock([&] {
            ProtocolErrorLocked(
                base::Sprintf("data frame of %d bytes exceeds any window", h.length));
          });
          return;
        }
        payload = TakeBuffer(h.length);
        if (auto st = ReadFull(*conn_, payload.data(), h.length); !st) {
          base::Error err = base::Is(st.error(), kErrEOF) ? kErrUnexpectedEOF : st.error();
          WithLock([&] { FailLocked(err); });
          return;
        }
      }
      // Handled here, on the reader's thread: a reader waiting for this stream's data, or Accept
      // for a new stream, is woken from here without a hand-off to another thread.
      WithLock([&] { HandleLocked(h, std::move(payload)); });
    }
  }

  void WriteLoop() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(wmu_);
        wcv_.wait(lock, [&] { return !wq_.empty() || !urgent_.empty() || wstop_; });
        if (wq_.empty() && urgent_.empty()) break;
        TakeBatchLocked(batch);
      }
      write_since_.store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()));
      if (!write_watched_.exchange(true)) WithLock([&] { WatchWriteLocked(); });
      auto st = conn_->Write(batch);
      write_since_.store(0);
      if (!st) {
        base::Error err = st.error();
        WithLock([&] { FailLocked(err); });
        break;
      }
    }
    conn_->Close();
    std::lock_guard lock(wmu_);
    writer_done_ = true;
    wcv_.notify_all();
  }

  // Called from MuxSession::Close and the destructor.
  void Shutdown() {
    WithLock([&] {
      if (!closed_) {
        Queue(Frame(kTypeGoAway, 0, 0, kGoAwayNormal));
        FailLocked(kErrSessionShutdown, true);
      }
    });
    // Lets the writer flush the go-away, but not for long.
    {
      std::unique_lock lock(wmu_);
      wcv_.wait_for(lock, std::chrono::seconds(1), [&] { return writer_done_; });
    }
    conn_->Close();
  }

  void Join() {
    Shutdown();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (async_writes_) {
      // The connection is closed: a write in flight completes (with its error) soon.
      {
        std::unique_lock lock(wmu_);
        wcv_.wait_for(lock, std::chrono::seconds(5), [&] { return !writing_; });
      }
      // And a completion still running lets go of the core before the session does, so that the
      // core (and with it the connection) is never destroyed on the connection's own thread.
      completions_->WaitNoneRunning();
    }
    // The connection is closed by now: no timer is needed any more, and a pending one would
    // keep the I/O thread running until it fires.
    {
      std::lock_guard lock(mu_);
      keepalive_timer_.cancel();
      pong_timer_.cancel();
      write_timer_.cancel();
      ack_timer_.cancel();
      io_stopped_ = true;
    }
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  base::Error WaitEnded(const base::Context& ctx) {
    // Registered before the lock is taken: the callback runs here when ctx is done already.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(end_mu_);
      ended_cv_.notify_all();
    });
    std::unique_lock lock(end_mu_);
    ended_cv_.wait(lock, [&] { return end_err_ || ctx.Done(); });
    base::Error err = end_err_ ? end_err_ : ctx.Err();
    lock.unlock();
    reg.Stop();
    return err;
  }

  bool closed_flag() {
    std::lock_guard lock(end_mu_);
    return static_cast<bool>(end_err_);
  }

  size_t CountStreams() {
    size_t n = 0;
    WithLock([&] { n = streams_.size(); });
    return n;
  }

  const MuxConfig cfg_;
  std::string local_addr_, remote_addr_;

 private:
  std::unique_ptr<Conn> conn_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Guards the session's and its streams' state below (not the writer's queue, the payload
  // buffers, the backlog and the end, which have locks of their own, taken inside this one).
  // Callers' threads, the reader, the writer and the timers on the I/O thread take it in turn.
  std::mutex mu_;
  bool io_stopped_ = false;

  std::map<uint32_t, std::shared_ptr<MuxStreamState>> streams_;
  std::deque<std::shared_ptr<Waiter>> open_waiters_;
  uint32_t next_id_ = 1;  // the client opens odd streams
  int unacked_opens_ = 0;
  bool remote_goaway_ = false, local_goaway_ = false;
  bool closed_ = false;
  asio::steady_timer keepalive_timer_, pong_timer_, write_timer_, ack_timer_;
  // Streams accepted whose acknowledgement waits for their first frame out or the next tick.
  std::vector<std::shared_ptr<MuxStreamState>> pending_acks_;
  bool ack_tick_armed_ = false;
  int ack_idle_ticks_ = 0;
  bool ping_outstanding_ = false;
  uint32_t ping_id_ = 0, keepalive_id_ = 0;
  std::map<uint32_t, std::shared_ptr<Waiter>> ping_waiters_;
  // The start of the writer's write in flight (steady clock ticks; 0: none), and whether
  // WatchWriteLocked is watching it.
  std::atomic<int64_t> write_since_{0};
  std::atomic<bool> write_watched_{false};

  // Streams the peer opened that Accept has not taken yet, filled by the reader and taken by any
  // thread; closed when the session ends.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<std::shared_ptr<MuxStreamState>> backlog_;
  bool accept_closed_ = false;
  // A peer that opens streams faster than they are taken gets a reset for each; the log keeps a
  // bounded account of them.
  base::LogLimiter backlog_log_{"[yamux]"};

  // The session's end, for any thread.
  std::mutex end_mu_;
  std::condition_variable ended_cv_;
  base::Error end_err_;

  // Payload buffers emptied by readers, for the reader thread.
  std::mutex pool_mu_;
  std::vector<std::string> pool_;
  size_t pool_bytes_ = 0;  // their capacities

  // The writer's queue.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::deque<std::string> wq_, urgent_;
  size_t wq_bytes_ = 0;
  bool wstop_ = false;
  bool writer_done_ = false;
  // The connection is written asynchronously (no writer thread), and a write is in flight.
  const bool async_writes_;
  bool writing_ = false;
  // The write completions running now, on the connection's thread; shared with them.
  struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    void Enter() {
      std::lock_guard lock(mu);
      ++running;
    }
    void Leave() {
      std::lock_guard lock(mu);
      if (--running == 0) cv.notify_all();
    }
    void WaitNoneRunning() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == 0; });
    }
  };
  const std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();

  std::jthread io_thread_, reader_, writer_;
};

}  // namespace internal

using internal::MuxCore;
using internal::MuxStreamState;
using internal::Waiter;

// ---- MuxStream ----

MuxStream::MuxStream(std::shared_ptr<MuxCore> core, std::shared_ptr<MuxStreamState> state)
    : core_(std::move(core)), state_(std::move(state)), id_(state_->id) {}

MuxStream::~MuxStream() { Close(); }

base::Result<size_t> MuxStream::Read(const base::Context& ctx, char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  auto w = std::make_shared<Waiter>();
  MuxCore* c = core_.get();
  auto s = state_;
  base::Error err = core_->Await(
      ctx, w, [c, s, w, buf, n] { c->StartReadLocked(s, w, buf, n); },
      [c, s, w](base::Error e) { c->CancelReadLocked(s, w, std::move(e)); });
  if (err) return base::Unexpected(err);
  return w->n;
}

base::Result<size_t> MuxStream::Read(char* buf, size_t n) {
  return Read(base::Background(), buf, n);
}

base::Status MuxStream::Write(const base::Context& ctx, std::string_view data) {
  if (data.empty()) return {};
  std::lock_guard lock(write_mu_);
  auto w = std::make_shared<Waiter>();
  MuxCore* c = core_.get();
  auto s = state_;
  base::Error err = core_->Await(
      ctx, w, [c, s, w, data] { c->StartWriteLocked(s, w, data); },
      [c, s, w](base::Error e) { c->CancelWriteLocked(s, w, std::move(e)); });
  if (err) return base::Unexpected(err);
  return {};
}

base::Status MuxStream::Write(std::string_view data) { return Write(base::Background(), data); }

void MuxStream::Close() {
  MuxCore* c = core_.get();
  auto s = state_;
  core_->WithLock([&] { c->CloseStreamLocked(s); });
}

void MuxStream::Reset() {
  MuxCore* c = core_.get();
  auto s = state_;
  core_->WithLock([&] { c->ResetStreamLocked(*s, true); });
}

std::string MuxStream::LocalAddr() const { return core_->local_addr_; }
std::string MuxStream::RemoteAddr() const { return core_->remote_addr_; }

// ---- MuxSession ----

base::Result<std::unique_ptr<MuxSession>> MuxSession::Client(std::unique_ptr<Conn> conn,
                                                             const MuxConfig& cfg) {
  if (!conn) return base::Unexpected(base::NewError("yamux: no connection"));
  if (cfg.max_stream_window < internal::kInitialWindow) {
    return base::Unexpected(base::NewError("yamux: max_stream_window must be at least 256 KiB"));
  }
  if (cfg.accept_backlog <= 0) {
    return base::Unexpected(base::NewError("yamux: accept_backlog must be positive"));
  }
  if (cfg.enable_keepalive && cfg.keepalive_interval.count() <= 0) {
    return base::Unexpected(base::NewError("yamux: keepalive_interval must be positive"));
  }
  if (cfg.connection_write_timeout.count() <= 0) {
    return base::Unexpected(base::NewError("yamux: connection_write_timeout must be positive"));
  }
  auto core = std::make_shared<MuxCore>(std::move(conn), cfg);
  core->Start();
  return std::unique_ptr<MuxSession>(new MuxSession(std::move(core)));
}

MuxSession::~MuxSession() { core_->Join(); }

base::Result<std::unique_ptr<MuxStream>> MuxSession::Accept(const base::Context& ctx) {
  auto s = core_->TakeAccepted(ctx);
  if (!s) return base::Unexpected(s.error());
  return std::make_unique<MuxStream>(core_, std::move(*s));
}

base::Result<std::unique_ptr<MuxStream>> MuxSession::Open(const base::Context& ctx) {
  auto w = std::make_shared<Waiter>();
  MuxCore* c = core_.get();
  base::Error err = core_->Await(
      ctx, w, [c, w] { c->StartOpenLocked(w); },
      [c, w](base::Error e) { c->CancelOpenLocked(w, std::move(e)); });
  if (err) return base::Unexpected(err);
  return std::make_unique<MuxStream>(core_, std::move(w->stream));
}

base::Status MuxSession::GoAway() {
  MuxCore* c = core_.get();
  if (!core_->WithLock([&] { c->SendGoAwayLocked(); })) return base::Unexpected(core_->EndError());
  return {};
}

base::Result<std::chrono::nanoseconds> MuxSession::Ping(const base::Context& ctx) {
  auto w = std::make_shared<Waiter>();
  MuxCore* c = core_.get();
  auto start = std::chrono::steady_clock::now();
  base::Error err = core_->Await(
      ctx, w, [c, w] { c->StartPingLocked(w); },
      [c, w](base::Error e) { c->CancelPingLocked(w, std::move(e)); });
  if (err) return base::Unexpected(err);
  return std::chrono::steady_clock::now() - start;
}

void MuxSession::Close() { core_->Shutdown(); }

base::Error MuxSession::Wait(const base::Context& ctx) { return core_->WaitEnded(ctx); }

bool MuxSession::IsClosed() const { return core_->closed_flag(); }

size_t MuxSession::NumStreams() const { return core_->CountStreams(); }

}  // namespace velnor::net
