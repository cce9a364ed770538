/*
 * Plays the far end of a connection for tests over two pipes: a carries what the connection writes
 * to the test, b what the test sends back. Received bytes gather in buf_, from which ReadLine cuts
 * one line at a time and ReadMessage parses it as JSON.
 */
#include "lib/acp/testing/test_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>

namespace velnor::acp::testing_peer {

void Event::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::Wait(std::chrono::seconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

// The end of ctx sets the event itself, so IsSet cannot tell the two causes apart afterwards; the
// wait still gives up after kWait.
void Event::WaitOr(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] { Set(); });
  Wait();
}

Peer::Peer() {
  int a[2], b[2];
  EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
  conn_input_ = NewFdWriter(platform::FileDesc(a[1], "|1"));
  from_conn_ = platform::FileDesc(a[0], "peer-in");
  conn_output_ = NewFdReader(platform::FileDesc(b[0], "|0"));
  to_conn_ = platform::FileDesc(b[1], "peer-out");
}

void Peer::SendRaw(std::string_view data) { ASSERT_TRUE(to_conn_.WriteAll(data)); }

void Peer::Send(std::string_view line) {
  std::string l(line);
  l += '\n';
  SendRaw(l);
}

void Peer::CloseOutput() { (void)to_conn_.Close(); }
void Peer::CloseInput() { (void)from_conn_.Close(); }

std::string Peer::ReadLine(std::chrono::seconds d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      // Bytes past the line feed stay for the next call: "a\nb\n" yields "a" and leaves "b\n",
      // which is then returned without another read.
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

boost::json::object Peer::ReadMessage() {
  std::string line = ReadLine();
  auto v = base::json::Parse(line);
  EXPECT_TRUE(v && v->is_object()) << line;
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

}  // namespace velnor::acp::testing_peer
