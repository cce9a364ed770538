/*
 * Shows a tool's questions to the user as a tool call, holds the asking thread until answers come,
 * and writes the answers back into the tool's input. HandleCanUseTool decodes the request, blocks
 * in PendingQuestions::Await and turns the outcome into an allow or a deny. Await registers a
 * channel under the tool-use id in question_waits_, guarded by question_mu_; Answer and CancelAll
 * reach the waiting thread through that map. The entry has to exist before the event is emitted,
 * so that a quick answer finds it. Channels are used and events are emitted outside the lock.
 */
#include "server/internal/agent/claude/internal/questions.h"

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/tools.h"
#include "server/internal/agent/types/catalog.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

// The kind depends on the tool name alone; title, content, locations and meta come from the
// summary of name and input together.
types::ToolCall NewRunningToolCall(std::string_view call_id, std::string_view tool_name,
                                   std::string_view raw_type, std::string_view input) {
  ToolCallSummary s = SummarizeToolCall(tool_name, input);
  return types::ToolCall{
      .call_id = std::string(call_id),
      .title = std::move(s.title),
      .status = "running",
      .kind = MapToolKind(tool_name),
      .content = std::move(s.content),
      .locations = std::move(s.locations),
      .raw_type = std::string(raw_type),
      .meta = std::move(s.meta),
  };
}

types::ToolCall AskUserQuestionToolCall(std::string_view tool_use_id,
                                        const std::vector<claudelib::QuestionItem>& questions) {
  // A JSON copy of the questions for meta, built apart from the encoded input below, which only
  // feeds the summary.
  boost::json::array items;
  for (const auto& q : questions) {
    types::AskUserQuestionItem item{
        .question = q.question, .header = q.header, .multi_select = q.multi_select};
    for (const auto& o : q.options) {
      item.options.push_back({.label = o.label, .description = o.description});
    }
    items.push_back(types::ToJson(item));
  }
  // Encoding plain texts and flags cannot fail; were it to, the call shows without summary.
  std::string input =
      claudelib::EncodeToolInput(claudelib::AskUserQuestionInput{.questions = questions})
          .value_or("");
  types::ToolCall call = NewRunningToolCall(tool_use_id, "AskUserQuestion", "tool_use", input);
  // These two come after NewRunningToolCall because it fills meta from the summary; they add to
  // that meta and do not replace it.
  call.meta.SetString("toolUseId", tool_use_id);
  call.meta.Set("questions", std::move(items));
  return call;
}

// Maps an index key to the trimmed text of its question: "q_1" gives the text of the second one.
// The key is compared as a whole with the decimal index, so "q_01" matches nothing. A key without
// a match, or whose question has blank text, comes back unchanged.
std::string AskUserQuestionTextForKey(std::string_view key,
                                      const std::vector<claudelib::QuestionItem>& questions) {
  for (size_t i = 0; i < questions.size(); ++i) {
    if (key != "q_" + std::to_string(i)) continue;
    std::string_view text = base::TrimSpace(questions[i].question);
    return std::string(text.empty() ? key : text);
  }
  return std::string(key);
}

std::map<std::string, std::string> NormalizeAskUserAnswers(
    const std::vector<claudelib::QuestionItem>& questions, const claudelib::Answers& answers) {
  std::vector<std::pair<std::string, std::string>> usable;
  for (const auto& [k, v] : answers) {
    std::string_view key = base::TrimSpace(k);
    std::string_view value = base::TrimSpace(v);
    if (!key.empty() && !value.empty()) usable.emplace_back(key, value);
  }
  // The first pass takes the keys that stand for themselves, which are question texts and unknown
  // keys. If two of them trim to the same key, the later one overwrites the earlier.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : usable) {
    if (AskUserQuestionTextForKey(key, questions) == key) out[key] = value;
  }
  // The second pass adds the index keys, and try_emplace leaves existing entries alone. With
  // {"q_1": "a", "Which size?": "b"} and "Which size?" as second question, "b" stays whatever the
  // order of the pairs.
  for (const auto& [key, value] : usable) {
    out.try_emplace(AskUserQuestionTextForKey(key, questions), value);
  }
  return out;
}

base::json::Value AskUserQuestionAnsweredInput(
    std::string_view input, const std::vector<claudelib::QuestionItem>& questions,
    const claudelib::Answers& answers) {
  boost::json::object out;
  // Starting from the tool's own input keeps fields that QuestionItem does not know. Only if it
  // does not parse as an object is the input rebuilt from the questions.
  if (auto parsed = base::json::ParseObject(input, {.allow_invalid_utf8 = true})) {
    out = *std::move(parsed);
  } else {
    std::string text =
        claudelib::EncodeToolInput(claudelib::AskUserQuestionInput{.questions = questions})
            .value_or("{}");
    if (auto encoded = base::json::ParseObject(text)) out = *std::move(encoded);
  }
  boost::json::object normalized;
  for (const auto& [k, v] : NormalizeAskUserAnswers(questions, answers)) normalized[k] = v;
  // Replaces the whole "answers" value, so entries that the input already had there do not
  // survive.
  out["answers"] = std::move(normalized);
  return base::json::Value(std::move(out));
}

// ---- waiting for the user ----

namespace {
constexpr std::string_view kMissingToolUseID = "ask user question missing tool use id";
}  // namespace

