#include "lib/net/internal/any_stream.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velnor::net::internal {
namespace {

template <class S>
class StreamImpl final : public AnyStream::Impl {
 public:
  explicit StreamImpl(S&& s) : s_(std::move(s)) {}

  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(s_); }
  bool tls() const override { return std::is_same_v<S, TlsStream>; }

  void AsyncRead(const BufferList<asio::mutable_buffer>& b, IoHandler h) override {
    s_.async_read_some(b, Bound(std::move(h)));
  }
  void AsyncWrite(const BufferList<asio::const_buffer>& b, IoHandler h) override {
    if (flushing_) {
      // Behind the corked bytes on the wire (one write at a time: the caller waits for h).
      deferred_ = std::make_unique<Deferred>(Deferred{b, std::move(h)});
      return;
    }
    if (!corked_) return WriteSome(b, std::move(h));
    size_t n = asio::buffer_size(b);
    if (cork_.size() + n <= kCorkBytes) {
      for (const auto& piece : b) {
        const char* p = static_cast<const char*>(piece.data());
        cork_.insert(cork_.end(), p, p + piece.size());
      }
      asio::post(s_.get_executor(),
                 [h = std::move(h), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    // The buffer is full: it goes out now, followed by these bytes.
    std::vector<asio::const_buffer> all{asio::buffer(cork_)};
    all.insert(all.end(), b.begin(), b.end());
    flushing_ = true;
    auto counted = std::make_shared<size_t>(0);
    asio::async_write(s_, all, CountingPieces(counted),
                      Bound([this, count = count_, counted, h = std::move(h), n](
                                error_code ec, size_t written) mutable {
                        Count(*count, written - *counted);
                        cork_.clear();
                        EndFlush();
                        std::move(h)(ec, ec ? 0 : n);
                      }));
  }

  void Cork() override { corked_ = true; }

  void Uncork(bool discard, DoneHandler h) override {
    corked_ = false;
    // (A write of the full buffer is still on the wire only while a corked write waits for
    // it, and so never when the corking writer uncorks.)
    if (discard || cork_.empty() || flushing_) {
      if (!flushing_) cork_.clear();
      asio::post(s_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code()); });
      return;
    }
    flushing_ = true;
    auto counted = std::make_shared<size_t>(0);
    asio::async_write(s_, asio::buffer(cork_), CountingPieces(counted),
                      Bound([this, count = count_, counted, h = std::move(h)](
                                error_code ec, size_t written) mutable {
                        Count(*count, written - *counted);
                        cork_.clear();
                        EndFlush();
                        std::move(h)(ec);
                      }));
  }
  void AsyncServerHandshake(DoneHandler h) override {
    if constexpr (std::is_same_v<S, TlsStream>) {
      s_.async_handshake(asio::ssl::stream_base::server, Bound(std::move(h)));
    } else {
      asio::post(s_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code()); });
    }
  }
  void AsyncTeardown(beast::role_type role, DoneHandler h) override {
    if (role == beast::role_type::client) {
      error_code ec;
      CloseAtOnce(ec);
      asio::post(s_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code()); });
      return;
    }
    using beast::websocket::async_teardown;
    // Both handlers run on the stream's executor. While the teardown is pending, its operation
    // keeps the connection (and so this stream) alive; once it has ended, the timer's handler
    // touches nothing.
    auto ended = std::make_shared<bool>(false);
    std::shared_ptr<asio::steady_timer> timer;
    if (teardown_limit_.count() > 0) {
      timer = std::make_shared<asio::steady_timer>(s_.get_executor(), teardown_limit_);
      timer->async_wait(Bound([this, ended](error_code ec) {
        if (ec || *ended) return;
        error_code ignored;
        tcp().socket().close(ignored);
      }));
    }
    async_teardown(role, s_, Bound([ended, timer, h = std::move(h)](error_code ec) mutable {
                     *ended = true;
                     if (timer) timer->cancel();
                     std::move(h)(ec);
                   }));
  }
  void Teardown(beast::role_type role, error_code& ec) override {
    if (role == beast::role_type::client) return CloseAtOnce(ec);
    using beast::websocket::teardown;
    teardown(role, s_, ec);
  }
  void SetTeardownLimit(std::chrono::milliseconds limit) override { teardown_limit_ = limit; }
  uint64_t BytesWritten() const override { return count_->total; }
  void OnWritten(std::function<void(uint64_t)> fn) override { count_->observer = std::move(fn); }
  std::chrono::steady_clock::time_point LastWritten() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(count_->last.load(std::memory_order_relaxed)));
  }

 private:
  // Every operation here runs on the stream's executor, and the type-erased handler's own
  // executor cannot be posted to the way Beast does: bind the handler to the stream's.
  template <class H>
  auto Bound(H h) {
    return asio::bind_executor(s_.get_executor(),
                               [h = std::move(h)](auto... args) mutable { std::move(h)(args...); });
  }

  struct WriteCount {
    uint64_t total = 0;
    std::function<void(uint64_t)> observer;
    std::atomic<std::chrono::steady_clock::rep> last{0};  // LastWritten, since the epoch
  };
  struct Deferred {
    BufferList<asio::const_buffer> buffers;
    IoHandler handler;
  };
  static constexpr size_t kCorkBytes = 256 * 1024;

  static void Count(WriteCount& count, size_t n) {
    if (n == 0) return;
    count.total += n;
    count.last.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
    if (count.observer) count.observer(count.total);
  }
  // A completion condition for asio::async_write that counts each piece as it goes out rather
  // than the whole buffer at the end, so that a long flush to a slow reader shows its progress;
  // *counted holds what it counted, for the handler to count the rest.
  auto CountingPieces(std::shared_ptr<size_t> counted) {
    return [count = count_, counted = std::move(counted)](const error_code& ec,
                                                          size_t total) -> size_t {
      Count(*count, total - *counted);
      *counted = total;
      return asio::transfer_all()(ec, total);
    };
  }
  // A client's end of the closing handshake: its side ended (after what it wrote), then the
  // socket closed, without waiting for the server's end (nor, under TLS, its close_notify).
  void CloseAtOnce(error_code& ec) {
    auto& socket = tcp().socket();
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    error_code ignored;
    socket.close(ignored);
    if (ec == asio::error::not_connected) ec = {};
  }

  void WriteSome(const BufferList<asio::const_buffer>& b, IoHandler h) {
    // The count lives apart from the stream: a cancelled write completes after the stream
    // may be gone.
    s_.async_write_some(b,
                        Bound([count = count_, h = std::move(h)](error_code ec, size_t n) mutable {
                          Count(*count, n);
                          std::move(h)(ec, n);
                        }));
  }
  // The corked bytes are out: a write that waited for them goes now.
  void EndFlush() {
    flushing_ = false;
    if (auto d = std::move(deferred_)) AsyncWrite(d->buffers, std::move(d->handler));
  }

  S s_;
  std::shared_ptr<WriteCount> count_ = std::make_shared<WriteCount>();
  // The executor's thread only:
  bool corked_ = false;
  bool flushing_ = false;  // corked bytes are being written
  std::vector<char> cork_;
  std::unique_ptr<Deferred> deferred_;
  std::chrono::milliseconds teardown_limit_{0};
};

}  // namespace

AnyStream MakeAnyStream(PlainStream&& s) {
  return AnyStream(std::make_unique<StreamImpl<PlainStream>>(std::move(s)));
}

AnyStream MakeAnyStream(TlsStream&& s) {
  return AnyStream(std::make_unique<StreamImpl<TlsStream>>(std::move(s)));
}

void teardown(beast::role_type role, AnyStream& s, error_code& ec) { s.impl().Teardown(role, ec); }

}  // namespace velnor::net::internal
