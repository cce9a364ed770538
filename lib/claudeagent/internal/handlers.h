// The handlers of the program's control requests: tool permissions, elicitations, user
// dialogs and auth tokens; hook callbacks; in-process MCP servers. Each returns the complete
// answer frame for the protocol's dispatcher to write. Not part of the public interface.
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/claudeagent/hooks.h"
#include "lib/claudeagent/mcp_server.h"
#include "lib/claudeagent/messages.h"
#include "lib/claudeagent/options.h"

namespace velnor::claudeagent::internal {

// Answer frames; the payload's keys are written in ascending order.
SDKControlResponse SuccessAnswer(std::string request_id, boost::json::object payload);
SDKControlResponse ErrorAnswer(std::string request_id, std::string error);

SDKControlResponse HandleSDKPermissionRequest(const base::Context& ctx, const Options& options,
                                              const SDKControlRequest& req);
SDKControlResponse HandlePermissionRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const boost::json::object& payload);
SDKControlResponse HandleElicitationRequest(const base::Context& ctx, const Options& options,
                                            const std::string& request_id,
                                            const boost::json::object& payload);
SDKControlResponse HandleUserDialogRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const boost::json::object& payload);
SDKControlResponse HandleHostAuthTokenRefresh(const base::Context& ctx, const Options& options,
                                              const std::string& request_id);

using HookTable = std::map<std::string, HookCallback>;
SDKControlResponse HandleSDKHookCallback(const base::Context& ctx, const HookTable& hooks,
                                         const SDKControlRequest& req);
SDKControlResponse HandleHookCallback(const base::Context& ctx, const HookTable& hooks,
                                      const std::string& request_id,
                                      const boost::json::object& payload);
// The typed input of an event, or null for an event name outside the table.
std::unique_ptr<HookInput> BuildHookInput(std::string_view event, const boost::json::object& in);
boost::json::object BuildHookResponse(std::string_view event, const HookResult& result);

using McpTable = std::map<std::string, std::shared_ptr<McpServer>>;
SDKControlResponse HandleSDKMCPMessage(const base::Context& ctx, const McpTable& servers,
                                       const SDKControlRequest& req);
SDKControlResponse HandleMCPMessage(const base::Context& ctx, const McpTable& servers,
                                    const std::string& request_id,
                                    const boost::json::object& payload);

}  // namespace velnor::claudeagent::internal