base::Result<claudelib::Answers> PendingQuestions::Await(
    const base::Context& ctx, std::string_view tool_use_id,
    const std::vector<claudelib::QuestionItem>& questions) {
  const std::string id(base::TrimSpace(tool_use_id));
  if (id.empty()) return base::Unexpected(base::NewError(std::string(kMissingToolUseID)));
  // The one slot lets a result be left before this thread reaches Recv, which matters because the
  // event goes out first and CancelAll only tries to send. Shared ownership keeps the channel
  // alive for an Answer that still holds it after Await has returned.
  auto waiter = std::make_shared<base::Chan<AnswerResult>>(1);
  {
    std::lock_guard lock(question_mu_);
    // One waiter per id. A refused duplicate returns before Unregister exists, so it cannot remove
    // the first question's entry.
    if (!question_waits_.try_emplace(id, waiter).second) {
      return base::Unexpected(base::NewError("ask user question already pending: " + id));
    }
  }
  // Removes the entry on every return below, whether answered, cancelled or ended by ctx. It
  // refers to id and waiter, which are declared earlier and so are destroyed after it.
  struct Unregister {
    PendingQuestions* self;
    const std::string& id;
    const Waiter& waiter;
    ~Unregister() {
      std::lock_guard lock(self->question_mu_);
      auto it = self->question_waits_.find(id);
      // A cancel may have taken the entry out already; never remove a later question's.
      if (it != self->question_waits_.end() && it->second == waiter) {
        self->question_waits_.erase(it);
      }
    }
  } unregister{this, id, waiter};

  types::ToolCall call = AskUserQuestionToolCall(id, questions);
  // Tracked so that CancelAll can fail the call through pending_.Cancel.
  pending_.Track(call);
  if (emit_) emit_(types::kEventToolCall, call);

  // The outcome is unwrapped in layers: an error of the wait itself, such as an ended ctx, then a
  // receive without a value, then the error sent by a cancel. Only after these are the answers
  // looked at.
  auto got = waiter->Recv(ctx);
  if (!got) return base::Unexpected(got.error());
  if (!got->has_value()) return base::Unexpected(base::NewError("empty ask user answers"));
  AnswerResult& result = **got;
  if (result.err) return base::Unexpected(result.err);
  if (result.answers.empty()) return base::Unexpected(base::NewError("empty ask user answers"));
  return std::move(result.answers);
}

base::Status PendingQuestions::Answer(const base::Context& ctx,
                                      const types::AskUserAnswer& answer) {
  const std::string id(base::TrimSpace(answer.tool_use_id));
  if (id.empty()) return base::Unexpected(base::NewError("toolUseId required"));
  if (answer.answers.empty()) return base::Unexpected(base::NewError("answers required"));
  // The waiter is copied and its entry stays in the map; Await removes it on return. Answers
  // rejected below therefore leave the question waiting.
  Waiter waiter;
  {
    std::lock_guard lock(question_mu_);
    auto it = question_waits_.find(id);
    if (it != question_waits_.end()) waiter = it->second;
  }
  if (!waiter) return base::Unexpected(base::NewError("question is not pending: " + id));
  claudelib::Answers usable;
  for (const auto& [k, v] : answer.answers) {
    std::string_view key = base::TrimSpace(k), value = base::TrimSpace(v);
    if (!key.empty() && !value.empty()) usable[std::string(key)] = std::string(value);
  }
  if (usable.empty()) return base::Unexpected(base::NewError("answers required"));
  // Sent without the lock, so that a send waiting for room cannot block the other users of
  // question_mu_.
  return waiter->Send(ctx, AnswerResult{.answers = std::move(usable)});
}

// Ends every wait registered at this moment, with "turn canceled" as the reason if err is null.
// The entries leave the map before the waiters wake, so the same id can be asked again at once.
void PendingQuestions::CancelAll(const base::Error& err) {
  const base::Error cause = err ? err : base::NewError("turn canceled");
  std::vector<std::pair<std::string, Waiter>> taken;
  {
    std::lock_guard lock(question_mu_);
    // The moved-from pointers left in the map are never seen, as the map is cleared under the same
    // lock.
    for (auto& [id, waiter] : question_waits_) taken.emplace_back(id, std::move(waiter));
    question_waits_.clear();
  }
  for (const auto& [id, waiter] : taken) {
    (void)waiter->TrySend(AnswerResult{.err = cause});
    // Cancel may give back no call, and then no update is emitted.
    if (auto failed = pending_.Cancel(id, cause.Message())) {
      if (emit_) emit_(types::kEventToolUpdate, *failed);
    }
  }
}

size_t PendingQuestions::size() const {
  std::lock_guard lock(question_mu_);
  return question_waits_.size();
}

// The order of checks matters: other tools, undecodable input and empty question lists are allowed
// before refusal is looked at, so a refusal affects only real questions. Otherwise this blocks the
// calling thread until Await returns, and an error from there becomes the reason of the deny.
std::shared_ptr<const claudelib::PermissionResult> HandleCanUseTool(
    const base::Context& ctx, const claudelib::ToolPermissionRequest& request,
    PendingQuestions& questions, std::string_view refusal) {
  if (request.tool_name != "AskUserQuestion") return std::make_shared<claudelib::PermissionAllow>();
  claudelib::AskUserQuestionInput input;
  if (!claudelib::DecodeToolInput(request.arguments, &input) || input.questions.empty()) {
    return std::make_shared<claudelib::PermissionAllow>();
  }
  if (!base::TrimSpace(refusal).empty()) {
    return std::make_shared<claudelib::PermissionDeny>(std::string(refusal));
  }
  std::string_view id = base::TrimSpace(request.context.tool_use_id);
  if (id.empty())
    return std::make_shared<claudelib::PermissionDeny>(std::string(kMissingToolUseID));
  auto answers = questions.Await(ctx, id, input.questions);
  if (!answers) return std::make_shared<claudelib::PermissionDeny>(answers.error().Message());
  return std::make_shared<claudelib::PermissionAllow>(
      AskUserQuestionAnsweredInput(request.arguments, input.questions, *answers));
}

}  // namespace velnor::agent::claude
