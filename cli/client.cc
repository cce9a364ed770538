/*
 * Carries out the command line's requests to a velnor service and opens or prints the addresses
 * that result. Calls that need the local token go through Call, which reads the token stored for
 * the address, sends one request and adds a hint when no service answers. The callers then check
 * the HTTP status themselves and turn the reply into a value or an error text. The relay status
 * decides which address the user gets: the node's relay address when one is bound, otherwise the
 * relay's bind page or the local address. No state is kept between calls.
 */
#include "cli/internal/client.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "cli/internal/service_control.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"
#include "lib/net/http.h"
#include "lib/net/query.h"
#include "lib/platform/dirs.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/peer.h"
#include "lib/platform/process.h"
#include "server/app/local_cli_token.h"
#include "server/app/start.h"

namespace velnor::cli {
namespace {

// Bytes of a reply's body that can reach an error text. A JSON refusal longer than this is cut, no
// longer parses and is shown as raw text by HTTPErrorMessage.
constexpr size_t kErrorBodyLimit = 4096;
// Pause between two probes of WaitForServer. It is not shortened near the deadline, so a wait can
// overrun its limit by about this much.
constexpr std::chrono::milliseconds kReadyPollInterval{100};

std::string StatusLine(const net::ClientResponse& resp) {
  return resp.reason.empty() ? std::to_string(resp.status)
                             : std::to_string(resp.status) + " " + resp.reason;
}

// Cuts before it trims, so a body that starts with 4096 blanks counts as empty. The result is a
// copy and does not depend on resp.
std::string TrimmedBody(const net::ClientResponse& resp) {
  return std::string(base::TrimSpace(
      std::string_view(resp.body).substr(0, std::min(resp.body.size(), kErrorBodyLimit))));
}

// A redirect is a failure here: NewHTTPClient does not follow it, so a 302 arrives as the final
// answer.
bool Success(const net::ClientResponse& resp) { return resp.status >= 200 && resp.status < 300; }

// One request to the service with the address's local token; no request without a token.
base::Result<net::ClientResponse> Call(const config::Environment& env, std::string_view addr,
                                       bool tls, std::string method, std::string path,
                                       std::string body = "") {
  // Tokens are stored by address, so addr must name the service the way it did when the token was
  // written. A failed read ends the call before the request is built.
  auto token = app::ReadLocalCLIToken(env, addr);
  if (!token) return base::Unexpected(ExplainNoService(token.error(), addr, tls));
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = AddrToURL(addr, path, tls);
  req.headers.Set(kLocalCLITokenHeader, *token);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto resp = NewHTTPClient(kCLIRequestTimeout, tls)->Do(base::Background(), req);
  // Only a request without any answer fails here. A 401 or 500 is returned as a normal response,
  // so each caller has to look at the status.
  if (!resp) return base::Unexpected(ExplainNoService(resp.error(), addr, tls));
  return resp;
}

// The URL with its query parameter "root" set to root_id when that is not blank, the query
// written with its parameters sorted by name.
base::Result<std::string> WithRoot(std::string_view url, std::string_view root_id) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return base::Unexpected(base::Errorf("parse %q: %s", url, parsed.error().message()));
  }
  // The parse result only refers to the text of url; changing the query needs an owning copy.
  boost::urls::url u(*parsed);
  // A multimap, because a parameter may occur more than once and each occurrence has to survive
  // the rewrite.
  std::multimap<std::string, std::string> params;
  if (u.has_query()) {
    for (auto& [k, v] : net::ParseQuery(u.encoded_query())) {
      auto key = net::Unescape(k, true);
      auto value = net::Unescape(v, true);
      // A pair whose name or value cannot be decoded is dropped from the rewritten query.
      if (key && value) params.emplace(*key, *value);
    }
  }
  // Erasing first removes every earlier root, so exactly one is left: "?root=old&b=2" with "r 1"
  // becomes "?b=2&root=r+1". With a blank root_id, a root already in the URL stays.
  if (!base::TrimSpace(root_id).empty()) {
    params.erase("root");
    params.emplace("root", std::string(root_id));
  }
  const std::string query = net::EncodeQuery(params);
  // Setting an empty query would still leave a "?" at the end of the URL.
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

// The relay status of a reply of the relay routes; a refusal reads "<format>" with the reply's
// body, or its status line when the body is empty.
base::Result<RelayStatus> RelayStatusReply(const net::ClientResponse& resp,
                                           const char* refusal_format) {
  // The body is shown whole, not unpacked as in HTTPErrorMessage: {"error":"x"} appears with its
  // braces.
  if (!Success(resp)) {
    std::string msg = TrimmedBody(resp);
    return base::Unexpected(base::Errorf(refusal_format, msg.empty() ? StatusLine(resp) : msg));
  }
  VELNOR_ASSIGN_OR_RETURN(boost::json::object obj, base::json::ParseObject(resp.body));
  RelayStatus s;
  // A reply may leave fields out: one with only pending_code and relay_base_url still gives a
  // usable status. The first Get that fails ends the function with its error.
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "relay_bound", &s.relay_bound));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "no_relayer", &s.no_relayer));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "pending_code", &s.pending_code));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "node_name", &s.node_name));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "node_id", &s.node_id));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "relay_base_url", &s.relay_base_url));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "node_url", &s.node_url));
  return s;
}

