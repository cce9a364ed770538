// Agent configuration: backups (list, create, delete, switch, defaults), restart, memory and
// idle release, Codex rate limits and reset credits, and model pins. The work is done by the
// agent configuration package, the pool and the preferences; these handlers read the requests,
// choose the statuses and shape the replies.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/backups.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/providers/switch_probes.h"
#include "server/internal/api/agents/agent_routes.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace agentconfig = agent::agentconfig;

// 64 * 1048576 = 67108864, shared by the backup, switch, restart and rate-limit reset bodies.
constexpr uint64_t kConfigBodyLimit = 64ull << 20;
constexpr uint64_t kModelPinsBodyLimit = 8192;
// Used only when there is no preferences store to ask.
constexpr int64_t kDefaultIdleHours = 72;

// Trimming makes a parameter of only spaces count as missing, so ?agent=%20 takes the same branch
// as no agent at all.
std::string QueryValue(const net::Request& req, std::string_view name) {
  return base::Trimmed(req.Query(name));
}

// The body as one JSON object (null reads as {}), or 400 with text.
std::optional<json::object> ReadBody(net::Request& req, net::Response& resp, uint64_t limit,
                                     std::string_view text) {
  // On failure the 400 is already written, so a caller that gets nullopt must return without
  // answering again.
  auto body = ReadFirstBodyObject(req, limit);
  if (!body) {
    RespondErrorText(resp, 400, text);
    return std::nullopt;
  }
  return std::move(*body);
}

// The named members as their types; false (and the 400) when one has another type.
bool GetFields(
    const json::object& o, net::Response& resp, std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string*>> strings,
    std::initializer_list<std::pair<std::string_view, bool*>> bools = {},
    std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>> lists = {}) {
  // Once one member fails, the && chain reads no further ones, so after false the outputs may be
  // partly filled and must not be used. A missing member is no failure: its output keeps the
  // caller's initial value. The 400 is sent once, after the loops.
  bool ok = true;
  for (const auto& [k, out] : strings) ok = ok && base::json::Get(o, k, out).has_value();
  for (const auto& [k, out] : bools) ok = ok && base::json::Get(o, k, out).has_value();
  for (const auto& [k, out] : lists) ok = ok && base::json::Get(o, k, out).has_value();
  if (!ok) RespondErrorText(resp, 400, text);
  return ok;
}

json::value NullableList(const std::optional<std::vector<std::string>>& v) {
  return base::json::StringArrayOrNull(v);
}

}  // namespace

// Without an application context this returns a Running with nothing set. Otherwise the pointers
// are borrowed from the context and may be null if the service was set up without that part.
agentconfig::Running AgentRoutes::AgentConfigRunning() {
  agentconfig::Running r;
  if (deps_.app == nullptr) return r;
  r.pool = deps_.app->GetAgentPool();
  r.prober = deps_.app->GetProber();
  r.prefs = deps_.app->GetPreferences();
  // The callback holds this, since it reaches switch_probes_, so it must not be called after the
  // routes are gone. The prober is captured by value, which keeps the callback independent of the
  // local r.
  r.reprobe = [this, prober = r.prober](const std::string& agent) {
    switch_probes_.Trigger(prober, agent);
  };
  return r;
}

// Every agent-configuration route needs the service's paths, which the context carries.
#define VELNOR_REQUIRE_CONTEXT(resp)                               \
  if (deps_.app == nullptr) {                                      \
    return RespondErrorText(resp, 503, "app context unavailable"); \
  }

