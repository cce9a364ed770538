// App-server messages become the library's event lines: the method becomes the "type", text
// deltas become item updates carrying the whole text so far, and the turn's token usage is
// summed into its "turn.completed" line.
#include <cmath>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/common.h"

namespace velnor::codex {

// Turns app-server messages, one per call, into JSON lines, with a LegacyLineState carrying item
// texts and token sums from call to call. AppEventToLegacyLine is the entry: the four delta
// methods go to ApplyTextDelta, and other messages keep their params and gain a new "type". One
// state must therefore see a turn's messages in the order they arrive, or texts and sums come out
// wrong. EventTurnID and ContextCompactionItemID read a message without any state, and the effort
// function stands apart, adjusting a setting to the model.
std::string NormalizeReasoningEffortValueForModel(std::string_view model_in,
                                                  std::string_view effort_in) {
  const std::string model(base::TrimSpace(model_in));
  const std::string effort(base::TrimSpace(effort_in));
  // Only "max" and "ultra" depend on the model; other efforts, and requests naming no model, pass
  // through trimmed.
  if (model.empty() || (effort != "max" && effort != "ultra")) return effort;
  // The dash in the prefix matters: "gpt-5.6-x" keeps "max", while "gpt-5.60" falls through and
  // gets "xhigh".
  if (model == "gpt-5.6" || model.starts_with("gpt-5.6-") || model == "gpt-6-astra") return effort;
  return "xhigh";
}

namespace internal {
namespace {

// The counters that are summed. "totalTokens" is missing here because it only helps to recognise a
// repeated report.
const char* const kCounters[] = {"inputTokens", "cachedInputTokens", "outputTokens"};

// Equal counters: both absent, or both numbers of the same value.
bool SameCounter(const bj::object& a, const bj::object& b, std::string_view key) {
  auto ia = a.find(key);
  auto ib = b.find(key);
  if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
  const bj::value& va = ia->value();
  const bj::value& vb = ib->value();
  // Compared as doubles so that 5 and 5.0 count as the same value whatever kind the parser chose.
  if (va.is_number() && vb.is_number()) return va.to_number<double>() == vb.to_number<double>();
  return va == vb;
}

// a + b, held at the int64 limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Adds b to a, keeping an integer when both are integral. Integral values fit int64
// (CheckCounters refused the rest).
bj::value AddNumbers(const bj::value* a, const bj::value& b) {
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
  // A fractional sum that lands on a whole number becomes an integer again, as 1.5 + 2.5 gives 4.
  // The bound stays within the range where a double holds whole numbers exactly.
  if (std::floor(sum) == sum && std::fabs(sum) < 9e15) return static_cast<int64_t>(sum);
  return sum;
}

// An integer counter beyond int64 cannot be counted: the report does not decode.
base::Status CheckCounters(const bj::object* counters) {
  if (counters == nullptr) return {};
  for (const char* k : {"inputTokens", "cachedInputTokens", "outputTokens", "totalTokens"}) {
    auto it = counters->find(k);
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
  // Both checks come before the first write to the state, which is what keeps a refused report
  // from being half counted.
  VELNOR_RETURN_IF_ERROR(CheckCounters(&last));
  VELNOR_RETURN_IF_ERROR(CheckCounters(total));
  if (total != nullptr && state.last_total) {
    bool repeat = true;
    for (const char* k : {"inputTokens", "cachedInputTokens", "outputTokens", "totalTokens"}) {
      if (!SameCounter(*total, *state.last_total, k)) repeat = false;
    }
    // The same running total again means "last" was already added. Adding it twice would turn 5
    // input tokens into 10.
    if (repeat) return {};
  }
  if (!state.usage) state.usage = bj::object();
  for (const char* k : kCounters) {
    auto it = last.find(k);
    if (it == last.end() || !it->value().is_number()) continue;
    auto prev = state.usage->find(k);
    const bj::value* p = prev != state.usage->end() ? &prev->value() : nullptr;
    (*state.usage)[k] = AddNumbers(p, it->value());
  }
  if (total != nullptr) {
    state.last_total = *total;
  } else {
    // Without a total there is nothing to compare with, so the next report is counted even if it
    // equals an earlier one.
    state.last_total.reset();
  }
  return {};
}

// A piece of an item's text.
struct TextDelta {
  std::string item_id, delta;
};

template <class V>
void Describe(V& v, TextDelta& d) {
  v.Field("itemId", d.item_id);
  v.Field("delta", d.delta);
}

}  // namespace

base::Result<Translated> ApplyTextDelta(const AppEvent& ev, LegacyLineState& state,
                                        std::string_view item_type, std::string_view key) {
  TextDelta d;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(Params(ev), &d, "object"));
  if (d.item_id.empty()) return Translated{};
  auto it = state.items.find(d.item_id);
  if (it == state.items.end()) {
    // A delta may come before its item was announced; the item then starts with just its id and
    // the type implied by the method.
    it = state.items.emplace(d.item_id, bj::object{{"id", d.item_id}, {"type", item_type}}).first;
  }
  bj::object& item = it->second;
  if (!d.delta.empty()) {
    auto cur = item.find(key);
    if (cur != item.end() && cur->value().is_string()) {
      cur->value().get_string().append(d.delta);
    } else {
      // A missing or non-string value is replaced by the delta. An empty delta skips this step but
      // still yields a line with the item as it stands.
      item[key] = d.delta;
    }
  }
  return Translated{WriteLine(bj::object{{"item", item}, {"type", "item.updated"}}), false};
}

base::Result<Translated> AppEventToLegacyLine(const AppEvent& ev, LegacyLineState& state) {
  const std::string& m = ev.method;
  if (m == "item/agentMessage/delta") return ApplyTextDelta(ev, state, "agentMessage", "text");
  if (m == "item/reasoning/summaryTextDelta") return ApplyTextDelta(ev, state, "reasoning", "text");
  if (m == "item/commandExecution/outputDelta") {
    return ApplyTextDelta(ev, state, "commandExecution", "aggregatedOutput");
  }
  if (m == "item/fileChange/outputDelta") return ApplyTextDelta(ev, state, "fileChange", "output");

  VELNOR_ASSIGN_OR_RETURN(bj::object obj, ParamsObject(ev));
  if (m == "error") {
    auto wr = obj.find("willRetry");
    if (wr != obj.end() && wr->value().is_bool() && wr->value().as_bool()) return Translated{};
  }
  // Set after the params are copied, so a "type" among them is overwritten.
  obj["type"] = base::ReplaceAll(m, "/", ".");
  if (m == "turn/started") {
    // Both are cleared together: a kept last_total could make the new turn's first report look
    // like a repeat.
    state.usage.reset();
    state.last_total.reset();
  }
  if (m == "thread/tokenUsage/updated") {
    // A bad report is returned as a successful result with an empty line and the reason in
    // skipped, so the caller need not treat it as a failed translation.
    if (base::Status st = AccumulateUsage(obj, state); !st)
      return Translated{.skipped = st.error()};
  }
  if (m == "turn/completed" && !obj.contains("usage") && state.usage) obj["usage"] = *state.usage;
  if (auto it = obj.find("item"); it != obj.end() && it->value().is_object()) {
    // A reference into obj, so the status set below shows up in the written line as well as in the
    // stored copy.
    bj::object& item = it->value().as_object();
    auto type = item.find("type");
    if (type != item.end() && type->value().is_string() &&
        type->value().as_string() == "contextCompaction") {
      if (m == "item/started") item["status"] = "running";
      if (m == "item/completed") item["status"] = "complete";
    }
    auto id = item.find("id");
    if (id != item.end() && id->value().is_string()) {
      // Replaces what was stored, including text gathered from deltas; later deltas append to the
      // text this message carried.
      state.items[std::string(id->value().as_string())] = item;
    }
  }
  // The second member tells the caller that the turn is over.
  return Translated{WriteLine(obj), m == "turn/completed" || m == "turn/failed"};
}

std::string EventTurnID(const AppEvent& ev) {
  const bj::object* p = Params(ev).if_object();
  if (p == nullptr) return {};
  std::string id = base::json::LooseString(*p, "turnId");
  // The top-level "turnId" wins; the nested turn's id is a fallback.
  if (id.empty()) {
    if (const bj::object* turn = base::json::GetObject(*p, "turn")) {
      id = base::json::LooseString(*turn, "id");
    }
  }
  return id;
}

std::pair<std::string, bool> ContextCompactionItemID(const AppEvent& ev) {
  if (ev.method != "item/started" && ev.method != "item/completed") return {"", false};
  const bj::object* p = Params(ev).if_object();
  const bj::object* item = p == nullptr ? nullptr : base::json::GetObject(*p, "item");
  if (item == nullptr) return {"", false};
  // The id is returned for other item types too, so callers must look at the flag before using it.
  return {base::json::LooseString(*item, "id"),
          base::json::LooseString(*item, "type") == "contextCompaction"};
}

}  // namespace internal
}  // namespace velnor::codex
