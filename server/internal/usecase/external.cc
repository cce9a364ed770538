// External sessions: the conversations the agent programs recorded themselves, listed for a root,
// imported as chat sessions (with their subagents as child sessions) and followed by delta syncs.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace json = boost::json;
namespace types = agent::types;

namespace {

// StripExternalSessionPrefix cuts the passage that runs from this opening to the end of
// kMigratedHintEnd. The words between the two may vary, so only the two ends are matched.
constexpr std::string_view kMigratedHint =
    "This session was migrated from elsewhere. Your context may lag behind this session;";
constexpr std::string_view kMigratedHintEnd =
    "Only if reading fails, output a brief error and stop.";

// The session-naming prompt built for an empty message: the sessions this service itself ran to
// name chat sessions begin with it.
constexpr std::string_view kNamingPromptForEmptyMessage =
    "Generate a concise session title for the user's first message.\n"
    "Rules:\n"
    "- Reply with the title only.\n"
    "- Single line only.\n"
    "- No quotes.\n"
    "- No trailing punctuation.\n"
    "- Keep it under 18 Chinese characters or 8 English words.\n"
    "\n"
    "User message:";

// Tool calls of these kinds are kept when imported.
bool PersistedImportedToolKind(std::string_view kind) {
  // Exact, case-sensitive match. The views point at string literals, so they stay valid as long as
  // the set does.
  static const std::unordered_set<std::string_view> kKinds = {"execute",  "edit",       "think",
                                                              "ask_user", "web_search", "other"};
  return kKinds.contains(kind);
}

// The limit counts runes rather than bytes, so a title in Chinese gets as many characters as one
// in English.
std::string CutRunes(std::string_view s, size_t n) {
  return std::string(base::TruncateRunes(s, n));
}

}  // namespace

