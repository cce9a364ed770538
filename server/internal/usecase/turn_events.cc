// The handler of a turn's agent events: paths rewritten to the root's form, reply text and
// thoughts collected, tool calls, plans, todo lists and compaction notices buffered as auxiliary
// records (stored when the turn ends, deduplicated), running tool calls kept in the store's
// pending table, the watcher told which files the agent writes, and the event forwarded.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/base/ids.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/session/exchange_aux.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase::internal {

namespace types = agent::types;

namespace {

// Names the events that, coming between two reply chunks, make the next chunk open a new
// paragraph. Handle uses the same test to decide which types last_event_type remembers, so a type
// added here changes both.
bool shapesReply(std::string_view type) {
  return type == types::kEventThoughtChunk || type == types::kEventToolCall ||
         type == types::kEventToolUpdate || type == types::kEventTodoUpdate ||
         type == types::kEventPlanUpdate || type == types::kEventCompactNotice;
}
}  // namespace

// Must be asked before the chunk is appended, since all three arguments describe the reply as it
// stands. An empty reply gets no break, and one trailing newline already counts as a break, so
// none is added after it.
std::string_view ReplyChunkBreak(bool reply_empty, bool ends_line,
                                 std::string_view last_event_type) {
  return !reply_empty && shapesReply(last_event_type) && !ends_line ? "\n\n" : "";
}

std::string AppendResponseChunk(std::string reply, std::string_view last_event_type,
                                std::string_view chunk) {
  reply += ReplyChunkBreak(reply.empty(), reply.ends_with("\n"), last_event_type);
  reply += chunk;
  return reply;
}

// trailing_newlines_ stands in for looking at the last character, because the text may already be
// in a file. The break goes through AppendRaw as well, so the counters include it.
void ReplyPieces::Append(std::string_view last_event_type, std::string_view chunk) {
  AppendRaw(ReplyChunkBreak(empty(), trailing_newlines_ > 0, last_event_type));
  AppendRaw(chunk);
}

void ReplyPieces::AppendRaw(std::string_view s) {
  if (s.empty()) return;
  newlines_ += std::count(s.begin(), s.end(), '\n');
  const size_t last = s.find_last_not_of('\n');
  // A piece made of newlines alone lengthens the run that was there; any other piece starts the
  // run afresh. After "a\n" the run is 1, "\n\n" makes it 3, and "b\n" then sets it to 2 - 0 - 1 =
  // 1.
  trailing_newlines_ = last == std::string_view::npos
                           ? trailing_newlines_ + static_cast<int64_t>(s.size())
                           : static_cast<int64_t>(s.size() - last - 1);
  size_ += s.size();
  // Created with the first non-empty piece, so a turn without reply text never makes one and Take
  // returns an empty result.
  if (!text_) text_ = std::make_shared<base::SpillText>(spill_dir_);
  // A failed append is logged and the turn goes on; the counters above already include the piece.
  if (auto st = text_->Append(s); !st) {
    base::Logf("[session] reply.spill.error dir=%s err=%v action=keep_in_memory", spill_dir_,
               st.error());
  }
}

// Gives what CurrentAssistantLine gives for the whole text, from the counters alone. For
// "A\n\nB\n" there are 3 newlines, 1 of them trailing, so the line is 3 - 1 + 1 = 3. When size and
// trailing run are equal the reply is empty or all newlines, and the line is 0.
int64_t ReplyPieces::CurrentLine() const {
  if (static_cast<int64_t>(size_) == trailing_newlines_) return 0;
  return newlines_ - trailing_newlines_ + 1;
}

// Hands the reply over in one of two forms: long_text when it went to a file, otherwise text. The
// object is then replaced by a fresh one, so counters and text are reset together and a second
// Take yields nothing.
ReplyPieces::Taken ReplyPieces::Take() {
  Taken out;
  if (text_ && text_->spilled()) {
    out.long_text = std::move(text_);
  } else if (text_) {
    // Held in memory alone (no larger than its bound): the text whole.
    auto whole = text_->ReadAll();
    if (whole) out.text = std::move(*whole);
  }
  *this = ReplyPieces();
  return out;
}

// Trailing newlines are dropped first, so the number is that of the last line holding text, not of
// the empty line after it.
int64_t CurrentAssistantLine(std::string_view reply) {
  while (!reply.empty() && reply.back() == '\n') reply.remove_suffix(1);
  if (reply.empty()) return 0;
  return static_cast<int64_t>(std::count(reply.begin(), reply.end(), '\n')) + 1;
}

