/*
 * Exercises the provider test call over real HTTP against scripted loopback servers. Each test
 * stores providers in a throwaway environment, scripts the server's answers, runs the call by
 * provider id, and then checks both the returned result and, where the request matters, the
 * server's log. The order counts: Store comes before Run, which finds the provider through env_,
 * and Script comes before Run because it replaces the rules and clears the log. The last test
 * needs no server, as it checks only how URLs and the default protocol are derived.
 */
#include "server/internal/agent/providers/testcall.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"

namespace velnor::agent::providers {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeModelAPI;

std::string Quoted(std::string_view s) { return base::json::QuoteString(s); }

// Builds one answering rule for Script. The path and style are quoted here, but the answer is
// spliced in as raw JSON members without their braces, such as "status": 401, so it must hold at
// least one member or the comma before it makes the rule invalid.
std::string Post(std::string_view path, std::string_view style, std::string_view answer) {
  return R"({"method": "POST", "path": )" + Quoted(path) + R"(, "style": )" + Quoted(style) + ", " +
         std::string(answer) + "}";
}

class ProviderTestCallTest : public ::testing::Test {
 protected:
  // The environment can only be built once the directory exists, hence the optionals filled here.
  // State and home both lie under the temporary directory, so a test neither reads nor changes the
  // user's own providers.
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-providers-test-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    env_.emplace(base::paths::Join({tmp_->path(), "state"}),
                 base::paths::Join({tmp_->path(), "home"}));
  }
  void Store(std::vector<APIProvider> list) { ASSERT_TRUE(WriteAgentAPIProviders(*env_, list)); }
  // Expects a result even when the call itself fails, since such a failure is reported inside
  // TestResult with success false. After an unexpected error it returns a default result, so the
  // caller's checks still run instead of reading a missing value.
  TestResult Run(std::string_view id, std::string_view model, std::string_view prompt,
                 TestOptions opts = {}) {
    auto r = TestAgentAPIProviderModel(base::Background(), *env_, id, model, prompt, opts);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(TestResult{});
  }

  // Declared before env_ so that it is destroyed after it: the directory outlives the environment
  // that points into it.
  std::optional<base::TempDir> tmp_;
  std::optional<config::Environment> env_;
};

TEST_F(ProviderTestCallTest, EachStyleIsCalledAsItExpects) {
  FakeModelAPI api;
  // With no model asked for, the first one that is not blank is taken and trimmed, so " " is
  // skipped and " gpt-4o " is sent as "gpt-4o".
  Store({APIProvider{.id = "api-o",
                     .base_url = api.URL("/v1"),
                     .api_key = "sk-o",
                     .models = Strings{" ", " gpt-4o "}},
         APIProvider{.id = "api-a",
                     .base_url = api.URL(),
                     .api_key = "sk-a",
                     .protocols = {"anthropic-compatible", "openai-compatible"},
                     .models = Strings{"claude-x"}},
         APIProvider{.id = "api-g",
                     .base_url = api.URL("/v1beta/"),
                     .api_key = "sk-g",
                     .protocols = {"gemini-compatible"}}});
  // The answers carry stray blanks on purpose. Texts are trimmed, blank ones dropped and the rest
  // joined by a line break: " one ", " ", "two" becomes "one\ntwo". For Gemini the parts of both
  // candidates are gathered, giving "a\nb".
  api.Script(
      "[" +
      Post("/v1/chat/completions", "openai",
           R"("json": {"choices": [{"message": {"content": "  OK  "}}]})") +
      "," +
      Post("/v1/messages", "anthropic",
           R"("json": {"content": [{"text": " one "}, {"text": " "}, {"text": "two"}]})") +
      "," +
      Post("/v1beta/models/tuned%2Fx%20y:generateContent", "gemini",
           R"("json": {"candidates": [{"content": {"parts": [{"text": "a"}, {"text": ""}]}},)"
           R"( {"content": {"parts": [{"text": " b "}]}}]})") +
      "]");

  // The padded id still finds "api-o", and the blank prompt is replaced by the default one, which
  // the logged body below confirms.
  TestResult o = Run(" api-o ", "", "   ");
  EXPECT_TRUE(o.success) << o.error;
  EXPECT_EQ(o.model, "gpt-4o");
  EXPECT_EQ(o.protocol, "openai-compatible");
  EXPECT_EQ(o.response, "OK");
  EXPECT_GE(o.latency_ms, 0);

  TestResult a = Run("api-a", "", "<hi>");
  EXPECT_TRUE(a.success) << a.error;
  // Two protocols are listed for this provider and the first of them decides the style.
  EXPECT_EQ(a.protocol, "anthropic-compatible");
  EXPECT_EQ(a.response, "one\ntwo");

  // A model the provider does not list is used as given; its id is one path segment.
  TestResult g = Run("api-g", "tuned/x y", "");
  EXPECT_TRUE(g.success) << g.error;
  EXPECT_EQ(g.response, "a\nb");

  // Entries stand in arrival order, so log[0], log[1] and log[2] belong to the runs o, a and g.
  // The size is asserted because the indexing below relies on it.
  auto log = api.Log();
  ASSERT_EQ(log.size(), 3u);
  const auto& oh = log[0].at("headers").as_object();
  EXPECT_EQ(oh.at("authorization"), "Bearer sk-o");
  EXPECT_EQ(oh.at("content-type"), "application/json");
  // Comparing the whole body as text also catches an added field. The expected text has its object
  // keys in alphabetical order.
  EXPECT_EQ(base::json::Write(log[0].at("body")),
            R"({"max_tokens":32,"messages":[{"content":"Reply with the single word: OK",)"
            R"("role":"user"}],"model":"gpt-4o"})");
  const auto& ah = log[1].at("headers").as_object();
  EXPECT_EQ(ah.at("x-api-key"), "sk-a");
  EXPECT_EQ(ah.at("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(ah.contains("authorization"));
  EXPECT_EQ(log[1].at("body").at("messages").at(0).at("content"), "<hi>");
  const auto& g_entry = log[2].as_object();
  EXPECT_EQ(g_entry.at("headers").at("x-goog-api-key"), "sk-g");
  EXPECT_EQ(g_entry.at("query"), "") << "the key stays out of the URL";
  EXPECT_EQ(base::json::Write(g_entry.at("body")),
            R"({"contents":[{"parts":[{"text":"Reply with the single word: OK"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":32}})");
}

