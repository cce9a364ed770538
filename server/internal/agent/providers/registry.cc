/*
 * Keeps the model API providers as a JSON list in one file of the state directory, and checks,
 * creates, deletes and publishes its entries. Creating validates the input, probes the endpoint
 * and only then changes the file. Creation and deletion both go through UpdateAgentAPIProviders,
 * which holds RegistryMutex across read, change and write, so two changes in this process cannot
 * overwrite each other. The file holds the API keys; what is shown to clients passes through a
 * separate record that has no key field.
 */
#include "server/internal/agent/providers/registry.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <ctime>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/protocols.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::providers {

namespace bj = boost::json;

// Fixed error values that callers can compare with: creation wraps the first one to add the id,
// and deletion returns the second as it is.
const base::Error kErrProviderExists = base::NewError("provider already exists");
const base::Error kErrProviderNotFound = base::NewError("provider not found");

// The fields as they stand in the providers file, key included. The active protocol is not among
// them, so a choice made in memory is not saved.
template <class V>
void Describe(V& v, APIProvider& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("baseUrl", r.base_url);
  v.OmitEmpty("apiKey", r.api_key);
  v.OmitEmpty("protocols", r.protocols);
  v.Field("modelFamilies", r.model_families);
  v.Field("models", r.models);
  v.Field("createdAt", r.created_at);
  v.Field("updatedAt", r.updated_at);
}

VELNOR_JSON_RECORD(APIProvider);

template <class V>
void Describe(V& v, CreateRequest& r) {
  v.Field("name", r.name);
  v.Field("baseUrl", r.base_url);
  v.Field("apiKey", r.api_key);
}

// Checks the JSON shape only; blank values are turned down later, in CreateAgentAPIProvider.
base::Result<CreateRequest> CreateRequestFromJson(const bj::value& v) {
  CreateRequest out;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(v, &out, "value of type CreateRequest"));
  return out;
}

namespace {

// What the API shows of a provider: never its key, and the protocols it speaks.
struct PublicAPIProvider {
  std::string id;
  std::string name;
  std::string base_url;
  std::vector<std::string> protocols;
  std::vector<std::string> model_families;
  std::vector<std::string> models;
  std::string created_at;
  std::string updated_at;
};

template <class V>
void Describe(V& v, PublicAPIProvider& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("baseUrl", r.base_url);
  v.OmitEmpty("protocols", r.protocols);
  // Unlike the other two lists, an empty family list stays in the answer, as null.
  v.NullIfEmpty("modelFamilies", r.model_families);
  v.OmitEmpty("models", r.models);
  v.Field("createdAt", r.created_at);
  v.Field("updatedAt", r.updated_at);
}

}  // namespace

// Copies field by field into a type without a key, so a field added to APIProvider stays hidden
// until it is added here as well. Families and models that were never set are treated as empty
// lists.
bj::object PublicAgentAPIProvider(const APIProvider& p) {
  return base::json::RecordObject(PublicAPIProvider{
      .id = p.id,
      .name = p.name,
      .base_url = p.base_url,
      .protocols = AgentAPIProviderProtocols(p),
      .model_families = p.model_families.value_or(std::vector<std::string>{}),
      .models = p.models.value_or(std::vector<std::string>{}),
      .created_at = p.created_at,
      .updated_at = p.updated_at,
  });
}

bj::array PublicAgentAPIProviders(const std::vector<APIProvider>& list) {
  bj::array out;
  for (const auto& p : list) out.push_back(PublicAgentAPIProvider(p));
  return out;
}

// Writes full records with their keys, so the text is meant for the file and not for an API
// answer.
std::string EncodeAgentAPIProviders(const std::vector<APIProvider>& list) {
  bj::array a;
  for (const auto& p : list) a.push_back(ToJson(p));
  return base::json::Write(a, {.indent = "  ", .escape_html = true}) + "\n";
}

base::Result<std::string> AgentAPIProvidersPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kProvidersFile});
}

// A missing file, a blank one and a JSON null all mean that there are no providers. Other read
// errors and malformed JSON are returned, which makes an update stop before it would replace an
// unreadable list with a new one.
base::Result<std::vector<APIProvider>> ReadAgentAPIProvidersAt(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::vector<APIProvider>{};
    return base::Unexpected(apperr::Wrap("read", path, data.error()));
  }
  if (base::TrimSpace(*data).empty()) return std::vector<APIProvider>{};
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(*data));
  std::vector<APIProvider> out;
  if (v.is_null()) return out;
  VELNOR_RETURN_IF_ERROR(base::json::ReadValue(v, "", &out, {.type = "[]agentAPIProvider"}));
  // Cleans stored protocols on reading, so callers and the next write get the trimmed list without
  // repeats.
  for (auto& p : out) p.protocols = AgentAPIProviderProtocols(p);
  return out;
}

base::Result<std::vector<APIProvider>> ReadAgentAPIProviders(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentAPIProvidersPath(env));
  return ReadAgentAPIProvidersAt(path);
}

base::Status WriteAgentAPIProvidersAt(std::string_view path, const std::vector<APIProvider>& list) {
  const std::string dir = base::paths::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  // Readers take no lock, so the file is replaced in one step: they get the old list or the new
  // one, not half of it. The mode limits access to the owner because of the keys.
  if (auto st = base::WriteFileAtomic(path, EncodeAgentAPIProviders(list), {.mode = 0600}); !st) {
    return base::Unexpected(apperr::Wrap("write", path, st.error()));
  }
  return {};
}

base::Status WriteAgentAPIProviders(const config::Environment& env,
                                    const std::vector<APIProvider>& list) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, AgentAPIProvidersPath(env));
  return WriteAgentAPIProvidersAt(path, list);
}

