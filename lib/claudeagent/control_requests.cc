// Tool permissions, elicitations, user dialogs and host auth tokens asked for by the program.
#include <boost/json.hpp>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent::internal {
namespace {

namespace bj = boost::json;

struct PermissionCall {
  std::shared_ptr<const PermissionResult> result;
  const PermissionAllow* allow = nullptr;
  const PermissionDeny* deny = nullptr;
};

PermissionCall AskPermission(const base::Context& ctx, const Options& options,
                             ToolPermissionRequest request) {
  PermissionCall call;
  if (!options.can_use_tool) {
    call.result = std::make_shared<PermissionAllow>();
  } else {
    call.result = options.can_use_tool(ctx, request);
    // No decision at all is taken as a refusal: running a tool nobody approved is the
    // riskier reading.
    if (call.result == nullptr) {
      call.result = std::make_shared<PermissionDeny>("permission callback gave no decision");
    }
  }
  call.allow = dynamic_cast<const PermissionAllow*>(call.result.get());
  call.deny = dynamic_cast<const PermissionDeny*>(call.result.get());
  return call;
}

std::string Classification(const PermissionCall& c) {
  if (c.allow) return c.allow->classification;
  if (c.deny) return c.deny->classification;
  return "";
}

}  // namespace

SDKControlResponse SuccessAnswer(std::string request_id, bj::object payload) {
  SDKControlResponse r;
  r.type = "control_response";
  r.response.subtype = "success";
  r.response.request_id = std::move(request_id);
  bj::value v(std::move(payload));
  base::json::SortKeysDeep(v);
  r.response.response = JsonValue(std::move(v));
  return r;
}

SDKControlResponse ErrorAnswer(std::string request_id, std::string error) {
  SDKControlResponse r;
  r.type = "control_response";
  r.response.subtype = "error";
  r.response.request_id = std::move(request_id);
  r.response.error = std::move(error);
  return r;
}

SDKControlResponse HandleSDKPermissionRequest(const base::Context& ctx, const Options& options,
                                              const SDKControlRequest& req) {
  const SDKControlRequestBody& b = req.request;
  const bj::value* input = b.input ? &b.input.get() : nullptr;
  ToolPermissionRequest request;
  request.tool_name = b.tool_name;
  request.arguments = Reencode(input);
  request.context.tool_use_id = b.tool_use_id;
  request.context.agent_id = b.agent_id;
  PermissionCall call = AskPermission(ctx, options, std::move(request));
  bj::object payload;
  if (call.result->IsAllow()) {
    payload["behavior"] = "allow";
    if (call.allow != nullptr && call.allow->updated_input) {
      payload["updatedInput"] = call.allow->updated_input.get();
    } else if (input != nullptr) {
      payload["updatedInput"] = *input;
    } else {
      payload["updatedInput"] = nullptr;
    }
  } else {
    payload["behavior"] = "deny";
    if (call.deny != nullptr) payload["message"] = call.deny->reason;
  }
  if (std::string c = Classification(call); !c.empty()) payload["decisionClassification"] = c;
  payload["toolUseID"] = b.tool_use_id;
  return SuccessAnswer(req.request_id, std::move(payload));
}

SDKControlResponse HandlePermissionRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const bj::object& payload) {
  ToolPermissionRequest request;
  request.tool_name = base::json::LooseString(payload, "tool_name");
  request.arguments = Reencode(payload.if_contains("input"));
  request.context.tool_use_id = base::json::LooseString(payload, "tool_use_id");
  request.context.agent_id = base::json::LooseString(payload, "agent_id");
  PermissionCall call = AskPermission(ctx, options, std::move(request));
  bj::object out;
  out["allowed"] = call.result->IsAllow();
  if (call.deny != nullptr) out["reason"] = call.deny->reason;
  if (std::string c = Classification(call); !c.empty()) out["decisionClassification"] = c;
  return SuccessAnswer(request_id, std::move(out));
}

SDKControlResponse HandleElicitationRequest(const base::Context& ctx, const Options& options,
                                            const std::string& request_id,
                                            const bj::object& payload) {
  ElicitationRequest request;
  request.server_name = base::json::LooseString(payload, "mcp_server_name");
  request.message = base::json::LooseString(payload, "message");
  request.mode = base::json::LooseString(payload, "mode");
  request.url = base::json::LooseString(payload, "url");
  request.elicitation_id = base::json::LooseString(payload, "elicitation_id");
  if (const bj::object* s = base::json::GetObject(payload, "requested_schema"))
    request.requested_schema = *s;
  request.title = base::json::LooseString(payload, "title");
  request.display_name = base::json::LooseString(payload, "display_name");
  request.description = base::json::LooseString(payload, "description");
  std::string action = "decline";
  JsonValue content;
  if (options.on_elicitation) {
    auto result = options.on_elicitation(ctx, request);
    if (!result) {
      action = "cancel";
    } else {
      action = result->action;
      content = result->content;
    }
  }
  bj::object out;
  out["action"] = action;
  if (content.NonEmptyObject()) out["content"] = content.get();
  return SuccessAnswer(request_id, std::move(out));
}

SDKControlResponse HandleUserDialogRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const bj::object& payload) {
  UserDialogRequest request;
  request.dialog_kind = base::json::LooseString(payload, "dialog_kind");
  if (const bj::object* p = base::json::GetObject(payload, "payload")) request.payload = *p;
  request.tool_use_id = base::json::LooseString(payload, "tool_use_id");
  std::string behavior = "cancelled";
  JsonValue result_value;
  if (options.on_user_dialog) {
    auto result = options.on_user_dialog(ctx, request);
    if (result) {
      behavior = result->behavior;
      result_value = result->result;
    }
  }
  bj::object out;
  out["behavior"] = behavior;
  if (behavior == "completed") {
    out["result"] = result_value ? result_value.get() : bj::value(nullptr);
  }
  return SuccessAnswer(request_id, std::move(out));
}

SDKControlResponse HandleHostAuthTokenRefresh(const base::Context& ctx, const Options& options,
                                              const std::string& request_id) {
  if (!options.get_host_auth_token) {
    return ErrorAnswer(request_id, "GetHostAuthToken callback is not provided");
  }
  auto token = options.get_host_auth_token(ctx);
  if (!token) return ErrorAnswer(request_id, token.error().Message());
  bj::object out;
  out["authToken"] = *token;
  return SuccessAnswer(request_id, std::move(out));
}

}  // namespace velnor::claudeagent::internal
