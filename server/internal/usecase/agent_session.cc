// Which pooled agent session a chat turn talks to, with which settings: the pool key, the
// message's defaults from the agent's status and the user's preferences, the settings resolved
// against what the session used before, and the reuse, reopen or open of the pooled session.
#include <string>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase::internal {
namespace {

// Settles which settings a chat turn runs with and hands back the pooled agent session that has
// them. EnsureAgentSession resolves the request against the recorded exchanges and compares the
// result with what was last used. It then switches the pooled session in place, closes it to
// reopen it, or opens one, resuming the agent session named by the stored binding if there is one.
// The pool key, made of agent and session key, ties the lookup, the close and the open together.
// The session record is read here and not changed; failed switches and opens are passed to the
// prober.
const session::Exchange* lastExchange(const session::Session* s) {
  if (s == nullptr || s->exchanges.empty()) return nullptr;
  return &s->exchanges.back();
}

// Walks from the newest exchange back, so one that left the field blank does not hide an older
// value. Model and mode are looked up this way; effort and fast service look at the last exchange
// alone.
template <class F>
std::string lastNonEmpty(const session::Session* s, F field) {
  if (s == nullptr) return "";
  for (auto it = s->exchanges.rbegin(); it != s->exchanges.rend(); ++it) {
    std::string v = base::Trimmed(field(*it));
    if (!v.empty()) return v;
  }
  return "";
}

void reportFailure(const Service& svc, const std::string& agent, const base::Error& err) {
  if (svc.registry() == nullptr) return;
  if (agent::Prober* p = svc.registry()->GetProber()) p->ReportRuntimeFailure(agent, err);
}

}  // namespace

// Puts the lower-cased agent before the key, so one chat session can hold a pooled session for
// each agent: "Claude" and "abc" give "claude-abc". A blank session key gives an empty result
// whatever the agent.
std::string AgentPoolSessionKey(std::string_view session_key, std::string_view agent) {
  std::string key = base::Trimmed(session_key);
  if (key.empty()) return "";
  std::string a = base::ToLower(base::TrimSpace(agent));
  if (a.empty()) return key;
  return a + "-" + key;
}

void ApplyMessageRuntimeDefaultsFromStatus(SendMessageInput& in, const agent::types::Status* st) {
  if (st == nullptr) return;
  // The model is overwritten without a look at its old value, while effort and fast service are
  // filled in only when empty. A caller must therefore come here only when the message names no
  // model, as ApplyMessageRuntimeDefaults makes sure.
  in.model = base::Trimmed(st->default_model_id);
  if (in.model.empty()) in.model = base::Trimmed(st->current_model_id);
  if (in.effort.empty()) in.effort = base::Trimmed(st->default_effort);
  if (in.fast_service.empty()) in.fast_service = base::Trimmed(st->default_fast_service);
}

void ApplyMessageRuntimeDefaults(const Service& svc, SendMessageInput& in) {
  // A message that names a model is left entirely as it is: its blank effort and fast service are
  // not filled from the defaults either.
  if (!base::TrimSpace(in.model).empty()) return;
  in.model.clear();
  in.effort = base::Trimmed(in.effort);
  in.fast_service = base::Trimmed(in.fast_service);
  if (svc.registry() == nullptr) return;
  agent::Prober* prober = svc.registry()->GetProber();
  if (prober == nullptr) return;
  auto st = prober->GetStatus(base::Trimmed(in.agent));
  if (!st) return;
  if (preferences::Store* prefs = svc.registry()->GetPreferences()) {
    auto applied = prefs->ApplyAgentDefaults({*st});
    // When the preferences give nothing back, the prober's status is used unchanged.
    if (!applied.empty()) st = applied.front();
  }
  ApplyMessageRuntimeDefaultsFromStatus(in, &*st);
}

std::string ResolveSessionExchangeModel(const session::Session* s) {
  return lastNonEmpty(s, [](const session::Exchange& e) { return e.model; });
}

std::string ResolveSessionExchangeMode(const session::Session* s) {
  return lastNonEmpty(s, [](const session::Exchange& e) { return e.mode; });
}

// The first non-blank value wins: the request, the live session's current model, the newest
// exchange that has one, then the record's own model. Both s and live may be null, and the result
// is empty when no source has a value.
std::string ResolveRuntimeModel(const session::Session* s, agent::types::Session* live,
                                std::string_view requested) {
  if (std::string m = base::Trimmed(requested); !m.empty()) return m;
  if (live != nullptr) {
    if (std::string m = base::Trimmed(live->CurrentModel()); !m.empty()) return m;
  }
  if (std::string m = ResolveSessionExchangeModel(s); !m.empty()) return m;
  return s != nullptr ? base::Trimmed(s->model) : "";
}

