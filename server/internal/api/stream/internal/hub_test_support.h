// A stream hub served on a real WebSocket endpoint on 127.0.0.1, and browser-like clients that
// collect the frames they receive (for the hub's tests and benchmark).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/json.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/websocket.h"
#include "server/internal/api/stream/hub.h"

namespace velnor::api::testing {

// "/ws?client_id=..." registers the connection with the hub until the peer goes away.
class HubServer {
 public:
  explicit HubServer(StreamHub* hub) : hub_(hub) {
    router_.Get("/ws", [this](net::Request& req, net::Response& resp) {
      auto ws = net::AcceptWebSocket(req, resp);
      if (!ws) return;
      auto sock = std::make_shared<net::WebSocket>(std::move(*ws));
      auto conn = WebSocketConnection(sock);
      std::string id = req.Query("client_id");
      if (auto old = hub_->RegisterClient(id, conn)) old->Abort();
      Note(id, +1);
      while (sock->Read(req.ctx())) {
      }
      hub_->UnregisterClient(id, conn);
      Note(id, -1);
    });
    auto srv = net::HttpServer::Listen("127.0.0.1:0");
    server_ = std::move(*srv);
    (void)server_->Start(router_.AsHandler());
  }
  ~HubServer() { server_->Close(); }
  std::string URL(const std::string& client_id) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?client_id=" + client_id;
  }
  int port() const { return server_->Port(); }
  // Waits until the client's connections registered minus those ended equals n.
  bool WaitConnected(const std::string& id, int n,
                     std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_[id] == n; });
  }

 private:
  void Note(const std::string& id, int d) {
    std::lock_guard lock(mu_);
    count_[id] += d;
    cv_.notify_all();
  }
  StreamHub* hub_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
};

// A client that reads every frame on a thread of its own and keeps them (unless told not to,
// for long runs that only watch frames through OnFrame).
class HubClient {
 public:
  HubClient(HubServer& server, const std::string& id, bool keep_frames = true)
      : id_(id), keep_frames_(keep_frames) {
    if (Dial(server.URL(id))) server.WaitConnected(id, 1);
  }
  // A client of any endpoint: dials url as it stands.
  explicit HubClient(const std::string& url, bool keep_frames = true) : keep_frames_(keep_frames) {
    Dial(url);
  }
  // Sends one text message.
  bool Send(std::string_view text) { return ws_.WriteText(base::Background(), text).has_value(); }
  bool Send(const boost::json::value& v) { return Send(base::json::Write(v)); }
  // The close error or read error that ended the connection (after WaitClosed).
  base::Error end_error() {
    std::lock_guard lock(mu_);
    return end_error_;
  }

