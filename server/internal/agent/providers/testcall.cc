/*
 * Sends one short prompt to a stored provider's model and reports whether it answered, how long
 * that took and the text or the error. TestAgentAPIProviderModel settles the record, model,
 * protocol and prompt, then hands over to one function per protocol, which builds the URL, body
 * and key header, posts them and reads that protocol's answer shape. What is wrong before the
 * request goes out comes back as an error; a call that fails is a normal result with success
 * false. The lower functions pass error texts on unchanged, and the provider's key is taken out of
 * them at the end, so a new caller of those functions has to do that itself.
 */
#include "server/internal/agent/providers/testcall.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/internal/http.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/protocols.h"
#include "server/internal/agent/providers/registry.h"

namespace velnor::agent::providers {
namespace {

namespace bj = boost::json;

// Counted in bytes and without the "..." added after a cut: 200 bytes stay whole, 201 become 203.
constexpr size_t kMaxResponseText = 200;

// The answer shapes read; other keys are ignored.
struct ErrorPart {
  std::string message;
};
struct TextPart {
  std::string text;
};
struct ChatMessage {
  std::string content;
};
struct Choice {
  ChatMessage message;
};
// The optional tells an answer without an error from one that carries it. Both parts can be
// absent, and ReadAnswer looks at the error first.
struct OpenAIAnswer {
  std::vector<Choice> choices;
  std::optional<ErrorPart> error;
};
struct AnthropicAnswer {
  std::vector<TextPart> content;
  std::optional<ErrorPart> error;
};
struct GeminiContent {
  std::vector<TextPart> parts;
};
struct GeminiCandidate {
  GeminiContent content;
};
// The text sits three levels down: candidates, content, parts. A candidate without parts adds
// nothing.
struct GeminiAnswer {
  std::vector<GeminiCandidate> candidates;
  std::optional<ErrorPart> error;
};

// The Describe overloads tie each field to its JSON key and are found by the record's type. A
// field added to a struct but not to its overload is not read.
template <class V>
void Describe(V& v, ErrorPart& r) {
  v.Field("message", r.message);
}
template <class V>
void Describe(V& v, TextPart& r) {
  v.Field("text", r.text);
}
template <class V>
void Describe(V& v, ChatMessage& r) {
  v.Field("content", r.content);
}
template <class V>
void Describe(V& v, Choice& r) {
  v.Field("message", r.message);
}
template <class V>
void Describe(V& v, OpenAIAnswer& r) {
  v.Field("choices", r.choices);
  v.Field("error", r.error);
}
template <class V>
void Describe(V& v, AnthropicAnswer& r) {
  v.Field("content", r.content);
  v.Field("error", r.error);
}
template <class V>
void Describe(V& v, GeminiContent& r) {
  v.Field("parts", r.parts);
}
template <class V>
void Describe(V& v, GeminiCandidate& r) {
  v.Field("content", r.content);
}
template <class V>
void Describe(V& v, GeminiAnswer& r) {
  v.Field("candidates", r.candidates);
  v.Field("error", r.error);
}

// Parses the answer and fails with its own error message when it carries one.
template <class T>
base::Status ReadAnswer(const std::string& body, T* out) {
  auto v = base::json::Parse(body);
  // Text that is not JSON and JSON of the wrong shape end in the same "invalid response: " error,
  // with the cause after it.
  base::Status decoded = v ? base::json::Decode(*v, out) : base::Unexpected(v.error());
  if (!decoded) return base::Unexpected(base::Errorf("invalid response: %w", decoded.error()));
  // An error with a blank message is let through, since there would be nothing to report. The
  // caller then goes on to the texts, and an answer with none of them ends as "empty response".
  if (out->error && !base::TrimSpace(out->error->message).empty()) {
    return base::Unexpected(base::NewError(std::string(base::TrimSpace(out->error->message))));
  }
  return {};
}

// The non-blank texts, trimmed, joined by line feeds; "empty response" when there is none.
base::Result<std::string> JoinTexts(const std::vector<std::string>& texts) {
  // For example " a ", "" and "b" give "a" and "b" on two lines. Blank texts are dropped first, so
  // they leave no empty lines behind.
  std::vector<std::string> kept;
  for (const auto& t : texts) {
    std::string v(base::TrimSpace(t));
    if (!v.empty()) kept.push_back(std::move(v));
  }
  if (kept.empty()) return base::Unexpected(base::NewError("empty response"));
  return base::JoinStrings(kept, "\n");
}

// Shared by the OpenAI and Anthropic styles, which take the same three keys here. The limit of 32
// tokens keeps the test call short.
bj::object ChatBody(std::string_view model, std::string_view prompt) {
  // Keys in sorted order, as the endpoint sees them.
  return bj::object{{"max_tokens", 32},
                    {"messages", bj::array{bj::object{{"content", prompt}, {"role", "user"}}}},
                    {"model", model}};
}

// Returns the first choice's text as it came, without trimming or a check for blanks; only an
// empty list of choices is an error. The other two styles go through JoinTexts, where blank text
// fails.
base::Result<std::string> TestOpenAICompatibleModel(const base::Context& ctx,
                                                    std::string_view base_url, std::string_view key,
                                                    std::string_view model, std::string_view prompt,
                                                    const TestOptions& opts) {
  // The same limit goes to the context and to the request below. An earlier deadline or a
  // cancellation of the caller's context should still end the call.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, opts.call_timeout);
  VELNOR_ASSIGN_OR_RETURN(
      std::string body,
      PostAPIProviderJSON(call_ctx, OpenAIModelsBaseURL(base_url) + "/chat/completions",
                          ChatBody(model, prompt),
                          {{{"Authorization", "Bearer " + std::string(key)}}}, opts.call_timeout));
  OpenAIAnswer answer;
  VELNOR_RETURN_IF_ERROR(ReadAnswer(body, &answer));
  if (answer.choices.empty()) return base::Unexpected(base::NewError("empty response"));
  return answer.choices.front().message.content;
}

// Differs from the OpenAI style in its key header and the version header sent along, and in an
// answer made of several parts. Parts without text stay empty and are dropped by JoinTexts.
base::Result<std::string> TestAnthropicCompatibleModel(const base::Context& ctx,
                                                       std::string_view base_url,
                                                       std::string_view key, std::string_view model,
                                                       std::string_view prompt,
                                                       const TestOptions& opts) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, opts.call_timeout);
  VELNOR_ASSIGN_OR_RETURN(
      std::string body,
      PostAPIProviderJSON(call_ctx, AnthropicMessagesURL(base_url), ChatBody(model, prompt),
                          {{{"anthropic-version", std::string(kAnthropicVersion)},
                            {"x-api-key", std::string(key)}}},
                          opts.call_timeout));
  AnthropicAnswer answer;
  VELNOR_RETURN_IF_ERROR(ReadAnswer(body, &answer));
  std::vector<std::string> texts;
  for (const auto& c : answer.content) texts.push_back(c.text);
  return JoinTexts(texts);
}

