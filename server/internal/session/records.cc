/*
 * Maps the session records to JSON and back, writes exchanges as stored lines, and answers
 * questions about an exchange's text wherever it lies. Each record's keys are listed once in a
 * Describe template, and the conversions are built on that list. An exchange holds its text either
 * in content or, once stored and long, in content_in_log, so the text functions branch on that
 * pointer and walk a log text in pieces. Line writing meets in WriteExchangeLine, which hands a
 * line to a sink. The last part is the shared-block list that lets copied sessions share their
 * exchanges.
 */
#include "server/internal/session/records.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "lib/base/json_mapping.h"
#include "lib/base/json_text.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace velnor::session {

namespace json = boost::json;

const base::Error kErrSessionNotFound = base::NewError("session not found");

// The order of the calls is the order of the keys in the stored line, so moving one changes the
// format. content_in_log is not listed: a reader of the JSON sees only the text.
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
  // Written even when empty. WriteExchangeLine looks for this key with an empty text to find where
  // a long text goes, so it cannot become an OmitEmpty key.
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
  // The key has no underscore although the field has one; lines already stored carry it this way.
  v.OmitEmpty("toolcall", r.tool_call);
  v.OmitEmpty("thought", r.thought);
  v.OmitEmpty("thought_id", r.thought_id);
  v.OmitEmpty("todo", r.todo);
  v.OmitEmpty("plan", r.plan);
  v.OmitEmpty("compact", r.compact);
}

// An exchange whose text lies in the log is written with the text read back (the readers of the
// JSON form need it whole); a failed read is logged and gives an empty text.
json::value ToJson(const Exchange& v) {
  if (!v.content_in_log) return base::json::RecordValue(v);
  // The caller's exchange is const and may be shared with other lists, so the text is filled into
  // a copy.
  Exchange whole = v;
  whole.content_in_log.reset();
  auto text = v.content_in_log->Read();
  if (!text) {
    base::Logf("[session/store] content.read.error seq=%d err=%v", v.seq, text.error());
  } else {
    whole.content = std::move(*text);
  }
  return base::json::RecordValue(whole);
}

// Describe does not name content_in_log, so the text read goes into content, however long it is.
base::Status FromJson(const json::value& j, Exchange* out) {
  return base::json::ReadRecord(j, out, "value of type Exchange");
}

// Compares the cheap fields first, so a text in the log is read only when all of them agree. The
// two text members are left out of the tie because the same text may lie in memory on one side and
// in the log on the other. A field added to Exchange must be added here too.
bool operator==(const Exchange& a, const Exchange& b) {
  auto fields = [](const Exchange& e) {
    return std::tie(e.seq, e.role, e.agent, e.model, e.model_display_name, e.mode, e.effort,
                    e.fast_service, e.token_usage, e.timestamp);
  };
  return fields(a) == fields(b) && ContentEquals(a, b);
}

base::Result<std::string> ContentText(const Exchange& ex) {
  if (ex.content_in_log) return ex.content_in_log->Read();
  return ex.content;
}

uint64_t ContentSize(const Exchange& ex) {
  return ex.content_in_log ? ex.content_in_log->size() : ex.content.size();
}

// Unequal sizes settle it without reading the log. After that the pieces are matched in turn, with
// at counting the bytes matched so far. It moves only past a piece that matched in full, so it
// never passes the end of text and substr stays in range.
bool ContentEquals(const Exchange& ex, std::string_view text) {
  if (!ex.content_in_log) return ex.content == text;
  if (ex.content_in_log->size() != text.size()) return false;
  size_t at = 0;
  auto st = ex.content_in_log->ForEachPiece([&](std::string_view piece) -> base::Status {
    // The error serves to stop the walk at the first difference; the caller sees it only as false,
    // like a failed read.
    if (text.substr(at, piece.size()) != piece) return base::Unexpected(base::NewError("differs"));
    at += piece.size();
    return {};
  });
  return st && at == text.size();
}

// With one text in memory and one in the log, the arguments are arranged so that the log text is
// the one walked and the string is the one compared against.
bool ContentEquals(const Exchange& a, const Exchange& b) {
  if (!a.content_in_log && !b.content_in_log) return a.content == b.content;
  if (ContentSize(a) != ContentSize(b)) return false;
  if (!a.content_in_log) return ContentEquals(b, a.content);
  if (!b.content_in_log) return ContentEquals(a, b.content);
  return a.content_in_log->SameText(*b.content_in_log);
}

bool ContentBlank(const Exchange& ex) {
  if (!ex.content_in_log) return base::TrimSpace(ex.content).empty();
  // A text in the log is a megabyte or more: blank only if every piece is.
  bool blank = true;
  (void)ex.content_in_log->ForEachPiece([&](std::string_view piece) -> base::Status {
    // One piece with something other than white space decides the answer, so the error ends the
    // walk there and the rest is not read.
    if (!base::TrimSpace(piece).empty()) {
      blank = false;
      return base::Unexpected(base::NewError("not blank"));
    }
    return {};
  });
  return blank;
}
// Exchange has its own pair of functions above because its text may have to be read from the log
// first.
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
  // Decoded into a local vector, so a failure leaves *out as it was.
  VELNOR_RETURN_IF_ERROR(base::json::Decode(j, &items));
  *out = std::move(items);
  return {};
}

json::value ToJson(const AuxBySeq& v) {
  json::object o;
  // The map is ordered by number and the JSON object keeps insertion order, so seq 2 comes before
  // seq 10, which sorting the keys as text would reverse.
  for (const auto& [seq, recs] : v) o[std::to_string(seq)] = ArrayOf(recs);
  return o;
}

