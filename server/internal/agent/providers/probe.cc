/*
 * Finds out which model API protocols an endpoint answers, by asking it for its model list in
 * three ways at once. ProbeAgentAPIProvider runs one thread per protocol; each builds its URL and
 * key placement, sends through DoModelProbe and returns cleaned ids. A protocol counts as
 * supported when its list is not empty, and the call fails only when none is. The lists are then
 * merged in protocol order and model families are guessed from the ids. Error text passes through
 * redaction on the way out, because request URLs and response bodies can repeat the key.
 */
#include "server/internal/agent/providers/probe.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/internal/http.h"
#include "server/internal/agent/providers/protocols.h"

namespace velnor::agent::providers {
namespace {

namespace bj = boost::json;

// Counted in bytes, before the "..." that marks a cut.
constexpr size_t kMaxErrorText = 400;
constexpr std::string_view kRedacted = "[REDACTED]";

// The model-list shapes read; other keys are ignored and a missing list is empty.
struct IDEntry {
  std::string id;
  std::string display_name;
};
struct IDList {
  std::vector<IDEntry> data;
};
struct GeminiEntry {
  std::string name;
  std::string display_name;
};
struct GeminiList {
  std::vector<GeminiEntry> models;
};

// These Describe overloads map JSON keys to fields for the decoder. The key strings are the wire
// names, so they must not follow a renamed field: the Gemini list writes displayName where the
// other writes display_name.
template <class V>
void Describe(V& v, IDEntry& r) {
  v.Field("id", r.id);
  v.Field("display_name", r.display_name);
}
template <class V>
void Describe(V& v, IDList& r) {
  v.Field("data", r.data);
}
template <class V>
void Describe(V& v, GeminiEntry& r) {
  v.Field("name", r.name);
  v.Field("displayName", r.display_name);
}
template <class V>
void Describe(V& v, GeminiList& r) {
  v.Field("models", r.models);
}

// The decoded value of the first parameter with this name, or "" when the URL does not parse or
// has none. Decoded is the form RedactSecrets expects, since it derives the escaped spellings
// itself.
std::string FirstQueryValue(const std::string& url, std::string_view name) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  for (const auto& p : u->params()) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

// Sends the prepared GET and decodes a 2xx answer into *out; any other status is "status %d %s"
// with the body redacted against the request's own secrets.
template <class T>
base::Status DoModelProbe(const base::Context& ctx, const net::ClientRequest& req,
                          const ProbeOptions& opts, T* out) {
  VELNOR_ASSIGN_OR_RETURN(
      internal::ProviderResponse resp,
      internal::SendProviderRequest(ctx, req, opts.client_timeout, kModelListCap, kErrorBodyCap));
  if (resp.status >= 200 && resp.status <= 299) {
    VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(resp.body, {.first_value_only = true}));
    return base::json::Decode(v, out);
  }
  // The key is taken back out of the request, wherever the protocol put it: bearer header,
  // x-api-key header or "key" parameter. The places a protocol does not use yield empty strings,
  // which RedactSecrets skips.
  std::string bearer = req.headers.Get("Authorization");
  // Seven is the length of "Bearer ". The body may repeat the key without that prefix, so the bare
  // key has to be the search text.
  if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
  const std::vector<std::string> secrets = {bearer, req.headers.Get("x-api-key"),
                                            FirstQueryValue(req.url, "key")};
  return base::Unexpected(
      base::Errorf("status %d %s", resp.status, SanitizeAPIProviderError(resp.body, secrets)));
}

// Trims, drops blanks and returns the rest sorted without repeats: {" b", "a", "", "b"} becomes
// {"a", "b"}. A list of nothing but blanks comes out empty, which the caller treats as no models
// returned.
std::vector<std::string> CleanIDs(std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (auto& id : ids) {
    std::string t(base::TrimSpace(id));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return NormalizeModelIDs(kept);
}

// Shared by the two protocols whose answer is {"data": [{"id": ...}]}; they differ only in the
// headers set on req.
base::Result<std::vector<std::string>> ProbeIDList(const base::Context& ctx, net::ClientRequest req,
                                                   const ProbeOptions& opts) {
  IDList list;
  VELNOR_RETURN_IF_ERROR(DoModelProbe(ctx, req, opts, &list));
  std::vector<std::string> ids;
  for (auto& e : list.data) ids.push_back(std::move(e.id));
  return CleanIDs(std::move(ids));
}

// An empty search text has no meaningful occurrence to replace, so it leaves the text alone.
void ReplaceAllIn(std::string& text, std::string_view from) {
  if (from.empty()) return;
  text = base::ReplaceAll(text, from, kRedacted);
}

// What one task brings back. The protocol travels with the result because arrival order says
// nothing about which task it was.
struct Attempt {
  std::string protocol;
  base::Result<std::vector<std::string>> ids;
};

using AttemptFunc = base::Result<std::vector<std::string>> (*)(const base::Context&,
                                                               std::string_view, std::string_view,
                                                               const ProbeOptions&);

}  // namespace

// Accepts a base with or without the version segment: both a bare host and the same host followed
// by /v1 lead to /v1/models. Trailing slashes go first, or a base ending in "/v1/" would miss the
// suffix test and get the segment twice.
std::string OpenAIModelsURL(std::string_view base_url) {
  std::string_view b = TrimTrailingSlashes(base_url);
  return std::string(b) + (b.ends_with("/v1") ? "/models" : "/v1/models");
}

std::string GeminiModelsURL(std::string_view base_url) {
  std::string_view b = TrimTrailingSlashes(base_url);
  return std::string(b) + (b.ends_with("/v1beta") ? "/models" : "/v1beta/models");
}

base::Result<std::vector<std::string>> ProbeOpenAICompatibleModels(const base::Context& ctx,
                                                                   std::string_view base_url,
                                                                   std::string_view api_key,
                                                                   const ProbeOptions& opts) {
  net::ClientRequest req{.method = "GET", .url = OpenAIModelsURL(base_url)};
  req.headers.Set("Authorization", "Bearer " + std::string(api_key));
  return ProbeIDList(ctx, std::move(req), opts);
}

// Uses the same list URL as the OpenAI-compatible probe, so only the headers tell the two requests
// apart.
base::Result<std::vector<std::string>> ProbeAnthropicCompatibleModels(const base::Context& ctx,
                                                                      std::string_view base_url,
                                                                      std::string_view api_key,
                                                                      const ProbeOptions& opts) {
  net::ClientRequest req{.method = "GET", .url = OpenAIModelsURL(base_url)};
  req.headers.Set("x-api-key", api_key);
  req.headers.Set("anthropic-version", kAnthropicVersion);
  return ProbeIDList(ctx, std::move(req), opts);
}

base::Result<std::vector<std::string>> ProbeGeminiCompatibleModels(const base::Context& ctx,
                                                                   std::string_view base_url,
                                                                   std::string_view api_key,
                                                                   const ProbeOptions& opts) {
  const std::string raw = GeminiModelsURL(base_url);
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) {
    return base::Unexpected(base::Errorf("parse %q: %s", raw, parsed.error().message()));
  }
  boost::urls::url u(*parsed);
  // The query re-encoded as a form: parameters sorted by name, "key" holding the key.
  std::vector<std::pair<std::string, std::string>> params;
  // A "key" already in the URL is dropped, so the request carries exactly one, the caller's.
  for (const auto& p : u.params()) {
    if (p.key != "key") params.emplace_back(std::string(p.key), std::string(p.value));
  }
  params.emplace_back("key", std::string(api_key));
  // Stable, so parameters that share a name keep their relative order. With z=1, a=2 and key K the
  // query becomes a=2&key=K&z=1.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += internal::QueryEscape(k) + "=" + internal::QueryEscape(v);
  }
  // The setter takes text that is already percent-encoded and throws on malformed escapes.
  // QueryEscape emits only unreserved characters, "+" and complete %XX groups, so the string built
  // above is valid input.
  u.set_encoded_query(query);
  net::ClientRequest req{.method = "GET", .url = std::string(u.buffer())};
  GeminiList list;
  VELNOR_RETURN_IF_ERROR(DoModelProbe(ctx, req, opts, &list));
  std::vector<std::string> ids;
  for (auto& m : list.models) {
    std::string_view n = base::TrimSpace(m.name);
    // Names arrive as resource paths: "models/gemini-x" is kept as "gemini-x", seven characters
    // shorter. The view points into m.name, and emplace_back copies it into a string of its own.
    if (n.starts_with("models/")) n.remove_prefix(7);
    ids.emplace_back(n);
  }
  return CleanIDs(std::move(ids));
}

