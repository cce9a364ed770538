// Auxiliary logs, the pending table of running turns' tool calls, and the compaction rules.
#include "server/internal/session/exchange_aux.h"

#include <boost/json.hpp>

#include <set>

#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

namespace types = agent::types;
using types::ToolCall;

namespace {
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Kind and raw type must match exactly, while the meta "source" is trimmed and compared without
// regard to case, so " UserShell " qualifies.
bool IsUserShell(const ToolCall& tc) {
  return tc.kind == types::kToolKindExecute && tc.raw_type == "commandExecution" &&
         !tc.meta.empty() &&
         base::EqualFold(base::TrimSpace(tc.meta.GetString("source")), "userShell");
}
}  // namespace

// ---- rules ----

ToolCall MergeToolCall(const ToolCall& base, const ToolCall& later) {
  // Works on a copy, so base stays as it was even when later overrides each of its fields.
  ToolCall r = base;
  if (!Blank(later.call_id)) r.call_id = later.call_id;
  if (!Blank(later.title)) r.title = later.title;
  if (!Blank(later.status)) r.status = later.status;
  if (!Blank(later.raw_type)) r.raw_type = later.raw_type;
  // Unlike the texts above, the kind is tested with empty(), so a kind made of spaces counts as
  // set.
  if (!later.kind.empty()) r.kind = later.kind;
  // Lists are replaced whole, not appended: five items updated with two leave two. An empty list
  // means "no change", so an update cannot clear the content or the locations.
  if (!later.content.empty()) r.content = later.content;
  if (!later.locations.empty()) r.locations = later.locations;
  if (!later.meta.empty()) {
    // Merging key by key lets an update carry just the meta it changes; keys it does not mention
    // keep their earlier values.
    later.meta.ForEach(
        [&](const std::string& k, const boost::json::value& v) { r.meta.Set(k, v); });
  }
  return r;
}

bool PreserveCommandExecutionContent(const ToolCall& tc) { return IsUserShell(tc); }

// Walks the items in order and spends the budget on text bytes. Items of other types cost nothing,
// but they are kept only while some budget is left.
std::vector<types::ToolCallContentItem> TruncateToolCallContent(
    const std::vector<types::ToolCallContentItem>& items, int64_t budget) {
  std::vector<types::ToolCallContentItem> out;
  if (budget <= 0 || items.empty()) return out;
  const int64_t marker_len = static_cast<int64_t>(kTruncatedMarker.size());
  int64_t left = budget;
  for (const auto& item : items) {
    // Tested before the item's type, so once the budget is spent exactly, later items of other
    // types are dropped too. With budget 8, "aaaa" and "bbbb" fit and whatever follows is left
    // out.
    if (left <= 0) break;
    if (item.type != "text") {
      out.push_back(item);
      continue;
    }
    int64_t len = static_cast<int64_t>(item.text.size());
    if (len <= left) {
      out.push_back(item);
      left -= len;
      continue;
    }
    types::ToolCallContentItem cut = item;
    // There is no room for the marker plus one byte of text, so the marker itself is cut: 10 bytes
    // left give its first 10 bytes, and 15 give the whole marker.
    if (left < marker_len + 1) {
      cut.text = std::string(kTruncatedMarker.substr(0, static_cast<size_t>(left)));
    } else {
      // Room for the marker is taken off first: 16 bytes left give end = 1, so one byte of text is
      // kept. The index stays inside the text because end < left < len here.
      size_t end = static_cast<size_t>(left - marker_len);
      // Never split a UTF-8 sequence: step back over continuation bytes.
      while (end > 0 && (static_cast<unsigned char>(item.text[end]) & 0xC0) == 0x80) --end;
      // Stepping back can reach 0, which leaves the bare marker. The result is at most left bytes
      // long, so the total stays within the budget.
      cut.text = item.text.substr(0, end) + std::string(kTruncatedMarker);
    }
    out.push_back(std::move(cut));
    // A cut item ends the list; items after it are not looked at, even those that cost nothing.
    break;
  }
  return out;
}

