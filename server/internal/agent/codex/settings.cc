// The Codex session's settings and catalogues (model, plan mode, models, modes, commands,
// configured defaults) and its two capabilities outside a turn: following the thread's events
// and the device-code login.
#include <set>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/session.h"
#include "server/internal/agent/providermodels/providermodels.h"

namespace velnor::agent::codex {

namespace {

namespace ct = codexlib::types;

// Requests that an older app server may leave unanswered still end.
constexpr auto kSettingsRequestTimeout = std::chrono::seconds(30);

// Shared by the operations here that need client_; each returns it before sending a request or
// changing state.
base::Error SettingsNotInitialized() { return base::NewError("codex session not initialized"); }

ct::CollaborationMode CodexCollaborationMode(bool plan) {
  return ct::NewCollaborationMode(plan ? "plan" : "default");
}

// Trims each effort, drops blanks and "none", and keeps the first of any duplicates in the order
// given: " low", "none", "low", "high" becomes "low", "high".
std::vector<std::string> CodexModelEfforts(const std::vector<ct::ReasoningEffortOption>& opts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const ct::ReasoningEffortOption& o : opts) {
    const std::string e = base::Trimmed(o.reasoning_effort);
    // insert().second is false when the set already holds the effort, so this one test both
    // records it and rejects a repeat.
    if (e.empty() || e == "none" || !seen.insert(e).second) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Accepts any mode and changes nothing; plan mode is switched through SetPlanMode, and ListModes
// accordingly offers an empty list.
base::Status Session::SetMode(const base::Context&, const std::string&) { return {}; }

base::Result<types::ModeList> Session::ListModes(const base::Context&) { return types::ModeList{}; }

// The thread id and a copy of the options that a settings change starts from.
base::Result<std::pair<std::string, ct::ThreadOptions>> Session::SettingsBase() {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  std::string id = KnownThreadID();
  if (id.empty()) return base::Unexpected(base::NewError("codex thread id unavailable"));
  std::shared_lock lock(mu_);
  // Working on a copy lets the caller edit the options without the lock, and leaves the session as
  // it was if a later step fails.
  ct::ThreadOptions opts = thread_opts_;
  // The mode is rebuilt from plan_mode_, so that a change of another setting, such as the model,
  // carries the current plan mode along.
  opts.collaboration_mode = CodexCollaborationMode(plan_mode_);
  return std::pair{std::move(id), std::move(opts)};
}

void Session::InstallThread(std::string id, codexlib::Thread thread, ct::ThreadOptions opts,
                            std::optional<bool> plan_mode) {
  // Handle, options and id change under one exclusive lock, so a reader holding the shared lock
  // can't see a new handle with old options. Without a plan_mode value the stored flag stays as it
  // is.
  std::unique_lock lock(mu_);
  thread_ = std::move(thread);
  thread_opts_ = std::move(opts);
  thread_id_ = std::move(id);
  if (plan_mode) plan_mode_ = *plan_mode;
}

base::Status Session::SetModel(const base::Context&, const std::string& model_id) {
  VELNOR_ASSIGN_OR_RETURN(auto base, SettingsBase());
  auto& [id, opts] = base;
  opts.model = base::Trimmed(model_id);
  // Only the handle changes: the next turn sends the model.
  codexlib::Thread thread = client_->ResumeThread(id, opts);
  // nullopt because the model change doesn't touch plan mode.
  InstallThread(id, std::move(thread), std::move(opts), std::nullopt);
  return {};
}

// Unlike SetModel, this sends a request to the app server at once, through a handle that isn't yet
// the session's own.
base::Status Session::SetPlanMode(const base::Context& ctx, bool on) {
  VELNOR_ASSIGN_OR_RETURN(auto base, SettingsBase());
  auto& [id, opts] = base;
  opts.collaboration_mode = CodexCollaborationMode(on);
  codexlib::Thread thread = client_->ResumeThread(id, opts);
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kSettingsRequestTimeout);
  // A failure or timeout returns here, before InstallThread, so thread_, thread_opts_ and
  // plan_mode_ keep their former values and PlanMode() still reports the old state.
  VELNOR_RETURN_IF_ERROR(thread.SetCollaborationMode(req_ctx, opts.collaboration_mode));
  InstallThread(id, std::move(thread), std::move(opts), on);
  return {};
}

bool Session::PlanMode() {
  std::shared_lock lock(mu_);
  return plan_mode_;
}

base::Result<types::RuntimeDefaults> Session::RuntimeDefaults(const base::Context& ctx) {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  std::string cwd;
  {
    // The directory is copied in its own scope so that the lock is released before the config
    // request, which may take up to the full timeout.
    std::shared_lock lock(mu_);
    cwd = base::Trimmed(thread_opts_.working_directory);
  }
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kSettingsRequestTimeout);
  auto cfg = client_->ReadConfig(req_ctx, false, cwd);
  if (!cfg) {
    base::Logf("[codex/runtime_defaults] config.read.error cwd=%q err=%v", cwd, cfg.error());
    return base::Unexpected(cfg.error());
  }
  const ct::EffectiveConfig& c = cfg->config;
  types::RuntimeDefaults out;
  out.model = base::Trimmed(c.model.value_or(""));
  out.effort = base::Trimmed(c.model_reasoning_effort.value_or(""));
  // Three outcomes: with no service tier the field keeps its initial value, "fast" gives "on", and
  // any other tier, even a blank one, gives "off".
  if (c.service_tier) out.fast_service = base::Trimmed(*c.service_tier) == "fast" ? "on" : "off";
  return out;
}

base::Result<types::ModelList> Session::ListModels(const base::Context& ctx) {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  // This limit covers the model list only. RuntimeDefaults gets the caller's ctx below and sets
  // its own, so the two requests together can take about twice as long.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kSettingsRequestTimeout);
  VELNOR_ASSIGN_OR_RETURN(
      ct::ModelListResponse resp,
      client_->ListModels(req_ctx, ct::ModelListParams{.include_hidden = true}));
  auto defaults = RuntimeDefaults(ctx);  // a failure was logged; the list stands without it
  types::ModelList out;
  for (const ct::Model& m : resp.data) {
    types::ModelInfo info;
    info.id = m.model;
    // A blank display name falls back to the trimmed model id, while info.id keeps the id exactly
    // as received.
    info.name = base::Trimmed(m.display_name).empty() ? base::Trimmed(m.model)
                                                      : base::Trimmed(m.display_name);
    info.description = m.description;
    // Hidden models are asked for above and passed on with this flag rather than dropped, which
    // leaves the choice to the reader of the list.
    info.hidden = m.hidden;
    info.support_effort = true;
    info.efforts = CodexModelEfforts(m.supported_reasoning_efforts);
    out.models.push_back(std::move(info));
  }
  // The configured model wins and isn't checked against the list. Otherwise the first entry marked
  // as default is taken, and if there is none the current id stays unset.
  if (defaults && !defaults->model.empty()) {
    out.current_model_id = defaults->model;
  } else {
    for (const ct::Model& m : resp.data) {
      if (m.is_default) {
        out.current_model_id = m.model;
        break;
      }
    }
  }
  if (env_) {
    // The list is moved in and replaced by the result. current_model_id is already settled by now,
    // so supplementing doesn't affect that choice.
    out.models = providermodels::Supplement(*env_, agent_name_, "", std::move(out.models));
  }
  return out;
}

base::Result<types::CommandList> Session::ListCommands(const base::Context&) {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  types::CommandList out;
  for (const ct::SlashCommandInfo& c : client_->SupportedSlashCommands()) {
    // A command without a name couldn't be invoked, so it is left out, and the logged count
    // doesn't include it.
    if (base::Trimmed(c.name).empty()) continue;
    out.commands.push_back(types::CommandInfo{.name = base::Trimmed(c.name),
                                              .description = base::Trimmed(c.description),
                                              .argument_hint = base::Trimmed(c.argument_hint)});
  }
  base::Logf("[agent/codex] commands.cached session=%s count=%d", session_key_,
             out.commands.size());
  return out;
}

base::Status Session::SubscribeThreadEvents(const base::Context& ctx) {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  // Declared before the stream, so the scope is destroyed after it; the subscription runs on the
  // scope's context rather than directly on ctx.
  TurnScope turn(turn_, ctx);
  const std::string id = KnownThreadID();
  if (id.empty()) return base::Unexpected(base::NewError("codex thread id required"));
  ct::ThreadOptions opts;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock, then moved into the call once the lock is released, so the
    // subscription isn't opened with mu_ held.
    opts = thread_opts_;
  }
  VELNOR_ASSIGN_OR_RETURN(ct::StreamedTurn stream,
                          client_->SubscribeThreadEvents(turn.ctx(), id, std::move(opts)));
  return HandleStreamedEvents(stream);
}

