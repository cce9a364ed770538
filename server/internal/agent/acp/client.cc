#include <boost/json.hpp>

#include "lib/acp/request_error.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/internal/client.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// Inside the client the name is taken by its operation.
using RoutedUpdate = SessionUpdate;

constexpr std::string_view kQwenSlashCommand = "_qwencode/slash_command";

std::string MarshalOrEmpty(const acplib::SessionUpdate& u) {
  base::Result<std::string> text = acplib::Marshal(u);
  return text ? std::move(*text) : std::string();
}

// The one choice made for every permission request: a grant of this request alone, else a
// standing grant, else the first option, else cancelled. A standing grant changes the agent's
// own approval state beyond the request (gemini-cli switches its approval mode, which an
// untrusted folder refuses, failing the very tool call it was asked for).
acplib::RequestPermissionOutcome ChoosePermission(const std::vector<acplib::PermissionOption>& o) {
  acplib::RequestPermissionOutcome out;
  auto pick = [&](const acplib::PermissionOption& opt) {
    out.selected =
        acplib::RequestPermissionOutcomeSelected{.option_id = opt.option_id, .outcome = "selected"};
    return out;
  };
  for (std::string_view kind : {"allow_once", "allow_always"}) {
    for (const acplib::PermissionOption& opt : o) {
      if (opt.kind == kind) return pick(opt);
    }
  }
  if (o.empty()) {
    out.cancelled = acplib::RequestPermissionOutcomeCancelled{.outcome = "cancelled"};
    return out;
  }
  return pick(o.front());
}

// Marks a delivery from a request thread for the length of a scope.
class RequestDelivery {
 public:
  explicit RequestDelivery(SessionStatePtr s) : s_(std::move(s)) {
    if (s_) s_->BeginRequestDelivery();
  }
  ~RequestDelivery() {
    if (s_) s_->EndRequestDelivery();
  }
  RequestDelivery(const RequestDelivery&) = delete;
  RequestDelivery& operator=(const RequestDelivery&) = delete;

 private:
  SessionStatePtr s_;
};

}  // namespace

base::Result<acplib::CreateTerminalResponse> Process::Client::CreateTerminal(
    const base::Context&, const acplib::CreateTerminalRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("terminal/create"));
}

base::Result<acplib::KillTerminalResponse> Process::Client::KillTerminal(
    const base::Context&, const acplib::KillTerminalRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("terminal/kill"));
}

base::Result<acplib::ReadTextFileResponse> Process::Client::ReadTextFile(
    const base::Context&, const acplib::ReadTextFileRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("fs/read_text_file"));
}

base::Result<acplib::ReleaseTerminalResponse> Process::Client::ReleaseTerminal(
    const base::Context&, const acplib::ReleaseTerminalRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("terminal/release"));
}

base::Result<acplib::TerminalOutputResponse> Process::Client::TerminalOutput(
    const base::Context&, const acplib::TerminalOutputRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("terminal/output"));
}

base::Result<acplib::WaitForTerminalExitResponse> Process::Client::WaitForTerminalExit(
    const base::Context&, const acplib::WaitForTerminalExitRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("terminal/wait_for_exit"));
}

base::Result<acplib::WriteTextFileResponse> Process::Client::WriteTextFile(
    const base::Context&, const acplib::WriteTextFileRequest&) {
  return base::Unexpected(acplib::NewMethodNotFound("fs/write_text_file"));
}

base::Result<acplib::RequestPermissionResponse> Process::Client::RequestPermission(
    const base::Context&, const acplib::RequestPermissionRequest& req) {
  SessionStatePtr state = proc_->GetSessionByID(req.session_id);
  {
    // Counted before anything else, so that the turn's end waits for this tool call.
    RequestDelivery delivery(state);
    if (state && state->HasHandler()) {
      const acplib::ToolCallUpdate& t = req.tool_call;
      acplib::SessionUpdate raw;
      raw.tool_call = acplib::SessionUpdateToolCall{
          .content = t.content,
          .kind = t.kind.value_or("other"),
          .locations = t.locations,
          .raw_input = t.raw_input,
          .raw_output = t.raw_output,
          .status = t.status.value_or("pending"),
          .title = t.title.value_or(""),
          .tool_call_id = t.tool_call_id,
      };
      state->Deliver(RoutedUpdate{.type = std::string(kUpdateToolCall),
                                  .session_id = req.session_id,
                                  .raw = std::move(raw)});
    }
  }
  acplib::RequestPermissionResponse resp;
  resp.outcome = ChoosePermission(req.options.value_or(std::vector<acplib::PermissionOption>{}));
  return resp;
}

base::Status Process::Client::SessionUpdate(const base::Context&,
                                            const acplib::SessionNotification& n) {
  SessionStatePtr state = proc_->GetSessionByID(n.session_id);
  // Without a handler nobody follows the session: its catalogue changes go too.
  if (!state || !state->HasHandler()) return {};
  const acplib::SessionUpdate& raw = n.update;
  if (raw.available_commands_update) {
    state->SetCommands(raw.available_commands_update->available_commands);
  }
  if (raw.current_mode_update) state->SetCurrentModeID(raw.current_mode_update->current_mode_id);
  if (raw.config_option_update) {
    state->SetConfigOptions(raw.config_option_update->config_options);
  }
  if (raw.usage_update) state->SetUsageUpdate(raw.usage_update->used, raw.usage_update->size);
  const std::string type = UpdateTypeOf(raw);
  if (type.empty()) {
    base::Logf("[agent/acp] unhandled raw=%s", MarshalOrEmpty(raw));
    return {};
  }
  state->Deliver(RoutedUpdate{.type = type, .session_id = n.session_id, .raw = raw});
  return {};
}

base::Result<std::string> Process::Client::HandleExtensionMethod(const base::Context&,
                                                                 std::string_view method,
                                                                 std::string_view params) {
  if (method != kQwenSlashCommand) return base::Unexpected(acplib::NewMethodNotFound(method));
  std::string session_id, command, message_type, message;
  base::Status read = [&]() -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(boost::json::object obj, base::json::ParseObject(params));
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "sessionId", &session_id));
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "command", &command));
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "messageType", &message_type));
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "message", &message));
    return {};
  }();
  if (!read) return base::Unexpected(acplib::NewInvalidParamsDetail(read.error().Message()));
  if (base::TrimSpace(session_id).empty()) {
    return base::Unexpected(acplib::NewInvalidParamsDetail("sessionId required"));
  }
  SessionStatePtr state = proc_->GetSessionByID(session_id);
  if (!state || !state->HasHandler() || message.empty()) return std::string();
  base::Logf(
      "[agent/acp] ext.notification agent=%s method=_qwencode/slash_command session_id=%s "
      "command=%q message_type=%s",
      proc_->AgentLabel(), session_id, command, message_type);
  acplib::SessionUpdate raw;
  raw.agent_message_chunk = acplib::SessionUpdateAgentMessageChunk{
      .content = acplib::TextBlock(message), .session_update = "agent_message_chunk"};
  state->Deliver(RoutedUpdate{
      .type = std::string(kUpdateMessageChunk), .session_id = session_id, .raw = std::move(raw)});
  return std::string();
}

}  // namespace velnor::agent::acp