ToolCall CompactToolCall(const ToolCall& tc) {
  static constexpr std::string_view kKeepAll[] = {"task", "todo",   "edit",
                                                  "move", "delete", "ask_user"};
  // These kinds are returned untouched, meta "output" included. The comparison is exact, so "Edit"
  // does not match and loses its content.
  for (auto k : kKeepAll) {
    if (tc.kind == k) return tc;
  }
  ToolCall r = tc;
  if (PreserveCommandExecutionContent(tc)) {
    r.content = TruncateToolCallContent(tc.content, static_cast<int64_t>(kUserShellContentBudget));
  } else {
    r.content.clear();
  }
  // Erased for user-shell commands as well: their output reaches clients through the truncated
  // content, not through meta.
  r.meta.Erase("output");
  return r;
}

std::optional<ExchangeAux> CompactExchangeAux(const ExchangeAux& rec) {
  if (rec.tool_call) {
    ExchangeAux r = rec;
    r.tool_call = CompactToolCall(*rec.tool_call);
    // Only the thought's text goes; the other fields of the record, such as thought_id, stay.
    r.thought.clear();
    return r;
  }
  if (!rec.todo && !rec.plan && !rec.compact) return std::nullopt;
  return rec;
}

std::string InferCommandShellFromAux(const AuxBySeq& records) {
  std::string shell;
  // Ascending seqs, and list order within one: the last qualifying record wins.
  for (const auto& [seq, recs] : records) {
    for (const auto& rec : recs) {
      if (!rec.tool_call) continue;
      const ToolCall& tc = *rec.tool_call;
      if (!IsUserShell(tc)) continue;
      // The phase is trimmed but compared with case, so " final " counts and "Final" does not.
      if (base::TrimSpace(tc.meta.GetString("phase")) != "final") continue;
      std::string sh(base::TrimSpace(tc.meta.GetString("shell")));
      // A finished command without a shell name is skipped, so it cannot wipe out the name found
      // in an earlier record.
      if (sh.empty()) continue;
      shell = sh;
    }
  }
  return shell;
}

// ---- the auxiliary log ----

namespace {
base::Status CheckAuxRecord(const ExchangeAux& rec) {
  if (rec.seq <= 0) return base::Unexpected(base::NewError("aux seq required"));
  if (!rec.tool_call && Blank(rec.thought) && !rec.todo && !rec.plan && !rec.compact) {
    return base::Unexpected(base::NewError("aux content required"));
  }
  return {};
}
}  // namespace

base::Status Manager::AddExchangeAux(const base::Context&, std::string_view session_key,
                                     const ExchangeAux& rec) {
  if (Blank(session_key)) return base::Unexpected(base::NewError("session key required"));
  VELNOR_RETURN_IF_ERROR(CheckAuxRecord(rec));
  std::lock_guard lock(mu_);
  return AppendExchangeAuxLocked(session_key, rec);
}

// Checks and serializes the whole batch before taking the lock, so one bad record returns its
// error before anything is written.
base::Status Manager::AddExchangeAuxBatch(const base::Context&, std::string_view session_key,
                                          const std::vector<ExchangeAux>& recs) {
  if (Blank(session_key)) return base::Unexpected(base::NewError("session key required"));
  // An empty batch succeeds without touching the log, but a blank key has already been refused
  // above.
  if (recs.empty()) return {};
  std::string lines;
  for (const ExchangeAux& rec : recs) {
    VELNOR_RETURN_IF_ERROR(CheckAuxRecord(rec));
    // The newline goes between records and not after the last one, because the append gets its
    // text without a final newline, just as in the single-record case.
    if (!lines.empty()) lines.push_back('\n');
    lines += ExchangeAuxLine(rec);
  }
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::AuxPath(root_, session_key));
  return internal::AppendLogLine(root_, rel, std::move(lines));
}

// The caller must hold mu_ and must have checked the record; nothing is validated here except what
// AuxPath rejects in the key.
base::Status Manager::AppendExchangeAuxLocked(std::string_view key, const ExchangeAux& rec) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::AuxPath(root_, key));
  return internal::AppendLogLine(root_, rel, ExchangeAuxLine(rec));
}

