/*
 * Runs the probing functions against a scripted HTTP fake and checks the id and redaction helpers
 * directly. A test builds its rules as JSON text with Rule, Models and Q, probes the fake's URL,
 * then looks at the result, the error message or the fake's request log. Rules name a style
 * besides the path, because the OpenAI and Anthropic styles ask for the same path and differ only
 * in their headers. Tests of redaction use kKey with ExpectNoKey, so a key that survives in just
 * one escaped form still fails them.
 */
#include "server/internal/agent/providers/probe.h"

#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/internal/http.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"

namespace velnor::agent::providers {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeModelAPI;

// A key with characters that every escaping changes differently.
const std::string kKey = "sk-<a&b> c/d+e";

std::string Q(std::string_view s) { return base::json::QuoteString(s); }

// The key in each of the four forms in which it can come back inside an error text.
Strings KeyForms() {
  const std::string json = base::json::QuoteString(kKey, true);
  // The enclosing quotes are cut off, since a key in the middle of a longer JSON string has no
  // quotes of its own beside it.
  return {kKey, json.substr(1, json.size() - 2), internal::QueryEscape(kKey),
          internal::PathEscape(kKey)};
}

// Tries all four forms, because an error text with the plain key removed can still hold an escaped
// copy. The failure message names the form that was found.
void ExpectNoKey(const std::string& text) {
  for (const auto& form : KeyForms()) EXPECT_FALSE(text.contains(form)) << form << " in " << text;
}

// With "id" the body is {"data": [{"id": ...}]}; with another member, such as "name", it is
// {"models": [{"name": ...}]}, the Gemini shape. The ids go in as given, so blanks and repeats
// reach the code under test.
std::string Models(const Strings& ids, std::string_view member = "id") {
  boost::json::array a;
  for (const auto& id : ids) a.push_back(boost::json::object{{member, id}});
  return base::json::Write(boost::json::object{{member == "id" ? "data" : "models", a}});
}

// The path and style are quoted here, but the answer is pasted in raw: it must be one or more
// complete JSON members without outer braces, such as "status": 401, "text": "bad key".
std::string Rule(std::string_view path, std::string_view style, std::string_view answer) {
  return R"({"method": "GET", "path": )" + Q(path) + R"(, "style": )" + Q(style) + ", " +
         std::string(answer) + "}";
}

// One style that lists models is enough for success, although Anthropic answers 401 and the Gemini
// request has no rule. The ids b, a, a and a blank come out as a, b, and neither gives a family.
TEST(ProviderProbeTest, OneStyleAnswers) {
  FakeModelAPI api;
  api.Script("[" + Rule("/v1/models", "openai", R"("json": )" + Models({"b", "a", "a", " "})) +
             "," + Rule("/v1/models", "anthropic", R"("status": 401, "text": "bad key")") + "]");
  auto got = ProbeAgentAPIProvider(base::Background(), api.URL(), "k1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->protocols, Strings{"openai-compatible"});
  EXPECT_EQ(got->models, (Strings{"a", "b"}));
  EXPECT_EQ(got->model_families, Strings{"unknown"});

  // One request per style, each with its own authentication.
  std::map<std::string, boost::json::object> seen;
  // The attempts run in parallel, so their order in the log is not fixed. Each request is filed
  // under the style its headers show; the Gemini one has neither header, because its key travels
  // in the query.
  for (const auto& e : api.Log()) {
    const auto& o = e.as_object();
    const auto& h = o.at("headers").as_object();
    std::string style = h.contains("x-api-key")       ? "anthropic"
                        : h.contains("authorization") ? "openai"
                                                      : "gemini";
    seen[style] = o;
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["openai"].at("headers").at("authorization"), "Bearer k1");
  EXPECT_EQ(seen["anthropic"].at("headers").at("x-api-key"), "k1");
  EXPECT_EQ(seen["anthropic"].at("headers").at("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen["anthropic"].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(seen["gemini"].at("path"), "/v1beta/models");
  EXPECT_EQ(seen["gemini"].at("query"), "key=k1");
  EXPECT_FALSE(seen["gemini"].at("headers").as_object().contains("x-goog-api-key"));
}

TEST(ProviderProbeTest, StylesMergeAndBasePaths) {
  FakeModelAPI api;
  // A base ending in /v1: the lists are at /v1/models and /v1/v1beta/models.
  api.Script(
      "[" + Rule("/v1/models", "openai", R"("json": )" + Models({"gpt-4o", "o3-mini"})) + "," +
      Rule("/v1/models", "anthropic", R"("json": )" + Models({"o3-mini", "claude-x", "gpt-4o"})) +
      "," +
      Rule("/v1/v1beta/models", "gemini",
           R"("json": )" +
               Models({"models/gemini-2.5-pro", "gemini-2.5-pro", "models/o3-mini"}, "name")) +
      "]");
  auto got = ProbeAgentAPIProvider(base::Background(), api.URL("/v1/"), "k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->protocols,
            (Strings{"openai-compatible", "anthropic-compatible", "gemini-compatible"}));
  // Each group is sorted, but the merged list is not sorted again: claude-x is the one id
  // Anthropic adds, so it follows o3-mini. The "models/" prefix of Gemini names is dropped before
  // comparing, which makes one id of the two gemini-2.5-pro entries and a repeat of
  // models/o3-mini.
  EXPECT_EQ(got->models, (Strings{"gpt-4o", "o3-mini", "claude-x", "gemini-2.5-pro"}));
  EXPECT_EQ(got->model_families, (Strings{"anthropic", "gemini", "openai"}));

  // Each style recognises only its own version suffix. A base ending in /v1beta gets /v1 appended
  // for OpenAI but is reused for Gemini, and one ending in /v1 gets /v1beta appended rather than
  // swapped in.
  EXPECT_EQ(OpenAIModelsURL("https://h/v1beta"), "https://h/v1beta/v1/models");
  EXPECT_EQ(GeminiModelsURL("https://h/v1beta//"), "https://h/v1beta/models");
  EXPECT_EQ(GeminiModelsURL("https://h/v1"), "https://h/v1/v1beta/models");
}

TEST(ProviderProbeTest, EveryFailureListedWithTheKeyRedacted) {
  FakeModelAPI api;
  // forms[1] is the JSON-escaped key and forms[3] the path-escaped one. Q adds a further layer of
  // quoting that belongs to the script alone, so the body sent still holds the escaped forms.
  const Strings forms = KeyForms();
  // Each style's error body repeats the key in another form: as it arrived (header, or the
  // escaped query text) and as a JSON error and a path would hold it.
  api.Script(
      "[" +
      Rule("/v1/models", "openai", R"("status": 401, "text": "no such key: ", "echo_key": true)") +
      "," +
      Rule("/v1/models", "anthropic",
           R"("status": 403, "text": )" +
               Q("{\"error\": \"" + forms[1] + "\", \"path\": \"/k/" + forms[3] + "\"}")) +
      "," + Rule("/v1beta/models", "gemini", R"("status": 400, "text": "key=", "echo_key": true)") +
      "]");
  auto got = ProbeAgentAPIProvider(base::Background(), api.URL(), kKey);
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.starts_with("unable to identify API protocol: ")) << text;
  ExpectNoKey(text);
  auto parts =
      base::Split(text.substr(std::string("unable to identify API protocol: ").size()), "; ");
  // Counting parts this way works only while no scripted error body contains "; " itself.
  ASSERT_EQ(parts.size(), 3u) << text;
  // Collects the text before the first colon of each part. Being a set, it checks that each
  // protocol is reported without fixing the order.
  std::set<std::string> led;
  for (const auto& p : parts) {
    EXPECT_TRUE(p.contains("[REDACTED]")) << p;
    led.insert(p.substr(0, p.find(':')));
  }
  EXPECT_EQ(led, (std::set<std::string>{"openai-compatible", "anthropic-compatible",
                                        "gemini-compatible"}));
  EXPECT_TRUE(text.contains("openai-compatible: status 401 no such key: [REDACTED]")) << text;
}

// Three failures that carry no useful server text: a well-formed answer without a list, an error
// body of white space only, and a body of 5242880 bytes (5 MiB) against the cap of 4194304.
TEST(ProviderProbeTest, EmptyAnswersBlankErrorsAndBodiesOverTheCap) {
  FakeModelAPI api;
  api.Script("[" + Rule("/v1/models", "openai", R"("json": {})") + "," +
             Rule("/v1/models", "anthropic", R"("status": 500, "text": "   \n ")") + "," +
             Rule("/v1beta/models", "gemini", R"("pad_bytes": 5242880)") + "]");
  auto got = ProbeAgentAPIProvider(base::Background(), api.URL(), "key-1");
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.contains("openai-compatible: no models returned")) << text;
  EXPECT_TRUE(text.contains("anthropic-compatible: status 500 unknown error")) << text;
  EXPECT_TRUE(text.contains("gemini-compatible: ")) << text;

  // The list over 4 MiB is cut at the cap and does not decode.
  api.Script("[" + Rule("/v1/models", "openai", R"("pad_bytes": 5242880)") + "]");
  auto big = ProbeOpenAICompatibleModels(base::Background(), api.URL(), "k");
  ASSERT_FALSE(big);
  // A message without "status" shows that decoding failed, not that the server answered with an
  // error.
  EXPECT_FALSE(big.error().Message().contains("status")) << big.error().Message();
  // A list a little under the cap whose closing brackets are its last two bytes is read whole:
  // it decodes only when nothing was cut.
  api.Script(
      "[" +
      Rule("/v1/models", "openai",
           "\"pad_bytes\": " + std::to_string(kModelListCap - 1024) + ", \"pad_close\": true") +
      "]");
  auto small = ProbeOpenAICompatibleModels(base::Background(), api.URL(), "k");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, Strings{"m"});
}

// With the default options the 8000 ms deadline comes before the 12000 ms client time-out, so the
// message names the deadline. The two styles that fail at once do not end the probe: it waits for
// the third, which makes this test last about eight seconds.
TEST(ProviderProbeTest, HangingStyleEndsAtTheDeadlineWithoutTheKey) {
  FakeModelAPI api;
  api.Script("[" + Rule("/v1/models", "openai", R"("status": 401, "text": "denied")") + "," +
             Rule("/v1/models", "anthropic", R"("status": 401, "text": "denied")") + "," +
             Rule("/v1beta/models", "gemini", R"("hang": 120, "json": {})") + "]");
  // The real deadline of 8 s: the Gemini attempt's transport error names its URL, which holds
  // the key.
  auto got = ProbeAgentAPIProvider(base::Background(), api.URL(), kKey);
  ASSERT_FALSE(got);
  const std::string text = got.error().Message();
  EXPECT_TRUE(text.contains("gemini-compatible: ")) << text;
  EXPECT_TRUE(text.contains("context deadline exceeded")) << text;
  // The surviving "key=" shows that the URL is still in the message and only the key was replaced;
  // ExpectNoKey alone would also pass if the whole URL were gone.
  EXPECT_TRUE(text.contains("key=[REDACTED]")) << text;
  ExpectNoKey(text);
}

TEST(ProviderProbeTest, RedirectsStayOnTheirHost) {
  FakeModelAPI api;
  // A second loopback address, so the host differs while both servers run locally. It is scripted
  // with valid lists: a redirect that was followed would succeed and return "stolen".
  FakeModelAPI other("127.0.0.2");
  other.Script("[" + Rule("/v1/models", "anthropic", R"("json": )" + Models({"stolen"})) + "," +
               Rule("/v1/models", "openai", R"("json": )" + Models({"stolen"})) + "]");
  api.Script(
      R"([{"method": "GET", "path": "/v1/models", "style": "anthropic", "redirect": )" +
      Q(other.URL("/v1/models")) + "}," +
      R"({"method": "GET", "path": "/v1/models", "style": "openai", "redirect": "/moved"},)" +
      Rule("/moved", "openai", R"("json": )" + Models({"here"})) + "]");
  auto refused = ProbeAnthropicCompatibleModels(base::Background(), api.URL(), "k");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().contains("redirect to another host refused"))
      << refused.error().Message();
  EXPECT_TRUE(other.Log().empty()) << "the key reached the other host";

