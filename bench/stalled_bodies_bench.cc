// Ordinary requests while 1,000 clients hold their request bodies stalled (each sent its head
// and one byte of the body, then nothing). Bodies are read on the server's I/O threads, so the
// stalled clients hold no handler thread: the request below should answer 200 in well under
// 50 ms, and the process should stay under 300 threads ("threads" counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "lib/platform/peer.h"

namespace {

using namespace velnor;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_GetBesideStalledBodies(benchmark::State& state) {
  (void)platform::RaiseOpenFileLimit();
  net::Router r;
  r.Post("/api/dirs", [](net::Request& req, net::Response& resp) {
    auto body = req.ReadAll();
    resp.Text(200, body ? "ok" : "bad");
  });
  r.Get("/api/agents", [](net::Request&, net::Response& resp) { resp.Text(200, "[]"); });
  auto s = net::HttpServer::Listen("127.0.0.1:0", {.body_idle_timeout = std::chrono::minutes(10)});
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  auto& server = *s;
  if (!server->Start(r.AsHandler())) return state.SkipWithError("start");
  const int stalled_count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<net::testing::RawConn>> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    stalled.push_back(std::make_unique<net::testing::RawConn>(server->Port()));
    if (!stalled.back()->ok()) return state.SkipWithError("dial");
    stalled.back()->Send(
        "POST /api/dirs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  net::testing::RawConn c(server->Port());
  double worst_ms = 0;
  const std::string get = "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    c.Send(get);
    if (net::testing::StatusOf(c.ReadResponse()) != 200) return state.SkipWithError("not 200");
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["threads"] = static_cast<double>(ThreadCount());
  stalled.clear();
  server->Close();
}
BENCHMARK(BM_GetBesideStalledBodies)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same beside 300 clients that stopped reading a streamed answer of 30 MB after its head (the
// harshest of slow readers), each with a small receive buffer, on a server with its default
// handler threads (256): Arg 1 makes the body in parts as the socket drains (a session's GET),
// Arg 0 from a producer that holds its handler thread until the body is out, so that the
// readers past the handler threads get 503 ("503s" counter), and so does the request below.
// Debug build, load 27 on a shared machine: from a producer 44 readers and every GET 503 with 265
// threads; in parts no 503, every GET 200 (0.44 ms, at worst 3.1 ms) with 17 threads.
void BM_GetBesideStalledReadersOfStreamedBodies(benchmark::State& state) {
  (void)platform::RaiseOpenFileLimit();
  const bool in_parts = state.range(0) == 1;
  constexpr int kReaders = 300;
  const std::string body(30 << 20, 'b');
  net::Router r;
  r.Get("/api/sessions/x", [&](net::Request&, net::Response& resp) {
    if (in_parts) {
      auto at = std::make_shared<size_t>(0);
      resp.StreamBodyInParts(body.size(), [&body, at](std::string* out) -> base::Result<bool> {
        const size_t n = std::min<size_t>(256 << 10, body.size() - *at);
        out->append(body, *at, n);
        *at += n;
        return *at == body.size();
      });
      return;
    }
    resp.StreamBody(body.size(), [&body](const net::Response::BodySink& sink) -> base::Status {
      for (size_t at = 0; at < body.size(); at += 256 << 10) {
        VELNOR_RETURN_IF_ERROR(sink(std::string_view(body).substr(at, 256 << 10)));
      }
      return {};
    });
  });
  r.Get("/api/agents", [](net::Request&, net::Response& resp) { resp.Text(200, "[]"); });
  auto s = net::HttpServer::Listen("127.0.0.1:0", {});
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  auto& server = *s;
  if (!server->Start(r.AsHandler())) return state.SkipWithError("start");
  std::vector<std::unique_ptr<net::testing::RawConn>> readers;
  int refused = 0;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(
        std::make_unique<net::testing::RawConn>(server->Port(), /*receive_buffer=*/16 << 10));
    if (!readers.back()->ok()) return state.SkipWithError("dial");
    readers.back()->Send("GET /api/sessions/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (net::testing::StatusOf(readers.back()->PeekHead()) == 503) ++refused;
  }
  double worst_ms = 0;
  int not_ok = 0;
  const std::string get = "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    net::testing::RawConn c(server->Port());
    c.Send(get);
    if (net::testing::StatusOf(c.ReadResponse()) != 200) ++not_ok;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["503s"] = refused;
  state.counters["gets_not_200"] = not_ok;
  state.counters["threads"] = static_cast<double>(ThreadCount());
  readers.clear();
  server->Close();
}
BENCHMARK(BM_GetBesideStalledReadersOfStreamedBodies)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
