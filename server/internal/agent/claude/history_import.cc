// Importing one conversation Claude Code recorded: its exchanges, the subagents it started
// (with their own transcripts under <transcript>/subagents), the cursor that tells the next
// import whether anything changed, and the fork point of an agent turn.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <limits>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/internal/history.h"
#include "server/internal/agent/claude/internal/transcript.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;
namespace bj = boost::json;
namespace json = base::json;
namespace paths = base::paths;

namespace {

// The same prefix builds a subagent's own session id and its parent's, so the two compare equal:
// agent x becomes "claude-subagent:x" in both places. Changing it would orphan cursors that
// callers keep under the old ids.
constexpr std::string_view kSubagentPrefix = "claude-subagent:";

using Relations = std::map<std::string, ClaudeSubagentRelation>;

// Finds the subagents a transcript starts: the Agent and Task calls seen so far, and the
// results that name the agent id each call started.
class ClaudeRelationsParser final : public historycache::Parser<Relations> {
 public:
  // A call and its result stand on different lines, so calls are remembered in calls_ until a
  // later line names the agent they started. A line that does not parse is skipped without an
  // error, so one bad line does not lose the rest of the transcript.
  base::Status Feed(std::string_view line) override {
    auto entry = json::ParseObject(base::TrimSpace(line), {.allow_invalid_utf8 = true});
    if (!entry) return {};
    const bj::object* message = json::GetObject(*entry, "message");
    const bj::array* blocks = message == nullptr ? nullptr : json::GetArray(*message, "content");
    if (blocks != nullptr) {
      for (const auto& b : *blocks) {
        const auto* o = b.if_object();
        if (o == nullptr || !base::EqualFold(json::LooseString(*o, "type"), "tool_use")) continue;
        std::string name = base::ToLower(base::TrimSpace(json::LooseString(*o, "name")));
        if (name != "agent" && name != "task") continue;
        std::string id = TrimmedText(o, "id");
        const bj::object* input = json::GetObject(*o, "input");
        // The owner of the transcript is unknown here, so parent_agent_id stays empty until
        // ReadClaudeImportedSubagents fills it in.
        calls_[id] = ClaudeSubagentRelation{
            .parent_tool_call_id = id,
            // Without either, the result's agent type comes before the generic title.
            .title = base::FirstNonBlank(
                {TrimmedText(input, "description"), TrimmedText(input, "subagent_type")}),
            .model = TrimmedText(input, "model"),
        };
      }
    }
    const bj::object* result = json::GetObject(*entry, "toolUseResult");
    std::string agent_id = TrimmedText(result, "agentId");
    // Without an agent id there is nothing to link. Calls found on this line are already stored by
    // now, so the early return loses none of them.
    if (agent_id.empty()) return {};
    std::string tool_use_id;
    if (blocks != nullptr) {
      for (const auto& b : *blocks) {
        const auto* o = b.if_object();
        if (o != nullptr && base::EqualFold(json::LooseString(*o, "type"), "tool_result")) {
          tool_use_id = TrimmedText(o, "tool_use_id");
          // The first tool_result block decides which call is meant; later ones on the same line
          // are not looked at.
          break;
        }
      }
    }
    ClaudeSubagentRelation rel;
    // The call is copied and stays in the map, so another result for the same id still finds it.
    // With no such call, rel starts blank and its title and model come from the result alone.
    if (auto it = calls_.find(tool_use_id); it != calls_.end()) rel = it->second;
    rel.agent_id = agent_id;
    rel.parent_tool_call_id = tool_use_id;
    // Reached when the call had neither a description nor a subagent type. A call with empty input
    // and a result with agentType "Plan" gives "Plan"; without an agentType it gives "Subagent".
    if (rel.title.empty()) {
      rel.title = base::FirstNonBlank({TrimmedText(result, "agentType"), "Subagent"});
    }
    // The model asked for in the call wins over the one the result reports.
    if (rel.model.empty()) rel.model = TrimmedText(result, "resolvedModel");
    // If several results name the same agent, the last one read replaces the earlier ones.
    relations_[agent_id] = std::move(rel);
    return {};
  }
  Relations Snapshot() override { return relations_; }

 private:
  std::map<std::string, ClaudeSubagentRelation> calls_;  // by tool use id
  Relations relations_;                                  // by agent id
};

// One cache for the whole process, built on first use and shared by every importer in it.
historycache::Cache<Relations>& RelationsCache() {
  static historycache::Cache<Relations> cache;
  return cache;
}

}  // namespace