base::Status Session::LoginChatGPTDeviceCode(const base::Context& ctx) {
  if (!client_) return base::Unexpected(SettingsNotInitialized());
  TurnScope turn(turn_, ctx);
  VELNOR_ASSIGN_OR_RETURN(codexlib::LoginQueue queue, client_->LoginChatGPTDeviceCode(turn.ctx()));
  // The loop has three exits: a receive error, a closed queue, which counts as success, and an
  // event whose status is "error".
  while (true) {
    auto got = queue->Recv(base::Background());  // the library closes it after the last event
    if (!got) return base::Unexpected(got.error());
    if (!got->has_value()) return {};
    const ct::LoginEvent& ev = **got;
    types::LoginNotice n;
    n.status = base::Trimmed(ev.status);
    n.login_id = base::Trimmed(ev.login_id);
    n.verification_url = base::Trimmed(ev.verification_url);
    n.user_code = base::Trimmed(ev.user_code);
    n.error = base::Trimmed(ev.error);
    if (ev.account_updated) {
      n.auth_mode = base::Trimmed(ev.account_updated->auth_mode.value_or(""));
      n.plan_type = base::Trimmed(ev.account_updated->plan_type.value_or(""));
    }
    // Blank statuses become "running" before the error test, so an event carrying only an error
    // text is still reported as running and doesn't end the login.
    if (n.status.empty()) n.status = "running";
    if (n.status == "error" && n.error.empty()) n.error = "login failed";
    // Emitted before the return below, so listeners get the failure notice as well as the caller
    // getting the error.
    Emit(types::kEventLoginNotice, n);
    if (n.status == "error") return base::Unexpected(base::NewError(n.error));
  }
}

}  // namespace velnor::agent::codex
