/*
 * Carries typed calls to the agent and routes the agent's own calls into the client object.
 * Outgoing methods hand a wire name and a typed request to conn_, which sends it and decodes the
 * answer; Prompt alone adds a step after that. Incoming calls enter at HandleWithExtensions on the
 * connection's threads: a leading underscore takes the extension path, and other names go on to
 * Handle, which chooses the request type and operation for Dispatch. Results travel back as JSON
 * text. client_ is set before the connection starts and never changes, so the handlers read it
 * without a lock.
 */
#include "lib/acp/client_side.h"

namespace velnor::acp {
namespace {

using base::Unexpected;

// Decodes, checks and calls one of the agent's methods: a params decoding failure or a failed
// check is "Invalid params", an operation the client does not offer "Method not found", and
// the operation's own error goes through ToReqErr.
template <class Req, bool kValidate, class Call>
base::Result<std::string> Dispatch(std::string_view method, std::string_view params, bool offered,
                                   Call&& call) {
  Req req{};
  // A call that came without params fails here too, since empty text is not a JSON value; the
  // operation never sees a partly decoded request.
  if (base::Status st = Unmarshal(params, &req); !st) {
    return Unexpected(NewInvalidParamsDetail(st.error().Message()));
  }
  // The branch is discarded at compile time when kValidate is false, so a request type without a
  // Validate method can still be used.
  if constexpr (kValidate) {
    if (base::Status st = req.Validate(); !st) {
      return Unexpected(NewInvalidParamsDetail(st.error().Message()));
    }
  }
  // Checked after decoding, so bad params win over a missing operation: mcp/connect with acpId 5
  // is answered -32602 even by a client that lacks it, and with acpId "a" -32601. It must stay
  // ahead of the call, because the lambdas for optional operations go through a handler pointer
  // that is null when nothing is offered.
  if (!offered) return Unexpected(NewMethodNotFound(method));
  auto result = call(req);
  if (!result) return Unexpected(ToReqErr(result.error()));
  // An operation that returns a bare Status has no value to encode; empty text stands for "no
  // result".
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(result)>, base::Status>) {
    return std::string();
  } else {
    // The operation has already run by now, so a failure to encode its result is reported as an
    // internal error, not as bad params.
    base::Result<std::string> text = Marshal(*result);
    if (!text) return Unexpected(NewInternalErrorDetail(text.error().Message()));
    return text;
  }
}

}  // namespace

// client_ is filled in the initializer list, ahead of the connection, because the agent's calls
// may arrive as soon as the connection exists. The handler may therefore run before conn_ is
// assigned, and must use client_ only.
ClientSideConnection::ClientSideConnection(std::shared_ptr<Client> client,
                                           std::unique_ptr<Writer> peer_input,
                                           std::unique_ptr<Reader> peer_output)
    : client_(std::move(client)) {
  conn_ = std::make_unique<Connection>(
      [this](const base::Context& ctx, std::string_view method, std::string_view params) {
        // The lambda holds a plain this pointer, so the object must stay at its address and
        // outlive the connection's threads.
        return HandleWithExtensions(ctx, method, params);
      },
      std::move(peer_input), std::move(peer_output),
      // A permission request names a tool call the agent announced in an earlier update.
      std::vector<std::string>{"session/request_permission"});
}

// Joins the threads while client_ and this object are still whole; a handler still running may be
// using both.
ClientSideConnection::~ClientSideConnection() { Close(); }

base::Context ClientSideConnection::Done() const { return conn_->Done(); }

// Also run by the destructor, so after an explicit call Connection::Close is called a second time.
void ClientSideConnection::Close() { conn_->Close(); }

base::Result<InitializeResponse> ClientSideConnection::Initialize(const base::Context& ctx,
                                                                  const InitializeRequest& req) {
  return conn_->SendRequest<InitializeResponse>(ctx, "initialize", req);
}

base::Result<NewSessionResponse> ClientSideConnection::NewSession(const base::Context& ctx,
                                                                  const NewSessionRequest& req) {
  return conn_->SendRequest<NewSessionResponse>(ctx, "session/new", req);
}

base::Result<LoadSessionResponse> ClientSideConnection::LoadSession(const base::Context& ctx,
                                                                    const LoadSessionRequest& req) {
  return conn_->SendRequest<LoadSessionResponse>(ctx, "session/load", req);
}

base::Result<ResumeSessionResponse> ClientSideConnection::ResumeSession(
    const base::Context& ctx, const ResumeSessionRequest& req) {
  return conn_->SendRequest<ResumeSessionResponse>(ctx, "session/resume", req);
}

base::Result<ListSessionsResponse> ClientSideConnection::ListSessions(
    const base::Context& ctx, const ListSessionsRequest& req) {
  return conn_->SendRequest<ListSessionsResponse>(ctx, "session/list", req);
}

base::Result<PromptResponse> ClientSideConnection::Prompt(const base::Context& ctx,
                                                          const PromptRequest& req) {
  base::Result<PromptResponse> resp =
      conn_->SendRequest<PromptResponse>(ctx, "session/prompt", req);
  // Tests the context, not the kind of error: an error from the agent that arrives as ctx ends
  // also sends the cancel, while a failure under a live ctx is returned with nothing further sent.
  if (!resp && ctx.Done()) {
    // The agent may not know "$/cancel_request"; the protocol's own cancel ends its turn.
    (void)Cancel(base::Background(), CancelNotification{.session_id = req.session_id});
  }
  // The caller gets the prompt's own error; the outcome of sending the cancel is dropped and
  // cannot replace it.
  return resp;
}

// No answer comes back, so the status cannot tell whether the agent stopped its turn.
base::Status ClientSideConnection::Cancel(const base::Context& ctx, const CancelNotification& n) {
  return conn_->SendNotification(ctx, "session/cancel", n);
}

