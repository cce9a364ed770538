// A byte-stream connection (a TCP socket, a WebSocket seen as bytes, a multiplexed stream), with
// blocking reads and writes that Close ends from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::net {

// "EOF": the peer ended the stream in order, at a boundary the reader accepts.
extern const base::Error kErrEOF;
// "unexpected EOF": the stream ended inside a unit that had to be read whole.
extern const base::Error kErrUnexpectedEOF;

// One read and one write may run at the same time, on different threads.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads between 1 and n bytes; kErrEOF once the peer has ended the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all the bytes or fails.
  virtual base::Status Write(std::string_view data) = 0;
  // As above, giving up with ctx's error when it ends first (a connection without its own
  // support for that waits as the plain forms do).
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) {
    (void)ctx;
    return Read(buf, n);
  }
  virtual base::Status Write(const base::Context& ctx, std::string_view data) {
    (void)ctx;
    return Write(data);
  }
  // Whether WriteAsync works on this connection (a WebSocket, written from its own I/O thread).
  virtual bool CanWriteAsync() const { return false; }
  // Starts writing all of data and returns at once; done is called once, with the outcome, on
  // the connection's own thread and never inside this call. Only where CanWriteAsync is true.
  virtual void WriteAsync(std::string data, std::function<void(base::Status)> done) {
    (void)data;
    done(base::Unexpected(base::NewError("asynchronous writes not supported")));
  }
  // Ends this side of the connection: later writes fail, and a write blocked on another thread
  // returns with an error. A socket or WebSocket ends reading too; a multiplexed stream goes on
  // delivering what its peer still sends (a half close). Harmless when repeated.
  virtual void Close() = 0;
  // Abandons the connection both ways: a multiplexed stream is reset, so that the peer's
  // writes fail rather than wait for a reader that will not come. Elsewhere as Close.
  virtual void Reset() { Close(); }
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

// Reads exactly n bytes: kErrEOF when the stream ends before the first, kErrUnexpectedEOF
// when it ends after some.
base::Status ReadFull(Conn& c, char* buf, size_t n);

// Connects to "host:port" over TCP (the first address of the name that answers); gives up when
// ctx ends. Reads and writes on the connection have no time limit.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view host_port);

}  // namespace velnor::net