namespace internal {

// Brings two spellings of one directory to the same string, so that listing can compare paths with
// ==. With a root at /w/proj, both "/w/proj/" and a symlink to it come out as "/w/proj". Each step
// that fails keeps the result of the step before, so a directory that is gone still compares by
// its text. A blank path gives "".
std::string NormalizeExternalSessionPath(std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return "";
  p = base::paths::Clean(p);
  if (auto resolved = base::paths::EvalSymlinks(p); resolved && !base::Trimmed(*resolved).empty()) {
    p = *resolved;
  }
  if (auto abs = base::paths::Abs(p)) p = *abs;
  return base::paths::Clean(p);
}

// Returns what follows the migration passage, or the whole trimmed text if either end of the
// passage is missing. The search runs on a copy in which a written-out backslash-n has become a
// real newline, so a passage stored in escaped form ends up as "asked" just like a plain one.
std::string StripExternalSessionPrefix(std::string_view text) {
  std::string t = base::Trimmed(text);
  std::string u = base::ReplaceAll(t, "\\n", "\n");
  // Returns t, not u: text without the passage keeps its backslash-n sequences as they were.
  if (u.size() < kMigratedHint.size() || !u.starts_with(kMigratedHint)) return t;
  size_t at = u.find(kMigratedHintEnd);
  if (at == std::string::npos) return t;
  return base::Trimmed(std::string_view(u).substr(at + kMigratedHintEnd.size()));
}

// The first of these that isn't blank wins: the title (80 runes at most), the first user message
// (40 at most), then "Imported " and the agent.
std::string BuildImportedSessionName(const types::ImportedExternalSession& s) {
  if (std::string title = base::Trimmed(s.title); !title.empty()) return CutRunes(title, 80);
  for (const auto& ex : s.exchanges) {
    // The role is compared untrimmed here, unlike in AppendImportedExchanges, so " user" doesn't
    // supply a name.
    if (ex.role != "user") continue;
    if (std::string c = base::Trimmed(ex.content); !c.empty()) return CutRunes(c, 40);
  }
  return "Imported " + base::Trimmed(s.agent);
}

// Works in three steps: filter the exchanges, store them as one batch, then attach plans and tool
// calls under the seqs the store handed back. `skip` counts entries of `exchanges` as the importer
// gave them, before filtering. The result is the number of exchanges that got a seq.
base::Result<int64_t> AppendImportedExchanges(const base::Context& ctx, session::Manager* store,
                                              const std::string& session_key,
                                              const std::string& agent,
                                              const std::vector<types::ImportedExchange>& exchanges,
                                              size_t skip) {
  std::vector<session::TimedExchangeInput> batch;
  std::vector<const types::ImportedExchange*> kept;
  // The min keeps the unsigned subtraction from wrapping: skip 9 with 8 exchanges reserves 0
  // rather than a huge size.
  batch.reserve(exchanges.size() - std::min(skip, exchanges.size()));
  for (size_t i = skip; i < exchanges.size(); ++i) {
    const types::ImportedExchange& ex = exchanges[i];
    std::string role = base::Trimmed(ex.role);
    if (role != "user" && role != "agent") continue;
    // A blank user message is dropped, but a blank agent reply stays, since tool calls or a plan
    // may hang on it.
    if (role == "user" && base::Trimmed(ex.content).empty()) continue;
    batch.push_back(
        {.in = {.role = role, .content = ex.content, .agent = agent}, .at = ex.timestamp});
    // `kept` grows in step with `batch`, so seqs[i] belongs to kept[i]. The pointers lead into the
    // caller's vector, which must not change during the call.
    kept.push_back(&ex);
  }
  if (batch.empty()) return 0;
  VELNOR_ASSIGN_OR_RETURN(std::vector<int64_t> seqs,
                          store->AddExchangesForAgentAt(ctx, session_key, batch));
  std::vector<session::ExchangeAux> aux;
  int64_t appended = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // An exchange with a seq of 0 or less is treated as not stored: it isn't counted and its aux
    // records are left out, as they would have no exchange to belong to.
    if (seqs[i] <= 0) continue;
    ++appended;
    for (const types::ImportedExchangeAux& item : kept[i]->aux) {
      session::ExchangeAux rec{.seq = seqs[i], .line = item.line};
      // A plan wins over a tool call in the same item. An item with neither, or with a tool call
      // of another kind, leaves no record.
      if (item.plan) {
        rec.plan = *item.plan;
      } else if (item.tool_call && PersistedImportedToolKind(item.tool_call->kind)) {
        rec.tool_call = *item.tool_call;
      } else {
        continue;
      }
      aux.push_back(std::move(rec));
    }
  }
  VELNOR_RETURN_IF_ERROR(store->AddExchangeAuxBatch(ctx, session_key, aux));
  return appended;
}

