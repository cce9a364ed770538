/*
 * Carries changes between the provider registry, the model endpoints and the agents'
 * configurations. Both syncs probe over the network first, without the registry lock, and then
 * merge the findings through UpdateAgentAPIProviders. A request sync gives up at the first failing
 * entry, while sync-all records a failure against its provider and goes on. A switch writes the
 * agent's configuration first, and only then records the selection, ends the agent's process and
 * triggers a background probe.
 */
#include "server/internal/agent/providers/sync.h"

#include <boost/json.hpp>

#include <map>
#include <set>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/providers/protocols.h"
#include "server/internal/agent/providers/switch_probes.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::agent::providers {

namespace bj = boost::json;

const base::Error kErrNoConfigWriter = base::NewError("agent configuration writer not available");

namespace {

// One validated and probed entry of a sync request.
struct ProbedEntry {
  std::string name, base_url, key;
  ProbeResult found;
};

std::string NanosNow() { return std::to_string(base::Time::Now().UnixNanos()); }

bool HasID(const std::vector<APIProvider>& list, const std::string& id) {
  for (const auto& p : list) {
    if (p.id == id) return true;
  }
  return false;
}

// Replaces what probing determines and leaves id, name, URL, key and created_at alone. The models
// list becomes present even when the probe found none, so it is stored as [] and not as null.
void SetProbed(APIProvider& p, const ProbeResult& found, const std::string& now) {
  p.protocols = found.protocols;
  p.models = found.models;
  p.model_families = found.model_families;
  p.updated_at = now;
}

}  // namespace

template <class V>
void Describe(V& v, SwitchRequest& r) {
  v.Field("agent", r.agent);
  v.Field("provider_id", r.provider_id);
}

// id, name and success are always written; the other keys are left out when empty or zero. A
// provider with no models therefore has no "modelCount" at all, not a 0.
bj::object ToJson(const SyncAllResult& r) {
  bj::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["success"] = r.success;
  base::json::PutIfNotEmpty(o, "error", r.error);
  base::json::PutIfNonZero(o, "modelCount", r.model_count);
  if (!r.applied.empty()) {
    bj::array applied;
    for (const auto& a : r.applied) {
      bj::object e{{"agent", a.agent}, {"success", a.success}};
      base::json::PutIfNotEmpty(e, "error", a.error);
      applied.push_back(std::move(e));
    }
    o["applied"] = std::move(applied);
  }
  return o;
}