  auto same = ProbeOpenAICompatibleModels(base::Background(), api.URL(), "k");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, Strings{"here"});
  auto log = api.Log();
  // The log still holds the refused Anthropic request, followed by the OpenAI request and its
  // redirected repeat. The last one, at index 2, must carry the key again, as it stays on the same
  // server.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].at("path"), "/moved");
  EXPECT_EQ(log[2].at("headers").at("authorization"), "Bearer k");

  // The key goes only to the scheme, host and port it was given for: another port of the same
  // host (another service there) and another scheme (https to plain http, say) are refused,
  // each by name, and nothing reaches them.
  FakeModelAPI other_port;
  other_port.Script("[" + Rule("/v1/models", "anthropic", R"("json": )" + Models({"moved"})) + "]");
  const std::string api_url = api.URL();
  // Takes what follows the last colon, which is the port because URL() without an argument ends
  // there.
  const std::string port = api_url.substr(api_url.rfind(':') + 1);
  struct Case {
    std::string location, refusal;
  } cases[] = {
      {other_port.URL("/v1/models"), "redirect to another port refused: " + other_port.URL()},
      {"https://127.0.0.1:" + port + "/v1/models",
       "redirect to another scheme refused: https://127.0.0.1:" + port},
      {"http://LOCALHOST:" + port + "/v1/models", "redirect to another host refused"},
  };
  for (const Case& c : cases) {
    api.Script(R"([{"method": "GET", "path": "/v1/models", "style": "anthropic", "redirect": )" +
               Q(c.location) + "}]");
    auto moved = ProbeAnthropicCompatibleModels(base::Background(), api.URL(), kKey);
    ASSERT_FALSE(moved) << c.location;
    EXPECT_TRUE(moved.error().Message().contains(c.refusal)) << moved.error().Message();
    EXPECT_TRUE(
        moved.error().Message().contains("(the key goes only to http://127.0.0.1:" + port + ")"))
        << moved.error().Message();
    ExpectNoKey(moved.error().Message());
  }
  EXPECT_TRUE(other_port.Log().empty()) << "the key reached another port";
}

