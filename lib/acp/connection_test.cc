/*
 * Plays the peer's side of a JSON-RPC connection: a Connection test hands the two ends of a Peer
 * to a Connection, writes raw lines to it and compares the lines and errors that come back, often
 * byte for byte. Handlers run on the connection's threads and report through atomics, mutexes and
 * Events, which also hold a handler in place while the test arranges the next step. Whatever a
 * handler captures is declared before the Connection, because the Connection's destructor joins
 * the threads that still use it. A handler that ignores its context must be released before
 * Close() or the destructor runs. The last test checks the mapping of errors without a connection.
 */
#include "lib/acp/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "lib/acp/schema.h"
#include "lib/acp/testing/test_peer.h"
#include "lib/base/log.h"

namespace velnor::acp {
namespace {

using testing_peer::Event;
using testing_peer::kWait;
using testing_peer::Peer;

// Turns a parsed value back into text, so that ids and whole messages compare as strings and a
// failed check prints readable JSON.
std::string ConnStr(const boost::json::value& v) { return base::json::Write(v); }

// A handler that says it has started and then answers with its context's error once that ends.
MethodHandler WaitForTheEnd(Event& started) {
  // Captures the Event by reference, so it has to outlive the connection that runs this handler.
  return [&started](const base::Context& ctx, std::string_view,
                    std::string_view) -> base::Result<std::string> {
    // Set before the wait, so a test that has seen it knows the handler is running when it cancels
    // or ends the connection.
    started.Set();
    ctx.Wait();
    // Returned as the plain context error; the connection maps a cancelled context to code -32800,
    // which the callers of this helper look for in the reply.
    return base::Unexpected(ctx.Err());
  };
}

// A null result is recorded as a test failure together with the error's text, because an error
// from the connection is expected to be a RequestError.
const RequestError* ReqErr(const base::Error& err) {
  const RequestError* re = AsRequestError(err);
  EXPECT_NE(re, nullptr) << err.Message();
  return re;
}

// Runs a request on its own thread.
std::future<base::Result<std::string>> Request(Connection& conn, const base::Context& ctx,
                                               std::string method, std::string params = "{}") {
  // The context, method and params are copied into the task, but the connection is only
  // referenced, so the call must be over before the connection goes. A future from std::async
  // blocks in its destructor, and one declared after the connection is destroyed before it.
  return std::async(std::launch::async, [&conn, ctx, method, params] {
    return conn.SendRequestRaw(ctx, method, params);
  });
}

// Bounds the wait, so a request that is never completed shows up as a failed assertion and not as
// a get() that blocks.
bool Ready(std::future<base::Result<std::string>>& f, std::chrono::seconds d = kWait) {
  return f.wait_for(d) == std::future_status::ready;
}

// Ids count up from 1, and a response finds its request by the numeric value of its id, however
// the number is spelled.
TEST(Connection, RequestsAreNumberedAndMatchedByCanonicalIdKeys) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  // Each pair holds the spelling the peer answers with and the id the request was sent with: 30e-1
  // is 30 × 0.1 = 3, and 0.4E1 is 0.4 × 10 = 4.
  const std::pair<std::string, std::string> answers[] = {
      {"1.0", "1"}, {"2e0", "2"}, {"30e-1", "3"}, {"0.4E1", "4"}};
  // One request is finished before the next starts, so the ids on the wire follow the table from 1
  // to 4.
  for (const auto& [written, plain] : answers) {
    auto f = Request(conn, base::Background(), "m", R"({"n": 1})");
    auto msg = peer.ReadMessage();
    EXPECT_EQ(ConnStr(msg["id"]), plain);
    EXPECT_EQ(ConnStr(msg),
              R"({"jsonrpc":"2.0","id":)" + plain + R"(,"method":"m","params":{"n":1}})");
    // The answer carries no "jsonrpc" member; a response is accepted without it.
    peer.Send(R"({"id":)" + written + R"(,"result":{"ok":)" + plain + "}}");
    ASSERT_TRUE(Ready(f));
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    // The caller gets the raw text of the result member, without the envelope around it.
    EXPECT_EQ(*r, R"({"ok":)" + plain + "}");
  }
}

// The kind of an id is part of its key: the string "1" and the number 1 are different requests.
TEST(Connection, StringIdDoesNotCompleteNumericRequest) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  auto f = Request(conn, base::Background(), "m");
  peer.ReadLine();
  // The wrong answers come first on purpose. If the string id or the unknown 99 completed the
  // request, the result would not be "right".
  peer.Send(R"({"jsonrpc":"2.0","id":"1","result":"from the string id"})");
  peer.Send(R"({"jsonrpc":"2.0","id":99,"result":"unknown id"})");
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":"right"})");
  // By now id 1 has been answered, so this second answer must neither replace the first nor
  // disturb the connection.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":"duplicate"})");
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"("right")");
  // Unmatched responses do not end the connection.
  auto g = Request(conn, base::Background(), "m");
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), "2");
  peer.Send(R"({"id":2,"result":null})");
  ASSERT_TRUE(Ready(g));
  // An explicit null result reaches the raw caller as the text "null"; the empty string is kept
  // for a response with no result member.
  EXPECT_EQ(*g.get(), "null");
}