TEST_F(ProviderTestCallTest, FailedCallsAreResultsWithTheKeyRedacted) {
  FakeModelAPI api;
  // Markup characters and a space are in the key because encoders often alter them, so redaction
  // is tried on more than letters and digits.
  const std::string key = "sk-<a&b> c";
  Store({APIProvider{.id = "api-o", .base_url = api.URL(), .api_key = key, .models = Strings{"m"}},
         APIProvider{.id = "api-a",
                     .base_url = api.URL(),
                     .api_key = key,
                     .protocols = {"anthropic-compatible"},
                     .models = Strings{"m"}}});
  // For a failure, want is only a prefix, because the parser's own words follow "invalid response:
  // ". An empty first OpenAI choice still counts as success, while Anthropic texts that are all
  // blank give "empty response". The two long answers fix the cut: 200 bytes come back whole, 300
  // become the first 200 plus "...", 203 in total.
  struct Case {
    std::string name, id, answer;
    bool success;
    std::string want;  // the response, or the start of the error
  } cases[] = {
      {"a 401 repeating the key", "api-o", R"("status": 401, "text": "bad: ", "echo_key": true)",
       false, "status 401 bad: [REDACTED]"},
      {"an error message in a 200", "api-o", R"("json": {"error": {"message": " quota "}})", false,
       "quota"},
      {"not JSON", "api-o", R"("text": "<html>")", false, "invalid response: "},
      {"no choices", "api-o", R"("json": {"choices": []})", false, "empty response"},
      {"an empty first choice", "api-o", R"("json": {"choices": [{"message": {"content": ""}}]})",
       true, ""},
      {"300 bytes", "api-o",
       R"("json": {"choices": [{"message": {"content": ")" + std::string(300, 'x') + R"("}}]})",
       true, std::string(200, 'x') + "..."},
      {"200 bytes", "api-o",
       R"("json": {"choices": [{"message": {"content": ")" + std::string(200, 'y') + R"("}}]})",
       true, std::string(200, 'y')},
      {"only blank texts", "api-a", R"("json": {"content": [{"text": " "}]})", false,
       "empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes get the same answer, so the provider id alone picks the protocol under test.
    api.Script("[" + Post("/v1/chat/completions", "openai", c.answer) + "," +
               Post("/v1/messages", "anthropic", c.answer) + "]");
    TestResult r = Run(c.id, "", "");
    EXPECT_EQ(r.success, c.success) << r.error;
    if (c.success) {
      EXPECT_EQ(r.response, c.want);
      EXPECT_EQ(base::json::Write(ToJson(r)).contains("response"), !c.want.empty());
    } else {
      EXPECT_TRUE(r.error.starts_with(c.want)) << r.error;
      // Looks for the key's first characters rather than the whole key, so that a partly redacted
      // key fails as well.
      EXPECT_FALSE(r.error.contains("sk-")) << r.error;
      EXPECT_TRUE(r.response.empty());
    }
  }
}

TEST_F(ProviderTestCallTest, RefusedRequestsAndTimeOuts) {
  Store({APIProvider{.id = "api-empty", .models = Strings{" "}}});
  // These cases are errors, not results, because no call can be made; that is why they bypass Run,
  // which expects a result. A blank id counts as missing, and a list holding only a blank model
  // counts as having none.
  for (auto [id, want] :
       {std::pair{" ", "provider id required"}, std::pair{"api-x", "provider not found"},
        std::pair{"api-empty", "provider has no models to test"}}) {
    auto r = TestAgentAPIProviderModel(base::Background(), *env_, id, "", "");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), want);
  }

  FakeModelAPI api;
  Store({APIProvider{
      .id = "api-o", .base_url = api.URL(), .api_key = "sk-slow", .models = Strings{"m"}}});
  // The server holds its answer far beyond the 1500 ms limit, so the deadline has to end the call.
  // It still yields a result, and the latency covers the time spent waiting.
  api.Script("[" + Post("/v1/chat/completions", "openai", R"("hang": 60, "json": {})") + "]");
  TestResult r = Run("api-o", "", "", TestOptions{.call_timeout = std::chrono::milliseconds(1500)});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.contains("context deadline exceeded")) << r.error;
  EXPECT_GE(r.latency_ms, 1500) << r.error;
}

