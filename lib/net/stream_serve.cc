/*
 * Carries one parsed request from admission to written answer. ServeStreamRequest takes a refusal
 * as the answer or waits at the gate, ties the stream's body to the request through
 * StreamBodySource and runs the handler; both ways end in WriteAnswer. That function builds the
 * head and picks a body path: memory, file or producer. Admission and handler run on the calling
 * thread, and only the opening of the gate or the end of a context can come from another one. A
 * failure before the answer is written can still become a 500; one after it can only be returned
 * as the status.
 */
#include "lib/net/stream_serve.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/net/internal/request_source.h"
#include "lib/net/internal/response_head.h"

namespace velnor::net {
namespace {

// The piece of a file read and written at a time.
constexpr size_t kStreamFilePiece = 128 << 10;

// The handler's body reads, taken from the stream as they come, each within the idle time and
// all of them within the admission's time for the whole body.
class StreamBodySource final : public internal::RequestSource {
 public:
  // Holds a reference to body, so the StreamBody must outlive every read made through the request.
  // The deadline is one fixed moment, while idle is counted afresh in each ReadBody.
  StreamBodySource(StreamBody& body, std::chrono::milliseconds idle,
                   std::optional<std::chrono::steady_clock::time_point> deadline)
      : body_(body), idle_(idle), deadline_(deadline) {}

  base::Result<size_t> ReadBody(const base::Context& ctx, char* buf, size_t n) override {
    // Tested before any time limit is set up, so reading on past the end gives 0 rather than a
    // timeout, even when the time for the whole body has run out.
    if (body_.done()) return size_t{0};
    std::optional<std::chrono::steady_clock::time_point> until = deadline_;
    if (idle_.count() > 0) {
      const auto idle_end = std::chrono::steady_clock::now() + idle_;
      // The earlier limit wins: with 30 s of idle time but 10 s left for the whole body, this read
      // gets 10 s.
      if (!until || idle_end < *until) until = idle_end;
    }
    if (!until) return body_.Read(ctx, buf, n);
    auto [read_ctx, done] = base::WithDeadline(ctx, *until);
    auto got = body_.Read(read_ctx, buf, n);
    done();
    // Only a limit set here becomes kErrTimeout: the derived context has ended while the caller's
    // still runs. When the caller's own context ended, the error of the read passes through
    // unchanged.
    if (!got && read_ctx.Done() && !ctx.Done()) {
      return base::Unexpected(base::Errorf("read body: %w", kErrTimeout));
    }
    return got;
  }

  base::Result<WebSocket> Upgrade(const base::Context&, const Request&, const Headers&,
                                  const std::string&) override {
    return base::Unexpected(base::NewError("websocket upgrade is not served on a stream"));
  }

 private:
  StreamBody& body_;
  const std::chrono::milliseconds idle_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
};

void Invoke(const Handler& handler, Request& req, Response& resp) {
  try {
    handler(req, resp);
  } catch (const std::exception& e) {
    base::Logf("[http] handler.panic method=%s path=%s err=%s", req.method(), req.path(), e.what());
    // The response is replaced whole, so that no header or body the handler set before it threw
    // gets into the 500.
    resp = Response();
    resp.Text(500, "500 Internal Server Error");
  } catch (...) {
    base::Logf("[http] handler.panic method=%s path=%s err=unknown", req.method(), req.path());
    resp = Response();
    resp.Text(500, "500 Internal Server Error");
  }
}

// Waits at the request's gate on this thread, the stream's own; false when ctx ended first.
bool WaitAtGate(const base::Context& ctx, const Gate& gate) {
  struct Opened {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared, because the opener may be kept and called after this function has returned; the state
  // lives as long as its last holder.
  auto opened = std::make_shared<Opened>();
  auto open = [opened] {
    std::lock_guard lock(opened->mu);
    opened->open = true;
    opened->cv.notify_all();
  };
  try {
    gate(open);
  } catch (const std::exception& e) {
    // A gate that fails lets its request go on rather than keep it waiting for good.
    base::Logf("[http] gate.panic err=%s", e.what());
    open();
  }
  // The callback takes the mutex though it changes nothing: otherwise its notify could fall
  // between the waiter's test of ctx.Done() and its going to sleep, and be lost. The lock below is
  // declared after reg, so it is released before reg is destroyed.
  base::Context::Registration reg = ctx.OnDone([opened] {
    std::lock_guard lock(opened->mu);
    opened->cv.notify_all();
  });
  std::unique_lock lock(opened->mu);
  opened->cv.wait(lock, [&] { return opened->open || ctx.Done(); });
  // When the gate opened and ctx ended at about the same time, the open gate wins and the request
  // goes on.
  return opened->open;
}

base::Error ShortBody() { return base::NewError("body shorter than its declared length"); }

// The head, then the file's part piece by piece (the first piece in the head's write).
base::Status WriteFileBody(const base::Context& ctx, Conn& stream, std::string head, int fd,
                           uint64_t offset, uint64_t length) {
  std::string piece(static_cast<size_t>(std::min<uint64_t>(kStreamFilePiece, length)), '\0');
  uint64_t sent = 0;
  bool head_sent = false;
  while (sent < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - sent));
    // pread may give fewer bytes than asked for. sent grows by what really came, so the next round
    // starts right after it: a 300 KiB part normally goes out as 128, 128 and 44 KiB.
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset + sent));
    if (n <= 0) return base::Unexpected(ShortBody());  // the file shrank
    const std::string_view got(piece.data(), static_cast<size_t>(n));
    // The head waits for the first successful read, so a file that fails at once puts nothing onto
    // the stream.
    if (!head_sent) {
      head.append(got);
      VELNOR_RETURN_IF_ERROR(stream.Write(ctx, head));
      head_sent = true;
    } else {
      VELNOR_RETURN_IF_ERROR(stream.Write(ctx, got));
    }
    sent += static_cast<uint64_t>(n);
  }
  // Reached only with a length of 0, where the loop never ran and the head is the whole answer.
  if (!head_sent) return stream.Write(ctx, head);
  return {};
}

