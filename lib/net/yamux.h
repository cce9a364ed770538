// A stream multiplexer speaking the yamux framing (version 0: data, window update, ping and
// go-away frames), in the client role, over any byte-stream connection. A session has one
// reader and one writer thread for the connection and an I/O thread for its timers (over a
// connection that writes from a thread of its own, a WebSocket, no writer thread: the thread
// that queues a frame hands the batch over, and each write's completion the next); its state
// is guarded by one lock, taken by the callers' threads, so that an operation that can complete
// at once (data already read, a write within the peer's window) does so on the caller's thread,
// and a frame read wakes the stream's waiting reader directly. Streams cost no thread of their
// own. Each stream has flow control with a receive window that grows to the configured maximum;
// the peer's window is honoured on every write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/conn.h"

namespace velnor::net {

struct MuxConfig {
  // Streams the peer opened that Accept has not taken yet; one more is refused with a reset.
  // Also the most streams this side opens that the peer has not acknowledged (Open waits).
  int accept_backlog = 256;
  // A ping every keepalive_interval; one not answered within connection_write_timeout ends
  // the session.
  bool enable_keepalive = true;
  std::chrono::milliseconds keepalive_interval{30000};
  // A write to the connection (frames or a ping) that has not completed in this time ends the
  // session.
  std::chrono::milliseconds connection_write_timeout{60000};
  // The most a stream receives ahead of its reader (at least 256 KiB).
  uint32_t max_stream_window = 4u << 20;
  // A stream this side opened that the peer has not acknowledged in this time ends the session.
  std::chrono::milliseconds stream_open_timeout{75000};
  // A stream closed here that the peer has not closed in this time is reset.
  std::chrono::milliseconds stream_close_timeout{300000};
};

extern const base::Error kErrSessionShutdown;         // "session shutdown"
extern const base::Error kErrStreamClosed;            // "stream closed" (written after Close)
extern const base::Error kErrStreamReset;             // "stream reset"
extern const base::Error kErrRemoteGoAway;            // "remote end is not accepting connections"
extern const base::Error kErrKeepAliveTimeout;        // "keepalive timeout"
extern const base::Error kErrConnectionWriteTimeout;  // "connection write timeout"
extern const base::Error kErrStreamOpenTimeout;       // "stream open timeout"
extern const base::Error kErrMuxProtocol;             // "yamux protocol error" (wrapped)

namespace internal {
class MuxCore;
struct MuxStreamState;
}  // namespace internal

// One multiplexed stream. Read and Write may run at the same time on different threads.
class MuxStream final : public Conn {
 public:
  MuxStream(std::shared_ptr<internal::MuxCore> core,
            std::shared_ptr<internal::MuxStreamState> state);
  ~MuxStream() override;  // closes the stream (as Close) when still open

  uint32_t id() const { return id_; }
  // Bytes in order; kErrEOF after the peer closed its side and everything was read;
  // kErrStreamReset after a reset; the session's error once it ended; ctx's when it ends.
  // Reads on one stream are served one after another, as are writes.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Sends all bytes within the peer's window, waiting for window updates as needed.
  // A write is never interleaved with another write to the stream.
  base::Status Write(const base::Context& ctx, std::string_view data) override;
  base::Status Write(std::string_view data) override;
  // Half close: tells the peer nothing more comes; reading goes on.
  void Close() override;
  // Abandons the stream both ways and tells the peer.
  void Reset() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  std::shared_ptr<internal::MuxCore> core_;
  std::shared_ptr<internal::MuxStreamState> state_;
  uint32_t id_;
  std::mutex read_mu_, write_mu_;
};

class MuxSession {
 public:
  // Starts the client role over conn (taken over; closed with the session).
  static base::Result<std::unique_ptr<MuxSession>> Client(std::unique_ptr<Conn> conn,
                                                          const MuxConfig& cfg = {});
  ~MuxSession();  // Close, then joins the session's threads
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // The next stream the peer opened; the session's error once it has ended.
  base::Result<std::unique_ptr<MuxStream>> Accept(const base::Context& ctx);
  // Opens a stream; waits while accept_backlog streams await the peer's acknowledgement.
  // Fails with kErrRemoteGoAway after the peer's go-away.
  base::Result<std::unique_ptr<MuxStream>> Open(const base::Context& ctx);
  // Sends a ping and waits for its answer; gives the round-trip time.
  base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx);
  // Tells the peer that this side opens and accepts no more streams; the others go on.
  base::Status GoAway();
  // Sends a go-away (as far as it goes out within a second) and ends the session: every
  // stream operation fails with kErrSessionShutdown from now on. Harmless when repeated.
  void Close();
  // Blocks until the session has ended (or ctx ends) and gives the error that ended it
  // (kErrSessionShutdown after Close).
  base::Error Wait(const base::Context& ctx);
  bool IsClosed() const;
  // Streams open or half-open.
  size_t NumStreams() const;

 private:
  explicit MuxSession(std::shared_ptr<internal::MuxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<internal::MuxCore> core_;
};

}  // namespace velnor::net