void AgentRoutes::HandleAgentConfigDefaults(net::Request& req, net::Response& resp) {
  const std::string agent = QueryValue(req, "agent");
  // Checked before the context, so a request without an agent gets 400 even where the service
  // could only answer 503.
  if (agent.empty()) return RespondErrorText(resp, 400, "agent required");
  // The macro returns from the handler itself, which is why the lines below it can dereference
  // deps_.app.
  VELNOR_REQUIRE_CONTEXT(resp);
  auto d = agentconfig::AgentConfigDefaults(deps_.app->GetEnvironment(), agent);
  if (!d) {
    // Only an agent that is not configured is the caller's mistake and gives 404; any other
    // failure to work out the defaults is reported as 503.
    const bool unknown = base::Is(d.error(), agentconfig::kErrAgentNotConfigured);
    return RespondError(resp, unknown ? 404 : 503, d.error());
  }
  RespondJSON(resp, 200,
              json::object{{"agent", agent},
                           {"file_sources", NullableList(d->file_sources)},
                           {"env_keys", NullableList(d->env_keys)}});
}

void AgentRoutes::HandleAgentConfigBackupsList(net::Request& req, net::Response& resp) {
  VELNOR_REQUIRE_CONTEXT(resp);
  auto manifest = agentconfig::ReadAgentConfigManifest(deps_.app->GetEnvironment());
  if (!manifest) return RespondError(resp, 503, manifest.error());
  const std::string agent = QueryValue(req, "agent");
  std::vector<agentconfig::ManifestEntry> out;
  for (auto& e : *manifest) {
    // An empty filter keeps every entry. Entries can be moved because the manifest is a local copy
    // that is not read again, and a filter that matches nothing yields an empty array with 200,
    // not an error.
    if (agent.empty() || e.agent == agent) out.push_back(std::move(e));
  }
  RespondJSON(resp, 200, agentconfig::ToJson(out));
}

void AgentRoutes::HandleAgentConfigBackupCreate(net::Request& req, net::Response& resp) {
  constexpr std::string_view kBad = "invalid request body";
  auto body = ReadBody(req, resp, kConfigBodyLimit, kBad);
  if (!body) return;
  agentconfig::BackupRequest r;
  // Type errors are answered before the context is looked at. Members left out keep the defaults
  // of BackupRequest, and whether the request makes sense as a whole is left to
  // CreateAgentConfigBackup.
  if (!GetFields(*body, resp, kBad, {{"agent", &r.agent}, {"name", &r.name}},
                 {{"overwrite", &r.overwrite}},
                 {{"file_sources", &r.file_sources}, {"env_lines", &r.env_lines}})) {
    return;
  }
  VELNOR_REQUIRE_CONTEXT(resp);
  auto entry = agentconfig::CreateAgentConfigBackup(deps_.app->GetEnvironment(), r);
  if (!entry) {
    // 409 lets a client tell a taken name, which it can retry with overwrite, from the other
    // refusals, which are all 400.
    return RespondError(resp, base::Is(entry.error(), agentconfig::kErrBackupExists) ? 409 : 400,
                        entry.error());
  }
  RespondJSON(resp, 200, agentconfig::ToJson(*entry));
}

void AgentRoutes::HandleAgentConfigBackupDelete(net::Request& req, net::Response& resp) {
  VELNOR_REQUIRE_CONTEXT(resp);
  const std::string id = QueryValue(req, "id");
  // Returns the backups that remain, so the reply gives the client its new list without a second
  // request. A blank or unknown id is not checked here; the error of this call becomes the 400.
  auto left = agentconfig::DeleteAgentConfigBackup(deps_.app->GetEnvironment(), id);
  if (!left) return RespondError(resp, 400, left.error());
  RespondJSON(resp, 200,
              json::object{{"deleted", true}, {"id", id}, {"backups", agentconfig::ToJson(*left)}});
}

