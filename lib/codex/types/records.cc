#include "lib/codex/types/records.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/codex/types/internal/json_util.h"

namespace velnor::codex::types {
namespace {

namespace bj = boost::json;
using base::json::Get;
using base::json::PutIfNotEmpty;
using base::json::PutIfPresent;
using internal::GetArrayStrict;
using internal::GetObjectStrict;
using internal::Member;

base::Result<const bj::object*> Obj(const bj::value& v) {
  if (v.is_null()) {
    static const bj::object kEmpty;
    return &kEmpty;
  }
  return base::json::AsObject(v, "object");
}

template <class T, class Fn>
base::Status GetList(const bj::object& o, std::string_view key, std::vector<T>* out, Fn decode) {
  VELNOR_ASSIGN_OR_RETURN(const bj::array* arr, GetArrayStrict(o, key));
  if (arr == nullptr) return {};
  out->clear();
  for (const bj::value& e : *arr) {
    T item{};
    VELNOR_RETURN_IF_ERROR(decode(e, &item));
    out->push_back(std::move(item));
  }
  return {};
}

base::Status DecodeWindow(const bj::value& v, RateLimitWindow* w) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "usedPercent", &w->used_percent));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "windowDurationMins", &w->window_duration_mins));
  return base::json::Get(*o, "resetsAt", &w->resets_at);
}

base::Status DecodeSnapshot(const bj::value& v, RateLimitSnapshot* s) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "limitId", &s->limit_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "limitName", &s->limit_name));
  for (auto [key, slot] : {std::pair{"primary", &s->primary}, {"secondary", &s->secondary}}) {
    if (const bj::value* w = Member(*o, key)) {
      RateLimitWindow win;
      VELNOR_RETURN_IF_ERROR(DecodeWindow(*w, &win));
      *slot = win;
    }
  }
  if (const bj::value* c = Member(*o, "credits")) {
    VELNOR_ASSIGN_OR_RETURN(const bj::object* co, Obj(*c));
    CreditsSnapshot cs;
    VELNOR_RETURN_IF_ERROR(Get(*co, "hasCredits", &cs.has_credits));
    VELNOR_RETURN_IF_ERROR(Get(*co, "unlimited", &cs.unlimited));
    VELNOR_RETURN_IF_ERROR(Get(*co, "balance", &cs.balance));
    s->credits = cs;
  }
  return Get(*o, "planType", &s->plan_type);
}

base::Status DecodeModel(const bj::value& v, Model* m) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &m->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "model", &m->model));
  VELNOR_RETURN_IF_ERROR(Get(*o, "upgrade", &m->upgrade));
  VELNOR_ASSIGN_OR_RETURN(const bj::object* up, GetObjectStrict(*o, "upgradeInfo"));
  if (up != nullptr) {
    ModelUpgradeInfo info;
    VELNOR_RETURN_IF_ERROR(Get(*up, "model", &info.model));
    VELNOR_RETURN_IF_ERROR(Get(*up, "upgradeCopy", &info.upgrade_copy));
    VELNOR_RETURN_IF_ERROR(Get(*up, "modelLink", &info.model_link));
    VELNOR_RETURN_IF_ERROR(Get(*up, "migrationMarkdown", &info.migration_markdown));
    m->upgrade_info = info;
  }
  VELNOR_ASSIGN_OR_RETURN(const bj::object* nux, GetObjectStrict(*o, "availabilityNux"));
  if (nux != nullptr) {
    ModelAvailabilityNux n;
    VELNOR_RETURN_IF_ERROR(Get(*nux, "message", &n.message));
    m->availability_nux = n;
  }
  VELNOR_RETURN_IF_ERROR(Get(*o, "displayName", &m->display_name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "description", &m->description));
  VELNOR_RETURN_IF_ERROR(Get(*o, "hidden", &m->hidden));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "supportedReasoningEfforts", &m->supported_reasoning_efforts,
                                 [](const bj::value& e, ReasoningEffortOption* r) -> base::Status {
                                   VELNOR_ASSIGN_OR_RETURN(const bj::object* ro, Obj(e));
                                   VELNOR_RETURN_IF_ERROR(
                                       Get(*ro, "reasoningEffort", &r->reasoning_effort));
                                   return Get(*ro, "description", &r->description);
                                 }));
  VELNOR_RETURN_IF_ERROR(Get(*o, "defaultReasoningEffort", &m->default_reasoning_effort));
  VELNOR_RETURN_IF_ERROR(Get(*o, "inputModalities", &m->input_modalities));
  VELNOR_RETURN_IF_ERROR(Get(*o, "supportsPersonality", &m->supports_personality));
  return Get(*o, "isDefault", &m->is_default);
}

}  // namespace

