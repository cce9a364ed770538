// The stream hub on the hot path of a chat: one session, N clients bound to it on real WebSocket
// connections on 127.0.0.1, and a producer that pushes 10,000 events per second through
// BroadcastSessionStream (the reply log and the fan-out to every client's queue). One iteration
// is one run of kRunEvents events.
//
// Counters: p50_us / p99_us / max_us, the latency from the producer's call to the receipt by a
// client (its frame read and parsed), over every receipt of every reading client; publish_p99_us,
// how long the producer's call took; cpu_us_per_event, the process's CPU time per event
// (the hub's writers and sockets and the clients' readers, which run in this process too);
// readers_closed, how many reading clients were disconnected for falling too far behind;
// stalled_closed, 1 when the extra client that never reads had been disconnected by the end.
//
// Two kinds of reading clients: "epoll" 0 gives each client a lib/net client connection (an I/O
// thread and a reader thread per client, so two thread switches per frame and client on the
// reading side alone, which at 16 clients costs more CPU than the hub); "epoll" 1 reads the
// clients' sockets from four threads with epoll and a minimal frame parser, leaving more of the
// machine to the hub, as browsers in other processes would. Both parse every frame's JSON.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/json.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/internal/hub_test_support.h"

namespace velnor::api {
namespace {

constexpr int kEventsPerSecond = 10000;
constexpr int kRunEvents = 20000;  // two seconds
constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / kEventsPerSecond);

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Receipts {
  std::vector<int64_t> latencies;  // nanoseconds
};

// The latency of one "session.stream" frame, from its event's send time to now.
void Receive(int64_t now, const boost::json::value& v, Receipts* r,
             std::atomic<int64_t>* received) {
  const boost::json::object& o = v.as_object();
  if (o.at("type").as_string() != "session.stream") return;
  const int64_t sent = o.at("payload").at("event").at("data").at("t").as_int64();
  r->latencies.push_back(now - sent);
  received->fetch_add(1, std::memory_order_relaxed);
}

// How many threads read the "epoll" clients' sockets.
constexpr int kEpollThreads = 4;

// Clients on raw sockets, read by one epoll thread: the handshake, then unmasked server
// frames (text, and control frames skipped).
class EpollReaders {
 public:
  explicit EpollReaders(int port) : port_(port), ep_(::epoll_create1(0)) {}
  ~EpollReaders() {
    Stop();
    for (auto& c : conns_) ::close(c->fd);
    ::close(ep_);
  }
  bool Add(const std::string& client_id, Receipts* r, std::atomic<int64_t>* received) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string req = "GET /ws?client_id=" + client_id +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
    if (!head.starts_with("HTTP/1.1 101")) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto conn = std::make_unique<Conn>(Conn{fd, r, received, {}});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_.push_back(std::move(conn));
    return true;
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Closed() const { return closed_.load(); }

