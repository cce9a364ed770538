// The client's views of the stored sessions: one root's list with its pinned sessions and
// count, a session's children, the list over every root, and the search by name and content.
#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/strings.h"
#include "server/internal/session/exchange_aux.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

using Sessions = std::vector<session::SessionPtr>;

// Every session followed by its direct children, newest update first.
base::Result<Sessions> appendChildSessions(const base::Context& ctx, session::Manager& store,
                                           const Sessions& in) {
  // Space is reserved for the parents alone; the vector grows as children are added. The loop runs
  // over the input and not over this result, so children of children are never looked up.
  Sessions out;
  out.reserve(in.size());
  for (const auto& s : in) {
    out.push_back(s);
    // Just the parent key is set, so the limit and time bounds that picked the parents do not cut
    // their children. One failed lookup fails the whole call rather than giving a partial list.
    VELNOR_ASSIGN_OR_RETURN(Sessions children,
                            store.List(ctx, session::ListFilter{.parent_session_key = s->key}));
    // Children go directly behind their parent: A with children a1 and a2, then B, gives A, a1,
    // a2, B. A caller that needs the first parent's time must take it before this step.
    out.insert(out.end(), children.begin(), children.end());
  }
  return out;
}

// The keys keep the order of the sessions. A session whose key is blank is left out, so the result
// can be shorter than the input and must not be matched to it by index. The key itself is pushed
// untrimmed.
std::vector<std::string> pinnedSessionKeys(const Sessions& sessions) {
  std::vector<std::string> keys;
  keys.reserve(sessions.size());
  for (const auto& s : sessions) {
    if (!base::TrimSpace(s->key).empty()) keys.push_back(s->key);
  }
  return keys;
}

// Sets the shell of every command session from its auxiliary records. The store's records are
// shared and never change, so a command session is answered by a copy carrying the shell.
base::Status fillCommandShells(const base::Context& ctx, session::Manager& store,
                               Sessions& sessions) {
  for (auto& s : sessions) {
    // Other types are skipped before the auxiliary records are read, so a list without command
    // sessions costs no extra store calls.
    if (s->type != "command") continue;
    VELNOR_ASSIGN_OR_RETURN(session::AuxBySeq aux, store.GetExchangeAux(ctx, s->key, 0));
    std::string shell = session::InferCommandShellFromAux(aux);
    // The shared record is kept when it already carries the inferred shell. An inferred empty
    // shell still replaces a stored one that is not empty.
    if (shell == s->shell) continue;
    auto copy = std::make_shared<session::Session>(*s);
    copy->shell = std::move(shell);
    // The loop variable is a reference to the slot of the vector, so this swaps the pointer in the
    // caller's list while other holders of the record keep seeing the old one.
    s = std::move(copy);
  }
  return {};
}

// fillCommandShells over the list followed by the pinned sessions.
base::Status fillCommandShells(const base::Context& ctx, session::Manager& store, Sessions& list,
                               Sessions& pinned) {
  // A session found in both lists is looked up in each, since the first pass replaces pointers
  // only in its own vector.
  VELNOR_RETURN_IF_ERROR(fillCommandShells(ctx, store, list));
  return fillCommandShells(ctx, store, pinned);
}

std::vector<SessionSearchHit> mapSessionSearchHits(std::string_view root_id,
                                                   std::vector<session::SearchHit> hits) {
  std::vector<SessionSearchHit> out;
  out.reserve(hits.size());
  const std::string root = base::Trimmed(root_id);
  for (auto& h : hits) out.push_back({.root_id = root, .hit = std::move(h)});
  return out;
}

// A lower rank comes first. The type is trimmed here but compared as it stands in searchHitBefore,
// so "name" and " name" are different types of equal rank 0.
int sessionSearchMatchTypeRank(std::string_view match_type) {
  std::string_view t = base::TrimSpace(match_type);
  if (t == "name") return 0;
  if (t == "user") return 1;
  if (t == "reply") return 2;
  return 3;
}

// The order of the search across roots. Hits of one match type go by score, time, root and key;
// hits of different types by rank, and two different types of equal rank are not ordered.
bool searchHitBefore(const SessionSearchHit& x, const SessionSearchHit& y) {
  const session::SearchHit &a = x.hit, &b = y.hit;
  // The score counts only within one type: a "name" hit with score 1 still goes before a "user"
  // hit with score 9.
  if (a.match_type != b.match_type) {
    return sessionSearchMatchTypeRank(a.match_type) < sessionSearchMatchTypeRank(b.match_type);
  }
  if (a.match_score != b.match_score) return a.match_score > b.match_score;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (x.root_id != y.root_id) return x.root_id < y.root_id;
  return a.key < b.key;
}

}  // namespace

base::Result<ListSessionsOutput> Service::ListSessions(const base::Context& ctx,
                                                       const ListSessionsInput& in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(in.root_id));
  session::ListFilter filter{.before_time = in.before_time,
                             .after_time = in.after_time,
                             .top_level_only = in.top_level_only,
                             .limit = in.limit};
  ListSessionsOutput out;
  VELNOR_ASSIGN_OR_RETURN(out.sessions, store->List(ctx, filter));
  // The count keeps the time bounds and the top-level choice but drops the page limit, so it tells
  // how many sessions match and not how many this page holds.
  filter.limit = 0;
  VELNOR_ASSIGN_OR_RETURN(out.total_count, store->Count(ctx, filter));
  if (in.include_children) {
    // This comes after the count, so added children raise neither total_count nor the number of
    // parents the limit allowed, though the returned list may be longer than the limit.
    VELNOR_ASSIGN_OR_RETURN(out.sessions, appendChildSessions(ctx, *store, out.sessions));
  }
  // Neither the time bounds nor the limit apply here, so a pinned session is returned with a page
  // that does not itself reach it.
  VELNOR_ASSIGN_OR_RETURN(out.pinned_sessions,
                          store->ListPinned(ctx, {.top_level_only = in.top_level_only}));
  out.pinned_keys = pinnedSessionKeys(out.pinned_sessions);
  // Runs last so that the added children and the pinned sessions get their shells too. The copies
  // keep their keys, so pinned_keys stays valid.
  VELNOR_RETURN_IF_ERROR(fillCommandShells(ctx, *store, out.sessions, out.pinned_sessions));
  return out;
}

