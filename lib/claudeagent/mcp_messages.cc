// MCP messages for in-process servers, wrapped in "mcp_message" control requests.
#include <boost/json.hpp>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;

template <class V>
void Describe(V& v, ToolDef& r) {
  v.Field("name", r.name);
  v.Field("description", r.description);
  v.IfPresent("inputSchema", r.input_schema);
}

template <class V>
void Describe(V& v, ToolContent& r) {
  v.Field("type", r.type);
  v.OmitEmpty("text", r.text);
  v.OmitEmpty("resource", r.resource);
}

template <class V>
void Describe(V& v, ToolResult& r) {
  v.NullIfEmpty("content", r.content);
  v.Field("isError", r.is_error);
}

namespace internal {
namespace {

// The JSON-RPC message carried by an "mcp_message" request, read leniently.
struct McpRequest {
  std::string method;
  json::Value params;  // an object
  json::Value id;      // any value; absent is answered as null
};
template <class V>
void Describe(V& v, McpRequest& r) {
  v.Field("method", r.method, kLoose);
  v.Field("params", r.params, kLooseObject);
  v.Field("id", r.id, {.keep_null = true});
}

// The parameters of "tools/call"; the arguments as JSON text ("null" when there are none).
struct ToolCallParams {
  std::string name;
  std::string arguments = "null";
};
template <class V>
void Describe(V& v, ToolCallParams& r) {
  v.Field("name", r.name, kLoose);
  // Kept as text and not as a parsed value, because CallTool hands text to the tool's handler.
  v.Field("arguments", r.arguments, kSortedRaw);
}

// The plain family's payload.
struct McpPayload {
  std::string server_name;
  // Returned unchanged in the answer, so that the sender can match it to its message.
  std::string message_id;
  json::Value message;  // an object
};
template <class V>
void Describe(V& v, McpPayload& r) {
  v.Field("server_name", r.server_name, kLoose);
  v.Field("message_id", r.message_id, kLoose);
  v.Field("message", r.message, kLooseObject);
}

struct ToolsListResult {
  std::vector<ToolDef> tools;
};
template <class V>
void Describe(V& v, ToolsListResult& r) {
  v.Field("tools", r.tools);
}

// Whatever ReadLenient leaves unset keeps the initial value given in T, which is how a call
// without arguments reaches its handler as "null".
template <class T>
T Read(const bj::object* o) {
  T r;
  ReadLenient(o, &r);
  return r;
}

// Built from the server's table on every request, so a tool added after an earlier listing shows
// up in the next one.
bj::value ToolsList(const McpServer& server) {
  return base::json::RecordValue(ToolsListResult{server.Tools()});
}

// The result of "tools/call", or the text of an error answer.
base::Result<bj::value> ToolsCall(const base::Context& ctx, const McpServer& server,
                                  const json::Value& params) {
  // Without a name in the params, p.name stays empty, and CallTool answers with its "tool not
  // found" error unless a tool is registered under the empty name.
  const ToolCallParams p = Read<ToolCallParams>(params.object());
  // Only an error from CallTool leaves here as an error. A ToolResult with is_error set is a
  // normal result and reaches the peer with its content.
  VELNOR_ASSIGN_OR_RETURN(ToolResult result, server.CallTool(ctx, p.name, p.arguments));
  return base::json::RecordValue(result);
}

}  // namespace

// Finds the server, reads the JSON-RPC message inside the request and chooses the result by its
// method. Failures are answered as errors of the control request, not as JSON-RPC error objects
// inside "mcp_response".
SDKControlResponse HandleSDKMCPMessage(const base::Context& ctx, const McpTable& servers,
                                       const SDKControlRequest& req) {
  const SDKControlRequestBody& b = req.request;
  auto it = servers.find(b.server_name);
  // A name registered with a null pointer counts as unknown; the test must come before the
  // dereference below.
  if (it == servers.end() || it->second == nullptr) {
    return ErrorAnswer(req.request_id, "unknown MCP server: " + b.server_name);
  }
  const McpServer& server = *it->second;
  const McpRequest message = Read<McpRequest>(b.message.object());
  const std::string& method = message.method;
  bj::value result;
  if (method == "initialize") {
    bj::object init{
        {"protocolVersion", "2025-11-25"},
        {"capabilities", bj::object{{"tools", bj::object{{"listChanged", false}}}}},
        {"serverInfo", bj::object{{"name", server.Name()}, {"version", server.Version()}}}};
    // The key is left out altogether when the server has no instructions.
    if (!server.Instructions().empty()) init["instructions"] = server.Instructions();
    result = std::move(init);
  } else if (method == "tools/list") {
    result = ToolsList(server);
  } else if (method == "tools/call") {
    auto called = ToolsCall(ctx, server, message.params);
    if (!called) return ErrorAnswer(req.request_id, called.error().Message());
    result = std::move(*called);
  } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
    // JSON-RPC gives notifications no reply, but the control request around them still gets one,
    // so the result is an empty object.
    result = bj::object{};
  } else {
    return ErrorAnswer(req.request_id, "unknown MCP method: " + method);
  }
  // The id goes back exactly as it came: a request with id 7 is answered with "id": 7, and one
  // without an id with null.
  bj::object response{{"jsonrpc", "2.0"},
                      {"id", message.id ? message.id.get() : bj::value(nullptr)},
                      {"result", std::move(result)}};
  return SuccessAnswer(req.request_id, bj::object{{"mcp_response", std::move(response)}});
}

// Does the same work for the plain family, with two differences: only the two tool methods are
// known, so "initialize" is an unknown method here, and the result is sent beside message_id
// without a JSON-RPC envelope.
SDKControlResponse HandleMCPMessage(const base::Context& ctx, const McpTable& servers,
                                    const std::string& request_id, const bj::object& payload) {
  const McpPayload p = Read<McpPayload>(&payload);
  auto it = servers.find(p.server_name);
  if (it == servers.end() || it->second == nullptr) {
    return ErrorAnswer(request_id, "unknown MCP server: " + p.server_name);
  }
  const McpRequest message = Read<McpRequest>(p.message.object());
  bj::value result;
  if (message.method == "tools/list") {
    result = ToolsList(*it->second);
  } else if (message.method == "tools/call") {
    auto called = ToolsCall(ctx, *it->second, message.params);
    if (!called) return ErrorAnswer(request_id, called.error().Message());
    result = std::move(*called);
  } else {
    return ErrorAnswer(request_id, "unknown MCP method: " + message.method);
  }
  return SuccessAnswer(request_id,
                       bj::object{{"message_id", p.message_id}, {"result", std::move(result)}});
}

}  // namespace internal
}  // namespace velnor::claudeagent
