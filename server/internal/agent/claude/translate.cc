// The consume loop's dispatcher: every message of the program becomes the agent events of
// the session, streamed text and thinking are gathered into readable chunks, and the result
// message ends the turn with "message_done".
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/questions.h"
#include "server/internal/agent/claude/internal/session.h"
#include "server/internal/agent/claude/internal/tools.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

namespace {

// Bounds only what goes to the general log; the agent's debug log gets its JSON whole.
constexpr size_t kRawLogLimit = 1024;
// A text buffer past this many bytes is flushed even without a sentence end.
constexpr size_t kDeltaFlushBytes = 23;

// Absent and blank become the same empty string, so later checks need to know only one form of
// "none".
std::string TrimmedOpt(const std::optional<std::string>& s) { return s ? base::Trimmed(*s) : ""; }

// The entries of a, then of b (b wins); absent when both are empty.
base::json::Value MergeToolCallMeta(const base::json::Value& a, const base::json::Value& b) {
  // The merge goes one level deep: an object in b replaces the one under the same key in a as a
  // whole. A value that is not an object adds nothing.
  boost::json::object out;
  for (const base::json::Value* m : {&a, &b}) {
    if (const boost::json::object* o = m->object()) {
      for (const auto& kv : *o) out[kv.key()] = kv.value();
    }
  }
  if (out.empty()) return base::json::Value();
  return base::json::Value(std::move(out));
}

// Gives the one spelling that goes into the events, whatever form the program used; "" for a tool
// that is not one of these four.
std::string CanonicalTaskListToolName(std::string_view name) {
  const std::string n = NormalizeToolName(name);
  if (n == "taskget") return "TaskGet";
  if (n == "tasklist") return "TaskList";
  if (n == "taskcreate") return "TaskCreate";
  if (n == "taskupdate") return "TaskUpdate";
  return "";
}

std::optional<boost::json::object> ParseEvent(std::string_view event) {
  if (event.empty()) return std::nullopt;
  auto o = base::json::ParseObject(event, {.allow_invalid_utf8 = true});
  if (!o) return std::nullopt;
  return *std::move(o);
}

// Lets callers read a field of a missing member without a null check, since the static empty
// object takes its place. The reference may point into o, so o has to outlive it.
const boost::json::object& Member(const boost::json::object& o, std::string_view key) {
  static const boost::json::object kEmpty;
  const boost::json::object* m = base::json::GetObject(o, key);
  return m ? *m : kEmpty;
}

// Compared byte by byte, which holds for UTF-8 too: the bytes of a longer character are never
// ASCII.
bool IsFlushChar(char c) {
  return c == '\n' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
}

}  // namespace

// ---- subagent references ----

bool SubagentMeta::HasRef() const {
  // A type or description alone is no reference. The answer decides whether text is buffered as
  // the main conversation's or sent at once as a subagent's.
  return !base::TrimSpace(parent_tool_use_id).empty() || !base::TrimSpace(task_id).empty();
}

base::json::Value SubagentMeta::ToMap() const {
  boost::json::object out;
  base::json::PutIfNotEmpty(out, "parentToolUseId", base::TrimSpace(parent_tool_use_id));
  base::json::PutIfNotEmpty(out, "taskId", base::TrimSpace(task_id));
  base::json::PutIfNotEmpty(out, "subagentType", base::TrimSpace(subagent_type));
  base::json::PutIfNotEmpty(out, "taskDescription", base::TrimSpace(task_description));
  // An absent value and not an empty object, so an event without a reference carries no meta on
  // its account.
  if (out.empty()) return base::json::Value();
  return base::json::Value(std::move(out));
}

// This message gives no task id, so here HasRef depends on the parent tool call alone.
SubagentMeta SubagentMetaFromAssistant(const claudelib::AssistantMessage& m) {
  return SubagentMeta{.parent_tool_use_id = TrimmedOpt(m.parent_tool_use_id),
                      .subagent_type = base::Trimmed(m.subagent_type),
                      .task_description = base::Trimmed(m.task_description)};
}