// The model is part of the URL here, so the body holds just the prompt and the token limit. Parts
// of all candidates are joined in the order received.
base::Result<std::string> TestGeminiCompatibleModel(const base::Context& ctx,
                                                    std::string_view base_url, std::string_view key,
                                                    std::string_view model, std::string_view prompt,
                                                    const TestOptions& opts) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, opts.call_timeout);
  const bj::object request{
      {"contents",
       bj::array{bj::object{{"parts", bj::array{bj::object{{"text", prompt}}}}, {"role", "user"}}}},
      {"generationConfig", bj::object{{"maxOutputTokens", 32}}}};
  // The key goes in a header, never into the URL.
  VELNOR_ASSIGN_OR_RETURN(
      std::string body,
      PostAPIProviderJSON(call_ctx, GeminiGenerateURL(base_url, model), request,
                          {{{"x-goog-api-key", std::string(key)}}}, opts.call_timeout));
  GeminiAnswer answer;
  VELNOR_RETURN_IF_ERROR(ReadAnswer(body, &answer));
  std::vector<std::string> texts;
  for (const auto& c : answer.candidates) {
    for (const auto& p : c.content.parts) texts.push_back(p.text);
  }
  return JoinTexts(texts);
}

}  // namespace

// One description serves reading and writing: leaving out an empty prompt matters when writing.
template <class V>
void Describe(V& v, TestRequest& r) {
  v.Field("provider_id", r.provider_id);
  v.Field("model", r.model);
  v.OmitEmpty("prompt", r.prompt);
}

base::Result<TestRequest> TestRequestFromJson(const bj::value& v) {
  TestRequest out;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(v, &out, "value of type TestRequest"));
  return out;
}

// The first three fields are sent even when false, 0 or empty; the rest are dropped when empty, so
// a failed test carries no response key.
template <class V>
void Describe(V& v, TestResult& r) {
  v.Field("success", r.success);
  v.Field("latency_ms", r.latency_ms);
  v.Field("model", r.model);
  v.OmitEmpty("protocol", r.protocol);
  v.OmitEmpty("response", r.response);
  v.OmitEmpty("error", r.error);
}

bj::object ToJson(const TestResult& r) { return base::json::RecordObject(r); }

// A base ending in "/v1/" loses the slash and gets "/messages"; one without a version gets
// "/v1/messages". Without the check the first would end in "/v1/v1/messages".
std::string AnthropicMessagesURL(std::string_view base_url) {
  std::string_view b = TrimTrailingSlashes(base_url);
  return std::string(b) + (b.ends_with("/v1") ? "/messages" : "/v1/messages");
}

// A base that already ends in "/v1beta" or "/v1" keeps its version, any other gets "/v1beta". The
// model is escaped because it becomes part of the path; the ":generateContent" suffix stays
// outside the escaping.
std::string GeminiGenerateURL(std::string_view base_url, std::string_view model) {
  std::string_view b = TrimTrailingSlashes(base_url);
  const bool versioned = b.ends_with("/v1beta") || b.ends_with("/v1");
  return std::string(b) + (versioned ? "/models/" : "/v1beta/models/") +
         internal::PathEscape(model) + ":generateContent";
}