// Any answer of the relay's address will do: only an address that cannot be reached fails.
base::Status CheckRelayReachable(std::string_view relay_base) {
  // A redirect already proves that the relay answers, so it is not followed. The listener check of
  // NewHTTPClient has no place here: a relay may be a remote host, and this request carries no
  // token.
  net::HttpClient http(
      net::ClientOptions{.follow_redirects = false, .timeout = kCLIRequestTimeout});
  auto resp = http.Do(base::Background(), net::ClientRequest{.url = std::string(relay_base)});
  if (resp) return {};
  return base::Unexpected(base::Errorf(
      "the relay at %s cannot be reached: %v; check the relay address (VELNOR_RELAY_BASE_URL of "
      "the service) and the network, then run velnor -bind-relay again",
      relay_base, resp.error()));
}

}  // namespace

std::string AddrToURL(std::string_view addr, std::string_view path, bool tls) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) {
    while (addr.ends_with("/")) addr.remove_suffix(1);
    return std::string(addr) + std::string(path);
  }
  std::string host, port;
  if (auto hp = net::SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  } else {
    // Text that does not split into host and port is taken as a port of this machine, so "8080"
    // becomes localhost:8080.
    host = "localhost";
    port = std::string(addr.starts_with(":") ? addr.substr(1) : addr);
  }
  if (host.empty()) host = "localhost";
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (port.empty()) port = "7331";
  return std::string(tls ? "https" : "http") + "://" + net::JoinHostPort(host, port) +
         std::string(path);
}

// Requests made with this client carry the token, hence no proxy and no redirect that could take
// it to another address. Who is at the other end is decided by check_connection, from the owner of
// the listening process, and not by a certificate.
std::unique_ptr<net::HttpClient> NewHTTPClient(std::chrono::milliseconds timeout, bool tls) {
  return std::make_unique<net::HttpClient>(net::ClientOptions{
      .proxy_mode = net::ProxyMode::kDirect,
      .follow_redirects = false,
      // The service's certificate is self-signed.
      .insecure_skip_verify = tls,
      .timeout = timeout,
      .check_connection = CheckListenerOwner,
  });
}

base::Status CheckListenerOwner(std::string_view local, std::string_view remote) {
  auto uid = platform::LoopbackListenerUid(local, remote);
  if (!uid) {
    // An owner that cannot be determined is refused just like a foreign one.
    return base::Unexpected(
        base::Errorf("refusing to talk to %s: cannot tell whose process listens there: %w", remote,
                     uid.error()));
  }
  const uid_t self = ::geteuid();
  // Root's processes are accepted as well: for user 1000, listeners of 1000 and 0 pass and one of
  // 1001 is refused.
  if (*uid == self || *uid == 0) return {};
  return base::Unexpected(base::Errorf(
      "refusing to talk to %s: a process of user %s listens there, not one of %s; velnor sends "
      "its token only to its own user's service",
      remote, platform::UserText(*uid), platform::UserText(self)));
}

// Picks the most specific text there is: the trimmed "error" string of a JSON object, else the
// body, else the status line. {"error": " no "} gives "no", while an "error" that is blank or not
// a string gives the whole body.
std::string HTTPErrorMessage(const net::ClientResponse& resp) {
  std::string body = TrimmedBody(resp);
  if (body.empty()) return StatusLine(resp);
  if (auto obj = base::json::ParseObject(body)) {
    if (const auto* e = obj->if_contains("error"); e != nullptr && e->is_string()) {
      std::string_view text = base::TrimSpace(std::string_view(e->get_string()));
      if (!text.empty()) return std::string(text);
    }
  }
  return body;
}