std::string ExchangeLine(const Exchange& v) {
  std::string line;
  // Leaves an eighth of the text for escapes and 256 bytes for the other keys: a text of 1600
  // bytes reserves 2056.
  line.reserve(static_cast<size_t>(ContentSize(v) + ContentSize(v) / 8 + 256));
  (void)WriteExchangeLine(v, [&line](std::string_view piece) {
    line += piece;
    return base::Status();
  });
  return line;
}

base::Status WriteExchangeLine(const Exchange& v, const PieceSink& sink,
                               const base::PieceText* text, LinePlace* place) {
  // A long text is written straight into the line: made into a JSON value first, a reply of
  // 100 MB would be held once more while the line is written.
  constexpr size_t kPiece = 1 << 20;
  // Only a text in memory below 1 MiB takes the short way. A given text, even a small one, or a
  // text in the log goes through the pieces below.
  if (text == nullptr && !v.content_in_log && v.content.size() < kPiece) {
    std::string line = base::json::Write(ToJson(v), {.escape_html = true});
    if (place != nullptr) {
      // Short texts are kept in memory: where they lie is never asked for.
      *place = LinePlace{};
    }
    return sink(line);
  }
  // The same exchange without its text, so turning it into JSON reads nothing from the log. Each
  // field is named by hand: one added to Exchange but not here would be missing from long lines
  // only.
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
  // Finds where the text belongs. For a line starting {"seq":1,"role":"user","content":"" the key
  // is at 23; it is 10 bytes long and the opening quote is one more, so before is the first 34
  // bytes and the remainder starts with the closing quote.
  const size_t at = rest.find(std::string(kKey) + "\"\"");
  const std::string_view before = std::string_view(rest).substr(0, at + kKey.size() + 1);
  VELNOR_RETURN_IF_ERROR(sink(before));
  uint64_t escaped = 0, json_size = 0, text_size = 0;
  auto counted = [&](std::string_view piece) -> base::Status {
    escaped += piece.size();
    return sink(piece);
  };
  if (text == nullptr && v.content_in_log) {
    // As the log holds it: escaped already.
    VELNOR_RETURN_IF_ERROR(v.content_in_log->ForEachEscapedPiece(counted));
    json_size = v.content_in_log->json_size();
    text_size = v.content_in_log->size();
  } else {
    // One encoder runs over all the pieces, so Finish must come after the last of them and before
    // the counts are taken.
    base::json::StringEncoder encoder(/*escape_html=*/true);
    std::string quoted;
    auto escape = [&](std::string_view piece) -> base::Status {
      for (size_t i = 0; i < piece.size(); i += kPiece) {
        quoted.clear();
        encoder.Write(&quoted, piece.substr(i, kPiece));
        if (!quoted.empty()) VELNOR_RETURN_IF_ERROR(counted(quoted));
      }
      return {};
    };
    if (text != nullptr) {
      VELNOR_RETURN_IF_ERROR(text->ForEachPiece(escape));
    } else {
      VELNOR_RETURN_IF_ERROR(escape(v.content));
    }
    quoted.clear();
    encoder.Finish(&quoted);
    if (!quoted.empty()) VELNOR_RETURN_IF_ERROR(counted(quoted));
    // Read back, a byte that was not UTF-8 is a U+FFFD, which the writer leaves as it is: three
    // bytes where its escape took six.
    json_size = escaped - 3 * encoder.replaced();
    // A stray byte grows from one byte to three when read back. For the letter a, one stray byte
    // and the letter b, escaped is 1 + 6 + 1 = 8, json_size is 8 - 3 = 5 and text_size is 3 + 2 =
    // 5.
    text_size = (text != nullptr ? text->size() : v.content.size()) + 2 * encoder.replaced();
  }
  // The offset counts from the start of the line, which is why it equals the length of what was
  // sent before the text.
  if (place != nullptr) {
    *place = LinePlace{.text_offset = before.size(),
                       .escaped_size = escaped,
                       .json_size = json_size,
                       .text_size = text_size};
  }
  return sink(std::string_view(rest).substr(at + kKey.size() + 1));
}

std::string ExchangeAuxLine(const ExchangeAux& v) {
  return base::json::Write(ToJson(v), {.escape_html = true});
}

// ---- ExchangeList ----

ExchangeList::ExchangeList(std::vector<Exchange> items) : head_(items.size()), size_(items.size()) {
  for (const auto& e : items) max_seq_ = std::max(max_seq_, e.seq);
  // An empty vector makes no block. operator[] takes head_ > 0 to mean that the first block is the
  // head block, so an empty one here would shift every later index.
  if (!items.empty()) blocks_.push_back(std::make_shared<const Block>(std::move(items)));
}

void ExchangeList::push_back(Exchange e) {
  max_seq_ = std::max(max_seq_, e.seq);
  // Blocks never change once made (another list may be reading them): the last one is copied.
  auto block = std::make_shared<Block>();
  block->reserve(kBlock);
  // Counts the exchanges after the head block. With head_ 5 and size_ 40 the last block holds 35 %
  // 32 = 3 and is replaced by a copy with a fourth; with size_ 37 it is full, and with size_ 5
  // there is only the head block, so a new block starts. The head block is never extended.
  if ((size_ - head_) % kBlock != 0) {
    *block = *blocks_.back();
    // Drops only this list's hold on the old block; a copy of the list that shares it keeps it
    // alive.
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
