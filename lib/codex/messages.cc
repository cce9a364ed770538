// The app server's messages as this library reads, writes and translates them: the records of
// messages.h with their mappings, and the translation of notifications into the library's
// event lines (the method becomes the "type", text deltas become item updates carrying the
// whole text so far, and the turn's token usage is summed into its "turn.completed" line).
#include "lib/codex/internal/messages.h"

#include <cmath>

#include <boost/json/value.hpp>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/common.h"

namespace velnor::codex {

// Lowers "max" and "ultra" to "xhigh" for a model that is not matched below. Both arguments are
// trimmed first and compared case-sensitively, and any other effort comes back trimmed but
// otherwise unchanged, the empty one included. ("gpt-5.5", "max") gives "xhigh", while
// ("gpt-5.6-mini", " ultra ") gives "ultra".
std::string NormalizeReasoningEffortValueForModel(std::string_view model_in,
                                                  std::string_view effort_in) {
  const std::string model(base::TrimSpace(model_in));
  const std::string effort(base::TrimSpace(effort_in));
  // An empty model gives nothing to judge by, so even "max" passes through.
  if (model.empty() || (effort != "max" && effort != "ultra")) return effort;
  // The dash in the prefix keeps the match to whole names: "gpt-5.60" does not match, and its
  // "max" becomes "xhigh".
  if (model == "gpt-5.6" || model.starts_with("gpt-5.6-") || model == "gpt-6-astra") return effort;
  return "xhigh";
}

}  // namespace velnor::codex