// Places the subagents in passes, because a child session is created with its parent's key and so
// needs the parent first. Given a grandchild listed before its parent, pass one defers the
// grandchild and places the child, and pass two places the grandchild. Returns the number of
// exchanges appended, not of sessions.
base::Result<int64_t> SyncImportedSubagentSessions(
    const base::Context& ctx, session::Manager* store, const session::Session& parent,
    const std::string& agent, const std::vector<types::ImportedSubagentSession>& subs) {
  // Keyed by trimmed agent session id and filled only from `subs`, so a named parent has to be in
  // the same list as its child.
  std::unordered_map<std::string, session::SessionPtr> placed;
  std::vector<const types::ImportedSubagentSession*> pending;
  for (const auto& s : subs) pending.push_back(&s);
  int64_t count = 0;
  while (!pending.empty()) {
    std::vector<const types::ImportedSubagentSession*> later;
    bool progress = false;
    for (const types::ImportedSubagentSession* sub : pending) {
      const std::string id = base::Trimmed(sub->agent_session_id);
      // An entry with a blank id is dropped for good. It isn't deferred, so it can't keep the loop
      // going.
      if (id.empty()) continue;
      const std::string parent_id = base::Trimmed(sub->parent_agent_session_id);
      std::string parent_key = parent.key;
      if (!parent_id.empty()) {
        auto it = placed.find(parent_id);
        if (it == placed.end()) {
          later.push_back(sub);
          continue;
        }
        parent_key = it->second->key;
      }
      // Each entry that gets here leaves `pending`, so a pass with progress is followed by a
      // shorter one and the loop ends.
      progress = true;
      // The agent's own id tells whether an earlier import or sync already made this child. If so
      // it is reused, with the name and parent it has, instead of being created a second time.
      auto bound = store->FindAgentBindingByAgentSession(ctx, agent, id);
      if (!bound) return base::Unexpected(bound.error());
      session::SessionPtr child;
      int64_t ctx_seq = 0;
      if (*bound) {
        VELNOR_ASSIGN_OR_RETURN(child, store->Get(ctx, (*bound)->session_key));
        ctx_seq = (*bound)->agent_ctx_seq;
      } else {
        std::string name = base::Trimmed(sub->title);
        VELNOR_ASSIGN_OR_RETURN(
            child,
            store->Create(ctx, {.type = "chat",
                                .parent_session_key = parent_key,
                                .parent_tool_call_id = base::Trimmed(sub->parent_tool_call_id),
                                .agent = agent,
                                .model = base::Trimmed(sub->model),
                                .name = name.empty() ? "Subagent" : name}));
      }
      // Both conditions matter: an unchanged subagent without a binding still has to be filled.
      // The child is recorded in `placed` even when skipped, because its own subagents look it up
      // there.
      if (sub->unchanged && *bound) {
        placed[id] = child;
        continue;
      }
      // Takes sub->exchanges to start at the beginning of the subagent's record: with 2 already
      // taken in and 5 given, the last 3 are appended.
      const size_t skip = ctx_seq > 0 ? static_cast<size_t>(ctx_seq) : 0;
      VELNOR_ASSIGN_OR_RETURN(
          int64_t n, AppendImportedExchanges(ctx, store, child->key, agent, sub->exchanges, skip));
      count += n;
      // Read again so that the count below includes what was just appended. That count becomes the
      // skip of the next sync, and storing it with `id` is also what binds a new child.
      VELNOR_ASSIGN_OR_RETURN(child, store->Get(ctx, child->key));
      VELNOR_RETURN_IF_ERROR(store->UpdateAgentState(
          ctx, child->key, agent, static_cast<int64_t>(child->exchanges.size()), id));
      // Stored after the exchanges and the state, so an error in either leaves the old cursor in
      // place.
      if (!sub->cursor.source_path.empty()) {
        VELNOR_RETURN_IF_ERROR(
            store->UpdateExternalSessionCursor(ctx, child->key, agent, sub->cursor.source_path,
                                               sub->cursor.offset, sub->cursor.mod_time_unix_nano));
      }
      placed[id] = child;
    }
    // A full pass placed nothing, so the parents still wanted are missing from `subs` or wait on
    // each other in a circle. Without this return the loop would not end. Children placed in
    // earlier passes stay.
    if (!progress && !later.empty()) {
      return base::Unexpected(base::NewError("imported subagent parent session not found"));
    }
    pending = std::move(later);
  }
  return count;
}

// Hands out one mutex per root and session, not yet locked. Entries stay in the map, so two
// callers with the same key get the same mutex at any time, and trimming makes " a" and "a" one
// key.
std::shared_ptr<std::mutex> ExternalSessionSyncLock(const std::string& root_id,
                                                    const std::string& session_key) {
  struct Locks {
    std::mutex mu;  // guards locks
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
  };
  // Initialised once even if first calls coincide. As it is not deleted, no destructor at exit
  // pulls the map away from a thread that is still syncing.
  static auto* t = new Locks;  // lives for the process
  // Held only for the lookup and released on return, so a long sync of one session doesn't hold up
  // another session's lock.
  std::lock_guard lock(t->mu);
  auto& l = t->locks[base::Trimmed(root_id) + ":" + base::Trimmed(session_key)];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// Takes the last exchange in stored order that has a time, which need not be the latest time. Zero
// means that no exchange has one, and a delta sync then has no point to start from.
base::Time LastExternalSyncTimestamp(const session::Session& s) {
  for (auto it = s.exchanges.rbegin(); it != s.exchanges.rend(); ++it) {
    if (!it->timestamp.IsZero()) return it->timestamp;
  }
  return {};
}

}  // namespace internal

json::value ToJson(const ImportExternalSessionOutput& v) {
  return json::object{{"session_key", v.session_key},
                      {"agent", v.agent},
                      {"agent_session_id", v.agent_session_id},
                      {"imported_count", v.imported_count}};
}

