// The small file library that the agent configuration writers share: readers that accept what
// people write by hand (JSON with comments, single quotes, bare keys and trailing commas; YAML;
// KEY=VALUE files) and treat a missing or blank file as empty, writers that replace a file
// through a temporary sibling, the managed-block edit, model lists and base-URL forms.
#pragma once

#include <sys/types.h>
#include <boost/json/fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::agent::agentconfig {}  // namespace velnor::agent::agentconfig
namespace velnor::agent::providers {
struct APIProvider;
}  // namespace velnor::agent::providers
namespace velnor::agent::agentconfig {
using Provider = providers::APIProvider;

using EnvVars = std::map<std::string, std::string>;

// Replaces the file through a temporary sibling in the same directory, so that a failed write
// leaves the old file whole. The directory is created (0755) when missing; a new file gets
// `mode`, an existing one keeps its own, less the group's and others' bits when the text holds a
// secret. A link is followed: the file it names is replaced. Errors are classified "mkdir" or
// "write" errors.
base::Status WriteTextFile(std::string_view path, std::string_view text, mode_t mode,
                           bool holds_secret = false);

// A missing or blank file (or JSON null) is an empty object; a leading byte-order mark is
// skipped. Text that is not strict JSON is
// normalised first (NormalizeJSONLikeConfig); what still fails is "parse <path>: <strict error>".
base::Result<boost::json::object> ReadJSONObject(std::string_view path);
// Keys in byte order, indented by two spaces, <, > and & escaped, one final line feed.
std::string EncodeJSONObject(const boost::json::object& obj);
base::Status WriteJSONObject(std::string_view path, const boost::json::object& obj, mode_t mode,
                             bool holds_secret = false);

// Comments removed, single-quoted strings made double-quoted, bare keys quoted, trailing commas
// removed, in this order.
std::string NormalizeJSONLikeConfig(std::string_view text);
std::string StripJSONLikeComments(std::string_view text);
std::string ReplaceSingleQuotedStrings(std::string_view text);
std::string QuoteJSONLikeKeys(std::string_view text);
std::string RemoveJSONTrailingCommas(std::string_view text);

// YAML mappings are held as JSON objects: nested mappings with text keys are objects, sequences
// arrays, and plain scalars keep their YAML types (null, booleans, integers, floats). A missing,
// blank or null document is an empty object; a top level that is not a mapping, or YAML that
// does not parse, is "parse <path>: <error>".
// Merge keys ("<<") are applied.
base::Result<boost::json::object> ReadYAMLMap(std::string_view path);
base::Result<boost::json::object> DecodeYAMLMap(std::string_view text);
// The reader of a file that is rewritten: a plain scalar whose text a YAML 1.1 or a 1.2 reader
// would take for something else than what EncodeYAMLMap writes for its value (dates, "1e-7",
// "yes", the merge key "<<") is kept as its text, marked, and written back as it stood. Such
// texts compare through YAMLText.
base::Result<boost::json::object> ReadYAMLMapToRewrite(std::string_view path);
base::Result<boost::json::object> DecodeYAMLMapToRewrite(std::string_view text);
// The text of a string or key read by ReadYAMLMapToRewrite, without its mark.
std::string_view YAMLText(std::string_view s);
// Block style, four spaces per level, keys in byte order; a text that would read back as another
// type is quoted.
base::Result<std::string> EncodeYAMLMap(const boost::json::object& obj);
base::Status WriteYAMLMap(std::string_view path, const boost::json::object& obj, mode_t mode,
                          bool holds_secret = false);

// The block at the end of the text after one empty line, an earlier block between the markers
// removed, line breaks made "\n", exactly one final "\n".
std::string ReplaceManagedBlock(std::string_view existing, std::string_view block,
                                std::string_view begin_marker, std::string_view end_marker);

// KEY=VALUE lines; comments, blank lines and lines without "=" skipped, quotes around values
// stripped; a later line wins.
EnvVars ParseSimpleEnv(std::string_view text);
// One sorted line per variable with a non-blank value, written bare.
std::string FormatSimpleEnv(const EnvVars& vars);
// The file with only the named variables changed: each one's first line (with or without
// "export ") takes the new value, later lines of it go, a blank value removes it, and a variable
// the file lacks is appended. Every other line stays as written (comments, quotes, order). A
// value is quoted where dotenv would otherwise read it differently.
std::string RewriteSimpleEnv(std::string_view existing, const EnvVars& updates);
// The value as dotenv reads it back: bare when that is safe, else in quotes.
std::string EnvValueText(std::string_view value);

// [{id, name}] per non-blank model, in order.
boost::json::array ModelArray(const std::vector<std::string>& models);
// {model: {name}} per non-blank model.
boost::json::object ModelObject(const std::vector<std::string>& models);
// [{id, name, envKey, baseUrl}] per non-blank model of the provider.
boost::json::array QwenModelEntries(std::string_view key_var, std::string_view base_url,
                                    const Provider& provider);

// Whether a setting's name says it holds a secret: letters and digits only, lower-cased, it ends
// in "key", "token", "secret", "password" or "credentials", or holds "apikey" or "authorization"
// ("apiKey", "experimental_bearer_token", "GEMINI_API_KEY"; not "keybindings", "max_tokens").
bool IsSecretSettingName(std::string_view name);
// An agent's configuration file with its secrets left out, by its kind (from the path): JSON and
// YAML without the members whose names are secret (at any depth), other text (TOML, .env) without
// the key lines whose names are (with a value's continuation lines). Text that does not parse as
// its kind is filtered by lines.
std::string WithoutSecrets(std::string_view path, std::string_view content);

// Trailing "/" removed, then one final "/v1" removed.
std::string AnthropicBaseURL(std::string_view url);
// Trailing "/" removed, "/v1beta" appended unless present.
std::string GeminiModelsBaseURL(std::string_view url);
// The base URL in the form the provider's active protocol takes.
std::string PiAgentBaseURL(const Provider& provider);

}  // namespace velnor::agent::agentconfig
