// The "/ws" handler's broadcasts of other services' events (file changes, files credited to
// sessions, agent status, self-update, repository imports) and what a client gets on connecting.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/api/agents/internal/agent_api_protocols.h"
#include "server/internal/api/stream/internal/ws_internal.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/githubimport/githubimport.h"
#include "server/internal/update/update.h"

namespace velnor::api {

namespace {

// A list as clients read it: null when empty.
template <class T, class F>
boost::json::value ListOrNull(const std::vector<T>& items, F&& to_json) {
  // The result is null or a non-empty array: {} gives null and {"a"} gives ["a"]. Clients get no
  // [] from here, so a field built this way must be read as nullable.
  if (items.empty()) return nullptr;
  boost::json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

boost::json::value Texts(const std::vector<std::string>& items) {
  return ListOrNull(items, [](const std::string& s) { return boost::json::value(s); });
}

}  // namespace

// Shared by the push on connecting and the broadcast, so a client reads one shape. Empty
// latest_version and release texts leave their keys out, while message is sent even as "" and a
// zero time is sent as "0001-01-01T00:00:00Z". Keys are written in insertion order, which the
// tests compare as text.
boost::json::object UpdateStatusJson(const update::Status& s) {
  boost::json::object o{{"current_version", s.current_version}};
  if (!s.latest_version.empty()) o["latest_version"] = s.latest_version;
  o["has_update"] = s.has_update;
  o["status"] = s.status;
  o["message"] = s.message;
  if (!s.release_name.empty()) o["release_name"] = s.release_name;
  if (!s.release_body.empty()) o["release_body"] = s.release_body;
  if (!s.release_url.empty()) o["release_url"] = s.release_url;
  o["published_at"] = s.published_at.Format();
  o["last_checked_at"] = s.last_checked_at.Format();
  o["auto_update_supported"] = s.auto_update_supported;
  return o;
}

// The keys target_path and root_id are there only once they have a value, so a client must treat
// them as optional; the other seven are sent in each status.
boost::json::object GitHubImportStatusJson(const githubimport::Status& s) {
  boost::json::object o{{"task_id", s.task_id},
                        {"url", s.url},
                        {"status", s.status},
                        {"progress", s.progress},
                        {"message", s.message}};
  if (!s.target_path.empty()) o["target_path"] = s.target_path;
  if (!s.root_id.empty()) o["root_id"] = s.root_id;
  o["created_at"] = s.created_at.Format();
  o["updated_at"] = s.updated_at.Format();
  return o;
}

// Every key is present whatever the status holds, 22 in all, so a client can replace what it has
// without merging. An unset field shows as "", false, null or the zero time.
boost::json::object AgentStatusChangedJson(const agent::types::Status& s) {
  using agent::types::ToJson;
  // Unlike models and commands, modes keeps two cases apart: unset gives null, but a list that is
  // set and empty gives [].
  boost::json::value modes = nullptr;
  if (s.modes) {
    boost::json::array arr;
    for (const auto& m : *s.modes) arr.push_back(ToJson(m));
    modes = std::move(arr);
  }
  return {{"name", s.name},
          {"protocol", s.protocol},
          {"installed", s.installed},
          {"available", s.available},
          // The prober keeps no version of its own.
          {"version", ""},
          {"error", s.error},
          {"last_probe", s.last_probe.Format()},
          {"current_model_id", s.current_model_id},
          {"current_mode_id", s.current_mode_id},
          {"default_model_id", s.default_model_id},
          {"default_effort", s.default_effort},
          {"default_fast_service", s.default_fast_service},
          {"supports_api_provider_switch", s.supports_api_provider_switch},
          {"supported_api_provider_protocols", Texts(s.supported_api_provider_protocols)},
          {"supports_fast_service", s.supports_fast_service},
          {"efforts", Texts(s.efforts)},
          {"models", ListOrNull(s.models, [](const auto& m) { return ToJson(m); })},
          {"modes", std::move(modes)},
          {"models_error", s.models_error},
          {"modes_error", s.modes_error},
          {"commands", ListOrNull(s.commands, [](const auto& c) { return ToJson(c); })},
          {"commands_error", s.commands_error}};
}

// May be called for each connection: a once-flag per source keeps the listeners at one
// registration, so an event is not broadcast twice. The first call uses up a flag even when its
// service is null, so the services must be in place before it.
void WSHandler::RegisterListeners() {
  if (!listener_gate_) return;
  // Each registered function reaches this handler through the gate.
  auto gated = [gate = listener_gate_, this](auto method) {
    return [gate, this, method](const auto& event) {
      // The lock is shared, so events of several services can run at once, while a thread that
      // takes it exclusively to close the gate waits for those under way. The handler is touched
      // only after the open check; the lambda holds its own copy of the gate, as services keep
      // their listeners after the handler is gone.
      std::shared_lock lock(gate->mu);
      if (gate->open) (this->*method)(event);
    };
  };
  // Single and batch changes share one flag, so both are registered or neither is.
  std::call_once(file_once_, [&] {
    if (ctx_ == nullptr) return;
    ctx_->AddFileChangeListener(gated(&WSHandler::BroadcastFileChange));
    ctx_->AddFileChangeBatchListener(gated(&WSHandler::BroadcastFileChangeBatch));
  });
  std::call_once(related_file_once_, [&] {
    if (ctx_ != nullptr)
      ctx_->AddRelatedFileListener(gated(&WSHandler::BroadcastRelatedFileChange));
  });
  std::call_once(prober_once_, [&] {
    if (ctx_ == nullptr || ctx_->GetProber() == nullptr) return;
    ctx_->GetProber()->AddListener(gated(&WSHandler::BroadcastAgentStatusChange));
  });
  std::call_once(update_once_, [&] {
    if (ctx_ == nullptr || ctx_->GetUpdateService() == nullptr) return;
    ctx_->GetUpdateService()->AddListener(gated(&WSHandler::BroadcastAppUpdate));
  });
  std::call_once(github_once_, [&] {
    if (ctx_ == nullptr || ctx_->GetGitHubImport() == nullptr) return;
    ctx_->GetGitHubImport()->AddListener(gated(&WSHandler::BroadcastGitHubImport));
  });
}

// Sends to the one client, with the same type and payload as BroadcastAppUpdate, so the first
// state and later changes are read alike. Without an update service nothing is sent.
void WSHandler::PushInitialAppUpdate(const std::string& client_id) {
  if (ctx_ == nullptr || ctx_->GetUpdateService() == nullptr) return;
  hub_->SendToClient(client_id,
                     {.type = "app.update",
                      .payload = MakeJson(boost::json::object{
                          {"state", UpdateStatusJson(ctx_->GetUpdateService()->GetStatus())}})});
}

void WSHandler::PushInitialGitHubImports(const std::string& client_id) {
  if (ctx_ == nullptr || ctx_->GetGitHubImport() == nullptr) return;
  // One frame for each active import; with none running the client gets no frame at all, not an
  // empty list.
  for (const githubimport::Status& s : ctx_->GetGitHubImport()->ActiveStatuses()) {
    hub_->SendToClient(
        client_id,
        {.type = "github.import",
         .payload = MakeJson(boost::json::object{{"status", GitHubImportStatusJson(s)}})});
  }
}

void WSHandler::BroadcastFileChange(const fs::FileChangeEvent& e) {
  hub_->BroadcastAll({.type = "file.changed", .payload = MakeJson(fs::ToJson(e))});
}

void WSHandler::BroadcastFileChangeBatch(const fs::FileChangeBatchEvent& e) {
  boost::json::array events;
  events.reserve(e.events.size());
  for (const fs::FileChangeEvent& ev : e.events) {
    // The entries carry no root_id of their own, since the batch gives it once for all of them.
    events.push_back(boost::json::object{{"path", ev.path}, {"op", ev.op}, {"is_dir", ev.is_dir}});
  }
  // For a batch without entries, events is [] while paths and dirs are null, because only those
  // two go through Texts.
  hub_->BroadcastAll({.type = "file.changed.batch",
                      .payload = MakeJson(boost::json::object{{"root_id", e.root_id},
                                                              {"paths", Texts(e.paths)},
                                                              {"dirs", Texts(e.dirs)},
                                                              {"events", std::move(events)}})});
}

void WSHandler::BroadcastRelatedFileChange(const fs::RelatedFileEvent& e) {
  boost::json::object p{{"root_id", e.root_id}, {"session_key", e.session_key}, {"path", e.path}};
  // The key is added only when there is a match. Its root_id is taken from the event, as the match
  // supplies just path, branch, head and current.
  if (e.related_worktree) {
    const fs::RelatedWorktreeMatch& m = *e.related_worktree;
    p["related_worktree"] = boost::json::object{{"root_id", e.root_id},
                                                {"path", m.path},
                                                {"branch", m.branch},
                                                {"head", m.head},
                                                {"current", m.current}};
  }
  hub_->BroadcastAll({.type = "session.related_files.updated", .payload = MakeJson(std::move(p))});
}

// The provider-switch capabilities are put on the status here, just before it is encoded, so
// clients see them without the prober having to know them.
void WSHandler::BroadcastAgentStatusChange(const agent::types::Status& status) {
  hub_->BroadcastAll(
      {.type = "agent.status.changed",
       .payload = MakeJson(AgentStatusChangedJson(WithAgentAPIProviderCapabilities(status)))});
}

void WSHandler::BroadcastAppUpdate(const update::Status& status) {
  hub_->BroadcastAll(
      {.type = "app.update",
       .payload = MakeJson(boost::json::object{{"state", UpdateStatusJson(status)}})});
}

// Finished imports are broadcast as well: a client that was told of a running import on connecting
// learns from this frame that it ended.
void WSHandler::BroadcastGitHubImport(const githubimport::Status& status) {
  hub_->BroadcastAll(
      {.type = "github.import",
       .payload = MakeJson(boost::json::object{{"status", GitHubImportStatusJson(status)}})});
}

}  // namespace velnor::api