// A null body and a missing or null "providers" all give an empty list, which
// SyncAgentAPIProviders then refuses with "providers required".
base::Result<std::vector<CreateRequest>> SyncRequestFromJson(const bj::value& v) {
  if (!v.is_object() && !v.is_null()) {
    return base::Unexpected(base::json::TypeError(v, "", "agentAPIProviderSyncRequest"));
  }
  std::vector<CreateRequest> out;
  if (v.is_null()) return out;
  const bj::value* list = v.as_object().if_contains("providers");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::Unexpected(base::json::TypeError(*list, "providers", "[]"));
  for (const auto& e : list->as_array()) {
    // A null entry becomes a blank request and keeps its place; the name check in the sync refuses
    // it later.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    VELNOR_ASSIGN_OR_RETURN(CreateRequest r, CreateRequestFromJson(e));
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<SwitchRequest> SwitchRequestFromJson(const bj::value& v) {
  SwitchRequest out;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(v, &out, "value of type SwitchRequest"));
  return out;
}

base::Result<std::vector<APIProvider>> SyncAgentAPIProviders(
    const base::Context& ctx, const SyncServices& svc, const std::vector<CreateRequest>& entries) {
  if (entries.empty()) return base::Unexpected(base::NewError("providers required"));
  // A file that cannot be read fails the request before any endpoint is asked.
  VELNOR_RETURN_IF_ERROR(ReadAgentAPIProviders(*svc.env));
  // One timestamp serves the whole request, so a new provider's created_at equals its updated_at.
  const std::string now = FormatLocalRFC3339(base::Time::Now());

  // Every entry is validated and probed before the file is touched: one failing entry leaves
  // it as it was. The probes run outside the registry lock.
  std::vector<ProbedEntry> probed;
  std::set<std::string> handled;
  for (const auto& e : entries) {
    VELNOR_ASSIGN_OR_RETURN(std::string name, CheckAPIProviderName(e.name));
    // Names are compared after trimming, so "A" and " A " are one entry. The first wins, and a
    // repeat is skipped before its URL or key is even checked.
    if (!handled.insert(name).second) continue;
    VELNOR_ASSIGN_OR_RETURN(std::string url, NormalizeAPIProviderBaseURL(e.base_url));
    std::string key(base::TrimSpace(e.api_key));
    if (key.empty()) return base::Unexpected(base::NewError("api key required"));
    auto found = ProbeAgentAPIProvider(ctx, url, key, svc.probe);
    // The name in front tells the caller which entry of the request failed.
    if (!found) return base::Unexpected(base::Errorf("%s: %w", name, found.error()));
    probed.push_back(ProbedEntry{name, url, key, std::move(*found)});
  }

  std::vector<APIProvider> synced;
  auto st = UpdateAgentAPIProviders(*svc.env, [&](std::vector<APIProvider>& list) -> base::Status {
    // Holds indexes rather than pointers, because the push_back below may move the list's
    // elements.
    std::map<std::string, size_t> by_name;  // a later provider of the same name wins
    for (size_t i = 0; i < list.size(); ++i)
      by_name[std::string(base::TrimSpace(list[i].name))] = i;
    for (const auto& e : probed) {
      auto it = by_name.find(e.name);
      if (it != by_name.end()) {
        // An existing provider is updated in place and keeps its id and created_at. Agents'
        // recorded selections refer to that id, so they stay valid.
        APIProvider& p = list[it->second];
        p.name = e.name;
        p.base_url = e.base_url;
        p.api_key = e.key;
        SetProbed(p, e.found, now);
        synced.push_back(p);
        continue;
      }
      const std::string slug = SlugifyAPIProviderName(e.name);
      // "My Provider" gives "api-my-provider"; a name whose slug is empty gets a count of
      // nanoseconds instead.
      std::string id = "api-" + (slug.empty() ? NanosNow() : slug);
      // Matching goes by name, so a new name can still share a slug: "my.provider" beside "My
      // Provider" becomes "api-my-provider-" and nanoseconds. Creating a provider refuses that
      // case as a conflict; a sync keeps both.
      if (HasID(list, id)) id += "-" + NanosNow();
      APIProvider p{
          .id = id, .name = e.name, .base_url = e.base_url, .api_key = e.key, .created_at = now};
      SetProbed(p, e.found, now);
      list.push_back(p);
      by_name[e.name] = list.size() - 1;
      synced.push_back(std::move(p));
    }
    return {};
  });
  if (!st) return base::Unexpected(st.error());
  return synced;
}

// Writes the refreshed provider into the configuration of each agent whose last selection is this
// provider. One agent's failure becomes its own result and does not stop the rest. Without a
// preferences store there is no record of who uses the provider, so the result is empty.
std::vector<SyncAgentResult> ReapplySyncedProvider(const SyncServices& svc, const APIProvider& p) {
  std::vector<SyncAgentResult> out;
  if (svc.prefs == nullptr || !svc.prefs->present()) return out;
  // A std::map: the agents come in byte order of their names.
  const auto selections = svc.prefs->AgentLastConfigSelections();
  APIProvider record = p;
  record.active_protocol.clear();  // the writers then use the provider's first protocol
  for (const auto& [agent, sel] : selections) {
    if (sel.type != kSelectionAPIProvider || sel.id != p.id) continue;
    // A missing writer is reported as a failure for each matching agent, so the sync itself goes
    // on. Unlike a switch, this passes no live agents.
    base::Status st = svc.writer == nullptr
                          ? base::Status(base::Unexpected(kErrNoConfigWriter))
                          : svc.writer->ApplyAgentAPIProvider(agent, nullptr, record);
    out.push_back(SyncAgentResult{
        .agent = agent,
        .success = st.has_value(),
        .error = st ? "" : SanitizeAPIProviderError(st.error().Message(), {p.api_key})});
  }
  return out;
}

base::Result<SyncAllOutcome> SyncAllAgentAPIProviders(const base::Context& ctx,
                                                      const SyncServices& svc) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<APIProvider> stored, ReadAgentAPIProviders(*svc.env));
  SyncAllOutcome out;
  if (stored.empty()) return out;
  const std::string now = FormatLocalRFC3339(base::Time::Now());
  std::map<std::string, APIProvider> refreshed;  // by id
  for (auto& p : stored) {
    auto found = ProbeAgentAPIProvider(ctx, p.base_url, p.api_key, svc.probe);
    // The provider stays as stored, and its count comes from the models already known; an absent
    // list counts as 0.
    if (!found) {
      out.results.push_back(SyncAllResult{
          .id = p.id,
          .name = p.name,
          .error = SanitizeAPIProviderError(found.error().Message(), {p.api_key}),
          .model_count =
              static_cast<int64_t>(p.models.value_or(std::vector<std::string>{}).size())});
      continue;
    }
    // The record must take the findings before it is handed to ReapplySyncedProvider below, or the
    // agents would be given the old protocols and models.
    SetProbed(p, *found, now);
    out.results.push_back(SyncAllResult{.id = p.id,
                                        .name = p.name,
                                        .success = true,
                                        .model_count = static_cast<int64_t>(found->models.size()),
                                        .applied = ReapplySyncedProvider(svc, p)});
    refreshed.emplace(p.id, p);
  }
  // When every probe failed there is nothing to merge, so the file is not rewritten and the list
  // read at the start is returned.
  if (refreshed.empty()) {
    out.providers = std::move(stored);
    return out;
  }
  // Only the probe's findings are merged into the file as it is now, so that a provider
  // created, changed or deleted during the probes keeps that change.
  auto st = UpdateAgentAPIProviders(*svc.env, [&](std::vector<APIProvider>& list) -> base::Status {
    // The loop walks the file's current list, never the probed one. If "a" and "b" were probed
    // while "b" was deleted and "c" added, then "a" is refreshed, "c" is untouched and "b" does
    // not come back.
    for (auto& p : list) {
      auto it = refreshed.find(p.id);
      if (it == refreshed.end()) continue;
      p.protocols = it->second.protocols;
      p.models = it->second.models;
      p.model_families = it->second.model_families;
      p.updated_at = it->second.updated_at;
    }
    // Copied under the lock, so the caller gets the very list that is written.
    out.providers = list;
    return {};
  });
  if (!st) return base::Unexpected(st.error());
  return out;
}

