// The stream hub's per-connection outgoing queue and its writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/spill_text.h"
#include "server/internal/api/stream/hub.h"

namespace velnor::api {

// The key of one client's replay of one session in the hub's replay states.
inline std::string ReplayKey(const std::string& client_id, const std::string& session_key) {
  return client_id + "::" + session_key;
}

// Frames queued for one connection and written in order, one run at a time. There is no
// writer thread: the first frame queued on an idle connection starts a run, and the end of each
// run (on the connection's I/O thread) starts the next with what was queued meanwhile, so a busy
// connection costs no thread switch per frame. Once dead (overflow, a failed or stalled write,
// or Stop) it queues nothing more; a failed write closes the connection unless it was stopped.
class StreamHub::Outbox : public std::enable_shared_from_this<StreamHub::Outbox> {
 public:
  struct Item {
    std::string client_id;
    std::shared_ptr<const std::string> text;  // the frame's plain JSON
    bool always_plain = false;
    // Set for WriteJSON, which waits for the write's outcome.
    std::shared_ptr<std::promise<base::Status>> done;
  };

  Outbox(std::shared_ptr<Connection> conn, e2ee::Manager* e2ee, const HubOptions& opts);
  ~Outbox();

  const std::shared_ptr<Connection>& conn() const { return conn_; }
  // False when the frame was not queued (a dead connection). A frame queued on an idle
  // connection needs a Kick to go out: with kick_later the caller is told so in *kick_later (and
  // kicks once it has released its own locks); without, Push kicks itself. A frame always goes
  // in; when the queue is then past its bound, *over is set and the caller must WaitForRoom once
  // it holds no lock (without over, Push waits itself).
  bool Push(Item item, bool* kick_later = nullptr, bool* over = nullptr);
  // Holds the caller back while the queue is past its bound and the connection keeps taking
  // frames; a connection that takes none for the stall timeout is closed. False when dead.
  bool WaitForRoom();
  // Starts a run with the queued frames unless one is on the wire.
  void Kick();
  // Marks the connection dead and closes it.
  void Kill();
  // Queues nothing more and fails what is queued, without closing the connection. A run on the
  // wire ends on its own; a run being prepared on another thread is waited for.
  void Stop();

 private:
  struct Run;
  // Takes the next run from the queue and hands it to the connection; called with writing_ set
  // and the lock held, which it releases.
  void StartRunLocked(std::unique_lock<std::mutex>& lock);
  // The connection's answer for a run: its frames' outcome, then the next run.
  void RunDone(const std::shared_ptr<Run>& run, base::Status st);
  void FailPendingLocked(const base::Error& err);
  bool OverLocked() const;

  const std::shared_ptr<Connection> conn_;
  e2ee::Manager* const e2ee_;
  const HubOptions opts_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool dead_ = false;
  bool stopped_ = false;
  bool writing_ = false;    // a run is being prepared or on the wire
  bool preparing_ = false;  // a run is being sealed, outside the lock
  int room_waiters_ = 0;    // pushers waiting on cv_ for room
  // When the connection last took frames (or had nothing to do); with the connection's
  // LastWritten, its progress.
  std::chrono::steady_clock::time_point last_taken_ = std::chrono::steady_clock::now();
};

// The last kSummaryRunes characters of s, behind "...", when s is longer.
std::string SummaryTail(const std::string& s);

}  // namespace velnor::api

namespace velnor::api {

// One entry of a reply's log: an event as it came, or a run of consecutive message chunks of one
// kind whose texts lie one after the other in the reply's text.
struct LoggedEvent {
  StreamEvent event;           // a run's: the first chunk's data, its content empty
  uint64_t first_seq = 0;      // a run's first chunk
  uint64_t start = 0;          // where a run's text begins in the reply's text
  std::vector<uint64_t> ends;  // where each chunk's text ends; empty for a plain event
  int64_t base = 0;            // a run's cursor base
};

// The live state of one session: its running reply, its queue and the reply's event log.
struct StreamHub::PendingState {
  std::string root_id;
  std::string session_title;
  bool active = false;
  bool queue_frozen = false;
  std::optional<PendingUserMessage> user;
  Queue queue;
  // The reply's log. Consecutive message chunks of the same kind are kept as one run whose texts
  // lie in reply_text (in memory up to a bound, then in a file of its own, so that a long
  // reply's log costs a buffer, not the reply), each chunk replayed as the event it came as.
  std::vector<LoggedEvent> replying_list;
  std::unique_ptr<base::SpillText> reply_text;
  int64_t base_exchange_seq = 0;
  uint64_t next_event_seq = 0;
  std::string summary;
  base::Time updated_at;
  // Tells one reply log from the next, for replays that span both.
  uint64_t generation = 0;
};

}  // namespace velnor::api
