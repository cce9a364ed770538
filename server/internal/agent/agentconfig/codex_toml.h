// The Codex writer's text edit of config.toml: the provider table under [model_providers.<key>]
// and the top-level model and model_provider keys, everything else in the file kept line for
// line (other tables, comments, order).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/agent/agentconfig/provider.h"

namespace velnor::agent::agentconfig {

// The whole edit, without file access. Line breaks become "\n"; the result ends with the
// provider table and one "\n", or, when the top level defines model_providers as an inline
// table, holds the provider's entry in that table.
std::string MergeCodexAPIProviderConfig(std::string_view existing, const Provider& provider);

// The top-level value of model_provider, or "".
std::string CodexModelProviderFromConfig(std::string_view text);
// The top-level value of key, or "".
std::string CodexTopLevelStringValue(std::string_view text, std::string_view key);
// The top-level model when one of models (trimmed) equals it, else "".
std::string CodexModelForProvider(std::string_view text, const std::vector<std::string>& models);
// Drops the top-level model and model_provider lines and appends new ones at the end of the top
// level (model only when not empty), after the last non-blank top-level line.
std::string InsertCodexTopLevelProviderConfig(std::string_view text, std::string_view model,
                                              std::string_view provider_key);

// For each line, whether it continues a value begun on an earlier line (a multi-line string or
// array): such lines are never headers or keys and go with the line that began the value.
std::vector<bool> TomlContinuationLines(const std::vector<std::string>& lines);

// The line cut at the first "#" outside a quoted string.
std::string TomlLineWithoutComment(std::string_view line);
// The trimmed comment-free text when it is "[...]", else "".
std::string TomlTableHeader(std::string_view line);
// The provider key of a [model_providers.<key>] header line, its parts bare, "quoted" or
// 'literal'; nullopt for other lines, arrays of tables and sub-tables of a provider.
std::optional<std::string> CodexModelProviderTableKey(std::string_view line);
// The parts of a dotted key ("a . \"b.c\"" is a, b.c); empty when the text is no key.
std::vector<std::string> TomlDottedKey(std::string_view text);
// A raw value decoded: a basic string, a literal string, else the trimmed text.
std::string TomlStringValue(std::string_view raw);

}  // namespace velnor::agent::agentconfig
