#include "server/internal/webpush/testing/push_endpoint.h"

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/webpush/internal/crypto.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::webpush::testing {

std::string MissingPushEndpoint() {
  return testutil::MissingNodePeers("webpush", {"node_modules/http_ece", "node_modules/jose"});
}

base::Result<std::unique_ptr<PushEndpoint>> PushEndpoint::Start(
    const std::string& dir, const std::vector<ScriptedEndpoint>& endpoints) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<PushEndpoint> ep(new PushEndpoint());
  ep->records_ = base::paths::Join({dir, "push-records.jsonl"});
  boost::json::object script;
  for (const ScriptedEndpoint& e : endpoints) {
    VELNOR_ASSIGN_OR_RETURN(RawKeyPair ua, GenerateKeyPair());
    // The same secret goes to the subscription and to the child; if they differed, the child could
    // not decrypt.
    std::string auth = base::RandomBytes(16);
    ep->keys_[e.path] = {.auth = base::Base64URLEncode(auth),
                         .p256dh = base::Base64URLEncode(ua.public_key)};
    script[e.path] = {{"private_key", base::Base64URLEncode(ua.private_key)},
                      {"auth", base::Base64URLEncode(auth)},
                      {"status", e.status},
                      {"body", e.body},
                      {"hang", e.hang}};
    // Written only when set, so the child can tell an empty reason from none given.
    if (e.reason) script[e.path].as_object()["reason"] = *e.reason;
  }
  const std::string script_path = base::paths::Join({dir, "push-script.json"});
  VELNOR_RETURN_IF_ERROR(base::WriteFile(script_path, base::json::Write(script)));
  platform::ProcessOptions o;
  o.argv = {"node", testutil::SourceDir() + "/testing/peers/webpush/push_endpoint.mjs", script_path,
            ep->records_};
  // The port arrives on this pipe; error output goes straight to the test's own.
  o.stdout_io = platform::Stdio::Pipe();
  o.stderr_io = platform::Stdio::Inherit();
  VELNOR_ASSIGN_OR_RETURN(ep->proc_, platform::Process::Start(std::move(o)));
  // Set before the port is read, so the failure return below also ends the child. As the later
  // member, the guard is destroyed before the process object it points to.
  ep->guard_.emplace(ep->proc_.get());
  std::string port = testutil::FirstLine(ep->proc_->Stdout());
  if (port.empty()) return base::Unexpected(base::NewError("the push stand-in did not start"));
  ep->origin_ = "http://127.0.0.1:" + port;
  return ep;
}

PushEndpoint::~PushEndpoint() = default;

Subscription PushEndpoint::SubscriptionFor(const std::string& path) const {
  auto it = keys_.find(path);
  // An unknown path gives empty keys, not an error. The enabled flag stays false here.
  return {.endpoint = origin_ + path, .keys = it != keys_.end() ? it->second : SubscriptionKeys{}};
}

std::vector<boost::json::object> PushEndpoint::Received() const {
  std::vector<boost::json::object> out;
  auto text = base::ReadFile(records_);
  // No readable file counts as no requests yet.
  if (!text) return out;
  for (const std::string& line : base::Split(*text, "\n")) {
    // Lines that do not parse are skipped, such as one still being written.
    if (auto o = base::json::ParseObject(line)) out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace velnor::webpush::testing
