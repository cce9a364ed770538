// A byte stream over either a plain TCP connection or TLS on top of one, with the type hidden
// behind a small virtual interface, so that Beast's HTTP and WebSocket code is instantiated
// for one stream type only (each instantiation costs tens of seconds of compile time).
// Internal to the Beast translation units of this package.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>

#include "lib/net/internal/beast.h"

namespace velnor::net::internal {

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// Up to 16 buffers of a sequence; a read_some or write_some may move fewer bytes than asked.
template <class Buffer>
struct BufferList {
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  std::array<Buffer, 16> items;
  size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList From(const Sequence& seq) {
    BufferList out;
    for (auto it = asio::buffer_sequence_begin(seq);
         it != asio::buffer_sequence_end(seq) && out.count < out.items.size(); ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual beast::tcp_stream& tcp() = 0;
    virtual bool tls() const = 0;
    virtual void AsyncRead(const BufferList<asio::mutable_buffer>& b, IoHandler h) = 0;
    virtual void AsyncWrite(const BufferList<asio::const_buffer>& b, IoHandler h) = 0;
    // The TLS server handshake; succeeds at once for plain TCP.
    virtual void AsyncServerHandshake(DoneHandler h) = 0;
    // The end of a WebSocket's closing handshake, once both close frames have crossed. A
    // client closes its side at once: it may, and a server that keeps its connection open
    // would otherwise hold it for ever. A server ends its side and waits for the client's end,
    // at most SetTeardownLimit (none when zero); then the socket is closed and the teardown
    // fails with operation_aborted.
    virtual void AsyncTeardown(beast::role_type role, DoneHandler h) = 0;
    virtual void Teardown(beast::role_type role, error_code& ec) = 0;
    virtual void SetTeardownLimit(std::chrono::milliseconds limit) = 0;
    // Bytes written so far, and a function told the new total after every write that moved
    // bytes; both on the stream's executor only.
    virtual uint64_t BytesWritten() const = 0;
    virtual void OnWritten(std::function<void(uint64_t total)> fn) = 0;
    // When bytes last went out to the socket (a partial write of a long flush counts), or the
    // epoch when none have; from any thread. A writer tells a peer that reads slowly from one
    // that stopped reading by it.
    virtual std::chrono::steady_clock::time_point LastWritten() const = 0;
    // While corked, writes are copied into a buffer and complete at once, so that a run of
    // small messages leaves in one system call when Uncork writes the buffer (the bytes keep
    // their order, control frames written meanwhile included). Writes that find the buffer
    // full write it out with their own bytes. Uncork's handler runs once the buffer went out
    // (or was dropped, with discard); writes arriving meanwhile wait for it.
    virtual void Cork() = 0;
    virtual void Uncork(bool discard, DoneHandler h) = 0;
  };

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return impl_->get_executor(); }
  beast::tcp_stream& tcp() { return impl_->tcp(); }
  bool tls() const { return impl_->tls(); }
  Impl& impl() { return *impl_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, BufferList<asio::mutable_buffer> b) {
          impl->AsyncRead(b, IoHandler(std::move(handler)));
        },
        token, impl_.get(), BufferList<asio::mutable_buffer>::From(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, BufferList<asio::const_buffer> b) {
          impl->AsyncWrite(b, IoHandler(std::move(handler)));
        },
        token, impl_.get(), BufferList<asio::const_buffer>::From(buffers));
  }

  friend void beast_close_socket(AnyStream& s) { s.impl_->tcp().close(); }

 private:
  std::unique_ptr<Impl> impl_;
};

AnyStream MakeAnyStream(PlainStream&& s);
AnyStream MakeAnyStream(TlsStream&& s);

// Found by Beast's WebSocket code through argument-dependent lookup.
void teardown(beast::role_type role, AnyStream& s, error_code& ec);
template <class TeardownHandler>
void async_teardown(beast::role_type role, AnyStream& s, TeardownHandler&& handler) {
  s.impl().AsyncTeardown(role, DoneHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace velnor::net::internal
