// What the WebSocket handler's files share: one connection as the handler holds it, and the
// threads it starts.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/executor.h"
#include "lib/net/websocket.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/ws.h"

namespace velnor::api {

struct WSConn {
  std::string client_id;
  std::string remote;
  std::string peer;  // the remote address without its port
  std::string path;
  std::shared_ptr<net::WebSocket> ws;
  std::shared_ptr<Connection> conn;  // as registered with the hub
  // The requests' context, which ends with the connection; turns take their own.
  base::Context ctx;
  base::CancelFunc cancel;
  // Runs the connection's messages one at a time, in order, and then its end.
  std::optional<base::SerialExecutor> exec;
};

// Open while the handler may be called from the services' listeners; closed (after the calls
// in progress) by the handler's destructor, since the services keep their listeners for good.
struct WSHandler::ListenerGate {
  std::shared_mutex mu;
  bool open = true;
};

// The client forms of the listener broadcasts' records: the self-update status ("state" of
// "app.update"), a repository import ("status" of "github.import"), and the 22 keys of an
// agent's "agent.status.changed" as the prober reports it.
boost::json::object UpdateStatusJson(const update::Status& s);
boost::json::object GitHubImportStatusJson(const githubimport::Status& s);
boost::json::object AgentStatusChangedJson(const agent::types::Status& s);

// Callbacks of one stream: the stream is quiet when none runs and none ran for a while.
class TurnUpdateTracker {
 public:
  // False once the stream is closed: the callback then sends nothing.
  bool Begin() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++in_flight_;
    last_ = std::chrono::steady_clock::now();
    return true;
  }
  void End() {
    std::lock_guard lock(mu_);
    if (in_flight_ > 0) --in_flight_;
    last_ = std::chrono::steady_clock::now();
    if (in_flight_ == 0) drained_.notify_all();
  }
  // Closes the stream to later callbacks and waits for those in progress to finish sending:
  // what was sent is then all that the stream sends. False after max.
  bool CloseAndDrain(base::Duration max) {
    std::unique_lock lock(mu_);
    closed_ = true;
    return drained_.wait_for(lock, max, [&] { return in_flight_ == 0; });
  }
  // True once quiet for idle; false at the deadline (max) or when ctx ends.
  bool WaitIdle(const base::Context& ctx, base::Duration idle, base::Duration max) {
    if (idle <= base::Duration::zero()) idle = std::chrono::milliseconds(50);
    if (max <= base::Duration::zero()) max = std::chrono::seconds(2);
    auto deadline = std::chrono::steady_clock::now() + max;
    while (true) {
      auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu_);
        if (in_flight_ == 0 && now - last_ >= idle) return true;
      }
      if (now > deadline) return false;
      if (!base::SleepFor(ctx, std::chrono::milliseconds(10))) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  bool closed_ = false;
  int in_flight_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace velnor::api
