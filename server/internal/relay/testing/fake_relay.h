// The fake relay service of testing/peers/relay, started per test: its relay address (binding,
// tips, services, tunnel), its public address (requests relayed to the node) and its state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/net/testing/go_peer.h"

namespace velnor::relay::testing {

// What the fake relay has seen.
struct FakeRelayState {
  int tunnels = 0;       // tunnel handshakes accepted
  int live_tunnels = 0;  // tunnels open now
  int open_streams = 0;  // of the current tunnel: not yet ended by both sides nor reset by either
  int refused = 0;       // tunnel handshakes refused
  int polls = 0;         // bind polls, all codes together
  std::vector<std::string> polled_codes;  // the pending codes polled, in name order
  std::vector<std::string> poll_device_ids;
  std::vector<std::string> service_calls;  // "PUT node-1 slug"
  std::string services_json;               // slug -> {"enabled","name"}
  std::string last_auth;
  std::string userinfo_auth;
  int held = 0;         // streams opened by "/_test/hold"
  int held_ended = 0;   // of those, the ones the node ended
  int flooded = 0;      // raw frames written by "/_test/flood"
  int floods_done = 0;  // floods written whole
};

class FakeRelay {
 public:
  // Starts the relay with extra flags ("-confirm-after", "0"; "-addr", "127.0.0.1:PORT").
  static base::Result<std::unique_ptr<FakeRelay>> Start(const std::vector<std::string>& args = {});

  const std::string& addr() const { return addr_; }                // "127.0.0.1:port"
  std::string base_url() const { return "http://" + addr_; }       // the relay base URL
  const std::string& public_addr() const { return public_addr_; }  // browsers' side
  std::string token() const { return "dt_test_token"; }            // the device token it gives
  FakeRelayState State();
  // POSTs to a control path ("/_test/drop"); the body for "/_test/tips".
  void Control(const std::string& path_and_query, const std::string& body = "");

 private:
  std::unique_ptr<net::testing::GoPeer> peer_;
  std::string addr_, public_addr_;
};

}  // namespace velnor::relay::testing
