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
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/hub.h"
#include "server/internal/api/internal/hub_test_support.h"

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

void BM_HubFanout(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const bool with_stalled = state.range(1) != 0;
  StreamHub hub(nullptr);
  testing::HubServer server(&hub);

  // Declared before the clients, whose readers fill them.
  std::vector<std::unique_ptr<Receipts>> receipts;
  std::atomic<int64_t> received{0};
  std::vector<std::unique_ptr<testing::HubClient>> clients;
  for (int i = 0; i < readers; ++i) {
    const std::string id = "reader-" + std::to_string(i);
    auto c = std::make_unique<testing::HubClient>(server, id, /*keep_frames=*/false);
    if (!c->ok()) {
      state.SkipWithError("dial failed");
      return;
    }
    auto r = std::make_unique<Receipts>();
    r->latencies.reserve(kRunEvents * 2);
    c->OnFrame([r = r.get(), &received](const boost::json::value& f) {
      const int64_t now = NowNanos();
      const boost::json::object& o = f.as_object();
      if (o.at("type").as_string() != "session.stream") return;
      const int64_t sent = o.at("payload").at("event").at("data").at("t").as_int64();
      r->latencies.push_back(now - sent);
      received.fetch_add(1, std::memory_order_relaxed);
    });
    hub.BindSessionClient("s", id);
    clients.push_back(std::move(c));
    receipts.push_back(std::move(r));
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
  state.counters["readers_closed"] = readers_closed;
  if (with_stalled) {
    state.counters["stalled_closed"] = server.WaitConnected("stalled", 0, std::chrono::seconds(0));
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_HubFanout)
    ->ArgNames({"clients", "stalled"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::api