base::Result<CloseSessionResponse> ClientSideConnection::CloseSession(
    const base::Context& ctx, const CloseSessionRequest& req) {
  return conn_->SendRequest<CloseSessionResponse>(ctx, "session/close", req);
}

base::Result<SetSessionConfigOptionResponse> ClientSideConnection::SetSessionConfigOption(
    const base::Context& ctx, const SetSessionConfigOptionRequest& req) {
  return conn_->SendRequest<SetSessionConfigOptionResponse>(ctx, "session/set_config_option", req);
}

base::Result<UnstableSetSessionModelResponse> ClientSideConnection::UnstableSetSessionModel(
    const base::Context& ctx, const UnstableSetSessionModelRequest& req) {
  return conn_->SendRequest<UnstableSetSessionModelResponse>(ctx, "session/set_model", req);
}

base::Result<SetSessionModeResponse> ClientSideConnection::SetSessionMode(
    const base::Context& ctx, const SetSessionModeRequest& req) {
  return conn_->SendRequest<SetSessionModeResponse>(ctx, "session/set_mode", req);
}

base::Result<std::string> ClientSideConnection::HandleWithExtensions(const base::Context& ctx,
                                                                     std::string_view method,
                                                                     std::string_view params) {
  // front() needs a non-empty name; an empty one falls through to Handle and ends as "Method not
  // found".
  if (!method.empty() && method.front() == '_') {
    // A cast across to an unrelated base: it succeeds only if the client's actual class also
    // derives from the handler interface.
    auto* ext = dynamic_cast<ExtensionMethodHandler*>(client_.get());
    if (ext == nullptr) return Unexpected(NewMethodNotFound(method));
    // Params and result pass through as raw text, without decoding or validation, so the handler
    // must parse the one and return valid JSON for the other.
    base::Result<std::string> result = ext->HandleExtensionMethod(ctx, method, params);
    if (!result) return Unexpected(ToReqErr(result.error()));
    return result;
  }
  return Handle(ctx, method, params);
}

base::Result<std::string> ClientSideConnection::Handle(const base::Context& ctx,
                                                       std::string_view method,
                                                       std::string_view params) {
  // Dereferenced for each standard call, so the constructor must have been given a non-null
  // client.
  Client& c = *client_;
  // The flag false skips Validate: an update that decodes is handed to the client as it is.
  if (method == "session/update") {
    return Dispatch<SessionNotification, false>(
        method, params, true,
        [&](const SessionNotification& n) { return c.SessionUpdate(ctx, n); });
  }
  if (method == "session/request_permission") {
    return Dispatch<RequestPermissionRequest, true>(
        method, params, true, [&](const auto& r) { return c.RequestPermission(ctx, r); });
  }
  if (method == "fs/read_text_file") {
    return Dispatch<ReadTextFileRequest, true>(
        method, params, true, [&](const auto& r) { return c.ReadTextFile(ctx, r); });
  }
  if (method == "fs/write_text_file") {
    return Dispatch<WriteTextFileRequest, true>(
        method, params, true, [&](const auto& r) { return c.WriteTextFile(ctx, r); });
  }
  if (method == "terminal/create") {
    return Dispatch<CreateTerminalRequest, true>(
        method, params, true, [&](const auto& r) { return c.CreateTerminal(ctx, r); });
  }
  if (method == "terminal/output") {
    return Dispatch<TerminalOutputRequest, true>(
        method, params, true, [&](const auto& r) { return c.TerminalOutput(ctx, r); });
  }
  if (method == "terminal/release") {
    return Dispatch<ReleaseTerminalRequest, true>(
        method, params, true, [&](const auto& r) { return c.ReleaseTerminal(ctx, r); });
  }
  if (method == "terminal/wait_for_exit") {
    return Dispatch<WaitForTerminalExitRequest, true>(
        method, params, true, [&](const auto& r) { return c.WaitForTerminalExit(ctx, r); });
  }
  if (method == "terminal/kill") {
    return Dispatch<KillTerminalRequest, true>(
        method, params, true, [&](const auto& r) { return c.KillTerminal(ctx, r); });
  }
  if (method == "elicitation/create") {
    // A null h becomes offered == false, and Dispatch then returns before the lambda that uses h
    // can run. The other optional operations below rely on the same order.
    auto* h = dynamic_cast<UnstableCreateElicitationHandler*>(client_.get());
    return Dispatch<UnstableCreateElicitationRequest, true>(
        method, params, h != nullptr,
        [&](const auto& r) { return h->UnstableCreateElicitation(ctx, r); });
  }
  if (method == "elicitation/complete") {
    auto* h = dynamic_cast<UnstableCompleteElicitationHandler*>(client_.get());
    return Dispatch<UnstableCompleteElicitationNotification, false>(
        method, params, h != nullptr,
        [&](const auto& r) { return h->UnstableCompleteElicitation(ctx, r); });
  }
  if (method == "mcp/connect") {
    auto* h = dynamic_cast<UnstableConnectMcpHandler*>(client_.get());
    return Dispatch<UnstableConnectMcpRequest, false>(
        method, params, h != nullptr, [&](const auto& r) { return h->UnstableConnectMcp(ctx, r); });
  }
  if (method == "mcp/disconnect") {
    auto* h = dynamic_cast<UnstableDisconnectMcpHandler*>(client_.get());
    return Dispatch<UnstableDisconnectMcpRequest, false>(
        method, params, h != nullptr,
        [&](const auto& r) { return h->UnstableDisconnectMcp(ctx, r); });
  }
  // Reached by names that match no branch above, such as "session/fork".
  return Unexpected(NewMethodNotFound(method));
}

}  // namespace velnor::acp