// Differs from shapesReply in leaving out the thought chunk, which continues the run, and adding
// message chunk and message done. Without message done, thoughts at the very end of a turn would
// stay unflushed by this handler. Types not listed, such as recovery, leave the run open.
bool EndsThoughtRun(std::string_view type) {
  return type == types::kEventToolCall || type == types::kEventToolUpdate ||
         type == types::kEventPlanUpdate || type == types::kEventTodoUpdate ||
         type == types::kEventMessageDone || type == types::kEventMessageChunk ||
         type == types::kEventCompactNotice;
}

// The first non-empty chunk of a run creates the id and later chunks reuse it. The id is also
// written into the event, so the forwarded chunks and the record buffered by FlushThoughts carry
// the same one.
void CollectThoughtChunk(types::Event& ev, std::string* thought, std::string* thought_id) {
  if (ev.type != types::kEventThoughtChunk) return;
  auto* chunk = std::get_if<types::ThoughtChunk>(&ev.data);
  if (chunk == nullptr || chunk->content.empty()) return;
  if (thought_id->empty()) *thought_id = "thought-" + RandomHex(8);
  chunk->id = *thought_id;
  *thought += chunk->content;
}

std::string RandomHex(int n) {
  // A negative count would turn into a huge size_t in the cast below.
  if (n < 1) return "";
  // base::RandomHex aborts rather than fail, so the time fallback is never needed here.
  return base::RandomHex(static_cast<size_t>(n));
}

// Lays the newer state of one call over the older. A blank text field in the newer call counts as
// not sent and leaves the older value standing.
types::ToolCall MergeBufferedToolCall(const types::ToolCall& older, const types::ToolCall& newer) {
  types::ToolCall out = older;
  auto take = [](std::string& dst, const std::string& src) {
    if (!base::TrimSpace(src).empty()) dst = src;
  };
  take(out.call_id, newer.call_id);
  take(out.title, newer.title);
  take(out.status, newer.status);
  take(out.raw_type, newer.raw_type);
  if (!newer.kind.empty()) out.kind = newer.kind;
  // Content and locations are replaced as whole lists, never joined, so an update with one item
  // drops the older items.
  if (!newer.content.empty()) out.content = newer.content;
  if (!newer.locations.empty()) out.locations = newer.locations;
  if (!older.meta.empty() || !newer.meta.empty()) {
    base::json::Value meta = older.meta;
    // Meta merges key by key: the newer value wins, and keys found only in the older call survive.
    newer.meta.ForEach([&](const std::string& k, const boost::json::value& v) { meta.Set(k, v); });
    // A creation followed by an update under the same call id stays marked as the creation, though
    // the update's other meta values still win.
    if (older.meta.GetString("taskTool") == "TaskCreate" &&
        newer.meta.GetString("taskTool") == "TaskUpdate") {
      meta.SetString("taskTool", "TaskCreate");
    }
    out.meta = std::move(meta);
  }
  return out;
}