base::Result<ProbeResult> ProbeAgentAPIProvider(const base::Context& ctx, std::string_view base_url,
                                                std::string_view api_key,
                                                const ProbeOptions& opts) {
  static const std::pair<std::string_view, AttemptFunc> kTable[] = {
      {kOpenAICompatible, &ProbeOpenAICompatibleModels},
      {kAnthropicCompatible, &ProbeAnthropicCompatibleModels},
      {kGeminiCompatible, &ProbeGeminiCompatibleModels},
  };
  // One deadline spans all three attempts, while opts.client_timeout goes to each request
  // separately.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, opts.deadline);
  const std::string base(base_url), key(api_key);

  // Results in the order they arrive; every task adds exactly one.
  std::mutex mu;
  std::vector<Attempt> arrived;
  {
    // Declared after mu and arrived, and in an inner scope: the jthread destructors join at the
    // closing brace, before anything reads arrived and while all that the tasks reference is still
    // alive.
    std::vector<std::jthread> tasks;
    for (const auto& [protocol, fn] : kTable) {
      // The loop's protocol and fn are captured by copy because the references end with each
      // iteration, while the thread may run later. Everything else captured by reference outlives
      // the join.
      tasks.emplace_back([&, protocol = protocol, fn = fn] {
        // The request runs outside the lock, so the three probes overlap; the mutex covers only
        // the append.
        auto ids = fn(probe_ctx, base, key, opts);
        std::lock_guard lock(mu);
        arrived.push_back(Attempt{std::string(protocol), std::move(ids)});
      });
    }
  }  // the tasks are joined here: all three results are in

  std::vector<std::string> failures;
  std::map<std::string, std::vector<std::string>> found;
  for (auto& a : arrived) {
    if (!a.ids) {
      // Transport and redirect errors can quote the request URL, and the Gemini URL contains the
      // key, so the message is redacted here even though no response body is involved.
      failures.push_back(a.protocol + ": " + RedactSecrets(a.ids.error().Message(), {key}));
    } else if (a.ids->empty()) {
      failures.push_back(a.protocol + ": no models returned");
    } else {
      found[a.protocol] = std::move(*a.ids);
    }
  }
  ProbeResult out;
  // Walks the fixed order instead of arrival order, so the same set of answers gives the same
  // protocols and models whichever thread finishes first.
  for (std::string_view p : kProtocolOrder) {
    if (found.contains(std::string(p))) out.protocols.emplace_back(p);
  }
  // Failures matter only here: once one protocol has returned models, the errors of the others are
  // dropped.
  if (out.protocols.empty()) {
    return base::Unexpected(
        base::Errorf("unable to identify API protocol: %s", base::JoinStrings(failures, "; ")));
  }
  out.models = MergeProtocolModels(found, out.protocols);
  out.model_families = InferModelFamilies(out.models);
  return out;
}

