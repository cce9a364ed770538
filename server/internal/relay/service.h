// The relay tunnel: a WebSocket to the relay, authenticated by the device token, carrying a
// multiplexer in which the relay opens one stream per relayed request; each stream's request is
// forwarded to the local server or to a registered local service, and its answer (or a bridged
// WebSocket) goes back on the stream. Also the relay calls of binding and Quillet.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/conn.h"
#include "lib/net/headers.h"
#include "lib/net/http.h"
#include "lib/net/http_client.h"
#include "lib/net/stream_http.h"
#include "server/internal/relay/credentials.h"
#include "server/internal/relay/network.h"
#include "server/internal/relay/services.h"

namespace velnor::base {
class LogLimiter;
}  // namespace velnor::base

namespace velnor::relay {

// The relayed marker: "1" on every request the tunnel forwards, to the local server or a local
// service.
inline constexpr std::string_view kHeaderRelayed = "X-Velnor-Relayed";
inline constexpr std::string_view kHeaderServiceSlug = "X-Velnor-Relay-Service-Slug";
inline constexpr std::string_view kHeaderNodeName = "X-Velnor-Relay-Node-Name";
inline constexpr std::string_view kHeaderForwardedOrigin = "X-Forwarded-Origin";
inline constexpr std::string_view kHeaderConnectionMode = "X-Velnor-Relay-Connection-Mode";

// A refused tunnel handshake. Text: "relay websocket dial failed: 401 Unauthorized:
// device_token_invalid: <cause>", each part only when present; unwraps to the cause.
class RelayDialError final : public base::ErrorValue {
 public:
  RelayDialError(int status_code, std::string status, std::string error_code, base::Error cause)
      : status_code_(status_code),
        status_(std::move(status)),
        error_code_(std::move(error_code)),
        cause_(std::move(cause)) {}
  int status_code() const { return status_code_; }
  const std::string& error_code() const { return error_code_; }
  std::string Text() const override;
  std::vector<base::Error> Causes() const override;

