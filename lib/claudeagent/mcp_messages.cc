// MCP messages for in-process servers, wrapped in "mcp_message" control requests.
#include <boost/json.hpp>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent::internal {
namespace {

namespace bj = boost::json;

bj::value ToolsList(const McpServer& server) {
  bj::array tools;
  for (const ToolDef& def : server.Tools()) {
    bj::object t;
    t["name"] = def.name;
    t["description"] = def.description;
    if (def.input_schema) t["inputSchema"] = def.input_schema.get();
    tools.push_back(std::move(t));
  }
  return bj::object{{"tools", std::move(tools)}};
}

// The result of "tools/call", or the text of an error answer.
base::Result<bj::value> ToolsCall(const base::Context& ctx, const McpServer& server,
                                  const bj::object* params) {
  static const bj::object kEmpty;
  const bj::object& p = params != nullptr ? *params : kEmpty;
  const std::string arguments = Reencode(p.if_contains("arguments"));
  VELNOR_ASSIGN_OR_RETURN(ToolResult result,
                          server.CallTool(ctx, base::json::LooseString(p, "name"), arguments));
  bj::value content = nullptr;
  if (!result.content.empty()) {
    bj::array a;
    for (const ToolContent& c : result.content) {
      bj::object item;
      item["type"] = c.type;
      base::json::PutIfNotEmpty(item, "text", c.text);
      base::json::PutIfNotEmpty(item, "resource", c.resource);
      a.push_back(std::move(item));
    }
    content = std::move(a);
  }
  return bj::value(bj::object{{"content", std::move(content)}, {"isError", result.is_error}});
}

}  // namespace

SDKControlResponse HandleSDKMCPMessage(const base::Context& ctx, const McpTable& servers,
                                       const SDKControlRequest& req) {
  const SDKControlRequestBody& b = req.request;
  auto it = servers.find(b.server_name);
  if (it == servers.end() || it->second == nullptr) {
    return ErrorAnswer(req.request_id, "unknown MCP server: " + b.server_name);
  }
  const McpServer& server = *it->second;
  static const bj::object kEmpty;
  const bj::object& message = b.message.object() != nullptr ? *b.message.object() : kEmpty;
  const std::string method = base::json::LooseString(message, "method");
  const bj::object* params = base::json::GetObject(message, "params");
  bj::value result;
  if (method == "initialize") {
    bj::object init{
        {"protocolVersion", "2025-11-25"},
        {"capabilities", bj::object{{"tools", bj::object{{"listChanged", false}}}}},
        {"serverInfo", bj::object{{"name", server.Name()}, {"version", server.Version()}}}};
    if (!server.Instructions().empty()) init["instructions"] = server.Instructions();
    result = std::move(init);
  } else if (method == "tools/list") {
    result = ToolsList(server);
  } else if (method == "tools/call") {
    auto called = ToolsCall(ctx, server, params);
    if (!called) return ErrorAnswer(req.request_id, called.error().Message());
    result = std::move(*called);
  } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
    result = bj::object{};
  } else {
    return ErrorAnswer(req.request_id, "unknown MCP method: " + method);
  }
  const bj::value* id = message.if_contains("id");
  bj::object response{{"jsonrpc", "2.0"},
                      {"id", id != nullptr ? *id : bj::value(nullptr)},
                      {"result", std::move(result)}};
  return SuccessAnswer(req.request_id, bj::object{{"mcp_response", std::move(response)}});
}

SDKControlResponse HandleMCPMessage(const base::Context& ctx, const McpTable& servers,
                                    const std::string& request_id, const bj::object& payload) {
  const std::string server_name = base::json::LooseString(payload, "server_name");
  auto it = servers.find(server_name);
  if (it == servers.end() || it->second == nullptr) {
    return ErrorAnswer(request_id, "unknown MCP server: " + server_name);
  }
  static const bj::object kEmpty;
  const bj::object* m = base::json::GetObject(payload, "message");
  const bj::object& message = m != nullptr ? *m : kEmpty;
  const std::string method = base::json::LooseString(message, "method");
  bj::value result;
  if (method == "tools/list") {
    result = ToolsList(*it->second);
  } else if (method == "tools/call") {
    auto called = ToolsCall(ctx, *it->second, base::json::GetObject(message, "params"));
    if (!called) return ErrorAnswer(request_id, called.error().Message());
    result = std::move(*called);
  } else {
    return ErrorAnswer(request_id, "unknown MCP method: " + method);
  }
  return SuccessAnswer(request_id,
                       bj::object{{"message_id", base::json::LooseString(payload, "message_id")},
                                  {"result", std::move(result)}});
}

}  // namespace velnor::claudeagent::internal