// An id gives at most one family: deepseek-r1-distill-qwen counts as deepseek and not as qwen.
// Letter case is ignored (O4-mini), chatgpt-4o does not count as gpt, and an id without a family,
// like x, adds nothing once another id gives one.
TEST(ProviderProbeTest, ModelFamilies) {
  struct Case {
    Strings ids, want;
  } cases[] = {
      {{"deepseek-r1-distill-qwen"}, {"deepseek"}},
      {{"gpt-4o", "o3-mini", "o1", "O4-mini"}, {"openai"}},
      {{"chatgpt-4o"}, {"unknown"}},
      {{"seed-oss", "doubao-pro"}, {"doubao"}},
      {{"glm-4", "bigmodel-x", "zhipu-1"}, {"glm"}},
      {{"moonshot-v1", "Kimi-k2"}, {"kimi"}},
      {{"qwen3", "claude-3", "gemini-x", "x"}, {"anthropic", "gemini", "qwen"}},
      {{}, {"unknown"}},
  };
  for (const auto& c : cases) EXPECT_EQ(InferModelFamilies(c.ids), c.want);
}

TEST(ProviderProbeTest, IDListsAndRedaction) {
  // Trimming comes before the comparison, so " b" and "b " are one id. Sorting by byte value puts
  // B (0x42) before a (0x61).
  EXPECT_EQ(NormalizeModelIDs({" b", "a", "b ", "", "B"}), (Strings{"B", "a", "b"}));
  // The second list adds only "a": ids are trimmed while merging, "b" is already present and the
  // blank is dropped.
  EXPECT_EQ(MergeProtocolModels(
                {{"openai-compatible", {"b", "z"}}, {"anthropic-compatible", {" a", "b", " "}}},
                {"openai-compatible", "anthropic-compatible"}),
            (Strings{"b", "z", "a"}));

  EXPECT_EQ(SanitizeAPIProviderError("  ", {"k"}), "unknown error");
  EXPECT_EQ(SanitizeAPIProviderError(" k ", {"k"}), "[REDACTED]");
  // Empty secrets must be skipped, since an empty string matches at every position of a text.
  EXPECT_EQ(SanitizeAPIProviderError("no secret", {"", ""}), "no secret");
  const std::string long_text(500, 'x');
  // The cut keeps 400 bytes and adds three dots, 403 in all; a text of exactly 400 bytes stays as
  // it is.
  EXPECT_EQ(SanitizeAPIProviderError(long_text, {}), std::string(400, 'x') + "...");
  EXPECT_EQ(SanitizeAPIProviderError(std::string(400, 'y'), {}), std::string(400, 'y'));
  std::string every;
  for (const auto& f : KeyForms()) every += f + "|";
  // Exactly four marks between the bars show that each form was replaced as a whole, with no
  // leftover from a shorter match.
  EXPECT_EQ(SanitizeAPIProviderError(every, {kKey}),
            "[REDACTED]|[REDACTED]|[REDACTED]|[REDACTED]|");
  // A query writes a space as "+", so a real plus has to become %2B. A path writes the space as
  // %20 and can leave the plus, colon and at sign alone.
  EXPECT_EQ(internal::QueryEscape("a b/c+d~"), "a+b%2Fc%2Bd~");
  EXPECT_EQ(internal::PathEscape("a b/c+d:@;"), "a%20b%2Fc+d:@%3B");
}

}  // namespace
}  // namespace velnor::agent::providers