// A switch can take two requests. Without confirm_overwrite the reply may be a 200 with
// needs_confirm true, which means the user must be asked; the client then repeats the request with
// confirm_overwrite true. Clients must therefore read needs_confirm and not rely on the status.
void AgentRoutes::HandleAgentConfigSwitch(net::Request& req, net::Response& resp) {
  constexpr std::string_view kBad = "invalid request body";
  auto body = ReadBody(req, resp, kConfigBodyLimit, kBad);
  if (!body) return;
  std::string id;
  bool confirm = false;
  if (!GetFields(*body, resp, kBad, {{"id", &id}}, {{"confirm_overwrite", &confirm}})) return;
  VELNOR_REQUIRE_CONTEXT(resp);
  auto r = agentconfig::SwitchAgentConfig(deps_.app->GetEnvironment(), id, confirm,
                                          AgentConfigRunning());
  if (!r) return RespondError(resp, 400, r.error());
  json::object out{{"needs_confirm", r->needs_confirm}};
  if (r->needs_confirm) {
    // The text tells the user that the target configuration file already exists and to make sure
    // it is backed up. The key is present only when confirmation is needed.
    out["message"] = "目标配置文件已存在，请确保已备份";
    // The files that confirming overwrites, so that the user sees where a backup writes.
    out["targets"] = base::json::StringArray(r->targets);
  }
  out["backup"] = agentconfig::ToJson(r->backup);
  RespondJSON(resp, 200, out);
}

void AgentRoutes::HandleAgentRestart(net::Request& req, net::Response& resp) {
  constexpr std::string_view kBad = "invalid request body";
  auto body = ReadBody(req, resp, kConfigBodyLimit, kBad);
  if (!body) return;
  std::string agent;
  if (!GetFields(*body, resp, kBad, {{"agent", &agent}})) return;
  // There is no context check before this call: without a context RestartAgent receives an empty
  // Running, and any error it returns becomes a 400.
  if (auto st = agentconfig::RestartAgent(agent, AgentConfigRunning()); !st) {
    return RespondError(resp, 400, st.error());
  }
  // The name went to RestartAgent as sent; only the reply is trimmed, so " tool " is answered as
  // "tool".
  RespondJSON(resp, 200, json::object{{"restarting", true}, {"agent", base::Trimmed(agent)}});
}

// ---- memory and idle release ----

agent::Pool* AgentRoutes::AgentMemoryDependencies(net::Response& resp, int64_t* idle_hours) {
  agent::Pool* pool = deps_.app != nullptr ? deps_.app->GetAgentPool() : nullptr;
  if (pool == nullptr) {
    RespondErrorText(resp, 503, "agent pool not configured");
    return nullptr;
  }
  // deps_.app cannot be null here, because the pool above came from it. The hours are written only
  // on this path; after a null return the caller's value is unchanged and the 503 has been sent.
  preferences::Store* prefs = deps_.app->GetPreferences();
  *idle_hours = prefs != nullptr ? prefs->IdleSessionResourceReleaseHours() : kDefaultIdleHours;
  return pool;
}

void AgentRoutes::HandleAgentMemoryGet(net::Request&, net::Response& resp) {
  int64_t hours = 0;
  agent::Pool* pool = AgentMemoryDependencies(resp, &hours);
  if (pool == nullptr) return;
  json::value v = agent::ToJson(pool->MemorySnapshot(true));
  // as_object throws if the value is not an object, so the snapshot's JSON form has to stay an
  // object for this key to be added.
  v.as_object()["idle_hours"] = hours;
  RespondJSON(resp, 200, v);
}

void AgentRoutes::HandleAgentIdleRelease(net::Request&, net::Response& resp) {
  int64_t hours = 0;
  agent::Pool* pool = AgentMemoryDependencies(resp, &hours);
  if (pool == nullptr) return;
  const agent::ReleaseResult released = pool->ReleaseInactiveSessionsDetailed();
  // Taken after the release, so the figures describe what is left and not what was there before.
  // The two counters added below tell how many sessions were released and how many failed.
  json::value v = agent::ToJson(pool->MemorySnapshot(true));
  json::object& o = v.as_object();
  o["idle_hours"] = hours;
  o["released_sessions"] = released.released;
  o["failed_sessions"] = released.failed;
  RespondJSON(resp, 200, v);
}

