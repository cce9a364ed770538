// Exchange logs: one JSON-lines file per session, appended one whole line at a time and read
// back tolerating damaged and repeated lines.
#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/fs/file.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/list_index.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

namespace internal {

namespace {
base::Result<std::string> LogPath(const fs::RootInfo& root, std::string_view key,
                                  std::string_view suffix) {
  if (base::TrimSpace(root.MetaDir()).empty()) return base::Unexpected(fs::kErrManagedDirRequired);
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  // A NUL byte ends the name the kernel sees: "a.jsonl\0x" would name the log of "a".
  if (key.find("..") != std::string_view::npos || key.find('/') != std::string_view::npos ||
      key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return base::Unexpected(base::Errorf("invalid session key: %s", key));
  }
  return "sessions/" + std::string(key) + std::string(suffix);
}

// Calls fn(line) for every line of content with surrounding white space removed, skipping
// empty ones. Lines may be as long as the content.
template <class Fn>
void ForEachLine(std::string_view content, Fn&& fn) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = base::TrimSpace(content.substr(start, end - start));
    if (!line.empty()) fn(line);
    start = end + 1;
  }
}
}  // namespace

base::Result<std::string> ExchangePath(const fs::RootInfo& root, std::string_view key) {
  return LogPath(root, key, ".jsonl");
}

base::Result<std::string> AuxPath(const fs::RootInfo& root, std::string_view key) {
  return LogPath(root, key, ".aux.jsonl");
}

base::Result<std::string> ReadLogOrEmpty(const fs::RootInfo& root, std::string_view rel) {
  auto content = ReadMetaFileNoFollow(root, rel);
  if (!content && base::IsNotExist(content.error())) return std::string();
  return content;
}

std::optional<Exchange> ParseExchangeLine(std::string_view line) {
  auto v = base::json::Parse(line, {.allow_invalid_utf8 = true});
  if (!v || !v->is_object()) return std::nullopt;  // a "null" line holds no exchange
  Exchange ex;
  if (!FromJson(*v, &ex)) return std::nullopt;
  return ex;
}

void ExchangeLogMerge::Add(Exchange ex) {
  // A seq that no later exchange could follow is as damaged as text that does not decode;
  // numbering after it would overflow.
  if (ex.seq > kMaxExchangeSeq) return;
  if (ex.seq <= 0) {
    if (highest_ >= kMaxExchangeSeq) return;
    ex.seq = highest_ + 1;
  }
  highest_ = std::max(highest_, ex.seq);
  if (after_seq_ > 0 && ex.seq <= after_seq_) return;
  auto it = pos_.find(ex.seq);
  if (it == pos_.end()) {
    pos_.emplace(ex.seq, out_.size());
    out_.push_back(std::move(ex));
    return;
  }
  Exchange& held = out_[it->second];
  bool held_blank = ContentBlank(held);
  bool new_blank = ContentBlank(ex);
  if (!held_blank && new_blank) return;
  if (!held_blank && !ContentEquals(held, ex)) {
    base::Logf(
        "[session/load] conflicting duplicate seq session=%s seq=%d; using last non-empty "
        "record",
        key_, ex.seq);
  }
  held = std::move(ex);
}

std::vector<Exchange> ParseExchangeLog(std::string_view content, std::string_view key,
                                       int64_t after_seq) {
  ExchangeLogMerge merge(key, after_seq);
  ForEachLine(content, [&](std::string_view line) {
    if (std::optional<Exchange> ex = ParseExchangeLine(line)) merge.Add(std::move(*ex));
  });
  return std::move(merge).Take();
}

std::vector<ExchangeAux> ParseExchangeAuxLog(std::string_view content, int64_t after_seq) {
  std::vector<ExchangeAux> out;
  ForEachLine(content, [&](std::string_view line) {
    auto v = base::json::Parse(line, {.allow_invalid_utf8 = true});
    if (!v) return;
    ExchangeAux rec;
    if (!FromJson(*v, &rec)) return;
    if (rec.seq <= 0) return;
    if (after_seq > 0 && rec.seq <= after_seq) return;
    out.push_back(std::move(rec));
  });
  return out;
}

}  // namespace internal

std::string Manager::ExchangeLogPath(std::string_view session_key) const {
  auto rel = internal::ExchangePath(root_, session_key);
  if (!rel) return "";
  return std::string(fs::kMetaDirName) + "/" + *rel;
}

std::string Manager::ExchangeLogAbsolutePath(std::string_view session_key) const {
  auto rel = internal::ExchangePath(root_, session_key);
  if (!rel) return "";
  std::string meta = root_.MetaDir();
  if (meta.empty()) return "";
  return base::paths::Join({meta, base::paths::FromSlash(*rel)});
}