base::Result<ManagedDir> AddManagedDir(const config::Environment& env, std::string_view addr,
                                       bool tls, std::string_view dir) {
  boost::json::object body{{"path", std::string(dir)}};
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp,
                          Call(env, addr, tls, "POST", "/api/dirs", base::json::Write(body)));
  if (!Success(resp)) {
    return base::Unexpected(
        base::Errorf("failed to add managed directory:\n%s", HTTPErrorMessage(resp)));
  }
  VELNOR_ASSIGN_OR_RETURN(boost::json::object obj, base::json::ParseObject(resp.body));
  ManagedDir out;
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "id", &out.id));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "root_path", &out.root_path));
  // The service may answer with a blank root_path; the result then names the directory as the
  // caller wrote it.
  if (base::TrimSpace(out.root_path).empty()) out.root_path = std::string(dir);
  return out;
}

base::Status RemoveManagedDir(const config::Environment& env, std::string_view addr, bool tls,
                              std::string_view dir) {
  // The path travels in the query, so it must be escaped: an unescaped "&" in a directory name
  // would end the value early.
  VELNOR_ASSIGN_OR_RETURN(
      net::ClientResponse resp,
      Call(env, addr, tls, "DELETE", "/api/dirs?path=" + net::QueryEscape(dir)));
  if (!Success(resp)) {
    return base::Unexpected(
        base::Errorf("failed to remove managed directory: %s", HTTPErrorMessage(resp)));
  }
  return {};
}

// Asks a running service to drop the directory and otherwise edits the registry directly, which
// takes no token. The choice is made once: if the service stops after the probe, the call fails
// and does not fall back to the registry.
base::Status HandleRemoveRoot(const config::Environment& env, std::string_view addr, bool tls,
                              const std::string& dir) {
  if (ServerRunning(addr, tls)) return RemoveManagedDir(env, addr, tls, dir);
  return app::RemoveManagedDirFromRegistry(env, dir);
}

// Because 503 becomes an empty status, OpenTarget goes on to the local address. StartRelayBinding
// reports the same 503 as a refusal.
base::Result<RelayStatus> FetchRelayStatus(const config::Environment& env, std::string_view addr,
                                           bool tls) {
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp,
                          Call(env, addr, tls, "GET", "/api/relay/status"));
  // A service without a relay manager answers 503: nothing is bound through a relay then.
  if (resp.status == 503) return RelayStatus{};
  return RelayStatusReply(resp, "failed to fetch relay status: %s");
}

// The reply has the form of a relay status, so this one call tells whether the node is already
// bound or which code is pending.
base::Result<RelayStatus> StartRelayBinding(const config::Environment& env, std::string_view addr,
                                            bool tls) {
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp,
                          Call(env, addr, tls, "POST", "/api/relay/bind/start"));
  return RelayStatusReply(resp, "failed to start relay binding: %s");
}

// Writes to out only after every check has passed, so a failure leaves it untouched.
base::Status PrintRelayBindTarget(const config::Environment& env, std::FILE* out,
                                  std::string_view addr, bool tls, std::string_view root_id) {
  VELNOR_ASSIGN_OR_RETURN(RelayStatus status, StartRelayBinding(env, addr, tls));
  if (status.no_relayer) return base::Unexpected(base::NewError("relay integration is disabled"));
  // A bound node without an address falls through to the bind page, which then needs both a relay
  // address and a code.
  if (status.relay_bound && !base::TrimSpace(status.node_url).empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::string url, WithRoot(status.node_url, root_id));
    std::fprintf(out, "Relay already bound:\n%s\n", url.c_str());
    return {};
  }
  // Both views point into status, which has to stay alive and unchanged until the URL is built.
  const std::string_view code = base::TrimSpace(status.pending_code);
  std::string_view relay_base = base::TrimSpace(status.relay_base_url);
  if (relay_base.empty() || code.empty()) {
    // Without a relay the service can never give a code: the line under the refusal says how
    // to name one.
    return base::Unexpected(base::NewError(
        relay_base.empty() ? "relay bind URL unavailable\n" + std::string(kNoRelayConfigured)
                           : std::string("relay bind URL unavailable")));
  }
  // A page on a relay that does not answer would only fail in the browser.
  VELNOR_RETURN_IF_ERROR(CheckRelayReachable(relay_base));
  if (relay_base.ends_with("/")) relay_base.remove_suffix(1);
  const std::string bind = std::string(relay_base) + "/bind";
  auto parsed = boost::urls::parse_uri_reference(bind);
  if (!parsed) {
    return base::Unexpected(base::Errorf("parse %q: %s", bind, parsed.error().message()));
  }
  // Sorted by name: code, node_name, root.
  std::map<std::string, std::string> params{{"code", std::string(code)}};
  if (const std::string_view name = base::TrimSpace(status.node_name); !name.empty()) {
    params.emplace("node_name", std::string(name));
  }
  if (!base::TrimSpace(root_id).empty()) params.emplace("root", std::string(root_id));
  boost::urls::url u(*parsed);
  // Values are escaped here, so a root "r&1" is written as root=r%261 and stays one parameter.
  u.set_encoded_query(net::EncodeQuery(params));
  std::fprintf(out, "Open this URL in a browser to bind relay:\n%s\n",
               std::string(u.buffer()).c_str());
  return {};
}