// ---- Codex rate limits ----

void AgentRoutes::HandleCodexRateLimitsGet(net::Request& req, net::Response& resp) {
  agent::Pool* pool = deps_.app != nullptr ? deps_.app->GetAgentPool() : nullptr;
  if (pool == nullptr) return RespondErrorText(resp, 503, "agent pool not configured");
  std::string agent = QueryValue(req, "agent");
  // The parameter is optional, and a blank one also means "codex".
  if (agent.empty()) agent = "codex";
  auto limits = pool->CodexRateLimits(req.ctx(), agent);
  // Any error of the pool is passed on as 502 with its message, including a refusal of the agent's
  // name.
  if (!limits) return RespondErrorText(resp, 502, limits.error().Message());
  RespondJSON(resp, 200, agent::ToJson(*limits));
}

void AgentRoutes::HandleCodexRateLimitReset(net::Request& req, net::Response& resp) {
  agent::Pool* pool = deps_.app != nullptr ? deps_.app->GetAgentPool() : nullptr;
  if (pool == nullptr) return RespondErrorText(resp, 503, "agent pool not configured");
  // The body is capped as the other agent-configuration bodies are.
  constexpr std::string_view kBad = "invalid json body";
  auto body = ReadBody(req, resp, kConfigBodyLimit, kBad);
  if (!body) return;
  std::string agent, key, credit;
  if (!GetFields(*body, resp, kBad,
                 {{"agent", &agent}, {"idempotency_key", &key}, {"credit_id", &credit}})) {
    return;
  }
  agent = base::Trimmed(agent);
  if (agent.empty()) agent = "codex";
  key = base::Trimmed(key);
  // The key is checked after trimming and before the pool is called, so a blank one never reaches
  // the reset. credit_id has no such check and may be passed on empty.
  if (key.empty()) return RespondErrorText(resp, 400, "idempotency_key required");
  auto result = pool->ConsumeCodexRateLimitReset(req.ctx(), agent, key, base::Trimmed(credit));
  if (!result) return RespondErrorText(resp, 502, result.error().Message());
  RespondJSON(resp, 200, agent::ToJson(*result));
}

// ---- model pins ----

void AgentRoutes::HandleModelPinsPut(net::Request& req, net::Response& resp) {
  preferences::Store* prefs = deps_.app != nullptr ? deps_.app->GetPreferences() : nullptr;
  if (prefs == nullptr) return RespondErrorText(resp, 503, "preferences not configured");
  auto body = ReadBody(req, resp, kModelPinsBodyLimit, "invalid request");
  if (!body) return;
  std::string agent, model;
  // Optional so that a missing member can be told from false: missing is refused below, while
  // false unpins.
  std::optional<bool> pinned;
  // These members are read directly because GetFields takes plain bool outputs, which could not
  // show that pinned was left out.
  if (!base::json::Get(*body, "agent", &agent) || !base::json::Get(*body, "model", &model) ||
      !base::json::Get(*body, "pinned", &pinned)) {
    return RespondErrorText(resp, 400, "invalid request");
  }
  agent = base::Trimmed(agent);
  model = base::Trimmed(model);
  // Sizes are in bytes and taken after trimming: a model of 4096 bytes passes and one of 4097 does
  // not. The last test asks whether pinned was sent, not whether it is true.
  if (agent.empty() || agent.size() > 256 || model.empty() || model.size() > 4096 || !pinned) {
    return RespondErrorText(resp, 400, "agent, model and pinned are required");
  }
  // The reply carries the list the store returns after the change, so the client can replace its
  // own. Input was checked above, so a failure here counts as the server's and gives 500.
  auto models = prefs->SetModelPinned(agent, model, *pinned);
  if (!models) return RespondError(resp, 500, models.error());
  RespondJSON(resp, 200, json::object{{"models", base::json::StringArray(*models)}});
}

}  // namespace velnor::api