// A transcript's exchanges and its relations are cached separately. Both must be dropped together,
// or a full import would mix freshly read exchanges with old relations.
void ForgetCachedTranscript(const std::string& path) {
  ClaudeExchangeCache().Forget(path);
  RelationsCache().Forget(path);
}

// Returns the first non-blank agentId in the file. An empty string means the file holds no such id
// and the caller skips it, while an open, stat or read error fails the caller's whole import.
base::Result<std::string> InspectClaudeSubagentID(const std::string& path) {
  // Not blocking, so that a pipe put in place after the listing looked cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return base::Unexpected(apperr::Wrap("open", path, base::PathErr("open", path, errno)));
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that will be read even
  // if the path has been replaced since the open.
  if (::fstat(fd, &st) != 0) {
    // The error is built before the close, which may change errno.
    base::Error err = base::PathErr("stat", path, errno);
    ::close(fd);
    return base::Unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();  // not a transcript: ignored like a file without id
  }
  std::string id;
  base::Status read = ForEachJSONLLine(fd, path, [&](std::string_view line) -> base::Result<bool> {
    auto entry = json::ParseObject(base::TrimSpace(line), {.allow_invalid_utf8 = true});
    if (entry) id = TrimmedText(&*entry, "agentId");
    // True asks for the next line, so reading stops at the first id. Going on would let a later
    // line without an agentId blank it again.
    return id.empty();
  });
  ::close(fd);
  if (!read) return base::Unexpected(read.error());
  return id;
}

// The result is the caller's own copy, which it may change without touching the parser's state.
base::Result<Relations> CollectClaudeSubagentRelations(const std::string& path) {
  return RelationsCache().Read(path, [] { return std::make_unique<ClaudeRelationsParser>(); });
}

