// The control protocol over one connection: request ids and the table of pending requests,
// the exchange that sends one request and waits for its answer, the initialize handshake,
// the dispatch of the program's own control requests to the callbacks of the options, and
// termination, which ends every wait.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/claudeagent/messages.h"
#include "lib/claudeagent/options.h"
#include "lib/claudeagent/transport.h"

namespace velnor::claudeagent {

class Protocol {
 public:
  // transport and options must outlive the protocol.
  Protocol(Transport* transport, const Options* options,
           std::map<std::string, std::shared_ptr<McpServer>> sdk_mcp_servers);
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The handshake; once it has succeeded, later calls send nothing and succeed.
  base::Status Initialize(const base::Context& ctx);
  // A copy of the whole answer to initialize; nothing before it has succeeded.
  std::optional<SDKControlResponse> InitializationResponse() const;

  // Takes one parsed control frame: answers are delivered to their waiters, requests are
  // served and answered. Anything else is a ProtocolViolationError and nothing is written.
  base::Status HandleControlMessage(const base::Context& ctx, const MessagePtr& message);

  // "req_" and the next value of the connection's one counter.
  std::string NextRequestID();
  // Sends one request under a fresh id and waits for its answer, the protocol's end (its
  // error) or ctx's end. *write_failed tells a failed write from a failed wait.
  base::Result<SDKControlResponse> Exchange(const base::Context& ctx, SDKControlRequestBody body,
                                            bool* write_failed);

  // Ends the protocol with err; only the first call counts.
  void Terminate(base::Error err);
  bool Terminated() const { return done_.Closed(); }

 private:
  using Slot = base::Chan<base::Result<SDKControlResponse>>;

  base::Result<SDKControlResponse> Wait(const base::Context& ctx, Slot& slot);
  std::shared_ptr<Slot> TakePending(const std::string& id);
  std::map<std::string, HookCallback> HookTable() const;
  base::Status WriteAnswer(const base::Context& ctx, const SDKControlResponse& answer);
  base::Status HandleControlRequest(const base::Context& ctx, const ControlRequest& req);
  base::Status HandleSDKControlRequest(const base::Context& ctx, const SDKControlRequest& req);
  base::Status HandleSDKControlResponse(const SDKControlResponse& resp);
  base::Status HandleControlResponse(const ControlResponse& resp);

  Transport* transport_;
  const Options* options_;
  std::atomic<uint64_t> request_id_{0};
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  // Filled before initialize goes out; the lock keeps a program that calls a hook early
  // from reading the table while it is being filled.
  mutable std::mutex hooks_mu_;
  std::map<std::string, HookCallback> hook_callbacks_;
  std::map<std::string, std::shared_ptr<McpServer>> sdk_mcp_servers_;
  std::atomic<bool> initialized_{false};
  std::mutex init_mu_;  // one handshake at a time
  mutable std::shared_mutex init_resp_mu_;
  std::optional<SDKControlResponse> init_resp_;
  base::Chan<int> done_{0};  // closed at termination
  std::mutex end_mu_;
  base::Error end_err_;
};

}  // namespace velnor::claudeagent