std::string ResolveRuntimeMode(const session::Session* s, std::string_view requested) {
  if (std::string m = base::Trimmed(requested); !m.empty()) return m;
  return ResolveSessionExchangeMode(s);
}

// Falls back to the last exchange only. If that one has a blank effort the result is blank, even
// when an earlier exchange ran with "high".
std::string ResolveRuntimeEffort(std::string_view, const session::Session* s,
                                 std::string_view requested) {
  if (std::string e = base::Trimmed(requested); !e.empty()) return e;
  const session::Exchange* last = lastExchange(s);
  return last != nullptr ? base::Trimmed(last->effort) : "";
}

std::string ResolveRuntimeFastService(std::string_view agent, const session::Session* s,
                                      std::string_view requested) {
  // For an agent other than "codex" a requested value is dropped and the result is blank.
  if (base::TrimSpace(agent) != "codex") return "";
  if (std::string f = base::Trimmed(requested); !f.empty()) return f;
  const session::Exchange* last = lastExchange(s);
  return last != nullptr ? base::Trimmed(last->fast_service) : "";
}

// An empty result means there is no pool or the agent is not configured. A configured protocol
// takes precedence over the agent's name, and a name other than "claude" or "codex" falls back to
// ACP.
std::string AgentProtocol(const agent::Pool* pool, const std::string& agent) {
  if (pool == nullptr) return "";
  auto def = pool->Config().GetAgent(agent);
  if (!def) return "";
  if (std::string p = base::Trimmed(def->protocol); !p.empty()) return p;
  if (agent == "claude") return std::string(agent::kProtocolClaude);
  if (agent == "codex") return std::string(agent::kProtocolCodex);
  return std::string(agent::kProtocolACP);
}

// Tells whether a changed setting calls for a new open instead of the reuse of the live session.
// Differences in surrounding blanks do not count, and protocols other than Claude's and Codex's
// answer false, as does the empty one of an unknown agent.
bool ShouldReopenSessionForSetting(const agent::Pool* pool, const std::string& agent,
                                   std::string_view previous, std::string_view resolved) {
  if (base::TrimSpace(previous) == base::TrimSpace(resolved) || pool == nullptr) return false;
  std::string proto = AgentProtocol(pool, agent);
  return proto == agent::kProtocolClaude || proto == agent::kProtocolCodex;
}

// Looks the model up by its trimmed id in the prober's status for "claude". An empty result means
// no display name is known: another agent, a blank model, no status or an id that is not listed.
std::string ResolveExchangeModelDisplayName(const Service& svc, std::string_view agent,
                                            std::string_view model) {
  std::string m = base::Trimmed(model);
  if (base::TrimSpace(agent) != "claude" || m.empty() || svc.registry() == nullptr) return "";
  agent::Prober* prober = svc.registry()->GetProber();
  if (prober == nullptr) return "";
  auto st = prober->GetStatus("claude");
  if (!st) return "";
  for (const auto& info : st->models) {
    if (base::Trimmed(info.id) == m) return base::Trimmed(info.name);
  }
  return "";
}

namespace {

// Sets one setting of a reused agent session; a failure is reported, logged and returned. change
// is the detection's "from=... to=... action=..." and value the setting as the outcome logs it.
base::Status switchSetting(const Service& svc, const std::string& tag, const std::string& change,
                           const std::string& value, const std::string& session_key,
                           const std::string& agent, const std::string& pool_key,
                           const std::function<base::Status()>& set) {
  // Logged before set runs, so that a failed switch leaves both what was attempted and the error
  // in the log.
  base::Logf("[%s] switch.detected session=%s agent=%s %s", tag, session_key, agent, change);
  auto st = set();
  if (!st) {
    reportFailure(svc, agent, st.error());
    base::Logf("[%s] switch.error session=%s agent=%s %s pool_session=%s err=%v", tag, session_key,
               agent, value, pool_key, st.error());
    return st;
  }
  base::Logf("[%s] switch.done session=%s agent=%s %s pool_session=%s", tag, session_key, agent,
             value, pool_key);
  return {};
}

}  // namespace