SubagentMeta SubagentMetaFromToolProgress(const claudelib::ToolProgressMessage& m) {
  return SubagentMeta{.parent_tool_use_id = TrimmedOpt(m.parent_tool_use_id),
                      .task_id = TrimmedOpt(m.task_id)};
}

// ---- readers of one streaming event ----

int64_t ContextTokensFromPartialEvent(std::string_view event) {
  auto o = ParseEvent(event);
  // Zero means that the event has no count, and the caller then keeps the last one.
  if (!o || base::TrimSpace(base::json::LooseString(*o, "type")) != "message_delta") return 0;
  const boost::json::object& usage = Member(*o, "usage");
  // Cached input fills the context as well, so it is added: 10 fresh, 200 read from cache and 30
  // written to it make 240.
  return base::json::LooseInt(usage, "input_tokens") +
         base::json::LooseInt(usage, "cache_read_input_tokens") +
         base::json::LooseInt(usage, "cache_creation_input_tokens");
}

// At most one half of the pair, text first and thinking second, is ever filled.
std::pair<std::string, std::string> ExtractDeltas(std::string_view event) {
  auto o = ParseEvent(event);
  if (!o) return {};
  const boost::json::object& delta = Member(*o, "delta");
  const std::string type = base::Trimmed(base::json::LooseString(delta, "type"));
  std::string text = base::json::LooseString(delta, "text");
  std::string thinking = base::json::LooseString(delta, "thinking");
  // Text made only of blanks is kept, as it may be the space between two words; thinking made only
  // of blanks is dropped.
  if (type == "text_delta" && !text.empty()) return {std::move(text), ""};
  if (type == "thinking_delta" && !base::TrimSpace(thinking).empty()) {
    return {"", std::move(thinking)};
  }
  // Reached when the type is missing or does not match the filled field; text then goes before
  // thinking.
  if (!text.empty()) return {std::move(text), ""};
  if (!base::TrimSpace(thinking).empty()) return {"", std::move(thinking)};
  return {base::json::LooseString(*o, "text"), ""};
}

// Tells the caller that an event without text is expected and need not be logged. One that does
// not parse gives false, so it does get logged.
bool IsKnownNonDisplayPartialEvent(std::string_view event) {
  auto o = ParseEvent(event);
  if (!o) return false;
  const std::string delta_type =
      base::Trimmed(base::json::LooseString(Member(*o, "delta"), "type"));
  if (delta_type == "input_json_delta" || delta_type == "signature_delta") return true;
  const std::string type = base::Trimmed(base::json::LooseString(*o, "type"));
  return type == "message_start" || type == "message_stop" || type == "content_block_start" ||
         type == "content_block_stop";
}

std::string TruncateRaw(std::string_view raw) {
  if (raw.size() <= kRawLogLimit) return std::string(raw);
  // The mark comes on top of the limit, so a cut text is 1024 + 14 = 1038 bytes long. The cut goes
  // by bytes and may fall inside a character.
  return std::string(raw.substr(0, kRawLogLimit)) + "...(truncated)";
}

// Each line appears only when it has something to say: trigger "auto" and 1200 tokens give
// "trigger: auto" and "tokens before compact: 1200", and with neither the summary is empty.
std::string CompactBoundarySummary(const claudelib::CompactBoundaryMessage& m) {
  std::vector<std::string> lines;
  if (std::string_view trigger = base::TrimSpace(m.compact_metadata.trigger); !trigger.empty()) {
    lines.push_back("trigger: " + std::string(trigger));
  }
  if (m.compact_metadata.pre_tokens > 0) {
    lines.push_back(base::Sprintf("tokens before compact: %d", m.compact_metadata.pre_tokens));
  }
  return base::JoinStrings(lines, "\n");
}

// ---- events ----

void Session::Emit(std::string_view type, types::EventData data) {
  // The handler and the id are copied under mu_ and used after its release, so a handler may take
  // mu_ itself. Callers must not hold mu_ here, as it is locked again.
  types::UpdateHandler handler;
  std::string session_id;
  {
    std::shared_lock lock(mu_);
    if (!on_update_) return;
    handler = on_update_;
    session_id = session_id_;
  }
  // Held during the call, so handlers never overlap even when events come from several threads.
  std::lock_guard serial(emit_mu_);
  handler(std::string(type), session_id, data);
}

