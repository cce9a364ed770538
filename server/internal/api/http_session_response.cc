/*
 * Builds the JSON objects that describe sessions to clients: the full session with its exchanges,
 * the shorter list item, and the entry for an external session. The first two start with PutHead,
 * so their common keys are written in one place, and Boost.JSON keeps keys in the order they are
 * inserted. They differ in the shell: the full form looks in the auxiliary records first, while
 * the list item has none to look in.
 */
#include <boost/json.hpp>

#include <string>

#include "lib/base/strings.h"
#include "server/internal/agent/shells.h"
#include "server/internal/api/internal/session_response.h"
#include "server/internal/session/exchange_aux.h"
#include "server/internal/session/manager.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// An unset time is sent as null, so the key is present either way.
json::value TimeOrNull(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  return json::value(t->Format());
}

json::value WorktreeOrNull(const std::optional<session::RelatedWorktree>& w) {
  if (!w) return nullptr;
  return session::ToJson(*w);
}

// The keys shared by the full session and the list item, up to plan_mode.
void PutHead(json::object& o, const session::Session& s) {
  o["key"] = s.key;
  o["type"] = s.type;
  o["parent_session_key"] = s.parent_session_key;
  o["parent_tool_call_id"] = s.parent_tool_call_id;
  o["source"] = s.source;
  o["task_id"] = s.task_id;
  o["agent"] = session::InferAgentFromSession(&s);
  o["model"] = s.model;
  o["mode"] = session::InferModeFromSession(&s);
  o["effort"] = session::InferEffortFromSession(&s);
  o["fast_service"] = session::InferFastServiceFromSession(&s);
  o["plan_mode"] = s.plan_mode;
}

// The first configured shell that resolves wins, so the order of the list matters. With an empty
// list the search goes straight to pwsh, then powershell.exe; cmd.exe is the last resort and is
// returned without being resolved.
std::string ResolveShell(const std::vector<agent::Shell>& shells) {
  for (const agent::Shell& sh : shells) {
    auto [resolved, ok] = agent::ResolveShellCommand(sh.command);
    if (ok) return resolved;
  }
  for (std::string_view fallback : {"pwsh", "powershell.exe"}) {
    auto [resolved, ok] = agent::ResolveShellCommand(fallback);
    if (ok) return resolved;
  }
  return "cmd.exe";
}

}  // namespace

std::string CommandShellForSession(const session::Session& s,
                                   const std::vector<agent::Shell>& shells) {
  if (s.type != "command") return "";
  std::string stored(base::TrimSpace(s.shell));
  if (!stored.empty()) return stored;
  return ResolveShell(shells);
}

// The shell found in the records goes before the one stored in the session, so the full response
// and the list item can name different shells for one session. Blank values count as not found at
// both steps.
std::string CommandShellForResponse(const session::Session& s, const session::AuxBySeq* aux,
                                    const std::vector<agent::Shell>& shells) {
  if (s.type != "command") return "";
  if (aux != nullptr) {
    std::string from_records(base::TrimSpace(session::InferCommandShellFromAux(*aux)));
    if (!from_records.empty()) return from_records;
  }
  return CommandShellForSession(s, shells);
}

json::object SessionResponse(const session::Session* s, const session::Exchange* pending,
                             const agent::types::ContextWindow& window,
                             const session::AuxBySeq* aux,
                             const std::vector<agent::Shell>& shells) {
  if (s == nullptr) return {};
  json::object o;
  PutHead(o, *s);
  o["shell"] = CommandShellForResponse(*s, aux, shells);
  o["name"] = s->name;
  json::array exchanges;
  exchanges.reserve(s->exchanges.size() + (pending != nullptr ? 1 : 0));
  for (const session::Exchange& e : s->exchanges) exchanges.push_back(session::ToJson(e));
  if (pending != nullptr) {
    // The running turn's message is stored only when the turn ends; it has no seq yet.
    session::Exchange running = *pending;
    // Only the copy is changed; the caller's exchange keeps its seq. The running message comes
    // after the stored ones, so with four stored it is the fifth item.
    running.seq = 0;
    exchanges.push_back(session::ToJson(running));
  }
  o["exchanges"] = std::move(exchanges);
  json::object by_seq;
  if (aux != nullptr) {
    for (const auto& [seq, records] : *aux) {
      // Records without a positive seq are left out, so the running message, sent with seq 0, has
      // no entry here. Keys are decimal strings: the records of seq 12 go under "12". Without aux
      // the client still gets an empty object, not null.
      if (seq <= 0 || records.empty()) continue;
      json::array list;
      for (const session::ExchangeAux& r : records) list.push_back(session::ToJson(r));
      by_seq[std::to_string(seq)] = std::move(list);
    }
  }
  o["exchange_aux"] = std::move(by_seq);
  o["history_revision"] = s->history_revision;
  json::array related;
  for (const session::RelatedFile& f : s->related_files) related.push_back(session::ToJson(f));
  o["related_files"] = std::move(related);
  o["related_worktree"] = WorktreeOrNull(s->related_worktree);
  o["context_window"] = json::object{{"totalTokens", window.total_tokens},
                                     {"modelContextWindow", window.model_context_window}};
  o["pinned_at"] = TimeOrNull(s->pinned_at);
  o["created_at"] = s->created_at.Format();
  o["updated_at"] = s->updated_at.Format();
  o["closed_at"] = TimeOrNull(s->closed_at);
  return o;
}

json::object SessionListResponse(const session::Session* s,
                                 const std::vector<agent::Shell>& shells) {
  if (s == nullptr) return {};
  json::object o;
  PutHead(o, *s);
  o["shell"] = CommandShellForSession(*s, shells);
  o["name"] = s->name;
  o["related_worktree"] = WorktreeOrNull(s->related_worktree);
  o["pinned_at"] = TimeOrNull(s->pinned_at);
  o["created_at"] = s->created_at.Format();
  o["updated_at"] = s->updated_at.Format();
  o["closed_at"] = TimeOrNull(s->closed_at);
  return o;
}

json::object ExternalSessionListResponse(const agent::types::ExternalSessionSummary& s) {
  std::string title(base::TrimSpace(s.title));
  // The name falls back from the trimmed title to the trimmed first user text, then to the session
  // id. A title of only spaces thus gives a name from the text, while the title key itself is sent
  // empty.
  std::string name = title;
  if (name.empty()) name = std::string(base::TrimSpace(s.first_user_text));
  if (name.empty()) name = s.agent_session_id;
  std::string updated = s.updated_at.Format();
  return json::object{
      {"key", s.agent_session_id},
      {"agent_session_id", s.agent_session_id},
      {"type", "chat"},
      {"agent", s.agent},
      {"model", ""},
      {"name", name},
      {"title", title},
      {"created_at", updated},
      {"updated_at", updated},
      {"closed_at", nullptr},
  };
}

}  // namespace velnor::api