// Unlike with a file, the head is written before the producer is asked for anything, so a producer
// that fails at its first step still leaves a head on the stream.
base::Status WriteProducedBody(const base::Context& ctx, Conn& stream, const std::string& head,
                               const Response::BodyProducer& producer, uint64_t length) {
  VELNOR_RETURN_IF_ERROR(stream.Write(ctx, head));
  uint64_t sent = 0;
  base::Status made = producer([&](std::string_view piece) -> base::Status {
    // Compared with what is left, which cannot wrap because sent never passes length. With 6
    // declared and 3 sent, a piece of 4 is refused before any of its bytes is written.
    if (piece.size() > length - sent) {
      return base::Unexpected(base::NewError("body longer than its declared length"));
    }
    if (piece.empty()) return {};
    VELNOR_RETURN_IF_ERROR(stream.Write(ctx, piece));
    sent += piece.size();
    return {};
  });
  // The producer's own error comes first; the length test after it catches one that reported
  // success too early.
  if (!made) return made;
  if (sent != length) return base::Unexpected(ShortBody());
  return {};
}

base::Status WriteAnswer(const Request& req, Response& resp, Conn& stream) {
  const base::Context& ctx = req.ctx();
  int status = resp.status();
  // Keeps the status at three digits: 99 or 1000 goes out as 500, with the headers and body left
  // as they were.
  if (status < 100 || status > 999) status = 500;
  const bool head_only = req.method() == "HEAD" || !internal::BodyAllowed(status);
  const bool has_file = resp.has_file();
  const bool has_stream = resp.has_stream();
  // Worked out even when no body will be sent, so HEAD declares the length that the same GET would
  // have.
  const uint64_t length = has_file     ? resp.file_size()
                          : has_stream ? resp.stream_length()
                                       : resp.body().size();
  std::string head;
  internal::AppendResponseHead(head, status, resp.headers(), length);
  head += "Connection: close\r\n\r\n";
  if (has_file) {
    // The descriptor belongs to this function from here on. The status is kept in a variable so
    // that the descriptor is closed after a failed write too.
    const int fd = resp.ReleaseFile();
    base::Status st =
        head_only ? stream.Write(ctx, head)
                  : WriteFileBody(ctx, stream, std::move(head), fd, resp.file_offset(), length);
    ::close(fd);
    return st;
  }
  if (has_stream && !head_only) {
    return WriteProducedBody(ctx, stream, head, resp.ReleaseStream(), length);
  }
  // A HEAD request for a produced body also ends up here, so its producer is never run.
  if (!head_only) head.append(resp.body());
  return stream.Write(ctx, head);
}

}  // namespace

base::Status ServeStreamRequest(Request& req, StreamBody& body, Conn& stream,
                                const Handler& handler, const AdmissionTest& admit,
                                const StreamServeOptions& opts) {
  Admission admission;
  if (admit) {
    try {
      admission = admit(req);
    } catch (const std::exception& e) {
      base::Logf("[http] admit.panic method=%s path=%s err=%s", req.method(), req.path(), e.what());
      // A test that failed counts as a refusal, which keeps a request it could not judge away from
      // the handler.
      admission = Admission{};
      admission.refusal.emplace();
      admission.refusal->Text(500, "500 Internal Server Error");
    }
  }
  Response resp;
  if (admission.refusal) {
    resp = std::move(*admission.refusal);
  } else {
    // When the context ends at the gate, nothing is written, before_answer is not called and the
    // body is not drained.
    if (admission.wait && !WaitAtGate(req.ctx(), admission.wait)) {
      return base::Unexpected(req.ctx().Err());
    }
    req.SetMaxBodyBytes(admission.max_body_bytes.value_or(opts.max_body_bytes));
    // Counted from here, after the gate, so the wait there uses up none of the body's time.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (admission.body_timeout)
      deadline = std::chrono::steady_clock::now() + *admission.body_timeout;
    req.set_source(std::make_shared<StreamBodySource>(body, opts.body_idle_timeout, deadline));
    Invoke(handler, req, resp);
    if (resp.hijacked()) return {};
  }
  // Refusals and handler answers meet here, so the hook sees both; for a refusal the request has
  // been given no body source.
  if (opts.before_answer) opts.before_answer(req, resp);
  VELNOR_RETURN_IF_ERROR(WriteAnswer(req, resp, stream));
  // A peer that writes its whole request before it reads the answer (the relay may) would never
  // see an answer that refused the body: the rest is read and dropped for a while, as the server
  // lingers over a refused connection, and no longer.
  (void)body.Discard(req.ctx(), opts.unread_body);
  return {};
}

}  // namespace velnor::net