bj::value ToJson(const UserInput& u) {
  bj::object o{{"type", u.type}};
  PutIfNotEmpty(o, "text", u.text);
  PutIfNotEmpty(o, "path", u.path);
  PutIfNotEmpty(o, "url", u.url);
  PutIfNotEmpty(o, "name", u.name);
  return o;
}

CollaborationMode NewCollaborationMode(CollaborationModeKind mode) {
  return CollaborationMode{.mode = std::move(mode), .settings = {}};
}

bj::value ToJson(const CollaborationMode& m) {
  bj::object settings{{"model", m.settings.model}};
  PutIfPresent(settings, "reasoning_effort", m.settings.reasoning_effort);
  PutIfPresent(settings, "developer_instructions", m.settings.developer_instructions);
  return bj::object{{"mode", m.mode}, {"settings", std::move(settings)}};
}

base::Status FromJson(const bj::value& v, CollaborationMode* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "mode", &out->mode));
  VELNOR_ASSIGN_OR_RETURN(const bj::object* s, GetObjectStrict(*o, "settings"));
  if (s != nullptr) {
    VELNOR_RETURN_IF_ERROR(Get(*s, "model", &out->settings.model));
    VELNOR_RETURN_IF_ERROR(Get(*s, "reasoning_effort", &out->settings.reasoning_effort));
    VELNOR_RETURN_IF_ERROR(
        Get(*s, "developer_instructions", &out->settings.developer_instructions));
  }
  return {};
}

base::Status FromJson(const bj::value& v, AskUserRequest* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "threadId", &out->thread_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "turnId", &out->turn_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "itemId", &out->item_id));
  return GetList(
      *o, "questions", &out->questions, [](const bj::value& e, AskUserQuestion* q) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(const bj::object* qo, Obj(e));
        VELNOR_RETURN_IF_ERROR(Get(*qo, "id", &q->id));
        VELNOR_RETURN_IF_ERROR(Get(*qo, "header", &q->header));
        VELNOR_RETURN_IF_ERROR(Get(*qo, "question", &q->question));
        VELNOR_RETURN_IF_ERROR(Get(*qo, "isOther", &q->is_other));
        VELNOR_RETURN_IF_ERROR(Get(*qo, "isSecret", &q->is_secret));
        return GetList(*qo, "options", &q->options,
                       [](const bj::value& oe, AskUserQuestionOption* opt) -> base::Status {
                         VELNOR_ASSIGN_OR_RETURN(const bj::object* oo, Obj(oe));
                         VELNOR_RETURN_IF_ERROR(Get(*oo, "label", &opt->label));
                         return Get(*oo, "description", &opt->description);
                       });
      });
}

bj::value ToJson(const AskUserRequest& r) {
  bj::array qs;
  for (const AskUserQuestion& q : r.questions) {
    bj::object qo{{"id", q.id}, {"header", q.header}, {"question", q.question}};
    base::json::PutIfTrue(qo, "isOther", q.is_other);
    base::json::PutIfTrue(qo, "isSecret", q.is_secret);
    if (!q.options.empty()) {
      bj::array opts;
      for (const auto& o : q.options) {
        opts.push_back(bj::object{{"label", o.label}, {"description", o.description}});
      }
      qo["options"] = std::move(opts);
    }
    qs.push_back(std::move(qo));
  }
  return bj::object{{"threadId", r.thread_id},
                    {"turnId", r.turn_id},
                    {"itemId", r.item_id},
                    {"questions", std::move(qs)}};
}