namespace {

// A blank user message is never stored; a blank reply is.
bool DroppedExchange(std::string_view role_in, std::string_view content) {
  std::string role = base::ToLower(base::TrimSpace(role_in));
  bool reply = role == "agent" || role == "assistant";
  return base::TrimSpace(content).empty() && !reply;
}
bool DroppedExchange(const ExchangeInput& in) {
  // A long text is a megabyte or more: never the blank message that is dropped.
  return !in.long_content && DroppedExchange(in.role, in.content);
}

// The exchange after the seq held, in c, with the given text (the input's own, moved or copied).
base::Result<Exchange> NextExchange(const Session& c, int64_t held, const ExchangeInput& in,
                                    std::string content, base::Time at) {
  if (held >= internal::kMaxExchangeSeq) {
    return base::Unexpected(base::Errorf("exchange seq out of range: %s", c.key));
  }
  Exchange ex;
  ex.seq = held + 1;
  ex.role = in.role;
  ex.agent = base::Trimmed(in.agent);
  ex.model = c.model;
  ex.model_display_name = base::Trimmed(in.model_display_name);
  ex.mode = base::Trimmed(in.mode);
  ex.effort = base::Trimmed(in.effort);
  ex.fast_service = in.fast_service;
  ex.content = std::move(content);
  ex.token_usage = in.token_usage;
  ex.timestamp = at;
  return ex;
}

// Exchanges made for one write of the log, with the texts that are not their own, and the
// record they are added to (its time and agents follow each exchange; the list itself is the
// caller's to extend once they are written).
struct ExchangeBatch {
  Session* next;
  int64_t held;  // the seq the next exchange follows
  std::vector<Exchange> added;
  std::vector<std::shared_ptr<const base::PieceText>> texts;

  // The exchange of in after the last one held, at the time given, with the text given (in's
  // own, moved or copied) or in's long text; its seq, 0 for a dropped one.
  base::Result<int64_t> Add(const ExchangeInput& in, std::string content, base::Time at) {
    if (!in.long_content && DroppedExchange(in.role, content)) return 0;
    VELNOR_ASSIGN_OR_RETURN(
        Exchange ex,
        NextExchange(*next, held, in, in.long_content ? std::string() : std::move(content), at));
    held = ex.seq;
    next->updated_at = ex.timestamp;
    if (!ex.agent.empty()) next->agent_ctx_seq.try_emplace(ex.agent, 0);
    added.push_back(std::move(ex));
    texts.push_back(in.long_content);
    return held;
  }
};

}  // namespace

base::Result<int64_t> Manager::AddExchangeForAgent(const base::Context& ctx,
                                                   std::string_view session_key, ExchangeInput in) {
  return AddExchangeForAgentAt(ctx, session_key, std::move(in), base::Time());
}

base::Result<int64_t> Manager::AddExchangeForAgentAt(const base::Context&,
                                                     std::string_view session_key, ExchangeInput in,
                                                     base::Time at) {
  if (base::TrimSpace(session_key).empty()) {
    return base::Unexpected(base::NewError("session required"));
  }
  if (DroppedExchange(in)) return 0;
  std::lock_guard lock(mu_);
  return AddExchangeLocked(session_key, std::move(in), at);
}

base::Result<std::vector<int64_t>> Manager::AddExchangesForAgentAt(
    const base::Context&, std::string_view session_key,
    const std::vector<TimedExchangeInput>& batch) {
  if (base::TrimSpace(session_key).empty()) {
    return base::Unexpected(base::NewError("session required"));
  }
  std::vector<int64_t> seqs(batch.size(), 0);
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr c, GetSessionLocked(session_key, 0));
  Session next = *c;
  ExchangeBatch made{.next = &next, .held = c->exchanges.HeldSeq()};
  made.added.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const TimedExchangeInput& item = batch[i];
    VELNOR_ASSIGN_OR_RETURN(
        seqs[i], made.Add(item.in, item.in.content, item.at.IsZero() ? now_() : item.at));
  }
  std::vector<Exchange>& added = made.added;
  if (added.empty()) return seqs;
  if (auto appended = AppendExchangesLocked(c->key, added, made.texts); !appended) {
    base::Logf("[session/store] append.error session=%s count=%d err=%v", c->key, batch.size(),
               appended.error());
    return base::Unexpected(appended.error());
  }
  // Appending one by one copies the list's last block each time; a long batch makes the list
  // anew once instead.
  if (added.size() > 32) {
    std::vector<Exchange> all = c->exchanges.ToVector();
    all.insert(all.end(), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
    next.exchanges = ExchangeList(std::move(all));
  } else {
    for (Exchange& ex : added) next.exchanges.push_back(std::move(ex));
  }
  VELNOR_RETURN_IF_ERROR(StoreAppendedLocked(*c, std::move(next)));
  return seqs;
}

