// Stream hub: the reply event log, replay to one client, and the end of a reply.
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/hub_internal.h"

namespace velnor::api {
namespace {

// The most text, and the most events, that one step of a replay makes from a reply's runs.
constexpr size_t kReplayStepBytes = 1u << 20;
constexpr size_t kReplayStepEvents = 4096;

std::string TextOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                  : std::string();
}

// The tool call of a user's shell command output update, or null.
const boost::json::object* ShellStreamUpdate(const std::string& type, const SharedJson& data) {
  if (type != "tool_call_update" || !data || !data->is_object()) return nullptr;
  const boost::json::object& call = data->as_object();
  if (TextOf(call, "callId").empty()) return nullptr;
  const auto* meta = call.if_contains("meta");
  if (!meta || !meta->is_object()) return nullptr;
  if (TextOf(meta->as_object(), "source") != "userShell" ||
      TextOf(meta->as_object(), "phase") != "stream") {
    return nullptr;
  }
  return &call;
}

std::string ContentText(const boost::json::object& call) {
  std::string text;
  const auto* content = call.if_contains("content");
  if (!content || !content->is_array()) return text;
  for (const auto& item : content->as_array()) {
    if (item.is_object()) text += TextOf(item.as_object(), "text");
  }
  return text;
}

// Merges a shell output update into the newest logged update of the same command, so that
// the log holds one growing snapshot of the output; false when there is none to merge into.
bool CoalesceUserShellStreamEvent(std::vector<LoggedEvent>& log, const std::string& type,
                                  const SharedJson& data, const std::string& cursor) {
  const boost::json::object* update = ShellStreamUpdate(type, data);
  if (!update) return false;
  std::string call_id = TextOf(*update, "callId");
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const boost::json::object* earlier = ShellStreamUpdate(it->event.type, it->event.data);
    if (!earlier || TextOf(*earlier, "callId") != call_id) continue;
    boost::json::object merged = *earlier;
    if (auto* status = update->if_contains("status")) merged["status"] = *status;
    boost::json::object meta = earlier->at("meta").as_object();
    for (const auto& kv : update->at("meta").as_object()) meta[kv.key()] = kv.value();
    meta["replaySnapshot"] = true;
    std::string text = ContentText(*earlier) + ContentText(*update);
    if (text.size() > kShellSnapshotBytes) {
      text.erase(0, text.size() - kShellSnapshotBytes);
      meta["replayTruncated"] = true;
      meta["replayTruncation"] = "tail";
    }
    merged["meta"] = std::move(meta);
    merged["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", text}}};
    it->event = {type, MakeJson(std::move(merged)), cursor};
    return true;
  }
  return false;
}

// The summary after a message chunk: the tail of the summary and the chunk's text. A chunk of
// more bytes than the tail can hold characters ends it alone: only its own last bytes are read.
std::string NextSummary(const std::string& summary, const boost::json::object& chunk) {
  const auto* content = chunk.if_contains("content");
  if (content == nullptr || !content->is_string()) return SummaryTail(summary);
  std::string_view text(content->as_string().data(), content->as_string().size());
  // A character is at most four bytes, and UTF-8 finds its way again within three: the last
  // kSummaryRunes characters lie in the last bytes kept, whatever the cut makes of the first.
  constexpr size_t kTailBytes = 4 * kSummaryRunes + 8;
  if (text.size() <= kTailBytes) return SummaryTail(summary + std::string(text));
  return SummaryTail(std::string(text.substr(text.size() - kTailBytes)));
}

// The text of a message chunk that can join a run of the log: a string content, beside which
// the run's first chunk holds the same keys and values.
const boost::json::string* ChunkText(const std::string& type, const SharedJson& data) {
  if (type != "message_chunk" || !data || !data->is_object()) return nullptr;
  const auto* content = data->as_object().if_contains("content");
  return content != nullptr && content->is_string() ? &content->as_string() : nullptr;
}

// Whether a chunk's data equals a run's (whose content is empty) but for its content.
bool SameChunkKind(const boost::json::object& run, const boost::json::object& chunk) {
  if (run.size() != chunk.size()) return false;
  for (const auto& kv : chunk) {
    if (kv.key() == "content") continue;
    const auto* v = run.if_contains(kv.key());
    if (v == nullptr || *v != kv.value()) return false;
  }
  return true;
}