void Session::EmitMessageChunk(std::string content, const SubagentMeta& ref) {
  // Notes that the main conversation has shown some text in this turn; blank text and a subagent's
  // do not count. HandleResultMessage reads it to decide whether the result's own text is still
  // needed. The check has to come before content is moved away.
  if (!base::TrimSpace(content).empty() && !ref.HasRef()) saw_message_text_ = true;
  Emit(types::kEventMessageChunk, types::MessageChunk{.content = std::move(content),
                                                      .parent_tool_use_id = ref.parent_tool_use_id,
                                                      .task_id = ref.task_id,
                                                      .subagent_type = ref.subagent_type,
                                                      .task_description = ref.task_description});
}

void Session::EmitThoughtChunk(std::string content, const SubagentMeta& ref) {
  Emit(types::kEventThoughtChunk, types::ThoughtChunk{.content = std::move(content),
                                                      .parent_tool_use_id = ref.parent_tool_use_id,
                                                      .task_id = ref.task_id,
                                                      .subagent_type = ref.subagent_type,
                                                      .task_description = ref.task_description});
}

// Progress only says that the call goes on, so the status is fixed at "running"; the call id ties
// the update to its call.
void Session::EmitToolUpdate(std::string_view tool_use_id, std::string_view tool_name,
                             const SubagentMeta& ref) {
  Emit(types::kEventToolUpdate, types::ToolCall{.call_id = std::string(tool_use_id),
                                                .title = std::string(tool_name),
                                                .status = "running",
                                                .kind = MapToolKind(tool_name),
                                                .meta = ref.ToMap()});
}

// ---- delta buffers ----

std::string& Session::PendingBuilder(std::string_view kind) {
  // Any kind but "thinking" falls to the text buffer.
  return kind == "thinking" ? pending_thinking_ : pending_text_;
}

void Session::AppendDelta(std::string_view kind, std::string_view text) {
  if (text.empty()) return;
  std::string& buf = PendingBuilder(kind);
  buf.append(text);
  // A buffer of exactly 23 bytes still waits, one of 24 goes out. Only the new piece is searched
  // for a sentence end, because an earlier one would already have emptied the buffer. The end may
  // stand anywhere in the piece, and the whole buffer is sent, not just the part up to it.
  if (buf.size() > kDeltaFlushBytes ||
      std::any_of(text.begin(), text.end(), [](char c) { return IsFlushChar(c); })) {
    FlushDelta(kind);
  }
}

void Session::FlushDelta(std::string_view kind) {
  std::string& buf = PendingBuilder(kind);
  if (buf.empty()) return;
  // Emptied before the event goes out, so the same text cannot be sent twice.
  std::string content = std::exchange(buf, std::string());
  if (kind == "thinking") {
    EmitThoughtChunk(std::move(content));
    return;
  }
  // Set for text only: it tells HandleAssistantMessage that the text blocks of the full message
  // have been streamed already.
  saw_delta_ = true;
  EmitMessageChunk(std::move(content));
}

void Session::FlushAllDeltas() {
  FlushDelta("text");
  FlushDelta("thinking");
}

// ---- the dispatcher ----

