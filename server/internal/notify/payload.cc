/*
 * Builds the payloads for session and scheduled-run notifications and turns them into JSON. Both
 * builders take the same path: FirstNonEmpty fills in blank names, TruncateRunes bounds the body,
 * SessionURL makes the link, and the event id goes into data, where EventID later looks for it.
 * ToJson and Encode then serialize the finished value. The functions share only constants.
 */
#include "server/internal/notify/payload.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::notify {
namespace {

// Counts code points, not bytes, and leaves out the "..." prefix, so a cut body has 603 code
// points.
constexpr int kBodyLimit = 600;
constexpr std::string_view kIcon = "./pwa-192.png";

// Query component escaping: unreserved bytes stay, a blank is "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because a negative char would make c >> 4 a negative index into
  // kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first, then the low four: '/' is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    // Copied into a string because the view points into the caller's text, which may be a
    // temporary.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string TruncateRunes(std::string_view text, int max) {
  std::string_view t = base::TrimSpace(text);
  // A negative max has to stop here, since the cast to size_t below would make it huge and let the
  // whole text through.
  if (t.empty() || max <= 0) return "";
  size_t count = base::RuneCount(t);
  if (count <= static_cast<size_t>(max)) return std::string(t);
  // Keep the end: skip the first count-max code points.
  size_t skip = count - static_cast<size_t>(max);
  // i is a byte offset while n counts code points. For "abcdef" with max 3, skip is 3, i ends at 3
  // and the result is "...def".
  size_t i = 0;
  for (size_t n = 0; n < skip && i < t.size(); ++n) {
    size_t len = 1;
    base::DecodeRune(t, i, &len);
    // Moves at least one byte, so a zero length cannot stall the scan.
    i += len == 0 ? 1 : len;
  }
  return "..." + std::string(t.substr(i));
}

std::string SessionURL(std::string_view root_id, std::string_view session_key) {
  std::string parts;
  // Trimming only decides whether a value is blank; the value itself is escaped with its outer
  // spaces. The separator depends on what is already there, so a session alone gives
  // "./?session=..".
  auto add = [&parts](std::string_view name, std::string_view value) {
    if (base::TrimSpace(value).empty()) return;
    if (!parts.empty()) parts += '&';
    parts += name;
    parts += '=';
    parts += QueryEscape(value);
  };
  add("root", root_id);
  add("session", session_key);
  return parts.empty() ? "./" : "./?" + parts;
}

boost::json::object ToJson(const Payload& p) {
  boost::json::object o;
  // Type and title are written even when empty. The object keeps insertion order, so the order of
  // these statements is the order in the text.
  o["type"] = p.type;
  o["title"] = p.title;
  base::json::PutIfNotEmpty(o, "body", p.body);
  base::json::PutIfNotEmpty(o, "tag", p.tag);
  base::json::PutIfNotEmpty(o, "url", p.url);
  base::json::PutIfNotEmpty(o, "icon", p.icon);
  base::json::PutIfNotEmpty(o, "badge", p.badge);
  base::json::PutIfTrue(o, "renotify", p.renotify);
  base::json::PutIfTrue(o, "requireInteraction", p.require_interaction);
  if (!p.data.empty()) {
    boost::json::object data;
    for (const auto& [k, v] : p.data) data[k] = v;  // std::map: sorted keys
    o["data"] = std::move(data);
  }
  return o;
}

std::string Encode(const Payload& p) { return base::json::Write(ToJson(p)); }

Payload BuildSessionPayload(std::string_view kind_in, std::string_view root_id,
                            std::string_view root_title, std::string_view session_key,
                            std::string_view session_title, std::string_view body,
                            std::string_view event_id) {
  std::string kind(base::TrimSpace(kind_in));
  if (kind.empty()) kind = "session.done";
  // Any other kind is passed through with the "完成" status, but gets neither renotify nor
  // require_interaction.
  const bool ask = kind == "session.ask_user";
  const char* status = ask ? "需要输入" : "完成";
  std::string root_label = FirstNonEmpty({root_title, root_id, "Velnor"});
  std::string session_label = FirstNonEmpty({session_title, "会话"});
  // The ids go in untrimmed, and empty ones leave their colons: "velnor:session.done::".
  std::string base_tag =
      "velnor:" + kind + ":" + std::string(root_id) + ":" + std::string(session_key);
  // Cannot end up empty, because base_tag starts with "velnor:".
  std::string eid = FirstNonEmpty({event_id, base_tag});

  Payload p;
  p.type = kind;
  p.title = root_label + " · " + session_label + " · " + status;
  p.body = TruncateRunes(body, kBodyLimit);
  // Each finished event gets its own tag, such as "velnor:session.done:r1:s 1:req-7", while other
  // kinds reuse one tag per session. Without an event id, base_tag appears twice.
  p.tag = kind == "session.done" ? base_tag + ":" + eid : base_tag;
  p.url = SessionURL(root_id, session_key);
  p.icon = kIcon;
  p.badge = kIcon;
  p.renotify = kind == "session.done" || ask;
  p.require_interaction = ask;
  p.data = {{"type", kind},
            {"rootId", std::string(root_id)},
            {"sessionKey", std::string(session_key)},
            {"eventId", eid}};
  return p;
}

Payload BuildScheduledPayload(std::string_view root_id, std::string_view root_title,
                              std::string_view task_id, std::string_view task_name,
                              std::string_view session_key, std::string_view result,
                              std::string_view error_text, bool success,
                              std::string_view event_id) {
  std::string root_label = FirstNonEmpty({root_title, root_id, "Velnor"});
  std::string kind = success ? "scheduled.done" : "scheduled.failed";
  const char* status = success ? "定时任务完成" : "定时任务失败";
  std::string detail(base::TrimSpace(success ? result : error_text));
  std::string text = FirstNonEmpty({task_name, "未命名任务"});
  // TruncateRunes keeps the end, so a detail of 600 code points or more pushes the task name out
  // of the body.
  if (!detail.empty()) text += ": " + detail;

  Payload p;
  p.type = kind;
  p.title = root_label + " · " + status;
  p.body = TruncateRunes(text, kBodyLimit);
  // Built from the task, not the run: runs of one task with the same outcome share a tag, while
  // success and failure differ through kind.
  p.tag = "velnor:" + kind + ":" + std::string(root_id) + ":" + std::string(task_id);
  p.url = SessionURL(root_id, session_key);
  p.icon = kIcon;
  p.badge = kIcon;
  p.renotify = !success;
  p.require_interaction = !success;
  // Reads p.tag as the fallback event id, so the tag must be set before this.
  p.data = {{"type", kind},
            {"rootId", std::string(root_id)},
            {"sessionKey", std::string(session_key)},
            {"taskId", std::string(task_id)},
            {"eventId", FirstNonEmpty({event_id, p.tag})}};
  return p;
}

// The script service passes this key to ShouldSend, which drops a repeat within 30 minutes but
// lets an empty key through.
std::string EventID(const Payload& p) {
  if (auto it = p.data.find("eventId"); it != p.data.end()) {
    std::string_view id = base::TrimSpace(it->second);
    if (!id.empty()) return std::string(id);
  }
  return std::string(base::TrimSpace(p.tag));
}

}  // namespace velnor::notify
