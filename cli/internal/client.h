// The command line as a client of the running service: the base URL of a listen address, the
// HTTP client, the failure text of a reply, and the calls that add or remove a managed directory,
// start relay binding, wait for the service and open the browser application. Every call
// carries the local command-line token of its address.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/http_client.h"
#include "server/internal/config/environment.h"

namespace velnor::cli {

inline constexpr std::string_view kLocalCLITokenHeader = "X-Velnor-Local-CLI-Token";
inline constexpr std::chrono::milliseconds kCLIRequestTimeout{3000};

// "http(s)://host:port" + path for a listen address; a URL address is used as it is.
std::string AddrToURL(std::string_view addr, std::string_view path, bool tls);
// A client with a total time-out per request; with TLS it accepts the service's self-signed
// certificate. It sends nothing on a connection that CheckListenerOwner refuses.
std::unique_ptr<net::HttpClient> NewHTTPClient(std::chrono::milliseconds timeout, bool tls);
// Refuses the listener at the other end of a connection (this side's address and the server's)
// unless a process of this user or of root holds it: the command line's token, paths and
// bindings go only to its own user's service. The error names the user that holds it.
base::Status CheckListenerOwner(std::string_view local, std::string_view remote);
// The reply's JSON "error" text, else its body (4096 bytes at most), else its status line.
std::string HTTPErrorMessage(const net::ClientResponse& resp);

// err, unless no service answers on addr: then err's text with a line under it that says so,
// how to start one and that -addr names another address.
base::Error ExplainNoService(base::Error err, std::string_view addr, bool tls);

struct ManagedDir {
  std::string id;
  std::string root_path;
};
base::Result<ManagedDir> AddManagedDir(const config::Environment& env, std::string_view addr,
                                       bool tls, std::string_view dir);
base::Status RemoveManagedDir(const config::Environment& env, std::string_view addr, bool tls,
                              std::string_view dir);
// Through the running service when it answers, else in the registry file.
base::Status HandleRemoveRoot(const config::Environment& env, std::string_view addr, bool tls,
                              const std::string& dir);

struct RelayStatus {
  bool relay_bound = false;
  bool no_relayer = false;
  std::string pending_code;
  std::string node_name;
  std::string node_id;
  std::string relay_base_url;
  std::string node_url;
};
base::Result<RelayStatus> FetchRelayStatus(const config::Environment& env, std::string_view addr,
                                           bool tls);
// Asks the service to bind the node to the relay (a pending code) unless it is bound already.
base::Result<RelayStatus> StartRelayBinding(const config::Environment& env, std::string_view addr,
                                            bool tls);
// The line under -bind-relay's refusal ("relay bind URL unavailable") when the service knows no
// relay.
inline constexpr std::string_view kNoRelayConfigured =
    "no relay is configured: start the service with VELNOR_RELAY_BASE_URL set to the relay's "
    "address (VELNOR_RELAY_BASE_URL=https://relay.example velnor -restart -bind-relay), set "
    "relayBaseURL in agents.json, or build velnor with -DVELNOR_DEFAULT_RELAY_BASE_URL=<address>";
// Starts relay binding and prints where it goes on: the node's relay address when bound, else
// the relay's page that confirms the pending code, each with ?root= when root_id is not blank.
// Refuses with "relay bind URL unavailable" when the service gives no relay address or no
// pending code (with kNoRelayConfigured under it when there is no relay address), and when the
// relay does not answer.
base::Status PrintRelayBindTarget(const config::Environment& env, std::FILE* out,
                                  std::string_view addr, bool tls, std::string_view root_id);

// The local address of the browser application, with ?root= when root_id is not blank.
std::string LocalOpenURL(std::string_view addr, bool tls, std::string_view root_id);
// Opens the application (through the relay when the node is bound) on root_id.
base::Status OpenTarget(const config::Environment& env, std::FILE* out, std::string_view addr,
                        bool tls, std::string_view root_id);
// The same with the relay status already known (a service running in this process).
base::Status OpenTargetWithStatus(const config::Environment& env, std::FILE* out,
                                  std::string_view addr, bool tls, std::string_view root_id,
                                  const RelayStatus& status);
// xdg-open under a graphical session, else the address printed on out.
base::Status OpenBrowser(const config::Environment& env, std::FILE* out, std::string_view url);
void ReportOpenTargetError(std::FILE* out, const base::Error& err);

// Polls the health probe every 100 ms; "server did not become ready on %s within %s".
base::Status WaitForServer(std::string_view addr, bool tls, std::chrono::milliseconds limit);
// The same, asking alive after every probe that found no service: its error ends the wait
// with that error (a service process that ended before it answered).
base::Status WaitForServer(std::string_view addr, bool tls, std::chrono::milliseconds limit,
                           const std::function<base::Status()>& alive);

}  // namespace velnor::cli