 private:
  int status_code_;
  std::string status_;
  std::string error_code_;
  base::Error cause_;
};

// A RelayDialError with 401 and "device_token_invalid" somewhere in the chain.
bool IsPermanentRelayError(const base::Error& err);
// The trimmed "error" text of a JSON object in the first 1,024 bytes of body; "" otherwise.
std::string ReadRelayErrorCode(std::string_view body);

// One bind poll's result: the status, the wait the relay asks for, and on "confirmed" the
// credentials (trimmed).
struct BindPollResult {
  std::string status;
  std::chrono::milliseconds wait{0};
  std::string device_token, node_id, node_name, endpoint, quillet_token;
};

// ---- URL helpers ----

// The local server's base URL for a listen address (":8080" gives http://localhost:8080).
std::string AddrToURL(std::string_view addr, std::string_view suffix, bool tls);
// base + "/api/bind/poll" with the base's query, "code" and "purpose" (sorted form encoding).
base::Result<std::string> BuildBindPollURL(std::string_view base, std::string_view code,
                                           std::string_view purpose);
// base + "/api/tips" with the base's query and "node_id" when given.
base::Result<std::string> BuildTipsURL(std::string_view base, std::string_view node_id);
// The http(s) origin of a ws(s) endpoint; "" when it has none.
std::string EndpointBaseURL(std::string_view endpoint);
// The text without one trailing "/".
std::string TrimOneSlash(std::string_view s);

// ---- forwarding helpers ----

// The base URL without one trailing "/", followed by the request's URI; no fragment.
base::Result<std::string> LocalTargetURL(std::string_view base, const net::Request& req);
// The target with "ws"/"wss" for "http"/"https"; "unsupported websocket target scheme: %s".
base::Result<std::string> WebsocketTargetURL(std::string_view base, const net::Request& req);
// scheme "://" Host of the relayed request; "" without a Host.
std::string PublicBaseFromRequest(const net::Request& req);
// scheme "://" host of a base URL; "" when it has either missing.
std::string OriginFromBaseURL(std::string_view base);
// Split at ",", trimmed, empty items dropped.
std::vector<std::string> SplitHeaderValues(std::string_view text);
// The forwarding headers on the outgoing copy: the service slug removed, "X-Velnor-Relayed: 1"
// for every target, X-Forwarded-Host/-Proto/-Origin, and an Origin of the target's own when the
// request had one.
void PrepareLocalProxyHeaders(net::Headers& out, const net::Request& relayed,
                              std::string_view target_url, bool service);
// A Location on the target's origin moved to the public base; the Domain of every Set-Cookie
// dropped.
void RewriteLocalProxyResponse(net::Headers& answer, const net::Request& relayed,
                               std::string_view target_url);
// A complete JSON error answer {"error": code} with "Connection: close" and no length.
base::Status WriteSimpleHTTPError(net::Conn& stream, int status, std::string_view code);

struct ServiceOptions {
  std::string state_dir;
  std::string listen_addr;  // the local server's
  bool tls = false;         // the local server speaks TLS
  // The local server's certificate, the only one the tunnel accepts from it when it speaks
  // TLS; empty: the state directory's "cert.pem".
  std::string cert_file;
  // Waits between reconnections: from initial_backoff doubling to max_backoff; a connection
  // that lasted stable_after starts again from initial_backoff.
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds stable_after{60000};
  // The port the local server's listener is bound to now, which may differ from listen_addr's
  // (":0"); empty: listen_addr's alone.
  std::function<int()> bound_port;
  // Streams served at once on one tunnel; one more is reset at once.
  size_t max_streams = 256;
  // A stream's request head must arrive within this time.
  std::chrono::milliseconds stream_head_timeout{10000};
  // How the rest of a relayed body that its answer left unread is read and dropped: while it
  // keeps coming (the answer stays deliverable to a relay that reads it only once it has sent
  // the whole request); a body that stops or trickles then resets the stream.
  net::UnreadBodyRule unread_body;
  // The local server's own handler and admission test (its routes behind their layers): a
  // relayed request for the local server, other than a WebSocket upgrade, is served through
  // them in this process, as the server would serve it from a loopback connection (the relayed
  // marker and the forwarding headers on it). Unset: it is sent to the local server over HTTP.
  net::Handler local_handler;
  net::AdmissionTest local_admit;
};

class Service {
 public:
  // Creates the credentials store, the device identity and the service store.
  static base::Result<std::unique_ptr<Service>> New(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The tunnel loop: nil when ctx ends or no usable credentials are stored; the error of
  // reading them; ctx's error while waiting for the local server; a permanent relay error.
  base::Status Run(const base::Context& ctx);

  // One bind poll at the relay.
  base::Result<BindPollResult> PollBindPurpose(const base::Context& ctx, std::string_view base,
                                               std::string_view code, std::string_view purpose);
  // The Quillet account object.
  base::Result<boost::json::object> FetchQuilletUserInfo(const base::Context& ctx,
                                                         std::string_view base,
                                                         std::string_view purpose,
                                                         const Credentials& creds);

  // Handles one stream: one request, forwarded; the stream is closed at the end.
  base::Status HandleStream(const base::Context& ctx, net::Conn& stream);
  // Forwards a plain request, its body passed on from the stream as it arrives, and writes the
  // answer as the target framed it.
  base::Status ProxyHTTPToBase(const base::Context& ctx, net::Request& req, net::StreamBody& body,
                               net::Conn& stream, std::string_view base, bool service);
  base::Status ProxyWebSocketToBase(const base::Context& ctx, net::Request& req, net::Conn& stream,
                                    std::string_view rest, std::string_view base, bool service);
  // Serves a plain request for the local server through its handler in this process (see
  // ServiceOptions::local_handler), its body read from the stream as the handler reads it.
  base::Status ServeLocally(const base::Context& ctx, net::Request& req, net::StreamBody& body,
                            net::Conn& stream);

  // "local_service_host_not_allowed" when the URL reaches the local server's own listener (by
  // any loopback name, on its configured or bound port): a request from the tunnel must not
  // reach the local server as a local service's.
  base::Status CheckLocalServiceTarget(std::string_view local_url) const;
  // Called after a connection mode was saved through the relay; set once before Run.
  void SetOnConnectionModeSaved(std::function<void(const std::string&)> fn) {
    on_connection_mode_saved_ = std::move(fn);
  }

  CredentialsStore& store() { return *store_; }
  ServiceStore& services() { return *services_; }
  RelayNetwork& network() { return network_; }
  const std::string& local_url() const { return local_url_; }
  const std::string& state_dir() const { return opts_.state_dir; }

 private:
  explicit Service(ServiceOptions opts);
  base::Status RunSession(const base::Context& ctx, const Credentials& creds);
  base::Status WaitForLocalServer(const base::Context& ctx);
  void StoreRelayNodeName(const Credentials& creds, const net::Headers& answer);
  // After an answer of the local server: a connection mode saved through the relay is applied
  // once the answer is out (the tunnel it came through is then restarted).
  void AfterLocalAnswer(const net::Request& req, net::Conn& stream, int status,
                        const std::string& mode);
  base::Status HandleServiceStream(const base::Context& ctx, net::Request& req,
                                   net::StreamBody& body, net::Conn& stream,
                                   const std::string& slug);

  ServiceOptions opts_;
  std::string local_url_;
  std::unique_ptr<CredentialsStore> store_;
  std::unique_ptr<ServiceStore> services_;
  net::HttpClient local_client_;
  net::HttpClient service_client_;
  std::unique_ptr<base::LogLimiter> stream_log_;  // failed and refused streams
  RelayNetwork network_;
  std::function<void(const std::string&)> on_connection_mode_saved_;
};

}  // namespace velnor::relay