// Proves two things at once: the response is held back until the three notifications before it are
// handled, and the reader does not stop while it is held back.
TEST(Connection, ResponseWaitsForNotificationsReadBeforeIt) {
  Peer peer;
  std::atomic<int> handled{0};
  Event release;        // lets the third notification finish
  Event response_read;  // set by a request that follows the response on the wire
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view) -> base::Result<std::string> {
    if (method == "session/update") {
      // Only the third update blocks, when two have been counted. Load and add can be separate
      // steps because notifications run one at a time.
      if (handled.load() == 2) release.Wait();
      handled.fetch_add(1);
      return std::string();
    }
    if (method == "after") {
      // Set before release, so that once the third update can finish, response_read is already
      // visible to the thread that returns from SendRequest.
      response_read.Set();
      release.Set();
      return std::string("{}");
    }
    return base::Unexpected(NewMethodNotFound(method));
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  std::atomic<int> handled_at_return{-1};
  std::atomic<bool> read_before_return{false};
  // Both values are sampled on the requesting thread right after the call returns; sampling them
  // later on the test thread could hide a return that came too early.
  auto f = std::async(std::launch::async, [&] {
    auto r = conn.SendRequest<PromptResponse>(base::Background(), "session/prompt",
                                              PromptRequest{.session_id = "s"});
    read_before_return = response_read.IsSet();
    handled_at_return = handled.load();
    return r;
  });
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), "1");
  for (int i = 0; i < 3; ++i)
    peer.Send(R"({"jsonrpc":"2.0","method":"session/update","params":{}})");
  peer.Send(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  // Follows the response on the wire, so its handler can run only once the reader is past the
  // response. It is also what frees the third update: a reader that stalled on the response would
  // never get here.
  peer.Send(R"({"jsonrpc":"2.0","id":"a","method":"after"})");
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stop_reason, "end_turn");
  EXPECT_EQ(handled_at_return.load(), 3);
  // The response had been read while the third notification was still being handled.
  EXPECT_TRUE(read_before_return.load());
}

// Sends 200 notifications in one write, so that overlapping or reordered handling would have every
// chance to show.
TEST(Connection, NotificationsAreHandledOneAtATimeInOrder) {
  Peer peer;
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Event done;
  MethodHandler handler = [&](const base::Context&, std::string_view,
                              std::string_view params) -> base::Result<std::string> {
    // fetch_add gives the count before the addition, so anything but 0 means another call was
    // still inside the handler.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu);
      seen.emplace_back(params);
      // The 200th entry is stored before the event is set, so the test finds a complete vector
      // once it wakes.
      if (seen.size() == 200) done.Set();
    }
    running.fetch_sub(1);
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    // The params are the bare index, which makes the raw params text the sequence number. Lines
    // end in CR LF, so the carriage return must not get in the way of parsing.
    burst += R"({"jsonrpc":"2.0","method":"n","params":)" + std::to_string(i) + "}\r\n";
  }
  peer.SendRaw(burst);
  ASSERT_TRUE(done.Wait());
  // The handler sets the event while it holds the mutex, so the lock makes the test wait until
  // that call has left the block.
  std::lock_guard lock(mu);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  EXPECT_FALSE(overlapped.load());
}

// Fills the queue to exactly its capacity, shows that the connection still works, then adds one
// more and expects the end.
TEST(Connection, NotificationQueueOverflowClosesTheConnection) {
  Peer peer;
  Event first_started;
  Event release;
  MethodHandler handler = [&](const base::Context& ctx, std::string_view method,
                              std::string_view) -> base::Result<std::string> {
    if (method == "ping") return std::string(R"("pong")");
    first_started.Set();
    // Waits for the release or for the end of the context, so the notification thread cannot stay
    // stuck if the test stops early.
    release.WaitOr(ctx);
    return std::string();
  };
  // Capture starts before the connection exists, so that what its threads log is caught from the
  // beginning.
  base::CaptureLogs(true);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  // Left unanswered on purpose: it shows what happens to an outstanding request when the
  // connection ends by overflow.
  auto pending = Request(conn, base::Background(), "m");
  peer.ReadLine();
  peer.Send(R"({"method":"n"})");
  // The first notification must have left the queue before the burst. Then one is in the handler
  // and all 1024 places are free; without this wait the burst could already be one too many.
  ASSERT_TRUE(first_started.Wait());
  std::string burst;
  for (int i = 0; i < 1024; ++i)
    burst += R"({"method":"n"})"
             "\n";
  peer.SendRaw(burst);
  // 1024 waiting notifications fit; a request after them is still answered.
  peer.Send(R"({"id":"p","method":"ping"})");
  // The ping came after the burst, so its reply proves that all 1024 notifications have been read
  // and queued.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":"pong"})");
  EXPECT_FALSE(conn.Done().Done());
  peer.Send(R"({"method":"n"})");  // the 1025th waiting one
  // The reader first waits five seconds for the handler to take something, so kWait has to be
  // longer than that.
  ASSERT_TRUE(conn.Done().WaitFor(kWait));
  EXPECT_EQ(conn.Done().Err().Message(), "notification queue overflow");
  ASSERT_TRUE(Ready(pending));
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The outstanding request fails with an internal error about the disconnect; the overflow itself
  // is told only by Done() and the log.
  EXPECT_EQ(
      ReqErr(r.error())->Text(),
      R"({"code":-32603,"message":"Internal error","data":{"error":"peer disconnected before response"}})");
  // Lets the stuck handler and the queued notifications behind it finish, so that Close() can
  // drain and join.
  release.Set();
  // Joins the connection's threads before the log is taken, so no line is still on its way.
  conn.Close();
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_NE(logs.find("ERROR failed to queue notification; closing connection "
                      "err=\"notification queue overflow\" capacity=1024 queued=1024"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("INFO connection closed cause=\"notification queue overflow\""),
            std::string::npos);
}

// An agent that writes far faster than its updates are handled: the queue fills, reading waits
// for room instead of closing the connection, and every notification is handled in order.
TEST(Connection, FastPeerWaitsForASlowButMovingHandler) {
  Peer peer;
  constexpr int kBurst = 2000;  // well past the queue, and all of it fits in the pipe
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Ping runs on a thread of its own and returns before taking the lock, so it does not depend on
  // the notifications' progress.
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view params) -> base::Result<std::string> {
    if (method == "ping") return std::string(R"("pong")");
    std::lock_guard lock(mu);
    // Slower than reading by far for the first half; the queue fills behind it.
    if (seen.size() < kBurst / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen.emplace_back(params);
    cv.notify_all();
    return std::string();
  };
  // The queue holds 1024 of the 2000, so the reader has to wait for room. The handler takes one
  // about every millisecond, far within the five seconds allowed without progress, so the wait
  // never turns into an overflow.
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    burst += R"({"method":"n","params":)" + std::to_string(i) + "}\n";
  }
  peer.SendRaw(burst);
  {
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Three ways out: everything handled, the connection ended, or time is up. The assertions
    // below tell which it was.
    while (seen.size() < kBurst && !conn.Done().Done() &&
           std::chrono::steady_clock::now() < deadline) {
      // Wakes at least every 50 ms because the end of the connection does not notify this
      // condition variable.
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(conn.Done().Done()) << conn.Done().Err().Message();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kBurst));
    // The order must hold across the moments when reading paused, not only within one filling of
    // the queue.
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  }
  // Still reading: a request after the burst is answered.
  peer.Send(R"({"id":"p","method":"ping"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":"pong"})");
}