// One mutex for the whole process, created on first use. It does not cover other processes, and it
// is not recursive: code holding it must not call UpdateAgentAPIProviders.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

// An error from reading or from the change returns before the write, leaving the file untouched.
// The change runs under the lock, so it should be short and must not start another update.
base::Status UpdateAgentAPIProviders(
    const config::Environment& env,
    const std::function<base::Status(std::vector<APIProvider>&)>& change) {
  std::lock_guard lock(RegistryMutex());
  VELNOR_ASSIGN_OR_RETURN(std::vector<APIProvider> list, ReadAgentAPIProviders(env));
  VELNOR_RETURN_IF_ERROR(change(list));
  return WriteAgentAPIProviders(env, list);
}

base::Result<std::string> NormalizeAPIProviderBaseURL(std::string_view raw) {
  std::string_view v = TrimTrailingSlashes(base::TrimSpace(raw));
  if (v.empty()) return base::Unexpected(base::NewError("baseUrl required"));
  auto u = boost::urls::parse_uri(v);
  if (!u || u->scheme().empty() || !u->has_authority() || u->encoded_host().empty()) {
    return base::Unexpected(base::NewError("baseUrl must be an absolute URL"));
  }
  const std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::NewError("baseUrl scheme must be http or https"));
  }
  // Returns the trimmed input, not a rebuilt URL, so letter case and any query stay as typed.
  return std::string(v);
}

// Turns a name into the part of an id after "api-". Runs of separators become one hyphen and other
// characters vanish without one: "My  API_v2!" gives "my-api-v2", and "a+b" gives "ab". A name
// with no ASCII letter or digit gives an empty slug.
std::string SlugifyAPIProviderName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  std::string slug;
  // True while the last separator has not been followed by a letter or digit, so in "a - b" the
  // space adds the hyphen and the next two separators add nothing.
  bool separated = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      separated = false;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      if (!slug.empty() && !separated) slug += '-';
      separated = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  size_t lead = 0;
  while (lead < slug.size() && slug[lead] == '-') ++lead;
  return slug.substr(lead);
}

// Any ".." is refused, even inside a word as in "v1..2"; single dots pass. The caller gets the
// trimmed name and should store that.
base::Result<std::string> CheckAPIProviderName(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return base::Unexpected(base::NewError("provider name required"));
  if (n.contains("..") || n.contains('/') || n.contains('\\')) {
    return base::Unexpected(base::NewError("provider name must not contain path separators"));
  }
  return n;
}

std::string FormatLocalRFC3339(base::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken first, since dividing a negative offset would give negative hours and
  // minutes. An offset of -12600 seconds becomes 12600, which is 3 hours and 1800 / 60 = 30
  // minutes: "-03:30".
  if (off < 0) off = -off;
  return out + base::Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600),
                             static_cast<int>(off % 3600 / 60));
}

base::Result<APIProvider> CreateAgentAPIProvider(const base::Context& ctx,
                                                 const config::Environment& env,
                                                 std::string_view name, std::string_view base_url,
                                                 std::string_view api_key,
                                                 const ProbeOptions& opts) {
  VELNOR_ASSIGN_OR_RETURN(std::string trimmed, CheckAPIProviderName(name));
  VELNOR_ASSIGN_OR_RETURN(std::string url, NormalizeAPIProviderBaseURL(base_url));
  std::string key(base::TrimSpace(api_key));
  if (key.empty()) return base::Unexpected(base::NewError("api key required"));
  // The probe runs before the file is read, outside the lock: it may take seconds.
  VELNOR_ASSIGN_OR_RETURN(ProbeResult found, ProbeAgentAPIProvider(ctx, url, key, opts));

  APIProvider created;
  // The duplicate check runs under the lock on the list just read, so of two creations with the
  // same id that probed at the same time, only one is added.
  auto st = UpdateAgentAPIProviders(env, [&](std::vector<APIProvider>& list) -> base::Status {
    std::string slug = SlugifyAPIProviderName(trimmed);
    // The clock stands in for an empty slug, so a name such as "!!!" still gets an id.
    std::string id = "api-" + (slug.empty() ? std::to_string(base::Time::Now().UnixNanos()) : slug);
    // Ids are compared, not names: "My API" and "my-api" both give "api-my-api", and the second is
    // refused.
    for (const auto& p : list) {
      if (p.id == id) return base::Unexpected(base::Errorf("%w: %s", kErrProviderExists, id));
    }
    const std::string now = FormatLocalRFC3339(base::Time::Now());
    // Kept outside the lambda because the change can return only a status. If the write then
    // fails, the error is returned and this value is dropped.
    created = APIProvider{.id = id,
                          .name = trimmed,
                          .base_url = url,
                          .api_key = key,
                          .protocols = found.protocols,
                          .model_families = found.model_families,
                          .models = found.models,
                          .created_at = now,
                          .updated_at = now};
    list.push_back(created);
    return {};
  });
  if (!st) return base::Unexpected(st.error());
  return created;
}

base::Result<std::vector<APIProvider>> DeleteAgentAPIProvider(const config::Environment& env,
                                                              std::string_view id) {
  std::vector<APIProvider> kept;
  auto st = UpdateAgentAPIProviders(env, [&](std::vector<APIProvider>& list) -> base::Status {
    for (auto& p : list) {
      if (p.id != id) kept.push_back(p);
    }
    // Equal sizes mean that no entry had the id; the error also keeps the file from being
    // rewritten.
    if (kept.size() == list.size()) return base::Unexpected(kErrProviderNotFound);
    // Copied, not moved, because kept is also the function's result.
    list = kept;
    return {};
  });
  if (!st) return base::Unexpected(st.error());
  return kept;
}

}  // namespace velnor::agent::providers
