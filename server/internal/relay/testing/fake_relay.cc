/*
 * Starts the relay peer and talks to it over HTTP on its relay address. Start returns an object
 * only once the peer has announced its public address, so both addresses are known to a test from
 * then on. State turns the peer's JSON report into a plain snapshot, and Control posts commands
 * that change its behaviour. Both go through one shared client.
 */
#include "server/internal/relay/testing/fake_relay.h"

#include <algorithm>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/net/http_client.h"

namespace velnor::relay::testing {
namespace {

// Built on first use and shared by all FakeRelay objects. It connects directly, so a configured
// proxy can't take the loopback requests.
net::HttpClient& Client() {
  static net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect,
                                                   .timeout = std::chrono::seconds(30)});
  return client;
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> Strings(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = base::json::GetArray(o, key)) {
    for (const auto& v : *a) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(const std::vector<std::string>& args) {
  VELNOR_ASSIGN_OR_RETURN(auto peer, net::testing::GoPeer::Start(args, "relay"));
  auto r = std::unique_ptr<FakeRelay>(new FakeRelay());
  r->addr_ = peer->addr();
  r->public_addr_ = peer->NextLine("PUBLIC ", std::chrono::seconds(30));
  // Empty text means the line did not arrive; the peer is still owned by the local variable and is
  // released on this return.
  if (r->public_addr_.empty())
    return base::Unexpected(base::NewError("fake relay: no PUBLIC line"));
  r->peer_ = std::move(peer);
  return r;
}

FakeRelayState FakeRelay::State() {
  FakeRelayState s;
  auto resp = Client().Get(base::Background(), base_url() + "/_test/state");
  // A failed request gives the same zeros as an idle relay, so a zero count alone doesn't prove
  // that the relay answered.
  if (!resp || resp->status != 200) return s;
  auto o = base::json::ParseObject(resp->body);
  if (!o) return s;
  s.tunnels = static_cast<int>(base::json::LooseInt(*o, "tunnels"));
  s.live_tunnels = static_cast<int>(base::json::LooseInt(*o, "live_tunnels"));
  s.open_streams = static_cast<int>(base::json::LooseInt(*o, "open_streams"));
  s.refused = static_cast<int>(base::json::LooseInt(*o, "refused"));
  if (const auto* polls = base::json::GetObject(*o, "polls")) {
    for (const auto& [k, v] : *polls) {
      // The object maps each code to its count: {"A":2,"B":3} gives polls 5 and polled_codes A, B.
      s.polls += static_cast<int>(v.to_number<int64_t>());
      s.polled_codes.emplace_back(k);
    }
    std::sort(s.polled_codes.begin(), s.polled_codes.end());
  }
  s.poll_device_ids = Strings(*o, "poll_device_ids");
  s.service_calls = Strings(*o, "service_calls");
  if (const auto* svc = base::json::GetObject(*o, "services")) {
    // Keys are sorted so that tests can compare the text whatever order the relay wrote them in.
    s.services_json = base::json::Write(base::json::SortedKeys(*svc));
  }
  s.last_auth = base::json::LooseString(*o, "last_auth");
  s.userinfo_auth = base::json::LooseString(*o, "userinfo_auth");
  s.held = static_cast<int>(base::json::LooseInt(*o, "held"));
  s.held_ended = static_cast<int>(base::json::LooseInt(*o, "held_ended"));
  s.flooded = static_cast<int>(base::json::LooseInt(*o, "flooded"));
  s.floods_done = static_cast<int>(base::json::LooseInt(*o, "floods_done"));
  return s;
}

// The reply is dropped, so a failed command goes unreported here.
void FakeRelay::Control(const std::string& path_and_query, const std::string& body) {
  (void)Client().Do(base::Background(),
                    {.method = "POST", .url = base_url() + path_and_query, .body = body});
}

}  // namespace velnor::relay::testing