// Closing while reading waits for room in a full queue ends the wait at once: the cause is the
// close, not an overflow.
TEST(Connection, CloseEndsAWaitForRoom) {
  Peer peer;
  Event first_started;
  std::atomic<int> handled{0};
  MethodHandler handler = [&](const base::Context& ctx, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    // The first call signals and then stays in ctx.Wait(), so nothing more leaves the queue until
    // the close.
    first_started.Set();
    ++handled;
    ctx.Wait();  // stuck until the connection's handlers are told to stop
    return std::string();
  };
  auto conn = std::make_unique<Connection>(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"method":"n"})");
  ASSERT_TRUE(first_started.Wait());
  std::string burst;
  // 1100 is 76 more than the queue holds, so a reader that gets through the burst far enough has
  // to wait for room.
  for (int i = 0; i < 1100; ++i) burst += "{\"method\":\"n\"}\n";
  peer.SendRaw(burst);
  // The reader may or may not have reached the full queue by now, which is why the number handled
  // is checked as an upper bound and not as an exact count.
  conn->Close();
  // Done() stays usable after Close() while the object lives; the destructor then calls Close() a
  // second time.
  EXPECT_EQ(conn->Done().Err().Message(), "connection closed");
  // The close ends the handlers' waits, and what was queued is still drained (as after any
  // end of the connection), but the reader queued nothing past the queue's capacity of 1,024.
  EXPECT_LE(handled.load(), 1 + 1024);
}

// Covers both ways a caller gives up, cancellation and deadline. They give different error codes,
// but both tell the peer with a "$/cancel_request".
TEST(Connection, CancelledRequestSendsCancelRequest) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto f = Request(conn, ctx, "slow");
  // Reading the request first makes sure it is on the wire, so the cancel hits a request that is
  // waiting for its response.
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), "1");
  cancel();
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  // The caller gets its error without any answer from the peer.
  EXPECT_EQ(ReqErr(r.error())->code(), kRequestCancelled);
  EXPECT_EQ(ReqErr(r.error())->Detail(), "context canceled");
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})");
  // A late response to the abandoned request is dropped.
  peer.Send(R"({"id":1,"result":{}})");

  // The 20 ms run out because nobody answers; no explicit cancel is involved.
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  auto g = Request(conn, dctx, "slow");
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), "2");
  ASSERT_TRUE(Ready(g));
  r = g.get();
  ASSERT_FALSE(r);
  // An expired deadline is reported as an internal error, not as kRequestCancelled; the detail
  // text tells it apart from other internal errors.
  EXPECT_EQ(ReqErr(r.error())->code(), kInternalError);
  EXPECT_EQ(ReqErr(r.error())->Detail(), "context deadline exceeded");
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":2}})");
}

// Blocks writes of cancel notifications until opened, passing everything else through.
class GatedWriter final : public Writer {
 public:
  // Takes ownership of the real writer, so destroying the gate also releases the peer's input.
  explicit GatedWriter(std::unique_ptr<Writer> inner) : inner_(std::move(inner)) {}
  base::Status Write(std::string_view data) override {
    // Looks for the method name in the data of a single Write call, so ordinary requests go
    // straight through.
    if (data.find("$/cancel_request") != std::string_view::npos) {
      // Signalled before the wait, so whoever sees it knows that the cancel has left the queue and
      // is held in this write.
      blocked.Set();
      open.Wait();
    }
    return inner_->Write(data);
  }
  // The two events work in opposite directions: the writer sets blocked for the test to see, and
  // the test sets open to let the writes go.
  Event blocked;
  Event open;

 private:
  std::unique_ptr<Writer> inner_;
};