// The key headers must never reach another host: a redirect there is refused.
TEST_F(ProviderTestCallTest, RedirectToAnotherHostIsRefused) {
  FakeModelAPI api;
  // Another loopback address, so the host differs while the traffic stays on this machine.
  FakeModelAPI other("127.0.0.2");
  // Both methods have a rule, because a client that follows a redirect may repeat the POST or
  // switch to GET; either would be answered and show up in the log.
  other.Script(R"([{"method": "POST", "path": "/v1beta/models/m:generateContent", "json": {}},)"
               R"( {"method": "GET", "path": "/v1beta/models/m:generateContent", "json": {}}])");
  Store({APIProvider{.id = "api-g",
                     .base_url = api.URL(),
                     .api_key = "sk-g",
                     .protocols = {"gemini-compatible"},
                     .models = Strings{"m"}},
         APIProvider{.id = "api-a",
                     .base_url = api.URL(),
                     .api_key = "sk-a",
                     .protocols = {"anthropic-compatible"},
                     .models = Strings{"m"}}});
  api.Script("[" +
             Post("/v1beta/models/m:generateContent", "gemini",
                  R"("redirect": )" + Quoted(other.URL("/v1beta/models/m:generateContent"))) +
             "," + Post("/v1/messages", "anthropic", R"("redirect": "/v1/messages2")") + "," +
             Post("/v1/messages2", "anthropic", R"("json": {"content": [{"text": "moved"}]})") +
             "]");
  TestResult g = Run("api-g", "", "");
  EXPECT_FALSE(g.success);
  EXPECT_TRUE(g.error.contains("redirect to another host refused")) << g.error;
  EXPECT_TRUE(other.Log().empty()) << "the key reached the other host";

  // Within the host a 307 repeats the POST with its headers and body.
  TestResult a = Run("api-a", "", "hello");
  EXPECT_TRUE(a.success) << a.error;
  EXPECT_EQ(a.response, "moved");
  auto log = api.Log();
  // One request for the refused Gemini call, then two for Anthropic: the redirected one and its
  // repeat, which is log[2].
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].at("headers").at("x-api-key"), "sk-a");
  EXPECT_EQ(log[2].at("body").at("messages").at(0).at("content"), "hello");

  // Nor another service on the same host: a redirect to another port is refused too.
  FakeModelAPI other_port;
  other_port.Script(
      R"([{"method": "POST", "path": "/v1beta/models/m:generateContent", "json": {}}])");
  api.Script("[" +
             Post("/v1beta/models/m:generateContent", "gemini",
                  R"("redirect": )" + Quoted(other_port.URL("/v1beta/models/m:generateContent"))) +
             "]");
  TestResult p = Run("api-g", "", "");
  EXPECT_FALSE(p.success);
  // The message names the target by scheme, host and port, without the path.
  EXPECT_TRUE(p.error.contains("redirect to another port refused: " + other_port.URL())) << p.error;
  EXPECT_TRUE(other_port.Log().empty()) << "the key reached another port";
}

TEST(ProviderTestCallURLs, Shapes) {
  EXPECT_EQ(AnthropicMessagesURL("https://h/v1/"), "https://h/v1/messages");
  EXPECT_EQ(AnthropicMessagesURL("https://h"), "https://h/v1/messages");
  EXPECT_EQ(GeminiGenerateURL("https://h/v1", "g"), "https://h/v1/models/g:generateContent");
  EXPECT_EQ(GeminiGenerateURL("https://h/v1beta/", "g"),
            "https://h/v1beta/models/g:generateContent");
  // Slashes and the question mark are escaped, so a model id can neither climb out of the models
  // path nor begin a query.
  EXPECT_EQ(GeminiGenerateURL("https://h/api", "a/../b?c"),
            "https://h/api/v1beta/models/a%2F..%2Fb%3Fc:generateContent");
  EXPECT_EQ(APIProviderProtocolForTest(APIProvider{}), "openai-compatible");
}

}  // namespace
}  // namespace velnor::agent::providers
