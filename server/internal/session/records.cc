#include "server/internal/session/records.h"

#include <algorithm>
#include <string_view>

#include "lib/base/json_mapping.h"
#include "lib/base/json_text.h"

namespace velnor::session {

namespace json = boost::json;

const base::Error kErrSessionNotFound = base::NewError("session not found");

template <class V>
void Describe(V& v, Exchange& r) {
  v.Field("seq", r.seq);
  v.Field("role", r.role);
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("model_display_name", r.model_display_name);
  v.OmitEmpty("mode", r.mode);
  v.OmitEmpty("effort", r.effort);
  v.OmitEmpty("fast_service", r.fast_service);
  v.Field("content", r.content);
  v.OmitEmpty("token_usage", r.token_usage);
  v.Field("timestamp", r.timestamp);
}

template <class V>
void Describe(V& v, RelatedFile& r) {
  v.OmitEmpty("root_id", r.root_id);
  v.OmitEmpty("repo_path", r.repo_path);
  v.OmitEmpty("repo_name", r.repo_name);
  v.OmitEmpty("repo_kind", r.repo_kind);
  v.Field("path", r.path);
  v.OmitEmpty("head", r.head);
  v.Field("relation", r.relation);
  v.Field("created_by_session", r.created_by_session);
}

template <class V>
void Describe(V& v, RelatedWorktree& r) {
  v.Field("root_id", r.root_id);
  v.Field("path", r.path);
  v.OmitEmpty("branch", r.branch);
  v.OmitEmpty("head", r.head);
  v.Field("updated_at", r.updated_at);
}

template <class V>
void Describe(V& v, Session& r) {
  v.Field("key", r.key);
  v.Field("history_revision", r.history_revision);
  v.Field("type", r.type);
  v.OmitEmpty("parent_session_key", r.parent_session_key);
  v.OmitEmpty("parent_tool_call_id", r.parent_tool_call_id);
  v.OmitEmpty("source", r.source);
  v.OmitEmpty("task_id", r.task_id);
  v.OmitEmpty("agent_ctx_seq", r.agent_ctx_seq, {.type = "map[string]int"});
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("shell", r.shell);
  v.OmitEmpty("plan_mode", r.plan_mode);
  v.Field("name", r.name);
  v.Field("exchanges", r.exchanges);
  v.Field("related_files", r.related_files);
  v.OmitEmpty("related_worktree", r.related_worktree);
  v.Field("last_context_window", r.last_context_window);
  v.OmitEmpty("pinned_at", r.pinned_at);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.OmitEmpty("closed_at", r.closed_at);
}

template <class V>
void Describe(V& v, AgentBinding& r) {
  v.Field("session_key", r.session_key);
  v.Field("agent", r.agent);
  v.Field("agent_session_id", r.agent_session_id);
  v.Field("agent_ctx_seq", r.agent_ctx_seq);
  v.OmitEmpty("external_source_path", r.external_source_path);
  v.OmitEmpty("external_source_offset", r.external_source_offset);
  v.OmitEmpty("external_source_mtime_ns", r.external_source_mtime_ns);
}

template <class V>
void Describe(V& v, ExchangeAux& r) {
  v.Field("seq", r.seq);
  v.Field("line", r.line);
  v.OmitEmpty("toolcall", r.tool_call);
  v.OmitEmpty("thought", r.thought);
  v.OmitEmpty("thought_id", r.thought_id);
  v.OmitEmpty("todo", r.todo);
  v.OmitEmpty("plan", r.plan);
  v.OmitEmpty("compact", r.compact);
}

VELNOR_JSON_RECORD(Exchange);
VELNOR_JSON_RECORD(RelatedFile);
VELNOR_JSON_RECORD(RelatedWorktree);
VELNOR_JSON_RECORD(Session);
VELNOR_JSON_RECORD(AgentBinding);
VELNOR_JSON_RECORD(ExchangeAux);

namespace {
template <class Range>
json::array ArrayOf(const Range& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(ToJson(item));
  return a;
}
}  // namespace

// An exchange list is the array of its exchanges; reading one makes the array its first block.
json::value ToJson(const ExchangeList& v) { return ArrayOf(v); }

base::Status FromJson(const json::value& j, ExchangeList* out) {
  std::vector<Exchange> items;
  VELNOR_RETURN_IF_ERROR(base::json::Decode(j, &items));
  *out = std::move(items);
  return {};
}

json::value ToJson(const AuxBySeq& v) {
  json::object o;
  for (const auto& [seq, recs] : v) o[std::to_string(seq)] = ArrayOf(recs);
  return o;
}

std::string ExchangeLine(const Exchange& v) {
  std::string line;
  line.reserve(v.content.size() + v.content.size() / 8 + 256);
  (void)WriteExchangeLine(v, [&line](std::string_view piece) {
    line += piece;
    return base::Status();
  });
  return line;
}

base::Status WriteExchangeLine(const Exchange& v, const PieceSink& sink) {
  // A long text is written straight into the line: made into a JSON value first, a reply of
  // 100 MB would be held once more while the line is written.
  constexpr size_t kPiece = 1 << 20;
  if (v.content.size() < kPiece) return sink(base::json::Write(ToJson(v), {.escape_html = true}));
  const Exchange head{.seq = v.seq,
                      .role = v.role,
                      .agent = v.agent,
                      .model = v.model,
                      .model_display_name = v.model_display_name,
                      .mode = v.mode,
                      .effort = v.effort,
                      .fast_service = v.fast_service,
                      .token_usage = v.token_usage,
                      .timestamp = v.timestamp};
  const std::string rest = base::json::Write(ToJson(head), {.escape_html = true});
  // Every other string in the line is escaped, so this key with its empty text is found once.
  constexpr std::string_view kKey = "\"content\":";
  const size_t at = rest.find(std::string(kKey) + "\"\"");
  VELNOR_RETURN_IF_ERROR(sink(std::string_view(rest).substr(0, at + kKey.size() + 1)));
  const std::string_view text = v.content;
  std::string quoted;
  for (size_t i = 0; i < text.size();) {
    // A piece ends before a character's first byte, so each is escaped as it is in the whole.
    size_t end = std::min(text.size(), i + kPiece);
    size_t cut = end;
    while (cut > i && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut > i) end = cut;
    quoted.clear();
    base::json::AppendQuoted(&quoted, text.substr(i, end - i), /*escape_html=*/true);
    VELNOR_RETURN_IF_ERROR(sink(std::string_view(quoted).substr(1, quoted.size() - 2)));
    i = end;
  }
  return sink(std::string_view(rest).substr(at + kKey.size() + 1));
}

std::string ExchangeAuxLine(const ExchangeAux& v) {
  return base::json::Write(ToJson(v), {.escape_html = true});
}

// ---- ExchangeList ----

ExchangeList::ExchangeList(std::vector<Exchange> items) : head_(items.size()), size_(items.size()) {
  for (const auto& e : items) max_seq_ = std::max(max_seq_, e.seq);
  if (!items.empty()) blocks_.push_back(std::make_shared<const Block>(std::move(items)));
}

void ExchangeList::push_back(Exchange e) {
  max_seq_ = std::max(max_seq_, e.seq);
  // Blocks never change once made (another list may be reading them): the last one is copied.
  auto block = std::make_shared<Block>();
  block->reserve(kBlock);
  if ((size_ - head_) % kBlock != 0) {
    *block = *blocks_.back();
    blocks_.pop_back();
  }
  block->push_back(std::move(e));
  blocks_.push_back(std::move(block));
  ++size_;
}

bool operator==(const ExchangeList& a, const ExchangeList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velnor::session