// Posts the body as JSON and returns the raw answer text of a 2xx reply.
base::Result<std::string> PostAPIProviderJSON(
    const base::Context& ctx, const std::string& url, const bj::value& body,
    const std::vector<std::map<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  net::ClientRequest req{
      .method = "POST", .url = url, .body = base::json::Write(body, {.escape_html = true})};
  req.headers.Set("Content-Type", "application/json");
  for (const auto& map : headers) {
    // Set after the content type and in list order, so for a name given twice the later value is
    // meant to win.
    for (const auto& [k, v] : map) req.headers.Set(k, v);
  }
  VELNOR_ASSIGN_OR_RETURN(
      internal::ProviderResponse resp,
      internal::SendProviderRequest(ctx, std::move(req), timeout, kErrorBodyCap, kErrorBodyCap));
  // Any status outside 200 to 299 is a failure, a redirect that reaches this point included. The
  // body goes into the error because it usually says why, and it may repeat parts of the request.
  if (resp.status < 200 || resp.status > 299) {
    return base::Unexpected(base::Errorf("status %d %s", resp.status, resp.body));
  }
  // A member of a local object is not moved on return by itself; without the explicit move the
  // body would be copied.
  return std::move(resp.body);
}

// Falls back to the OpenAI style when the record yields no active protocol, so the test still has
// a request to send.
std::string APIProviderProtocolForTest(const APIProvider& p) {
  std::string active = AgentAPIProviderActiveProtocol(p);
  return active.empty() ? std::string(kOpenAICompatible) : active;
}

base::Result<std::string> RunAPIProviderModelTest(const base::Context& ctx,
                                                  std::string_view protocol,
                                                  std::string_view base_url,
                                                  std::string_view api_key, std::string_view model,
                                                  std::string_view prompt,
                                                  const TestOptions& opts) {
  if (protocol == kGeminiCompatible) {
    return TestGeminiCompatibleModel(ctx, base_url, api_key, model, prompt, opts);
  }
  if (protocol == kAnthropicCompatible) {
    return TestAnthropicCompatibleModel(ctx, base_url, api_key, model, prompt, opts);
  }
  // Also takes every protocol name not matched above; an unknown name is not an error here.
  return TestOpenAICompatibleModel(ctx, base_url, api_key, model, prompt, opts);
}

// Returns an error for a blank id, an unreadable registry, an unknown provider or a missing model.
// From the request on, both outcomes are a TestResult.
base::Result<TestResult> TestAgentAPIProviderModel(const base::Context& ctx,
                                                   const config::Environment& env,
                                                   std::string_view provider_id,
                                                   std::string_view model, std::string_view prompt,
                                                   const TestOptions& opts) {
  const std::string id(base::TrimSpace(provider_id));
  if (id.empty()) return base::Unexpected(base::NewError("provider id required"));
  VELNOR_ASSIGN_OR_RETURN(std::vector<APIProvider> list, ReadAgentAPIProviders(env));
  // Points into the list read above, which therefore has to stay in place and unchanged until the
  // function returns.
  const APIProvider* provider = nullptr;
  for (const auto& p : list) {
    if (p.id == id) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) return base::Unexpected(kErrProviderNotFound);
  std::string use(base::TrimSpace(model));
  // A given model is used without checking it against the stored list, so an unlisted one can be
  // tried. When it is blank, the first non-blank stored model is taken: " " and " m1 " give "m1".
  if (use.empty()) {
    for (const auto& m : provider->models.value_or(std::vector<std::string>{})) {
      if (!base::TrimSpace(m).empty()) {
        use = std::string(base::TrimSpace(m));
        break;
      }
    }
  }
  if (use.empty()) return base::Unexpected(base::NewError("provider has no models to test"));
  const std::string protocol = APIProviderProtocolForTest(*provider);
  std::string text(base::TrimSpace(prompt));
  if (text.empty()) text = kDefaultTestPrompt;

  // Started after the registry was read, so the latency covers the call and the reading of its
  // answer. The steady clock keeps a change of the system time out of it.
  const auto started = std::chrono::steady_clock::now();
  auto answer = RunAPIProviderModelTest(ctx, protocol, provider->base_url, provider->api_key, use,
                                        text, opts);
  // The time is taken for failures too, so a timeout shows how long it waited.
  TestResult out{.success = answer.has_value(),
                 .latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count(),
                 .model = use,
                 .protocol = protocol};
  if (!answer) {
    // The endpoint's own text can be part of the message, so the key is removed before the result
    // leaves this function.
    out.error = SanitizeAPIProviderError(answer.error().Message(), {provider->api_key});
  } else {
    std::string r(base::TrimSpace(*answer));
    // Trimmed before measuring, so blanks around the text do not use up the limit.
    if (r.size() > kMaxResponseText) r = r.substr(0, kMaxResponseText) + "...";
    out.response = std::move(r);
  }
  return out;
}

}  // namespace velnor::agent::providers
