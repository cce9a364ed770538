// The registry of model API providers: api-providers.json in the state directory, one JSON array
// of provider records (display name, base URL, key, and what probing found there). Every
// operation reads the file anew and writes it whole; one process-wide lock serialises the
// read-modify-write cycles so that concurrent changes do not lose one another.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::providers {

struct ProbeOptions;

inline constexpr std::string_view kProvidersFile = "api-providers.json";
// The selection type a switch records in the preferences.
inline constexpr std::string_view kSelectionAPIProvider = "api_provider";

// One provider as the file keeps it.
struct APIProvider {
  std::string id;        // "api-" and the slug of the name (or a count of nanoseconds)
  std::string name;      // trimmed
  std::string base_url;  // trimmed, without trailing "/"
  std::string api_key;   // trimmed; left out when empty
  std::vector<std::string> protocols;  // normalised; left out when empty
  // Always written; an absent list as null.
  std::optional<std::vector<std::string>> model_families;
  std::optional<std::vector<std::string>> models;
  // RFC 3339 text to the second in local time with its offset, kept as written.
  std::string created_at;
  std::string updated_at;
  // Never stored: the protocol chosen for the agent being configured, set in memory by the
  // switch before the provider is written into that agent's configuration.
  std::string active_protocol;
  friend bool operator==(const APIProvider&, const APIProvider&) = default;
};

boost::json::value ToJson(const APIProvider& v);
base::Status FromJson(const boost::json::value& j, APIProvider* out);

// The public form of a provider: never the key. Keys: id, name, baseUrl, protocols (normalised,
// left out when empty), modelFamilies (null when empty), models (left out when empty),
// createdAt, updatedAt.
boost::json::object PublicAgentAPIProvider(const APIProvider& p);
boost::json::array PublicAgentAPIProviders(const std::vector<APIProvider>& list);

// The body of the create route and one entry of a sync request.
struct CreateRequest {
  std::string name;
  std::string base_url;
  std::string api_key;
};
// Unknown keys ignored; a member of the wrong kind is an error.
base::Result<CreateRequest> CreateRequestFromJson(const boost::json::value& v);

// The duplicate-id conflict of a create ("provider already exists: <id>"); the route answers 409.
extern const base::Error kErrProviderExists;
extern const base::Error kErrProviderNotFound;  // "provider not found"

// The file form: two-space indentation, "<", ">" and "&" escaped, a final newline.
std::string EncodeAgentAPIProviders(const std::vector<APIProvider>& list);
// api-providers.json in env's state directory; the state directory's error unchanged.
base::Result<std::string> AgentAPIProvidersPath(const config::Environment& env);
// The stored list: empty for a missing, blank or null file; protocols normalised. A read
// failure is a classified file error; a parse failure the parser's text.
base::Result<std::vector<APIProvider>> ReadAgentAPIProviders(const config::Environment& env);
base::Result<std::vector<APIProvider>> ReadAgentAPIProvidersAt(std::string_view path);
// Replaces the file whole (mode 0600, through a temporary sibling renamed over it), making the
// directory (0755) when missing. Callers changing the list hold RegistryMutex.
base::Status WriteAgentAPIProviders(const config::Environment& env,
                                    const std::vector<APIProvider>& list);
base::Status WriteAgentAPIProvidersAt(std::string_view path, const std::vector<APIProvider>& list);

// The one lock over every read-modify-write of the file in this process (create, delete, sync,
// sync-all, configuration import). Never held across a network call.
std::mutex& RegistryMutex();
// Under RegistryMutex: reads the list, lets change edit it and, when change succeeds, writes it.
base::Status UpdateAgentAPIProviders(
    const config::Environment& env,
    const std::function<base::Status(std::vector<APIProvider>&)>& change);

// The base URL trimmed and without trailing "/", as typed; "baseUrl required", "baseUrl must be
// an absolute URL", "baseUrl scheme must be http or https".
base::Result<std::string> NormalizeAPIProviderBaseURL(std::string_view raw);
// Lower-cased; a-z and 0-9 kept, runs of space, "-", "." and "_" one "-", the rest dropped,
// "-" trimmed from both ends. May be empty.
std::string SlugifyAPIProviderName(std::string_view name);
// "provider name required", "provider name must not contain path separators"; else the trimmed
// name.
base::Result<std::string> CheckAPIProviderName(std::string_view name);
// The time as RFC 3339 to the second in the machine's local time with its offset ("Z" at UTC).
std::string FormatLocalRFC3339(base::Time t);

// Validates, probes the endpoint (ctx and opts bound the probe), then adds the provider at the
// end of the list. Nothing is written on any failure.
base::Result<APIProvider> CreateAgentAPIProvider(const base::Context& ctx,
                                                 const config::Environment& env,
                                                 std::string_view name, std::string_view base_url,
                                                 std::string_view api_key,
                                                 const ProbeOptions& opts);
// Removes every provider with the id; "provider not found" (nothing written) when none has it.
base::Result<std::vector<APIProvider>> DeleteAgentAPIProvider(const config::Environment& env,
                                                              std::string_view id);

}  // namespace velnor::agent::providers
