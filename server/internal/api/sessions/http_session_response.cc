/*
 * Turns stored sessions into the JSON that the API replies with: a full object with exchanges and
 * their aux records, a shorter list item, and a summary of an external session. The list item
 * exists in two forms, a value built on the same head as the full object and text appended
 * straight to a string, and both must give the same keys in the same order. Agent, mode, effort
 * and fast service come from the session inference functions in both forms, and the shell is
 * chosen from the records, the stored text or the configured shells. The sessions passed in are
 * read, not changed.
 */
#include <boost/json.hpp>

#include <string>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/json_text.h"
#include "lib/base/strings.h"
#include "server/internal/agent/shells.h"
#include "server/internal/api/http/reply_texts.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/session/exchange_aux.h"
#include "server/internal/session/manager.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// An unset time becomes null instead of a missing key, so the key set does not depend on the
// session's state.
json::value TimeOrNull(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  return json::value(t->Format());
}

json::value WorktreeOrNull(const std::optional<session::RelatedWorktree>& w) {
  if (!w) return nullptr;
  return session::ToJson(*w);
}

// The keys shared by the full session and the list item, up to plan_mode: the stored members
// with the agent and its settings inferred where the session leaves them out.
struct SessionHead {
  std::string key;
  std::string type;
  std::string parent_session_key;
  std::string parent_tool_call_id;
  std::string source;
  std::string task_id;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  bool plan_mode = false;
};

// The order of these calls is the order of the keys in the reply. AppendSessionListItem writes the
// same keys by hand, so a field added, renamed or moved here must change there too.
template <class V>
void Describe(V& v, SessionHead& r) {
  v.Field("key", r.key);
  v.Field("type", r.type);
  v.Field("parent_session_key", r.parent_session_key);
  v.Field("parent_tool_call_id", r.parent_tool_call_id);
  v.Field("source", r.source);
  v.Field("task_id", r.task_id);
  v.Field("agent", r.agent);
  v.Field("model", r.model);
  v.Field("mode", r.mode);
  v.Field("effort", r.effort);
  v.Field("fast_service", r.fast_service);
  v.Field("plan_mode", r.plan_mode);
}

// Callers append their own keys to the result. A boost::json object keeps insertion order, so
// those come after plan_mode.
json::object Head(const session::Session& s) {
  return base::json::RecordObject(SessionHead{
      .key = s.key,
      .type = s.type,
      .parent_session_key = s.parent_session_key,
      .parent_tool_call_id = s.parent_tool_call_id,
      .source = s.source,
      .task_id = s.task_id,
      .agent = session::InferAgentFromSession(&s),
      .model = s.model,
      .mode = session::InferModeFromSession(&s),
      .effort = session::InferEffortFromSession(&s),
      .fast_service = session::InferFastServiceFromSession(&s),
      .plan_mode = s.plan_mode,
  });
}

// Takes the first configured shell whose command resolves, in list order, and tries the two
// PowerShell names only when none does.
std::string ResolveShell(const std::vector<agent::Shell>& shells) {
  for (const agent::Shell& sh : shells) {
    auto [resolved, ok] = agent::ResolveShellCommand(sh.command);
    if (ok) return resolved;
  }
  for (std::string_view fallback : {"pwsh", "powershell.exe"}) {
    auto [resolved, ok] = agent::ResolveShellCommand(fallback);
    if (ok) return resolved;
  }
  // Returned without being resolved, so a caller gets a name even where nothing above was found.
  return "cmd.exe";
}

}  // namespace

// The type is compared exactly, so "Command" yields an empty string just as "chat" does. A stored
// shell wins after trimming and is not resolved: " zsh " gives "zsh" whether or not the machine
// has it.
std::string CommandShellForSession(const session::Session& s,
                                   const std::vector<agent::Shell>& shells) {
  if (s.type != "command") return "";
  std::string stored(base::TrimSpace(s.shell));
  if (!stored.empty()) return stored;
  return ResolveShell(shells);
}

