// WebSocket fan-out: one server writes a small message to each of N connected clients (as the
// live stream does for the clients bound to a session) and waits until every client has read
// it. Items are messages delivered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/websocket.h"

namespace velnor::net {
namespace {

class Fanout {
 public:
  explicit Fanout(int n) {
    router_.Get("/ws", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(&*ws);
        cv_.notify_all();
      }
      (void)ws->Read(base::Background());  // until the client goes
      std::lock_guard lock(mu_);
      std::erase(conns_, &*ws);
    });
    server_ = std::move(*HttpServer::Listen("127.0.0.1:0"));
    (void)server_->Start(router_.AsHandler());
    std::string url = "ws://" + server_->Addr() + "/ws";
    for (int i = 0; i < n; ++i) {
      clients_.push_back(std::move(DialWebSocket(base::Background(), url)->conn));
    }
    for (auto& c : clients_) {
      readers_.emplace_back([this, &c] {
        while (c.Read(base::Background())) {
          received_.fetch_add(1);
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return conns_.size() == static_cast<size_t>(n); });
  }

  ~Fanout() {
    for (auto& c : clients_) (void)c.Close(base::Background(), kCloseNormal, "");
    readers_.clear();
    clients_.clear();
    server_->Close();
  }

  // Writes msg to every client and waits until all have read it.
  void Round(const std::string& msg) {
    std::vector<WebSocket*> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    int64_t want = received_.load() + static_cast<int64_t>(conns.size());
    for (WebSocket* ws : conns) (void)ws->WriteText(base::Background(), msg);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_.load() >= want; });
  }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WebSocket*> conns_;
  std::vector<WebSocket> clients_;
  std::vector<std::jthread> readers_;
  std::atomic<int64_t> received_{0};
};

void BM_WebSocketFanout(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Fanout f(n);
  const std::string msg =
      R"({"type":"session.stream","payload":{"root_id":"proj","session_key":"1765900000-)"
      R"(a1b2c3d4e5f6","event":{"type":"message_chunk","data":{"text":"Hello"}}}})";
  for (auto _ : state) f.Round(msg);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WebSocketFanout)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace velnor::net