base::Result<StoredTurn> Manager::AddTurn(const base::Context&, std::string_view session_key,
                                          TurnRecords t) {
  if (base::TrimSpace(session_key).empty()) {
    return base::Unexpected(base::NewError("session required"));
  }
  const std::string agent = base::Trimmed(t.agent);
  if (agent.empty()) return base::Unexpected(base::NewError("agent required"));
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr c, GetSessionLocked(session_key, 0));
  // The row as the steps one after the other would leave it: the model first (the exchanges
  // take it), then each exchange, the context window and the agent's position.
  Session next = *c;
  if (const std::string model = base::Trimmed(t.model); next.model != model) {
    next.model = model;
    next.updated_at = now_();
  }
  std::string user_text = std::move(t.user.content), reply_text = std::move(t.reply.content);
  ExchangeBatch made{.next = &next, .held = c->exchanges.HeldSeq()};
  StoredTurn stored;
  VELNOR_ASSIGN_OR_RETURN(stored.user_seq, made.Add(t.user, std::move(user_text),
                                                    t.user_at.IsZero() ? now_() : t.user_at));
  VELNOR_ASSIGN_OR_RETURN(stored.reply_seq, made.Add(t.reply, std::move(reply_text), now_()));
  const agent::types::ContextWindow& w = t.context_window;
  if (w.total_tokens > 0 && w.model_context_window > 0) {
    next.last_context_window.total_tokens = w.total_tokens;
    next.last_context_window.model_context_window = w.model_context_window;
  }
  const auto position = static_cast<int64_t>(next.exchanges.size() + made.added.size());
  next.agent_ctx_seq[agent] = position;
  next.closed_at.reset();  // a session that receives an exchange is open again

  // The turn's lines in one append, a long text in pieces, so that a long reply is never held
  // a second time as its line (nor, once written, at all).
  if (auto appended = AppendExchangesLocked(c->key, made.added, made.texts); !appended) {
    base::Logf("[session/store] append.error session=%s count=%d err=%v", c->key, made.added.size(),
               appended.error());
    return base::Unexpected(appended.error());
  }
  for (Exchange& ex : made.added) next.exchanges.push_back(std::move(ex));
  auto write_index = [&]() -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(internal::Db * db, EnsureSessionMetaDBLocked());
    const internal::ListIndex::Pending pending = list_index_->Prepare(*db, next.key);
    VELNOR_RETURN_IF_ERROR(db->Begin(/*immediate=*/true));
    internal::Tx tx(db);
    VELNOR_RETURN_IF_ERROR(UpsertSessionRowLocked(db, &next));
    if (!base::TrimSpace(t.agent_session_id).empty()) {
      VELNOR_RETURN_IF_ERROR(
          UpsertAgentBindingLocked(AgentBinding{.session_key = next.key,
                                                .agent = agent,
                                                .agent_session_id = t.agent_session_id,
                                                .agent_ctx_seq = position}));
    }
    VELNOR_RETURN_IF_ERROR(tx.Commit());
    list_index_->Commit(
        *db, pending,
        internal::ListIndex::Row{.parent_session_key = next.parent_session_key,
                                 .updated_at = internal::TimeText(next.updated_at)});
    return {};
  };
  if (auto written = write_index(); !written) {
    // The lines are in the log: the cached record holds them, with the row's old settings.
    Session kept = *c;
    for (size_t i = c->exchanges.size(); i < next.exchanges.size(); ++i) {
      kept.exchanges.push_back(next.exchanges[i]);
      if (!next.exchanges[i].agent.empty()) {
        kept.agent_ctx_seq.try_emplace(next.exchanges[i].agent, 0);
      }
    }
    CacheLocked(c->key, std::make_shared<const Session>(std::move(kept)));
    return base::Unexpected(written.error());
  }
  CacheLocked(c->key, std::make_shared<const Session>(std::move(next)));
  return stored;
}

base::Result<int64_t> Manager::AddExchangeLocked(std::string_view session_key, ExchangeInput in,
                                                 base::Time at) {
  VELNOR_ASSIGN_OR_RETURN(SessionPtr c, GetSessionLocked(session_key, 0));
  std::vector<Exchange> added;
  VELNOR_ASSIGN_OR_RETURN(added.emplace_back(),
                          NextExchange(*c, c->exchanges.HeldSeq(), in,
                                       in.long_content ? std::string() : std::move(in.content),
                                       at.IsZero() ? now_() : at));
  auto appended = AppendExchangesLocked(c->key, added, {in.long_content});
  Exchange& ex = added.front();
  if (!appended) {
    base::Logf("[session/store] append.error session=%s seq=%d role=%s agent=%s err=%v", c->key,
               ex.seq, in.role, ex.agent, appended.error());
    return base::Unexpected(appended.error());
  }
  const int64_t seq = ex.seq;
  // The agent's entry lives in the cached record only (the stored position is its binding).
  Session next = *c;
  next.updated_at = ex.timestamp;
  if (!ex.agent.empty()) next.agent_ctx_seq.try_emplace(ex.agent, 0);
  next.exchanges.push_back(std::move(ex));
  VELNOR_RETURN_IF_ERROR(StoreAppendedLocked(*c, std::move(next)));
  return seq;
}