void Session::Dispatch(const claudelib::MessagePtr& msg) {
  if (msg == nullptr) return;
  const claudelib::Message& m = *msg;
  // Comes before everything else, so the events sent for this very message already carry the new
  // id.
  UpdateSessionID(m);
  // Tested ahead of the owed output, so these messages are handled even while a cut turn runs out.
  if (const auto* l = dynamic_cast<const claudelib::CommandLifecycleMessage*>(&m)) {
    HandleCommandLifecycle(*l);
    return;
  }
  if (OutputIsOwed()) {
    // The rest of a turn that was cut: its caller has gone, so nothing of it is shown, and
    // its result completes no other turn.
    pending_text_.clear();
    pending_thinking_.clear();
    if (const auto* r = dynamic_cast<const claudelib::ResultMessage*>(&m)) {
      LogRawMessage(*r);
      CompleteTurn(ResultErr(*r));
      // Keeps the next turn from taking its text blocks for already streamed ones.
      saw_delta_ = false;
    }
    return;
  }
  if (dynamic_cast<const claudelib::ThinkingTokensMessage*>(&m)) return;
  // Partial messages and stream events fill the buffers and so do not flush them here. The typed
  // branches after them flush first, which keeps the buffered text ahead of the event that follows
  // it.
  if (const auto* p = dynamic_cast<const claudelib::PartialAssistantMessage*>(&m)) {
    HandlePartialAssistantMessage(
        p->event, SubagentMeta{.parent_tool_use_id = TrimmedOpt(p->parent_tool_use_id)});
    return;
  }
  if (const auto* e = dynamic_cast<const claudelib::StreamEvent*>(&m)) {
    HandleStreamEvent(*e);
    return;
  }
  if (const auto* a = dynamic_cast<const claudelib::AssistantMessage*>(&m)) {
    // Must run before saw_delta_ is read, because the flush may set it. With "Hi" still waiting in
    // the buffer, the flush sends it and sets the mark, and the "Hi" block of the full message is
    // then skipped; the other way round it would be shown twice.
    FlushAllDeltas();
    HandleAssistantMessage(saw_delta_, *a);
    return;
  }
  if (const auto* u = dynamic_cast<const claudelib::UserMessage*>(&m)) {
    FlushAllDeltas();
    LogRawToolResult(*u);
    HandleUserMessage(*u);
    return;
  }
  if (const auto* r = dynamic_cast<const claudelib::ResultMessage*>(&m)) {
    FlushAllDeltas();
    HandleResultMessage(*r);
    return;
  }
  if (const auto* t = dynamic_cast<const claudelib::TodoUpdateMessage*>(&m)) {
    FlushAllDeltas();
    HandleTodoUpdateMessage(*t);
    return;
  }
  if (const auto* c = dynamic_cast<const claudelib::CompactBoundaryMessage*>(&m)) {
    FlushAllDeltas();
    HandleCompactBoundaryMessage(*c);
    return;
  }
  if (const auto* au = dynamic_cast<const claudelib::AuthStatusMessage*>(&m)) {
    FlushAllDeltas();
    HandleAuthStatusMessage(*au);
    return;
  }
  if (const auto* s = dynamic_cast<const claudelib::SubagentResultMessage*>(&m)) {
    FlushAllDeltas();
    HandleSubagentResultMessage(*s);
    return;
  }
  if (const auto* tp = dynamic_cast<const claudelib::ToolProgressMessage*>(&m)) {
    FlushAllDeltas();
    EmitToolUpdate(tp->tool_use_id, tp->tool_name, SubagentMetaFromToolProgress(*tp));
    return;
  }
  // Tried last, after the known types; what it does not take either is only logged.
  if (HandleTaskMessage(m)) return;
  LogRawMessage(m);
}

void Session::HandlePartialAssistantMessage(std::string_view event, const SubagentMeta& ref) {
  if (int64_t tokens = ContextTokensFromPartialEvent(event); tokens > 0) {
    // Held for the write alone, since the events below lock mu_ again.
    std::unique_lock lock(mu_);
    context_.total_tokens = tokens;
  }
  auto [text, thinking] = ExtractDeltas(event);
  // Leaves a trace of events that gave nothing to show and are not of a kind known to be silent.
  if (text.empty() && thinking.empty() && !event.empty() && !IsKnownNonDisplayPartialEvent(event)) {
    base::Logf("[agent/claude] output.unhandled.partial session=%s raw=%s", cfg_.session_key,
               TruncateRaw(event));
  }
  // The buffers carry no reference, so a subagent's text put there would come out as the main
  // conversation's. It is sent at once, after what was waiting, to keep the order.
  if (ref.HasRef()) {
    FlushAllDeltas();
    if (!thinking.empty()) EmitThoughtChunk(std::move(thinking), ref);
    if (!text.empty()) EmitMessageChunk(std::move(text), ref);
    return;
  }
  // A change of kind flushes the other buffer first, so thinking and text come out in the order in
  // which they were streamed.
  if (!thinking.empty()) {
    FlushDelta("text");
    AppendDelta("thinking", thinking);
  }
  if (!text.empty()) {
    FlushDelta("thinking");
    AppendDelta("text", text);
  }
}