// While one cancel is stuck in its write, 1024 more can queue; the next is discarded, yet its
// caller still returns.
TEST(Connection, AtMost1024CancelsWaitToBeSent) {
  Peer peer;
  auto gated = std::make_unique<GatedWriter>(peer.TakeInput());
  // Ownership moves into the connection on the next line, so this plain pointer is valid only as
  // long as the connection lives.
  GatedWriter* gate = gated.get();
  Connection conn(nullptr, std::move(gated), peer.TakeOutput());
  // 1026 is one cancel held in the write, 1024 in the queue and one that finds no room.
  constexpr int kRequests = 1026;
  std::vector<base::CancelFunc> cancels;
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < kRequests; ++i) {
    // A context for each request, so that they can be cancelled one by one and in a known order.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancels.push_back(cancel);
    calls.push_back(Request(conn, ctx, "slow"));
    peer.ReadLine();  // each request is on the wire before the next starts
  }
  cancels[0]();
  ASSERT_TRUE(gate->blocked.Wait());  // the sender holds key 1 and waits for the write
  // Index i belongs to request id i + 1, so this loop cancels ids 2 to 1025, which fills the queue
  // exactly.
  for (int i = 1; i < kRequests - 1; ++i) {
    cancels[i]();
    // Waiting for each call before the next cancel keeps the order of the queue equal to the order
    // of the ids.
    ASSERT_TRUE(Ready(calls[i]));
  }
  cancels[kRequests - 1]();  // the queue holds 1024 keys: this one is dropped
  ASSERT_TRUE(Ready(calls[kRequests - 1]));
  gate->open.Set();
  // Reads the cancels of ids 1 to 1025 in order: the held one first, then the 1024 queued. Id 1026
  // is missing.
  for (int i = 1; i <= kRequests - 1; ++i) {
    ASSERT_EQ(peer.ReadLine(),
              R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":)" +
                  std::to_string(i) + "}}");
  }
  // The next cancel on the wire is that of a new request, not of the dropped one.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto last = Request(conn, ctx, "slow");
  // The dropped cancel does not disturb the numbering: the new request gets 1026 + 1 = 1027.
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), std::to_string(kRequests + 1));
  cancel();
  EXPECT_EQ(peer.ReadLine(),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":)" +
                std::to_string(kRequests + 1) + "}}");
  // The calls use the connection by reference, so all of them are waited for before it is
  // destroyed.
  for (auto& c : calls) c.wait();
  last.wait();
}

// The request says 7.50 and the cancel says 7.5. They match by value, while the reply repeats the
// id just as the peer wrote it.
TEST(Connection, PeerCancelEndsTheInboundRequestContext) {
  Peer peer;
  Event started;
  MethodHandler handler = WaitForTheEnd(started);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"jsonrpc":"2.0","id":7.50,"method":"slow","params":{}})");
  // Cancelling only after the handler has started makes sure that a running request is hit.
  ASSERT_TRUE(started.Wait());
  peer.Send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":7.5}})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":7.50,"error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})");
}

// A peer that writes junk lines without end gets its first ones logged and then only a count:
// the log stays small however much it writes, and messages after the junk still work.
TEST(Connection, JunkLinesFromThePeerAreLoggedWithinABound) {
  Peer peer;
  MethodHandler handler = [](const base::Context&, std::string_view,
                             std::string_view) -> base::Result<std::string> {
    return std::string(R"("pong")");
  };
  base::CaptureLogs(true);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  // One line is 9 + 4000 + 1 = 4010 bytes, so 250 of them make a burst of about 1 MB.
  const std::string junk = "not json " + std::string(4000, 'j') + "\n";
  std::string burst;
  for (int i = 0; i < 250; ++i) burst += junk;
  for (int round = 0; round < 20; ++round) peer.SendRaw(burst);  // 5000 lines, 20 MB
  peer.Send(R"({"id":"p","method":"ping"})");
  // The reply to the ping shows that the reader got through all 5000 lines and that none of them
  // ended the connection.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":"pong"})");
  conn.Close();
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // Twenty such lines in full would already take 20 × 4010 = 80,200 bytes, more than the 65,536
  // allowed here. Staying below needs shortened lines as well as a limit on their number.
  EXPECT_LT(logs.size(), 64u * 1024) << "the junk went to the log";
  EXPECT_NE(logs.find("ERROR failed to parse incoming message"), std::string::npos);
  // The marker that says logging has been cut off must itself be in the log, so that a reader of
  // the log knows lines are left out.
  EXPECT_NE(logs.find("log_limited after_lines=20"), std::string::npos);
}

// Ids go back as the original text: an escape is not decoded, 1E+2 is not rewritten as 100, and
// even an object, an array or a boolean is returned as it came.
TEST(Connection, RepliesEchoIdsVerbatim) {
  Peer peer;
  MethodHandler handler = [](const base::Context&, std::string_view,
                             std::string_view params) -> base::Result<std::string> {
    return std::string(params);
  };
  base::CaptureLogs(true);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  for (const char* id : {R"("abc")", R"("\u0041")", "1E+2", "-0", "7.50", "0", R"({"a":1})",
                         "[1,2]", "true", R"("")"}) {
    peer.Send(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"echo","params":[1]})");
    // Each reply is read before the next request is sent, because requests run concurrently and
    // their replies could otherwise swap places.
    EXPECT_EQ(peer.ReadLine(), std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":[1]})");
  }
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // An id that cannot be made into a key is only logged; its request was still answered in the
  // loop above.
  EXPECT_NE(logs.find("failed to canonicalize inbound request id"), std::string::npos);
}

