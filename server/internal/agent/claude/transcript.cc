/*
 * Turns the JSON lines of a transcript into a list of chat exchanges. Feed takes one line at a
 * time: texts go through Merge, which extends the last exchange when the role is the same and
 * otherwise opens a new one, while tool results go through ApplyToolResults into calls that
 * earlier lines left behind. The tools_ map links the two by call id, so lines must be fed in file
 * order: a result that comes before its call finds nothing. The reading functions at the end run
 * this parser through one shared cache and can filter by time.
 */
#include "server/internal/agent/claude/internal/transcript.h"

#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/history.h"
#include "server/internal/agent/claude/internal/questions.h"
#include "server/internal/agent/claude/internal/tool_results.h"
#include "server/internal/agent/claude/internal/tools.h"

namespace velnor::agent::claude {

namespace bj = boost::json;
namespace json = base::json;

namespace {

// The trimmed texts of the "text" blocks of a content list (only the meaningful ones when
// asked), joined by a blank line.
std::string JoinTextBlocks(const bj::value& content, bool meaningful_only) {
  const auto* blocks = content.if_array();
  if (blocks == nullptr) return "";
  std::vector<std::string> parts;
  for (const auto& b : *blocks) {
    const auto* o = b.if_object();
    if (o == nullptr || TrimmedText(o, "type") != "text") continue;
    std::string text = TrimmedText(o, "text");
    // The filter judges each block alone, so one block that is not meaningful drops out and its
    // neighbours stay.
    if (meaningful_only ? IsMeaningfulClaudeUserText(text) : !text.empty()) {
      parts.push_back(std::move(text));
    }
  }
  return base::Trimmed(base::JoinStrings(parts, "\n\n"));
}

// Lines of a text as the reply counts them: 0 for none, else the newlines plus one.
int64_t LineCount(std::string_view text) {
  // A closing newline counts as the start of one more line: "a" gives 1, "a\n" gives 2.
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Kinds of tool calls shown inside a reply; the rest leave no trace in the history.
bool ShownInHistory(std::string_view kind) {
  return kind == types::kToolKindExecute || kind == types::kToolKindEdit ||
         kind == types::kToolKindThink || kind == types::kToolKindAskUser;
}

}  // namespace

// The zero time stands for empty and for unreadable text alike, so callers need only test IsZero.
base::Time ParseTimeRFC3339(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::ParseTime(text);
  return t ? *t : base::Time();
}

// A blank string falls through to JoinTextBlocks, which gives "" for anything that is not a list.
std::string ExtractClaudeMessageText(const bj::value& content) {
  if (const auto* s = content.if_string()) {
    std::string text = base::Trimmed(*s);
    if (!text.empty()) return text;
  }
  return JoinTextBlocks(content, false);
}

std::string ExtractClaudeImportedUserText(const bj::value& content) {
  if (const auto* s = content.if_string()) {
    std::string text = base::Trimmed(*s);
    return IsMeaningfulClaudeUserText(text) ? text : "";
  }
  return JoinTextBlocks(content, true);
}

std::vector<types::ImportedExchangeAux> ExtractClaudeToolUseAux(const bj::value& content) {
  std::vector<types::ImportedExchangeAux> out;
  const auto* blocks = content.if_array();
  if (blocks == nullptr) return out;
  std::vector<std::string> texts;
  for (const auto& b : *blocks) {
    const auto* o = b.if_object();
    if (o == nullptr) continue;
    std::string type = TrimmedText(o, "type");
    if (type == "text") {
      std::string text = TrimmedText(o, "text");
      if (!text.empty()) texts.push_back(std::move(text));
      continue;
    }
    if (type != "tool_use") continue;
    std::string id = TrimmedText(o, "id");
    // Results are matched by id, so a call without one could never be finished.
    if (id.empty()) continue;
    std::string name = TrimmedText(o, "name");
    // A call skipped here never reaches tools_, so its result later finds nothing and changes
    // neither the reply nor its time.
    if (!ShownInHistory(MapToolKind(name))) continue;
    auto input_it = o->find("input");
    std::string input = input_it == o->end() ? "null" : json::Write(input_it->value());
    types::ToolCall call = NewRunningToolCall(id, name, "tool_use", input);
    // The answers of a question are read back from the input later.
    if (!call.meta.contains("input")) call.meta.SetString("input", input);
    // The texts are joined with the same blank line as in JoinTextBlocks, so the count fits the
    // content shown.
    out.push_back(
        {.line = LineCount(base::JoinStrings(texts, "\n\n")), .tool_call = std::move(call)});
  }
  return out;
}

// The result keys its answers by question text; here they are keyed by the question's place in the
// input. With three questions and answers to the first and last, the keys are q_0 and q_2: an
// unanswered question is left out but keeps its number.
std::map<std::string, std::string> ImportedClaudeAskUserAnswers(const types::ToolCall& call,
                                                                const bj::value* result) {
  std::map<std::string, std::string> out;
  const bj::object* r = result == nullptr ? nullptr : result->if_object();
  const bj::object* answers = r == nullptr ? nullptr : json::GetObject(*r, "answers");
  if (answers == nullptr || answers->empty()) return out;
  // The input is the text that ExtractClaudeToolUseAux made sure is in the call's meta; without it
  // the order of the questions is unknown and no answers are given.
  auto input = json::ParseObject(base::TrimSpace(call.meta.GetString("input")),
                                 {.allow_invalid_utf8 = true});
  if (!input) return out;
  const bj::array* questions = json::GetArray(*input, "questions");
  if (questions == nullptr) return out;
  for (size_t i = 0; i < questions->size(); ++i) {
    const auto* q = (*questions)[i].if_object();
    if (q == nullptr) continue;
    std::string question = TrimmedText(q, "question");
    if (question.empty()) continue;
    std::string answer = TrimmedText(answers, question);
    if (!answer.empty()) out["q_" + std::to_string(i)] = std::move(answer);
  }
  return out;
}

// ---- the parser ----

std::optional<ClaudeHistoryParser::Merged> ClaudeHistoryParser::Merge(
    std::string_view role, std::string_view text, std::string_view uuid, const base::Time& at,
    std::vector<types::ImportedExchangeAux> aux) {
  std::string_view trimmed = base::TrimSpace(text);
  // A message with calls but no text still counts, and may open an exchange with empty content.
  if (trimmed.empty() && aux.empty()) return std::nullopt;
  if (!locators_.empty() && locators_.back().exchange.role == role) {
    ImportedExchangeLocator& last = locators_.back();
    types::ImportedExchange& ex = last.exchange;
    const int64_t before = LineCount(ex.content);
    if (!trimmed.empty()) {
      ex.content = ex.content.empty() ? std::string(trimmed)
                                      : base::Trimmed(ex.content + "\n\n" + std::string(trimmed));
    }
    // A message without a time or uuid keeps what earlier messages of the exchange gave.
    if (!at.IsZero()) ex.timestamp = at;
    if (!base::TrimSpace(uuid).empty()) last.claude_last_message_uuid = base::Trimmed(uuid);
    // The index where this message's calls begin, read before they are appended; Feed relies on it
    // to register them.
    Merged merged{.exchange = locators_.size() - 1, .first_aux = ex.aux.size()};
    for (auto& a : aux) {
      a.line += before;
      ex.aux.push_back(std::move(a));
    }
    return merged;
  }
  locators_.push_back({.exchange = {.role = std::string(role),
                                    .content = std::string(trimmed),
                                    .timestamp = at,
                                    .aux = std::move(aux)},
                       .claude_last_message_uuid = base::Trimmed(uuid)});
  return Merged{.exchange = locators_.size() - 1, .first_aux = 0};
}

void ClaudeHistoryParser::ApplyToolResults(const bj::value& content, const bj::value* result,
                                           const base::Time& at) {
  const auto* blocks = content.if_array();
  if (blocks == nullptr) return;
  for (const auto& b : *blocks) {
    const auto* o = b.if_object();
    if (o == nullptr || TrimmedText(o, "type") != "tool_result") continue;
    auto loc = tools_.find(TrimmedText(o, "tool_use_id"));
    // Results of calls that are not shown, or were never seen, stop here, before the reply's time
    // is touched.
    if (loc == tools_.end()) continue;
    // The map holds indices and not pointers, because both vectors may move their elements as they
    // grow.
    const auto [ei, ai] = loc->second;
    if (ei >= locators_.size() || ai >= locators_[ei].exchange.aux.size()) continue;
    types::ImportedExchange& reply = locators_[ei].exchange;
    types::ImportedExchangeAux& entry = reply.aux[ai];
    if (!entry.tool_call) continue;
    if (!at.IsZero()) reply.timestamp = at;

    auto content_it = o->find("content");
    json::Value block_content =
        content_it == o->end() ? json::Value() : json::Value(content_it->value());
    std::string output = SummarizeToolResult(entry.tool_call->kind, block_content);
    // The summary made for the kind of tool comes first; the generic one steps in only when that
    // is empty.
    if (output.empty()) output = SummarizeGenericToolResult(block_content);
    auto err_it = o->find("is_error");
    // Only a JSON true marks a failure; a missing field or another type counts as success.
    const bool failed =
        err_it != o->end() && err_it->value().is_bool() && err_it->value().get_bool();
    types::ToolCall call =
        FinishedToolCall(*entry.tool_call, failed ? "failed" : "complete",
                         base::TrimSpace(output).empty() ? std::string_view() : output);
    if (call.kind == types::kToolKindAskUser) {
      auto answers = ImportedClaudeAskUserAnswers(call, result);
      if (!answers.empty()) {
        bj::object m;
        for (auto& [k, v] : answers) m[k] = v;
        call.meta.Set("answers", std::move(m));
      }
    }
    entry.tool_call = std::move(call);
  }
}

// No line makes this fail: whatever is blank, unreadable or of another type is passed over, so one
// bad line does not stop the rest.
base::Status ClaudeHistoryParser::Feed(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return {};
  auto parsed = json::ParseObject(trimmed, {.allow_invalid_utf8 = true});
  if (!parsed) return {};
  const bj::object& entry = *parsed;
  const std::string type = base::ToLower(TrimmedText(&entry, "type"));
  if (type != "user" && type != "assistant") return {};
  const std::string uuid = TrimmedText(&entry, "uuid");
  const bj::object* message = json::GetObject(entry, "message");
  if (message == nullptr) return {};
  auto ts = entry.find("timestamp");
  const base::Time at = ts != entry.end() && ts->value().is_string()
                            ? ParseTimeRFC3339(ts->value().get_string())
                            : base::Time();
  // Gives the reference below something lasting to bind to when the message has no content.
  static const bj::value kNull;
  auto content_it = message->find("content");
  const bj::value& content = content_it == message->end() ? kNull : content_it->value();

  if (type == "user") {
    auto result_it = entry.find("toolUseResult");
    // Results go in before the text of the same line, as they belong to the reply already there. A
    // line with results alone yields no text, opens no user exchange, and lets the next assistant
    // line go on with that reply.
    ApplyToolResults(content, result_it == entry.end() ? nullptr : &result_it->value(), at);
    std::string text = ExtractClaudeImportedUserText(content);
    if (!text.empty() && IsMeaningfulClaudeUserText(text)) Merge("user", text, uuid, at, {});
    return {};
  }
  std::string text = ExtractClaudeMessageText(content);
  std::vector<types::ImportedExchangeAux> aux = ExtractClaudeToolUseAux(content);
  if (text.empty() && aux.empty()) return {};
  // The ids are copied out first, because aux is moved into Merge.
  std::vector<std::string> ids;
  for (const auto& a : aux) ids.push_back(base::Trimmed(a.tool_call->call_id));
  auto merged = Merge("agent", text, uuid, at, std::move(aux));
  if (!merged) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    // Merge appends the calls in order, so call i sits at first_aux + i: with two calls already
    // there, the first new one has index 2. A repeated id points to its latest call.
    if (!ids[i].empty()) tools_[ids[i]] = {merged->exchange, merged->first_aux + i};
  }
  return {};
}

std::unique_ptr<historycache::Parser<ImportedExchangeLocators>> NewClaudeHistoryParser() {
  return std::make_unique<ClaudeHistoryParser>();
}

// One cache for the whole process, built on first use.
historycache::Cache<ImportedExchangeLocators>& ClaudeExchangeCache() {
  static historycache::Cache<ImportedExchangeLocators> cache;
  return cache;
}

base::Result<ImportedExchangeLocators> ReadClaudeImportedExchangeLocators(const std::string& path,
                                                                          const base::Time& after) {
  historycache::Cache<ImportedExchangeLocators>::Post post;
  // Without a bound, post stays empty and every exchange is returned.
  if (!after.IsZero()) {
    post = [after](ImportedExchangeLocators all) {
      std::erase_if(all, [&](const ImportedExchangeLocator& l) {
        // The bound itself is excluded, and exchanges without a time go too, as they cannot be
        // placed after it.
        return l.exchange.timestamp.IsZero() || !(l.exchange.timestamp > after);
      });
      return all;
    };
  }
  return ClaudeExchangeCache().Read(path, NewClaudeHistoryParser, post);
}

base::Result<std::vector<types::ImportedExchange>> ReadClaudeImportedExchanges(
    const std::string& path, const base::Time& after) {
  auto locators = ReadClaudeImportedExchangeLocators(path, after);
  if (!locators) return base::Unexpected(locators.error());
  std::vector<types::ImportedExchange> out;
  out.reserve(locators->size());
  for (auto& l : *locators) out.push_back(std::move(l.exchange));
  return out;
}

}  // namespace velnor::agent::claude