// Fields that are empty or zero are left out, but `success` is written either way. A failed id
// gives {"agent_session_id":"missing","success":false,"error":"..."}, and a successful import of 0
// exchanges has no imported_count.
json::value ToJson(const ImportExternalSessionsBatchItem& v) {
  json::object o{{"agent_session_id", v.agent_session_id}};
  base::json::PutIfNotEmpty(o, "session_key", v.session_key);
  base::json::PutIfNonZero(o, "imported_count", v.imported_count);
  o["success"] = v.success;
  base::json::PutIfNotEmpty(o, "error", v.error);
  base::json::PutIfNotEmpty(o, "error_code", v.error_code);
  base::json::PutIfNotEmpty(o, "error_detail", v.error_detail);
  base::json::PutIfNotEmpty(o, "error_path", v.error_path);
  base::json::PutIfNotEmpty(o, "error_operation", v.error_operation);
  return o;
}

json::value ToJson(const ImportExternalSessionsBatchOutput& v) {
  json::array items;
  for (const auto& item : v.items) items.push_back(ToJson(item));
  return json::object{{"items", std::move(items)}};
}

base::Result<std::shared_ptr<types::ExternalSessionImporter>>
Service::ResolveExternalSessionImporter(const std::string& agent) const {
  // Has to come before registry_ is used: a Service can be built with a null registry, and this
  // turns that into an error.
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  return registry_->GetExternalSessionImporter(base::Trimmed(agent));
}

// The importer supplies candidates and `judge` decides on each, in the importer's order, whichever
// of the two ways they arrive.
base::Result<std::vector<types::ExternalSessionSummary>> Service::ListExternalSessions(
    const base::Context& ctx, const ListExternalSessionsInput& in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(auto importer, ResolveExternalSessionImporter(in.agent));
  const std::string root_path = internal::NormalizeExternalSessionPath(root.root_path);
  const int limit = in.limit > 0 ? in.limit : 20;
  // The importer gets the root path as registered; the normalized form serves only the comparison
  // in `judge`. filter_bound stays false because `judge` does that check against the store.
  const types::ListExternalSessionsInput req{.root_path = root.root_path,
                                             .agent = in.agent,
                                             .before_time = in.before_time,
                                             .after_time = in.after_time,
                                             .limit = limit,
                                             .filter_bound = false};

  std::vector<types::ExternalSessionSummary> out;
  std::unordered_set<std::string> seen;
  // Judges one summary; false once the list is full.
  auto judge = [&](const types::ExternalSessionSummary& item) -> base::Result<bool> {
    // The id is noted before the other checks, so the first occurrence decides. If it is rejected
    // for its directory, a later one with the right directory is dropped too.
    if (!seen.insert(item.agent_session_id).second) return true;
    // Equality, not a prefix test: a session recorded in a subdirectory of the root isn't listed.
    if (internal::NormalizeExternalSessionPath(item.cwd) != root_path) return true;
    if (base::TrimSpace(item.first_user_text).starts_with(kNamingPromptForEmptyMessage)) {
      return true;
    }
    // Comes after the other checks, so the store is asked only about items that would otherwise be
    // listed.
    if (in.filter_bound) {
      VELNOR_ASSIGN_OR_RETURN(bool bound,
                              store->HasAgentBinding(ctx, in.agent, item.agent_session_id));
      if (bound) return true;
    }
    types::ExternalSessionSummary kept = item;
    kept.first_user_text = internal::StripExternalSessionPrefix(item.first_user_text);
    out.push_back(std::move(kept));
    // False already on the item that fills the list: with limit 3, the third kept item ends the
    // scan and nothing after it is looked at.
    return static_cast<int>(out.size()) < limit;
  };

  if (auto* streaming = dynamic_cast<types::StreamingExternalSessionImporter*>(importer.get())) {
    VELNOR_RETURN_IF_ERROR(streaming->ScanExternalSessions(ctx, req, judge));
    return out;
  }
  // One listing is fetched and judged. Nothing further is requested to replace the items `judge`
  // drops, so the result can be shorter than the limit.
  VELNOR_ASSIGN_OR_RETURN(types::ListExternalSessionsResult listed,
                          importer->ListExternalSessions(ctx, req));
  for (const auto& item : listed.items) {
    VELNOR_ASSIGN_OR_RETURN(bool go_on, judge(item));
    if (!go_on) break;
  }
  return out;
}