// The end of the peer's output cancels running requests, and their replies are still written,
// since the other direction stays open.
TEST(Connection, InboundRequestsAreCancelledWhenTheConnectionEnds) {
  Peer peer;
  Event started;
  MethodHandler handler = WaitForTheEnd(started);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"id":"w","method":"wait"})");
  ASSERT_TRUE(started.Wait());
  peer.CloseOutput();
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":"w","error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})");
}

// Two running requests with the same id both get a reply, but a cancel reaches only the later one.
TEST(Connection, RequestsWithTheSameIdShareOneCancelEntry) {
  Peer peer;
  std::atomic<int> started{0};
  Event all_started;
  Event release_first;
  MethodHandler handler = [&](const base::Context& ctx, std::string_view,
                              std::string_view params) -> base::Result<std::string> {
    // fetch_add returns 1 for the second call to start, so the event means that both handlers are
    // running.
    if (started.fetch_add(1) == 1) all_started.Set();
    // The params arrive as raw JSON text, so the comparison includes the quotes. This request
    // waits for its release and never looks at its context.
    if (params == R"("first")") {
      release_first.Wait();
      return std::string(R"("first done")");
    }
    ctx.Wait();
    return base::Unexpected(ctx.Err());
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"id":5,"method":"m","params":"first"})");
  peer.Send(R"({"id":5,"method":"m","params":"second"})");
  ASSERT_TRUE(all_started.Wait());
  // The later request's cancel function replaced the earlier one's.
  peer.Send(R"({"method":"$/cancel_request","params":{"requestId":5}})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32800,"message":"Request cancelled","data":{"error":"context canceled"}}})");
  // The second's end removed the entry: a further cancel reaches nobody.
  peer.Send(R"({"method":"$/cancel_request","params":{"requestId":5}})");
  release_first.Set();
  // The first request still has its reply to give, under the same id 5 that the second has already
  // used.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":5,"result":"first done"})");
}

TEST(Connection, InboundRequestsRunConcurrently) {
  Peer peer;
  Event second_started;
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view) -> base::Result<std::string> {
    if (method == "first") {
      // If requests ran one after another, the second could not start during this wait, and the
      // reply would be an error instead of "first".
      if (!second_started.Wait()) return base::Unexpected(base::NewError("second never ran"));
      return std::string(R"("first")");
    }
    second_started.Set();
    return std::string(R"("second")");
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"id":1,"method":"first"})");
  peer.Send(R"({"id":2,"method":"second"})");
  // The first request finishes only once the second has started; the replies may come in
  // either order.
  std::set<std::string> replies = {peer.ReadLine(), peer.ReadLine()};
  // Compared as a set, so that either order of the two replies passes.
  EXPECT_EQ(replies, (std::set<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"first"})",
                                            R"({"jsonrpc":"2.0","id":2,"result":"second"})"}));
}

// Four messages go out in a fixed order: update, listed request, update, unlisted request. The two
// updates are released separately, which shows exactly what the listed request waits for.
TEST(Connection, OrderedMethodsWaitForNotificationsReadBeforeThem) {
  Peer peer;
  Event release_first;   // lets the notification read before the ordered request finish
  Event release_second;  // lets the notification read after it finish
  std::atomic<int> handled{0};
  std::atomic<int> handled_at_permission{-1};
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view params) -> base::Result<std::string> {
    if (method == "session/update") {
      (params.find("first") != std::string_view::npos ? release_first : release_second).Wait();
      handled.fetch_add(1);
      return std::string();
    }
    if (method == "session/request_permission") {
      // Records how many updates were finished when the request reached its handler: 0 would be
      // too early, 2 would mean it also waited for the later one.
      handled_at_permission = handled.load();
      return std::string(R"("permission")");
    }
    return std::string(R"("other")");
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput(),
                  std::vector<std::string>{"session/request_permission"});
  peer.Send(R"({"method":"session/update","params":{"n":"first"}})");
  peer.Send(R"({"id":1,"method":"session/request_permission","params":{}})");
  peer.Send(R"({"method":"session/update","params":{"n":"second"}})");
  peer.Send(R"({"id":2,"method":"other","params":{}})");
  // A request not listed is handled while the first notification is still running.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":"other"})");
  // Nothing has been released yet, so the reply to request 2 came while the first update was still
  // in its handler.
  EXPECT_EQ(handled.load(), 0);
  release_first.Set();
  // The ordered request runs once the notification read before it has been handled, without
  // waiting for the one read after it.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":"permission"})");
  // Exactly 1: the first update is done, and the second cannot finish before release_second is
  // set.
  EXPECT_EQ(handled_at_permission.load(), 1);
  // Has to come before Close(), which waits for the update's handler, and that handler waits for
  // this event without watching its context.
  release_second.Set();
  conn.Close();
  EXPECT_EQ(handled.load(), 2);
}

// When the peer closes its output, notifications already sent are still handled, and under a
// context that has not ended.
TEST(Connection, ShutdownDrainsQueuedNotifications) {
  Peer peer;
  Event first_started;
  Event release;
  std::atomic<int> handled{0};
  std::atomic<bool> ctx_ended_while_handling{false};
  MethodHandler handler = [&](const base::Context& ctx, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    first_started.Set();
    release.Wait();
    // Checked after the release, which comes only once Done() has fired, so it sees the context as
    // it is after the connection's end.
    if (ctx.Done()) ctx_ended_while_handling = true;
    handled.fetch_add(1);
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"method":"n"})");
  peer.Send(R"({"method":"n"})");
  ASSERT_TRUE(first_started.Wait());
  peer.CloseOutput();
  ASSERT_TRUE(conn.Done().WaitFor(kWait));
  // The cause stays the peer's close; the later Close() comes after the end and is not the cause.
  EXPECT_EQ(conn.Done().Err().Message(), "peer connection closed");
  release.Set();
  conn.Close();
  // Close() joins the notification thread, so the count is final here: the one that was running
  // and the one still queued.
  EXPECT_EQ(handled.load(), 2);
  EXPECT_FALSE(ctx_ended_while_handling.load());
}

