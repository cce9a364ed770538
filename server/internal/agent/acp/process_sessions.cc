// The ACP conversation of a process: the handshake, the sessions it opens under the service's
// session keys, prompts with their token usage, cancellation, release, and the settings.
#include <algorithm>
#include <chrono>

#include "lib/acp/request_error.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/base/timer.h"
#include "server/internal/agent/acp/internal/catalog.h"
#include "server/internal/agent/acp/internal/process.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// The failure of a prompt whose connection has ended: the agent has gone, however the wait for
// its answer ended. The agent's own last words (a hint from its standard error) are kept; a
// cancellation seen on the way is left out of the text, so that the turn is not taken for one
// the user cancelled.
base::Error AgentGoneError(const base::Error& ended, const base::Error& prompt_err) {
  const acplib::RequestError* re = acplib::AsRequestError(prompt_err);
  if (re == nullptr) return base::Errorf("%w: %v", types::kErrAgentGone, prompt_err);
  if (re->code() == acplib::kInternalError && !base::Is(prompt_err, base::kCanceled) &&
      base::ToLower(re->Detail()).find("cancel") == std::string::npos) {
    return base::Errorf("%w: %v (%s)", types::kErrAgentGone, ended, re->Detail());
  }
  return base::Errorf("%w: %v", types::kErrAgentGone, ended);
}

// How long a cut turn waits for the agent to end it.
constexpr auto kCutTurnGrace = std::chrono::seconds(5);

template <class T>
void LogRaw(std::string_view format, const std::string& label, const T& record) {
  if (base::Result<std::string> text = acplib::Marshal(record)) base::Logf(format, label, *text);
}

template <class T>
void LogRaw(std::string_view format, const std::string& label, const std::string& key,
            const T& record) {
  if (base::Result<std::string> text = acplib::Marshal(record)) {
    base::Logf(format, label, key, *text);
  }
}

}  // namespace

base::Status Process::Initialize(const base::Context& ctx) {
  acplib::InitializeRequest req;
  req.protocol_version = 1;
  req.client_info = acplib::Implementation{.name = "velnor", .version = "1.0.0"};
  VELNOR_ASSIGN_OR_RETURN(acplib::InitializeResponse resp, conn_->Initialize(ctx, req));
  LogRaw("[agent/acp] initialize.resp.raw agent=%s resp=%s", AgentLabel(), resp);
  const acplib::AgentCapabilities& caps = resp.agent_capabilities;
  std::lock_guard lock(capability_mu_);
  capability_ = CapabilitySnapshot{
      .prompt_supports_audio = caps.prompt_capabilities.audio,
      .prompt_supports_image = caps.prompt_capabilities.image,
      .prompt_supports_context = caps.prompt_capabilities.embedded_context,
      .supports_session_close = caps.session_capabilities.close.has_value(),
      .supports_session_resume = caps.load_session,
  };
  return {};
}

CapabilitySnapshot Process::Capability() const {
  std::lock_guard lock(capability_mu_);
  return capability_;
}

SessionStatePtr Process::GetSessionByKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionStatePtr Process::GetSessionByID(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_by_id_.find(id);
  return it == sessions_by_id_.end() ? nullptr : it->second;
}

base::Status Process::OpenSession(const std::string& key, SessionStatePtr state) {
  std::unique_lock lock(mu_);
  // Two opens of one key may both have reached the agent; the first to get here stays.
  if (sessions_.contains(key)) return {};
  sessions_by_id_[state->ID()] = state;
  sessions_[key] = std::move(state);
  return {};
}

base::Status Process::NewSession(const base::Context& ctx, const std::string& key,
                                 const std::string& cwd) {
  if (GetSessionByKey(key)) return {};
  VELNOR_ASSIGN_OR_RETURN(acplib::NewSessionResponse resp,
                          conn_->NewSession(ctx, acplib::NewSessionRequest{.cwd = cwd}));
  LogRaw("[agent/acp] new_session.resp.raw agent=%s session_key=%s resp=%s", AgentLabel(), key,
         resp);
  auto state = std::make_shared<SessionState>(resp.session_id);
  state->SetModels(std::move(resp.models));
  state->SetModes(std::move(resp.modes));
  state->SetConfigOptions(std::move(resp.config_options));
  return OpenSession(key, std::move(state));
}

