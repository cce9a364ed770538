// Tool permissions, elicitations, user dialogs and host auth tokens asked for by the program.
#include <boost/json.hpp>

#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

// The answers of the callbacks, as the program receives them.
template <class V>
void Describe(V& v, ElicitationResult& r) {
  // A result built from the action alone, such as the decline and cancel made in
  // HandleElicitationRequest, has empty content and so sends no content key.
  v.Field("action", r.action);
  v.OmitEmpty("content", r.content);
}

template <class V>
void Describe(V& v, UserDialogResult& r) {
  v.Field("behavior", r.behavior);
  // The result goes with a completed dialog only, null when there is none.
  if (!V::kWriting || r.behavior == "completed") v.Field("result", r.result);
}

namespace internal {
namespace {

namespace bj = boost::json;

// The plain family's payloads, read leniently into the records handed to the callbacks.
struct PermissionPayload {
  // Starts as the JSON text null, the same text HandleSDKPermissionRequest uses for a request
  // without input.
  ToolPermissionRequest request{.arguments = "null"};
};
template <class V>
void Describe(V& v, PermissionPayload& p) {
  v.Field("tool_name", p.request.tool_name, kLoose);
  v.Field("input", p.request.arguments, kSortedRaw);
  v.Field("tool_use_id", p.request.context.tool_use_id, kLoose);
  v.Field("agent_id", p.request.context.agent_id, kLoose);
}

struct ElicitationPayload {
  ElicitationRequest request;
};
template <class V>
void Describe(V& v, ElicitationPayload& p) {
  v.Field("mcp_server_name", p.request.server_name, kLoose);
  v.Field("message", p.request.message, kLoose);
  v.Field("mode", p.request.mode, kLoose);
  v.Field("url", p.request.url, kLoose);
  v.Field("elicitation_id", p.request.elicitation_id, kLoose);
  v.Field("requested_schema", p.request.requested_schema, kLooseObject);
  v.Field("title", p.request.title, kLoose);
  v.Field("display_name", p.request.display_name, kLoose);
  v.Field("description", p.request.description, kLoose);
}

struct DialogPayload {
  UserDialogRequest request;
};
template <class V>
void Describe(V& v, DialogPayload& p) {
  v.Field("dialog_kind", p.request.dialog_kind, kLoose);
  v.Field("payload", p.request.payload, kLooseObject);
  v.Field("tool_use_id", p.request.tool_use_id, kLoose);
}

// Fills a fresh T from the object and returns only its request member, so T must have a member of
// that name. The auto return type drops the reference that std::move makes, so the caller gets a
// value and not a reference into the local p; Read<DialogPayload>, for example, yields a
// UserDialogRequest.
template <class T>
auto Read(const bj::object& payload) {
  T p;
  ReadLenient(&payload, &p);
  return std::move(p.request);
}

// The permission answers of the two families.
struct SDKPermissionAnswer {
  std::string behavior;
  std::optional<json::Value> updated_input;  // allow only; an absent value is sent as null
  std::optional<std::string> message;        // deny only
  std::string decision_classification;
  std::string tool_use_id;
};
// Serves both outcomes with one record: the handler fills updated_input for an allow and message
// for a deny, and the optional left unset keeps its key out of the answer.
template <class V>
void Describe(V& v, SDKPermissionAnswer& r) {
  v.Field("behavior", r.behavior);
  v.IfPresent("updatedInput", r.updated_input);
  v.IfPresent("message", r.message);
  v.OmitEmpty("decisionClassification", r.decision_classification);
  v.Field("toolUseID", r.tool_use_id);
}

// The plain family reports the outcome as a boolean with an optional reason, and has no member for
// the tool's input or its use id.
struct PermissionAnswer {
  bool allowed = false;
  std::optional<std::string> reason;
  std::string decision_classification;
};
template <class V>
void Describe(V& v, PermissionAnswer& r) {
  v.Field("allowed", r.allowed);
  v.IfPresent("reason", r.reason);
  v.OmitEmpty("decisionClassification", r.decision_classification);
}

// A success answer whose payload is a record's JSON form.
template <class T>
SDKControlResponse Success(std::string request_id, const T& payload) {
  // The object is moved into SuccessAnswer, which sorts its keys and wraps it, so answers built
  // from records and those built by hand share one form.
  return SuccessAnswer(std::move(request_id),
                       std::move(base::json::RecordValue(payload).as_object()));
}

// allow and deny point into the object that result owns, so they are valid only while a copy of
// result is held. Both are null when the result is of neither type.
struct PermissionCall {
  std::shared_ptr<const PermissionResult> result;
  const PermissionAllow* allow = nullptr;
  const PermissionDeny* deny = nullptr;
};

// Gives a PermissionCall whose result is not null on either branch, so the handlers can call
// IsAllow() without a check. With no callback set the tool is allowed; a callback that returns
// null gives a refusal instead.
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
  // The casts reach the fields that only one outcome has. A PermissionResult of another type
  // leaves both null, which is why the handlers take the decision from IsAllow() and use these
  // pointers for details.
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

// Sorting reaches nested objects too, so a payload is written with the same key order however it
// was built.
SDKControlResponse SuccessAnswer(std::string request_id, bj::object payload) {
  SDKControlResponse r;
  r.type = "control_response";
  r.response.subtype = "success";
  r.response.request_id = std::move(request_id);
  bj::value v(std::move(payload));
  json::SortKeysDeep(v);
  r.response.response = json::Value(std::move(v));
  return r;
}

// Leaves response.response at its default: the text goes in response.error, and the subtype tells
// the two forms apart.
SDKControlResponse ErrorAnswer(std::string request_id, std::string error) {
  SDKControlResponse r;
  r.type = "control_response";
  r.response.subtype = "error";
  r.response.request_id = std::move(request_id);
  r.response.error = std::move(error);
  return r;
}

// Takes a request already parsed into req, where the plain family's handler reads a raw payload.
// Both ask through AskPermission and differ in the record they answer with.
SDKControlResponse HandleSDKPermissionRequest(const base::Context& ctx, const Options& options,
                                              const SDKControlRequest& req) {
  const SDKControlRequestBody& b = req.request;
  const bj::value* input = b.input ? &b.input.get() : nullptr;
  ToolPermissionRequest request;
  request.tool_name = b.tool_name;
  // The callback gets the input as JSON text with sorted keys, so equal inputs read the same
  // whatever order their keys arrived in.
  request.arguments = input != nullptr ? json::Write(*input, {.sort_keys = true}) : "null";
  request.context.tool_use_id = b.tool_use_id;
  request.context.agent_id = b.agent_id;
  PermissionCall call = AskPermission(ctx, options, std::move(request));
  SDKPermissionAnswer answer{.decision_classification = Classification(call),
                             .tool_use_id = b.tool_use_id};
  if (call.result->IsAllow()) {
    answer.behavior = "allow";
    // An allow sets updated_input in both cases: to the callback's replacement if it gave one,
    // else to the input as it came. For the input {"a":1} and an allow without a replacement,
    // {"a":1} goes back.
    const bool updated = call.allow != nullptr && call.allow->updated_input;
    answer.updated_input = updated ? call.allow->updated_input : b.input;
  } else {
    answer.behavior = "deny";
    if (call.deny != nullptr) answer.message = call.deny->reason;
  }
  return Success(req.request_id, answer);
}

SDKControlResponse HandlePermissionRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const bj::object& payload) {
  PermissionCall call = AskPermission(ctx, options, Read<PermissionPayload>(payload));
  PermissionAnswer answer{.allowed = call.result->IsAllow(),
                          .decision_classification = Classification(call)};
  // An allow leaves the reason unset, which keeps its key out of the answer.
  if (call.deny != nullptr) answer.reason = call.deny->reason;
  return Success(request_id, answer);
}

SDKControlResponse HandleElicitationRequest(const base::Context& ctx, const Options& options,
                                            const std::string& request_id,
                                            const bj::object& payload) {
  // Three outcomes are kept apart: decline without a callback, cancel when the callback yields no
  // result, and otherwise the callback's own action and content.
  ElicitationResult answer{.action = "decline"};
  if (options.on_elicitation) {
    auto result = options.on_elicitation(ctx, Read<ElicitationPayload>(payload));
    answer = result ? *result : ElicitationResult{.action = "cancel"};
  }
  return Success(request_id, answer);
}

SDKControlResponse HandleUserDialogRequest(const base::Context& ctx, const Options& options,
                                           const std::string& request_id,
                                           const bj::object& payload) {
  // This value stands both without a callback and when the callback yields no result. The result
  // key is then left out, as Describe writes it for "completed" only.
  UserDialogResult answer{.behavior = "cancelled"};
  if (options.on_user_dialog) {
    auto result = options.on_user_dialog(ctx, Read<DialogPayload>(payload));
    if (result) answer = *result;
  }
  return Success(request_id, answer);
}

// Has no default to fall back on: a missing callback and a failing one both become an error answer
// under the request's id, the latter with the callback's own error text.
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

}  // namespace internal
}  // namespace velnor::claudeagent