// The response has arrived but is held back by an unfinished notification when the connection
// ends. The caller gets an error, not the response.
TEST(Connection, EndWhileWaitingForEarlierNotifications) {
  Peer peer;
  Event started;
  Event release;
  MethodHandler handler = [&](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    started.Set();
    release.Wait();
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  auto f = Request(conn, base::Background(), "m");
  peer.ReadLine();
  peer.Send(R"({"method":"n"})");
  // The notification must be in its handler before the response is sent, so that the response has
  // something to wait for.
  ASSERT_TRUE(started.Wait());
  peer.Send(R"({"id":1,"result":{}})");
  peer.CloseOutput();
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  // A different text from "peer disconnected before response", so that a caller can tell that the
  // peer had in fact answered.
  EXPECT_EQ(ReqErr(r.error())->Detail(),
            "peer disconnected while waiting for pre-response notifications");
  // The handler does not watch its context, so without this the destructor would wait for it.
  release.Set();
}

// Giving up after the response has been read still fails the call, but the peer has finished the
// request, so no cancel is sent.
TEST(Connection, CancelWhileWaitingForEarlierNotificationsSendsNoCancel) {
  Peer peer;
  Event started;
  Event release;
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view) -> base::Result<std::string> {
    if (method == "ping") return std::string("1");
    started.Set();
    release.Wait();
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto f = Request(conn, ctx, "m");
  peer.ReadLine();
  peer.Send(R"({"method":"n"})");
  ASSERT_TRUE(started.Wait());
  peer.Send(R"({"id":1,"result":{}})");
  peer.Send(R"({"id":"sync","method":"ping"})");
  // The ping follows the response on the wire, so its reply proves that the response was read
  // before the cancel below.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"sync","result":1})");
  cancel();
  ASSERT_TRUE(Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(ReqErr(r.error())->code(), kRequestCancelled);
  release.Set();
  // The next line is the answer to a later ping, not a cancel.
  peer.Send(R"({"id":"sync2","method":"ping"})");
  // Compared with the whole next line, so a "$/cancel_request" written ahead of this reply would
  // fail the check.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"sync2","result":1})");
}

TEST(Connection, ResponsesWithoutResultGiveEmptyRecords) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  // The two replies take different paths in SendRequest: without a result it returns the empty
  // record at once, while "null" goes through Unmarshal, which leaves the record empty too.
  for (const char* reply : {R"({"id":1})", R"({"id":2,"result":null})"}) {
    auto f = std::async(std::launch::async, [&] {
      return conn.SendRequest<PromptResponse>(base::Background(), "session/prompt",
                                              PromptRequest{});
    });
    peer.ReadLine();
    peer.Send(reply);
    auto r = f.get();
    ASSERT_TRUE(r) << reply << ": " << r.error().Message();
    EXPECT_EQ(r->stop_reason, "");
  }
  // A result that does not fit the record is an internal error with the reader's text.
  auto f = std::async(std::launch::async, [&] {
    return conn.SendRequest<PromptResponse>(base::Background(), "session/prompt", PromptRequest{});
  });
  peer.ReadLine();
  // Valid JSON-RPC, but the number 5 cannot go into the string field, so the failure arises in
  // decoding and not in the connection.
  peer.Send(R"({"id":3,"result":{"stopReason":5}})");
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(ReqErr(r.error())->code(), kInternalError);
  EXPECT_EQ(ReqErr(r.error())->Detail(),
            "json: cannot unmarshal number into field stopReason of type string");
}

// Code, message and data come from the peer as sent, with no mapping to one of the local error
// kinds.
TEST(Connection, PeerErrorsArePassedUnchanged) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  auto f = Request(conn, base::Background(), "session/new");
  peer.ReadLine();
  peer.Send(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Gemini API key is missing","data":{"b":2,"a":[1]}}})");
  auto r = f.get();
  ASSERT_FALSE(r);
  const RequestError* re = ReqErr(r.error());
  EXPECT_EQ(re->code(), -32000);
  EXPECT_EQ(re->message(), "Gemini API key is missing");
  // Only the text form differs from the wire: the keys of data come out sorted, "a" before "b",
  // with the same values.
  EXPECT_EQ(r.error().Message(),
            R"({"code":-32000,"message":"Gemini API key is missing","data":{"a":[1],"b":2}})");
}