// Maps agent ids to the files in the folder, gathers relations from the main transcript and from
// each of those files, and keeps agents that have both a file and a relation. These are put in
// order, parents first, then read. An empty lookup_cursor means a full import: cached state is
// dropped and each file is compared with a blank cursor.
base::Result<std::vector<types::ImportedSubagentSession>> ReadClaudeImportedSubagents(
    const std::string& path, const types::LookupCursorFunc& lookup_cursor) {
  std::vector<types::ImportedSubagentSession> out;
  const std::string base_name = paths::Base(path);
  // The extension is cut off to get the folder's name: "/p/abc.jsonl" leads to "/p/abc/subagents".
  const std::string stem = paths::Join(
      {paths::Dir(path), base_name.substr(0, base_name.size() - paths::Ext(base_name).size())});
  const std::string dir = paths::Join({stem, "subagents"});
  auto entries = base::ReadDir(dir);
  if (!entries) {
    // A conversation that started no subagents may have no such folder, so its absence is an empty
    // result and not a failure.
    if (base::IsNotExist(entries.error())) return out;
    return base::Unexpected(apperr::Wrap("read_dir", dir, entries.error()));
  }
  std::map<std::string, std::string> files;  // agent id -> path
  for (const base::FileInfo& e : *entries) {
    if (e.is_dir || paths::Ext(e.name) != ".jsonl") continue;
    std::string file = paths::Join({dir, e.name});
    // Regular files only, as the listing takes them: opening a pipe would wait for a writer
    // and hold up every later import of this conversation.
    auto info = base::Stat(file);
    if (!info) {
      // A permission problem is reported, since skipping the file would silently lose a subagent.
      // Other stat errors, such as a file gone since the listing or a dangling link, just pass it
      // over.
      if (apperr::IsPermission(info.error()))
        return base::Unexpected(apperr::Wrap("stat", file, info.error()));
      continue;
    }
    if (!info->is_regular) continue;
    auto id = InspectClaudeSubagentID(file);
    if (!id) return base::Unexpected(id.error());
    // If two files carry the same agent id, the later one in the listing is used.
    if (!id->empty()) files[*id] = std::move(file);
  }
  if (files.empty()) return out;

  Relations relations;
  // The owner is the agent whose transcript is being read, or "" for the main conversation. When
  // two transcripts name the same agent, the one collected last sets its parent.
  auto collect = [&](const std::string& transcript, const std::string& owner) -> base::Status {
    auto found = CollectClaudeSubagentRelations(transcript);
    if (!found) return base::Unexpected(found.error());
    for (auto& [id, rel] : *found) {
      rel.parent_agent_id = owner;
      relations[id] = std::move(rel);
    }
    return {};
  };
  if (auto s = collect(path, ""); !s) return base::Unexpected(s.error());
  // Files that no result names are read too, but what they started is dropped below, because their
  // own agent is never emitted.
  for (const auto& [id, file] : files) {
    if (!lookup_cursor) ForgetCachedTranscript(file);
    if (auto s = collect(file, id); !s) return base::Unexpected(s.error());
  }
  // From here on each relation has an entry in files, which the lookup by agent id further down
  // relies on.
  std::erase_if(relations, [&](const auto& kv) { return !files.contains(kv.first); });

  // Parents first; relations whose parent never comes (absent, or in a cycle) are dropped.
  std::set<std::string> emitted;
  std::vector<ClaudeSubagentRelation> ordered;
  // Each round takes the relations whose parent was emitted in an earlier round. If the main
  // transcript started x and x started y, round one emits x and round two y. A round either
  // removes something or ends the loop.
  while (!relations.empty()) {
    std::vector<std::string> ready;
    // Ready ids are gathered first and erased afterwards, because erasing here would invalidate
    // the iterator of this loop.
    for (const auto& [id, rel] : relations) {
      if (rel.parent_agent_id.empty() || emitted.contains(rel.parent_agent_id)) ready.push_back(id);
    }
    // What is left waits on a parent that cannot come, for instance two agents that each name the
    // other.
    if (ready.empty()) break;
    for (const std::string& id : ready) {
      ordered.push_back(std::move(relations[id]));
      relations.erase(id);
      emitted.insert(id);
    }
  }

  for (const ClaudeSubagentRelation& rel : ordered) {
    const std::string session_id = std::string(kSubagentPrefix) + rel.agent_id;
    types::ExternalSessionCursor prev;
    if (lookup_cursor) {
      auto looked = lookup_cursor(session_id);
      if (!looked) return base::Unexpected(looked.error());
      prev = *looked;
    }
    const std::string& file = files[rel.agent_id];
    // The cursor is taken before the exchanges are read. Lines appended in between then leave the
    // stored cursor behind the file, so the next import reads it again.
    auto cursor = ExternalSessionFileCursor(file, prev);
    if (!cursor) return base::Unexpected(cursor.error());
    types::ImportedSubagentSession sub{
        .agent_session_id = session_id,
        .parent_agent_session_id =
            rel.parent_agent_id.empty() ? "" : std::string(kSubagentPrefix) + rel.parent_agent_id,
        .parent_tool_call_id = rel.parent_tool_call_id,
        .title = rel.title,
        .model = rel.model,
        .cursor = cursor->cursor,
        .unchanged = cursor->unchanged,
    };
    if (!cursor->unchanged) {
      // A changed subagent is returned whole, from its first line, whatever after_timestamp the
      // main import was given.
      auto exchanges = ReadClaudeImportedExchanges(file, {});
      if (!exchanges) return base::Unexpected(exchanges.error());
      sub.exchanges = *std::move(exchanges);
    }
    out.push_back(std::move(sub));
  }
  return out;
}

// ---- the importer's operations ----

base::Result<ClaudeSessionFile> Importer::FindSessionFile(const base::Context& ctx,
                                                          std::string_view id,
                                                          const std::string& root) {
  // The index is tried first because the scan has to walk the session files. Callers pass an
  // already normalized root.
  if (auto known = LookupSessionFile(id, root)) return *known;
  auto files = ScanSessionFiles(ctx, {.base_dir = BaseDir(),
                                      .root_path = root,
                                      .agent_name = AgentName(),
                                      .limit = std::numeric_limits<int64_t>::max()});
  if (!files) return base::Unexpected(files.error());
  // The whole scan is stored, not just the match, so later lookups of other sessions can skip the
  // walk.
  StoreSessionFiles(*files);
  for (const ClaudeSessionFile& f : *files) {
    if (f.agent_session_id == id) return f;
  }
  return base::Unexpected(base::NewError("external session not found"));
}

