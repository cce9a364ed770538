// What an ACP agent sends to this program: the client object that routes session updates to the
// session owning them, answers permission requests itself and refuses what the program does not
// offer; and the conversion of routed updates into agent events.
#pragma once

#include <string>
#include <string_view>

#include "lib/acp/client_side.h"
#include "lib/acp/schema.h"
#include "server/internal/agent/acp/internal/process.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::acp {

// One per process. Runs on the connection's threads: updates and extension notifications one
// at a time in order, each request on a thread of its own.
class Process::Client final : public ::velnor::acp::Client,
                              public ::velnor::acp::ExtensionMethodHandler {
 public:
  // proc owns the connection that calls this object and closes it before it goes.
  explicit Client(Process* proc) : proc_(proc) {}

  // The program claims neither the file-system nor the terminal capability, so these are
  // refused as "Method not found"; nothing is read, written or run.
  base::Result<::velnor::acp::CreateTerminalResponse> CreateTerminal(
      const base::Context& ctx, const ::velnor::acp::CreateTerminalRequest& req) override;
  base::Result<::velnor::acp::KillTerminalResponse> KillTerminal(
      const base::Context& ctx, const ::velnor::acp::KillTerminalRequest& req) override;
  base::Result<::velnor::acp::ReadTextFileResponse> ReadTextFile(
      const base::Context& ctx, const ::velnor::acp::ReadTextFileRequest& req) override;
  base::Result<::velnor::acp::ReleaseTerminalResponse> ReleaseTerminal(
      const base::Context& ctx, const ::velnor::acp::ReleaseTerminalRequest& req) override;
  // Shows the request to the session as a tool call, then grants it without asking anyone.
  base::Result<::velnor::acp::RequestPermissionResponse> RequestPermission(
      const base::Context& ctx, const ::velnor::acp::RequestPermissionRequest& req) override;
  // Routes the update to its session; never an error.
  base::Status SessionUpdate(const base::Context& ctx,
                             const ::velnor::acp::SessionNotification& n) override;
  base::Result<::velnor::acp::TerminalOutputResponse> TerminalOutput(
      const base::Context& ctx, const ::velnor::acp::TerminalOutputRequest& req) override;
  base::Result<::velnor::acp::WaitForTerminalExitResponse> WaitForTerminalExit(
      const base::Context& ctx, const ::velnor::acp::WaitForTerminalExitRequest& req) override;
  base::Result<::velnor::acp::WriteTextFileResponse> WriteTextFile(
      const base::Context& ctx, const ::velnor::acp::WriteTextFileRequest& req) override;
  // "_qwencode/slash_command" is relayed to its session as agent text; any other extension is
  // "Method not found".
  base::Result<std::string> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                  std::string_view params) override;

 private:
  Process* const proc_;
};

// The adapter's kind of an update: that of its first set slot, "" for kinds without event.
std::string UpdateTypeOf(const ::velnor::acp::SessionUpdate& u);

// The event an update makes; an empty type for none (dropped updates are logged).
struct ConvertedEvent {
  std::string type;
  types::EventData data;
};
ConvertedEvent ConvertEvent(const SessionUpdate& u);

// The agent's own todo-list tool, whose content reaches the chat through plans instead.
bool IsTodoTool(std::string_view title, std::string_view kind,
                const ::velnor::acp::RawJSON& raw_input, const ::velnor::acp::RawJSON& raw_output);

// The union as JSON for a log line, cut after 1024 bytes.
std::string TruncateRawJSON(const ::velnor::acp::SessionUpdate& u);

}  // namespace velnor::agent::acp
