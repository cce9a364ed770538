/*
 * Adapts one session of an agent process to the runtime's session interface. A Session keeps a
 * process pointer and a session key, and passes nearly every operation to the process under that
 * key, so the answers reflect what the process holds at that moment. With a null process a call
 * either fails with one common error, succeeds without effect or returns an empty value. Updates
 * travel the other way, through the handler that OnUpdate installs, which turns protocol updates
 * into events for the caller's function.
 */
#include "server/internal/agent/acp/internal/session.h"

#include "lib/base/strings.h"
#include "server/internal/agent/acp/internal/catalog.h"
#include "server/internal/agent/acp/internal/client.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// Close receives no context, so it sets this deadline itself.
constexpr auto kSessionCloseTimeout = std::chrono::seconds(5);

base::Error NotInitialized() { return base::NewError("acp session not initialized"); }

}  // namespace

// The closure owns the key, logger and function but holds proc as a raw pointer, so the handler
// must not run after the process is gone.
SessionUpdateHandler MakeUpdateHandler(Process* proc, std::string session_key,
                                       std::shared_ptr<logs::AgentLogger> log,
                                       types::UpdateHandler fn) {
  return [proc, key = std::move(session_key), log = std::move(log),
          fn = std::move(fn)](const SessionUpdate& u) {
    // Logging comes before any filtering, so tool updates are recorded even when fn is empty. A
    // marshalling failure skips the record, not the delivery.
    if (log && (u.type == kUpdateToolCall || u.type == kUpdateToolUpdate)) {
      if (base::Result<std::string> text = acplib::Marshal(u.raw)) log->AppendRaw(*text);
    }
    // The agent repeating the user's own words is nothing to show.
    if (u.type == kUpdateUserMessageChunk || !fn) return;
    // The window is read from the process at delivery time, since the update itself carries only
    // the turn's token usage.
    if (u.type == kUpdateMessageDone) {
      fn(std::string(types::kEventMessageDone), u.session_id,
         types::MessageDone{.context_window = proc->SessionContextWindow(key),
                            .token_usage = u.token_usage});
      return;
    }
    ConvertedEvent ev = ConvertEvent(u);
    if (!ev.type.empty()) fn(ev.type, u.session_id, ev.data);
  };
}

Session::Session(ProcessPtr proc, std::string session_key,
                 std::shared_ptr<logs::AgentLogger> agent_debug_log)
    : proc_(std::move(proc)),
      session_key_(std::move(session_key)),
      agent_debug_log_(std::move(agent_debug_log)) {}

base::Status Session::AnswerQuestion(const base::Context&, const types::AskUserAnswer&) {
  return base::Unexpected(base::NewError("ask user question is not supported by acp sessions"));
}

base::Status Session::CancelCurrentTurn() {
  if (!proc_) return {};
  return proc_->CancelCurrentTurn(session_key_);
}

// Without a process there is nothing to release, which counts as success. A failure of the process
// is returned to the caller.
base::Status Session::Close() {
  if (!proc_) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSessionCloseTimeout);
  return proc_->CloseSession(ctx, session_key_);
}

base::Result<types::ContextWindow> Session::ContextWindow(const base::Context&) {
  if (!proc_) return base::Unexpected(NotInitialized());
  return proc_->SessionContextWindow(session_key_);
}

// The config option goes before the model state, as in ListModels. Ids are trimmed first, so an
// option holding only blanks falls through to the state.
std::string Session::CurrentModel() {
  if (!proc_) return "";
  std::string model(base::TrimSpace(
      MapModelConfigOptions(proc_->SessionConfigOptions(session_key_)).current_model_id));
  if (!model.empty()) return model;
  return std::string(
      base::TrimSpace(MapModelState(proc_->SessionModelState(session_key_)).current_model_id));
}

base::Result<types::CommandList> Session::ListCommands(const base::Context&) {
  if (!proc_) return base::Unexpected(NotInitialized());
  return MapCommandState(proc_->SessionCommands(session_key_));
}

base::Result<types::ModelList> Session::ListModels(const base::Context&) {
  if (!proc_) return base::Unexpected(NotInitialized());
  types::ModelList from_options = MapModelConfigOptions(proc_->SessionConfigOptions(session_key_));
  // Either a current id or a non-empty list selects the options, and the two sources are not
  // merged: options a and b with a state of zz list only a and b.
  if (!from_options.current_model_id.empty() || !from_options.models.empty()) {
    return from_options;
  }
  return MapModelState(proc_->SessionModelState(session_key_));
}

base::Result<types::ModeList> Session::ListModes(const base::Context&) {
  if (!proc_) return base::Unexpected(NotInitialized());
  types::ModeList from_options = MapModeConfigOptions(proc_->SessionConfigOptions(session_key_));
  if (!from_options.current_mode_id.empty() || !from_options.modes.empty()) return from_options;
  return MapModeState(proc_->SessionModeState(session_key_));
}

// Without a process the handler is dropped silently.
void Session::OnUpdate(types::UpdateHandler handler) {
  if (!proc_) return;
  proc_->SetOnUpdate(session_key_, MakeUpdateHandler(proc_.get(), session_key_, agent_debug_log_,
                                                     std::move(handler)));
}

base::Status Session::SendMessage(const base::Context& ctx, const std::string& text) {
  if (!proc_) return base::Unexpected(NotInitialized());
  return proc_->SendMessage(ctx, session_key_, text);
}

// A null process reports false, so false alone does not prove a live connection.
bool Session::SharedProcessEnded() { return proc_ != nullptr && proc_->ConnectionEnded(); }

std::string Session::SessionID() { return proc_ ? proc_->SessionID(session_key_) : ""; }

base::Status Session::SetMode(const base::Context& ctx, const std::string& mode_id) {
  if (!proc_) return base::Unexpected(NotInitialized());
  return proc_->SetMode(ctx, session_key_, mode_id);
}

base::Status Session::SetModel(const base::Context& ctx, const std::string& model_id) {
  if (!proc_) return base::Unexpected(NotInitialized());
  return proc_->SetModel(ctx, session_key_, model_id);
}

base::Status Session::SetPlanMode(const base::Context&, bool) { return {}; }

base::Result<types::RuntimeDefaults> Session::RuntimeDefaults(const base::Context&) {
  if (!proc_) return base::Unexpected(NotInitialized());
  // One copy of the options serves both lookups, so model and effort come from the same snapshot.
  // Only the model has a fallback; effort stays empty without its option.
  const std::vector<acplib::SessionConfigOption> options =
      proc_->SessionConfigOptions(session_key_);
  types::RuntimeDefaults out;
  out.model = ConfigOptionCurrentValue(options, "model");
  if (out.model.empty())
    out.model = MapModelState(proc_->SessionModelState(session_key_)).current_model_id;
  out.effort = ConfigOptionCurrentValue(options, "thought_level");
  return out;
}

}  // namespace velnor::agent::acp