// Feeds the reader blank, malformed and meaningless lines and expects it to go on, with a log
// entry only where one is due.
TEST(Connection, UnreadableLinesAreSkipped) {
  Peer peer;
  std::atomic<int> notes{0};
  MethodHandler handler = [&](const base::Context&, std::string_view method,
                              std::string_view) -> base::Result<std::string> {
    // Two methods fail in the same way, so that the log can show the difference made by the
    // leading underscore.
    if (method == "_ext/quiet" || method == "loud")
      return base::Unexpected(NewMethodNotFound(method));
    notes.fetch_add(1);
    return std::string("true");
  };
  base::CaptureLogs(true);
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send("   \t ");
  peer.Send("");
  peer.Send("[1,2]");
  peer.Send("not json");
  peer.Send(R"({"method":5})");
  peer.Send(R"({"id":1,"error":{"message":"no code"}})");
  peer.Send(R"({"jsonrpc":"2.0"})");
  peer.Send(R"({"method":"_ext/quiet"})");
  peer.Send(R"({"method":"loud"})");
  peer.Send(R"({"id":null,"method":"note"})");  // a null id makes it a notification
  peer.Send(R"({"id":"x","method":"ping"})");
  // The ping is the only request with an id among these lines, so this is the first reply to
  // arrive.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"x","result":true})");
  EXPECT_FALSE(conn.Done().Done());
  // The ping may be answered before the notifications have run. Closing drains and joins them, so
  // that the counts below are final.
  conn.Close();
  // Two calls reach the counter: the "note" with the null id and the ping.
  EXPECT_EQ(notes.load(), 2);
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  auto count = [&](std::string_view s) {
    size_t n = 0;
    // Moves on by one character after each match, so that each occurrence is counted once.
    for (size_t p = logs.find(s); p != std::string::npos; p = logs.find(s, p + 1)) ++n;
    return n;
  };
  // The four are the array, the text that is not JSON, the numeric method and the error without a
  // code. The two blank lines are skipped without an entry.
  EXPECT_EQ(count("failed to parse incoming message"), 4u) << logs;
  EXPECT_NE(logs.find("raw=[1,2]"), std::string::npos) << logs;
  EXPECT_EQ(count("received message with neither id nor method"), 1u) << logs;
  EXPECT_EQ(count("failed to handle notification"), 1u) << logs;
  EXPECT_NE(logs.find("method=loud"), std::string::npos) << logs;
  // The underscore method failed like the other one, yet must leave no trace in the log.
  EXPECT_EQ(logs.find("_ext/quiet"), std::string::npos) << logs;
}

TEST(Connection, WithoutHandlerRequestsGetMethodNotFound) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  // Has no id, so it gets no reply; the first line read below already belongs to request 3.
  peer.Send(R"({"method":"note"})");
  peer.Send(R"({"id":3,"method":"fs/read_text_file"})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}}})");
  // With an id, even "$/cancel_request" is an ordinary request.
  peer.Send(R"({"id":4,"method":"$/cancel_request","params":{"requestId":3}})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found","data":{"method":"$/cancel_request"}}})");
}

// Shows how the connection turns each kind of handler outcome into a reply: no result, loose or
// broken JSON, a plain error and a wrapped cancellation.
TEST(Connection, HandlerResultsAndErrors) {
  Peer peer;
  MethodHandler handler = [](const base::Context&, std::string_view method,
                             std::string_view) -> base::Result<std::string> {
    if (method == "empty") return std::string();
    if (method == "spaced") return std::string("{ \"a\" : [ 1 , 2 ] }");
    if (method == "broken") return std::string("{\"a\":");
    if (method == "plain") return base::Unexpected(base::NewError("disk full"));
    // The %w keeps kCanceled inside the new error, so the mapping still finds it and gives code
    // -32800, with the full text as detail.
    return base::Unexpected(base::Errorf("stopped: %w", base::kCanceled));
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"id":1,"method":"empty"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  peer.Send(R"({"id":2,"method":"spaced"})");
  // The handler's JSON is written again without its spaces.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"a":[1,2]}})");
  peer.Send(R"({"id":3,"method":"broken"})");
  // A handler's result is checked before it is sent, so broken text becomes an internal error and
  // never reaches the wire.
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error","data":{"error":"unexpected end of JSON input"}}})");
  peer.Send(R"({"id":4,"method":"plain"})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Internal error","data":{"error":"disk full"}}})");
  peer.Send(R"({"id":5,"method":"wrapped"})");
  EXPECT_EQ(
      peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32800,"message":"Request cancelled","data":{"error":"stopped: context canceled"}}})");
}

TEST(Connection, LongLines) {
  Peer peer;
  Event got;
  std::atomic<size_t> size{0};
  MethodHandler handler = [&](const base::Context&, std::string_view,
                              std::string_view params) -> base::Result<std::string> {
    size = params.size();
    got.Set();
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  // The largest line that fits: 10 MiB with its line feed.
  const std::string head = R"({"method":"n","params":")";
  // 10 MiB is 10,485,760 bytes. Less 1 for the line feed, 24 for head and 2 for the closing quote
  // and brace, that leaves 10,485,733 bytes of filling.
  const size_t fill = (size_t{10} << 20) - 1 - head.size() - 2;
  // Far more than a pipe holds, so the write can block until the connection has read it; on a
  // thread of its own it leaves the test free to time out.
  std::thread writer([&] { peer.Send(head + std::string(fill, 'x') + "\"}"); });
  ASSERT_TRUE(got.Wait());
  // The raw params text includes its two quotes, hence the 2 added to the filling.
  EXPECT_EQ(size.load(), fill + 2);
  writer.join();
  // One byte more ends the connection.
  std::thread too_long([&] { peer.SendRaw(std::string(size_t{10} << 20, ' ')); });
  // No line feed ever comes, so the connection has to end on the length alone and not at the end
  // of a line.
  ASSERT_TRUE(conn.Done().WaitFor(kWait));
  EXPECT_NE(conn.Done().Err().Message().find("line longer than"), std::string::npos);
  too_long.join();
}

