#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/internal/client.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// Bytes of marshalled JSON kept in a log line; the truncation marker comes on top of this limit.
constexpr size_t kRawLogLimit = 1024;

// The text in "what" completes the "unhandled." tag, so the log tells a missing or textless
// payload apart from an unknown update type.
void LogDropped(std::string_view what, const acplib::SessionUpdate& raw) {
  base::Logf("[agent/acp] unhandled.%s raw=%s", what, TruncateRawJSON(raw));
}

// Keeps the agent's order, but the result may be shorter than the input: an item that holds
// neither text nor a diff is skipped without a log line.
std::vector<types::ToolCallContentItem> ConvertContent(
    const std::vector<acplib::ToolCallContent>& content) {
  std::vector<types::ToolCallContentItem> out;
  for (const acplib::ToolCallContent& c : content) {
    if (c.content) {
      // A content block without text, such as an image, ends here; the diff branch is not tried
      // for it.
      if (c.content->content.text) {
        out.push_back({.type = "text", .text = c.content->content.text->text});
      }
    } else if (c.diff) {
      out.push_back({.type = "diff",
                     .path = c.diff->path,
                     .old_text = c.diff->old_text,
                     .new_text = c.diff->new_text});
    }
  }
  return out;
}

std::vector<types::ToolCallLocation> ConvertLocations(
    const std::vector<acplib::ToolCallLocation>& locations) {
  std::vector<types::ToolCallLocation> out;
  for (const acplib::ToolCallLocation& l : locations) out.push_back({l.path, l.line});
  return out;
}

// A tool update's status as the chat shows it: the agent's own steps before the end are
// "running", a failure "failed", anything else the end of the call.
std::string ToolUpdateStatus(const std::optional<std::string>& status) {
  if (status == "failed") return "failed";
  if (status == "pending" || status == "in_progress") return "running";
  return "complete";
}

// Blank entries are skipped and the list is created on the first entry that survives. A plan of
// one entry "  " therefore leaves items unset, not set to an empty list.
types::TodoUpdate ConvertPlanEntries(const std::vector<acplib::PlanEntry>& entries) {
  types::TodoUpdate out;
  for (const acplib::PlanEntry& e : entries) {
    std::string content(base::TrimSpace(e.content));
    if (content.empty()) continue;
    // A status other than the two known ones, the empty one included, counts as not started.
    std::string status =
        e.status == "completed" || e.status == "in_progress" ? e.status : std::string("pending");
    if (!out.items) out.items.emplace();
    out.items->push_back({.content = std::move(content), .status = std::move(status)});
  }
  return out;
}

ConvertedEvent ConvertPlanUpdate(const acplib::SessionUpdate& raw) {
  if (raw.plan)
    return {std::string(types::kEventTodoUpdate), ConvertPlanEntries(raw.plan->entries)};
  // Read without a test, which holds because plan was ruled out above and the caller guarantees
  // one of the two.
  const acplib::PlanUpdateContent& plan = raw.plan_update->plan;
  if (plan.markdown) {
    return {std::string(types::kEventPlanUpdate),
            types::PlanUpdate{.id = plan.markdown->id,
                              .content = std::string(base::TrimSpace(plan.markdown->content))}};
  }
  if (plan.items) {
    return {std::string(types::kEventTodoUpdate), ConvertPlanEntries(plan.items->entries)};
  }
  // A plan kept in a file is shown by its location; the file itself is not read here.
  if (plan.file) {
    return {
        std::string(types::kEventPlanUpdate),
        types::PlanUpdate{.id = plan.file->id,
                          .content = std::string(base::TrimSpace("Plan file: " + plan.file->uri))}};
  }
  // A plan update with none of the three contents still produces a plan event, with a default
  // payload.
  return {std::string(types::kEventPlanUpdate), types::PlanUpdate{}};
}

// A value that may itself be JSON written as text is read once more.
std::optional<boost::json::value> NormalizedValue(const acplib::RawJSON& raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<boost::json::value> v = base::json::Parse(raw.text, {.allow_invalid_utf8 = true});
  if (!v) return std::nullopt;
  if (v->is_string()) {
    base::Result<boost::json::value> inner =
        base::json::Parse(std::string_view(v->as_string()), {.allow_invalid_utf8 = true});
    if (inner) return std::move(*inner);
  }
  return std::move(*v);
}

bool HasTodosPayload(const acplib::RawJSON& raw) {
  std::optional<boost::json::value> v = NormalizedValue(raw);
  if (!v || !v->is_object()) return false;
  const boost::json::object& obj = v->as_object();
  if (obj.contains("todos")) return true;
  const boost::json::value* meta = obj.if_contains("metadata");
  return meta != nullptr && meta->is_object() && meta->as_object().contains("todos");
}

}  // namespace

