// The client's end of the Agent Client Protocol over one connection: one typed call per
// client-to-agent method, and the dispatch of the agent's requests and notifications to a
// Client object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/acp/connection.h"
#include "lib/acp/schema.h"
#include "lib/acp/stream.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::acp {

// The program's side of the agent's calls. Operations run on the connection's threads: the
// agent's notifications (SessionUpdate, extension notifications) one at a time in order on
// the notification thread, its requests each on a thread of its own under a context that the
// agent's cancel or the connection's end cancels. Implementations must tolerate concurrent
// calls, and SessionUpdate must never wait for a response on the same connection (that
// response waits for the very update being handled). Errors: a RequestError is sent as is,
// a cancellation becomes -32800, anything else -32603 with its text.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<CreateTerminalResponse> CreateTerminal(const base::Context& ctx,
                                                              const CreateTerminalRequest& req) = 0;
  virtual base::Result<KillTerminalResponse> KillTerminal(const base::Context& ctx,
                                                          const KillTerminalRequest& req) = 0;
  virtual base::Result<ReadTextFileResponse> ReadTextFile(const base::Context& ctx,
                                                          const ReadTextFileRequest& req) = 0;
  virtual base::Result<ReleaseTerminalResponse> ReleaseTerminal(
      const base::Context& ctx, const ReleaseTerminalRequest& req) = 0;
  virtual base::Result<RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const RequestPermissionRequest& req) = 0;
  virtual base::Status SessionUpdate(const base::Context& ctx, const SessionNotification& n) = 0;
  virtual base::Result<TerminalOutputResponse> TerminalOutput(const base::Context& ctx,
                                                              const TerminalOutputRequest& req) = 0;
  virtual base::Result<WaitForTerminalExitResponse> WaitForTerminalExit(
      const base::Context& ctx, const WaitForTerminalExitRequest& req) = 0;
  virtual base::Result<WriteTextFileResponse> WriteTextFile(const base::Context& ctx,
                                                            const WriteTextFileRequest& req) = 0;
};

// Optional capabilities: a Client that also derives from one of these offers it; the
// connection asks at each call.

// Methods whose names begin with "_". The result is JSON text ("" for none).
class ExtensionMethodHandler {
 public:
  virtual ~ExtensionMethodHandler() = default;
  virtual base::Result<std::string> HandleExtensionMethod(const base::Context& ctx,
                                                          std::string_view method,
                                                          std::string_view params) = 0;
};

class UnstableCreateElicitationHandler {
 public:
  virtual ~UnstableCreateElicitationHandler() = default;
  virtual base::Result<UnstableCreateElicitationResponse> UnstableCreateElicitation(
      const base::Context& ctx, const UnstableCreateElicitationRequest& req) = 0;
};

class UnstableCompleteElicitationHandler {
 public:
  virtual ~UnstableCompleteElicitationHandler() = default;
  virtual base::Status UnstableCompleteElicitation(
      const base::Context& ctx, const UnstableCompleteElicitationNotification& n) = 0;
};

class UnstableConnectMcpHandler {
 public:
  virtual ~UnstableConnectMcpHandler() = default;
  virtual base::Result<UnstableConnectMcpResponse> UnstableConnectMcp(
      const base::Context& ctx, const UnstableConnectMcpRequest& req) = 0;
};

class UnstableDisconnectMcpHandler {
 public:
  virtual ~UnstableDisconnectMcpHandler() = default;
  virtual base::Result<UnstableDisconnectMcpResponse> UnstableDisconnectMcp(
      const base::Context& ctx, const UnstableDisconnectMcpRequest& req) = 0;
};

class ClientSideConnection {
 public:
  // Starts the connection over the agent's standard input (peer_input) and output
  // (peer_output) at once, with this object dispatching the agent's calls to client.
  ClientSideConnection(std::shared_ptr<Client> client, std::unique_ptr<Writer> peer_input,
                       std::unique_ptr<Reader> peer_output);
  // Close().
  ~ClientSideConnection();
  ClientSideConnection(const ClientSideConnection&) = delete;
  ClientSideConnection& operator=(const ClientSideConnection&) = delete;

  // Done once the connection has ended (Connection::Done).
  base::Context Done() const;
  // Connection::Close: stops reading and joins the connection's threads.
  void Close();

  // The client-to-agent methods; records are sent as given, answers decoded. Errors are
  // RequestErrors (the agent's own, or those of the connection).
  base::Result<InitializeResponse> Initialize(const base::Context& ctx,
                                              const InitializeRequest& req);
  base::Result<NewSessionResponse> NewSession(const base::Context& ctx,
                                              const NewSessionRequest& req);
  base::Result<LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                const LoadSessionRequest& req);
  base::Result<ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                    const ResumeSessionRequest& req);
  base::Result<ListSessionsResponse> ListSessions(const base::Context& ctx,
                                                  const ListSessionsRequest& req);
  // When the prompt fails because ctx ended, the agent is also sent "session/cancel" for the
  // session (besides the connection's "$/cancel_request").
  base::Result<PromptResponse> Prompt(const base::Context& ctx, const PromptRequest& req);
  // A notification.
  base::Status Cancel(const base::Context& ctx, const CancelNotification& n);
  base::Result<CloseSessionResponse> CloseSession(const base::Context& ctx,
                                                  const CloseSessionRequest& req);
  base::Result<SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const SetSessionConfigOptionRequest& req);
  base::Result<UnstableSetSessionModelResponse> UnstableSetSessionModel(
      const base::Context& ctx, const UnstableSetSessionModelRequest& req);
  base::Result<SetSessionModeResponse> SetSessionMode(const base::Context& ctx,
                                                      const SetSessionModeRequest& req);

  // The connection's method handler: extension methods ("_...") to the client's
  // ExtensionMethodHandler, everything else to the standard dispatch.
  base::Result<std::string> HandleWithExtensions(const base::Context& ctx, std::string_view method,
                                                 std::string_view params);

 private:
  base::Result<std::string> Handle(const base::Context& ctx, std::string_view method,
                                   std::string_view params);

  const std::shared_ptr<Client> client_;
  std::unique_ptr<Connection> conn_;  // destroyed first: its threads call client_
};

}  // namespace velnor::acp
