// Test helpers: the far end of a connection over two in-process pipes, played by the test
// line by line, and a small event for handing control between threads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/acp/connection.h"
#include "lib/acp/stream.h"
#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/platform/fd.h"

namespace velnor::acp::testing_peer {

// Generous: slow machines under sanitizers.
inline constexpr std::chrono::seconds kWait{60};

// A one-shot flag that threads can wait for.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // False when the wait timed out.
  bool Wait(std::chrono::seconds d = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  // Waits until the event is set or ctx ends.
  void WaitOr(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] { Set(); });
    Wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The peer's side: lines the connection wrote are read from `from_conn`; lines sent go to the
// connection's reader through `to_conn`.
class Peer {
 public:
  // Pipes for a connection: the streams to give the connection, kept until Take().
  Peer() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    conn_input_ = NewFdWriter(platform::FileDesc(a[1], "|1"));
    from_conn_ = platform::FileDesc(a[0], "peer-in");
    conn_output_ = NewFdReader(platform::FileDesc(b[0], "|0"));
    to_conn_ = platform::FileDesc(b[1], "peer-out");
  }

  std::unique_ptr<Writer> TakeInput() { return std::move(conn_input_); }
  std::unique_ptr<Reader> TakeOutput() { return std::move(conn_output_); }

  void SendRaw(std::string_view data) { ASSERT_TRUE(to_conn_.WriteAll(data)); }
  void Send(std::string_view line) {
    std::string l(line);
    l += '\n';
    SendRaw(l);
  }
  // Ends the connection's input stream (the peer's output).
  void CloseOutput() { (void)to_conn_.Close(); }
  // The peer stops reading; the connection's writes then fail.
  void CloseInput() { (void)from_conn_.Close(); }

  // The next line the connection wrote, without its line feed; "" on timeout or end.
  std::string ReadLine(std::chrono::seconds d = kWait) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      auto n = from_conn_.Read(ctx, std::span<char>(chunk, sizeof chunk));
      if (!n || *n == 0) {
        ADD_FAILURE() << "no line from the connection";
        return "";
      }
      buf_.append(chunk, *n);
    }
  }
  boost::json::object ReadMessage() {
    std::string line = ReadLine();
    auto v = base::json::Parse(line);
    EXPECT_TRUE(v && v->is_object()) << line;
    if (!v || !v->is_object()) return {};
    return v->as_object();
  }

 private:
  std::unique_ptr<Writer> conn_input_;
  std::unique_ptr<Reader> conn_output_;
  platform::FileDesc from_conn_;
  platform::FileDesc to_conn_;
  std::string buf_;
};

}  // namespace velnor::acp::testing_peer