base::Status Manager::StoreAppendedLocked(const Session& old, Session next) {
  // The lines are in the log now: the cached record holds them whatever happens to the row.
  next.closed_at.reset();  // a session that receives an exchange is open again
  auto stored = UpsertSessionMetaLocked(&next);
  if (!stored) {
    // The row keeps its old times, and so does the cached record.
    next.closed_at = old.closed_at;
    next.updated_at = old.updated_at;
  }
  CacheLocked(old.key, std::make_shared<const Session>(std::move(next)));
  return stored;
}

base::Status Manager::AppendExchangesLocked(
    std::string_view key, std::vector<Exchange>& added,
    const std::vector<std::shared_ptr<const base::PieceText>>& texts) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::ExchangePath(root_, key));
  NoteExchangeLogWriteLocked(key);
  auto text_of = [&](size_t i) { return i < texts.size() ? texts[i].get() : nullptr; };
  auto size_of = [&](size_t i) {
    return text_of(i) != nullptr ? text_of(i)->size() : ContentSize(added[i]);
  };
  // Where each line begins in the append, and where its text lies in the line.
  std::vector<uint64_t> starts(added.size());
  std::vector<LinePlace> places(added.size());
  VELNOR_ASSIGN_OR_RETURN(
      internal::AppendedLines appended,
      internal::AppendLogLineInPieces(root_, rel, [&](const PieceSink& sink) -> base::Status {
        uint64_t written = 0;
        auto counted = [&](std::string_view piece) {
          written += piece.size();
          return sink(piece);
        };
        for (size_t i = 0; i < added.size(); ++i) {
          if (i > 0) VELNOR_RETURN_IF_ERROR(counted("\n"));
          starts[i] = written;
          VELNOR_RETURN_IF_ERROR(WriteExchangeLine(added[i], counted, text_of(i), &places[i]));
        }
        return {};
      }));
  std::shared_ptr<const fs::File> log;
  for (size_t i = 0; i < added.size(); ++i) {
    if (size_of(i) < kLogTextBytes) {
      if (text_of(i) != nullptr) {
        // A short text given in pieces is kept in memory, as every short text is.
        std::string whole;
        VELNOR_RETURN_IF_ERROR(text_of(i)->ForEachPiece([&whole](std::string_view piece) {
          whole += piece;
          return base::Status();
        }));
        added[i].content = std::move(whole);
        added[i].content_in_log.reset();
      }
      continue;
    }
    if (!log) log = ShareTextLogLocked(key, appended.log);
    std::string tail;
    if (text_of(i) != nullptr) {
      VELNOR_ASSIGN_OR_RETURN(std::string last, text_of(i)->ReadLast(LogText::kTailBytes));
      tail = TextTailOf(last, size_of(i) > last.size());
    } else if (added[i].content_in_log) {
      tail = added[i].content_in_log->tail();
    } else {
      tail = TextTailOf(added[i].content, false);
    }
    added[i].content_in_log = std::make_shared<const LogText>(
        log, appended.offset + starts[i] + places[i].text_offset, places[i].escaped_size,
        places[i].json_size, places[i].text_size, std::move(tail));
    std::string().swap(added[i].content);
  }
  return {};
}

std::shared_ptr<const fs::File> Manager::ShareTextLogLocked(std::string_view key,
                                                            std::shared_ptr<const fs::File> log) {
  auto& kept = text_logs_[std::string(key)];
  std::shared_ptr<const fs::File> held = kept.lock();
  struct stat a, b;
  if (held && ::fstat(held->fd(), &a) == 0 && ::fstat(log->fd(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    return held;
  }
  kept = log;
  return log;
}

base::Result<std::vector<Exchange>> Manager::LoadExchangesLocked(std::string_view key,
                                                                 int64_t after_seq) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::ExchangePath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const fs::File> log,
                          internal::OpenLogForRead(root_, rel));
  if (!log) return std::vector<Exchange>();
  // Read in pieces, its long texts left where they lie, read from the descriptor that the
  // texts appended to the same file hold.
  log = ShareTextLogLocked(key, std::move(log));
  auto read = internal::ReadExchangeLog(log, key, after_seq);
  log.reset();
  // A log no text was left in holds no descriptor.
  if (auto it = text_logs_.find(std::string(key)); it != text_logs_.end() && it->second.expired()) {
    text_logs_.erase(it);
  }
  return read;
}

}  // namespace velnor::session
