// Test helpers: the far end of a connection over two in-process pipes, played by the test
// line by line, and a small event for handing control between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// What the tests that use the peer need besides it.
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
  void Set();
  bool IsSet();
  // False when the wait timed out.
  bool Wait(std::chrono::seconds d = kWait);
  // Waits until the event is set or ctx ends.
  void WaitOr(const base::Context& ctx);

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
  Peer();

  std::unique_ptr<Writer> TakeInput() { return std::move(conn_input_); }
  std::unique_ptr<Reader> TakeOutput() { return std::move(conn_output_); }

  void SendRaw(std::string_view data);
  void Send(std::string_view line);
  // Ends the connection's input stream (the peer's output).
  void CloseOutput();
  // The peer stops reading; the connection's writes then fail.
  void CloseInput();

  // The next line the connection wrote, without its line feed; "" on timeout or end.
  std::string ReadLine(std::chrono::seconds d = kWait);
  // The next line as a JSON object; {} (and a test failure) when it is not one.
  boost::json::object ReadMessage();

 private:
  std::unique_ptr<Writer> conn_input_;
  std::unique_ptr<Reader> conn_output_;
  platform::FileDesc from_conn_;
  platform::FileDesc to_conn_;
  std::string buf_;
};

}  // namespace velnor::acp::testing_peer
