// A stand-in push service for tests (testing/peers/webpush/push_endpoint.mjs): it decrypts each
// message with the browser keys made here and verifies its VAPID token with independent
// libraries, records what it got, and answers as scripted.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/process.h"
#include "server/internal/webpush/webpush.h"
#include "testing/testutil/child.h"

namespace velnor::webpush::testing {

// One endpoint of the stand-in: its path, its answer, and whether it never answers. A reason
// replaces the status line's standard phrase ("" for none, as over HTTP/2).
struct ScriptedEndpoint {
  std::string path;
  int status = 201;
  std::string body;
  bool hang = false;
  std::optional<std::string> reason;
};

// What is missing to run the stand-in (node, the npm packages); "" when nothing is.
std::string MissingPushEndpoint();

class PushEndpoint {
 public:
  // Starts the stand-in with its files in dir; every endpoint gets browser keys of its own.
  static base::Result<std::unique_ptr<PushEndpoint>> Start(
      const std::string& dir, const std::vector<ScriptedEndpoint>& endpoints);
  ~PushEndpoint();

  // "http://127.0.0.1:<port>".
  const std::string& origin() const { return origin_; }
  // The subscription a browser would register for the endpoint with this path.
  Subscription SubscriptionFor(const std::string& path) const;
  // One object per request received, in order: "path", "ttl", "urgency", "encoding", "vapid"
  // ({"claims", "k", "lifetime"}), "payload" (the decrypted text) or "error".
  std::vector<boost::json::object> Received() const;

 private:
  PushEndpoint() = default;

  std::string records_;
  std::string origin_;
  std::map<std::string, SubscriptionKeys> keys_;
  std::unique_ptr<platform::Process> proc_;
  std::optional<testutil::ChildGuard> guard_;
};

}  // namespace velnor::webpush::testing