// Makes a new chat session on each call without looking for an existing binding, so importing one
// id twice gives two sessions. An error after Create returns without removing what is already
// stored.
base::Result<ImportExternalSessionOutput> Service::ImportExternalSession(
    const base::Context& ctx, const std::string& root_id, const std::string& agent,
    const std::string& agent_session_id) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(auto importer, ResolveExternalSessionImporter(agent));
  // No time bound and no cursor are set, so the request is for the whole record.
  VELNOR_ASSIGN_OR_RETURN(
      types::ImportedExternalSession imported,
      importer->ImportExternalSession(
          ctx,
          {.root_path = root.root_path, .agent = agent, .agent_session_id = agent_session_id}));
  VELNOR_ASSIGN_OR_RETURN(
      session::SessionPtr created,
      store->Create(
          ctx,
          {.type = "chat", .agent = agent, .name = internal::BuildImportedSessionName(imported)}));
  VELNOR_RETURN_IF_ERROR(
      internal::AppendImportedExchanges(ctx, store.get(), created->key, agent, imported.exchanges));
  // The count comes from the stored session, so it leaves out exchanges the filter dropped. It
  // serves both as the agent's position and as imported_count, which doesn't include the
  // subagents' exchanges.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr loaded, store->Get(ctx, created->key));
  const auto count = static_cast<int64_t>(loaded->exchanges.size());
  // This binds the session to the external one, which delta syncs depend on. The main record's
  // cursor isn't stored here; a delta sync stores the one it gets.
  VELNOR_RETURN_IF_ERROR(
      store->UpdateAgentState(ctx, created->key, agent, count, imported.agent_session_id));
  VELNOR_RETURN_IF_ERROR(
      internal::SyncImportedSubagentSessions(ctx, store.get(), *loaded, agent, imported.subagents));
  return ImportExternalSessionOutput{.session_key = created->key,
                                     .agent = agent,
                                     .agent_session_id = imported.agent_session_id,
                                     .imported_count = count};
}