std::vector<session::ExchangeAux> DedupeExchangeAuxBuffer(
    const std::vector<session::ExchangeAux>& records) {
  // Walk newest to oldest, keeping (original index, record); then restore buffer order.
  std::vector<std::pair<size_t, session::ExchangeAux>> kept;
  // Holds indexes, not pointers, because kept may reallocate as it grows.
  std::map<std::string, size_t> call_pos;  // tool call id -> index into kept
  bool todo_kept = false;
  std::map<std::string, bool> plans, compacts;
  // The index is compared before it is decremented, so an empty buffer never enters the loop and
  // the unsigned index never wraps inside it.
  for (size_t i = records.size(); i-- > 0;) {
    const session::ExchangeAux& rec = records[i];
    std::string call_id = rec.tool_call ? base::Trimmed(rec.tool_call->call_id) : "";
    if (!call_id.empty()) {
      if (auto it = call_pos.find(call_id); it != call_pos.end()) {
        auto& k = kept[it->second].second;
        // The walk runs backwards, so the current record is the older one and the kept record the
        // newer. Swapping the arguments would let "running" overwrite "complete".
        if (k.tool_call) k.tool_call = MergeBufferedToolCall(*rec.tool_call, *k.tool_call);
        continue;
      }
    }
    bool is_todo = rec.todo.has_value() || (rec.tool_call && rec.tool_call->kind == "todo");
    if (is_todo) {
      if (todo_kept) continue;
      todo_kept = true;
    }
    if (rec.plan && !base::Trimmed(rec.plan->id).empty()) {
      // A failed emplace means that a newer plan with this id has been seen, so the current one is
      // dropped.
      if (!plans.emplace(base::Trimmed(rec.plan->id), true).second) continue;
    }
    if (rec.compact && !base::Trimmed(rec.compact->id).empty()) {
      if (!compacts.emplace(base::Trimmed(rec.compact->id), true).second) continue;
    }
    kept.emplace_back(i, rec);
    if (!call_id.empty()) call_pos[call_id] = kept.size() - 1;
  }
  std::vector<session::ExchangeAux> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

// Progress ticks of a task are left out of both the buffer and the pending table; Handle still
// forwards them.
bool ShouldPersistToolCallAux(const types::ToolCall& call) {
  return !(call.raw_type == "claude_task" && StringMeta(call.meta, "subtype") == "task_progress");
}

// Swaps an ask-user call for the full copy held by the manager. If there is no manager, no call
// id, a failed lookup or a stored call of another kind, the record comes back unchanged.
session::ExchangeAux HydratePendingToolCallAux(const base::Context& ctx, session::Manager* m,
                                               std::string_view session_key,
                                               session::ExchangeAux rec) {
  if (m == nullptr || !rec.tool_call || rec.tool_call->kind != types::kToolKindAskUser) return rec;
  std::string id = base::Trimmed(rec.tool_call->call_id);
  if (id.empty()) return rec;
  auto full = m->GetFullToolCall(ctx, session_key, id);
  if (full && full->kind == types::kToolKindAskUser) rec.tool_call = *full;
  return rec;
}

// A path the root cannot normalize is returned trimmed rather than dropped, so a file outside the
// root keeps its absolute path.
std::string NormalizeToolPath(const fs::RootInfo& root, std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return p;
  auto n = root.NormalizePath(p);
  return n ? *n : p;
}

namespace {

// Returns nothing when the reference needs no change, which lets NormalizeDiffTextPaths leave the
// text alone.
std::optional<std::string> normalizeDiffRef(const fs::RootInfo& root, std::string_view ref) {
  std::string r = base::Trimmed(ref);
  if (r.empty() || r == "/dev/null") return std::nullopt;
  std::string prefix;
  // The diff prefix is cut off before normalizing and put back after. With root /w/proj,
  // "a//w/proj/x.go" splits into "a/" and "/w/proj/x.go", and becomes "a/x.go".
  if (r.starts_with("a/") || r.starts_with("b/")) {
    prefix = r.substr(0, 2);
    r = r.substr(2);
  }
  std::string n = NormalizeToolPath(root, r);
  if (n == r || n.empty()) return std::nullopt;
  return prefix + n;
}

std::optional<std::string> normalizeDiffLine(const fs::RootInfo& root, std::string_view line) {
  if (line.starts_with("diff --git ")) {
    std::string_view rest = line.substr(11);
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view a = rest.substr(0, sp), b = rest.substr(sp + 1);
    auto na = normalizeDiffRef(root, a), nb = normalizeDiffRef(root, b);
    if (!na && !nb) return std::nullopt;
    // When only one side changes, the other is kept exactly as written.
    return "diff --git " + (na ? *na : std::string(a)) + " " + (nb ? *nb : std::string(b));
  }
  for (std::string_view marker : {"--- ", "+++ "}) {
    if (line.starts_with(marker)) {
      auto n = normalizeDiffRef(root, line.substr(4));
      if (!n) return std::nullopt;
      return std::string(marker) + *n;
    }
  }
  return std::nullopt;
}

}  // namespace

// Lines are joined again only if one was rewritten; otherwise the caller gets its text back byte
// for byte.
std::string NormalizeDiffTextPaths(const fs::RootInfo& root, std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::string(text);
  std::vector<std::string> lines = base::Split(text, "\n");
  bool changed = false;
  for (auto& l : lines) {
    if (auto n = normalizeDiffLine(root, l)) {
      l = std::move(*n);
      changed = true;
    }
  }
  return changed ? base::JoinStrings(lines, "\n") : std::string(text);
}

// Events without a tool call, or with no root given, pass through untouched. Rewriting first in
// Handle means that the buffer, the pending table and the forwarded event agree on the paths.
types::Event NormalizeAgentUpdatePaths(const fs::RootInfo* root, types::Event ev) {
  auto* call = std::get_if<types::ToolCall>(&ev.data);
  if (root == nullptr || call == nullptr) return ev;
  for (auto& loc : call->locations) loc.path = NormalizeToolPath(*root, loc.path);
  for (auto& item : call->content) {
    item.path = NormalizeToolPath(*root, item.path);
    if (item.type == "text") item.text = NormalizeDiffTextPaths(*root, item.text);
  }
  for (std::string_view key : {"filePath", "path"}) {
    const boost::json::value* v = call->meta.Find(key);
    // Only an existing string value is rewritten, so no meta key is added.
    if (v != nullptr && v->is_string()) {
      call->meta.SetString(key, NormalizeToolPath(*root, std::string_view(v->as_string())));
    }
  }
  return ev;
}

// Works on its own copy, so Handle can forward the compact call and still store the full one.
types::Event CompactAgentUpdate(types::Event ev) {
  if (ev.type != types::kEventToolCall && ev.type != types::kEventToolUpdate) return ev;
  if (auto* call = std::get_if<types::ToolCall>(&ev.data))
    ev.data = session::CompactToolCall(*call);
  return ev;
}

// The order of the cases matters. Absolute paths are only cleaned, and task worktree paths hang
// under the root directory even when the agent runs elsewhere. Other relative paths hang under the
// runtime directory, unless that is blank or the root itself, where they stay relative.
std::string RelatedFileRecordPath(std::string_view root_dir, std::string_view runtime_root,
                                  std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return p;
  if (base::paths::IsAbs(p)) return base::paths::Clean(p);
  if (base::paths::ToSlash(p).starts_with(".worktree/task-")) {
    return base::paths::Clean(base::paths::Join({root_dir, p}));
  }
  if (base::TrimSpace(runtime_root).empty() || base::TrimSpace(root_dir).empty() ||
      SameManagedDirPath(runtime_root, root_dir)) {
    return p;
  }
  return base::paths::Clean(base::paths::Join({runtime_root, p}));
}

std::string StringMeta(const base::json::Value& meta, std::string_view key) {
  return base::Trimmed(meta.GetString(key));
}

// A list of strings alone is returned verbatim, blanks and spaces included. Once another type is
// mixed in, the strings are trimmed and blank ones dropped. A missing key or a value that is no
// array gives an empty list.
std::vector<std::string> StringSliceMeta(const base::json::Value& meta, std::string_view key) {
  std::vector<std::string> out;
  const boost::json::value* v = meta.Find(key);
  if (v == nullptr || !v->is_array()) return out;
  const auto& arr = v->as_array();
  bool all_text = std::all_of(arr.begin(), arr.end(), [](const auto& e) { return e.is_string(); });
  for (const auto& e : arr) {
    if (!e.is_string()) continue;
    std::string_view s(e.as_string());
    if (all_text) {
      out.emplace_back(s);
    } else if (!base::TrimSpace(s).empty()) {
      out.emplace_back(base::TrimSpace(s));
    }
  }
  return out;
}

std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!base::TrimSpace(t).empty()) return base::Trimmed(t);
  }
  return "";
}

