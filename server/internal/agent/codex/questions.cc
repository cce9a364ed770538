// Questions the app server asks the user during a turn: shown as an "ask_user" tool call,
// answered through AnswerQuestion, failed by CancelCurrentTurn. Answers are never logged.
#include <boost/json.hpp>

#include <charconv>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/session.h"

namespace velnor::agent::codex {

namespace {

namespace bj = boost::json;
namespace ct = codexlib::types;

// The questions as the agent events show them; a secret question says so, so that a client can
// mask what the user types and the chat's records can keep the answer masked.
bj::array QuestionsJson(const std::vector<ct::AskUserQuestion>& qs) {
  bj::array out;
  for (const ct::AskUserQuestion& q : qs) {
    types::AskUserQuestionItem item{.question = q.question, .header = q.header};
    for (const ct::AskUserQuestionOption& o : q.options) {
      item.options.push_back(
          types::AskUserQuestionOption{.label = o.label, .description = o.description});
    }
    bj::value v = types::ToJson(item);
    if (q.is_secret) v.as_object()["isSecret"] = true;
    out.push_back(std::move(v));
  }
  return out;
}

// The answers for the response: question id -> the one trimmed answer.
std::map<std::string, ct::AskUserAnswer> CodexAskUserResponse(
    const std::vector<ct::AskUserQuestion>& qs, const std::map<std::string, std::string>& answers) {
  std::map<std::string, ct::AskUserAnswer> out;
  for (const auto& [key, value] : answers) {
    const std::string k = base::Trimmed(key), v = base::Trimmed(value);
    if (k.empty() || v.empty()) continue;
    const std::string id = CodexQuestionIDForAnswerKey(k, qs);
    if (!id.empty()) out[id] = ct::AskUserAnswer{.answers = {v}};
  }
  return out;
}

}  // namespace

std::string CodexQuestionIDForAnswerKey(std::string_view key,
                                        const std::vector<ct::AskUserQuestion>& qs) {
  if (key.size() >= 2 && key.starts_with("q_")) {
    std::string_view digits = key.substr(2);
    size_t index = 0;
    const bool canonical = !digits.empty() && (digits == "0" || digits.front() != '0');
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (canonical && ec == std::errc() && ptr == digits.data() + digits.size() &&
        index < qs.size()) {
      return base::Trimmed(qs[index].id);
    }
  }
  for (const ct::AskUserQuestion& q : qs) {
    if (base::Trimmed(q.id) == key) return std::string(key);
  }
  return "";
}

types::ToolCall CodexAskUserToolCall(std::string_view item_id, const ct::AskUserRequest& req) {
  const std::string id = base::Trimmed(item_id);
  bj::array questions = QuestionsJson(req.questions);
  bj::object meta;
  meta["toolUseId"] = id;
  meta["questions"] = questions;
  meta["rawType"] = "request_user_input";
  meta["input"] = base::Trimmed(base::json::Write(bj::object{{"questions", questions}}));
  if (!base::Trimmed(req.thread_id).empty()) meta["threadId"] = base::Trimmed(req.thread_id);
  if (!base::Trimmed(req.turn_id).empty()) meta["turnId"] = base::Trimmed(req.turn_id);
  types::ToolCall tc;
  tc.call_id = id;
  tc.title = "ask user";
  tc.status = "running";
  tc.kind = std::string(types::kToolKindAskUser);
  tc.raw_type = "request_user_input";
  tc.meta = std::move(meta);
  return tc;
}

base::Result<ct::AskUserResponse> Session::HandleAskUserRequest(const ct::AskUserRequest& req) {
  const std::string id = base::Trimmed(req.item_id);
  if (id.empty()) return base::Unexpected(base::NewError("ask user question missing item id"));
  if (req.questions.empty()) {
    return base::Unexpected(base::NewError("ask user question missing questions"));
  }
  auto queue = std::make_shared<base::Chan<AskUserAnswerResult>>(1);
  base::Context wait_ctx = base::Background();
  {
    std::lock_guard lock(question_mu_);
    if (question_ctx_) wait_ctx = *question_ctx_;
    if (question_waits_.contains(id)) {
      return base::Unexpected(base::NewError("ask user question already pending: " + id));
    }
    question_waits_[id] = PendingQuestion{.queue = queue, .questions = req.questions};
  }
  struct Forget {
    Session* s;
    const std::string& id;
    const std::shared_ptr<base::Chan<AskUserAnswerResult>>& q;
    ~Forget() {
      std::lock_guard lock(s->question_mu_);
      auto it = s->question_waits_.find(id);
      if (it != s->question_waits_.end() && it->second.queue == q) s->question_waits_.erase(it);
    }
  } forget{this, id, queue};
  Emit(types::kEventToolCall, CodexAskUserToolCall(id, req));
  // No time-out: the user may take as long as they like. CancelCurrentTurn ends the wait, and
  // so does the end of the turn's context, which would otherwise leave the library's turn task
  // waiting here for good.
  auto got = queue->Recv(wait_ctx);
  if (!got) return base::Unexpected(base::NewError("turn canceled"));
  if (!got->has_value()) return base::Unexpected(base::NewError("turn canceled"));
  AskUserAnswerResult result = std::move(**got);
  if (result.err) return base::Unexpected(result.err);
  ct::AskUserResponse resp{.answers = CodexAskUserResponse(req.questions, result.answers)};
  if (resp.answers.empty()) return base::Unexpected(base::NewError("empty ask user answers"));
  return resp;
}

base::Status Session::AnswerQuestion(const base::Context& ctx, const types::AskUserAnswer& answer) {
  const std::string id = base::Trimmed(answer.tool_use_id);
  if (id.empty()) return base::Unexpected(base::NewError("toolUseId required"));
  if (answer.answers.empty()) return base::Unexpected(base::NewError("answers required"));
  PendingQuestion pending;
  {
    std::lock_guard lock(question_mu_);
    auto it = question_waits_.find(id);
    if (it == question_waits_.end()) {
      return base::Unexpected(base::NewError("question is not pending: " + id));
    }
    pending = it->second;
  }
  std::map<std::string, std::string> answers;
  for (const auto& [k, v] : answer.answers) {
    if (!base::Trimmed(k).empty() && !base::Trimmed(v).empty())
      answers[base::Trimmed(k)] = base::Trimmed(v);
  }
  if (answers.empty()) return base::Unexpected(base::NewError("answers required"));
  // Answers the handler cannot use would end its wait without a reply to the app server, which
  // then waits for good: refuse them here, while the user can still answer again.
  if (CodexAskUserResponse(pending.questions, answers).empty()) {
    return base::Unexpected(base::NewError("no answer names a question of " + id));
  }
  return pending.queue->Send(ctx, AskUserAnswerResult{.answers = std::move(answers)});
}

void Session::CancelPendingQuestions(base::Error err) {
  if (!err) err = base::NewError("turn canceled");
  std::map<std::string, PendingQuestion> taken;
  {
    std::lock_guard lock(question_mu_);
    taken.swap(question_waits_);
  }
  for (auto& [id, q] : taken) (void)q.queue->TrySend(AskUserAnswerResult{.err = err});
}

}  // namespace velnor::agent::codex