base::Status Process::ResumeSession(const base::Context& ctx, const std::string& key,
                                    const std::string& agent_session_id, const std::string& cwd) {
  if (GetSessionByKey(key)) return {};
  const std::string id(base::TrimSpace(agent_session_id));
  VELNOR_ASSIGN_OR_RETURN(
      acplib::ResumeSessionResponse resp,
      conn_->ResumeSession(ctx, acplib::ResumeSessionRequest{.cwd = cwd, .session_id = id}));
  auto state = std::make_shared<SessionState>(id);
  state->SetModels(std::move(resp.models));
  state->SetModes(std::move(resp.modes));
  state->SetConfigOptions(std::move(resp.config_options));
  return OpenSession(key, std::move(state));
}

void Process::SetOnUpdate(const std::string& key, SessionUpdateHandler h) {
  if (SessionStatePtr state = GetSessionByKey(key)) state->SetOnUpdate(std::move(h));
}

base::Status Process::SendMessage(const base::Context& ctx, const std::string& key,
                                  const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  SessionStatePtr state = GetSessionByKey(key);
  // Succeeding here would report a turn that never ran.
  if (!state) {
    return base::Unexpected(base::Errorf("no ACP session for session key %q", key));
  }
  // A prompt may be megabytes long and hold secrets: only its start goes to the log.
  base::Logf("[agent/acp] send.begin agent=%s session_key=%s content=%q", AgentLabel(), key,
             base::LogValue(text, base::kLogTextStart));
  auto [prompt_ctx, cancel] = base::WithCancel(ctx);
  // A failure hint on standard error cuts the turn. The agent is asked to end it as the
  // protocol says, so that what it sent before its answer still reaches the handler; an agent
  // that does not answer in time has its prompt given up.
  auto [cut_ctx, cut] = base::WithCancel(base::Background());
  base::Timer ask_end([this, session_id = state->ID()] {
    (void)conn_->Cancel(base::Background(), acplib::CancelNotification{.session_id = session_id});
  });
  base::Timer give_up([cancel] { cancel(); });
  base::Context::Registration on_cut = cut_ctx.OnDone([&ask_end, &give_up] {
    ask_end.Reset(base::Duration::zero());
    give_up.Reset(kCutTurnGrace);
  });
  int64_t id;
  {
    std::lock_guard lock(active_mu_);
    id = std::max(base::Time::Now().UnixNanos(), last_prompt_id_ + 1);
    last_prompt_id_ = id;
  }
  SetActivePrompt(id, cut);
  struct EndPrompt {
    Process* p;
    int64_t id;
    base::CancelFunc cancel;
    ~EndPrompt() {
      p->ClearActivePrompt(id);
      cancel();
    }
  } end_prompt{this, id, cancel};

  acplib::PromptRequest req{.session_id = state->ID()};
  req.prompt.push_back(acplib::TextBlock(text));
  base::Result<acplib::PromptResponse> resp = conn_->Prompt(prompt_ctx, req);
  // An agent that died mid-turn fails the prompt at once; what it said before still belongs to
  // the turn. A tool call shown for a permission request of the turn is delivered before its end.
  if (!resp) DrainEndedConnection();
  state->WaitRequestDeliveries();
  if (!resp) {
    base::Error err = WrapPromptError(key, resp.error());
    // Once the connection has ended (the program exited, or stopped being read) nothing on it
    // can answer a retry: the turn ends as one whose agent has gone, and the session is to be
    // replaced by a fresh one.
    if (base::Error ended = conn_->Done().Err()) err = AgentGoneError(ended, err);
    return base::Unexpected(err);
  }
  // The agent ended a turn that was cut: the turn still failed.
  if (cut_ctx.Done())
    return base::Unexpected(WrapPromptError(key, acplib::ToReqErr(base::kCanceled)));

  std::optional<types::TokenUsage> usage;
  if (resp->usage) {
    state->SetPromptTotal(resp->usage->total_tokens);
    usage = state->TokenUsageForPrompt(agent_name_, resp->usage);
  }
  state->Deliver(SessionUpdate{
      .type = std::string(kUpdateMessageDone), .session_id = state->ID(), .token_usage = usage});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  base::Logf("[agent/acp] send.done agent=%s session_key=%s duration_ms=%d", AgentLabel(), key,
             static_cast<int64_t>(ms));
  return {};
}

void Process::DrainEndedConnection() {
  if (!conn_->Done().Done()) return;
  // Closing an ended connection hands every update it had queued to its session and joins its
  // threads; callers after the first wait here until that is done.
  std::lock_guard lock(drain_mu_);
  conn_->Close();
}

base::Status Process::CancelCurrentTurn(const std::string& key) {
  SessionStatePtr state = GetSessionByKey(key);
  if (!state) return {};
  return conn_->Cancel(base::Background(), acplib::CancelNotification{.session_id = state->ID()});
}