void Session::HandleStreamEvent(const claudelib::StreamEvent& m) {
  if (!m.delta.empty()) {
    EmitMessageChunk(m.delta);
    return;
  }
  // Without a ready delta the message is turned back into JSON and read like a partial one. If
  // that fails, the empty event yields nothing and is not logged.
  auto encoded = claudelib::EncodeMessage(m);
  HandlePartialAssistantMessage(encoded ? *encoded : std::string(), SubagentMeta{});
}

void Session::HandleAssistantMessage(bool saw_delta, const claudelib::AssistantMessage& m) {
  const SubagentMeta ref = SubagentMetaFromAssistant(m);
  // The program answers for itself that it cannot reach its service without a login; the
  // turn's result then says no more than that it failed.
  if (!ref.HasRef() && base::EqualFold(base::TrimSpace(m.error), "authentication_failed")) {
    // Only remembered here; HandleResultMessage turns it into the error of the turn.
    auth_failed_ = true;
  }
  for (const claudelib::ContentBlock& b : m.message.content) {
    if (b.type == "text") {
      if (!saw_delta) EmitMessageChunk(b.text, ref);
    } else if (b.type == "thinking") {
      EmitThoughtChunk(b.text, ref);
    } else if (b.type == "tool_use") {
      LogRawToolCallBlock(b);
      types::ToolCall call = NewRunningToolCall(b.id, b.name, "tool_use", b.input);
      // Adds the subagent's reference to the call's own meta, and the reference wins where keys
      // clash.
      call.meta = MergeToolCallMeta(call.meta, ref.ToMap());
      if (IsTaskListToolName(b.name)) {
        boost::json::object extra;
        extra["taskTool"] = CanonicalTaskListToolName(b.name);
        extra["toolUseId"] = b.id;
        call.meta = MergeToolCallMeta(call.meta, base::json::Value(std::move(extra)));
        // Shown once its result names the task.
        pending_tool_calls_.Track(call);
        // Tracked but not sent, so no tool call event goes out for it here.
        continue;
      }
      // Tracked before it is sent, as the call is moved into the event; HandleUserMessage needs
      // the tracked copy when the result comes.
      pending_tool_calls_.Track(call);
      Emit(types::kEventToolCall, std::move(call));
    }
  }
}

void Session::HandleUserMessage(const claudelib::UserMessage& m) {
  // No update means that the message held no result to show, and no event is sent.
  if (auto update = ToolResultUpdate(pending_tool_calls_, m)) {
    Emit(types::kEventToolUpdate, std::move(*update));
  }
}

void Session::HandleResultMessage(const claudelib::ResultMessage& m) {
  // Has to precede the check below, since a flush may be what first shows text in this turn. When
  // Dispatch has already flushed, it finds empty buffers and does nothing.
  FlushAllDeltas();
  // The result's text is shown only when the turn has shown none of its own, for example when no
  // text was streamed and no text block came.
  if (!saw_message_text_ && !base::TrimSpace(m.result).empty()) EmitMessageChunk(m.result);
  // Must run before the copy of context_ is taken below, or "message_done" would carry the old
  // window.
  UpdateContextWindow(m);
  LogRawMessage(m);
  types::ContextWindow window;
  {
    std::shared_lock lock(mu_);
    window = context_;
  }
  Emit(types::kEventMessageDone,
       types::MessageDone{.context_window = window, .token_usage = ClaudeTokenUsage(m)});
  base::Error err = ResultErr(m);
  // The exchange stands first so that it runs in any case: the mark is cleared even when the turn
  // ended without an error and cannot colour the next one.
  if (std::exchange(auth_failed_, false) && err) {
    err = base::Errorf("%w: %s", types::kErrNotLoggedIn, err.Message());
  }
  // Comes after "message_done", so that event has been handed out before the turn counts as
  // complete.
  CompleteTurn(std::move(err));
  saw_delta_ = false;
  saw_message_text_ = false;
}

