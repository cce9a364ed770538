// Importing one session the Codex program recorded: finding its file, the cursor that tells the
// next sync whether anything changed, the subagent threads it spawned (with the spawn call
// that started each), and the user-turn count at which a fork of an agent turn cuts.
#include <boost/json.hpp>

#include <limits>
#include <set>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/importer.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/historycache/historycache.h"

namespace velnor::agent::codex {

namespace bj = boost::json;
namespace json = base::json;

namespace {

using Relations = std::map<std::string, CodexSpawnRelation>;

// The order of the arguments is their precedence. Blank means empty or only whitespace, and the
// chosen text is returned untrimmed. When all are blank the result is "".
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

// For payload fields whose value is a string that itself holds JSON, such as a call's arguments.
// Text that does not parse, or parses to something other than an object, gives nullopt.
std::optional<bj::object> DecodeObjectText(const bj::value* v) {
  auto parsed = json::Parse(AsString(v), {.allow_invalid_utf8 = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// The spawn_agent calls of a parent file and the outputs that name the thread each started.
class CodexRelationsParser final : public historycache::Parser<Relations> {
 public:
  // Takes one line at a time. A call and its output are on different lines, so the call's title
  // waits in pending_ until the output names the thread. Lines that do not parse or do not matter
  // are skipped with an OK status, so one damaged line does not lose the relations of the rest.
  base::Status Feed(std::string_view line) override {
    auto entry = json::ParseObject(base::TrimSpace(line), {.allow_invalid_utf8 = true});
    if (!entry || AsString(entry->if_contains("type")) != "response_item") return {};
    const bj::object* payload = json::GetObject(*entry, "payload");
    if (payload == nullptr) return {};
    const std::string_view type = AsString(payload->if_contains("type"));
    if (type == "function_call" && AsString(payload->if_contains("name")) == "spawn_agent") {
      const std::string id = base::Trimmed(AsString(payload->if_contains("call_id")));
      auto args = DecodeObjectText(payload->if_contains("arguments"));
      // Both views point into args, which therefore has to live until FirstNonBlank has copied the
      // text it picks.
      std::string_view agent_type = args ? AsString(args->if_contains("agent_type")) : "";
      std::string_view message = args ? AsString(args->if_contains("message")) : "";
      // Without an agent type the message serves as title: {"message":"deeper"} gives "deeper".
      // Arguments that cannot be decoded give "Subagent", so a pending title is never blank.
      pending_[id] = FirstNonBlank({agent_type, message, "Subagent"});
    } else if (type == "function_call_output") {
      const std::string id = base::Trimmed(AsString(payload->if_contains("call_id")));
      auto p = pending_.find(id);
      // Outputs of other tools have the same record type and end here, because only spawn_agent
      // calls are entered in pending_.
      if (p == pending_.end()) return {};
      auto out = DecodeObjectText(payload->if_contains("output"));
      if (!out) return {};
      const std::string agent_id = base::Trimmed(AsString(out->if_contains("agent_id")));
      // An output that names no agent records nothing. The pending entry stays, so a later output
      // with the same call id can still complete it.
      if (agent_id.empty()) return {};
      std::string nickname = base::Trimmed(AsString(out->if_contains("nickname")));
      // Keyed by the child thread, so that a subagent can be looked up by its own id. The nickname
      // from the output wins over the title taken from the call, and a later output for the same
      // thread replaces the entry.
      relations_[agent_id] = {.parent_tool_call_id = id,
                              .title = nickname.empty() ? p->second : nickname};
    }
    return {};
  }
  // Returns a copy, so the parser can be fed more lines afterwards without changing a result
  // already handed out.
  Relations Snapshot() override { return relations_; }

 private:
  std::map<std::string, std::string> pending_;  // call id to the pending title
  // Child thread id to the call that spawned it and its title.
  Relations relations_;
};

// Created on first use and deliberately never deleted, so no destructor runs at program exit while
// other code might still use the cache.
historycache::Cache<Relations>& RelationsCache() {
  static auto* cache = new historycache::Cache<Relations>();
  return *cache;
}

}  // namespace

// The factory supplies a parser with empty pending_ and relations_ for a file that has to be read
// from its start.
base::Result<Relations> ReadCodexSpawnRelations(const std::string& path) {
  return RelationsCache().Read(path, [] { return std::make_unique<CodexRelationsParser>(); });
}

// Exchanges and spawn relations are cached separately under the same path. Both are dropped
// together, so that freshly read exchanges are not combined with relations from an earlier state
// of the file.
void ForgetCodexCachedFile(const std::string& path) {
  ForgetCodexHistoryFile(path);
  RelationsCache().Forget(path);
}

// Each agent locator closes a turn with the user locators gathered since the one before: user,
// agent, user, user, agent gives two turns with one and two users. An agent with no user before it
// still makes a turn, users at the end without a reply make none, and other roles are passed over.
std::vector<ImportedTurn> BuildImportedTurns(const std::vector<ImportedExchangeLocator>& locators) {
  std::vector<ImportedTurn> turns;
  std::vector<ImportedExchangeLocator> users;
  for (const ImportedExchangeLocator& l : locators) {
    if (l.exchange.role == "user") {
      users.push_back(l);
    } else if (l.exchange.role == "agent") {
      turns.push_back({.users = std::move(users), .agent = l});
      // A moved-from vector has an unspecified content, so it is cleared before the next turn
      // gathers into it.
      users.clear();
    }
  }
  return turns;
}

base::Result<types::ImportedExternalSession> Importer::ImportExternalSession(
    const base::Context& ctx, const types::ImportExternalSessionInput& in) {
  (void)ctx;  // the full scan below runs to its end: it fills the index for later imports
  const std::string root = NormalizeComparablePath(in.root_path);
  if (root.empty()) return base::Unexpected(base::NewError("root path required"));
  const std::string id = base::Trimmed(in.agent_session_id);
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));

  // The cheapest way comes first: the index, then the path in the caller's cursor, and last a scan
  // of everything.
  std::optional<CodexSessionFile> file = LookupSessionFile(id, root);
  if (!file && !in.cursor.source_path.empty()) {
    auto inspected = InspectCodexSessionFile(in.cursor.source_path);
    // The file at the remembered path may be unreadable, no session, or hold another session by
    // now. None of these is an error here: the search goes on with the full scan.
    if (inspected && *inspected && (*inspected)->agent_session_id == id) {
      // The index gets a copy, so this has to come before the move on the next line.
      StoreSessionFiles({**inspected});
      file = std::move(**inspected);
    }
  }
  if (!file) {
    auto all = ScanAll(base::Background());
    if (!all) return base::Unexpected(all.error());
    for (CodexSessionFile& f : *all) {
      // The id alone decides, so a session recorded in a directory other than root is imported
      // too. ResolveForkPointByAgentTurnIndex is stricter and also compares the directory.
      if (f.agent_session_id == id) {
        file = std::move(f);
        break;
      }
    }
    if (!file) return base::Unexpected(base::NewError("external session not found"));
  }
  return ImportSessionFile(*file, in);
}

base::Result<types::ImportedExternalSession> Importer::ImportSessionFile(
    const CodexSessionFile& file, const types::ImportExternalSessionInput& in) {
  // A zero time asks for a full import, which has to read from the start of the file. A delta
  // import keeps the cached state and continues from it.
  if (in.after_timestamp.IsZero()) ForgetCodexCachedFile(file.path);
  // Taken before the exchanges are read: lines appended in between are then not covered by the
  // stored cursor, and the next sync looks at the file again.
  auto cursor = ExternalSessionFileCursor(file.path, in.cursor);
  if (!cursor) return base::Unexpected(cursor.error());
  types::ImportedExternalSession out{
      .agent = AgentName(),
      .agent_session_id = file.agent_session_id,
      .cwd = file.cwd,
      .title = file.title,
  };
  // An unchanged file gives empty exchanges, but the subagents below are still visited, since
  // their files change independently of this one.
  if (!cursor->unchanged) {
    auto exchanges = ReadCodexImportedExchanges(file.path, in.after_timestamp);
    if (!exchanges) {
      base::Logf("[agent/codex/importer] import session read failed session_id=%s path=%s err=%v",
                 file.agent_session_id, file.path, exchanges.error());
      return base::Unexpected(exchanges.error());
    }
    out.exchanges = std::move(*exchanges);
  }
  auto subagents = ReadImportedSubagents(file, in.lookup_cursor);
  if (!subagents) return base::Unexpected(subagents.error());
  out.subagents = std::move(*subagents);
  out.cursor = cursor->cursor;
  return out;
}

base::Result<std::vector<types::ImportedSubagentSession>> Importer::ReadImportedSubagents(
    const CodexSessionFile& file, const types::LookupCursorFunc& lookup_cursor) {
  auto listed = SortedSessionJSONLFiles(BaseDir());
  if (!listed) return base::Unexpected(listed.error());
  const std::string cwd = NormalizeComparablePath(file.cwd);
  std::map<std::string, CodexSessionFile> candidates;
  for (const SessionFileCandidate& c : *listed) {
    auto inspected = InspectCodexSessionFile(c.path);
    if (!inspected) return base::Unexpected(inspected.error());
    // Only sessions from the same directory as the parent qualify, compared in normalized form.
    // Files that hold no session are passed over, while a file that fails to be inspected fails
    // the import.
    if (!*inspected || NormalizeComparablePath((*inspected)->cwd) != cwd) continue;
    candidates.insert_or_assign((*inspected)->agent_session_id, std::move(**inspected));
  }

  std::vector<types::ImportedSubagentSession> out;
  // A candidate is taken only once its parent is in here. Starting with the imported session
  // limits the result to its descendants, and orphans never get in.
  std::set<std::string> seen{file.agent_session_id};
  std::map<std::string, Relations> relations;  // by parent id, read once per import
  // Candidates come in id order, so a child may precede its parent. With B a child of P and A a
  // child of B, the first pass skips A and takes B, the second takes A, and the third takes
  // nothing and ends the loop. Parents thus stand before their children in out.
  for (bool took = true; took;) {
    took = false;
    for (const auto& [id, sub] : candidates) {
      if (id == file.agent_session_id || seen.contains(id) ||
          !seen.contains(sub.parent_agent_session_id)) {
        continue;
      }
      types::ExternalSessionCursor prev;
      if (lookup_cursor) {
        auto looked = lookup_cursor(id);
        if (!looked) return base::Unexpected(looked.error());
        prev = *looked;
      }
      auto cursor = ExternalSessionFileCursor(sub.path, prev);
      if (!cursor) return base::Unexpected(cursor.error());
      // Without a lookup function there is no earlier state to compare with, so the subagent is
      // read afresh. Its own children are handled later, so their relations are read after this
      // too.
      if (!lookup_cursor) ForgetCodexCachedFile(sub.path);
      std::vector<types::ImportedExchange> exchanges;
      if (!cursor->unchanged) {
        // No time bound is passed: a changed subagent is returned with its whole history, unlike
        // the main session, which honours after_timestamp.
        auto read = ReadCodexImportedExchanges(sub.path, base::Time());
        if (!read) return base::Unexpected(read.error());
        exchanges = std::move(*read);
      }
      const std::string& parent = sub.parent_agent_session_id;
      auto rel_it = relations.find(parent);
      if (rel_it == relations.end()) {
        // The lookup with at cannot miss: the parent is in seen, and everything there except the
        // imported session came from candidates.
        const std::string& parent_path =
            parent == file.agent_session_id ? file.path : candidates.at(parent).path;
        auto read = ReadCodexSpawnRelations(parent_path);
        if (!read) return base::Unexpected(read.error());
        rel_it = relations.emplace(parent, std::move(*read)).first;
      }
      // Stays empty when no spawn output named this thread. The subagent is still returned,
      // because its own file states its parent.
      CodexSpawnRelation rel;
      if (auto r = rel_it->second.find(id); r != rel_it->second.end()) rel = r->second;
      // Direct children get an empty parent id, deeper ones their parent's. A relation that was
      // found always has a title, so the role and the first user text count only when there is
      // none.
      out.push_back({
          .agent_session_id = id,
          .parent_agent_session_id = parent == file.agent_session_id ? "" : parent,
          .parent_tool_call_id = rel.parent_tool_call_id,
          .title = FirstNonBlank(
              {sub.agent_nickname, rel.title, sub.agent_role, sub.first_user_text, "Subagent"}),
          .exchanges = std::move(exchanges),
          .cursor = cursor->cursor,
          .unchanged = cursor->unchanged,
      });
      seen.insert(id);
      took = true;
    }
  }
  return out;
}

base::Result<types::ResolveForkPointOutput> Importer::ResolveForkPointByAgentTurnIndex(
    const base::Context& ctx, const types::ResolveForkPointInput& in) {
  const std::string root = NormalizeComparablePath(in.root_path);
  if (root.empty()) return base::Unexpected(base::NewError("root path required"));
  const std::string id = base::Trimmed(in.agent_session_id);
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));
  // Turn numbers start at 1. This check also keeps the cast and the index minus one below from
  // wrapping around.
  if (in.agent_turn_index < 1) return base::Unexpected(base::NewError("agent turn index required"));

