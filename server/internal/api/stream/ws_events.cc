// Agent events in their stream form, and the readers of WebSocket request payloads.
#include <boost/json.hpp>

#include <cmath>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/stream/ws.h"

namespace velnor::api {

namespace types = agent::types;

namespace {

// A payload holding a T becomes that record's JSON under the given stream type, with an empty
// cursor. When the variant holds something else, empty_when_other decides: false gives no event,
// true sends a default T, so "message_done" without a record still reaches clients.
template <class T>
std::optional<StreamEvent> EventOf(std::string stream_type, const types::EventData& data,
                                   bool empty_when_other) {
  if (const T* rec = std::get_if<T>(&data)) {
    return StreamEvent{std::move(stream_type), MakeJson(types::ToJson(*rec)), ""};
  }
  if (!empty_when_other) return std::nullopt;
  return StreamEvent{std::move(stream_type), MakeJson(types::ToJson(T{})), ""};
}

// Treats a JSON null like a missing key, so the readers below have one case for both. The result
// points into the payload and must not outlive it.
const boost::json::value* Find(const boost::json::object* payload, std::string_view key) {
  if (payload == nullptr) return nullptr;
  auto it = payload->find(key);
  if (it == payload->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

}  // namespace

// Types are compared exactly, case included, and an unlisted type gives nullopt, on which
// BroadcastSessionUpdate sends nothing. A new agent event therefore stays invisible to clients
// until it gets a line here.
std::optional<StreamEvent> UpdateToEvent(const types::EventType& type,
                                         const std::string& /*agent_session_id*/,
                                         const types::EventData& data) {
  if (type == types::kEventMessageChunk) return EventOf<types::MessageChunk>(type, data, false);
  if (type == types::kEventThoughtChunk) return EventOf<types::ThoughtChunk>(type, data, false);
  if (type == types::kEventToolCall) return EventOf<types::ToolCall>(type, data, false);
  // The one type that is renamed: the record is the same ToolCall, so only the stream type tells
  // clients an update from a new call.
  if (type == types::kEventToolUpdate) {
    return EventOf<types::ToolCall>("tool_call_update", data, false);
  }
  if (type == types::kEventPlanUpdate) return EventOf<types::PlanUpdate>(type, data, false);
  if (type == types::kEventTodoUpdate) return EventOf<types::TodoUpdate>(type, data, false);
  if (type == types::kEventMessageDone) return EventOf<types::MessageDone>(type, data, true);
  if (type == types::kEventCompactNotice) {
    return EventOf<types::CompactNotice>(type, data, false);
  }
  if (type == types::kEventLoginNotice) return EventOf<types::LoginNotice>(type, data, false);
  if (type == types::kEventRecovery) return EventOf<types::RecoveryStatus>(type, data, true);
  return std::nullopt;
}

// Unwraps the "message" of a JSON object, so {"message":" quota exceeded ","code":429} gives
// "quota exceeded". Text that does not parse, or an object whose message is missing, blank or no
// string, comes back whole and trimmed.
std::string NormalizeAgentErrorMessage(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "Unknown error";
  if (t.front() == '{') {
    if (auto obj = base::json::ParseObject(t)) {
      if (auto it = obj->find("message"); it != obj->end() && it->value().is_string()) {
        std::string_view m = base::TrimSpace(std::string_view(it->value().as_string()));
        if (!m.empty()) return std::string(m);
      }
    }
  }
  return std::string(t);
}

std::string NormalizeAgentErrorMessage(const base::Error& err) {
  if (!err) return "Unknown error";
  return NormalizeAgentErrorMessage(err.Message());
}

// The command is matched on a lower-case copy but the text is cut from the original, so "/PLAN Fix
// The Bug " gives "Fix The Bug". The space after "/plan" is required, which keeps "/planning
// ahead" an ordinary message. Ordinary messages are returned untrimmed.
std::pair<bool, std::string> ParsePlanMessage(std::string_view content) {
  std::string_view t = base::TrimSpace(content);
  std::string l = base::ToLower(t);
  if (l == "/plan") return {true, ""};
  if (l.size() > 5 && l.starts_with("/plan ")) {
    return {true, std::string(base::TrimSpace(t.substr(5)))};
  }
  return {false, std::string(content)};
}

// Zero stands for missing and unusable values as well as for a real 0; callers cannot tell them
// apart.
int64_t GetInt(const boost::json::object* payload, std::string_view key) {
  const boost::json::value* v = Find(payload, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) {
    double d = std::trunc(v->as_double());
    // Casting a double outside the int64 range is undefined behaviour, so values close to the
    // limits, infinities and NaN are turned away first. Fractions were already cut toward zero:
    // -2.9 gives -2.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view t = base::TrimSpace(std::string_view(v->as_string()));
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return 0;
      // Tested before multiplying, since signed overflow is undefined. With n at
      // 922337203685477580 a further 7 just fits, while an 8 lowers the bound to
      // 922337203685477579 and returns 0.
      if (n > (INT64_MAX - (c - '0')) / 10) return 0;  // beyond 64 bits: no count
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

// Only booleans and the listed words count: the text "1" is true, the number 1 is false.
bool GetBool(const boost::json::object* payload, std::string_view key) {
  const boost::json::value* v = Find(payload, key);
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) {
    std::string t = base::ToLower(base::TrimSpace(std::string_view(v->as_string())));
    return t == "1" || t == "on" || t == "yes" || t == "fast" || t == "true";
  }
  return false;
}

std::string GetString(const boost::json::object* payload, std::string_view key) {
  const boost::json::value* v = Find(payload, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::string NormalizeFastServiceValue(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "on" || t == "off") return t;
  return "";
}

// Only a value that is no object gives nullopt; an object without usable entries gives an empty
// map. If two keys are equal after trimming, the later usable value wins.
std::optional<std::map<std::string, std::string>> ParseStringMap(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.as_object()) {
    std::string key(base::TrimSpace(std::string_view(k)));
    if (key.empty()) continue;
    if (val.is_string()) {
      std::string_view t = base::TrimSpace(std::string_view(val.as_string()));
      if (!t.empty()) out[key] = std::string(t);
    } else if (val.is_array()) {
      std::vector<std::string> parts;
      // Joins the usable strings and skips the rest: [" a ",3,"","b"] becomes "a, b".
      for (const auto& item : val.as_array()) {
        if (!item.is_string()) continue;
        std::string_view t = base::TrimSpace(std::string_view(item.as_string()));
        if (!t.empty()) parts.emplace_back(t);
      }
      if (!parts.empty()) out[key] = base::JoinStrings(parts, ", ");
    }
  }
  return out;
}

usecase::ClientContext ParseClientContext(const boost::json::object* payload,
                                          const std::string& root_id) {
  usecase::ClientContext c;
  c.current_root = root_id;
  const boost::json::value* ctx = Find(payload, "context");
  if (ctx == nullptr) return c;
  // Keys present replace the start values; a value of a type that does not fit is left out and
  // makes the decoding count as failed, as a typed decoder reports it.
  if (!ctx->is_object()) return c;
  const auto& o = ctx->as_object();
  bool ok = true;
  // A missing or null key keeps the start value without counting as a failure; only a wrong type
  // clears ok.
  auto text = [&](std::string_view key, std::string* out) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    if (!it->value().is_string()) {
      ok = false;
      return;
    }
    *out = std::string(it->value().as_string());
  };
  text("current_root", &c.current_root);
  text("plugin_catalog", &c.plugin_catalog);
  if (auto it = o.find("selection"); it != o.end() && !it->value().is_null()) {
    // Decoded into a local, so a selection that fails halfway leaves c.selection unset.
    usecase::Selection s;
    if (usecase::FromJson(it->value(), &s)) {
      c.selection = std::move(s);
    } else {
      ok = false;
    }
  }
  // An explicit empty current_root is replaced by root_id only when every field decoded.
  if (ok && c.current_root.empty()) c.current_root = root_id;
  return c;
}

}  // namespace velnor::api