// The limit counts runes, not bytes, and the three dots come on top of it. A limit of 0 means no
// limit.
std::string TruncateRunes(std::string_view text, size_t n) {
  std::string t = base::Trimmed(text);
  if (n > 0 && base::RuneCount(t) > n) return std::string(base::TruncateRunes(t, n)) + "...";
  return t;
}

// Overwrites seq and line with the turn's current values. Handle therefore buffers before it
// appends a reply chunk, so that a record points at the line reached before that chunk.
void TurnEventHandler::Buffer(session::ExchangeAux rec) {
  rec.seq = state_->agent_seq;
  rec.line = state_->reply.CurrentLine();
  state_->buffered.push_back(std::move(rec));
}

// Text and id are cleared even when the thought was blank and not stored, so the next run gets an
// id of its own.
void TurnEventHandler::FlushThoughts() {
  if (!base::TrimSpace(state_->thought).empty()) {
    Buffer(session::ExchangeAux{.thought = state_->thought, .thought_id = state_->thought_id});
  }
  state_->thought.clear();
  state_->thought_id.clear();
}

void TurnEventHandler::Handle(const types::Event& raw) {
  types::Event ev = NormalizeAgentUpdatePaths(deps_.root, raw);
  // A Claude subagent's events belong to its child session; the parent keeps none of them.
  if (deps_.router != nullptr && deps_.router->Handle(base::Background(), ev)) return;
  const std::string& type = ev.type;
  // Comes before the event's own record is buffered, so a thought stands ahead of the tool call it
  // led to.
  if (EndsThoughtRun(type)) FlushThoughts();
  CollectThoughtChunk(ev, &state_->thought, &state_->thought_id);
  // Taken after CollectThoughtChunk, so that the copy carries the thought id.
  types::Event forward = CompactAgentUpdate(ev);

  if (type == types::kEventToolCall || type == types::kEventToolUpdate) {
    if (const auto* call = std::get_if<types::ToolCall>(&ev.data)) {
      if (call->IsWriteOperation() && deps_.watcher != nullptr) {
        for (const auto& p : call->GetAffectedPaths()) {
          std::string wp = RelatedFileRecordPath(deps_.root_dir, deps_.runtime_root, p);
          // A running call announces the write before it happens. The file is recorded for the
          // session on an update of whatever status, or at once when the first event already says
          // "complete".
          if (type == types::kEventToolCall && call->status == "running") {
            deps_.watcher->RecordPendingWrite(deps_.session_key, wp);
          }
          if (type == types::kEventToolUpdate || call->status == "complete") {
            deps_.watcher->RecordSessionFile(deps_.session_key, wp);
          }
        }
      }
      if (call->raw_type == "collabToolCall" && deps_.subagents.parent) {
        // A copy takes the call, so the handler's own input stays the same for the next event.
        SubagentSessionInput in = deps_.subagents;
        in.tool_call = *call;
        EnsureSubagentSessions(base::Background(), in);
      }
      if (ShouldPersistToolCallAux(*call)) {
        Buffer(session::ExchangeAux{.tool_call = *call});
        // The call is also upserted into the store while the turn runs, since the buffer lives
        // only in memory. The result is dropped, so a store error does not stop the event.
        if (deps_.manager != nullptr) {
          (void)deps_.manager->UpsertPendingExchangeAux(
              base::Background(), deps_.session_key,
              session::ExchangeAux{.seq = state_->agent_seq, .tool_call = *call});
        }
      }
    }
  } else if (type == types::kEventPlanUpdate) {
    if (const auto* plan = std::get_if<types::PlanUpdate>(&ev.data);
        plan && !base::TrimSpace(plan->content).empty()) {
      Buffer(session::ExchangeAux{.plan = *plan});
    }
  } else if (type == types::kEventTodoUpdate) {
    // An update without items, or with an empty list, is not buffered but still forwarded.
    if (const auto* todo = std::get_if<types::TodoUpdate>(&ev.data);
        todo && todo->items && !todo->items->empty()) {
      Buffer(session::ExchangeAux{.todo = *todo});
    }
  } else if (type == types::kEventCompactNotice) {
    if (const auto* c = std::get_if<types::CompactNotice>(&ev.data)) {
      Buffer(session::ExchangeAux{.compact = *c});
    }
  }

  // Whatever the agent sends besides another retry notice and the turn's end (which an agent
  // also sends for a turn it was told to stop) shows it at work again.
  if (type == types::kEventRecovery) {
    if (const auto* r = std::get_if<types::RecoveryStatus>(&ev.data)) {
      state_->agent_retry = r->message;
    }
  } else if (type != types::kEventMessageDone) {
    state_->agent_retry.clear();
  }

  if (type == types::kEventMessageChunk) {
    if (const auto* chunk = std::get_if<types::MessageChunk>(&ev.data)) {
      state_->reply_arrived = true;
      // last_event_type must still name the event before this chunk here, as the paragraph break
      // depends on it. Setting it afterwards makes directly following chunks join without a break.
      state_->reply.Append(state_->last_event_type, chunk->content);
      state_->last_event_type = type;
    }
  } else if (type == types::kEventMessageDone) {
    if (const auto* done = std::get_if<types::MessageDone>(&ev.data)) {
      state_->last_context_window = done->context_window;
      state_->last_token_usage = done->token_usage;
    }
  } else if (shapesReply(type)) {
    state_->last_event_type = type;
  }

  // Runs last, so the turn's state already includes the event when the callback sees it.
  if (deps_.on_update) deps_.on_update(forward);
}

}  // namespace velnor::usecase::internal
