// Stream hub: the pending state of sessions and their message queues.
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>

#include "lib/base/strings.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/hub_internal.h"

namespace velnor::api {
namespace {

// "20261216145600.123456789": UTC time with nine digits of nanoseconds.
std::string QueueIDFromTime(const base::Time& t) {
  std::string head = base::FormatUTC(t, "%Y%m%d%H%M%S");
  int64_t nanos = t.UnixNanos() % 1000000000;
  // For a time before 1970 the remainder is negative: -1 ns gives -1, which becomes 999999999, so
  // the fraction stays nine digits without a sign.
  if (nanos < 0) nanos += 1000000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  return head + frac;
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Returns the session's state, made on first use. The caller holds mu_ exclusively, since this may
// insert into pending_.
StreamHub::PendingState& StreamHub::StateLocked(const std::string& session_key) {
  auto& slot = pending_[session_key];
  if (!slot) {
    slot = std::make_unique<PendingState>();
    // The counter belongs to the whole hub, so a state erased and made again gets a new number,
    // and a replay that began on the old one notices in NextReplayStepLocked and starts over at
    // event 0.
    slot->generation = ++next_generation_;
  }
  return *slot;
}

// Looks up without creating, null when the session has no state. The pointer holds only while mu_
// is held, because ClearSessionPending may erase the state.
StreamHub::PendingState* StreamHub::FindStateLocked(const std::string& session_key) {
  auto it = pending_.find(session_key);
  return it == pending_.end() ? nullptr : it->second.get();
}

const StreamHub::PendingState* StreamHub::FindStateLocked(const std::string& session_key) const {
  auto it = pending_.find(session_key);
  return it == pending_.end() ? nullptr : it->second.get();
}

// Tests and sets active under one lock, so of two messages arriving together on an idle session
// one gets {empty queue, false} and may start its reply, while the other is queued and gets true.
// A reserved message is not stored here.
StreamHub::ReserveResult StreamHub::ReserveOrQueueSessionMessage(const std::string& root_id,
                                                                 const std::string& session_key,
                                                                 const std::string& session_title,
                                                                 QueuedUserMessage message) {
  std::unique_lock lock(mu_);
  PendingState& st = StateLocked(session_key);
  bool editing = edits_.contains(session_key);
  if (st.active || editing) {
    // The freeze outlasts the edit, so a message queued during it is not popped without an id as
    // soon as the edit ends.
    if (editing) st.queue_frozen = true;
    return {EnqueueSessionMessageLocked(root_id, session_key, session_title, std::move(message)),
            true};
  }
  // A completion left from the last reply would make ReplayPending send session.done while the new
  // reply runs.
  completed_.erase(session_key);
  st.root_id = root_id;
  st.session_title = session_title;
  st.active = true;
  st.updated_at = base::Time::Now();
  return {{}, false};
}

// The caller holds mu_ exclusively. A missing id or timestamp is filled in from the clock, and the
// whole queue is returned, the new message last.
Queue StreamHub::EnqueueSessionMessageLocked(const std::string& root_id,
                                             const std::string& session_key,
                                             const std::string& session_title,
                                             QueuedUserMessage message) {
  if (message.id.empty()) message.id = QueueIDFromTime(base::Time::Now());
  if (message.message.timestamp.IsZero()) message.message.timestamp = base::Time::Now();
  PendingState& st = StateLocked(session_key);
  completed_.erase(session_key);
  st.root_id = root_id;
  // A blank title keeps the one already stored.
  if (!Blank(session_title)) st.session_title = std::string(base::TrimSpace(session_title));
  st.updated_at = message.message.timestamp;
  st.queue.push_back(std::move(message));
  ClearReplayStatesLocked(session_key);
  return st.queue;
}

// Starts a fresh reply log for the user's message and marks the session active. The message queue
// and its freeze are left as they are.
PendingUserMessage StreamHub::SetPendingUserAt(const std::string& root_id,
                                               const std::string& session_key,
                                               const std::string& session_title,
                                               PendingUserMessage message,
                                               std::optional<int64_t> base_exchange_seq) {
  if (message.timestamp.IsZero()) message.timestamp = base::Time::Now();
  std::unique_lock lock(mu_);
  PendingState& st = StateLocked(session_key);
  completed_.erase(session_key);
  st.root_id = root_id;
  st.session_title = std::string(base::TrimSpace(session_title));
  st.active = true;
  st.user = message;
  // The log and the text go together: the log's runs hold offsets into reply_text.
  st.replying_list.clear();
  st.reply_text.reset();
  // A missing, zero or negative base becomes 0. It is the first half of each event cursor: with
  // base 12, the first event logged is "12:1".
  st.base_exchange_seq = base_exchange_seq && *base_exchange_seq > 0 ? *base_exchange_seq : 0;
  st.next_event_seq = 0;
  st.summary.clear();
  // Sequence numbers restart, so a client that had replayed up to event 40 would otherwise skip
  // events 1 to 40 of the new reply.
  st.generation = ++next_generation_;
  st.updated_at = message.timestamp;
  ClearReplayStatesLocked(session_key);
  return message;
}

// Marks the session active but keeps the log, the user message and the generation, so a call in
// the middle of a reply loses no events.
void StreamHub::SetPendingReply(const std::string& root_id, const std::string& session_key,
                                const std::string& session_title) {
  if (Blank(session_key)) return;
  std::unique_lock lock(mu_);
  PendingState& st = StateLocked(session_key);
  completed_.erase(session_key);
  st.root_id = root_id;
  st.session_title = std::string(base::TrimSpace(session_title));
  st.active = true;
  if (st.updated_at.IsZero()) st.updated_at = base::Time::Now();
}

// An unknown id leaves the queue unchanged and returns it, but an empty id or a session without
// state returns an empty queue.
Queue StreamHub::RemoveQueuedSessionMessage(const std::string& session_key, const std::string& id) {
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (!st || id.empty()) return {};
  std::erase_if(st->queue, [&](const QueuedUserMessage& m) { return m.id == id; });
  st->updated_at = base::Time::Now();
  ClearReplayStatesLocked(session_key);
  return st->queue;
}

Queue StreamHub::UpdateQueuedSessionMessage(const std::string& session_key, const std::string& id,
                                            const std::string& content) {
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (!st || id.empty()) return {};
  auto it = std::find_if(st->queue.begin(), st->queue.end(),
                         [&](const QueuedUserMessage& m) { return m.id == id; });
  // Only the text changes: the message keeps its id, timestamp and place.
  if (it != st->queue.end()) it->message.content = content;
  st->updated_at = base::Time::Now();
  ClearReplayStatesLocked(session_key);
  return st->queue;
}

// Freezing holds back only pops without an id. An empty queue is not frozen and gives false.
std::pair<Queue, bool> StreamHub::FreezeQueuedSessionMessages(const std::string& session_key) {
  if (Blank(session_key)) return {{}, false};
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (!st || st->queue.empty()) return {{}, false};
  st->queue_frozen = true;
  st->updated_at = base::Time::Now();
  return {st->queue, true};
}

// True only when this call lifted the freeze. During an edit the queue stays frozen and is
// returned with false.
std::pair<Queue, bool> StreamHub::UnfreezeQueuedSessionMessages(const std::string& session_key) {
  if (Blank(session_key)) return {{}, false};
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (!st) return {{}, false};
  if (edits_.contains(session_key) || !st->queue_frozen) return {st->queue, false};
  st->queue_frozen = false;
  st->updated_at = base::Time::Now();
  return {st->queue, true};
}

// Takes one message and marks the session active under the same lock, so two callers cannot both
// start a reply. A blank id takes the front unless the queue is frozen; a given id is taken from
// any place, frozen or not.
StreamHub::PopResult StreamHub::PopQueuedSessionMessage(const std::string& session_key,
                                                        const std::string& id) {
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (edits_.contains(session_key) || !st || st->queue.empty()) return {};
  if (st->active) return {std::nullopt, st->queue, false};
  std::string want(base::TrimSpace(id));
  auto it = st->queue.begin();
  if (!want.empty()) {
    it = std::find_if(st->queue.begin(), st->queue.end(),
                      [&](const QueuedUserMessage& m) { return m.id == want; });
    if (it == st->queue.end()) return {std::nullopt, st->queue, false};
  } else if (st->queue_frozen) {
    return {std::nullopt, st->queue, false};
  }
  // Moved out first, since erase invalidates the iterator.
  QueuedUserMessage taken = std::move(*it);
  st->queue.erase(it);
  st->active = true;
  st->updated_at = base::Time::Now();
  ClearReplayStatesLocked(session_key);
  return {std::move(taken), st->queue, true};
}

std::pair<Queue, bool> StreamHub::PromoteQueuedSessionMessage(const std::string& session_key,
                                                              const std::string& id) {
  std::unique_lock lock(mu_);
  PendingState* st = FindStateLocked(session_key);
  if (edits_.contains(session_key) || !st || st->queue.empty() || Blank(id)) return {{}, false};
  auto it = std::find_if(st->queue.begin(), st->queue.end(),
                         [&](const QueuedUserMessage& m) { return m.id == id; });
  if (it == st->queue.end()) return {st->queue, false};
  // Moves the one message to the front and keeps the order of the rest: promoting C in A B C D
  // gives C A B D.
  std::rotate(st->queue.begin(), it, std::next(it));
  // Lifting the freeze lets the next pop without an id take the promoted message.
  st->queue_frozen = false;
  st->updated_at = base::Time::Now();
  ClearReplayStatesLocked(session_key);
  return {st->queue, true};
}

// True from the reservation on, before any event is logged.
bool StreamHub::IsSessionReplying(const std::string& session_key) const {
  if (Blank(session_key)) return false;
  std::shared_lock lock(mu_);
  const PendingState* st = FindStateLocked(session_key);
  return st && st->active;
}

StreamHub::QueueSnapshot StreamHub::GetQueueSnapshot(const std::string& session_key) const {
  std::shared_lock lock(mu_);
  const PendingState* st = FindStateLocked(session_key);
  if (!st) return {};
  return {st->root_id, st->queue, st->queue_frozen};
}

StreamHub::PendingSnapshot StreamHub::PendingSessionSnapshot(const std::string& session_key) const {
  std::shared_lock lock(mu_);
  const PendingState* st = FindStateLocked(session_key);
  if (!st) return {};
  return {st->root_id, st->session_title, st->summary, st->updated_at};
}

// Gives nothing for a session that is merely reserved: the user message is there only after
// SetPendingUserAt, until ClearSessionPending drops it.
std::optional<session::Exchange> StreamHub::GetPendingUserExchange(const std::string& session_key) {
  std::unique_lock lock(mu_);
  const PendingState* st = FindStateLocked(session_key);
  if (!st || !st->user) return std::nullopt;
  session::Exchange ex;
  ex.role = "user";
  ex.agent = st->user->agent;
  ex.model = st->user->model;
  ex.mode = st->user->mode;
  ex.effort = st->user->effort;
  ex.fast_service = st->user->fast_service;
  ex.content = st->user->content;
  ex.timestamp = st->user->timestamp;
  return ex;
}

// Allows one edit per session at a time. Until FinishSessionEdit, new messages are queued, and
// pops, promotions and unfreezing are refused.
bool StreamHub::BeginSessionEdit(const std::string& session_key) {
  std::unique_lock lock(mu_);
  if (edits_.contains(session_key)) return false;
  edits_[session_key] = true;
  StateLocked(session_key).queue_frozen = true;
  return true;
}

void StreamHub::FinishSessionEdit(const std::string& session_key, bool activate) {
  std::unique_lock lock(mu_);
  edits_.erase(session_key);
  PendingState& st = StateLocked(session_key);
  // Set under the lock that ends the edit, so no other message can reserve the session in between.
  if (activate) st.active = true;
  // The queue stays frozen after the edit, until it is unfrozen or a message is promoted.
  st.queue_frozen = true;
  completed_.erase(session_key);
  ClearReplayStatesLocked(session_key);
}

}  // namespace velnor::api
