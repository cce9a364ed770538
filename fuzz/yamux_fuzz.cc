// The multiplexer's frame reader, in the client role that the relay tunnel takes: the input,
// after its piece-size pattern, is what the peer sends (frames of any kind, for the stream
// this side opens and for streams the peer opens). Streams the peer opens are accepted, read
// and answered on a thread of their own. When the input ends the session must end, and then
// every thread must return.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/driver.h"
#include "fuzz/input_conn.h"
#include "lib/net/yamux.h"

namespace velnor::fuzz {

namespace {

// The payload bytes of the data frames in stream (a frame cut short by its end counts what it
// has): no stream reads more than these, whatever the session refuses of them.
size_t DataBytes(std::string_view stream) {
  size_t sum = 0;
  for (size_t at = 0; at + 12 <= stream.size();) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const uint32_t len =
        (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | uint32_t{h[11]};
    at += 12;
    if (h[1] != 0) continue;  // only data frames carry a payload
    const size_t take = std::min<size_t>(len, stream.size() - at);
    sum += take;
    at += take;
  }
  return sum;
}

// Reads a stream to its end and writes a little back, within the peer's window; adds the bytes
// read to *total.
void Serve(net::MuxStream& s, std::atomic<size_t>* total) {
  char buf[512];
  size_t got = 0;
  while (true) {
    base::Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n) break;
    Require(*n > 0 && *n <= sizeof buf, "a read gives between 1 byte and the buffer's size");
    got += *n;
  }
  *total += got;
  (void)s.Write(std::to_string(got));
  s.Close();
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const auto [pattern, stream] = SplitPattern(AsText(data, size));
  auto conn = std::make_unique<InputConn>(stream, pattern);
  // No timers of its own: what happens follows from the input alone.
  const net::MuxConfig cfg{.accept_backlog = 8,
                           .enable_keepalive = false,
                           .connection_write_timeout = std::chrono::seconds(10),
                           .max_stream_window = 256 << 10,
                           .stream_open_timeout = std::chrono::seconds(10),
                           .stream_close_timeout = std::chrono::seconds(10)};
  base::Result<std::unique_ptr<net::MuxSession>> session =
      net::MuxSession::Client(std::move(conn), cfg);
  Require(session.has_value(), "the session starts");
  net::MuxSession& mux = **session;
  const base::Context bg = base::Background();
  std::atomic<size_t> read_total{0};
  {
    std::vector<std::jthread> served;
    // A stream of this side's own (id 1), which the input may acknowledge, fill or reset.
    if (base::Result<std::unique_ptr<net::MuxStream>> own = mux.Open(bg)) {
      served.emplace_back([s = std::move(*own), &read_total] {
        (void)s->Write("hello");
        Serve(*s, &read_total);
      });
    }
    while (true) {
      base::Result<std::unique_ptr<net::MuxStream>> s = mux.Accept(bg);
      if (!s) break;
      Require((*s)->id() % 2 == 0, "a stream the peer opened has an even id");
      served.emplace_back([s = std::move(*s), &read_total] { Serve(*s, &read_total); });
    }
    auto [wait_ctx, cancel] = base::WithTimeout(bg, std::chrono::seconds(20));
    const base::Error ended = mux.Wait(wait_ctx);
    Require(mux.IsClosed() && !base::Is(ended, base::kDeadlineExceeded),
            "the session ends with its input");
  }  // joins the stream threads
  Require(read_total.load() <= DataBytes(stream),
          "streams read no more than the data frames carry");
  session->reset();
  return 0;
}

}  // namespace velnor::fuzz