base::Result<ListSessionsOutput> Service::ListChildSessions(const base::Context& ctx,
                                                            const ListChildSessionsInput& in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  const std::string parent = base::Trimmed(in.parent_session_key);
  // A blank parent is refused before the store is asked, so the filter below always names a
  // parent.
  if (parent.empty()) return base::Unexpected(base::NewError("parent_session_key required"));
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(in.root_id));
  ListSessionsOutput out;
  VELNOR_ASSIGN_OR_RETURN(out.sessions, store->List(ctx, {.before_time = in.before_time,
                                                          .parent_session_key = parent,
                                                          .limit = in.limit}));
  VELNOR_RETURN_IF_ERROR(fillCommandShells(ctx, *store, out.sessions));
  return out;
}

base::Result<std::vector<SessionRootGroup>> Service::ListMultiRootSessions(const base::Context& ctx,
                                                                           int64_t limit_per_root) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  // Zero and negative limits both mean six top-level sessions for each root.
  if (limit_per_root <= 0) limit_per_root = 6;
  std::vector<SessionRootGroup> groups;
  for (const fs::RootInfo& root : registry_->ListRoots()) {
    VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root.id));
    SessionRootGroup g{.root_id = root.id, .root_name = root.name};
    VELNOR_ASSIGN_OR_RETURN(g.total_count, store->Count(ctx, {.top_level_only = true}));
    // A root without top-level sessions gives no group at all, rather than an empty one.
    if (g.total_count == 0) continue;
    VELNOR_ASSIGN_OR_RETURN(Sessions top,
                            store->List(ctx, {.top_level_only = true, .limit = limit_per_root}));
    // The store lists the newest update first, so the front is the latest. It is read from the
    // top-level sessions, so a child updated later does not move its group up.
    if (!top.empty()) g.latest_session_time = top.front()->updated_at;
    VELNOR_ASSIGN_OR_RETURN(g.sessions, appendChildSessions(ctx, *store, top));
    VELNOR_ASSIGN_OR_RETURN(g.pinned_sessions, store->ListPinned(ctx, {.top_level_only = true}));
    g.pinned_keys = pinnedSessionKeys(g.pinned_sessions);
    VELNOR_RETURN_IF_ERROR(fillCommandShells(ctx, *store, g.sessions, g.pinned_sessions));
    groups.push_back(std::move(g));
  }
  // Groups go newest first; those with equal times keep the order in which the registry lists
  // their roots.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.latest_session_time > b.latest_session_time;
  });
  return groups;
}

base::Result<std::vector<SessionSearchHit>> Service::SearchSessions(const base::Context& ctx,
                                                                    const std::string& root_id,
                                                                    const std::string& query,
                                                                    int limit, bool multi_root) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  // For one root the limit goes to the store as given, and the store's order of hits is kept.
  if (!multi_root) {
    VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
    VELNOR_ASSIGN_OR_RETURN(auto hits, store->Search(ctx, query, limit));
    return mapSessionSearchHits(root_id, std::move(hits));
  }
  // Zero or less gives 20, 30 stays 30, and 200 becomes 50.
  limit = limit <= 0 ? 20 : std::min(limit, 50);
  std::vector<SessionSearchHit> merged;
  for (const fs::RootInfo& root : registry_->ListRoots()) {
    VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root.id));
    // Each root is asked for the full limit, because the best hits may all lie in one root. The
    // cut to the limit has to wait until the merged hits are ordered.
    VELNOR_ASSIGN_OR_RETURN(auto hits, store->Search(ctx, query, limit));
    auto mapped = mapSessionSearchHits(root.id, std::move(hits));
    merged.insert(merged.end(), std::make_move_iterator(mapped.begin()),
                  std::make_move_iterator(mapped.end()));
  }
  // The order is not a strict weak order (two different match types of equal rank are
  // unordered), so the stable sort is an insertion sort, which is well defined for it.
  for (size_t i = 1; i < merged.size(); ++i) {
    // Each hit moves up while it belongs before its neighbour. From user 5, name 1, user 9, the
    // name hit moves to the front, then user 9 passes user 5 and stops behind the name hit: name
    // 1, user 9, user 5.
    for (size_t j = i; j > 0 && searchHitBefore(merged[j], merged[j - 1]); --j) {
      std::swap(merged[j], merged[j - 1]);
    }
  }
  if (merged.size() > static_cast<size_t>(limit)) merged.resize(limit);
  return merged;
}

boost::json::value ToJson(const SessionSearchHit& v) {
  boost::json::object o;
  if (!v.root_id.empty()) o["root_id"] = v.root_id;
  boost::json::value fields = session::ToJson(v.hit);
  // The fields of the hit are laid flat beside root_id and written after it, so a field of the
  // same name in the hit would win.
  for (auto& [k, val] : fields.as_object()) o[k] = std::move(val);
  return o;
}

}  // namespace velnor::usecase