// Sorts by byte value, so capitals come before lower-case letters, and ids that differ only in
// case stay separate.
std::vector<std::string> NormalizeModelIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike NormalizeModelIDs this keeps order: protocols in the order given, then ids as each list
// has them, with the first occurrence winning. Lists {m1, m3} and {m2, m3} merge to m1, m3, m2. A
// protocol with no entry in the map is skipped.
std::vector<std::string> MergeProtocolModels(
    const std::map<std::string, std::vector<std::string>>& by_protocol,
    const std::vector<std::string>& protocols) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : protocols) {
    auto it = by_protocol.find(p);
    if (it == by_protocol.end()) continue;
    for (const auto& raw : it->second) {
      std::string id(base::TrimSpace(raw));
      if (id.empty() || !seen.insert(id).second) continue;
      out.push_back(std::move(id));
    }
  }
  return out;
}

// Each id gives at most one family. The result is sorted and free of repeats, and an unrecognized
// id adds nothing; "unknown" is returned only when no id was recognized, which includes an empty
// input.
std::vector<std::string> InferModelFamilies(const std::vector<std::string>& ids) {
  struct Rule {
    std::initializer_list<std::string_view> needles;
    std::string_view family;
  };
  // Order decides when several needles match: an id holding both "deepseek" and "qwen" counts as
  // deepseek, because a family once set is not replaced.
  static const Rule kContains[] = {
      {{"deepseek"}, "deepseek"},
      {{"claude"}, "anthropic"},
      {{"gemini"}, "gemini"},
      {{"qwen"}, "qwen"},
      {{"glm", "zhipu", "bigmodel"}, "glm"},
      {{"kimi", "moonshot"}, "kimi"},
      {{"doubao", "seed"}, "doubao"},
  };
  std::set<std::string> families;
  for (const auto& raw : ids) {
    const std::string id = base::ToLower(raw);
    std::string_view family;
    for (const Rule& r : kContains) {
      for (std::string_view n : r.needles) {
        if (family.empty() && id.find(n) != std::string::npos) family = r.family;
      }
    }
    // Tried only after the table, and at the start of the id alone: needles as short as "o1" would
    // otherwise turn up inside unrelated names.
    if (family.empty()) {
      for (std::string_view prefix : {"gpt-", "o1", "o3", "o4"}) {
        if (id.starts_with(prefix)) family = "openai";
      }
    }
    if (!family.empty()) families.emplace(family);
  }
  if (families.empty()) return {"unknown"};
  return {families.begin(), families.end()};
}

// Replaces each secret in the spellings it can take inside a message: JSON-escaped, query-escaped,
// path-escaped and raw. A secret "a/b+c" is looked for as a%2Fb%2Bc in a query, as a%2Fb+c in a
// path and as it stands.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string quoted = base::json::QuoteString(secret, /*escape_html=*/true);
    // The surrounding quotes are cut off, since the secret may sit in the middle of a longer JSON
    // string.
    ReplaceAllIn(out, std::string_view(quoted).substr(1, quoted.size() - 2));
    ReplaceAllIn(out, internal::QueryEscape(secret));
    ReplaceAllIn(out, internal::PathEscape(secret));
    ReplaceAllIn(out, secret);
  }
  return out;
}

std::string SanitizeAPIProviderError(std::string_view text,
                                     const std::vector<std::string>& secrets) {
  // Redaction has to come before the cut below: a key straddling the limit would lose its tail, no
  // longer match, and leave its first part in the message.
  std::string out(base::TrimSpace(RedactSecrets(text, secrets)));
  if (out.empty()) return "unknown error";
  // A text of exactly 400 bytes is returned whole; one of 401 becomes 400 bytes plus the dots, 403
  // in all.
  if (out.size() > kMaxErrorText) return out.substr(0, kMaxErrorText) + "...";
  return out;
}

}  // namespace velnor::agent::providers