bj::value ToJson(const AskUserResponse& r) {
  bj::object answers;  // std::map iterates in ascending key order
  for (const auto& [id, a] : r.answers) {
    answers[id] = bj::object{{"answers", base::json::StringArray(a.answers)}};
  }
  return bj::object{{"answers", std::move(answers)}};
}

base::Status FromJson(const bj::value& v, ThreadUnsubscribeResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  return Get(*o, "status", &out->status);
}

bj::value ToJson(const ModelListParams& p) {
  bj::object o;
  if (p.cursor) o["cursor"] = *p.cursor;
  if (p.limit) o["limit"] = *p.limit;
  if (p.include_hidden) o["includeHidden"] = *p.include_hidden;
  return o;
}

base::Status FromJson(const bj::value& v, ModelListResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "data", &out->data, DecodeModel));
  return Get(*o, "nextCursor", &out->next_cursor);
}

bj::value ToJson(const Model& m) {
  bj::object o{{"id", m.id}, {"model", m.model}};
  if (m.upgrade) o["upgrade"] = *m.upgrade;
  if (m.upgrade_info) {
    bj::object u{{"model", m.upgrade_info->model}};
    PutIfPresent(u, "upgradeCopy", m.upgrade_info->upgrade_copy);
    PutIfPresent(u, "modelLink", m.upgrade_info->model_link);
    PutIfPresent(u, "migrationMarkdown", m.upgrade_info->migration_markdown);
    o["upgradeInfo"] = std::move(u);
  }
  if (m.availability_nux)
    o["availabilityNux"] = bj::object{{"message", m.availability_nux->message}};
  o["displayName"] = m.display_name;
  o["description"] = m.description;
  o["hidden"] = m.hidden;
  if (!m.supported_reasoning_efforts.empty()) {
    bj::array arr;
    for (const auto& r : m.supported_reasoning_efforts) {
      arr.push_back(
          bj::object{{"reasoningEffort", r.reasoning_effort}, {"description", r.description}});
    }
    o["supportedReasoningEfforts"] = std::move(arr);
  }
  o["defaultReasoningEffort"] = m.default_reasoning_effort;
  PutIfNotEmpty(o, "inputModalities", m.input_modalities);
  o["supportsPersonality"] = m.supports_personality;
  o["isDefault"] = m.is_default;
  return o;
}

bj::value ToJson(const ConfigReadParams& p) {
  bj::object o{{"includeLayers", p.include_layers}};
  PutIfNotEmpty(o, "cwd", p.cwd);
  return o;
}

base::Status FromJson(const bj::value& v, ConfigReadResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_ASSIGN_OR_RETURN(const bj::object* c, GetObjectStrict(*o, "config"));
  if (c == nullptr) return {};
  EffectiveConfig& e = out->config;
  VELNOR_RETURN_IF_ERROR(Get(*c, "model", &e.model));
  VELNOR_RETURN_IF_ERROR(Get(*c, "model_provider", &e.model_provider));
  VELNOR_RETURN_IF_ERROR(Get(*c, "profile", &e.profile));
  VELNOR_RETURN_IF_ERROR(Get(*c, "model_reasoning_effort", &e.model_reasoning_effort));
  return Get(*c, "service_tier", &e.service_tier);
}

bj::value ToJson(const ThreadGoalSetParams& p) {
  bj::object o{{"threadId", p.thread_id}};
  PutIfPresent(o, "objective", p.objective);
  PutIfPresent(o, "status", p.status);
  if (p.token_budget) o["tokenBudget"] = *p.token_budget;
  return o;
}

base::Status FromJson(const bj::value& v, ThreadGoalSetResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  if (const bj::value* g = Member(*o, "goal")) return FromJson(*g, &out->goal);
  return {};
}

