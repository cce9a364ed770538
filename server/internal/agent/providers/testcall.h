// One short, real generation call against a registered provider, so that the user sees whether
// key, base URL and model work together, how long the call took and the start of the answer.
// Changes nothing stored.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::providers {

struct APIProvider;

inline constexpr std::string_view kDefaultTestPrompt = "Reply with the single word: OK";

struct TestRequest {
  std::string provider_id;
  std::string model;
  std::string prompt;
};
base::Result<TestRequest> TestRequestFromJson(const boost::json::value& v);

struct TestResult {
  bool success = false;
  int64_t latency_ms = 0;
  std::string model;
  std::string protocol;  // left out when empty
  std::string response;  // left out when empty
  std::string error;     // left out when empty
};
boost::json::object ToJson(const TestResult& r);

struct TestOptions {
  std::chrono::milliseconds call_timeout{30000};  // each call's deadline and client time-out
};

// The test of one provider and model; an error only when no call could be made ("provider id
// required", "provider not found", "provider has no models to test", the file's error).
base::Result<TestResult> TestAgentAPIProviderModel(const base::Context& ctx,
                                                   const config::Environment& env,
                                                   std::string_view provider_id,
                                                   std::string_view model, std::string_view prompt,
                                                   const TestOptions& opts = {});
// The provider's active protocol, or "openai-compatible" when it has none.
std::string APIProviderProtocolForTest(const APIProvider& p);
// The answer text of one call in the protocol's style (any unknown protocol: OpenAI's).
base::Result<std::string> RunAPIProviderModelTest(const base::Context& ctx,
                                                  std::string_view protocol,
                                                  std::string_view base_url,
                                                  std::string_view api_key, std::string_view model,
                                                  std::string_view prompt,
                                                  const TestOptions& opts = {});

std::string AnthropicMessagesURL(std::string_view base_url);
// ".../v1beta/models/<model>:generateContent" (no "/v1beta" added to a base ending in "/v1beta"
// or "/v1"); the model id is escaped as one path segment.
std::string GeminiGenerateURL(std::string_view base_url, std::string_view model);

// POSTs the body as JSON with the header maps applied in order (a later value replaces an
// earlier one); at most 1 MiB of the answer is read. A status outside 2xx is "status %d <body>".
base::Result<std::string> PostAPIProviderJSON(
    const base::Context& ctx, const std::string& url, const boost::json::value& body,
    const std::vector<std::map<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout);

}  // namespace velnor::agent::providers
