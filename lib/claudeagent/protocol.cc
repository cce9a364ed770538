/*
 * Carries control requests and their answers in both directions over one Transport. For an
 * outgoing request, Exchange files a slot under a fresh id, writes the frame and blocks in Wait
 * until HandleControlMessage delivers the matching answer or Terminate ends the session, so
 * answers have to be fed in from another thread. Incoming requests are dispatched by subtype to a
 * handler, and its answer is written back before the call returns. Initialize is the one exchange
 * started here: it publishes the hooks and servers that later incoming requests refer to.
 */
#include "lib/claudeagent/internal/protocol.h"

#include <boost/json.hpp>

#include <typeinfo>

#include "lib/claudeagent/client.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/internal/handlers.h"
#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;

template <class V>
void Describe(V& v, ModelInfo& r) {
  v.Field("value", r.value);
  v.Field("displayName", r.display_name);
  v.Field("description", r.description);
}

// The keys are camelCase here but snake_case in InitializeResponse, so the spelling has to be kept
// record by record.
template <class V>
void Describe(V& v, AccountInfo& r) {
  v.Field("email", r.email);
  v.Field("organization", r.organization);
  v.Field("subscriptionType", r.subscription_type);
  v.Field("tokenSource", r.token_source);
  v.Field("apiKeySource", r.api_key_source);
  v.Field("apiProvider", r.api_provider);
}

namespace {

// A readable record name for "%T".
std::string RecordName(const Message& m) {
  // These two are recognised by their C++ type, so their names do not depend on what MessageType()
  // returns.
  if (dynamic_cast<const KeepAliveMessage*>(&m)) return "*claude.KeepAliveMessage";
  if (dynamic_cast<const SDKControlCancelRequest*>(&m)) return "*claude.SDKControlCancelRequest";
  return std::string("*claude.") + std::string(m.MessageType());
}

// The typed initialize payload: only decides whether the answer is acceptable.
struct AgentInfo {
  std::string name, description, model;
};
template <class V>
void Describe(V& v, AgentInfo& r) {
  v.Field("name", r.name);
  v.Field("description", r.description);
  v.Field("model", r.model);
}

struct InitializeResponse {
  std::vector<SlashCommand> commands;
  std::vector<AgentInfo> agents;
  std::string output_style;
  std::vector<std::string> available_output_styles;
  std::vector<ModelInfo> models;
  std::optional<AccountInfo> account;
  std::string fast_mode_state;
};
template <class V>
void Describe(V& v, InitializeResponse& r) {
  v.Field("commands", r.commands);
  v.Field("agents", r.agents);
  v.Field("output_style", r.output_style);
  v.Field("available_output_styles", r.available_output_styles);
  v.Field("models", r.models);
  v.IfPresent("account", r.account);
  v.Field("fast_mode_state", r.fast_mode_state);
}

// The decoded record is thrown away and only the status counts; InitializationResponse later hands
// out the undecoded answer. A missing response is accepted.
base::Status CheckInitializeResponse(const json::Value& response) {
  InitializeResponse typed;
  return response ? json::Decode(response.get(), &typed) : base::Status();
}

}  // namespace

Protocol::Protocol(Transport* transport, const Options* options,
                   std::map<std::string, std::shared_ptr<McpServer>> sdk_mcp_servers)
    : transport_(transport), options_(options), sdk_mcp_servers_(std::move(sdk_mcp_servers)) {}

// fetch_add returns the old value, hence the + 1: a counter at 0 yields "req_1". The atomic step
// gives concurrent callers different ids.
std::string Protocol::NextRequestID() {
  return "req_" + std::to_string(request_id_.fetch_add(1) + 1);
}

// The flag behind write_failed, which must not be null, lets the caller tell a request that could
// not be written from one that got no answer.
base::Result<SDKControlResponse> Protocol::Exchange(const base::Context& ctx,
                                                    SDKControlRequestBody body,
                                                    bool* write_failed) {
  *write_failed = false;
  const std::string id = NextRequestID();
  auto slot = std::make_shared<Slot>(1);
  {
    // The slot is filed before the write because the answer may arrive before Write returns;
    // without an entry it would be rejected as unexpected.
    std::lock_guard lock(pending_mu_);
    pending_[id] = slot;
  }
  // Removes the entry on every way out, so a failed write or a cancelled wait leaves nothing
  // behind. After an answer TakePending has already erased it and the lookup finds nothing. The
  // references stay valid because id and slot are declared earlier and so destroyed later.
  struct Cleanup {
    Protocol* p;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    ~Cleanup() {
      std::lock_guard lock(p->pending_mu_);
      auto it = p->pending_.find(id);
      if (it != p->pending_.end() && it->second == slot) p->pending_.erase(it);
    }
  } cleanup{this, id, slot};
  SDKControlRequest frame;
  frame.type = "control_request";
  frame.request_id = id;
  frame.request = std::move(body);
  if (base::Status st = transport_->Write(ctx, ToJson(frame)); !st) {
    *write_failed = true;
    return base::Unexpected(st.error());
  }
  return Wait(ctx, *slot);
}