// Logs a message chunk: its text goes to the reply's text, and the chunk joins the log's last
// run when that is of the same kind, or starts one.
void LogChunk(std::vector<LoggedEvent>& log, std::unique_ptr<base::SpillText>& reply_text,
              const std::string& spill_dir, int64_t base, const boost::json::string& text,
              const SharedJson& data, uint64_t seq) {
  if (!reply_text) reply_text = std::make_unique<base::SpillText>(spill_dir);
  LoggedEvent* run = log.empty() || log.back().ends.empty() ? nullptr : &log.back();
  if (run == nullptr || run->base != base || run->first_seq + run->ends.size() != seq ||
      !SameChunkKind(run->event.data->as_object(), data->as_object())) {
    boost::json::object kind = data->as_object();
    kind["content"] = "";
    log.push_back({.event = {"message_chunk", MakeJson(std::move(kind)), ""},
                   .first_seq = seq,
                   .start = reply_text->size(),
                   .base = base});
    run = &log.back();
  }
  if (auto st = reply_text->Append(std::string_view(text.data(), text.size())); !st) {
    base::Logf("[ws] reply_log.spill.error dir=%s err=%v action=keep_in_memory", spill_dir,
               st.error());
  }
  run->ends.push_back(reply_text->size());
}

}  // namespace

std::string SummaryTail(const std::string& s) {
  size_t runes = base::RuneCount(s);
  if (runes <= kSummaryRunes) return s;
  size_t skip = runes - kSummaryRunes, i = 0;
  while (skip > 0 && i < s.size()) {
    size_t len = 1;
    base::DecodeRune(s, i, &len);
    i += len;
    --skip;
  }
  return "..." + s.substr(i);
}

