// Test helpers: an independent encryption client on Node's WebCrypto
// (testdata/webcrypto_client.mjs), as the browser application runs the scheme, and the node's
// side of pairing for tests that have no pairing endpoint at hand.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/platform/lines.h"
#include "lib/platform/process.h"
#include "server/internal/e2ee/manager.h"
#include "testing/testutil/child.h"

namespace velnor::e2ee::testing {

// The WebCrypto client as a child speaking one JSON line per request and answer; see the
// script's header for its operations.
class WebCryptoClient {
 public:
  // Starts the client; a failure is reported to the running test.
  bool Start();
  // One operation; "error" in the answer (the client's own fault) fails the running test.
  boost::json::object Call(const boost::json::object& req);

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<testutil::ChildGuard> guard_;
  platform::LineReader reader_;
};

// The text member of an object, "" when absent or of another kind.
std::string Str(const boost::json::object& o, std::string_view key);

// What the pairing endpoint does with a client's open request, in its order; the reply body.
base::Result<boost::json::object> AcceptPairing(Manager& m, const boost::json::object& req);

// The client's "open" request for the node of cfg.
boost::json::object OpenRequest(const std::string& client_id, const Config& cfg);

// Pairs the client with the manager under client_id (open, accept); false (and a test failure)
// when that does not work.
bool Pair(WebCryptoClient& client, Manager& m, const std::string& client_id);

}  // namespace velnor::e2ee::testing