// Every check on the agent, the provider and their protocols comes before the first write, so a
// refused switch leaves the agent's configuration as it was. The returned provider carries the
// chosen active_protocol.
base::Result<APIProvider> SwitchAgentAPIProvider(std::string_view agent_name,
                                                 std::string_view provider_id,
                                                 const SyncServices& svc) {
  const std::string agent(base::TrimSpace(agent_name));
  if (agent.empty()) return base::Unexpected(base::NewError("agent required"));
  VELNOR_ASSIGN_OR_RETURN(agent::Config cfg, agent::LoadConfig(*svc.env, ""));
  if (!cfg.GetAgent(agent)) {
    return base::Unexpected(base::Errorf("agent not configured: %s", agent));
  }
  const std::string id(base::TrimSpace(provider_id));
  if (id.empty()) return base::Unexpected(base::NewError("provider id required"));
  VELNOR_ASSIGN_OR_RETURN(std::vector<APIProvider> list, ReadAgentAPIProviders(*svc.env));
  std::optional<APIProvider> provider;
  // Should a hand-edited file repeat an id, its first record is used.
  for (const auto& p : list) {
    if (p.id == id) {
      provider = p;
      break;
    }
  }
  if (!provider) return base::Unexpected(kErrProviderNotFound);
  auto protocol = SelectAPIProviderProtocolForAgent(agent, *provider);
  if (!protocol) {
    return base::Unexpected(
        base::Errorf("provider protocols %s are not compatible with agent %s",
                     base::JoinStrings(AgentAPIProviderProtocols(*provider), ", "), agent));
  }
  // Set on a local copy, so the choice reaches the writer and the caller but not the registry.
  provider->active_protocol = *protocol;
  if (svc.writer == nullptr) return base::Unexpected(kErrNoConfigWriter);
  // Lives on the stack for this one call, and either pointer in it may be null.
  const LiveAgents live{.pool = svc.pool, .prober = svc.prober};
  VELNOR_RETURN_IF_ERROR(svc.writer->ApplyAgentAPIProvider(agent, &live, *provider));

  // The agent's files are written: a missing preferences store only costs the remembered
  // selection, which is not worth failing the switch for.
  if (svc.prefs != nullptr && svc.prefs->present()) {
    VELNOR_RETURN_IF_ERROR(svc.prefs->UpdateAgentLastConfigSelection(agent, kSelectionAPIProvider,
                                                                     provider->id, provider->name));
  } else {
    base::Logf(
        "[agent-config] switch.selection_not_recorded agent=%s provider=%s "
        "err=preferences store not available",
        agent, provider->id);
  }
  // The running program still has the old settings: the next turn starts a new one.
  if (svc.pool != nullptr) (void)svc.pool->KillAgentProcess(agent);
  // Comes last so that the probe starts after the new configuration is written; it does not delay
  // the answer, and its outcome is only logged.
  if (svc.probes != nullptr) svc.probes->Trigger(svc.prober, agent);
  return *provider;
}

}  // namespace velnor::agent::providers