  std::optional<CodexSessionFile> file = LookupSessionFile(id, root);
  if (!file) {
    auto all = ScanAll(ctx);
    if (!all) return base::Unexpected(all.error());
    for (CodexSessionFile& f : *all) {
      if (f.agent_session_id == id && NormalizeComparablePath(f.cwd) == root) {
        file = std::move(f);
        break;
      }
    }
    if (!file) return base::Unexpected(base::NewError("external session not found"));
  }
  // Read without a time bound, because turns are counted from the beginning of the session.
  auto locators = ReadCodexImportedExchangeLocators(file->path, base::Time());
  if (!locators) return base::Unexpected(locators.error());
  std::vector<ImportedTurn> turns = BuildImportedTurns(*locators);
  // Turns removed by a rollback and a last user message without a reply are not in turns, so an
  // index that once was valid can be out of range later.
  if (static_cast<size_t>(in.agent_turn_index) > turns.size()) {
    return base::Unexpected(base::NewError("agent turn index out of range"));
  }
  return types::ResolveForkPointOutput{
      .kind = std::string(types::kForkPointCodexUserOrdinal),
      .agent_session_id = id,
      .codex_user_ordinal = turns[in.agent_turn_index - 1].agent.codex_user_count_after,
  };
}

}  // namespace velnor::agent::codex