 private:
  struct Conn {
    int fd;
    Receipts* r;
    std::atomic<int64_t>* received;
    std::string buf;
    bool closed = false;
  };
  void Run() {
    epoll_event evs[64];
    char chunk[1 << 16];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        Conn* c = static_cast<Conn*>(evs[i].data.ptr);
        while (true) {
          ssize_t got = ::read(c->fd, chunk, sizeof chunk);
          if (got > 0) {
            c->buf.append(chunk, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (!c->closed) closed_.fetch_add(1);
            c->closed = true;
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
          }
          break;
        }
        Parse(c);
      }
    }
  }
  static void Parse(Conn* c) {
    size_t pos = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(c->buf.data());
    while (c->buf.size() - pos >= 2) {
      const int opcode = b[pos] & 0x0f;
      uint64_t len = b[pos + 1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (c->buf.size() - pos < 4) break;
        len = (uint64_t{b[pos + 2]} << 8) | b[pos + 3];
        head = 4;
      } else if (len == 127) {
        if (c->buf.size() - pos < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | b[pos + 2 + k];
        head = 10;
      }
      if (c->buf.size() - pos < head + len) break;
      if (opcode == 1) {
        const int64_t now = NowNanos();
        auto v = base::json::Parse(std::string_view(c->buf).substr(pos + head, len));
        if (v) Receive(now, *v, c->r, c->received);
      }
      pos += head + len;
    }
    c->buf.erase(0, pos);
  }

  const int port_;
  const int ep_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

void BM_HubFanout(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const bool with_stalled = state.range(1) != 0;
  const bool use_epoll = state.range(2) != 0;
  StreamHub hub(nullptr);
  testing::HubServer server(&hub);

  // Declared before the clients, whose readers fill them.
  std::vector<std::unique_ptr<Receipts>> receipts;
  std::atomic<int64_t> received{0};
  std::vector<std::unique_ptr<testing::HubClient>> clients;
  std::vector<std::unique_ptr<EpollReaders>> epoll_readers;
  for (int i = 0; i < kEpollThreads; ++i) {
    epoll_readers.push_back(std::make_unique<EpollReaders>(server.port()));
  }
  for (int i = 0; i < readers; ++i) {
    const std::string id = "reader-" + std::to_string(i);
    auto r = std::make_unique<Receipts>();
    r->latencies.reserve(kRunEvents * 2);
    if (use_epoll) {
      if (!epoll_readers[i % kEpollThreads]->Add(id, r.get(), &received) ||
          !server.WaitConnected(id, 1)) {
        state.SkipWithError("dial failed");
        return;
      }
    } else {
      auto c = std::make_unique<testing::HubClient>(server, id, /*keep_frames=*/false);
      if (!c->ok()) {
        state.SkipWithError("dial failed");
        return;
      }
      c->OnFrame([r = r.get(), &received](const boost::json::value& f) {
        Receive(NowNanos(), f, r, &received);
      });
      clients.push_back(std::move(c));
    }
    hub.BindSessionClient("s", id);
    receipts.push_back(std::move(r));
  }
  if (use_epoll) {
    for (auto& e : epoll_readers) e->Start();
  }
  std::unique_ptr<testing::StalledClient> stalled;
  if (with_stalled) {
    stalled = std::make_unique<testing::StalledClient>(server.port(), "stalled", 4096);
    if (!stalled->ok() || !server.WaitConnected("stalled", 1)) {
      state.SkipWithError("stalled client did not connect");
      return;
    }
    hub.BindSessionClient("s", "stalled");
  }
  hub.SetPendingUserAt("proj", "s", "bench", {.agent = "claude", .content = "go"}, 0);

  std::vector<int64_t> publish;
  publish.reserve(kRunEvents);
  double cpu = 0;
  int64_t events = 0;
  for (auto _ : state) {
    const int64_t want = received.load() + static_cast<int64_t>(kRunEvents) * readers;
    const double cpu0 = ProcessCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kRunEvents; ++i) {
      std::this_thread::sleep_until(next);
      next += kInterval;
      const int64_t t = NowNanos();
      hub.BroadcastSessionStream(
          "proj", "s",
          StreamEvent{.type = "message_chunk",
                      .data = MakeJson(boost::json::object{
                          {"content", "Hello from the agent, a chunk of its reply. "}, {"t", t}})});
      publish.push_back(NowNanos() - t);
    }
    // A reader that fell too far behind has its connection closed (and the run counts it):
    // the rest is not waited for after a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.load() < want && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cpu += ProcessCpuSeconds() - cpu0;
    events += kRunEvents;
    hub.ClearSessionPending("s");
    hub.SetPendingUserAt("proj", "s", "bench", {.agent = "claude", .content = "go"}, 0);
  }

  std::vector<int64_t> all;
  for (auto& c : clients) c->OnFrame(nullptr);
  for (auto& e : epoll_readers) e->Stop();
  for (auto& r : receipts) all.insert(all.end(), r->latencies.begin(), r->latencies.end());
  auto pct = [](std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0.0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1e3;
  };
  state.counters["p50_us"] = pct(all, 0.50);
  state.counters["p99_us"] = pct(all, 0.99);
  state.counters["max_us"] =
      all.empty() ? 0.0 : static_cast<double>(*std::max_element(all.begin(), all.end())) / 1e3;
  state.counters["publish_p99_us"] = pct(publish, 0.99);
  state.counters["cpu_us_per_event"] = events ? cpu * 1e6 / static_cast<double>(events) : 0.0;
  int readers_closed = 0;
  for (auto& c : clients) readers_closed += c->WaitClosed(std::chrono::seconds(0));
  for (auto& e : epoll_readers) readers_closed += e->Closed();
  state.counters["readers_closed"] = readers_closed;
  if (with_stalled) {
    state.counters["stalled_closed"] = server.WaitConnected("stalled", 0, std::chrono::seconds(0));
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_HubFanout)
    ->ArgNames({"clients", "stalled", "epoll"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::api
