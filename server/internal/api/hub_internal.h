// The stream hub's per-connection outgoing queue and its writer thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/hub.h"

namespace velnor::api {

// Frames queued for one connection, written in order by one thread. Once dead (overflow, a
// failed or stalled write, or Stop) it queues nothing more; its writer closes the connection
// unless it was stopped.
class StreamHub::Outbox {
 public:
  struct Item {
    std::string client_id;
    std::shared_ptr<const std::string> text;  // the frame's plain JSON
    bool always_plain = false;
    // Set for WriteJSON, which waits for the write's outcome.
    std::shared_ptr<std::promise<base::Status>> done;
  };

  Outbox(std::shared_ptr<Connection> conn, e2ee::Manager* e2ee, const HubOptions& opts);
  ~Outbox();  // Stop()

  const std::shared_ptr<Connection>& conn() const { return conn_; }
  // False when the frame was not queued (dead connection, or overflow, which kills it). With
  // wake_later, a writer that waits for frames is not woken here: *wake_later is set and the
  // caller calls Wake.
  bool Push(Item item, bool wait_for_room, bool* wake_later = nullptr);
  void Wake();
  // Marks the connection dead and has the writer close it.
  void Kill();
  // Ends the writer without closing the connection and joins it.
  void Stop();

 private:
  void Run(std::stop_token st);
  // Writes a run of frames taken from the queue as one write of the connection.
  base::Status WriteRun(const std::vector<Item>& run);
  void FailPendingLocked(const base::Error& err);

  const std::shared_ptr<Connection> conn_;
  e2ee::Manager* const e2ee_;
  const HubOptions opts_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool dead_ = false;
  bool kill_ = false;
  // Waits on cv_ in progress: the writer for a frame, pushers for room. A push or a pop wakes
  // only when someone waits, since a wake-up costs a system call per frame and connection.
  bool writer_waiting_ = false;
  int room_waiters_ = 0;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::jthread writer_;
};

// The last kSummaryRunes characters of s, behind "...", when s is longer.
std::string SummaryTail(const std::string& s);

}  // namespace velnor::api

namespace velnor::api {

// The live state of one session: its running reply, its queue and the reply's event log.
struct StreamHub::PendingState {
  std::string root_id;
  std::string session_title;
  bool active = false;
  bool queue_frozen = false;
  std::optional<PendingUserMessage> user;
  Queue queue;
  std::vector<StreamEvent> replying_list;
  int64_t base_exchange_seq = 0;
  uint64_t next_event_seq = 0;
  std::string summary;
  base::Time updated_at;
  // Tells one reply log from the next, for replays that span both.
  uint64_t generation = 0;
};

}  // namespace velnor::api
