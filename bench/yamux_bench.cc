// The relay tunnel's transport against the Go implementation of the multiplexer
// (testing/peers/yamux, built on first use; run with VELNOR_SOURCE_DIR set to the checkout):
//   - one stream over a loopback WebSocket, 64 MiB each way, against the same bytes each way over
//     a plain TCP socket (goal: at least half the plain socket's rate); the peer's stream window
//     is 4 MiB like the client's, as on both ends of the tunnel;
//   - 256 streams at once over one WebSocket, each a 64 KiB request echoed back whole; the
//     counters give the latency of a request at p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/net/testing/go_peer.h"
#include "lib/net/websocket_conn.h"
#include "lib/net/yamux.h"

namespace velnor::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kBulkBytes = 64 << 20;

char PatternByte(int64_t k) { return static_cast<char>(k % 251); }

// Sends n pattern bytes on c while reading as many; the wall time of the whole exchange.
double Exchange(Conn& c, int64_t n, benchmark::State& state) {
  std::string out(1 << 20, '\0');
  auto start = Clock::now();
  std::jthread writer([&] {
    for (int64_t off = 0; off < n;) {
      int64_t len = std::min<int64_t>(out.size(), n - off);
      for (int64_t i = 0; i < len; ++i) out[static_cast<size_t>(i)] = PatternByte(off + i);
      if (!c.Write(std::string_view(out.data(), static_cast<size_t>(len)))) return;
      off += len;
    }
  });
  std::vector<char> buf(256 << 10);
  for (int64_t got = 0; got < n;) {
    auto r = c.Read(buf.data(), buf.size());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return 0;
    }
    got += static_cast<int64_t>(*r);
  }
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<testing::GoPeer> StartPeer(const std::vector<std::string>& args,
                                           benchmark::State& state) {
  auto peer = testing::GoPeer::Start(args);
  if (!peer) {
    state.SkipWithError(peer.error().Message().c_str());
    return nullptr;
  }
  return std::move(*peer);
}

void BM_PlainTCP(benchmark::State& state) {
  for (auto _ : state) {
    auto peer = StartPeer({"-scenario", "raw", "-bytes", std::to_string(kBulkBytes)}, state);
    if (!peer) return;
    auto conn = DialTCP(base::Background(), peer->addr());
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    state.SetIterationTime(Exchange(**conn, kBulkBytes, state));
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes * 2);
}

void BM_OneStreamOverWebSocket(benchmark::State& state) {
  for (auto _ : state) {
    auto peer = StartPeer({"-ws", "-scenario", "bulk", "-bytes", std::to_string(kBulkBytes),
                           "-window", std::to_string(4 << 20)},
                          state);
    if (!peer) return;
    auto d = DialWebSocket(base::Background(), "ws://" + peer->addr() + "/tunnel");
    if (!d) return state.SkipWithError(d.error().Message().c_str());
    auto session = MuxSession::Client(std::make_unique<WebSocketNetConn>(std::move(d->conn)));
    if (!session) return state.SkipWithError(session.error().Message().c_str());
    auto s = (*session)->Accept(base::Background());
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    state.SetIterationTime(Exchange(**s, kBulkBytes, state));
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes * 2);
}

// The multiplexer alone, on the bare socket: what the WebSocket adds is the difference.
void BM_OneStreamOverTCP(benchmark::State& state) {
  for (auto _ : state) {
    auto peer = StartPeer({"-scenario", "bulk", "-bytes", std::to_string(kBulkBytes), "-window",
                           std::to_string(4 << 20)},
                          state);
    if (!peer) return;
    auto conn = DialTCP(base::Background(), peer->addr());
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    auto session = MuxSession::Client(std::move(*conn));
    if (!session) return state.SkipWithError(session.error().Message().c_str());
    auto s = (*session)->Accept(base::Background());
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    state.SetIterationTime(Exchange(**s, kBulkBytes, state));
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes * 2);
}

void BM_ConcurrentStreamsOverWebSocket(benchmark::State& state) {
  constexpr int kStreams = 256;
  constexpr size_t kRequest = 64 << 10;
  auto peer = StartPeer({"-ws", "-scenario", "echo", "-window", std::to_string(4 << 20)}, state);
  if (!peer) return;
  auto d = DialWebSocket(base::Background(), "ws://" + peer->addr() + "/tunnel");
  if (!d) return state.SkipWithError(d.error().Message().c_str());
  auto session = MuxSession::Client(std::make_unique<WebSocketNetConn>(std::move(d->conn)));
  if (!session) return state.SkipWithError(session.error().Message().c_str());
  std::vector<double> latencies;
  const std::string request(kRequest, 'q');
  for (auto _ : state) {
    std::vector<double> round(kStreams, 0);
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kStreams; ++i) {
        clients.emplace_back([&, i] {
          auto start = Clock::now();
          auto s = (*session)->Open(base::Background());
          if (!s || !(*s)->Write(request)) {
            ++failed;
            return;
          }
          (*s)->Close();
          std::string reply(kRequest, '\0');
          if (!ReadFull(**s, reply.data(), reply.size()) || reply != request) ++failed;
          round[static_cast<size_t>(i)] =
              std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
      }
    }
    if (failed.load() > 0) return state.SkipWithError("a request failed");
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(state.iterations() * kStreams);
  state.SetBytesProcessed(state.iterations() * kStreams * static_cast<int64_t>(kRequest) * 2);
}

BENCHMARK(BM_PlainTCP)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStreamOverWebSocket)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStreamOverTCP)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentStreamsOverWebSocket)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::net