namespace velnor::codex::internal {

namespace bj = boost::json;
namespace json = base::json;

// ---- the line envelope and the handshake ----

template <class V>
void Describe(V& v, RpcError& e) {
  v.Field("code", e.code);
  v.Field("message", e.message);
}

template <class V>
void Describe(V& v, RpcEnvelope& e) {
  v.IfPresent("id", e.id);
  v.Field("method", e.method);
  v.IfPresent("error", e.error);
}

template <class V>
void Describe(V& v, InitializeCapabilities& c) {
  v.Field("experimentalApi", c.experimental_api);
}

template <class V>
void Describe(V& v, InitializeParams& p) {
  v.Field("capabilities", p.capabilities);
  v.Field("clientInfo", p.client_info);
}

// ---- thread and turn parameters ----

base::json::Value ServiceTier(std::string_view fast_service) {
  // Three outcomes must stay apart: "on" becomes the string "fast", "off" an explicit JSON null,
  // and anything else, "On" included, an empty Value. The null is a setting and the empty Value
  // the lack of one, so they must not be merged.
  const std::string_view fs = base::TrimSpace(fast_service);
  if (fs == "on") return bj::value("fast");
  if (fs == "off") return bj::value(nullptr);
  return {};
}

// The free-text options are trimmed, so one made of blanks only ends up empty; the approval policy
// and sandbox mode are copied as given. The thread id, last turn id, collaboration mode and config
// do not come from the options and keep their defaults here.
ThreadParams ThreadOptionsContext(const types::ThreadOptions& o) {
  return ThreadParams{
      .model = base::Trimmed(o.model),
      .model_provider = base::Trimmed(o.model_provider),
      .service_tier = ServiceTier(o.fast_service),
      .cwd = base::Trimmed(o.working_directory),
      .developer_instructions = base::Trimmed(o.developer_instructions),
      .approval_policy = o.approval_policy,
      .sandbox = o.sandbox_mode,
  };
}

// The strings are the server's spelling of each key: a C++ member can be renamed freely, but
// changing a string changes the message on the wire.
template <class V>
void Describe(V& v, ThreadParams& p) {
  v.IfPresent("threadId", p.thread_id);
  v.OmitEmpty("lastTurnId", p.last_turn_id);
  v.OmitEmpty("model", p.model);
  v.OmitEmpty("modelProvider", p.model_provider);
  v.IfPresent("serviceTier", p.service_tier);
  v.OmitEmpty("cwd", p.cwd);
  v.OmitEmpty("developerInstructions", p.developer_instructions);
  v.OmitEmpty("approvalPolicy", p.approval_policy);
  v.OmitEmpty("sandbox", p.sandbox);
  v.IfPresent("collaborationMode", p.collaboration_mode);
  v.OmitEmpty("config", p.config);
}

template <class V>
void Describe(V& v, SandboxPolicy& p) {
  v.Field("type", p.type);
  v.Field("networkAccess", p.network_access);
  v.IfPresent("writableRoots", p.writable_roots);
}

template <class V>
void Describe(V& v, TurnStartParams& p) {
  v.Field("threadId", p.thread_id);
  v.Field("input", p.input);
  v.Field("stream", p.stream);
  v.OmitEmpty("model", p.model);
  v.IfPresent("serviceTier", p.service_tier);
  v.OmitEmpty("effort", p.effort);
  v.OmitEmpty("cwd", p.cwd);
  v.IfPresent("sandboxPolicy", p.sandbox_policy);
  v.OmitEmpty("approvalPolicy", p.approval_policy);
  v.IfPresent("collaborationMode", p.collaboration_mode);
  v.IfPresent("outputSchema", p.output_schema);
}

// ---- approvals ----

template <class V>
void Describe(V& v, ApprovalItem& i) {
  v.Field("id", i.id);
  v.Field("type", i.type);
}

template <class V>
void Describe(V& v, ApprovalRequestParams& p) {
  v.Field("threadId", p.thread_id);
  v.Field("itemId", p.item_id);
  v.IfPresent("item", p.item);
}

template <class V>
void Describe(V& v, ApprovalSubmitParams& p) {
  v.Field("decision", p.decision);
  v.Field("itemId", p.item_id);
  v.OmitEmpty("threadId", p.thread_id);
}

// ---- what the library reads ----

template <class V>
void Describe(V& v, TurnRef& t) {
  v.Field("id", t.id);
}

// A message may name its turn directly as "turnId" or through a nested "turn" object, so both are
// optional. EventTurnID looks in the same two places.
template <class V>
void Describe(V& v, MessageRef& m) {
  v.IfPresent("threadId", m.thread_id);
  v.IfPresent("turnId", m.turn_id);
  v.IfPresent("turn", m.turn);
}

template <class V>
void Describe(V& v, TextDelta& d) {
  v.Field("itemId", d.item_id);
  v.Field("delta", d.delta);
}

template <class V>
void Describe(V& v, EventHead& h) {
  v.Field("type", h.type);
}

template <class V>
void Describe(V& v, ThreadSettings& s) {
  v.IfPresent("collaborationMode", s.collaboration_mode);
}

template <class V>
void Describe(V& v, ThreadSettingsLine& l) {
  v.Field("threadId", l.thread_id);
  v.IfPresent("threadSettings", l.thread_settings);
}

template <class V>
void Describe(V& v, ItemRole& r) {
  v.Field("type", r.type);
  v.Field("role", r.role);
}

template <class V>
void Describe(V& v, ForkTurn& t) {
  v.Field("id", t.id);
  v.Field("items", t.items, {.loose = true, .raw = true});
}

namespace {

// A turn entry of an answer, read only when it is an object.
struct TurnEntry {
  // Stays false for an entry that is not an object; the ForkThread reader drops such entries.
  bool present = false;
  ForkTurn turn;
};

// A non-object entry counts as success with present left false, so one odd element does not fail
// the whole list: [{"id":"a"}, 7] leaves only turn "a". An object that does not read as a ForkTurn
// still returns its error.
base::Status FromJson(const bj::value& v, TurnEntry* out) {
  if (!v.is_object()) return {};
  out->present = true;
  return json::ReadRecord(v, &out->turn, "object");
}

struct ThreadEntry {
  std::string id;
  std::vector<TurnEntry> turns;
};
struct ThreadAnswer {
  std::optional<ThreadEntry> thread;
};

template <class V>
void Describe(V& v, ThreadEntry& t) {
  v.Field("id", t.id);
  v.Field("turns", t.turns, {.keep_null = true});
}

template <class V>
void Describe(V& v, ThreadAnswer& a) {
  v.IfPresent("thread", a.thread);
}

template <class T>
base::Status Read(const bj::value& v, T* out) {
  return json::ReadRecord(v, out, "object");
}

}  // namespace

// ---- the mappings ----

bj::value ToJson(const InitializeParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const ApprovalSubmitParams& p) { return base::json::RecordValue(p); }
bj::object ToJson(const ThreadParams& p) { return base::json::RecordObject(p); }
bj::object ToJson(const SandboxPolicy& p) { return base::json::RecordObject(p); }
bj::object ToJson(const TurnStartParams& p) { return base::json::RecordObject(p); }

// The check comes before Read so that the error speaks of an "app server message"; Read would only
// call it an "object".
base::Status FromJson(const bj::value& v, RpcEnvelope* out) {
  if (!v.is_object()) return base::Unexpected(json::NotAnObject(v, "app server message"));
  return Read(v, out);
}
base::Status FromJson(const bj::value& v, ApprovalRequestParams* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, MessageRef* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, TextDelta* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, EventHead* out) {
  if (!v.is_object()) return base::Unexpected(json::NotAnObject(v, "thread event"));
  return Read(v, out);
}
base::Status FromJson(const bj::value& v, ThreadSettingsLine* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ItemRole* out) { return Read(v, out); }

// Reads through the private ThreadAnswer and copies into out only once the whole answer has been
// read, so a failed read leaves out untouched. Turns are appended in the order of the answer, so
// out should start with an empty list.
base::Status FromJson(const bj::value& v, ForkThread* out) {
  if (!v.is_object()) return base::Unexpected(json::NotAnObject(v, "object"));
  ThreadAnswer a;
  VELNOR_RETURN_IF_ERROR(Read(v, &a));
  // An answer without a thread is not an error here: out keeps its old id, and the caller has to
  // check for that.
  if (!a.thread) return {};
  out->id = std::move(a.thread->id);
  for (TurnEntry& e : a.thread->turns) {
    if (e.present) out->turns.push_back(std::move(e.turn));
  }
  return {};
}

// ---- translation of messages into event lines ----

namespace {

// The counters that are summed into the turn's usage. "totalTokens" is left out on purpose of the
// sum: it is only range-checked and used to recognise a repeated report.
const char* const kCounters[] = {"inputTokens", "cachedInputTokens", "outputTokens"};

// Equal counters: both absent, or both numbers of the same value.
bool SameCounter(const bj::object& a, const bj::object& b, std::string_view key) {
  auto ia = a.find(key);
  auto ib = b.find(key);
  // A counter missing on one side only is a difference, while one missing on both sides counts as
  // equal.
  if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
  const bj::value& va = ia->value();
  const bj::value& vb = ib->value();
  // Numbers are compared by value and not by JSON kind, so 10 and 10.0 are equal.
  if (va.is_number() && vb.is_number()) return va.to_number<double>() == vb.to_number<double>();
  return va == vb;
}

// a + b, held at the int64 limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Addition can only overflow when both operands have the same sign, so the sign of b alone tells
  // which limit was passed: INT64_MAX + 1 stays at INT64_MAX.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Adds b to a, keeping an integer when both are integral. Integral values fit int64
// (CheckCounters refused the rest).
bj::value AddNumbers(const bj::value* a, const bj::value& b) {
  // The sum is kept twice, as a double and as an int64. The integer one is returned when both
  // sides are int64, since a double can't hold every integer above 2^53. A null or non-numeric a
  // counts as nothing, and the result is then b alone.
  double sum = b.to_number<double>();
  bool integral = b.is_int64();
  int64_t isum = integral ? b.get_int64() : 0;
  if (a != nullptr && a->is_number()) {
    sum += a->to_number<double>();
    if (a->is_int64()) {
      isum = SaturatingAdd(isum, a->get_int64());
    } else {
      integral = false;
    }
  }
  if (integral) return isum;
  // A mixed sum that comes out whole is written as an integer: 1.5 + 2.5 gives 4, not 4.0. The
  // 9e15 bound lies just below 2^53, so the double is still exact and the cast is in range.
  if (std::floor(sum) == sum && std::fabs(sum) < 9e15) return static_cast<int64_t>(sum);
  return sum;
}

// An integer counter beyond int64 cannot be counted: the report does not decode.
base::Status CheckCounters(const bj::object* counters) {
  // A report may come without a "total" object, so null passes.
  if (counters == nullptr) return {};
  for (const char* k : {"inputTokens", "cachedInputTokens", "outputTokens", "totalTokens"}) {
    auto it = counters->find(k);
    // Only a value held as uint64 can exceed int64, so signed integers, doubles and other kinds
    // need no test here.
    if (it == counters->end() || !it->value().is_uint64()) continue;
    if (it->value().get_uint64() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Unexpected(
          base::json::TypeError(base::json::NumberKind(it->value()), k, "int64"));
    }
  }
  return {};
}

// A report of the wrong shape changes nothing; one whose counters do not fit is an error and
// changes nothing either.
base::Status AccumulateUsage(const bj::object& params, LegacyLineState& state) {
  auto tu = params.find("tokenUsage");
  if (tu == params.end() || !tu->value().is_object()) return {};
  const bj::object& usage = tu->value().as_object();
  auto last_it = usage.find("last");
  if (last_it == usage.end() || !last_it->value().is_object()) return {};
  const bj::object& last = last_it->value().as_object();
  auto total_it = usage.find("total");
  const bj::object* total = total_it != usage.end() && total_it->value().is_object()
                                ? &total_it->value().as_object()
                                : nullptr;
  // Both objects are checked before the state is touched; this order is what lets a refused report
  // change nothing.
  VELNOR_RETURN_IF_ERROR(CheckCounters(&last));
  VELNOR_RETURN_IF_ERROR(CheckCounters(total));
  // A report whose running total equals the previous one is taken as a repeat and not added again.
  // With "last" input 100 and total 100, then the same again, then last 50 and total 150, the sum
  // is 100, 100 and 150.
  if (total != nullptr && state.last_total) {
    bool repeat = true;
    for (const char* k : {"inputTokens", "cachedInputTokens", "outputTokens", "totalTokens"}) {
      if (!SameCounter(*total, *state.last_total, k)) repeat = false;
    }
    if (repeat) return {};
  }
  // From here on usage exists even if "last" holds no counter, and "turn.completed" then carries
  // an empty usage object.
  if (!state.usage) state.usage = bj::object();
  for (const char* k : kCounters) {
    auto it = last.find(k);
    if (it == last.end() || !it->value().is_number()) continue;
    // The earlier sum is looked up before the assignment, so a counter seen for the first time
    // gives a null p and starts from the reported value.
    auto prev = state.usage->find(k);
    const bj::value* p = prev != state.usage->end() ? &prev->value() : nullptr;
    (*state.usage)[k] = AddNumbers(p, it->value());
  }
  // Without a total there is nothing to compare the next report with, so the old one is forgotten
  // and the next report is counted.
  if (total != nullptr) {
    state.last_total = *total;
  } else {
    state.last_total.reset();
  }
  return {};
}

}  // namespace

// Appends the delta to the item's stored copy in state.items and writes that whole item out, not
// just the new piece. After deltas "Hel" and "lo" for one item, the second line carries "Hello"
// under key.
base::Result<Translated> ApplyTextDelta(const AppEvent& ev, LegacyLineState& state,
                                        std::string_view item_type, std::string_view key) {
  TextDelta d;
  VELNOR_RETURN_IF_ERROR(FromJson(Params(ev), &d));
  // Without an item id there is nothing to collect the text under, so an empty Translated is
  // returned and the state stays as it was.
  if (d.item_id.empty()) return Translated{};
  auto it = state.items.find(d.item_id);
  // A delta may arrive for an item that was never stored; a minimal item with only id and type
  // then stands in for it.
  if (it == state.items.end()) {
    it = state.items.emplace(d.item_id, bj::object{{"id", d.item_id}, {"type", item_type}}).first;
  }
  bj::object& item = it->second;
  if (!d.delta.empty()) {
    auto cur = item.find(key);
    // A stored value that is not a string can't be appended to and is replaced by the delta.
    if (cur != item.end() && cur->value().is_string()) {
      cur->value().get_string().append(d.delta);
    } else {
      item[key] = d.delta;
    }
  }
  return Translated{WriteLine(bj::object{{"item", item}, {"type", "item.updated"}}), false};
}

// Text deltas leave early through ApplyTextDelta. Other notifications keep their params and gain a
// "type", for example "turn/completed" becomes "turn.completed". Calls must follow the order of
// the notifications, because usage and item texts build up in state between them.
base::Result<Translated> AppEventToLegacyLine(const AppEvent& ev, LegacyLineState& state) {
  const std::string& m = ev.method;
  if (m == "item/agentMessage/delta") return ApplyTextDelta(ev, state, "agentMessage", "text");
  if (m == "item/reasoning/summaryTextDelta") return ApplyTextDelta(ev, state, "reasoning", "text");
  if (m == "item/commandExecution/outputDelta") {
    return ApplyTextDelta(ev, state, "commandExecution", "aggregatedOutput");
  }
  if (m == "item/fileChange/outputDelta") return ApplyTextDelta(ev, state, "fileChange", "output");

  // An "error" the server will retry passes as well, "willRetry" and all: while the server
  // retries (a model it cannot reach, for minutes on end) these are the only signs of life.
  VELNOR_ASSIGN_OR_RETURN(bj::object obj, ParamsObject(ev));
  obj["type"] = base::ReplaceAll(m, "/", ".");
  // A new turn starts counting from zero. The last total must go too, or a first report equal to
  // it would be dropped as a repeat.
  if (m == "turn/started") {
    state.usage.reset();
    state.last_total.reset();
  }
  // Counters that do not fit only cause this line to be skipped, with the reason in skipped; the
  // call itself does not fail.
  if (m == "thread/tokenUsage/updated") {
    if (base::Status st = AccumulateUsage(obj, state); !st)
      return Translated{.skipped = st.error()};
  }
  // A usage sent by the server itself wins over the sum kept here.
  if (m == "turn/completed" && !obj.contains("usage") && state.usage) obj["usage"] = *state.usage;
  if (auto it = obj.find("item"); it != obj.end() && it->value().is_object()) {
    bj::object& item = it->value().as_object();
    auto type = item.find("type");
    if (type != item.end() && type->value().is_string() &&
        type->value().as_string() == "contextCompaction") {
      if (m == "item/started") item["status"] = "running";
      if (m == "item/completed") item["status"] = "complete";
    }
    // The id is looked up only after "status" was set, because inserting a key may invalidate
    // iterators into the object. The stored copy thus has the status, and later deltas extend it.
    auto id = item.find("id");
    if (id != item.end() && id->value().is_string()) {
      state.items[std::string(id->value().as_string())] = item;
    }
  }
  return Translated{WriteLine(obj), m == "turn/completed" || m == "turn/failed"};
}

std::string EventTurnID(const AppEvent& ev) {
  const bj::object* p = Params(ev).if_object();
  if (p == nullptr) return {};
  std::string id = base::json::LooseString(*p, "turnId");
  if (id.empty()) {
    if (const bj::object* turn = base::json::GetObject(*p, "turn")) {
      id = base::json::LooseString(*turn, "id");
    }
  }
  return id;
}

// The id is returned for other item types as well, so the flag must be checked first: an
// "agentMessage" item with id "i1" gives {"i1", false}.
std::pair<std::string, bool> ContextCompactionItemID(const AppEvent& ev) {
  if (ev.method != "item/started" && ev.method != "item/completed") return {"", false};
  const bj::object* p = Params(ev).if_object();
  const bj::object* item = p == nullptr ? nullptr : base::json::GetObject(*p, "item");
  if (item == nullptr) return {"", false};
  return {base::json::LooseString(*item, "id"),
          base::json::LooseString(*item, "type") == "contextCompaction"};
}

}  // namespace velnor::codex::internal
