// A Claude Code transcript as chat exchanges: consecutive user texts become one user exchange,
// consecutive assistant messages one agent reply with the tool calls the chat shows inside it,
// closed by their results. Parsed incrementally through the process-wide history cache, so a
// growing transcript costs only its new lines.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::claude {

// An exchange and the uuid of the last transcript entry merged into it that had one.
struct ImportedExchangeLocator {
  types::ImportedExchange exchange;
  std::string claude_last_message_uuid;
};
using ImportedExchangeLocators = std::vector<ImportedExchangeLocator>;

// Builds the exchanges of one transcript from its lines; never fails (lines it cannot use
// are passed over). Feeding the lines in several portions gives what feeding them at once does.
class ClaudeHistoryParser final : public historycache::Parser<ImportedExchangeLocators> {
 public:
  base::Status Feed(std::string_view line) override;
  ImportedExchangeLocators Snapshot() override { return locators_; }

 private:
  struct ToolLocation {
    size_t exchange = 0;
    size_t aux = 0;
  };
  struct Merged {
    size_t exchange = 0;
    size_t first_aux = 0;
  };
  std::optional<Merged> Merge(std::string_view role, std::string_view text, std::string_view uuid,
                              const base::Time& at, std::vector<types::ImportedExchangeAux> aux);
  void ApplyToolResults(const boost::json::value& content, const boost::json::value* result,
                        const base::Time& at);

  ImportedExchangeLocators locators_;
  std::map<std::string, ToolLocation, std::less<>> tools_;
};

std::unique_ptr<historycache::Parser<ImportedExchangeLocators>> NewClaudeHistoryParser();

// The exchanges of the transcript at path (only those with a time strictly after after, when
// after is set), read through the process-wide exchange cache.
base::Result<ImportedExchangeLocators> ReadClaudeImportedExchangeLocators(const std::string& path,
                                                                          const base::Time& after);
base::Result<std::vector<types::ImportedExchange>> ReadClaudeImportedExchanges(
    const std::string& path, const base::Time& after);

// The process-wide cache of parsed transcripts.
historycache::Cache<ImportedExchangeLocators>& ClaudeExchangeCache();

// The assistant text of a message's content (text blocks joined by a blank line).
std::string ExtractClaudeMessageText(const boost::json::value& content);
// The meaningful user text of a message's content; tool results and images give none.
std::string ExtractClaudeImportedUserText(const boost::json::value& content);
// The tool calls of an assistant message the chat shows inside a reply (commands, edits,
// thoughts, questions), each at the line of the reply text where it stands.
std::vector<types::ImportedExchangeAux> ExtractClaudeToolUseAux(const boost::json::value& content);
// The answers of an AskUserQuestion result keyed "q_<index>" by the call's questions.
std::map<std::string, std::string> ImportedClaudeAskUserAnswers(const types::ToolCall& call,
                                                                const boost::json::value* result);
// An RFC 3339 time in UTC; the zero time for empty or malformed text.
base::Time ParseTimeRFC3339(std::string_view text);

}  // namespace velnor::agent::claude