// The end of the stream also ends the last line, and a stray carriage return there does no harm.
TEST(Connection, FinalLineWithoutLineFeedIsRead) {
  Peer peer;
  Event got;
  MethodHandler handler = [&](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    got.Set();
    return std::string();
  };
  Connection conn(handler, peer.TakeInput(), peer.TakeOutput());
  peer.SendRaw(R"({"method":"n"})"
               "\r");
  // Closing is what completes the message here: without a line feed the reader cannot know earlier
  // that the line is over.
  peer.CloseOutput();
  ASSERT_TRUE(got.Wait());
  ASSERT_TRUE(conn.Done().WaitFor(kWait));
}

TEST(Connection, AfterTheEnd) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  peer.CloseOutput();
  ASSERT_TRUE(conn.Done().WaitFor(kWait));
  // A request is still written, then fails.
  auto r = conn.SendRequestRaw(base::Background(), "late", std::string());
  ASSERT_FALSE(r);
  // The call returns although its context never ends and no response can come, because the
  // connection's end completes it.
  EXPECT_EQ(ReqErr(r.error())->Detail(), "peer disconnected before response");
  // Empty params leave the member out altogether; it is not written as null.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":1,"method":"late"})");
  // So is a notification.
  ASSERT_TRUE(conn.SendNotificationRaw(base::Background(), "note", std::string("[]")));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","method":"note","params":[]})");
  // A notification under an ended context is not.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context ends before the call, so the check at the start of sending is what refuses it.
  cancel();
  auto st = conn.SendNotificationRaw(ctx, "note", std::string());
  ASSERT_FALSE(st);
  EXPECT_EQ(ReqErr(st.error())->Detail(), "context canceled");
}

// Separates params that cannot be encoded, where nothing is written, from a write that fails
// because the peer has closed its end.
TEST(Connection, EncodingAndWriteFailures) {
  Peer peer;
  Connection conn(nullptr, peer.TakeInput(), peer.TakeOutput());
  auto r =
      conn.SendRequestRaw(base::Background(), "m", base::Unexpected(base::NewError("bad value")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"({"code":-32602,"message":"Invalid params","data":{"error":"bad value"}})");
  // Params given as text are checked too: a lone brace is not JSON and is refused like a failed
  // encoding.
  r = conn.SendRequestRaw(base::Background(), "m", std::string("{"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReqErr(r.error())->code(), kInvalidParams);
  // The failed encodings used ids 1 and 2.
  auto f = Request(conn, base::Background(), "m");
  // The id is taken before the params are checked, so failures leave gaps. That this is the first
  // line the peer reads also shows that neither failure was written.
  EXPECT_EQ(ConnStr(peer.ReadMessage()["id"]), "3");
  peer.Send(R"({"id":3,"result":1})");
  ASSERT_TRUE(f.get());

  // The peer gives up its reading end, so the next write fails and the request returns at once
  // instead of waiting for a response.
  peer.CloseInput();
  r = conn.SendRequestRaw(base::Background(), "m", std::string());
  ASSERT_FALSE(r);
  EXPECT_EQ(ReqErr(r.error())->code(), kInternalError);
  EXPECT_NE(ReqErr(r.error())->Detail().find("broken pipe"), std::string::npos)
      << r.error().Message();
}

// The peer never reads the 4 MiB reply, so a Close() that waited for the write to finish would
// hang here.
TEST(Connection, CloseDoesNotWaitForAPeerThatStoppedReading) {
  Peer peer;
  Event replying;
  MethodHandler handler = [&](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<std::string> {
    // Set before the reply is built, so the close may come before, during or after the start of
    // the write; it has to return in each case.
    replying.Set();
    return "\"" + std::string(size_t{4} << 20, 'x') + "\"";  // far more than a pipe holds
  };
  auto conn = std::make_unique<Connection>(handler, peer.TakeInput(), peer.TakeOutput());
  peer.Send(R"({"id":1,"method":"big"})");
  ASSERT_TRUE(replying.Wait());
  conn->Close();  // joins the request thread whose reply is stuck in the pipe
  EXPECT_EQ(conn->Done().Err().Message(), "connection closed");
}

TEST(RequestError, TextAndMapping) {
  EXPECT_EQ(NewMethodNotFound("session/list").Message(),
            R"({"code":-32601,"message":"Method not found","data":{"method":"session/list"}})");
  // Without data the member is left out of the text.
  EXPECT_EQ(MakeRequestError(1, "x").Message(), R"({"code":1,"message":"x"})");
  // An empty Error means success and stays empty, so a caller can pass on any outcome without
  // testing it first.
  EXPECT_FALSE(ToReqErr(base::Error()));
  base::Error re = NewInvalidParamsDetail("nope");
  EXPECT_EQ(ToReqErr(re), re);
  // A RequestError wrapped inside another error is not passed as is.
  base::Error wrapped = base::Errorf("call: %w", re);
  // The code of the inner error, invalid params, is not looked up through the wrapping; this
  // differs from cancellation, which is found even when wrapped.
  EXPECT_EQ(ReqErr(ToReqErr(wrapped))->code(), kInternalError);
  EXPECT_EQ(ReqErr(ToReqErr(base::kCanceled))->code(), kRequestCancelled);
  // Only cancellation has a code of its own; an expired deadline falls under internal error and is
  // told apart by its detail.
  EXPECT_EQ(ReqErr(ToReqErr(base::kDeadlineExceeded))->code(), kInternalError);
  EXPECT_EQ(ReqErr(ToReqErr(base::kDeadlineExceeded))->Detail(), "context deadline exceeded");
}

}  // namespace
}  // namespace velnor::acp