base::Status Process::CloseSession(const base::Context& ctx, const std::string& key) {
  const CapabilitySnapshot cap = Capability();
  if (!cap.supports_session_close) {
    return base::Unexpected(base::NewError("ACP agent does not support session/close"));
  }
  // Released sessions are reopened by resuming them, which needs loadSession.
  if (!cap.supports_session_resume) {
    return base::Unexpected(base::NewError("ACP agent cannot safely release a resumable session"));
  }
  SessionStatePtr state = GetSessionByKey(key);
  if (!state) return {};
  VELNOR_RETURN_IF_ERROR(
      conn_->CloseSession(ctx, acplib::CloseSessionRequest{.session_id = state->ID()}));
  ForgetSession(key);
  return {};
}

void Process::ForgetSession(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto by_id = sessions_by_id_.find(it->second->ID());
  if (by_id != sessions_by_id_.end() && by_id->second == it->second) sessions_by_id_.erase(by_id);
  sessions_.erase(it);
}

base::Status Process::SetOption(
    const base::Context& ctx, const std::string& key, std::string_view category,
    const std::string& value,
    const std::function<base::Status(const SessionStatePtr&, const std::string&)>& fallback) {
  SessionStatePtr state = GetSessionByKey(key);
  const std::string v(base::TrimSpace(value));
  if (!state || v.empty()) return {};
  const std::vector<acplib::SessionConfigOption> options = state->ConfigOptions();
  if (const acplib::SessionConfigOptionSelect* opt = FindSelectConfigOption(options, category)) {
    acplib::SetSessionConfigOptionRequest req;
    req.value_id = acplib::SetSessionConfigOptionValueId{
        .config_id = opt->id, .session_id = state->ID(), .value = v};
    VELNOR_ASSIGN_OR_RETURN(acplib::SetSessionConfigOptionResponse resp,
                            conn_->SetSessionConfigOption(ctx, req));
    state->SetConfigOptions(std::move(resp.config_options));
    return {};
  }
  return fallback(state, v);
}

base::Status Process::SetModel(const base::Context& ctx, const std::string& key,
                               const std::string& value) {
  return SetOption(ctx, key, "model", value,
                   [&](const SessionStatePtr& state, const std::string& v) -> base::Status {
                     if (!state->Models()) return {};
                     VELNOR_RETURN_IF_ERROR(conn_->UnstableSetSessionModel(
                         ctx, {.model_id = v, .session_id = state->ID()}));
                     state->SetCurrentModelID(v);
                     return {};
                   });
}

base::Status Process::SetMode(const base::Context& ctx, const std::string& key,
                              const std::string& value) {
  return SetOption(ctx, key, "mode", value,
                   [&](const SessionStatePtr& state, const std::string& v) -> base::Status {
                     VELNOR_RETURN_IF_ERROR(
                         conn_->SetSessionMode(ctx, {.mode_id = v, .session_id = state->ID()}));
                     state->SetCurrentModeID(v);
                     return {};
                   });
}

base::Status Process::SetThoughtLevel(const base::Context& ctx, const std::string& key,
                                      const std::string& value) {
  return SetOption(ctx, key, "thought_level", value,
                   [](const SessionStatePtr&, const std::string&) -> base::Status { return {}; });
}

std::optional<acplib::SessionModelState> Process::SessionModelState(const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->Models() : std::nullopt;
}

std::optional<acplib::SessionModeState> Process::SessionModeState(const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->Modes() : std::nullopt;
}

std::vector<acplib::SessionConfigOption> Process::SessionConfigOptions(
    const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->ConfigOptions() : std::vector<acplib::SessionConfigOption>{};
}

std::vector<acplib::AvailableCommand> Process::SessionCommands(const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->Commands() : std::vector<acplib::AvailableCommand>{};
}

types::ContextWindow Process::SessionContextWindow(const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->ContextWindow() : types::ContextWindow{};
}

std::string Process::SessionID(const std::string& key) const {
  SessionStatePtr s = GetSessionByKey(key);
  return s ? s->ID() : std::string();
}

base::Status Process::AttachImportState(SessionStatePtr state) {
  std::unique_lock lock(mu_);
  sessions_by_id_[state->ID()] = std::move(state);
  return {};
}

void Process::DetachImportState(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_by_id_.erase(id);
}

base::Result<acplib::ListSessionsResponse> Process::ListSessions(
    const base::Context& ctx, const acplib::ListSessionsRequest& req) {
  return conn_->ListSessions(ctx, req);
}

base::Status Process::LoadSession(const base::Context& ctx, const acplib::LoadSessionRequest& req) {
  VELNOR_RETURN_IF_ERROR(conn_->LoadSession(ctx, req));
  return {};
}

}  // namespace velnor::agent::acp