// Returns the records in full, as GetFullToolCall needs them; the compact form is made one level
// up in LoadExchangeAuxLocked. The caller must hold mu_.
base::Result<std::vector<ExchangeAux>> Manager::LoadExchangeAuxEntriesLocked(std::string_view key,
                                                                             int64_t after_seq) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::AuxPath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::string content, internal::ReadLogOrEmpty(root_, rel));
  return internal::ParseExchangeAuxLog(content, after_seq);
}

base::Result<AuxBySeq> Manager::LoadExchangeAuxLocked(std::string_view key, int64_t after_seq) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<ExchangeAux> entries,
                          LoadExchangeAuxEntriesLocked(key, after_seq));
  AuxBySeq out;
  for (const auto& rec : entries) {
    // The map entry is created only once a record survives compaction, so a seq that holds nothing
    // but thoughts does not appear in the result.
    if (auto compact = CompactExchangeAux(rec)) out[rec.seq].push_back(std::move(*compact));
  }
  return out;
}

base::Result<AuxBySeq> Manager::GetExchangeAux(const base::Context&, std::string_view session_key,
                                               int64_t after_seq) {
  std::lock_guard lock(mu_);
  return LoadExchangeAuxLocked(session_key, after_seq);
}

// ---- pending tool calls ----

base::Status Manager::UpsertPendingExchangeAux(const base::Context&, std::string_view session_key,
                                               const ExchangeAux& rec) {
  // Session keys and call ids are trimmed before they index the table, so " k " and "k" reach the
  // same entry. The other methods on pending calls trim the same way.
  std::string key(base::TrimSpace(session_key));
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  // Records without an identifiable tool call are ignored with success, so a caller can pass on
  // its records without sorting them first.
  if (!rec.tool_call || Blank(rec.tool_call->call_id)) return {};
  std::string id(base::TrimSpace(rec.tool_call->call_id));
  std::lock_guard lock(mu_);
  auto& calls = pending_tool_calls_[key];
  auto it = calls.find(id);
  if (it != calls.end()) {
    // Updates accumulate: a later one with just a status and some output keeps the title and kind
    // received before.
    it->second = MergeToolCall(it->second, *rec.tool_call);
  } else {
    calls.emplace(id, *rec.tool_call);
  }
  return {};
}

namespace {

// What a secret answer is kept as: the agent gets the answer itself, the records never do.
constexpr std::string_view kMaskedAnswer = "********";

// The answer keys that name a question marked "isSecret" in the tool call's "questions": its
// id, its text, its header, or its place ("q_<index>").
std::set<std::string, std::less<>> SecretAnswerKeys(const ToolCall& call) {
  std::set<std::string, std::less<>> keys;
  const boost::json::value* questions = call.meta.Find("questions");
  if (questions == nullptr || !questions->is_array()) return keys;
  const boost::json::array& list = questions->get_array();
  for (size_t i = 0; i < list.size(); ++i) {
    const boost::json::object* q = list[i].if_object();
    if (q == nullptr) continue;
    const boost::json::value* secret = q->if_contains("isSecret");
    if (secret == nullptr || !secret->is_bool() || !secret->get_bool()) continue;
    // The index counts every element of the array, including those not marked secret, so a secret
    // third question yields "q_2".
    keys.insert("q_" + std::to_string(i));
    for (std::string_view field : {"id", "question", "header"}) {
      const boost::json::value* v = q->if_contains(field);
      if (v != nullptr && v->is_string() && !base::TrimSpace(v->get_string()).empty()) {
        // Stored trimmed because the answer keys are trimmed before they are looked up here, and
        // the lookup is exact.
        keys.insert(std::string(base::TrimSpace(v->get_string())));
      }
    }
  }
  return keys;
}

}  // namespace

