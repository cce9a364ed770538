// Relayed requests through the tunnel against the same route served directly: a 1 KiB GET
// sent by 64 clients at once, through the fake relay of testing/peers/relay (built on first
// use; run with VELNOR_SOURCE_DIR set to the checkout) or straight to the local server on
// loopback. The counter "rps" gives requests per second (goal: relayed at least 0.3x direct).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "server/internal/relay/service.h"
#include "server/internal/relay/testing/fake_relay.h"

namespace velnor::relay {
namespace {

constexpr int kClients = 64;
constexpr int kPerClient = 40;

struct Rig {
  std::unique_ptr<net::HttpServer> local;
  std::unique_ptr<testing::FakeRelay> relay;
  std::optional<base::TempDir> tmp;
  std::unique_ptr<Service> service;
  base::CancelFunc stop;
  std::jthread run;

  base::Status Start() {
    VELNOR_ASSIGN_OR_RETURN(local, net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{}));
    const std::string body(1024, 'x');
    VELNOR_RETURN_IF_ERROR(local->Start([body](net::Request&, net::Response& resp) {
      resp.SetHeader("Content-Type", "text/plain");
      resp.SetBody(body);
    }));
    VELNOR_ASSIGN_OR_RETURN(relay, testing::FakeRelay::Start());
    VELNOR_ASSIGN_OR_RETURN(base::TempDir dir, base::TempDir::Create("relay-bench-"));
    tmp.emplace(std::move(dir));
    VELNOR_ASSIGN_OR_RETURN(service,
                            Service::New({.state_dir = tmp->path(), .listen_addr = local->Addr()}));
    Credentials c;
    c.relay = {.device_token = relay->token(),
               .node_id = "node-1",
               .endpoint = "ws://" + relay->addr() + "/tunnel"};
    VELNOR_RETURN_IF_ERROR(service->store().Save(c));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop = cancel;
    run = std::jthread([this, ctx = ctx] { (void)service->Run(ctx); });
    for (int i = 0; i < 600 && relay->State().live_tunnels == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (relay->State().live_tunnels == 0) return base::Unexpected(base::NewError("no tunnel"));
    return {};
  }
  ~Rig() { stop(); }
};

// One rig for the whole run, torn down at exit (which ends the fake relay).
Rig* TheRig() {
  static std::unique_ptr<Rig> rig = [] {
    auto r = std::make_unique<Rig>();
    if (auto st = r->Start(); !st) {
      std::fprintf(stderr, "relay bench: %s\n", st.error().Message().c_str());
      return std::unique_ptr<Rig>();
    }
    return r;
  }();
  return rig.get();
}

void Load(benchmark::State& state, bool relayed) {
  Rig* rig = TheRig();
  if (rig == nullptr) return state.SkipWithError("rig did not start");
  const std::string url =
      "http://" + (relayed ? rig->relay->public_addr() : rig->local->Addr()) + "/x";
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
          for (int k = 0; k < kPerClient; ++k) {
            auto r = client.Get(base::Background(), url);
            if (!r || r->status != 200 || r->body.size() != 1024) ++failed;
          }
        });
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kClients * kPerClient;
    if (failed > 0) return state.SkipWithError("requests failed");
  }
  state.counters["rps"] = static_cast<double>(total) / seconds;
}

void BM_DirectGet1KiB(benchmark::State& state) { Load(state, false); }
void BM_RelayedGet1KiB(benchmark::State& state) { Load(state, true); }
BENCHMARK(BM_DirectGet1KiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayedGet1KiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::relay