 private:
  bool Dial(const std::string& url) {
    auto r = net::DialWebSocket(base::Background(), url);
    ok_ = static_cast<bool>(r);
    if (!ok_) return false;
    ws_ = std::move(r->conn);
    StartReader();
    return true;
  }
  void StartReader() {
    reader_ = std::jthread([this] {
      while (true) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !paused_; });
        }
        auto m = ws_.Read(base::Background());
        if (!m) {
          std::lock_guard lock(mu_);
          end_error_ = m.error();
          break;
        }
        auto v = base::json::Parse(m->data);
        if (!v) continue;
        std::lock_guard lock(mu_);
        if (on_frame_) on_frame_(*v);
        if (keep_frames_) frames_.push_back(std::move(*v));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }

 public:
  ~HubClient() {
    ws_.Abort();
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  // Stops reading (after the frame being read, if any) until Resume: what the server sends
  // then waits in the socket's buffers and the server's queue.
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }
  // Called on the reader thread for every frame, with the client's lock held.
  void OnFrame(std::function<void(const boost::json::value&)> fn) {
    std::lock_guard lock(mu_);
    on_frame_ = std::move(fn);
  }
  bool WaitFor(std::function<bool(const std::vector<boost::json::value>&)> pred,
               std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(frames_); });
  }
  // Waits for a frame of this type and id. Each look takes only the frames that arrived since
  // the last one: the predicate runs under the lock that the reader needs for every frame, and
  // rescanning tens of thousands of frames after each one slows the reader down until the
  // server takes it for a client that stopped reading and drops it.
  bool WaitForFrame(std::string_view type, std::string_view id,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    size_t seen = 0;
    return WaitFor(
        [&](const std::vector<boost::json::value>& fs) {
          for (; seen < fs.size(); ++seen) {
            const auto& o = fs[seen].as_object();
            if (o.at("type").as_string() == type && o.contains("id") &&
                o.at("id").as_string() == id) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }
  std::vector<boost::json::value> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool WaitClosed(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  std::string id_;
  bool keep_frames_ = true;
  bool ok_ = false;
  net::WebSocket ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::value> frames_;
  std::function<void(const boost::json::value&)> on_frame_;
  bool closed_ = false;
  bool paused_ = false;
  base::Error end_error_;
  std::jthread reader_;
};

// A browser that completes the WebSocket handshake and then never reads (it may still send),
// or reads only slowly when told to. A small receive buffer (bytes; 0 keeps the system's) makes
// it stall sooner, and a slow reader hold the server back at once.
class StalledClient {
 public:
  StalledClient(int port, const std::string& client_id, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET /ws?client_id=" + client_id +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    // The answer's head, byte by byte, so that nothing after it is taken.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) head.push_back(c);
    ok_ = head.starts_with("HTTP/1.1 101");
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  // The handshake was answered with 101.
  bool ok() const { return ok_; }
  // Bytes the server sent that wait unread in this client's socket.
  int Unread() const {
    int n = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
  }
  // Reads the server's text messages in small pieces at no more than bytes_per_second (a
  // browser on a slow link) until count of them arrived or the connection ended; with
  // stop_after, once it has read that many bytes it stops reading for good. Returns the
  // messages read whole, in order.
  std::vector<std::string> ReadTextsSlowly(size_t count, int bytes_per_second,
                                           size_t stop_after = SIZE_MAX) {
    std::vector<std::string> texts;
    if (fd_ < 0) return texts;
    timeval tv{60, 0};  // a server that sends nothing more does not hang the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf, message;
    size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    char piece[2048];
    while (texts.size() < count && total < stop_after) {
      ssize_t n = ::read(fd_, piece, sizeof piece);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      buf.append(piece, static_cast<size_t>(n));
      // Whole frames off the front (a server's frames are not masked).
      while (buf.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(buf[0]);
        size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, head = 2;
        if (len >= 126) {
          const size_t width = len == 126 ? 2 : 8;
          if (buf.size() < 2 + width) break;
          len = 0;
          for (size_t i = 0; i < width; ++i)
            len = len << 8 | static_cast<unsigned char>(buf[2 + i]);
          head += width;
        }
        if (buf.size() < head + len) break;
        const int opcode = b0 & 0x0f;
        if (opcode == 0x1 || opcode == 0x0) message.append(buf, head, len);
        if (opcode == 0x8) return texts;  // closed by the server
        if ((opcode == 0x1 || opcode == 0x0) && (b0 & 0x80)) {
          texts.push_back(std::exchange(message, {}));
        }
        buf.erase(0, head + len);
      }
      // Paced on the total so far, so that short reads do not slow it down further.
      std::this_thread::sleep_until(
          start +
          std::chrono::microseconds(static_cast<int64_t>(total) * 1'000'000 / bytes_per_second));
    }
    return texts;
  }
  // Sends one text message as a single masked frame, as browsers do.
  bool SendText(std::string_view text) {
    std::string frame(1, '\x81');
    const size_t n = text.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return fd_ >= 0 &&
           ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A "session.message" request of a chat in the root "proj".
inline boost::json::value ChatMessageRequest(const std::string& id, const std::string& key,
                                             const std::string& agent, const std::string& content) {
  return boost::json::object{{"id", id},
                             {"type", "session.message"},
                             {"payload",
                              {{"root_id", "proj"},
                               {"session_key", key},
                               {"content", content},
                               {"type", "chat"},
                               {"agent", agent}}}};
}

// A "message_chunk" event carrying text.
inline StreamEvent Chunk(const std::string& text) {
  return {"message_chunk", MakeJson(boost::json::object{{"content", text}}), ""};
}

inline std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : base::json::Write(v);
}

inline int CountType(const std::vector<boost::json::value>& frames, std::string_view type) {
  int n = 0;
  for (const auto& f : frames) n += f.at("type").as_string() == type;
  return n;
}

}  // namespace velnor::api::testing