base::Status FromJson(const bj::value& v, ThreadGoalGetResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  if (const bj::value* g = Member(*o, "goal")) {
    ThreadGoal goal;
    VELNOR_RETURN_IF_ERROR(FromJson(*g, &goal));
    out->goal = goal;
  }
  return {};
}

base::Status FromJson(const bj::value& v, ThreadGoalClearResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  return Get(*o, "cleared", &out->cleared);
}

bj::value ToJson(const ReviewStartParams& p) {
  bj::object t{{"type", p.target.type}};
  PutIfNotEmpty(t, "branch", p.target.branch);
  PutIfNotEmpty(t, "sha", p.target.sha);
  PutIfPresent(t, "title", p.target.title);
  PutIfNotEmpty(t, "instructions", p.target.instructions);
  bj::object o{{"threadId", p.thread_id}, {"target", std::move(t)}};
  PutIfPresent(o, "delivery", p.delivery);
  return o;
}

bj::value ToJson(const ThreadShellCommandParams& p) {
  return bj::object{{"threadId", p.thread_id}, {"command", p.command}};
}

base::Status FromJson(const bj::value& v, LoginAccountDeviceCodeResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "type", &out->type));
  VELNOR_RETURN_IF_ERROR(Get(*o, "loginId", &out->login_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "verificationUrl", &out->verification_url));
  return Get(*o, "userCode", &out->user_code);
}

base::Status FromJson(const bj::value& v, AccountUpdatedNotification* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "authMode", &out->auth_mode));
  return Get(*o, "planType", &out->plan_type);
}

base::Status FromJson(const bj::value& v, AccountLoginCompletedNotification* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  VELNOR_RETURN_IF_ERROR(Get(*o, "loginId", &out->login_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "success", &out->success));
  return Get(*o, "error", &out->error);
}

bj::value ToJson(const LoginEvent& e) {
  bj::object o{{"status", e.status}};
  PutIfNotEmpty(o, "loginId", e.login_id);
  PutIfNotEmpty(o, "verificationUrl", e.verification_url);
  PutIfNotEmpty(o, "userCode", e.user_code);
  PutIfNotEmpty(o, "error", e.error);
  if (e.account_updated) {
    bj::object a;
    PutIfPresent(a, "authMode", e.account_updated->auth_mode);
    PutIfPresent(a, "planType", e.account_updated->plan_type);
    o["accountUpdated"] = std::move(a);
  }
  return o;
}

base::Status FromJson(const bj::value& v, GetAccountResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  if (const bj::value* a = Member(*o, "account")) {
    VELNOR_ASSIGN_OR_RETURN(const bj::object* ao, Obj(*a));
    Account acc;
    VELNOR_RETURN_IF_ERROR(Get(*ao, "type", &acc.type));
    VELNOR_RETURN_IF_ERROR(Get(*ao, "email", &acc.email));
    VELNOR_RETURN_IF_ERROR(Get(*ao, "planType", &acc.plan_type));
    out->account = acc;
  }
  return Get(*o, "requiresOpenaiAuth", &out->requires_openai_auth);
}

base::Status FromJson(const bj::value& v, GetAccountRateLimitsResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, Obj(v));
  if (const bj::value* r = Member(*o, "rateLimits")) {
    VELNOR_RETURN_IF_ERROR(DecodeSnapshot(*r, &out->rate_limits));
  }
  VELNOR_ASSIGN_OR_RETURN(const bj::object* by, GetObjectStrict(*o, "rateLimitsByLimitId"));
  if (by != nullptr) {
    for (const auto& kv : *by) {
      RateLimitSnapshot s;
      VELNOR_RETURN_IF_ERROR(DecodeSnapshot(kv.value(), &s));
      out->rate_limits_by_limit_id[std::string(kv.key())] = std::move(s);
    }
  }
  return {};
}

bj::value ToJson(const SlashCommandInfo& c) {
  bj::object o{{"name", c.name}};
  PutIfNotEmpty(o, "description", c.description);
  PutIfNotEmpty(o, "argument_hint", c.argument_hint);
  return o;
}

}  // namespace velnor::codex::types