// The first member found set decides the type. Both plan forms share one type, and an update
// outside this list gets the empty string, which ConvertEvent logs as an unknown type.
std::string UpdateTypeOf(const acplib::SessionUpdate& u) {
  if (u.user_message_chunk) return std::string(kUpdateUserMessageChunk);
  if (u.agent_message_chunk) return std::string(kUpdateMessageChunk);
  if (u.agent_thought_chunk) return std::string(kUpdateThoughtChunk);
  if (u.tool_call) return std::string(kUpdateToolCall);
  if (u.tool_call_update) return std::string(kUpdateToolUpdate);
  if (u.plan || u.plan_update) return std::string(kUpdatePlanUpdate);
  return "";
}

bool IsTodoTool(std::string_view title, std::string_view kind, const acplib::RawJSON& raw_input,
                const acplib::RawJSON& raw_output) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  if (!k.empty() && k != "other" && k != "todo") return false;
  const std::string t = base::ToLower(base::TrimSpace(title));
  if (t == "todowrite") return true;
  if (t.ends_with(" todos")) return HasTodosPayload(raw_input) || HasTodosPayload(raw_output);
  return false;
}

// A failed marshal, as for an update with no member set, gives a fixed JSON text instead of an
// error, so callers can log the result unconditionally.
std::string TruncateRawJSON(const acplib::SessionUpdate& u) {
  base::Result<std::string> text = acplib::Marshal(u);
  if (!text) return R"({"marshal_error":true})";
  if (text->size() > kRawLogLimit) return text->substr(0, kRawLogLimit) + "...(truncated)";
  return std::move(*text);
}

// The type string and the raw update are separate fields and may disagree, so each branch tests
// its member before dereferencing it.
ConvertedEvent ConvertEvent(const SessionUpdate& u) {
  const acplib::SessionUpdate& raw = u.raw;
  if (u.type == kUpdateToolCall) {
    if (!raw.tool_call) {
      LogDropped("tool_call", raw);
      return {};
    }
    const acplib::SessionUpdateToolCall& t = *raw.tool_call;
    if (IsTodoTool(t.title, t.kind, t.raw_input, t.raw_output)) return {};
    // A status given by the agent is passed on as it stands and an empty one becomes "running";
    // the mapping of ToolUpdateStatus applies to later updates, not to this first event.
    return {std::string(types::kEventToolCall),
            types::ToolCall{.call_id = t.tool_call_id,
                            .title = t.title,
                            .status = t.status.empty() ? std::string("running") : t.status,
                            .kind = t.kind,
                            .content = ConvertContent(t.content),
                            .locations = ConvertLocations(t.locations)}};
  }
  if (u.type == kUpdateToolUpdate) {
    if (!raw.tool_call_update) {
      LogDropped("tool_call_update", raw);
      return {};
    }
    const acplib::SessionToolCallUpdate& t = *raw.tool_call_update;
    if (IsTodoTool(t.title.value_or(""), t.kind.value_or(""), t.raw_input, t.raw_output)) return {};
    return {std::string(types::kEventToolUpdate),
            types::ToolCall{.call_id = t.tool_call_id,
                            .title = t.title.value_or(""),
                            .status = ToolUpdateStatus(t.status),
                            .kind = t.kind.value_or(""),
                            .content = ConvertContent(t.content),
                            .locations = ConvertLocations(t.locations)}};
  }
  if (u.type == kUpdatePlanUpdate) {
    if (!raw.plan && !raw.plan_update) {
      LogDropped("plan", raw);
      return {};
    }
    return ConvertPlanUpdate(raw);
  }
  // The chat event carries text alone, so an agent chunk holding an image, for example, is logged
  // and dropped.
  if (u.type == kUpdateMessageChunk) {
    if (!raw.agent_message_chunk || !raw.agent_message_chunk->content.text) {
      LogDropped("agent_message_chunk", raw);
      return {};
    }
    return {std::string(types::kEventMessageChunk),
            types::MessageChunk{.content = raw.agent_message_chunk->content.text->text}};
  }
  if (u.type == kUpdateThoughtChunk) {
    if (!raw.agent_thought_chunk || !raw.agent_thought_chunk->content.text) {
      LogDropped("agent_thought_chunk", raw);
      return {};
    }
    return {std::string(types::kEventThoughtChunk),
            types::ThoughtChunk{.content = raw.agent_thought_chunk->content.text->text}};
  }
  // Reached by the empty type, and by user message chunks, which UpdateTypeOf names but no branch
  // above handles.
  LogDropped("update_type", raw);
  return {};
}

}  // namespace velnor::agent::acp