// The file is sought in three places, cheapest first: the index, the path in the caller's cursor,
// then the full walk.
base::Result<types::ImportedExternalSession> Importer::ImportExternalSession(
    const base::Context&, const types::ImportExternalSessionInput& in) {
  const std::string root = claudelib::NormalizeComparablePath(in.root_path);
  if (root.empty()) return base::Unexpected(base::NewError("root path required"));
  const std::string id = base::Trimmed(in.agent_session_id);
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));

  std::optional<ClaudeSessionFile> file = LookupSessionFile(id, root);
  if (!file && !base::TrimSpace(in.cursor.source_path).empty()) {
    // The file the caller imported before, wherever its project directory is.
    auto inspected = InspectClaudeSessionFile(in.cursor.source_path);
    // The cursor's path is just a hint. It counts if the file can be inspected, is a session and
    // carries the wanted id; otherwise the walk decides.
    if (inspected && *inspected && (*inspected)->agent_session_id == id) {
      StoreSessionFiles({**inspected});
      file = **inspected;
    }
  }
  if (!file) {
    // The walk is not the caller's to cut short: a half-done import helps no one.
    auto found = FindSessionFile(base::Background(), id, root);
    if (!found) return base::Unexpected(found.error());
    file = *std::move(found);
  }
  return ImportSessionFile(*file, in);
}

base::Result<types::ImportedExternalSession> Importer::ImportSessionFile(
    const ClaudeSessionFile& file, const types::ImportExternalSessionInput& in) {
  // A zero after_timestamp asks for a full import, so the file is parsed again from its first line
  // and not continued from cached state.
  if (in.after_timestamp.IsZero()) ForgetCachedTranscript(file.path);
  auto cursor = ExternalSessionFileCursor(file.path, in.cursor);
  if (!cursor) return base::Unexpected(cursor.error());
  types::ImportedExternalSession out{
      .agent = AgentName(),
      .agent_session_id = file.agent_session_id,
      .cwd = file.cwd,
      .cursor = cursor->cursor,
  };
  if (!cursor->unchanged) {
    auto exchanges = ReadClaudeImportedExchanges(file.path, in.after_timestamp);
    if (!exchanges) {
      base::Logf("[agent/claude/importer] import session read failed session_id=%s path=%s err=%v",
                 file.agent_session_id, file.path, exchanges.error());
      return base::Unexpected(exchanges.error());
    }
    out.exchanges = *std::move(exchanges);
  }
  // Subagents are examined even when the main transcript is unchanged, since their files can grow
  // on their own. A failure among them fails the whole import, so the caller does not store a
  // cursor for a partial result.
  auto subagents = ReadClaudeImportedSubagents(file.path, in.lookup_cursor);
  if (!subagents) {
    base::Logf("[agent/claude/importer] import subagents failed session_id=%s path=%s err=%v",
               file.agent_session_id, file.path, subagents.error());
    return base::Unexpected(subagents.error());
  }
  out.subagents = *std::move(subagents);
  return out;
}

base::Result<types::ResolveForkPointOutput> Importer::ResolveForkPointByAgentTurnIndex(
    const base::Context& ctx, const types::ResolveForkPointInput& in) {
  const std::string root = claudelib::NormalizeComparablePath(in.root_path);
  if (root.empty()) return base::Unexpected(base::NewError("root path required"));
  const std::string id = base::Trimmed(in.agent_session_id);
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));
  // Turns count from 1.
  if (in.agent_turn_index < 1) return base::Unexpected(base::NewError("agent turn index required"));
  // Unlike an import, this search runs under the caller's context.
  auto file = FindSessionFile(ctx, id, root);
  if (!file) return base::Unexpected(file.error());
  auto locators = ReadClaudeImportedExchangeLocators(file->path, {});
  if (!locators) return base::Unexpected(locators.error());
  // Turn n ends with the n-th agent reply; the user exchanges before it belong to it.
  int turns = 0;
  for (const ImportedExchangeLocator& l : *locators) {
    // The order of the two tests matters: user exchanges are skipped before the counter moves. For
    // agent, user, agent and index 2, the counter reaches 1 at the first reply, passes over the
    // user and stops at the last.
    if (l.exchange.role != "agent" || ++turns < in.agent_turn_index) continue;
    // A reply without a uuid is an error; taking a neighbouring message would fork the
    // conversation at another place.
    if (base::TrimSpace(l.claude_last_message_uuid).empty()) {
      return base::Unexpected(base::NewError("claude message uuid not found"));
    }
    return types::ResolveForkPointOutput{
        .kind = std::string(types::kForkPointClaudeMessageUUID),
        .agent_session_id = id,
        .claude_message_uuid = l.claude_last_message_uuid,
    };
  }
  return base::Unexpected(base::NewError("agent turn index out of range"));
}

}  // namespace velnor::agent::claude