// Cannot fail: an address that does not parse as a URL is returned without the root.
std::string LocalOpenURL(std::string_view addr, bool tls, std::string_view root_id) {
  std::string base = AddrToURL(addr, "", tls);
  auto url = WithRoot(base, root_id);
  return url ? *url : base;
}

base::Status OpenTarget(const config::Environment& env, std::FILE* out, std::string_view addr,
                        bool tls, std::string_view root_id) {
  VELNOR_ASSIGN_OR_RETURN(RelayStatus status, FetchRelayStatus(env, addr, tls));
  return OpenTargetWithStatus(env, out, addr, tls, root_id, status);
}

// For a caller that already holds a status, which saves the request OpenTarget makes.
base::Status OpenTargetWithStatus(const config::Environment& env, std::FILE* out,
                                  std::string_view addr, bool tls, std::string_view root_id,
                                  const RelayStatus& status) {
  if (status.relay_bound && !base::TrimSpace(status.node_url).empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::string url, WithRoot(status.node_url, root_id));
    return OpenBrowser(env, out, url);
  }
  return OpenBrowser(env, out, LocalOpenURL(addr, tls, root_id));
}

// Printing the address counts as success, and so does a blank url, for which nothing happens.
base::Status OpenBrowser(const config::Environment& env, std::FILE* out, std::string_view url) {
  if (base::TrimSpace(url).empty()) return {};
  const bool graphical = !env.Get("DISPLAY").empty() || !env.Get("WAYLAND_DISPLAY").empty();
  // Searched in the PATH of env, not of this process, so that a test's environment decides what is
  // found.
  auto opener = platform::LookPathIn("xdg-open", env.Get("PATH"));
  if (!graphical || !opener) {
    // A string_view need not end in a null byte, hence the explicit length.
    std::fprintf(out, "open %.*s in a browser\n", static_cast<int>(url.size()), url.data());
    return {};
  }
  // The URL is a single argument, so its "&" and "?" need no quoting.
  platform::ProcessOptions opts{.argv = {"xdg-open", std::string(url)}, .path = *opener};
  std::vector<std::string> vars;
  for (const auto& [k, v] : env.vars()) vars.push_back(k + "=" + v);
  opts.env = std::move(vars);
  opts.new_session = true;
  // Not waited for: only a failure to start it counts.
  auto child = platform::Process::Start(std::move(opts));
  if (!child) return base::Unexpected(child.error());
  return {};
}

void ReportOpenTargetError(std::FILE* out, const base::Error& err) {
  if (!err || out == nullptr) return;
  // The message may contain percent signs, as in an escaped address, and so must not be the format
  // itself.
  std::fprintf(out, "%s\n", err.Message().c_str());
}

// Adds the hint only if a probe finds no service; with one running, the cause lies elsewhere and
// err is returned as it is. For ":8080" it suggests "velnor -addr :8080", for the default address
// plain "velnor".
base::Error ExplainNoService(base::Error err, std::string_view addr, bool tls) {
  if (!err || ServerRunning(addr, tls)) return err;
  const std::string start = addr == kDefaultAddr ? "velnor" : "velnor -addr " + std::string(addr);
  return base::Errorf(
      "%w\nno velnor service answers on %s: start one with %s, or name the address of the "
      "running one with -addr",
      err, addr, start);
}

base::Status WaitForServer(std::string_view addr, bool tls, std::chrono::milliseconds limit) {
  // An empty function means that no liveness check is made.
  return WaitForServer(addr, tls, limit, {});
}

// Probes first, then asks alive, then sleeps, so a service that already answers counts as ready
// whatever alive would say. An error from alive ends the wait at once with that error. A limit of
// zero or less fails without any probe.
base::Status WaitForServer(std::string_view addr, bool tls, std::chrono::milliseconds limit,
                           const std::function<base::Status()>& alive) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ServerRunning(addr, tls)) return {};
    if (alive) VELNOR_RETURN_IF_ERROR(alive());
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  return base::Unexpected(base::Errorf("server did not become ready on %s within %s", addr,
                                       base::DurationString(limit)));
}

}  // namespace velnor::cli
