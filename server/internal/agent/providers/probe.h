// Probing a model API endpoint: which of the three API styles it answers and which models it
// lists, asked in all three styles at once; the model families of model ids; and the redaction
// of keys from error texts.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::agent::providers {

inline constexpr size_t kModelListCap = 4 << 20;  // bytes of a model list read
inline constexpr size_t kErrorBodyCap = 1 << 20;  // bytes of an error answer read

struct ProbeOptions {
  // The whole probe's deadline, derived from the caller's context.
  std::chrono::milliseconds deadline{8000};
  // Each attempt's HTTP client time-out (the deadline usually ends an attempt first).
  std::chrono::milliseconds client_timeout{12000};
};

struct ProbeResult {
  std::vector<std::string> protocols;  // in the fixed protocol order; at least one
  std::vector<std::string> models;     // at least one
  std::vector<std::string> model_families;
};

// Asks for the model list in the three styles in parallel. Fails with "unable to identify API
// protocol: <failures joined by "; ">" (each "<protocol>: <text>", the key redacted) when no
// style listed a model.
base::Result<ProbeResult> ProbeAgentAPIProvider(const base::Context& ctx, std::string_view base_url,
                                                std::string_view api_key,
                                                const ProbeOptions& opts = {});
// One style's attempt: the cleaned, sorted model ids.
base::Result<std::vector<std::string>> ProbeOpenAICompatibleModels(const base::Context& ctx,
                                                                   std::string_view base_url,
                                                                   std::string_view api_key,
                                                                   const ProbeOptions& opts = {});
base::Result<std::vector<std::string>> ProbeAnthropicCompatibleModels(
    const base::Context& ctx, std::string_view base_url, std::string_view api_key,
    const ProbeOptions& opts = {});
base::Result<std::vector<std::string>> ProbeGeminiCompatibleModels(const base::Context& ctx,
                                                                   std::string_view base_url,
                                                                   std::string_view api_key,
                                                                   const ProbeOptions& opts = {});

// The model-list URL of the OpenAI and Anthropic styles (".../v1/models") and of the Gemini
// style (".../v1beta/models").
std::string OpenAIModelsURL(std::string_view base_url);
std::string GeminiModelsURL(std::string_view base_url);

// Trimmed, blanks and repeats dropped, sorted by byte value.
std::vector<std::string> NormalizeModelIDs(const std::vector<std::string>& ids);
// The first protocol's ids, then the ids each later protocol adds (each group in its order).
std::vector<std::string> MergeProtocolModels(
    const std::map<std::string, std::vector<std::string>>& by_protocol,
    const std::vector<std::string>& protocols);
// The sorted families of the ids ("deepseek", "anthropic", "gemini", ...); ["unknown"] when no
// id gives one.
std::vector<std::string> InferModelFamilies(const std::vector<std::string>& ids);

// Every non-empty secret replaced by "[REDACTED]" in four forms: as written inside a JSON
// string, query-escaped, path-escaped, and as it is.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);
// RedactSecrets, trimmed; "unknown error" when nothing is left; more than 400 bytes cut to 400
// and "...".
std::string SanitizeAPIProviderError(std::string_view text,
                                     const std::vector<std::string>& secrets);

}  // namespace velnor::agent::providers