base::Result<SDKControlResponse> Protocol::Wait(const base::Context& ctx, Slot& slot) {
  // An answer that is already there wins over a cancelled context or an ended session.
  if (auto ready = slot.TryRecv()) return std::move(*ready);
  std::optional<base::Result<SDKControlResponse>> answer;
  bool ended = false;
  auto r = base::Select(
      ctx,
      {base::RecvCase(
           slot, [&](std::optional<base::Result<SDKControlResponse>> v) { answer = std::move(v); }),
       base::RecvCase(done_, [&](std::optional<int>) { ended = true; })});
  if (!r) return base::Unexpected(r.error());
  if (answer) return std::move(*answer);
  if (ended) {
    // The answer and the end can arrive together, and Select may report the end. This second look
    // keeps a delivered answer from being replaced by end_err_.
    if (auto late = slot.TryRecv()) return std::move(*late);
    std::lock_guard lock(end_mu_);
    return base::Unexpected(end_err_);
  }
  return base::Unexpected(base::NewError("control request slot closed"));
}

// Stores the error before closing done_, so a waiter woken by the close finds it in end_err_. Once
// done_ is closed, further calls change nothing.
void Protocol::Terminate(base::Error err) {
  {
    std::lock_guard lock(end_mu_);
    if (done_.Closed()) return;
    end_err_ = std::move(err);
  }
  done_.Close();
}

// init_mu_ is held for the whole exchange, so a second caller waits and then returns at once if
// the first succeeded. A failure leaves initialized_ false and the next call sends a new request;
// hook numbering restarts at 0, so it overwrites the same table keys.
base::Status Protocol::Initialize(const base::Context& ctx) {
  std::lock_guard init_lock(init_mu_);
  if (initialized_.load()) return {};
  const Options& o = *options_;
  if (!o.supported_dialog_kinds.empty() && !o.on_user_dialog) {
    return base::Unexpected(base::NewError("SupportedDialogKinds requires WithOnUserDialog"));
  }
  SDKControlRequestBody body;
  body.subtype = "initialize";
  // Numbering runs across events: two hooks on the first event and one on the second become
  // hook_0, hook_1 and hook_2.
  int n = 0;
  std::unique_lock hooks_lock(hooks_mu_);
  for (const auto& [event, configs] : o.hooks) {
    for (const HookConfig& h : configs) {
      std::string id = "hook_" + std::to_string(n++);
      hook_callbacks_[id] = h.callback;
      body.hooks[event].push_back(SDKHookCallbackMatcher{
          .matcher = h.matcher, .hook_callback_ids = {id}, .timeout = h.timeout});
    }
  }
  // Released before the exchange, because HookTable takes the same mutex. Held any longer, a hook
  // callback arriving meanwhile would block the thread that has to deliver the initialize answer.
  hooks_lock.unlock();
  // Only the names are sent. The server objects stay here and serve the mcp_message requests.
  for (const auto& [name, server] : sdk_mcp_servers_) body.sdk_mcp_servers.push_back(name);
  body.mcp_servers = o.mcp_servers;
  body.system_prompt = o.system_prompt;
  body.plan_mode_instructions = o.plan_mode_instructions;
  if (o.exclude_dynamic_system_prompt_sections) body.exclude_dynamic_sections = true;
  body.agents = o.agents;
  body.title = o.title;
  body.skills = o.skills;
  body.prompt_suggestions = o.prompt_suggestions;
  body.agent_progress_summaries = o.agent_progress_summaries;
  body.forward_subagent_text = o.forward_subagent_text;
  body.tool_aliases = o.tool_aliases;
  body.supported_dialog_kinds = o.supported_dialog_kinds;

  bool write_failed = false;
  auto answer = Exchange(ctx, std::move(body), &write_failed);
  if (!answer) {
    if (write_failed)
      return base::Unexpected(
          base::Errorf("failed to send initialize request: %w", answer.error()));
    return base::Unexpected(base::Errorf("initialization failed: %w", answer.error()));
  }
  // Exchange succeeds whenever an answer arrives, even one that refuses the request, so the
  // subtype needs its own check.
  if (answer->response.subtype == "error") {
    return base::Unexpected(base::Errorf("initialization error: %s", answer->response.error));
  }
  if (base::Status st = CheckInitializeResponse(answer->response.response); !st) {
    return base::Unexpected(
        base::Errorf("failed to parse initialization response: %w", st.error()));
  }
  {
    std::unique_lock lock(init_resp_mu_);
    init_resp_ = *answer;
  }
  // Set after init_resp_ is stored, so whoever sees true also finds the response.
  initialized_.store(true);
  return {};
}

// Returns a copy, which is empty until an Initialize call has succeeded.
std::optional<SDKControlResponse> Protocol::InitializationResponse() const {
  std::shared_lock lock(init_resp_mu_);
  return init_resp_;
}