std::optional<std::pair<int64_t, uint64_t>> ParseEventCursor(std::string_view cursor) {
  std::string_view c = base::TrimSpace(cursor);
  size_t colon = c.find(':');
  if (colon == std::string_view::npos || c.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view a = c.substr(0, colon), b = c.substr(colon + 1);
  if (!a.empty() && a.front() == '+') a.remove_prefix(1);
  int64_t base = 0;
  uint64_t seq = 0;
  auto ra = std::from_chars(a.data(), a.data() + a.size(), base);
  if (a.empty() || ra.ec != std::errc() || ra.ptr != a.data() + a.size() || base < 0) {
    return std::nullopt;
  }
  if (b.empty() ||
      !std::all_of(b.begin(), b.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  auto rb = std::from_chars(b.data(), b.data() + b.size(), seq);
  if (rb.ec != std::errc() || rb.ptr != b.data() + b.size()) return std::nullopt;
  return std::pair{base, seq};
}

StreamEvent StreamHub::AppendReplyEvent(const std::string& session_key, const std::string& type,
                                        SharedJson data) {
  std::unique_lock lock(mu_);
  return AppendReplyEventLocked(session_key, type, std::move(data));
}

StreamEvent StreamHub::AppendReplyEventLocked(const std::string& session_key,
                                              const std::string& type, SharedJson data) {
  PendingState& st = StateLocked(session_key);
  st.next_event_seq++;
  std::string cursor =
      std::to_string(st.base_exchange_seq) + ":" + std::to_string(st.next_event_seq);
  st.updated_at = base::Time::Now();
  if (!CoalesceUserShellStreamEvent(st.replying_list, type, data, cursor)) {
    if (const boost::json::string* text = ChunkText(type, data)) {
      LogChunk(st.replying_list, st.reply_text, opts_.spill_dir, st.base_exchange_seq, *text, data,
               st.next_event_seq);
    } else {
      st.replying_list.push_back({.event = {type, data, cursor}});
    }
    if (type == "message_chunk" && data && data->is_object()) {
      st.summary = NextSummary(st.summary, data->as_object());
    } else if (type == "tool_call" || type == "tool_call_update" || type == "plan_update" ||
               type == "todo_update" || type == "thought_chunk" || type == "compact_notice") {
      st.summary.clear();
    }
  }
  return {type, std::move(data), std::move(cursor)};
}

bool StreamHub::IsReplayClientLocked(const std::string& client_id,
                                     const std::string& session_key) const {
  auto it = replay_states_.find(ReplayKey(client_id, session_key));
  return it != replay_states_.end() && !it->second.live;
}

void StreamHub::ClearReplayStatesLocked(const std::string& session_key) {
  // Clients that have caught up count as live again. A client still replaying keeps its
  // replay: it has not received the events logged since its last step, and a replay that
  // ended here would leave them undelivered. Its next step follows whatever log the session
  // holds by then.
  std::string suffix = "::" + session_key;
  std::erase_if(replay_states_,
                [&](const auto& kv) { return kv.first.ends_with(suffix) && kv.second.live; });
}

std::pair<std::vector<StreamEvent>, bool> StreamHub::NextReplayStepLocked(
    const std::string& client_id, const std::string& session_key, uint64_t serial,
    bool* superseded) {
  auto rs = replay_states_.find(ReplayKey(client_id, session_key));
  if (rs != replay_states_.end() && rs->second.serial != serial) {
    // A later replay of the same client and session took over: it sends the rest.
    *superseded = true;
    return {{}, true};
  }
  if (rs == replay_states_.end() || rs->second.live) return {{}, true};
  ReplayState& r = rs->second;
  if (const PendingState* st = FindStateLocked(session_key)) {
    if (st->generation != r.generation) {
      // The session started a new reply log while this client replayed the old one.
      r.generation = st->generation;
      r.last_event_seq = 0;
    }
    // The entries with events after the client's last, by the first of those; the entries'
    // sequence numbers never interleave (a run's are consecutive).
    struct Found {
      uint64_t seq;
      const LoggedEvent* entry;
      size_t chunk;  // a run's first chunk to send
    };
    std::vector<Found> found;
    for (const LoggedEvent& l : st->replying_list) {
      if (l.ends.empty()) {
        auto c = ParseEventCursor(l.event.event_cursor);
        if (c && c->first == st->base_exchange_seq && c->second > r.last_event_seq) {
          found.push_back({c->second, &l, 0});
        }
        continue;
      }
      const uint64_t last = l.first_seq + l.ends.size() - 1;
      if (l.base != st->base_exchange_seq || last <= r.last_event_seq) continue;
      const size_t from = r.last_event_seq >= l.first_seq ? r.last_event_seq - l.first_seq + 1 : 0;
      found.push_back({l.first_seq + from, &l, from});
    }
    if (!found.empty()) {
      std::stable_sort(found.begin(), found.end(),
                       [](const Found& a, const Found& b) { return a.seq < b.seq; });
      // A run's chunks are made again from the reply's text, each as the event it came as; a
      // step makes at most a bounded share of them, so that a long reply is replayed a piece at
      // a time rather than all at once in memory.
      std::vector<StreamEvent> events;
      size_t bytes = 0, count = 0;
      auto full = [&] { return bytes >= kReplayStepBytes || count >= kReplayStepEvents; };
      for (const Found& f : found) {
        if (full()) break;
        const LoggedEvent& l = *f.entry;
        if (l.ends.empty()) {
          events.push_back(l.event);
          ++count;
          r.last_event_seq = f.seq;
          continue;
        }
        auto start_of = [&l](size_t i) { return i == 0 ? l.start : l.ends[i - 1]; };
        size_t end = f.chunk;  // one past the last chunk this step sends
        for (; end < l.ends.size() && !full(); ++end, ++count) {
          bytes += static_cast<size_t>(l.ends[end] - start_of(end));
        }
        const uint64_t begin = start_of(f.chunk);
        auto read = st->reply_text->Read(begin, static_cast<size_t>(l.ends[end - 1] - begin));
        if (!read) base::Logf("[ws] reply_log.read.error err=%v", read.error());
        const std::string text = read ? std::move(*read) : std::string();
        const std::string base = std::to_string(l.base) + ":";
        for (size_t i = f.chunk; i < end; ++i) {
          // A text that could not be read back whole (logged) gives what was read.
          const size_t to = std::min(static_cast<size_t>(l.ends[i] - begin), text.size());
          const size_t from = std::min(static_cast<size_t>(start_of(i) - begin), to);
          boost::json::object data = l.event.data->as_object();
          data["content"] = std::string_view(text).substr(from, to - from);
          events.push_back(
              {"message_chunk", MakeJson(std::move(data)), base + std::to_string(l.first_seq + i)});
        }
        r.last_event_seq = l.first_seq + end - 1;
      }
      return {std::move(events), false};
    }
  }
  r.live = true;
  return {{}, true};
}

void StreamHub::ReplayPending(const std::string& root_id, const std::string& client_id,
                              const std::string& session_key, const std::string& cursor) {
  uint64_t serial;
  {
    std::unique_lock lock(mu_);
    uint64_t start = 0, generation = 0;
    if (const PendingState* st = FindStateLocked(session_key)) {
      auto c = ParseEventCursor(cursor);
      if (c && c->first == st->base_exchange_seq && c->second <= st->next_event_seq) {
        start = c->second;
      }
      generation = st->generation;
    }
    serial = ++next_replay_serial_;
    replay_states_[ReplayKey(client_id, session_key)] = {false, start, generation, serial};
    // Bound only now that it counts as replaying: a client bound earlier would already have
    // been sent live events that the replay then sends again, out of order.
    BindSessionClientLocked(session_key, client_id);
  }

  QueueSnapshot q = GetQueueSnapshot(session_key);
  std::string root = root_id.empty() ? q.root_id : root_id;
  if (!root.empty() && !q.queue.empty()) {
    boost::json::array arr;
    for (const QueuedUserMessage& m : q.queue) arr.push_back(ToJson(m));
    SendToClient(client_id, {.type = "session.queue.updated",
                             .payload = MakeJson(boost::json::object{{"root_id", root},
                                                                     {"session_key", session_key},
                                                                     {"queue", std::move(arr)},
                                                                     {"queue_frozen", q.frozen}})});
  }

  while (true) {
    std::pair<std::vector<StreamEvent>, bool> step;
    bool superseded = false;
    {
      std::unique_lock lock(mu_);
      step = NextReplayStepLocked(client_id, session_key, serial, &superseded);
    }
    if (superseded) return;
    for (const StreamEvent& ev : step.first) {
      // A later replay of this client and session sends everything again from its cursor: this
      // one stops at once rather than interleave its frames with the other's. A connection that
      // is gone or being closed takes nothing more: the replay stops rather than build the rest
      // of its frames for nobody, and no longer counts as replaying. The client replays again
      // when it reconnects.
      const ReplaySend sent = QueueReplayFrame(
          client_id, session_key, serial,
          {.type = "session.stream",
           .payload = MakeJson(boost::json::object{
               {"root_id", root_id}, {"session_key", session_key}, {"event", ToJson(ev)}})});
      if (sent == ReplaySend::kSuperseded) return;
      if (sent == ReplaySend::kGone) {
        std::unique_lock lock(mu_);
        auto rs = replay_states_.find(ReplayKey(client_id, session_key));
        if (rs != replay_states_.end() && rs->second.serial == serial) replay_states_.erase(rs);
        return;
      }
    }
    if (step.second) break;
  }

  if (base::TrimSpace(root_id).empty() || base::TrimSpace(client_id).empty() ||
      base::TrimSpace(session_key).empty()) {
    return;
  }
  std::optional<Completed> done;
  {
    std::unique_lock lock(mu_);
    auto it = completed_.find(session_key);
    if (it != completed_.end()) done = it->second;
  }
  if (done) {
    // Not after a later replay's frames: that replay sends the completion itself.
    (void)QueueReplayFrame(
        client_id, session_key, serial,
        {.id = done->request_id,
         .type = "session.done",
         .payload = MakeJson(boost::json::object{
             {"root_id", root_id}, {"session_key", session_key}, {"replay", true}})});
  }
}

uint64_t StreamHub::ReplaysBegun() const {
  std::shared_lock lock(mu_);
  return next_replay_serial_;
}

bool StreamHub::HasReplayClients(const std::string& session_key) const {
  std::unique_lock lock(mu_);
  std::string suffix = "::" + session_key;
  return std::any_of(replay_states_.begin(), replay_states_.end(),
                     [&](const auto& kv) { return kv.first.ends_with(suffix) && !kv.second.live; });
}

void StreamHub::ClearSessionPending(const std::string& session_key) {
  if (base::TrimSpace(session_key).empty()) return;
  auto deadline = std::chrono::steady_clock::now() + opts_.replay_drain_timeout;
  while (HasReplayClients(session_key) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_lock lock(mu_);
  std::string suffix = "::" + session_key;
  for (auto it = replay_states_.begin(); it != replay_states_.end();) {
    if (!it->first.ends_with(suffix)) {
      ++it;
      continue;
    }
    if (!it->second.live) {
      // Still replaying after the wait: the client cannot keep up. Closing its connection
      // makes it reconnect and read the stored reply, instead of silently missing its end.
      std::string client_id = it->first.substr(0, it->first.size() - suffix.size());
      auto c = clients_.find(client_id);
      if (c != clients_.end()) {
        if (auto box = outboxes_.find(c->second.get()); box != outboxes_.end()) box->second->Kill();
      }
    }
    it = replay_states_.erase(it);
  }
  PendingState* st = FindStateLocked(session_key);
  if (st && !st->queue.empty()) {
    st->active = false;
    st->user.reset();
    st->replying_list.clear();
    st->reply_text.reset();
    st->summary.clear();
    st->generation = ++next_generation_;
    st->updated_at = base::Time::Now();
  } else {
    pending_.erase(session_key);
  }
}

std::vector<ReplyingSessionState> StreamHub::ListReplyingSessions() const {
  std::shared_lock lock(mu_);
  std::vector<ReplyingSessionState> out;
  for (const auto& [key, st] : pending_) {
    if (!st->active || base::TrimSpace(key).empty() || base::TrimSpace(st->root_id).empty()) {
      continue;
    }
    out.push_back({st->root_id, key, st->session_title, "replying", st->summary, st->updated_at});
  }
  return out;
}

}  // namespace velnor::api
