// Ordinary requests while 1,000 clients hold their request bodies stalled (each sent its head
// and one byte of the body, then nothing). Bodies are read on the server's I/O threads, so the
// stalled clients hold no handler thread: the request below should answer 200 in well under
// 50 ms, and the process should stay under 300 threads ("threads" counter).
#include <benchmark/benchmark.h>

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

}  // namespace