// Fails as a whole only if no usable id is left. Otherwise each id gets an item in the order
// given, and an import that fails is noted in its item while the loop goes on. {"one", " one ",
// "", "missing"} gives two items.
base::Result<std::vector<ImportExternalSessionsBatchItem>> Service::ImportExternalSessionsBatch(
    const base::Context& ctx, const std::string& root_id, const std::string& agent,
    const std::vector<std::string>& agent_session_ids) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& raw : agent_session_ids) {
    std::string id = base::Trimmed(raw);
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return base::Unexpected(base::NewError("agent_session_ids are required"));
  std::vector<ImportExternalSessionsBatchItem> items;
  for (const auto& id : ids) {
    ImportExternalSessionsBatchItem item{.agent_session_id = id};
    auto done = ImportExternalSession(ctx, root_id, agent, id);
    if (done) {
      item.session_key = done->session_key;
      item.imported_count = done->imported_count;
      item.success = true;
    } else {
      item.error = done.error().Message();
      // The message is there for any failure; the code, detail, path and operation only when
      // Classify recognises the error.
      if (auto classified = apperr::Classify(done.error())) {
        item.error_code = classified->code;
        item.error_detail = classified->detail;
        item.error_path = classified->path;
        item.error_operation = classified->op;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Appends what the agent recorded outside this service. A delta asks for what came after the last
// timed exchange; `full` asks for everything and skips the part already taken in. A session
// without an agent, a binding or a timed exchange gives an empty result, not an error.
base::Result<ExternalSyncResult> Service::SyncExternalSessionDelta(const base::Context& ctx,
                                                                   const std::string& root_id,
                                                                   const std::string& session_key,
                                                                   bool full) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  auto sync_lock = internal::ExternalSessionSyncLock(root_id, session_key);
  // Taken before the session is read, so a second sync of it starts from the exchanges and cursor
  // the first one stored and doesn't append them again. Declared after sync_lock, so the mutex is
  // unlocked before the pointer to it goes.
  std::lock_guard hold(*sync_lock);
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, session_key));
  const std::string agent = session::InferAgentFromSession(s.get());
  if (agent.empty()) return ExternalSyncResult{};
  VELNOR_ASSIGN_OR_RETURN(std::optional<session::AgentBinding> binding,
                          store->FindAgentBinding(ctx, s->key, agent));
  if (!binding || base::Trimmed(binding->agent_session_id).empty()) return ExternalSyncResult{};
  const base::Time since = internal::LastExternalSyncTimestamp(*s);
  if (since.IsZero()) return ExternalSyncResult{};

  auto importer = ResolveExternalSessionImporter(agent);
  if (!importer) return base::Unexpected(importer.error());
  types::ImportExternalSessionInput req{
      .root_path = root.root_path, .agent = agent, .agent_session_id = binding->agent_session_id};
  if (!full) {
    req.after_timestamp = since;
    req.cursor = binding->ExternalCursor();
    // Lets the importer ask where reading of a given subagent stopped; an unknown id gives an
    // empty cursor. It holds ctx by reference, so it must not be called once this method has
    // returned.
    req.lookup_cursor =
        [&ctx, store, agent](const std::string& id) -> base::Result<types::ExternalSessionCursor> {
      VELNOR_ASSIGN_OR_RETURN(std::optional<session::AgentBinding> b,
                              store->FindAgentBindingByAgentSession(ctx, agent, id));
      if (!b) return types::ExternalSessionCursor{};
      return b->ExternalCursor();
    };
  }
  auto imported = (*importer)->ImportExternalSession(ctx, req);
  if (!imported) return base::Unexpected(imported.error());
  // A delta holds only new exchanges, so nothing is skipped. In a full read of 8 with position 5,
  // the last 3 are appended; with position 9, none.
  const size_t skip =
      full && binding->agent_ctx_seq > 0 ? static_cast<size_t>(binding->agent_ctx_seq) : 0;
  auto added =
      internal::AppendImportedExchanges(ctx, store.get(), s->key, agent, imported->exchanges, skip);
  if (!added) return base::Unexpected(added.error());
  int64_t total = *added;
  // Read again because the count must cover the new exchanges, and those a turn may have added
  // meanwhile, as the lock doesn't keep turns out.
  auto now = store->Get(ctx, s->key);
  if (!now) return base::Unexpected(now.error());
  if (total > 0) {
    std::string id = base::Trimmed(imported->agent_session_id);
    // An importer may leave the id blank; the bound one is kept so that the binding isn't emptied.
    if (id.empty()) id = binding->agent_session_id;
    auto stored = store->UpdateAgentState(ctx, s->key, agent,
                                          static_cast<int64_t>((*now)->exchanges.size()), id);
    if (!stored) return base::Unexpected(stored.error());
  }
  // Runs even if the main session gained nothing, since a subagent's record can grow on its own.
  auto subs =
      internal::SyncImportedSubagentSessions(ctx, store.get(), **now, agent, imported->subagents);
  if (!subs) return base::Unexpected(subs.error());
  total += *subs;
  // Stored last and even when nothing was added. If a step above fails, the old cursor remains for
  // the next sync.
  if (!imported->cursor.source_path.empty()) {
    auto stored = store->UpdateExternalSessionCursor(
        ctx, s->key, agent, imported->cursor.source_path, imported->cursor.offset,
        imported->cursor.mod_time_unix_nano);
    if (!stored) return base::Unexpected(stored.error());
  }
  if (total > 0) {
    base::Logf(
        "[session/sync] external delta imported root=%s session=%s agent=%s agent_session_id=%s "
        "count=%d",
        base::Trimmed(root_id), base::Trimmed(session_key), agent, binding->agent_session_id,
        total);
  }
  // `added` includes the subagents' exchanges, while the time is that of the main session alone.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr after, store->Get(ctx, s->key));
  return ExternalSyncResult{.added = total,
                            .last_exchange_at = internal::LastExternalSyncTimestamp(*after)};
}

}  // namespace velnor::usecase
