// Pieces shared by the files of the Codex library: the task group that owns the transports'
// threads, the messages that the app server sends and the subscriber queues that carry them,
// the translation of messages into event lines, and small JSON and text helpers.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/task_group.h"
#include "lib/codex/exec.h"

namespace velnor::codex::internal {

namespace bj = boost::json;

// Threads of a transport. Go starts one; JoinAll (the transport's close) joins them all.
using TaskGroup = base::TaskGroup;

// A context that ends with either parent or other. Keep the returned holder alive while the
// context is used.
struct LinkedContext {
  base::Context ctx;
  base::CancelFunc cancel;
  base::Context::Registration reg;
};
std::unique_ptr<LinkedContext> Link(const base::Context& parent, const base::Context& other);

// One notification or request of the app server as a subscriber receives it.
struct AppEvent {
  std::optional<int64_t> id;  // present for a request from the server
  std::string method;
  std::shared_ptr<const bj::value> params;  // null when the message had none
  std::string thread_id;                    // the thread the message names, for routing
};

// The message's params as an object: absent and null give an empty object; another kind is an
// error.
base::Result<bj::object> ParamsObject(const AppEvent& ev);
// The message's params; null when it had none.
const bj::value& Params(const AppEvent& ev);

// A subscriber's queue. Offers never wait; it holds 256 messages, beyond which only messages
// that must not be lost (turn ends, server requests) are kept. Ending it may carry an error
// (the app server exited), which the streams report.
class Subscription {
 public:
  static constexpr size_t kCapacity = 256;
  enum class Next { kEvent, kEnded, kDone, kTimeout };

  explicit Subscription(std::string thread_id) : thread_id_(std::move(thread_id)) {}
  // Empty: every message of the connection.
  const std::string& thread_id() const { return thread_id_; }
  // False when the message was dropped (queue full) or the subscription has ended.
  bool Offer(AppEvent ev, bool must_keep);
  // Ends the subscription after its queued messages; the first call decides the error.
  void End(base::Error err);
  base::Error Err() const;
  // The next message; kEnded once ended and drained; kDone when ctx (if given) ends first;
  // kTimeout when the deadline (if given) passes first.
  Next Wait(const base::Context* ctx, std::optional<base::Clock::time_point> deadline,
            AppEvent* out);

 private:
  const std::string thread_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AppEvent> queue_;
  bool ended_ = false;
  base::Error err_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// ---- translation of messages into event lines ----

struct LegacyLineState {
  std::map<std::string, bj::object> items;
  std::optional<bj::object> usage;
  std::optional<bj::object> last_total;
};

struct Translated {
  std::string line;   // empty: nothing to send
  bool done = false;  // the turn ended ("turn/completed", "turn/failed")
  // Set when the message did not decode in a way that spares the stream (a usage report whose
  // counters do not fit): it gives no line and changed nothing; the caller logs it and goes on.
  base::Error skipped;
};

base::Result<Translated> AppEventToLegacyLine(const AppEvent& ev, LegacyLineState& state);
base::Result<Translated> ApplyTextDelta(const AppEvent& ev, LegacyLineState& state,
                                        std::string_view item_type, std::string_view key);
// "turnId", else "turn"."id", else "".
std::string EventTurnID(const AppEvent& ev);
// For "item/started" and "item/completed": the item's id and whether it is a context compaction.
std::pair<std::string, bool> ContextCompactionItemID(const AppEvent& ev);

// ---- small helpers ----

// Decodes the raw result of a request into a record of lib/codex/types; an empty result reads
// as null.
template <class T>
base::Status DecodeResult(std::string_view raw, T* out) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v,
                          base::json::Parse(raw.empty() ? std::string_view("null") : raw,
                                            {.allow_invalid_utf8 = true}));
  return types::FromJson(v, out);
}

// The first buffer of a reader of the program's output lines.
inline constexpr size_t kReadBuffer = 4096;
// The variable by which the program names its client; set unless the environment has it.
inline constexpr std::string_view kOriginatorVar = "CODEX_INTERNAL_ORIGINATOR_OVERRIDE=";
// s without its final line feeds and carriage returns.
std::string_view TrimLineEnd(std::string_view s);
// True for the methods by which the program asks to approve a command or a file change.
bool IsApprovalMethod(std::string_view method);

// Writes an event line: compact JSON with object keys in ascending order.
std::string WriteLine(const bj::value& v);
// The "thread"."id" of a result, else its "threadId".
std::string ExtractThreadID(std::string_view raw_result);
// The "turn"."id" of a result, else its "turnId".
std::string ExtractTurnID(std::string_view raw_result);
// Whether a message belongs to the turn (thread and turn ids may be empty).
bool EventMatchesTurn(const AppEvent& ev, std::string_view thread_id, std::string_view turn_id);
// The next id number of a synthetic agent message ("msg-synth-%d"); process-wide, from 1.
int64_t NextSyntheticMessageNumber();
// The "thread.started" line of a thread the server has just created.
std::string ThreadStartedLine(std::string_view thread_id);
// The five lines of a synthetic agent-message turn with this text.
std::vector<std::string> SyntheticMessageLines(std::string_view text);

}  // namespace velnor::codex::internal