// A shell named by the aux records goes before the stored one; null records or a blank name fall
// through to CommandShellForSession. List items have no records to look at, so the same session
// can show another shell there.
std::string CommandShellForResponse(const session::Session& s, const session::AuxBySeq* aux,
                                    const std::vector<agent::Shell>& shells) {
  if (s.type != "command") return "";
  if (aux != nullptr) {
    std::string from_records(base::TrimSpace(session::InferCommandShellFromAux(*aux)));
    if (!from_records.empty()) return from_records;
  }
  return CommandShellForSession(s, shells);
}

// A null session gives an empty object. The pending exchange, aux and marks may each be null, and
// keys appear in the order they are assigned here.
json::object SessionResponse(const session::Session* s, const session::Exchange* pending,
                             const agent::types::ContextWindow& window,
                             const session::AuxBySeq* aux, const std::vector<agent::Shell>& shells,
                             LogTextMarks* marks) {
  if (s == nullptr) return {};
  json::object o = Head(*s);
  o["shell"] = CommandShellForResponse(*s, aux, shells);
  o["name"] = s->name;
  auto exchange = [&](const session::Exchange& e) {
    if (marks == nullptr || !e.content_in_log) return session::ToJson(e);
    session::Exchange marked = e;
    marked.content_in_log.reset();
    // Mark is given the log reference of the original exchange, because the copy's was reset just
    // above. The caller's record keeps both its reference and its content.
    marked.content = marks->Mark(e.content_in_log, s->key, e.seq);
    return session::ToJson(marked);
  };
  json::array exchanges;
  exchanges.reserve(s->exchanges.size() + (pending != nullptr ? 1 : 0));
  for (const session::Exchange& e : s->exchanges) exchanges.push_back(exchange(e));
  if (pending != nullptr) {
    // The running turn's message is stored only when the turn ends; it has no seq yet.
    session::Exchange running = *pending;
    // Set on a copy: a pending exchange that arrives with seq 7 goes out as 0, while the caller's
    // object still holds 7.
    running.seq = 0;
    exchanges.push_back(exchange(running));
  }
  o["exchanges"] = std::move(exchanges);
  json::object by_seq;
  if (aux != nullptr) {
    for (const auto& [seq, records] : *aux) {
      // With records under 0 and 2 and an empty list under 3, the reply holds the key "2" alone.
      if (seq <= 0 || records.empty()) continue;
      json::array list;
      for (const session::ExchangeAux& r : records) list.push_back(session::ToJson(r));
      by_seq[std::to_string(seq)] = std::move(list);
    }
  }
  // Stays an object when there are no records, so a reader finds {} and not null.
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

// The object is built inside the callback because the marks are handed to it there. The callback
// refers to this function's arguments, so it must not be kept after the return. Status 200 is
// passed for a null session too; a caller that wants another status has to check first.
void RespondSession(net::Response& resp, const session::Session* s,
                    const session::Exchange* pending, const agent::types::ContextWindow& window,
                    const session::AuxBySeq* aux, const std::vector<agent::Shell>& shells) {
  RespondJSONWithLogTexts(resp, 200, [&](LogTextMarks* marks) -> json::value {
    return SessionResponse(s, pending, window, aux, shells, marks);
  });
}

// Has the full object's keys without the exchanges, aux records, revision, related files and
// context window. AppendSessionListItem must match it, so change both together.
json::object SessionListResponse(const session::Session* s,
                                 const std::vector<agent::Shell>& shells) {
  if (s == nullptr) return {};
  json::object o = Head(*s);
  o["shell"] = CommandShellForSession(*s, shells);
  o["name"] = s->name;
  o["related_worktree"] = WorktreeOrNull(s->related_worktree);
  o["pinned_at"] = TimeOrNull(s->pinned_at);
  o["created_at"] = s->created_at.Format();
  o["updated_at"] = s->updated_at.Format();
  o["closed_at"] = TimeOrNull(s->closed_at);
  return o;
}

namespace {

// Each member is written after its prefix: the separator and the key (keys of this file, which
// need no escaping).
void AppendStringMember(std::string* out, std::string_view prefix, std::string_view value) {
  out->append(prefix);
  // HTML escaping has to agree with the writer used for whole values, or a name with "<" would
  // differ between the two forms.
  base::json::AppendQuoted(out, value, /*escape_html=*/true);
}

// A time's text is ASCII digits and punctuation that JSON never escapes.
void AppendTimeMember(std::string* out, std::string_view prefix,
                      const std::optional<base::Time>& t) {
  out->append(prefix);
  if (!t) {
    out->append("null");
    return;
  }
  out->push_back('"');
  out->append(t->Format());
  out->push_back('"');
}

}  // namespace

// Appends to what the string already holds. The first prefix carries the opening brace and each
// later one its own comma, so the key member has to stay first. With a null root_id that member is
// left out altogether, not written as null.
void AppendSessionListItem(std::string* out, const session::Session& s,
                           const std::vector<agent::Shell>& shells, const std::string* root_id) {
  AppendStringMember(out, R"({"key":)", s.key);
  AppendStringMember(out, R"(,"type":)", s.type);
  AppendStringMember(out, R"(,"parent_session_key":)", s.parent_session_key);
  AppendStringMember(out, R"(,"parent_tool_call_id":)", s.parent_tool_call_id);
  AppendStringMember(out, R"(,"source":)", s.source);
  AppendStringMember(out, R"(,"task_id":)", s.task_id);
  AppendStringMember(out, R"(,"agent":)", session::InferAgentFromSession(&s));
  AppendStringMember(out, R"(,"model":)", s.model);
  AppendStringMember(out, R"(,"mode":)", session::InferModeFromSession(&s));
  AppendStringMember(out, R"(,"effort":)", session::InferEffortFromSession(&s));
  AppendStringMember(out, R"(,"fast_service":)", session::InferFastServiceFromSession(&s));
  out->append(s.plan_mode ? R"(,"plan_mode":true)" : R"(,"plan_mode":false)");
  AppendStringMember(out, R"(,"shell":)", CommandShellForSession(s, shells));
  AppendStringMember(out, R"(,"name":)", s.name);
  out->append(R"(,"related_worktree":)");
  // Rare, and a record with a mapping of its own: written through it.
  if (s.related_worktree) {
    out->append(base::json::Write(session::ToJson(*s.related_worktree), {.escape_html = true}));
  } else {
    out->append("null");
  }
  AppendTimeMember(out, R"(,"pinned_at":)", s.pinned_at);
  // created_at and updated_at are plain times that convert to a set optional for the call, so null
  // can appear just for pinned_at and closed_at.
  AppendTimeMember(out, R"(,"created_at":)", s.created_at);
  AppendTimeMember(out, R"(,"updated_at":)", s.updated_at);
  AppendTimeMember(out, R"(,"closed_at":)", s.closed_at);
  if (root_id != nullptr) AppendStringMember(out, R"(,"root_id":)", *root_id);
  out->push_back('}');
}

// Reserves the two brackets and 512 bytes an item on top of the present size: ten items ask for
// 5122 more bytes. Longer items still fit, at the price of a reallocation. Each pointer is
// dereferenced, so none may be null.
void AppendSessionListItems(std::string* out, const std::vector<session::SessionPtr>& sessions,
                            const std::vector<agent::Shell>& shells, const std::string* root_id) {
  // About 450 bytes an item with short names and keys.
  out->reserve(out->size() + 2 + sessions.size() * 512);
  out->push_back('[');
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendSessionListItem(out, *sessions[i], shells, root_id);
  }
  out->push_back(']');
}

// The name is the trimmed title, else the trimmed first user text, else the id as it stands. The
// title key keeps the trimmed title even when that is empty, so a reader can tell a real title
// from a fallback.
json::object ExternalSessionListResponse(const agent::types::ExternalSessionSummary& s) {
  std::string title(base::TrimSpace(s.title));
  std::string name = title;
  if (name.empty()) name = std::string(base::TrimSpace(s.first_user_text));
  if (name.empty()) name = s.agent_session_id;
  // The one time read from the summary fills both created_at and updated_at.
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