// The event carries the message's full list and not a change to it, and an empty list is sent as
// well.
void Session::HandleTodoUpdateMessage(const claudelib::TodoUpdateMessage& m) {
  std::vector<types::TodoItem> items;
  items.reserve(m.items.size());
  for (const claudelib::TodoItem& i : m.items) {
    items.push_back({.content = i.content, .active_form = i.active_form, .status = i.status});
  }
  Emit(types::kEventTodoUpdate, types::TodoUpdate{.items = std::move(items)});
}

void Session::HandleCompactBoundaryMessage(const claudelib::CompactBoundaryMessage& m) {
  Emit(types::kEventCompactNotice,
       types::CompactNotice{.id = base::FirstNonBlank({m.uuid, m.session_id}),
                            .status = base::Trimmed(m.compact_metadata.trigger),
                            .summary = CompactBoundarySummary(m)});
}

void Session::HandleAuthStatusMessage(const claudelib::AuthStatusMessage& m) {
  // An error decides the status, even while is_authenticating is still set; it also becomes the
  // last line of the content, after the program's own output.
  const bool failed = !base::TrimSpace(m.error).empty();
  std::vector<std::string> lines = m.output;
  if (failed) lines.push_back(base::Trimmed(m.error));
  boost::json::object meta;
  meta["rawType"] = "auth_status";
  meta["isAuthenticating"] = m.is_authenticating;
  Emit(types::kEventToolUpdate,
       types::ToolCall{
           .call_id = base::FirstNonBlank({m.uuid, "auth-" + m.session_id}),
           .title = "authentication",
           .status = failed ? "failed" : (m.is_authenticating ? "running" : "success"),
           .kind = std::string(types::kToolKindOther),
           .content = {TextContentItem(base::JoinStrings(lines, "\n"))},
           .raw_type = "auth_status",
           .meta = base::json::Value(std::move(meta)),
       });
}

void Session::HandleSubagentResultMessage(const claudelib::SubagentResultMessage& m) {
  // The name also makes the call id: "Code Check" gives "subagent-result-code-check", and a blank
  // name gives "subagent-result-subagent". The meta keeps the name as it came, so there it stays
  // empty.
  const std::string name = base::FirstNonBlank({m.agent_name, "subagent"});
  const std::string status = base::Trimmed(m.status);
  boost::json::object meta;
  meta["rawType"] = "subagent_result";
  meta["subagentType"] = base::Trimmed(m.agent_name);
  meta["status"] = status;
  // Only the status "error", in upper or lower case, makes this failed; any other, a blank one
  // included, is complete.
  Emit(types::kEventToolUpdate,
       types::ToolCall{
           .call_id = "subagent-result-" + base::ToLower(base::ReplaceAll(name, " ", "-")),
           .title = name,
           .status = base::EqualFold(status, "error") ? "failed" : "complete",
           .kind = std::string(types::kToolKindTask),
           .content = {TextContentItem(base::Trimmed(m.result))},
           .raw_type = "subagent_result",
           .meta = base::json::Value(std::move(meta)),
       });
}

// ---- raw logging ----

void Session::LogRawMessage(const claudelib::Message& m) {
  // A message that cannot be encoded still leaves its log line, with nothing after "msg=".
  auto encoded = claudelib::EncodeMessage(m);
  base::Logf("[agent/claude] output.raw session=%s msg=%s", cfg_.session_key,
             TruncateRaw(encoded ? *encoded : std::string()));
}

void Session::LogRawToolCallBlock(const claudelib::ContentBlock& b) {
  // Checked first, so the block is not turned into JSON when nobody keeps it.
  if (!agent_debug_log_ || !agent_debug_log_->enabled()) return;
  boost::json::value v;
  if (!claudelib::ToJson(b, &v)) return;
  agent_debug_log_->AppendRaw(base::json::Write(v));
}

void Session::LogRawToolResult(const claudelib::UserMessage& m) {
  // A user message without a tool result leaves nothing in the debug log.
  if (!agent_debug_log_ || !agent_debug_log_->enabled() || !m.tool_use_result.present()) return;
  agent_debug_log_->AppendRaw(base::json::Write(m.tool_use_result.get()));
}

}  // namespace velnor::agent::claude