// Resolves the wanted settings, then tries the pool and opens a session only if none is pooled or
// the pooled one must be reopened. in.pool must not be null, whereas in.session and in.manager may
// be. On success agent_ctx_seq tells how far the agent session's context goes, or is unset when a
// new one was opened with nothing to resume.
base::Result<Acquired> EnsureAgentSession(const Service& svc, const base::Context& ctx,
                                          const AcquireInput& in) {
  const session::Session* s = in.session;
  std::string session_key = s != nullptr ? s->key : "";
  std::string pool_key = AgentPoolSessionKey(session_key, in.agent);
  // No live session is passed, so the model comes from the request or the record and can be
  // compared with prev_model, which comes from the record too.
  std::string model = ResolveRuntimeModel(s, nullptr, in.model);
  std::string mode = ResolveRuntimeMode(s, in.mode);
  std::string effort = ResolveRuntimeEffort(in.agent, s, in.effort);
  std::string fast = ResolveRuntimeFastService(in.agent, s, in.fast_service);
  bool plan_mode = s != nullptr && s->plan_mode;

  std::optional<session::AgentBinding> binding;
  if (in.manager != nullptr && s != nullptr) {
    // A failed lookup ends the acquisition here, even if a usable session is pooled.
    VELNOR_ASSIGN_OR_RETURN(binding, in.manager->FindAgentBinding(ctx, s->key, in.agent));
  }

  std::string prev_model = ResolveSessionExchangeModel(s);
  // Follows the same fallback as ResolveRuntimeModel. A request without a model then resolves to
  // exactly prev_model and causes no switch; without this line a session whose model stands only
  // in the record would be switched on each such reuse.
  if (prev_model.empty() && s != nullptr) prev_model = base::Trimmed(s->model);
  std::string prev_mode = ResolveSessionExchangeMode(s);
  const session::Exchange* last = lastExchange(s);
  std::string prev_effort = last != nullptr ? base::Trimmed(last->effort) : "";
  std::string prev_fast = last != nullptr ? base::Trimmed(last->fast_service) : "";

  if (agent::SessionPtr pooled = in.pool->Get(pool_key)) {
    // Effort and fast service are given to a session when it is opened and are not set on a live
    // one here, so a change means close and reopen. Going from effort "low" to "high" reopens a
    // Claude or Codex session, but not an ACP one; a changed fast service reopens whatever the
    // protocol.
    bool reopen =
        ShouldReopenSessionForSetting(in.pool, in.agent, prev_effort, effort) || fast != prev_fast;
    if (!reopen) {
      if (model != prev_model) {
        // A refused switch returns at once and leaves the session in the pool. Switches made
        // before it are not undone: if the mode fails, the new model stays set.
        VELNOR_RETURN_IF_ERROR(switchSetting(
            svc, "session/model",
            base::Sprintf("from=%q to=%q action=set_runtime_model", prev_model, model),
            base::Sprintf("model=%q", model), session_key, in.agent, pool_key,
            [&] { return pooled->SetModel(ctx, model); }));
      }
      if (mode != prev_mode) {
        VELNOR_RETURN_IF_ERROR(
            switchSetting(svc, "session/mode",
                          base::Sprintf("from=%q to=%q action=set_runtime_mode", prev_mode, mode),
                          base::Sprintf("mode=%q", mode), session_key, in.agent, pool_key,
                          [&] { return pooled->SetMode(ctx, mode); }));
      }
      // The record holds the plan mode wanted; the session says the one it runs in, which may
      // differ when the record changed outside a live stream (a scheduled prompt, the HTTP
      // API). A session that cannot say (ACP agents, which ignore plan mode) is left alone.
      if (auto* reader = agent::types::Capability<agent::types::PlanModeReader>(pooled.get());
          reader != nullptr) {
        if (const bool running = reader->PlanMode(); running != plan_mode) {
          VELNOR_RETURN_IF_ERROR(
              switchSetting(svc, "session/plan",
                            base::Sprintf("from=%t to=%t action=set_plan_mode", running, plan_mode),
                            base::Sprintf("plan_mode=%t", plan_mode), session_key, in.agent,
                            pool_key, [&] { return pooled->SetPlanMode(ctx, plan_mode); }));
        }
      }
      // Unlike a fresh open, reuse always returns a number: the one recorded for this agent, or 0
      // if the record has none.
      int64_t seq = 0;
      if (s != nullptr) {
        if (auto it = s->agent_ctx_seq.find(in.agent); it != s->agent_ctx_seq.end()) {
          seq = it->second;
        }
      }
      return Acquired{.session = std::move(pooled), .agent_ctx_seq = seq};
    }
    base::Logf(
        "[session/settings] reopen.detected session=%s agent=%s effort_from=%q effort_to=%q "
        "fast_service_from=%q fast_service_to=%q action=resume_runtime_session",
        session_key, in.agent, prev_effort, effort, prev_fast, fast);
    // The open below uses the same pool key, so the session with the old settings has to leave the
    // pool first. Whether the agent's conversation is carried on then depends on the binding found
    // above.
    in.pool->Close(pool_key);
  }

  agent::OpenSessionInput req{.session_key = pool_key,
                              .agent_name = in.agent,
                              .model = model,
                              .mode = mode,
                              .effort = effort,
                              .fast_service = fast,
                              .plan_mode = plan_mode,
                              .probe_session = false,
                              .root_path = in.runtime_root_path,
                              .developer_instructions = in.developer_instructions};
  if (binding) {
    req.agent_session_id = base::Trimmed(binding->agent_session_id);
    req.agent_ctx_seq = binding->agent_ctx_seq;
  }
  // A binding whose id is blank after trimming counts as nothing to resume.
  bool resumed = !req.agent_session_id.empty();
  if (resumed) {
    base::Logf(
        "[session/model] open session=%s agent=%s model=%q mode=%q effort=%q fast_service=%q "
        "pool_session=%s action=resume_runtime_session agent_session_id=%s agent_ctx_seq=%d",
        session_key, in.agent, model, mode, effort, fast, pool_key, req.agent_session_id,
        req.agent_ctx_seq);
  } else {
    base::Logf(
        "[session/model] open session=%s agent=%s model=%q mode=%q effort=%q fast_service=%q "
        "pool_session=%s action=open_new_runtime_session",
        session_key, in.agent, model, mode, effort, fast, pool_key);
  }
  // Claude Code and Codex tie the programs they start to the open's context, so their opens
  // run under the pool's: cancelling the turn must not kill the agent being started, and the
  // agent session outlives the turn. An ACP agent's process lives under the pool's context
  // whoever opens it, and only the open's requests follow the turn's, so that a cancel ends an
  // open that waits on an agent that does not answer.
  const std::string protocol = AgentProtocol(in.pool, in.agent);
  // An agent without a known protocol has an empty one here and follows the turn, as ACP agents
  // do.
  const bool follows_turn = protocol != agent::kProtocolClaude && protocol != agent::kProtocolCodex;
  base::Context open_ctx = follows_turn ? ctx : in.pool->Context();
  auto opened = in.pool->GetOrCreate(open_ctx, req);
  // Stays unset for a plain new session. With a binding at 7, a successful resume returns 7, and a
  // failed one followed by a new open returns 0, because the new agent session has seen none of
  // the earlier context.
  std::optional<int64_t> seq;
  if (resumed) seq = req.agent_ctx_seq;
  // A cancelled turn neither retries the open nor counts against the agent.
  if (!opened && ctx.Done()) return base::Unexpected(opened.error());
  if (!opened && resumed) {
    base::Logf(
        "[session/model] resume.error session=%s agent=%s model=%q mode=%q effort=%q "
        "fast_service=%q pool_session=%s agent_session_id=%s err=%v "
        "fallback=open_new_runtime_session",
        session_key, in.agent, model, mode, effort, fast, pool_key, req.agent_session_id,
        opened.error());
    // Without the id the same request becomes an ordinary open with all its settings kept. The
    // failed resume is only logged; the prober hears of a failure if this second open fails as
    // well.
    req.agent_session_id.clear();
    req.agent_ctx_seq = 0;
    seq = 0;
    opened = in.pool->GetOrCreate(open_ctx, req);
  }
  if (!opened) {
    reportFailure(svc, in.agent, opened.error());
    base::Logf(
        "[session/model] open.error session=%s agent=%s model=%q mode=%q effort=%q "
        "fast_service=%q pool_session=%s err=%v",
        session_key, in.agent, model, mode, effort, fast, pool_key, opened.error());
    return base::Unexpected(opened.error());
  }
  base::Logf(
      "[session/model] open.done session=%s agent=%s model=%q mode=%q effort=%q fast_service=%q "
      "pool_session=%s",
      session_key, in.agent, model, mode, effort, fast, pool_key);
  return Acquired{.session = std::move(*opened), .agent_ctx_seq = seq};
}

}  // namespace velnor::usecase::internal