// Completes a held question in memory; the log is not written here. Each check comes before the
// first change, so a refused call leaves the held tool call as it was.
base::Status Manager::MarkPendingAskUserAnswered(const base::Context&, std::string_view session_key,
                                                 std::string_view tool_call_id,
                                                 const std::map<std::string, std::string>& answers,
                                                 base::Time answered_at) {
  std::string key(base::TrimSpace(session_key));
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  std::string id(base::TrimSpace(tool_call_id));
  if (id.empty()) return base::Unexpected(base::NewError("tool call id required"));
  boost::json::object cleaned;
  for (const auto& [k, v] : answers) {
    std::string_view tk = base::TrimSpace(k), tv = base::TrimSpace(v);
    // A pair with a blank key or blank answer is dropped. If two keys become equal by trimming,
    // the later in map order wins: " a" sorts before "a", so the value of "a" stays.
    if (!tk.empty() && !tv.empty()) cleaned[tk] = tv;
  }
  if (cleaned.empty()) return base::Unexpected(base::NewError("answers required"));

  std::lock_guard lock(mu_);
  auto sit = pending_tool_calls_.find(key);
  if (sit == pending_tool_calls_.end()) {
    return base::Unexpected(base::NewError("pending tool call not found"));
  }
  auto it = sit->second.find(id);
  if (it == sit->second.end()) {
    return base::Unexpected(base::NewError("pending tool call not found"));
  }
  ToolCall& held = it->second;
  // An empty kind is let through, since the first update may not have named one; it is set to
  // ask_user below.
  if (!held.kind.empty() && held.kind != types::kToolKindAskUser) {
    return base::Unexpected(base::NewError("pending tool call is not ask_user"));
  }
  // Must run before the answers are stored in meta, because GetFullToolCall hands out the held
  // call as it is.
  const auto secret = SecretAnswerKeys(held);
  for (auto& kv : cleaned) {
    if (secret.contains(std::string_view(kv.key().data(), kv.key().size()))) {
      kv.value() = kMaskedAnswer;
    }
  }
  held.kind = types::kToolKindAskUser;
  held.status = "complete";
  held.meta.Set("answers", cleaned);
  // A zero time leaves "answeredAt" unset, or at the value it already had.
  if (!answered_at.IsZero()) held.meta.SetString("answeredAt", internal::TimeText(answered_at));
  return {};
}

// Drops all held calls of the session at once. The log is untouched, so calls recorded there can
// still be found by GetFullToolCall.
void Manager::ClearPendingExchangeAux(const base::Context&, std::string_view session_key) {
  std::string key(base::TrimSpace(session_key));
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  pending_tool_calls_.erase(key);
}

// Expects mu_ to be held and both arguments already trimmed, as the table is keyed by trimmed
// text. It returns a copy, which stays valid after the lock is released.
std::optional<ToolCall> Manager::PendingFullToolCallLocked(std::string_view key,
                                                           std::string_view id) const {
  auto sit = pending_tool_calls_.find(std::string(key));
  if (sit == pending_tool_calls_.end()) return std::nullopt;
  auto it = sit->second.find(std::string(id));
  if (it == sit->second.end()) return std::nullopt;
  return it->second;
}

base::Result<ToolCall> Manager::GetFullToolCall(const base::Context&, std::string_view session_key,
                                                std::string_view tool_call_id) {
  if (Blank(session_key)) return base::Unexpected(base::NewError("session key required"));
  std::string id(base::TrimSpace(tool_call_id));
  if (id.empty()) return base::Unexpected(base::NewError("tool call id required"));
  std::lock_guard lock(mu_);
  // A held call wins outright: the log is then not read, and the two are not merged.
  if (auto pending = PendingFullToolCallLocked(base::TrimSpace(session_key), id)) return *pending;
  VELNOR_ASSIGN_OR_RETURN(std::vector<ExchangeAux> entries,
                          LoadExchangeAuxEntriesLocked(session_key, 0));
  std::optional<ToolCall> result;
  for (const auto& rec : entries) {
    if (!rec.tool_call || base::TrimSpace(rec.tool_call->call_id) != id) continue;
    // Folds the updates in log order, so later fields win. Titles "first", "" and "third" end as
    // "third", while the blank one in between changes nothing.
    result = result ? MergeToolCall(*result, *rec.tool_call) : *rec.tool_call;
  }
  // A distinct error value, so callers can tell an unknown call from a failed read with
  // base::IsNotExist.
  if (!result) return base::Unexpected(base::kErrNotExist);
  return *result;
}

}  // namespace velnor::session