// Answers wake a waiting Exchange, while requests run application callbacks inside this call, so a
// slow callback delays whatever the calling thread would handle next.
base::Status Protocol::HandleControlMessage(const base::Context& ctx, const MessagePtr& message) {
  if (const auto* r = MessageAs<SDKControlResponse>(message)) return HandleSDKControlResponse(*r);
  if (const auto* r = MessageAs<ControlResponse>(message)) return HandleControlResponse(*r);
  if (const auto* r = MessageAs<ControlRequest>(message)) return HandleControlRequest(ctx, *r);
  if (const auto* r = MessageAs<SDKControlRequest>(message))
    return HandleSDKControlRequest(ctx, *r);
  return base::Unexpected(
      ProtocolViolation("unexpected control message type: " +
                        (message ? RecordName(*message) : std::string("<nil>"))));
}

// A copy, so hook callbacks run without hooks_mu_ held.
std::map<std::string, HookCallback> Protocol::HookTable() const {
  std::lock_guard lock(hooks_mu_);
  return hook_callbacks_;
}

// Lookup and removal happen under one lock, so a second answer to the same id gets null and is
// reported as unexpected. The same happens to an answer whose waiter has given up.
std::shared_ptr<Protocol::Slot> Protocol::TakePending(const std::string& id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

base::Status Protocol::HandleSDKControlResponse(const SDKControlResponse& resp) {
  auto slot = TakePending(resp.response.request_id);
  if (slot == nullptr) {
    return base::Unexpected(ProtocolViolation("unexpected SDK control response for request: " +
                                              resp.response.request_id));
  }
  (void)slot->TrySend(base::Result<SDKControlResponse>(resp));
  return {};
}

// The same error goes two ways: to the waiter through its slot, and to the caller as the returned
// status.
base::Status Protocol::HandleControlResponse(const ControlResponse& resp) {
  auto slot = TakePending(resp.request_id);
  if (slot == nullptr) {
    return base::Unexpected(
        ProtocolViolation("unexpected control response for request: " + resp.request_id));
  }
  // Every waiter expects an SDK answer. The waiter's entry is gone, so it is told at once
  // instead of waiting for an answer that can no longer reach it.
  base::Error err = ProtocolViolation("wrong channel type for request: " + resp.request_id);
  (void)slot->TrySend(base::Result<SDKControlResponse>(base::Unexpected(err)));
  return base::Unexpected(err);
}

base::Status Protocol::WriteAnswer(const base::Context& ctx, const SDKControlResponse& answer) {
  return transport_->Write(ctx, ToJson(answer));
}

base::Status Protocol::HandleControlRequest(const base::Context& ctx, const ControlRequest& req) {
  static const bj::object kEmpty;
  const bj::object* payload = req.payload.object();
  // A payload that is not an object is read as an empty one, so the handlers can take a plain
  // reference.
  const bj::object& p = payload != nullptr ? *payload : kEmpty;
  const Options& o = *options_;
  SDKControlResponse answer;
  if (req.subtype == "can_use_tool") {
    answer = internal::HandlePermissionRequest(ctx, o, req.request_id, p);
  } else if (req.subtype == "hook_callback") {
    answer = internal::HandleHookCallback(ctx, HookTable(), req.request_id, p);
  } else if (req.subtype == "mcp_message") {
    answer = internal::HandleMCPMessage(ctx, sdk_mcp_servers_, req.request_id, p);
  } else if (req.subtype == "elicitation") {
    answer = internal::HandleElicitationRequest(ctx, o, req.request_id, p);
  } else if (req.subtype == "request_user_dialog") {
    answer = internal::HandleUserDialogRequest(ctx, o, req.request_id, p);
  } else if (req.subtype == "host_auth_token_refresh") {
    answer = internal::HandleHostAuthTokenRefresh(ctx, o, req.request_id);
  } else {
    // An unknown subtype is answered with an error, so the program is not left waiting. The status
    // returned below tells only whether the answer was written.
    answer =
        internal::ErrorAnswer(req.request_id, "unknown control request subtype: " + req.subtype);
  }
  return WriteAnswer(ctx, answer);
}

// Works like HandleControlRequest, but takes the subtype from the nested body and passes the whole
// typed request on. Subtypes other than the three below get the error answer.
base::Status Protocol::HandleSDKControlRequest(const base::Context& ctx,
                                               const SDKControlRequest& req) {
  const std::string& subtype = req.request.subtype;
  SDKControlResponse answer;
  if (subtype == "can_use_tool") {
    answer = internal::HandleSDKPermissionRequest(ctx, *options_, req);
  } else if (subtype == "hook_callback") {
    answer = internal::HandleSDKHookCallback(ctx, HookTable(), req);
  } else if (subtype == "mcp_message") {
    answer = internal::HandleSDKMCPMessage(ctx, sdk_mcp_servers_, req);
  } else {
    answer = internal::ErrorAnswer(req.request_id, "unknown control request subtype: " + subtype);
  }
  return WriteAnswer(ctx, answer);
}

}  // namespace velnor::claudeagent
