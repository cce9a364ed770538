/*
 * Sends HTTP requests and WebSocket dials to the relay along a path chosen from one atomic state
 * that both kinds of traffic share. Each call reads that state once at its start, so a mode set
 * meanwhile takes effect from the next call. In the automatic state a failed direct attempt may be
 * followed by one proxied attempt, and a good result there moves the state, so that later requests
 * and dials skip the direct try.
 */
#include "server/internal/relay/network.h"

#include <chrono>
#include <string>

#include "lib/net/conn.h"
#include "lib/net/proxy.h"

namespace velnor::relay {
namespace {

constexpr auto kAutoTimeout = std::chrono::seconds(5);

// A direct attempt can fail after the relay has already acted on it, so only methods that HTTP
// defines as repeatable pass; POST does not. The match is case-sensitive.
bool Replayable(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "HEAD" || method == "DELETE" ||
         method == "OPTIONS";
}

// "wss://" as "https://", then "ws://" as "http://": the URL the proxy variables are asked for.
std::string HTTPForm(std::string_view url) {
  std::string u(url);
  if (size_t p = u.find("wss://"); p != std::string::npos) {
    u.replace(p, 6, "https://");
  } else if (size_t q = u.find("ws://"); q != std::string::npos) {
    u.replace(q, 5, "http://");
  }
  return u;
}

}  // namespace

bool NetworkFailure(const base::Context& ctx, const base::Error& err) {
  // Once the caller's context has ended, the error may stem from that and says nothing about the
  // path, so it must not cause a retry.
  if (!err || ctx.Done()) return false;
  return base::Is(err, net::kErrNetwork) || base::Is(err, net::kErrEOF) ||
         base::Is(err, net::kErrUnexpectedEOF);
}

RelayNetwork::RelayNetwork()
    : direct_(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect}),
      // A direct path that takes the request and stays silent falls back like one that
      // cannot be reached.
      auto_direct_(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect,
                                      .connect_timeout = kAutoTimeout,
                                      .response_header_timeout = kAutoTimeout}),
      system_(net::ClientOptions{.proxy_mode = net::ProxyMode::kEnvironment}) {}

void RelayNetwork::SetMode(std::string_view mode) {
  if (mode == "direct") {
    state_.store(static_cast<uint32_t>(NetworkState::kDirect));
  } else if (mode == "system") {
    state_.store(static_cast<uint32_t>(NetworkState::kSystem));
  } else {
    // Back to "auto", but a fallback that already worked stays in force.
    uint32_t cur = state_.load();
    // A failed exchange reloads cur, so a switch to the proxy made by another thread in between
    // ends the loop instead of being overwritten.
    while (cur != static_cast<uint32_t>(NetworkState::kAutoProxied) &&
           !state_.compare_exchange_weak(cur, static_cast<uint32_t>(NetworkState::kAuto))) {
    }
  }
}

// Only "auto" as it was switches: a mode the user chose meanwhile is never overwritten.
void RelayNetwork::SwitchToProxy() {
  uint32_t expected = static_cast<uint32_t>(NetworkState::kAuto);
  state_.compare_exchange_strong(expected, static_cast<uint32_t>(NetworkState::kAutoProxied));
}

base::Result<net::ClientResponse> RelayNetwork::RoundTrip(const base::Context& ctx,
                                                          const net::ClientRequest& req) {
  NetworkState st = state();
  if (st == NetworkState::kSystem || st == NetworkState::kAutoProxied) return system_.Do(ctx, req);
  if (st == NetworkState::kDirect) return direct_.Do(ctx, req);
  auto first = auto_direct_.Do(ctx, req);
  if (first || !NetworkFailure(ctx, first.error()) || net::ProxyFromEnvironment(req.url).empty() ||
      !Replayable(req.method)) {
    return first;
  }
  // The body is held in memory, so the copy sends it again.
  auto second = system_.Do(ctx, req);
  // A 502 may come from the proxy itself, so it is returned without settling on the proxy; a 404
  // does switch.
  if (second && second->status < 500) SwitchToProxy();
  return second;
}

void RelayNetwork::CloseIdleConnections() {
  direct_.CloseIdleConnections();
  auto_direct_.CloseIdleConnections();
  system_.CloseIdleConnections();
}

base::Result<net::DialResult> RelayNetwork::DialWebSocket(const base::Context& ctx,
                                                          std::string_view url,
                                                          const net::DialOptions& opts) {
  net::DialOptions proxied = opts;
  proxied.proxy_mode = net::ProxyMode::kEnvironment;
  NetworkState st = state();
  if (st == NetworkState::kSystem || st == NetworkState::kAutoProxied) {
    return net::DialWebSocket(ctx, url, proxied);
  }
  net::DialOptions direct = opts;
  direct.proxy_mode = net::ProxyMode::kDirect;
  if (st == NetworkState::kAuto) direct.handshake_timeout = kAutoTimeout;
  auto first = net::DialWebSocket(ctx, url, direct);
  // A HandshakeError carries an HTTP answer, for instance a 401, which shows that the direct path
  // works.
  if (first || st != NetworkState::kAuto ||
      base::As<net::HandshakeError>(first.error()) != nullptr ||
      !NetworkFailure(ctx, first.error())) {
    return first;
  }
  std::string proxy = net::ProxyFromEnvironment(HTTPForm(url));
  if (proxy.empty()) return first;
  proxied.proxy_mode = net::ProxyMode::kExplicit;
  proxied.proxy_url = proxy;
  auto second = net::DialWebSocket(ctx, url, proxied);
  if (second) SwitchToProxy();
  return second;
}

}  // namespace velnor::relay
